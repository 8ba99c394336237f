// The agent's poll against scripted service answers (values the real service would never send)
// and a scripted host channel that can hold an answer back: the agent destroyed in the middle of
// each of its waits, what an accepted grant turns on in the host session (the session clipboard,
// the other approved screens, control), and odd or hostile values in the answers.
#include <QtTest>

#include "app/core/native/native_host.h"
#include "app/core/state/preferences.h"
#include "app/host/unattended_agent.h"
#include "tests/support/await.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/scripted_host_channel.h"
#include "tests/support/signed_up_person.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

const QString kDevice = QStringLiteral("0b7c1e9e-5a52-4a8e-9f2f-6d1f0f1e2a3b");

using Saved = std::optional<QHash<QString, QString>>;

// What a stand-in host session was asked to do.
struct SessionLog {
    QStringList steps;
    bool madeWithClipboard = false;
    std::optional<Saved> offered;  // set once screens were offered
    std::function<std::optional<bool>()> policy;
};

// The host session the agent drives, recording each step; a viewer "arrives" by
// becomeReady() (connected, main channel open).
class StandInSession final : public app::UnattendedHostSession {
public:
    StandInSession(std::shared_ptr<SessionLog> log, bool clipboard) : log_(std::move(log)) {
        log_->madeWithClipboard = clipboard;
    }
    QCoro::Task<> attachUnattended(Json) override {
        log_->steps << QStringLiteral("attach");
        co_return;
    }
    QCoro::Task<> share(QString, int, std::function<bool()>) override {
        log_->steps << QStringLiteral("share");
        co_return;
    }
    QCoro::Task<> setControl(bool on) override {
        log_->steps << (on ? QStringLiteral("control on") : QStringLiteral("control off"));
        co_return;
    }
    QCoro::Task<> end() override {
        log_->steps << QStringLiteral("end");
        terminal_ = true;
        co_return;
    }
    void dispose() override {
        log_->steps << QStringLiteral("dispose");
        Observable::dispose();
    }
    bool connected() const override { return ready_; }
    bool terminal() const override { return terminal_; }
    bool everConnected() const override { return ready_; }
    bool ready() const override { return ready_; }
    bool unattendedClipboard() const override { return log_->madeWithClipboard; }
    void allowClipboard() override { log_->steps << QStringLiteral("clipboard"); }
    QCoro::Task<> offerDisplays(Saved saved, std::function<std::optional<bool>()> policy) override {
        log_->steps << QStringLiteral("offer");
        log_->offered = std::move(saved);
        log_->policy = std::move(policy);
        co_return;
    }

    void becomeReady() {
        ready_ = true;
        notify();
    }

private:
    std::shared_ptr<SessionLog> log_;
    bool ready_ = false;
    bool terminal_ = false;
};

QByteArray answer(const Json& body) {
    return RawHttpServer::json(200, QByteArray::fromStdString(dumpJson(body)));
}
QByteArray challenge() {
    return answer(Json{{"message", "kelvo-host-proof/1\n" + kDevice.toStdString() + "\nc"},
                       {"challengeId", "ch-1"}});
}
QByteArray oneRequest(const char* kind = "connect") {
    return answer(Json{{"requests", Json::array({Json{{"id", "ur-1"}, {"kind", kind}}})}});
}

// The agent on a fake clock, its service a scripted HTTP peer and its host channel scripted.
struct Bed {
    MessengerLink link;
    ScriptedHostChannel host{link.nativeEnd()};
    RawHttpServer service;
    FakeClock clock;
    app::MemoryPreferences prefs;
    std::unique_ptr<app::UnattendedAgent> agent;
    std::vector<std::shared_ptr<SessionLog>> logs;
    std::vector<QPointer<StandInSession>> made;
    std::vector<std::unique_ptr<app::UnattendedHostSession>> handed;
    QList<app::HostDisplay> screens{{QStringLiteral("1"), QStringLiteral("Left")},
                                    {QStringLiteral("2"), QStringLiteral("Right")}};
    std::function<bool()> busy = []() { return false; };

    Bed() {
        app::NativeHost::bind(link.appEnd());
        host.answerValue(QStringLiteral("permissions"),
                         QVariantMap{{QStringLiteral("screen"), true}});
        host.answerValue(QStringLiteral("host.sign"), QStringLiteral("c2lnbmVk"));
        host.answerValue(QStringLiteral("primaryDisplay"), QStringLiteral("1"));
        host.answerValue(QStringLiteral("displayIdentity"), QStringLiteral("same"));
        service.listen();
        app::UnattendedAgent::Dependencies deps;
        deps.clock = &clock;
        deps.preferences = &prefs;
        deps.makeSession = [this](bool, bool clipboard) {
            auto log = std::make_shared<SessionLog>();
            logs.push_back(log);
            auto s = std::make_unique<StandInSession>(log, clipboard);
            made.push_back(s.get());
            return s;
        };
        deps.listScreens = [this]() -> QCoro::Task<QList<app::HostDisplay>> { co_return screens; };
        agent = std::make_unique<app::UnattendedAgent>(
            kDevice, [this]() { return busy(); },
            [this](std::unique_ptr<app::UnattendedHostSession> s) {
                handed.push_back(std::move(s));
            },
            service.baseUrl(), deps);
    }
    ~Bed() {
        agent.reset();
        handed.clear();
        app::NativeHost::bind(nullptr);
    }

    // Turns anytime access on, which polls once; the future settles when that poll is over.
    Future<void> enable(Saved approved = std::nullopt,
                        std::optional<QString> display = std::nullopt, bool clipboard = true) {
        return startTask(
            agent->configure(true, std::move(display), std::move(approved), true, clipboard));
    }
    // The paths of the requests the service got, in order.
    QStringList paths() const {
        QStringList out;
        for (const QByteArray& r : service.requests())
            out << QString::fromLatin1(r.left(r.indexOf("\r\n")).split(' ').value(1));
        return out;
    }
    QString lastError() const { return agent->lastError().value_or(QString()); }
};

}  // namespace

class TestAgentWaits : public QObject {
    Q_OBJECT
private slots:
    void destroyedDuringAWaitTouchesNothing_data();
    void destroyedDuringAWaitTouchesNothing();
    void acceptTurnsOnWhatTheGrantAllows_data();
    void acceptTurnsOnWhatTheGrantAllows();
    void offeredScreensFollowTheSettings_data();
    void offeredScreensFollowTheSettings();
    void viewerWindowFromOddValues_data();
    void viewerWindowFromOddValues();
    void oddPollAnswersAreRefusedOrDropped_data();
    void oddPollAnswersAreRefusedOrDropped();
};

void TestAgentWaits::destroyedDuringAWaitTouchesNothing_data() {
    QTest::addColumn<QString>("method");  // the host-channel call held back, or "" for HTTP
    QTest::addColumn<int>("after");       // calls of it answered before the held one
    QTest::addColumn<int>("answered");    // service answers before the silence
    QTest::addColumn<bool>("approved");   // approved screens saved (the identity is asked)
    QTest::addColumn<bool>("busyAfterAccept");
    QTest::addColumn<QStringList>("steps");  // of the session made, once all is over
    QTest::newRow("the poll's signature")
        << "host.sign" << 0 << 1 << false << false << QStringList();
    QTest::newRow("the screen permission")
        << "permissions" << 0 << 0 << false << false << QStringList();
    QTest::newRow("the second permission check")
        << "permissions" << 1 << 2 << false << false << QStringList();
    QTest::newRow("the primary screen")
        << "primaryDisplay" << 0 << 2 << false << false << QStringList();
    QTest::newRow("the screen's identity")
        << "displayIdentity" << 0 << 2 << true << false << QStringList();
    QTest::newRow("the accept's signature")
        << "host.sign" << 1 << 3 << false << false << QStringList({"end", "dispose"});
    QTest::newRow("the accept's challenge")
        << "" << 0 << 2 << false << false << QStringList({"end", "dispose"});
    QTest::newRow("the refusal's signature")
        << "host.sign" << 2 << 5 << false << true << QStringList({"end", "dispose"});
}

void TestAgentWaits::destroyedDuringAWaitTouchesNothing() {
    QFETCH(QString, method);
    QFETCH(int, after);
    QFETCH(int, answered);
    QFETCH(bool, approved);
    QFETCH(bool, busyAfterAccept);
    QFETCH(QStringList, steps);
    Bed bed;
    int asked = 0;
    if (busyAfterAccept)
        bed.busy = [&asked]() { return ++asked > 1; };
    QList<QByteArray> answers{challenge(), oneRequest(), challenge(),
                              answer(Json{{"sessionId", "s-1"}, {"hostTicket", "t"}}), challenge()};
    bed.service.queue(answers.mid(0, answered));
    bed.service.silent();
    if (!method.isEmpty())
        bed.host.hold(method, after);
    const Saved saved = approved ? Saved(QHash<QString, QString>{{"1", "same"}}) : std::nullopt;
    Future<void> poll = bed.enable(saved, approved ? std::optional<QString>("1") : std::nullopt);
    if (method.isEmpty())
        QVERIFY(eventually([&]() { return bed.service.requests().size() == answered + 1; }));
    else
        QVERIFY(eventually([&]() { return bed.host.heldCount(method) == 1; }));
    QVERIFY(!poll.isReady());
    const qsizetype requests = bed.service.requests().size();

    // Signing out deletes the agent at once, in the middle of the wait.
    bed.agent.reset();
    const qsizetype calls = bed.host.calls().size();
    if (!method.isEmpty())
        bed.host.release(method);
    QVERIFY(waitUntilReady(poll));
    drainEvents();
    // Nothing more reached the service or the host, nothing was handed on, and a session the
    // poll had made was ended and let go.
    QCOMPARE(bed.service.requests().size(), requests);
    QCOMPARE(bed.host.calls().size(), calls);
    QVERIFY(bed.handed.empty());
    if (steps.isEmpty())
        QVERIFY(bed.logs.empty());
    else
        QCOMPARE(bed.logs.at(0)->steps, steps);
}

void TestAgentWaits::acceptTurnsOnWhatTheGrantAllows_data() {
    QTest::addColumn<QByteArray>("control");  // the grant's "control", as JSON; "" leaves it out
    QTest::addColumn<bool>("clipboard");      // the agent's clipboard setting
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("atAccept");
    QTest::addColumn<QStringList>("onceReady");
    const QStringList shared{"attach", "share"};
    QTest::newRow("control, clipboard on")
        << QByteArray("true") << true << "connect" << (shared + QStringList{"clipboard"})
        << QStringList({"offer", "control on"});
    QTest::newRow("control, clipboard off") << QByteArray("true") << false << "connect" << shared
                                            << QStringList({"offer", "control on"});
    QTest::newRow("no control, clipboard on")
        << QByteArray("false") << true << "connect" << shared << QStringList({"offer"});
    QTest::newRow("control missing")
        << QByteArray() << true << "connect" << shared << QStringList({"offer"});
    QTest::newRow("control as text")
        << QByteArray(R"("true")") << true << "connect" << shared << QStringList({"offer"});
    QTest::newRow("control as a number")
        << QByteArray("1") << true << "connect" << shared << QStringList({"offer"});
    QTest::newRow("control null") << QByteArray("null") << true << "connect" << shared
                                  << QStringList({"offer"});
    // A preview is looked at, not used: no screens offered, and its window is its own.
    QTest::newRow("preview") << QByteArray("false") << true << "preview" << shared << QStringList();
}

void TestAgentWaits::acceptTurnsOnWhatTheGrantAllows() {
    QFETCH(QByteArray, control);
    QFETCH(bool, clipboard);
    QFETCH(QString, kind);
    QFETCH(QStringList, atAccept);
    QFETCH(QStringList, onceReady);
    Bed bed;
    Json grant{{"sessionId", "s-1"}, {"hostTicket", "t"}};
    if (!control.isEmpty())
        grant["control"] = *parseJson(control);
    bed.service.queue(
        {challenge(), oneRequest(kind.toLatin1().constData()), challenge(), answer(grant)});
    Future<void> poll = bed.enable(std::nullopt, std::nullopt, clipboard);
    QVERIFY(waitUntilReady(poll));
    QCOMPARE(bed.lastError(), QString());
    QCOMPARE(bed.handed.size(), size_t(1));
    QCOMPARE(bed.logs.at(0)->madeWithClipboard, clipboard);
    QCOMPARE(bed.logs.at(0)->steps, atAccept);
    // The screens are offered once the viewer's channel is open, control once it connected.
    bed.made.at(0)->becomeReady();
    bed.made.at(0)->becomeReady();
    drainEvents();
    QCOMPARE(bed.logs.at(0)->steps, atAccept + onceReady);
}

void TestAgentWaits::offeredScreensFollowTheSettings_data() {
    QTest::addColumn<QVariant>("approved");  // source id -> identity; invalid: any screen
    QTest::addColumn<bool>("offered");
    QTest::newRow("any screen") << QVariant() << true;
    QTest::newRow("one approved screen") << QVariant(QVariantMap{{"1", "same"}}) << false;
    QTest::newRow("two approved screens")
        << QVariant(QVariantMap{{"1", "same"}, {"2", "same"}}) << true;
    // A saved screen that is not connected is passed on as saved: the session offers only the
    // connected screens whose identity still matches.
    QTest::newRow("an approved screen that is not connected")
        << QVariant(QVariantMap{{"1", "same"}, {"9", "gone"}}) << true;
}

void TestAgentWaits::offeredScreensFollowTheSettings() {
    QFETCH(QVariant, approved);
    QFETCH(bool, offered);
    Saved saved;
    if (approved.isValid()) {
        QHash<QString, QString> map;
        const QVariantMap m = approved.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            map.insert(it.key(), it.value().toString());
        saved = map;
    }
    const std::optional<QString> display =
        saved ? std::optional<QString>(QStringLiteral("1")) : std::nullopt;
    Bed bed;
    bed.service.queue({challenge(), oneRequest(), challenge(),
                       answer(Json{{"sessionId", "s-1"}, {"control", false}})});
    Future<void> poll = bed.enable(saved, display);
    QVERIFY(waitUntilReady(poll));
    QVERIFY2(bed.handed.size() == 1, qPrintable(bed.lastError()));
    bed.made.at(0)->becomeReady();
    drainEvents();
    SessionLog& log = *bed.logs.at(0);
    QCOMPARE(log.offered.has_value(), offered);
    if (!offered)
        return;
    QVERIFY(*log.offered == saved);
    // The policy holds while the settings stay as they were; a later save of screens (even the
    // same ones) makes it stale, and so does the agent's end.
    QCOMPARE(log.policy(), std::optional<bool>(true));
    Future<void> again = startTask(bed.agent->configure(true, display, saved, true, true));
    QVERIFY(waitUntilReady(again));
    QCOMPARE(log.policy(), std::optional<bool>(!saved));
    bed.agent.reset();
    QCOMPARE(log.policy(), std::optional<bool>(false));
}

void TestAgentWaits::viewerWindowFromOddValues_data() {
    QTest::addColumn<QByteArray>("seconds");  // "viewerWindowSeconds" as JSON
    QTest::addColumn<qint64>("windowMs");
    QTest::newRow("30") << QByteArray("30") << qint64(30'000);
    QTest::newRow("as text") << QByteArray(R"("30")") << qint64(90'000);
    QTest::newRow("fraction") << QByteArray("1.5") << qint64(90'000);
    QTest::newRow("negative") << QByteArray("-5") << qint64(90'000);
    QTest::newRow("zero") << QByteArray("0") << qint64(90'000);
    // Too long to count in milliseconds: as long as a timer waits (about 24.8 days).
    QTest::newRow("largest integer")
        << QByteArray("9223372036854775807") << qint64(std::numeric_limits<int>::max());
    QTest::newRow("beyond any integer") << QByteArray("18446744073709551615") << qint64(90'000);
}

void TestAgentWaits::viewerWindowFromOddValues() {
    QFETCH(QByteArray, seconds);
    QFETCH(qint64, windowMs);
    Bed bed;
    Json grant{{"sessionId", "s-1"}, {"control", false}};
    grant["viewerWindowSeconds"] = *parseJson(seconds);
    bed.service.queue({challenge(), oneRequest(), challenge(), answer(grant)});
    Future<void> poll = bed.enable();
    QVERIFY(waitUntilReady(poll));
    QCOMPARE(bed.handed.size(), size_t(1));
    const QStringList steps = bed.logs.at(0)->steps;
    bed.clock.advance(windowMs - 1);
    QCOMPARE(bed.logs.at(0)->steps, steps);
    bed.clock.advance(1);
    QCOMPARE(bed.logs.at(0)->steps, steps + QStringList{"end"});
}

void TestAgentWaits::oddPollAnswersAreRefusedOrDropped_data() {
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QVariant>("signature");  // what "host.sign" answers
    QTest::addColumn<QString>("error");       // lastError afterwards
    const QVariant sig = QStringLiteral("c2lnbmVk");
    const QString unexpected = QStringLiteral("The server returned an unexpected response.");
    const QString noSignature =
        QStringLiteral("PlatformError(INVALID_ANSWER, The device key gave no signature.)");
    auto polled = [](const Json& body) { return QList<QByteArray>{challenge(), answer(body)}; };
    QTest::newRow("requests not a list") << polled(Json{{"requests", "ur-1"}}) << sig << unexpected;
    QTest::newRow("requests that are not objects")
        << polled(Json{{"requests", Json::array({"ur-1", 5, nullptr})}}) << sig << QString();
    QTest::newRow("request id a number")
        << polled(Json{{"requests", Json::array({Json{{"id", 5}, {"kind", "connect"}}})}}) << sig
        << QString();
    QTest::newRow("request id empty")
        << polled(Json{{"requests", Json::array({Json{{"id", ""}, {"kind", "connect"}}})}}) << sig
        << QString();
    QTest::newRow("answer a list")
        << QList<QByteArray>{challenge(), answer(Json::array())} << sig << unexpected;
    QTest::newRow("challenge without its id")
        << QList<QByteArray>{answer(Json{{"message", "m"}})} << sig << unexpected;
    QTest::newRow("challenge message a number")
        << QList<QByteArray>{answer(Json{{"message", 5}, {"challengeId", "c"}})} << sig
        << unexpected;
    QTest::newRow("signature a number")
        << QList<QByteArray>{challenge()} << QVariant(5) << noSignature;
    QTest::newRow("signature empty")
        << QList<QByteArray>{challenge()} << QVariant(QString()) << noSignature;
}

void TestAgentWaits::oddPollAnswersAreRefusedOrDropped() {
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QVariant, signature);
    QFETCH(QString, error);
    Bed bed;
    bed.host.answerValue(QStringLiteral("host.sign"), signature);
    bed.service.queue(answers);
    bed.service.silent();
    Future<void> poll = bed.enable();
    QVERIFY(waitUntilReady(poll));
    QCOMPARE(bed.lastError(), error);
    QVERIFY(bed.logs.empty());
    QVERIFY(bed.handed.empty());
    QVERIFY(!bed.agent->polling());
    // Nothing was accepted: the service heard the poll's calls and no more.
    QVERIFY(bed.service.requests().size() <= 2);
}

QTEST_GUILESS_MAIN(TestAgentWaits)
#include "tst_agent_waits.moc"
