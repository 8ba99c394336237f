// The display messages on one real session with its real main-channel proxy (the media bridge's
// native end scripted, a fake clock for the 15 s wait): the viewer's reading of names, revisions
// and results, and the host's refusals and repeated results.
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/await.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {}  // namespace

class TestSessionDisplaysRules : public QObject {
    Q_OBJECT
private slots:
    void names_data();
    void names();
    void switchWaitsForItsOwnResult();
    void switchOnlyToAnotherListedDisplay();
    void hostRefusesWithoutApprovalAndRepeatsItsResult();
    void requestMessagesTellTheSession_data();
    void requestMessagesTellTheSession();

private:
    std::unique_ptr<RemoteSession> make(bool host) {
        auto s = std::make_unique<RemoteSession>(api_, host, RemoteSession::Options{}, clock_);
        SessionContext& ctx = s->context();
        ctx.sessionId = QStringLiteral("rs1");
        ctx.verification = std::make_unique<SessionVerification>(host, ctx.sessionId);
        ctx.verification->markConfirmed();
        ctx.approved = true;
        ctx.connected = true;
        s->channel()->bindData(std::make_shared<RTCDataChannelNative>(
            QStringLiteral("PC1"), QStringLiteral("kelvo"), QStringLiteral("DC1"),
            RTCDataChannelState::Open));
        drainEvents();
        return s;
    }
    void feed(RemoteSession& s, const Json& message) {
        s.channel()->receiveMessage(toQString(dumpJson(message)));
        drainEvents();
    }

    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

void TestSessionDisplaysRules::names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("60 units, trimmed") << " " + QString(59, 'a') << QString(59, 'a');
    QTest::newRow("61 units") << QString(61, 'b') << "2";
    QTest::newRow("only spaces") << "   "
                                 << "2";
    QTest::newRow("Arabic") << QString::fromUtf8("\xD8\xB4\xD8\xA7\xD8\xB4\xD8\xA9")
                            << QString::fromUtf8("\xD8\xB4\xD8\xA7\xD8\xB4\xD8\xA9");
}

void TestSessionDisplaysRules::names() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    ScriptedBridge bridge;
    auto s = make(false);
    feed(*s, Json{{"type", "display.access"},
                  {"count", 2},
                  {"revision", 4},
                  {"selected", 0},
                  {"names", {"Main", toStd(name)}}});
    QCOMPARE(s->displays()->displayNames(), (QStringList{"Main", shown}));
    QCOMPARE(s->displays()->peerDisplayRevision(), std::optional<qint64>(4));
    // A names list of the wrong length gives every display its number.
    feed(*s, Json{{"type", "display.access"}, {"count", 3}, {"revision", 5}, {"names", {"A"}}});
    QCOMPARE(s->displays()->displayNames(), (QStringList{"1", "2", "3"}));
    QVERIFY(!s->displays()->selectedDisplay());
    // Out of range: ignored.
    feed(*s, Json{{"type", "display.access"}, {"count", 17}, {"revision", 6}});
    QCOMPARE(s->displays()->displayNames().size(), 3);
}

void TestSessionDisplaysRules::switchWaitsForItsOwnResult() {
    ScriptedBridge bridge;
    auto s = make(false);
    s->controlPart()->takeReady(true);
    feed(*s, Json{{"type", "display.access"},
                  {"count", 2},
                  {"revision", 3},
                  {"selected", 0},
                  {"names", {"Left", "Right"}}});
    s->displays()->switchRemoteDisplay(1);
    drainEvents();
    const QList<Json> selects = bridge.ofType("display.select");
    QCOMPARE(selects.size(), 1);
    QCOMPARE(selects[0],
             (Json{{"type", "display.select"}, {"index", 1}, {"request", 1}, {"revision", 3}}));
    // The viewer lets go of everything held before the switch, and holds its input back.
    QCOMPARE(bridge.ofType("input.release").size(), 1);
    QVERIFY(s->displays()->displaySwitchPending());
    QVERIFY(!s->input()->canSendInput());
    // A second switch while one is pending sends nothing.
    s->displays()->switchRemoteDisplay(0);
    drainEvents();
    QCOMPARE(bridge.ofType("display.select").size(), 1);

    // A result for an older request is ignored; after 15 s the viewer asks again.
    feed(*s, Json{{"type", "display.result"}, {"ok", true}, {"control", true}, {"request", 0}});
    QVERIFY(s->displays()->displaySwitchPending());
    clock_.advance(14999);
    QVERIFY(bridge.ofType("display.check").isEmpty());
    clock_.advance(1);
    drainEvents();
    QCOMPARE(bridge.ofType("display.check").size(), 1);
    QCOMPARE(bridge.ofType("display.check")[0]["request"], Json(1));
    QCOMPARE(s->displays()->viewerNotice(),
             std::optional<QString>("Display change is taking longer than expected."));
    QVERIFY(s->displays()->displaySwitchPending());

    // Its own result ends the wait; control lost in the switch is told.
    feed(*s, Json{{"type", "display.result"}, {"ok", true}, {"control", false}, {"request", 1}});
    QVERIFY(!s->displays()->displaySwitchPending());
    QCOMPARE(s->displays()->viewerNotice(),
             std::optional<QString>("This display can be seen but not controlled."));
    // A refused switch says so.
    feed(*s, Json{{"type", "display.access"}, {"count", 2}, {"revision", 4}, {"selected", 0}});
    s->displays()->switchRemoteDisplay(1);
    feed(*s, Json{{"type", "display.result"}, {"ok", false}, {"control", true}, {"request", 2}});
    QCOMPARE(s->displays()->viewerNotice(),
             std::optional<QString>("The host could not change displays."));
}

void TestSessionDisplaysRules::switchOnlyToAnotherListedDisplay() {
    ScriptedBridge bridge;
    auto s = make(false);
    feed(*s, Json{{"type", "display.access"}, {"count", 2}, {"revision", 1}, {"selected", 1}});
    s->displays()->switchRemoteDisplay(1);  // already shown
    s->displays()->switchRemoteDisplay(2);  // not listed
    s->displays()->switchRemoteDisplay(-1);
    drainEvents();
    QVERIFY(bridge.ofType("display.select").isEmpty());
    QVERIFY(!s->displays()->displaySwitchPending());
}

void TestSessionDisplaysRules::hostRefusesWithoutApprovalAndRepeatsItsResult() {
    ScriptedBridge bridge;
    auto s = make(true);
    feed(*s, Json{{"type", "display.select"}, {"index", 0}, {"request", 9}});
    const QList<Json> results = bridge.ofType("display.result");
    QCOMPARE(results.size(), 1);
    QCOMPARE(results[0],
             (Json{{"type", "display.result"}, {"ok", false}, {"control", false}, {"request", 9}}));
    // The result is preceded by the current approval: nothing approved.
    const QList<Json> access = bridge.ofType("display.access");
    QVERIFY(!access.isEmpty());
    QCOMPARE(access.last()["count"], Json(0));
    QVERIFY(!access.last().contains("names"));
    QCOMPARE(s->displays()->lastDisplayResult(), (std::optional<QPair<bool, qint64>>({false, 9})));
    // Asked again, the host answers from its last result; for an unknown request, "ok" false.
    feed(*s, Json{{"type", "display.check"}, {"request", 9}});
    feed(*s, Json{{"type", "display.check"}, {"request", 10}});
    QCOMPARE(bridge.ofType("display.result").size(), 3);
    QCOMPARE(bridge.ofType("display.result")[2]["request"], Json(10));
    // The request card is raised only while switching is not allowed.
    feed(*s, Json{{"type", "display.request"}});
    QVERIFY(s->displays()->displaySwitchRequested());
}

void TestSessionDisplaysRules::requestMessagesTellTheSession_data() {
    QTest::addColumn<bool>("host");
    QTest::addColumn<QString>("type");
    // The host's request card and the viewer's refusal notice are read from the session when it
    // says it changed: the message that changes either is followed by the session's change.
    QTest::newRow("host: request") << true << "display.request";
    QTest::newRow("viewer: denied") << false << "display.denied";
}

void TestSessionDisplaysRules::requestMessagesTellTheSession() {
    QFETCH(bool, host);
    QFETCH(QString, type);
    ScriptedBridge bridge;
    auto s = make(host);
    if (!host) {
        s->displays()->requestDisplays();
        drainEvents();
        QCOMPARE(bridge.ofType("display.request").size(), 1);
        QVERIFY(s->displays()->displayRequestPending());
    }
    SessionDisplays* displays = s->displays();
    auto shown = [displays, host]() {
        return host ? displays->displaySwitchRequested()
                    : displays->displayRequestDenied() && !displays->displayRequestPending();
    };
    QVERIFY(!shown());
    int changesShowingIt = 0;
    QObject::connect(s.get(), &RemoteSession::changed, s.get(), [&changesShowingIt, shown]() {
        if (shown())
            ++changesShowingIt;
    });
    feed(*s, Json{{"type", toStd(type)}});
    QVERIFY(shown());
    QVERIFY(changesShowingIt >= 1);
}

QTEST_GUILESS_MAIN(TestSessionDisplaysRules)
#include "tst_session_displays_rules.moc"
