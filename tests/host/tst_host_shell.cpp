/*
 * Drives the HostShell singleton with a fake session and a scripted native channel, then checks
 * what the shell sent. Before each test, init() links the two ends, scripts the answers to the
 * shell's calls and resets the singleton. A test sets fields on the fake, calls notify() so that
 * the shell looks again, and drains the event loop before it reads the calls recorded by the
 * channel. Calls in the other direction, such as stop and panic, go through nativeCall(), and
 * their effect is read from the fake's counters.
 */
#include <QtTest>

#include "app/core/l10n/l10n.h"
#include "app/core/native/native_host.h"
#include "app/host/host_shell.h"
#include "tests/support/await.h"
#include "tests/support/scripted_host_channel.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::test;
using app::HostShell;

namespace {

// A session as the shell reads it, set field by field by the test.
class FakeShellSession final : public app::HostShellSession {
public:
    bool isHost() const override { return host; }
    bool terminal() const override { return ended; }
    bool approved() const override { return approvedFlag; }
    bool capturing() const override { return capture; }
    bool connected() const override { return connectedFlag; }
    bool control() const override { return controlFlag; }
    bool controlRequested() const override { return asked; }
    bool agentFullControl() const override { return full; }
    std::optional<QString> requesterName() const override { return requester; }
    std::optional<QString> peerName() const override { return peer; }
    std::optional<Agent> agent() const override { return agentInfo; }
    // Counts the call and marks the session ended before notifying, so whoever reacts to the
    // notification already reads terminal() as true.
    QCoro::Task<> end() override {
        ++ends;
        ended = true;
        notify();
        co_return;
    }
    // Records each request, even one that repeats the current value, so a test can compare the
    // whole order of calls and not just the final flag.
    QCoro::Task<> setControl(bool on) override {
        controlCalls.append(on);
        controlFlag = on;
        notify();
        co_return;
    }

    // The defaults describe a host session that is waiting: live, not approved, not capturing and
    // with nobody connected. Tests set only what differs from that.
    bool host = true, ended = false, approvedFlag = false, capture = false, connectedFlag = false;
    bool controlFlag = false, asked = false, full = false;
    std::optional<QString> requester, peer;
    std::optional<Agent> agentInfo;
    int ends = 0;
    QList<bool> controlCalls;
};

}  // namespace

class TestHostShell : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs init() and cleanup() around each test function and each data row, so no row
    // sees the calls recorded for another.
    void init();
    void cleanup();
    void situations_data();
    void situations();
    void languageChangesResendEverything();
    void unchangedSessionSendsNoUpdateButStillNotifies();
    void hotkeyFollowsOnlyActiveAnswers();
    void noticesOncePerChange();
    void nativeCallsActOnlyForHostSessions();
    void panicStopsControlThenEnds();
    void labels_data();
    void labels();

private:
    // Returns the arguments of the recorded calls to one method, oldest first. Callers that take
    // last() or first() need at least one such call, so they drain events beforehand.
    QList<QVariantMap> sent(const QString& method) const {
        QList<QVariantMap> out;
        for (const auto& c : channel->calls())
            if (c.method == method)
                out.append(c.arguments.toMap());
        return out;
    }
    // Plays the native side calling into the app and waits for the reply, so a test can check the
    // effects right after it returns. A failed QVERIFY here leaves only this helper; the calling
    // test goes on.
    void nativeCall(const QString& method) {
        MethodChannel native(link->nativeEnd(), QString::fromLatin1(app::NativeHost::kChannel));
        Future<QVariant> f = native.call(method);
        QVERIFY(waitUntilReady(f));
    }

    // The channel is built on an end of the link, so the link is declared first and therefore
    // destroyed last.
    std::unique_ptr<MessengerLink> link;
    std::unique_ptr<ScriptedHostChannel> channel;
};

void TestHostShell::init() {
    link = std::make_unique<MessengerLink>();
    channel = std::make_unique<ScriptedHostChannel>(link->nativeEnd());
    // By default each update is answered with the hotkey as available. A test that needs the key
    // to be taken scripts another answer over this one.
    channel->answerValue(QStringLiteral("shell.update"),
                         QVariantMap{{"tray", true}, {"hotkey", true}});
    channel->answerValue(QStringLiteral("shell.notify"));
    channel->answerValue(QStringLiteral("shell.title"));
    app::NativeHost::bind(link->appEnd());
    // The shell is one instance for the whole process, so its language, session and hotkey state
    // would otherwise carry over from the previous test.
    HostShell::instance().resetForTesting();
}

// Takes things down in the reverse order of use: the shell lets go of its session and state, the
// binding is cleared while the link it was given still exists, and the channel goes before the
// link.
void TestHostShell::cleanup() {
    HostShell::instance().attach(nullptr);
    HostShell::instance().resetForTesting();
    app::NativeHost::bind(nullptr);
    channel.reset();
    link.reset();
}

void TestHostShell::situations_data() {
    QTest::addColumn<int>("kind");  // 0 none, 1 host, 2 viewer
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<bool>("approved");
    QTest::addColumn<bool>("capturing");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("control");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("status");
    QTest::newRow("no session, anytime access off")
        << 0 << false << false << false << false << false << false << false
        << "Kelvo Remote is ready";
    // Anytime access alone is enough to keep the shell visible, with no session attached.
    QTest::newRow("no session, anytime access on") << 0 << true << false << false << false << false
                                                   << true << false << "Kelvo Remote is ready";
    QTest::newRow("host waiting") << 1 << false << false << false << false << false << true << false
                                  << "Kelvo Remote is ready";
    // Approval without capture does not count as active; the sharing row below differs only in
    // capturing.
    QTest::newRow("host approved, not capturing") << 1 << false << true << false << false << false
                                                  << true << false << "Kelvo Remote is ready";
    QTest::newRow("host sharing") << 1 << false << true << true << false << false << true << true
                                  << app::l10nFor(false).hostSharingWith("Sam");
    // Control changes the status text from sharing to in use, while visible and active stay as in
    // the row above.
    QTest::newRow("host sharing with control")
        << 1 << false << true << true << false << true << true << true
        << app::l10nFor(false).hostInUse("Sam");
    // Approved and capturing are still true here, yet an ended session counts as none: active
    // drops to false and visible falls back to the anytime access setting, which the next row
    // turns on.
    QTest::newRow("host ended, anytime off")
        << 1 << false << true << true << true << false << false << false << "Kelvo Remote is ready";
    QTest::newRow("host ended, anytime on")
        << 1 << true << true << true << true << false << true << false << "Kelvo Remote is ready";
    // The flags are those of a sharing host, so only isHost() being false keeps the shell hidden
    // and inactive.
    QTest::newRow("viewer session") << 2 << false << true << true << false << false << false
                                    << false << "Kelvo Remote is ready";
}

void TestHostShell::situations() {
    QFETCH(int, kind);
    QFETCH(bool, unattended);
    QFETCH(bool, approved);
    QFETCH(bool, capturing);
    QFETCH(bool, ended);
    QFETCH(bool, control);
    QFETCH(bool, visible);
    QFETCH(bool, active);
    QFETCH(QString, status);
    FakeShellSession s;
    // For kind 0 the session is filled in as well but not attached below, so its flags must have
    // no effect.
    s.host = kind == 1;
    s.approvedFlag = approved;
    s.capture = capturing;
    s.ended = ended;
    s.controlFlag = control;
    s.peer = QStringLiteral("Sam");
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    shell.setUnattendedEnabled(unattended);
    shell.attach(kind ? &s : nullptr);
    drainEvents();
    // The setup steps may cause more than one update, so only the last one, which reflects all of
    // them, is compared.
    const QVariantMap last = sent(QStringLiteral("shell.update")).last();
    QCOMPARE(last.value("visible").toBool(), visible);
    QCOMPARE(last.value("resident").toBool(), visible);
    QCOMPARE(last.value("active").toBool(), active);
    QCOMPARE(last.value("status").toString(), status);
    QCOMPARE(last.value("stopLabel").toString(), QStringLiteral("Stop sharing"));
    QCOMPARE(last.value("rtl").toBool(), false);
    // The text form keeps the keys in their order.
    QVERIFY(shell.lastUpdate().startsWith(QStringLiteral("{\"visible\":")));
    QVERIFY(shell.lastUpdate().endsWith(QStringLiteral("\"rtl\":false}")));
    // The session lives on this function's stack, so the shell has to let go of it before the
    // function returns.
    shell.attach(nullptr);
}

// Follows the number of updates through four language calls: the first English call sends one, the
// repeated one adds none, Arabic makes it two and English again three.
void TestHostShell::languageChangesResendEverything() {
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    drainEvents();
    // The first call after a reset sends title and update even though it asks for English, so the
    // native side does not depend on a default.
    QCOMPARE(sent("shell.title").size(), 1);
    QCOMPARE(sent("shell.title").last().value("title").toString(), QStringLiteral("Kelvo Remote"));
    QCOMPARE(sent("shell.update").size(), 1);
    shell.setLanguage(false);
    drainEvents();
    QCOMPARE(sent("shell.title").size(), 1);
    QCOMPARE(sent("shell.update").size(), 1);
    shell.setLanguage(true);
    drainEvents();
    // The language reaches NativeHost too, not only the texts sent over the channel.
    QVERIFY(app::NativeHost::arabic());
    QCOMPARE(sent("shell.title").last().value("title").toString(), QStringLiteral("كلفو"));
    QCOMPARE(sent("shell.update").size(), 2);
    QCOMPARE(sent("shell.update").last().value("status").toString(), QStringLiteral("كلفو جاهز"));
    QCOMPARE(sent("shell.update").last().value("rtl").toBool(), true);
    // Back to English resends even though only the language changed.
    shell.setLanguage(false);
    drainEvents();
    QCOMPARE(sent("shell.update").size(), 3);
    QVERIFY(!app::NativeHost::arabic());
}

void TestHostShell::unchangedSessionSendsNoUpdateButStillNotifies() {
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    FakeShellSession s;
    s.requester = QStringLiteral("Sam");
    shell.attach(&s);
    drainEvents();
    // Taken as a baseline instead of a fixed number, because setting the language and attaching
    // may each have sent an update.
    const int updates = sent("shell.update").size();
    QCOMPARE(sent("shell.notify").size(), 1);
    QCOMPARE(sent("shell.notify").last().value("title").toString(),
             app::l10nFor(false).hostWantsConnect("Sam"));
    // A change that leaves the map as it was: no update, but a second requester knocks again.
    s.requester = QStringLiteral("Rana");
    s.notify();
    drainEvents();
    QCOMPARE(sent("shell.update").size(), updates);
    QCOMPARE(sent("shell.notify").size(), 2);
    QCOMPARE(sent("shell.notify").last().value("title").toString(),
             app::l10nFor(false).hostWantsConnect("Rana"));
    QCOMPARE(sent("shell.notify").last().value("body").toString(),
             QStringLiteral("Open Kelvo Remote to answer."));
}

void TestHostShell::hotkeyFollowsOnlyActiveAnswers() {
    HostShell& shell = HostShell::instance();
    // Not promised before the native shell confirmed the key.
    QVERIFY(!shell.hotkeyReady());
    // With no confirmed key there is no note at all, so the user is not told to press a
    // combination that may do nothing.
    QCOMPARE(shell.panicNote(), std::optional<QString>());
    // This sends an inactive update, which the script from init() answers with the hotkey as
    // available.
    shell.setLanguage(false);
    drainEvents();
    // An answer to an inactive update says nothing about the key.
    QVERIFY(!shell.hotkeyReady());
    FakeShellSession s;
    // Approved and capturing together make the update active, and only the answer to such an
    // update is taken as word about the key.
    s.approvedFlag = s.capture = true;
    s.peer = QStringLiteral("Sam");
    shell.attach(&s);
    drainEvents();
    QVERIFY(shell.hotkeyReady());
    QCOMPARE(shell.panicNote().value_or(QString()),
             app::l10nFor(false).hostPanicNote(QStringLiteral("Ctrl+Alt+Shift+X")));
    QVERIFY(shell.panicNote()->contains(QStringLiteral("Ctrl+Alt+Shift+X")));
    // Another program holds the key: the sentence goes.
    channel->answerValue(QStringLiteral("shell.update"), QVariantMap{{"hotkey", false}});
    // Turning control on changes the status text, so a new update goes out and fetches the new
    // answer about the key.
    s.controlFlag = true;
    s.notify();
    drainEvents();
    QVERIFY(!shell.hotkeyReady());
    QCOMPARE(shell.panicNote(), std::optional<QString>());
    // The control notice was built before that answer came, with the key sentence; the next
    // one goes without it.
    s.controlFlag = false;
    // A control notice comes when control goes from off to on, so it is switched off first.
    // Draining after each step lets the earlier answers arrive.
    s.notify();
    drainEvents();
    s.controlFlag = true;
    s.notify();
    drainEvents();
    QCOMPARE(sent("shell.notify").last().value("title").toString(),
             app::l10nFor(false).hostCanUseInput("Sam"));
    QCOMPARE(sent("shell.notify").last().value("body").toString(), QString());
}

void TestHostShell::noticesOncePerChange() {
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    FakeShellSession s;
    s.peer = QStringLiteral("Sam");
    s.approvedFlag = s.capture = true;
    shell.attach(&s);
    drainEvents();
    s.connectedFlag = true;
    s.notify();
    // The second notify() changes nothing and must not repeat the notice; the same holds for the
    // control request below.
    s.notify();
    s.asked = true;
    s.notify();
    s.notify();
    drainEvents();
    QStringList titles;
    for (const QVariantMap& n : sent("shell.notify"))
        titles << n.value("title").toString();
    QCOMPARE(titles, QStringList({app::l10nFor(false).hostIsConnected("Sam"),
                                  app::l10nFor(false).hostAsksControl("Sam")}));
    QCOMPARE(sent("shell.notify").first().value("body").toString(),
             QStringLiteral("They can see your screen."));
    // Attached again after another session, its notices start afresh.
    FakeShellSession other;
    // This session has no requester, connection or control request, so it adds no notice of its
    // own. The total of four is two from the first attachment of s and two from the second.
    shell.attach(&other);
    shell.attach(&s);
    drainEvents();
    QCOMPARE(sent("shell.notify").size(), 4);
}

void TestHostShell::nativeCallsActOnlyForHostSessions() {
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    nativeCall(QStringLiteral("shell.stop"));  // nothing attached
    FakeShellSession viewer;
    // Both calls still get a reply, since nativeCall() waits for one, but a viewer session must
    // not be ended by the host's stop or panic.
    viewer.host = false;
    shell.attach(&viewer);
    nativeCall(QStringLiteral("shell.stop"));
    nativeCall(QStringLiteral("shell.panic"));
    QCOMPARE(viewer.ends, 0);
    FakeShellSession host;
    shell.attach(&host);
    // Stop works on a host session that is still waiting, with neither approval nor capture.
    nativeCall(QStringLiteral("shell.stop"));
    QCOMPARE(host.ends, 1);
}

// Panic has two stages: while control is on, the first press only takes control away and leaves
// the session running, and the next press ends it.
void TestHostShell::panicStopsControlThenEnds() {
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    FakeShellSession s;
    s.approvedFlag = s.capture = s.controlFlag = true;
    shell.attach(&s);
    drainEvents();
    nativeCall(QStringLiteral("shell.panic"));
    QCOMPARE(s.controlCalls, QList<bool>({false}));
    QCOMPARE(s.ends, 0);
    QCOMPARE(sent("shell.notify").last().value("title").toString(),
             QStringLiteral("Control stopped"));
    QCOMPARE(sent("shell.notify").last().value("body").toString(),
             QStringLiteral("Press Ctrl+Alt+Shift+X again to end the session."));
    // The fake's setControl() has cleared controlFlag by now, so this press finds no control left
    // to stop.
    nativeCall(QStringLiteral("shell.panic"));
    QCOMPARE(s.ends, 1);
}

void TestHostShell::labels_data() {
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("person");
    QTest::addColumn<bool>("hasAgent");
    QTest::addColumn<QString>("expected");
    const auto& t = app::l10nFor(false);
    QTest::newRow("agent with names") << "Helper"
                                      << "Sam" << true << t.hostAgentLabel("Helper", "Sam");
    QTest::newRow("agent without its name")
        << ""
        << "Sam" << true << t.hostAgentLabel("The other person", "Sam");
    // The fallback name replaces each empty name separately, so here it appears twice.
    QTest::newRow("both names empty")
        << ""
        << "" << true << t.hostAgentLabel("The other person", "The other person");
    // Without an agent both name columns are unused, and the peer name wins over the requester
    // name that the test also sets.
    QTest::newRow("peer name") << ""
                               << "" << false << "Peer";
}

// Walks down the order of choice for the label: agent, then peer, then requester, then nothing.
void TestHostShell::labels() {
    QFETCH(QString, agent);
    QFETCH(QString, person);
    QFETCH(bool, hasAgent);
    QFETCH(QString, expected);
    FakeShellSession s;
    s.peer = QStringLiteral("Peer");
    s.requester = QStringLiteral("Requester");
    // The flag separates an agent with empty names, which still gets an agent label, from no agent
    // at all.
    if (hasAgent)
        s.agentInfo = app::HostShellSession::Agent{agent, person};
    QCOMPARE(app::helperLabel(s, false).value_or(QString()), expected);
    s.agentInfo.reset();
    s.peer.reset();
    QCOMPARE(app::helperLabel(s, false).value_or(QString()), QStringLiteral("Requester"));
    s.requester.reset();
    // Compared as an optional, because value_or() would make a missing label look the same as an
    // empty one.
    QCOMPARE(app::helperLabel(s, false), std::optional<QString>());
}

QTEST_GUILESS_MAIN(TestHostShell)
#include "tst_host_shell.moc"
