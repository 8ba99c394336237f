// The host's clipboard gates on one real session each side: which hosts offer control paste, the
// switch the host's person may use, what the host announces and what a change ends; and the
// clipboard of an AI agent's session, which follows the agent's full control. Over a recording
// host channel and a fake clock.
#include <QSignalSpy>
#include <QtTest>

#include "app/session/session_agent.h"
#include "app/session/session_approval.h"
#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_clipboard_actions.h"
#include "tests/session/session_actions_harness.h"
#include "tests/support/task.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Only the write list varies between cases, while the read formats and the flags stay fixed. A
// different outcome therefore comes from what the native clipboard can write, or from the
// session's own options.
QVariantMap capabilitiesWriting(const QVariantList& write) {
    return QVariantMap{{"horizontalScroll", true},
                       {"editableFocus", true},
                       {"clipboardRead", QVariantList{"text/plain", "image/png"}},
                       {"clipboardWrite", write},
                       {"clipboardFiles", true},
                       {"clipboardRevision", true},
                       {"clipboardOwner", false},
                       {"clipboardGuardedKeys", true}};
}

// Called before the session is made, so the first capability query already finds its answer. The
// lambda keeps its own copy of the map because it runs after this function has returned. A method
// other than sessionCapabilities gets a default Reply.
void answerWith(ActionsHost& native, const QVariantMap& capabilities) {
    native.answer = [capabilities](const QString& method, const QVariantMap&) {
        ActionsHost::Reply r;
        if (method == "sessionCapabilities")
            r.value = capabilities;
        return r;
    };
}

// Gives a null Json when nothing of that type was sent, so a missing message fails the caller's
// check instead of calling last() on an empty list. The last one counts because a host may
// announce more than once.
Json lastOfType(const ScriptedBridge& bridge, const char* type) {
    const QList<Json> sent = bridge.ofType(type);
    return sent.isEmpty() ? Json() : sent.last();
}

}  // namespace

class TestSessionClipboardControl : public QObject {
    Q_OBJECT
private slots:
    void whoOffersControlPaste_data();
    void whoOffersControlPaste();
    void aChangeEndsTheEpochAndIsAnnounced();
    void anAgentsClipboardFollowsItsFullControl_data();
    void anAgentsClipboardFollowsItsFullControl();

private:
    FakeClock clock_;
    // Declared after clock_ because members are initialised in that order and this one is built
    // from the clock.
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

// An offer needs a host, at least one known write format and, for unattended access, the clipboard
// grant. The switch needs an offer and an attended host. The third row is the one that tells the
// two apart: offered but not configurable.
void TestSessionClipboardControl::whoOffersControlPaste_data() {
    QTest::addColumn<bool>("host");
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<bool>("unattendedClipboard");
    QTest::addColumn<QVariantList>("write");
    QTest::addColumn<bool>("offers");
    QTest::addColumn<bool>("configurable");
    const QVariantList both{"text/plain", "image/png"};
    QTest::newRow("attended host") << true << false << false << both << true << true;
    QTest::newRow("anytime access without its clipboard")
        << true << true << false << both << false << false;
    // Offered, but the setting is the grant's, not a switch of the person at the host.
    QTest::newRow("anytime access with its clipboard")
        << true << true << true << both << true << false;
    QTest::newRow("a native clipboard that writes nothing")
        << true << false << false << QVariantList{} << false << false;
    // The list is not empty here, so a gate that only tested for emptiness would wrongly offer
    // control paste.
    QTest::newRow("a native clipboard that writes unknown formats")
        << true << false << false << QVariantList{"text/html"} << false << false;
    QTest::newRow("a viewer") << false << false << false << both << false << false;
}

void TestSessionClipboardControl::whoOffersControlPaste() {
    QFETCH(bool, host);
    QFETCH(bool, unattended);
    QFETCH(bool, unattendedClipboard);
    QFETCH(QVariantList, write);
    QFETCH(bool, offers);
    QFETCH(bool, configurable);
    ScriptedBridge bridge;
    ActionsHost native;
    answerWith(native, capabilitiesWriting(write));
    RemoteSession::Options options;
    options.unattendedClipboard = unattendedClipboard;
    auto s = makeActionSession(api_, clock_, host, options, unattended);
    // The native report arrives after construction. Without the wait, rows that expect no offer
    // could pass merely because nothing had been reported yet.
    if (host)
        QTRY_VERIFY(!s->actions()->nativeCapabilities().isEmpty());
    QCOMPARE(s->offersControlPaste(), offers);
    QCOMPARE(s->canConfigureControlPaste(), configurable);
    QCOMPARE(s->property("canConfigureControlPaste").toBool(), configurable);
    // The setting itself starts as allowed in every row, even where control paste is not offered.
    // Whether it is offered and whether it is allowed are separate questions.
    QVERIFY(s->controlPasteAllowed());
    // Reading by name goes through the meta-object system. An unknown property gives an invalid
    // QVariant, which reads as false and would fail here.
    QVERIFY(s->property("controlPasteAllowed").toBool());
    // The host announces the setting exactly when it offers it.
    const Json caps = lastOfType(bridge, "input.capabilities");
    if (host) {
        QVERIFY(caps.is_object());
        // No value means the host offers no such setting. That is different from false, which
        // means offered but switched off.
        QCOMPARE(getBool(caps, "controlPaste"), offers ? std::optional<bool>(true) : std::nullopt);
    }
    // A switch that cannot be used changes nothing.
    if (!configurable) {
        const int epoch = s->actions()->actionEpoch();
        const qsizetype sent = bridge.sent.size();
        s->allowControlPaste(false);
        settle();
        QVERIFY(s->controlPasteAllowed());
        QCOMPARE(s->actions()->actionEpoch(), epoch);
        QCOMPARE(bridge.sent.size(), sent);
    }
}

// The host's announcements from before and after the change are captured and later fed unaltered
// to a viewer, so the viewer is tested on what a host really sends.
void TestSessionClipboardControl::aChangeEndsTheEpochAndIsAnnounced() {
    ScriptedBridge bridge;
    ActionsHost native;
    answerWith(native, capabilitiesWriting({"text/plain", "image/png"}));
    auto s = makeActionSession(api_, clock_, true);
    QTRY_VERIFY(s->canConfigureControlPaste());
    const Json before = lastOfType(bridge, "input.capabilities");
    QCOMPARE(getBool(before, "controlPaste"), std::optional<bool>(true));
    // Control paste lets a controlling viewer paste while clipboard sharing is off.
    SessionClipboardActions* actions = s->clipboardActions();
    QVERIFY(!s->clipboardSync()->enabled());
    QVERIFY(actions->_can("paste"));

    const int epoch = s->actions()->actionEpoch();
    const int announced = bridge.ofType("input.capabilities").size();
    // A spy records only emissions after its construction, so it has to exist before the switch is
    // used.
    QSignalSpy changed(s.get(), &RemoteSession::changed);
    s->allowControlPaste(false);
    settle();
    QVERIFY(!s->controlPasteAllowed());
    // One change ends exactly one epoch. The new number must agree in three places: the host's own
    // counter, the session.action message and the capabilities announcement.
    QCOMPARE(s->actions()->actionEpoch(), epoch + 1);
    const Json epochMessage = lastOfType(bridge, "session.action");
    QCOMPARE(getString(epochMessage, "phase"), std::optional<QString>("epoch"));
    QCOMPARE(getInt(epochMessage, "epoch"), std::optional<qint64>(epoch + 1));
    // Wait for the extra announcement before reading the last one, otherwise the earlier message,
    // still saying true, could be taken for the new one.
    QTRY_COMPARE(bridge.ofType("input.capabilities").size(), announced + 1);
    const Json after = lastOfType(bridge, "input.capabilities");
    QCOMPARE(getBool(after, "controlPaste"), std::optional<bool>(false));
    QCOMPARE(getInt(after, "actionEpoch"), std::optional<qint64>(epoch + 1));
    QVERIFY(!changed.isEmpty());
    // The host's own paste check follows the setting.
    QVERIFY(!actions->_can("paste"));

    // The same value again does nothing.
    const qsizetype sent = bridge.sent.size();
    s->allowControlPaste(false);
    settle();
    QCOMPARE(s->actions()->actionEpoch(), epoch + 1);
    QCOMPARE(bridge.sent.size(), sent);

    // A viewer adopts each announcement.
    ScriptedBridge viewerBridge;
    auto v = makeActionSession(api_, clock_, false);
    feed(*v, before);
    QCOMPARE(v->actions()->hostCapabilities().value("controlPaste"), QVariant(true));
    QCOMPARE(v->clipboardActionHooks.controlPaste(), std::optional<bool>(true));
    feed(*v, after);
    QCOMPARE(v->actions()->hostCapabilities().value("controlPaste"), QVariant(false));
    QCOMPARE(v->clipboardActionHooks.controlPaste(), std::optional<bool>(false));
    // A host that stops announcing it leaves the viewer without a setting.
    Json without = after;
    // Everything else stays as in the previous message, so only the missing field can clear the
    // setting. The false adopted just before must not linger.
    without.erase("controlPaste");
    feed(*v, without);
    QCOMPARE(v->clipboardActionHooks.controlPaste(), std::nullopt);
}

// The second column covers text in both directions, the third covers shared items. Full control
// opens the first but not the second.
void TestSessionClipboardControl::anAgentsClipboardFollowsItsFullControl_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("shares");
    QTest::newRow("a person") << "person" << true << true;
    QTest::newRow("a supervised agent") << "supervised" << false << false;
    QTest::newRow("an agent in full control") << "full" << true << false;
    QTest::newRow("an agent whose full control ran out") << "expired" << false << false;
}

void TestSessionClipboardControl::anAgentsClipboardFollowsItsFullControl() {
    QFETCH(QString, peer);
    QFETCH(bool, available);
    QFETCH(bool, shares);
    ScriptedBridge bridge;
    ActionsHost native;
    answerWith(native, capabilitiesWriting({"text/plain", "image/png"}));
    auto s = makeActionSession(api_, clock_, true);
    SessionContext& ctx = s->context();
    // The person's row skips this block and keeps the session as makeActionSession left it.
    if (peer != QLatin1String("person")) {
        const Json agent{{"kind", "agent"}, {"agentId", "A1"}, {"onBehalfOfId", "U1"}};
        const Json request{{"type", "request"}, {"name", "Agent"}, {"participant", agent}};
        // The agent asks before anything is approved; the host's person approves it.
        ctx.approved = false;
        s->agent()->onRequest(request);
        ctx.approval->onRequest(request);
        // Also true for the expired row, which is approved in full control and loses it only when
        // the clock moves on.
        const bool full = peer != QLatin1String("supervised");
        // Full control takes both the host person's 15 minutes and the server's 10.
        if (full)
            s->agent()->decisionStarted(true, QStringLiteral("full"), 15);
        ctx.localApproval = true;
        Json participant = agent;
        participant["mode"] = full ? "full" : "supervised";
        participant["modeExpiresAt"] = clock_.nowMs() + 600'000;
        const Json approved{{"type", "approved"}, {"participant", participant}};
        // The approval runs as a task, so it must finish before ctx.approved is checked.
        QVERIFY(waitUntilReady(startTask(ctx.approval->onApproved(approved))));
        s->agent()->onApproved(approved);
        QVERIFY(ctx.approved);
        QCOMPARE(s->agentFullControl(), full);
        if (peer == QLatin1String("expired")) {
            // Moves 601 seconds on: past the server's 600 but short of the person's 900, so the
            // shorter limit is what ends full control.
            clock_.advance(600'000 + 1000);
            settle();
            QVERIFY(!s->agentFullControl());
        }
    }
    QTRY_VERIFY(!s->actions()->nativeCapabilities().isEmpty());
    // The host's person shares the clipboard; the peer allows it both ways.
    s->clipboardSync()->allow(true);
    // Both sides allow sharing in every row, so a refusal below can only come from who the peer
    // is.
    feed(*s, Json{{"type", "clipboard.permission"},
                  {"allow", true},
                  {"auto", false},
                  {"direction", "both"},
                  {"shareRevision", 1},
                  {"shareWrite", Json::array({"text/plain"})}});
    QCOMPARE(s->clipboardAvailable(), available);

    // The peer's text is taken, and the host's own reaches the peer.
    feed(*s, Json{{"type", "clipboard.transfer"}, {"text", "from the helper"}});
    QCOMPARE(s->clipboardSync()->pendingText(),
             available ? std::optional<QString>("from the helper") : std::nullopt);
    const qsizetype before = bridge.ofType("clipboard.transfer").size();
    // Both message forms go through the same call and must be held back alike, or an agent without
    // full control could still receive text in the older form.
    s->_sendClipboard(Json{{"type", "clipboard.transfer"}, {"text", "from the host"}});
    s->_sendClipboard(Json{{"type", "clipboard"}, {"text", "older form"}});
    settle();
    const QList<Json> transfers = bridge.ofType("clipboard.transfer");
    QCOMPARE(transfers.size() - before, available ? 1 : 0);
    if (available)
        QCOMPARE(transfers.last()["text"], Json("from the host"));
    // Compared with a plain total rather than a difference, so this also shows that no older-form
    // message went out earlier.
    QCOMPARE(bridge.ofType("clipboard").size(), available ? 1 : 0);
    // Shared items are a person's, whatever the agent's control.
    QCOMPARE(s->canSendClipboardItem(), shares);

    // Hostile text from the peer (of the wrong kind, too long, empty) replaces nothing.
    const std::optional<QString> pending = s->clipboardSync()->pendingText();
    for (const Json& text : {Json(42), Json(toStd(QString(16'001, QChar('x')))), Json(""),
                             Json::array({"a"}), Json(), Json(1e308)})
        feed(*s, Json{{"type", "clipboard.transfer"}, {"text", text}});
    // Where the clipboard is available this is still "from the helper", so bad text neither
    // replaces nor clears it. In the other rows it is still empty.
    QCOMPARE(s->clipboardSync()->pendingText(), pending);
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestSessionClipboardControl)
#include "tst_session_clipboard_control.moc"
