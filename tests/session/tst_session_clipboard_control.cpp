// The host's control-paste setting on one real session each side: which hosts offer it, the
// switch the host's person may use, what the host announces, and what a change ends, over a
// recording host channel and a fake clock.
#include <QSignalSpy>
#include <QtTest>

#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_clipboard_actions.h"
#include "tests/session/session_actions_harness.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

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

void answerWith(ActionsHost& native, const QVariantMap& capabilities) {
    native.answer = [capabilities](const QString& method, const QVariantMap&) {
        ActionsHost::Reply r;
        if (method == "sessionCapabilities")
            r.value = capabilities;
        return r;
    };
}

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

private:
    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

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
    if (host)
        QTRY_VERIFY(!s->actions()->nativeCapabilities().isEmpty());
    QCOMPARE(s->offersControlPaste(), offers);
    QCOMPARE(s->canConfigureControlPaste(), configurable);
    QCOMPARE(s->property("canConfigureControlPaste").toBool(), configurable);
    QVERIFY(s->controlPasteAllowed());
    QVERIFY(s->property("controlPasteAllowed").toBool());
    // The host announces the setting exactly when it offers it.
    const Json caps = lastOfType(bridge, "input.capabilities");
    if (host) {
        QVERIFY(caps.is_object());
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
    QSignalSpy changed(s.get(), &RemoteSession::changed);
    s->allowControlPaste(false);
    settle();
    QVERIFY(!s->controlPasteAllowed());
    QCOMPARE(s->actions()->actionEpoch(), epoch + 1);
    const Json epochMessage = lastOfType(bridge, "session.action");
    QCOMPARE(getString(epochMessage, "phase"), std::optional<QString>("epoch"));
    QCOMPARE(getInt(epochMessage, "epoch"), std::optional<qint64>(epoch + 1));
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
    without.erase("controlPaste");
    feed(*v, without);
    QCOMPARE(v->clipboardActionHooks.controlPaste(), std::nullopt);
}

QTEST_GUILESS_MAIN(TestSessionClipboardControl)
#include "tst_session_clipboard_control.moc"
