// The AI agent's side of one real host session on fake clocks: its real main-channel proxy with
// the media bridge's native end scripted (every frame the session writes is seen), and the host
// channel's native end recording every call and answering the focus question as the test says.
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_agent.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session_services/agent_protocol.h"
#include "app/session_services/session_clipboard.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/await.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

const char* kSession = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
const char* kDevice = "9e8d7c6b-5a49-4838-b726-150493827160";
const char* kAgentId = "11111111-2222-4333-8444-555555555555";
const char* kPersonId = "66666666-7777-4888-9999-000000000000";
// Lease ids have a minimum length: leaseRules shows one of 21 characters being ignored, while
// these 24 are accepted.
const std::string kLease(24, 'L');

// The host channel's native end: records every call; "foregroundTarget" answers `focus`; the
// n-th "input" call (1-based) runs `onInput` first, which may make it fail.
struct RecordingHost {
    // Binding is global to the process, so the tests create this before make() builds the session.
    // Being declared first, it is also destroyed after the session, which can still reach the
    // channel while it shuts down.
    RecordingHost() {
        NativeHost::bind(link.appEnd());
        channel.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            // Recorded before it is answered, so a call that ends in an error is counted as well.
            calls.append({call.method, call.arguments});
            if (call.method == QLatin1String("permissions"))
                return result.success(QVariantMap{{"input", true}, {"screen", true}});
            if (call.method == QLatin1String("foregroundTarget"))
                return result.success(QVariantMap{{"onApprovedDisplay", focus}, {"windowId", 7}});
            if (call.method == QLatin1String("input")) {
                // Counted before the hook runs, so the hook gets 1 for the first call. As
                // inputFails is read after the hook, a hook can make the very call it was told
                // about fail.
                ++inputs;
                if (onInput)
                    onInput(inputs);
                if (!inputFails.isEmpty())
                    return result.error(inputFails, QStringLiteral("refused"));
            }
            result.success(QVariant());
        });
    }
    ~RecordingHost() { NativeHost::bind(nullptr); }
    int count(const char* method) const {
        int n = 0;
        for (const auto& [m, a] : calls)
            n += m == QLatin1String(method);
        return n;
    }
    // Has to stand before channel, whose initialiser takes the link's native end.
    MessengerLink link;
    MethodChannel channel{link.nativeEnd(), QString::fromLatin1(NativeHost::kChannel)};
    QList<std::pair<QString, QVariant>> calls;
    QString inputFails;
    bool focus = true;
    int inputs = 0;
    std::function<void(int)> onInput;
};

// A server whose every answer is a 500: counts the requests that reach it.
struct FailingServer {
    FailingServer() {
        // Port 0 lets the system choose a free port, which base() then reads back, so parallel
        // runs don't collide.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, hence the loop until none is
            // left.
            while (QTcpSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
                    if (!s->readAll().contains("\r\n\r\n"))
                        return;
                    // The count goes up before the answer is written, so a test may see the
                    // request before the session has learnt that it failed.
                    ++requests;
                    // The length of 2 matches the body "{}". Since the connection is closed after
                    // each answer, every retry arrives on a new one. disconnectFromHost still
                    // sends what was written before it closes.
                    s->write("HTTP/1.1 500 Internal Server Error\r\nContent-Type: "
                             "application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    QTcpServer server;
    int requests = 0;
};

// The deadline runs on real time, not on the fake clock, so waiting here never moves a lease or a
// drag forward. The condition is evaluated once more at the end, so something that came true
// during the last wait still counts.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    return done();
}

// The agent asked for full control, but the mode in force is supervised, so each session made here
// starts without full control. fullModeInsideThePersonsWindow has to grant it first.
Json participant() {
    return Json{{"kind", "agent"},        {"agent", "Helper\tbot"},       {"onBehalfOf", "Dana"},
                {"requestedMode", "full"}, {"mode", "supervised"},         {"modeExpiresAt", nullptr},
                {"agentId", kAgentId},     {"onBehalfOfId", kPersonId}};
}

}  // namespace

class TestSessionAgent : public QObject {
    Q_OBJECT
private slots:
    void init();
    void participantNames();
    void aRepeatGetsItsStoredReceipt();
    void busyWhileRunning();
    void aNewEpochFreesOldIds();
    void leaseRules();
    void observationAge_data();
    void observationAge();
    void deadlineGrace_data();
    void deadlineGrace();
    void focusOffTheSharedDisplay_data();
    void focusOffTheSharedDisplay();
    void fullModeInsideThePersonsWindow();
    void aLapseMidDragCancelsAndReleases();
    void secretEntryPausesTheAgent();
    void refusedEnvelopesReachNothing();
    void plainInputFromTheAgentIsDropped();
    void setAgentModeRetriesAFailingRoute();

private:
    // A confirmed, connected host session of an agent, control on, with a live lease of epoch 1.
    std::unique_ptr<RemoteSession> make(Api& api);
    // Goes in as text through the channel, so the message passes the filter for agents like a real
    // frame. lease() below skips that way and hands the lease straight to the agent part.
    void feed(RemoteSession& s, const Json& message) {
        s.channel()->receiveMessage(toQString(dumpJson(message)));
        drainEvents();
    }
    void lease(RemoteSession& s, qint64 epoch, const std::string& id = kLease,
               qint64 expiresInMs = 30'000) {
        s.agent()->onLease(
            Json{{"type", "agent.lease"}, {"leaseId", id}, {"epoch", epoch}, {"expiresInMs", expiresInMs}});
    }
    // Asks for an observation and gives its id.
    QString observe(RemoteSession& s);
    Json envelope(const RemoteSession& s, const QString& observationId, const Json& action,
                  const char* actionId = "act-1");
    // Sends the action and waits for its receipt (the n-th so far).
    Json act(RemoteSession& s, const Json& env);

    std::unique_ptr<FakeClock> clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<ScriptedBridge> bridge_;
};

// Runs before each test function, so every case starts with a new clock and no lease, observation
// or receipt carries over. The clock comes first because the Api is built on it.
void TestSessionAgent::init() {
    clock_ = std::make_unique<FakeClock>();
    api_ = std::make_unique<Api>(*clock_, QStringLiteral("http://127.0.0.1:9"));
}

// Brings a session to the point where an agent may act, without a server or a peer: the request
// first, then the confirmed and connected state set by hand, then the open data channel, then
// control and last the lease.
std::unique_ptr<RemoteSession> TestSessionAgent::make(Api& api) {
    // Replaced before the session exists, so it records this session's frames from the start and
    // the receipts of an earlier case aren't counted.
    bridge_ = std::make_unique<ScriptedBridge>();
    auto s = std::make_unique<RemoteSession>(api, true, RemoteSession::Options{}, *clock_);
    SessionContext& ctx = s->context();
    // envelope() carries the same two ids. An envelope for another session is refused as INVALID,
    // so these must be set before an action is sent, and the verification below is built from the
    // session id too.
    ctx.sessionId = QString::fromLatin1(kSession);
    ctx.deviceId = QString::fromLatin1(kDevice);
    const Json request{{"type", "request"}, {"name", "Helper"}, {"participant", participant()}};
    s->agent()->onRequest(request);
    ctx.approval->onRequest(request);
    ctx.verification = std::make_unique<SessionVerification>(true, ctx.sessionId);
    ctx.verification->markConfirmed();
    ctx.approved = true;
    ctx.connected = true;
    s->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents();
    s->controlPart()->takeReady(true);
    // Control is already on at this point. Turning it off revokes the current lease epoch, as
    // leaseRules shows, so the lease belongs after it.
    lease(*s, 1);
    return s;
}

// Waits until there is one observation more than before, since earlier ones stay in the bridge.
// The id is empty when nothing comes within the wait, or when the answer has no id, as while the
// agent is paused.
QString TestSessionAgent::observe(RemoteSession& s) {
    const qsizetype before = bridge_->ofType("agent.observation").size();
    feed(s, Json{{"type", "agent.observe"}, {"request", 7}});
    if (!waitUntil([&] { return bridge_->ofType("agent.observation").size() > before; }))
        return QString();
    const Json o = bridge_->ofType("agent.observation").last();
    return getString(o, "observationId").value_or(QString());
}

// Builds an envelope that the session accepts as it stands, from its current lease, epoch and
// layout revision. The refusal tests change one field each, so the error code they get can be
// traced to that field.
Json TestSessionAgent::envelope(const RemoteSession& s, const QString& observationId,
                                const Json& action, const char* actionId) {
    // Both times come from the fake clock, so the envelope is good for 10 s of test time however
    // long the run really takes.
    const qint64 now = clock_->nowMs();
    return Json{{"protocol", "kelvo-agent/1.1"},
                {"sessionId", kSession},
                {"deviceId", kDevice},
                {"leaseToken", toStd(s.agent()->leaseId().value_or(QString()))},
                {"leaseEpoch", s.agent()->leaseEpoch()},
                {"policyVersion", 1},
                {"observation",
                 {{"observationId", toStd(observationId)},
                  {"displayIndex", 0},
                  {"layoutRevision", s.agent()->layoutRevision()},
                  {"frameDigest", std::string(64, '0')}}},
                {"issuedAt", toStd(agentInstant(now))},
                {"deadlineAt", toStd(agentInstant(now + 10'000))},
                {"actionId", actionId},
                {"idempotencyKey", std::string("k-") + actionId},
                {"action", action}};
}

// Gives the next receipt to arrive, whichever action it is for. While a drag stands still on the
// fake clock, that is the refusal of the newer action. A null Json means that none came.
Json TestSessionAgent::act(RemoteSession& s, const Json& env) {
    const qsizetype before = bridge_->ofType("agent.receipt").size();
    feed(s, Json{{"type", "agent.action"}, {"envelope", env}});
    if (!waitUntil([&] { return bridge_->ofType("agent.receipt").size() > before; }))
        return Json();
    return bridge_->ofType("agent.receipt").last()["receipt"];
}

// It has no count and no modifiers, which makes it three native calls and lets it through even
// when the focus is elsewhere.
const Json kClick{{"type", "click"}, {"at", {{"x", 0.5}, {"y", 0.5}}}};

void TestSessionAgent::participantNames() {
    // The name is trimmed first, the control character becomes a space, and then the text is cut
    // at 60 characters: "A", a space and 58 of the 70 letters. Cutting before trimming would have
    // left just 57.
    const auto p = AgentParticipant::from(
        Json{{"kind", "agent"}, {"agent", " A\x01" + std::string(70, 'b')}, {"onBehalfOf", 5},
             {"mode", "FULL"}, {"agentId", "not-a-uuid"}, {"onBehalfOfId", kPersonId}});
    QVERIFY(p);
    QCOMPARE(p->agent, QStringLiteral("A ") + QString(58, QLatin1Char('b')));
    // Bad fields don't refuse the participant as a whole. A number in place of a name gives an
    // empty name, "FULL" in capitals falls back to supervised, and an id that is not a UUID is
    // left out.
    QCOMPARE(p->onBehalfOf, QString());
    QCOMPARE(p->mode, QStringLiteral("supervised"));
    QVERIFY(!p->agentId);
    QCOMPARE(p->onBehalfOfId.value_or(QString()), QString::fromLatin1(kPersonId));
    QVERIFY(!AgentParticipant::from(Json{{"kind", "person"}}));
    QVERIFY(!AgentParticipant::from(Json("agent")));
}

void TestSessionAgent::aRepeatGetsItsStoredReceipt() {
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    // The prefix takes 4 of the 28 characters, which leaves 24 for the id itself.
    QVERIFY(obs.startsWith(QStringLiteral("obs-")) && obs.size() == 28);
    const Json first = act(*s, envelope(*s, obs, kClick));
    QCOMPARE(first["executionStatus"], Json("applied"));
    QCOMPARE(first["principal"], Json(kAgentId));
    QCOMPARE(first["delegator"], Json(kPersonId));
    QCOMPARE(host.count("input"), 3);  // move, down, up
    // The clock moves so that the repeat has other issue and deadline times. It still counts as a
    // repeat, and a receipt made anew would not match the first byte for byte.
    clock_->advance(500);
    const Json again = act(*s, envelope(*s, obs, kClick));
    QCOMPARE(dumpJson(again), dumpJson(first));  // byte for byte, the stored one
    QCOMPARE(host.count("input"), 3);
    // The same action id and key now come with another action. The session must neither run it nor
    // answer with the old receipt, and trying again can't help, so it is not retryable.
    Json other = kClick;
    other["count"] = 2;
    const Json conflict = act(*s, envelope(*s, obs, other));
    QCOMPARE(conflict["executionStatus"], Json("rejected"));
    QCOMPARE(conflict["nativeErrorCode"], Json("IDEMPOTENCY_CONFLICT"));
    QCOMPARE(conflict["retryable"], Json(false));
    QCOMPARE(host.count("input"), 3);
}

void TestSessionAgent::busyWhileRunning() {
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    const Json drag{{"type", "drag"},
                    {"from", {{"x", 0.1}, {"y", 0.1}}},
                    {"to", {{"x", 0.9}, {"y", 0.9}}},
                    {"durationMs", 200}};
    // Fed directly instead of through act(), which would wait for a receipt that can't come while
    // the clock stands still.
    feed(*s, Json{{"type", "agent.action"}, {"envelope", envelope(*s, obs, drag, "drag-1")}});
    QVERIFY(waitUntil([&] { return s->agent()->agentActionRunning() && host.inputs >= 2; }));
    // The drag has no stored receipt yet, so its own repeat can't be answered from the store. It
    // gets BUSY like any other action and may be sent again later.
    const Json same = act(*s, envelope(*s, obs, drag, "drag-1"));
    QCOMPARE(same["nativeErrorCode"], Json("BUSY"));
    QCOMPARE(same["retryable"], Json(true));
    const Json another = act(*s, envelope(*s, obs, kClick, "click-1"));
    QCOMPARE(another["nativeErrorCode"], Json("BUSY"));
    // The drag runs on: 13 steps paced ~14 ms apart on the clock.
    for (int i = 0; i < 40 && s->agent()->agentActionRunning(); ++i) {
        // Each round gives the drag 15 ms, so 40 rounds allow 600 ms for a drag of 200. A drag
        // that hangs ends the loop and fails the check below instead of blocking the run.
        clock_->advance(15);
        drainEvents();
    }
    QVERIFY(waitUntil([&] { return !s->agent()->agentActionRunning(); }));
    QCOMPARE(bridge_->ofType("agent.receipt").last()["receipt"]["executionStatus"], Json("applied"));
    // One move and one press to begin, one call for each step, and one release. The two refused
    // actions have added nothing.
    QCOMPARE(host.inputs, 2 + dragSteps(200) + 1);
}

void TestSessionAgent::aNewEpochFreesOldIds() {
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    QCOMPARE(act(*s, envelope(*s, obs, kClick))["executionStatus"], Json("applied"));
    // From here envelope() picks up the new lease by itself, so the next refusal is due to the
    // observation and not to the token or the epoch.
    lease(*s, 2, std::string(30, 'N'));
    // The old observation belongs to epoch 1.
    QCOMPARE(act(*s, envelope(*s, obs, kClick))["nativeErrorCode"], Json("STALE_OBSERVATION"));
    const QString fresh = observe(*s);
    // The action id is still "act-1". It runs again instead of getting the stored receipt, as
    // records count within one lease epoch, which brings the native calls to two clicks of three.
    const Json again = act(*s, envelope(*s, fresh, kClick));
    QCOMPARE(again["executionStatus"], Json("applied"));
    QCOMPARE(again["leaseEpoch"], Json(2));
    QCOMPARE(host.count("input"), 6);
}

// Walks one session through the life of its lease: renewal, refused renewals, lapse, revocation
// and control going off. The steps build on each other, since the highest revoked epoch decides
// what is accepted later.
void TestSessionAgent::leaseRules() {
    RecordingHost host;
    auto s = make(*api_);
    SessionAgent& a = *s->agent();
    lease(*s, 1, kLease, 120'000);  // a renewal; the length is capped
    QCOMPARE(*a.leaseExpiresAt() - clock_->uptimeMs(), 30'000);
    lease(*s, 1, std::string(30, 'X'));  // the same epoch with another id: ignored
    QCOMPARE(a.leaseId().value_or(QString()), toQString(kLease));
    a.onLease(Json{{"leaseId", std::string(40, 'F')}, {"epoch", 2.0}, {"expiresInMs", 30'000}});
    QCOMPARE(a.leaseEpoch(), 1);  // 2.0 is not a JSON integer
    a.onLease(Json{{"leaseId", std::string(21, 'S')}, {"epoch", 2}, {"expiresInMs", 30'000}});
    QCOMPARE(a.leaseEpoch(), 1);  // too short an id
    // The lease is live at 29,999 ms and over at 30,000. The two ignored leases before this have
    // not prolonged it.
    clock_->advance(29'999);
    QVERIFY(a.agentLeaseLive());
    // Releases may have been sent earlier, so just one more than this counts. A lapse has to
    // release the input, or a key or button the agent had pressed would stay down.
    const int releasesBefore = host.count("releaseInput");
    clock_->advance(1);
    drainEvents();
    QVERIFY(!a.agentLeaseLive());
    QVERIFY(waitUntil([&] { return host.count("releaseInput") > releasesBefore; }));
    // The epoch goes from 1 to 3: a new lease needs a higher number, not the next one.
    lease(*s, 3, std::string(30, 'T'));
    QVERIFY(a.agentLeaseLive());
    a.onLease(Json{{"type", "agent.lease"}, {"revoked", true}});
    QCOMPARE(a.revokedEpoch(), 3);
    QVERIFY(!a.agentLeaseLive());
    lease(*s, 3, std::string(30, 'T'));  // at the revoked epoch: ignored
    QVERIFY(!a.agentLeaseLive());
    lease(*s, 2, std::string(30, 'U'));  // below it: ignored
    QVERIFY(!a.agentLeaseLive());
    lease(*s, 4, std::string(30, 'V'));
    QVERIFY(a.agentLeaseLive());
    // Control off drops the lease for good: only a newer epoch revives the agent.
    s->controlPart()->takeReady(false);
    // takeReady changes the state and _notify makes the session's parts look at it, which is when
    // the agent gives up its lease and marks epoch 4 as revoked.
    s->_notify();
    QCOMPARE(a.revokedEpoch(), 4);
    s->controlPart()->takeReady(true);
    s->_notify();
    // Control is back, but the old lease is not. Otherwise a person who had stopped the agent
    // would set it going again just by allowing control.
    QVERIFY(!a.agentLeaseLive());
    lease(*s, 5, std::string(30, 'W'));
    QVERIFY(a.agentLeaseLive());
}

void TestSessionAgent::observationAge_data() {
    QTest::addColumn<qint64>("age");
    QTest::addColumn<QString>("status");
    QTest::newRow("60,000 ms") << qint64(60'000) << "applied";
    QTest::newRow("60,001 ms") << qint64(60'001) << "STALE_OBSERVATION";
}

void TestSessionAgent::observationAge() {
    QFETCH(qint64, age);
    QFETCH(QString, status);
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    // An observation may be older than a lease lasts, so the lease is renewed every 20 s. For
    // 60,001 that makes three rounds and then a last step of 1 ms; for 60,000 the last step is 0.
    for (qint64 passed = 0; passed + 20'000 <= age; passed += 20'000) {
        clock_->advance(20'000);
        lease(*s, 1);  // renewed
    }
    clock_->advance(age % 20'000);
    const Json r = act(*s, envelope(*s, obs, kClick));
    // Folds the two fields into one word, so a row can name either success or the exact error
    // code.
    const QString got = r["executionStatus"] == Json("applied")
                            ? QStringLiteral("applied")
                            : toQString(r["nativeErrorCode"].get<std::string>());
    QCOMPARE(got, status);
}

void TestSessionAgent::deadlineGrace_data() {
    QTest::addColumn<qint64>("late");
    QTest::addColumn<QString>("status");
    QTest::newRow("2,000 ms late") << qint64(2000) << "applied";
    QTest::newRow("2,001 ms late") << qint64(2001) << "DEADLINE";
}

void TestSessionAgent::deadlineGrace() {
    QFETCH(qint64, late);
    QFETCH(QString, status);
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    Json env = envelope(*s, obs, kClick);
    // The times in the envelope are moved back instead of the clock being moved on, so the lease
    // and the observation stay fresh and nothing but the deadline can refuse the click.
    const qint64 deadline = clock_->nowMs() - late;
    env["deadlineAt"] = toStd(agentInstant(deadline));
    // Kept 5 s before the deadline, as an envelope issued after its own deadline would be wrong
    // for another reason.
    env["issuedAt"] = toStd(agentInstant(deadline - 5000));
    const Json r = act(*s, env);
    const QString got = r["executionStatus"] == Json("applied")
                            ? QStringLiteral("applied")
                            : toQString(r["nativeErrorCode"].get<std::string>());
    QCOMPARE(got, status);
    QCOMPARE(host.count("input") > 0, status == QLatin1String("applied"));
}

// Text, keys and clicks with a modifier involve the keyboard, which follows the focus, so they
// need it on the shared display. A plain click lands where it points and goes through.
void TestSessionAgent::focusOffTheSharedDisplay_data() {
    QTest::addColumn<Json>("action");
    QTest::addColumn<QString>("status");
    QTest::newRow("type_text") << Json{{"type", "type_text"}, {"text", "hello"}} << "UNSEEN_WINDOW";
    QTest::newRow("keypress") << Json{{"type", "keypress"}, {"key", "Enter"}} << "UNSEEN_WINDOW";
    QTest::newRow("modified click")
        << Json{{"type", "click"}, {"at", {{"x", 0.5}, {"y", 0.5}}}, {"modifiers", {"ctrl"}}}
        << "UNSEEN_WINDOW";
    QTest::newRow("plain click") << kClick << "applied";
}

void TestSessionAgent::focusOffTheSharedDisplay() {
    QFETCH(Json, action);
    QFETCH(QString, status);
    RecordingHost host;
    host.focus = false;
    auto s = make(*api_);
    const QString obs = observe(*s);
    const Json r = act(*s, envelope(*s, obs, action));
    if (status == QLatin1String("applied")) {
        QCOMPARE(r["executionStatus"], Json("applied"));
    } else {
        QCOMPARE(r["executionStatus"], Json("rejected"));
        QCOMPARE(r["nativeErrorCode"], Json(toStd(status)));
        // The focus can come back to the shared display, so the same action may succeed later.
        QCOMPARE(r["retryable"], Json(true));
        QCOMPARE(host.count("input"), 0);
    }
}

void TestSessionAgent::fullModeInsideThePersonsWindow() {
    RecordingHost host;
    auto s = make(*api_);
    SessionAgent& a = *s->agent();
    // The person granted 5 minutes; the server says full for 10.
    a.decisionStarted(true, QStringLiteral("full"), 5);
    a.onMode(Json{{"type", "agent.mode"}, {"mode", "full"}, {"expiresAt", clock_->nowMs() + 600'000}});
    QVERIFY(s->agentFullControl());
    QCOMPARE(s->agentFullTimeLeft(), 300'000);
    QVERIFY(a.mayUse(QStringLiteral("file.offer")));
    // Sent while full control is on, so that there is something to take away when it ends.
    feed(*s, Json{{"type", "clipboard.permission"}, {"allow", true}, {"auto", true}});
    QVERIFY(s->clipboardSync()->peerEnabled());
    // The 30 s lease of make() has long run out here and full control still stands, so its window
    // is counted apart from the lease. It closes at 300,000 ms exactly.
    clock_->advance(299'000);
    QVERIFY(s->agentFullControl());
    clock_->advance(1'000);
    QVERIFY(!s->agentFullControl());
    // Leaving full control takes the agent's clipboard away.
    QVERIFY(!s->clipboardSync()->peerEnabled());
    QVERIFY(!s->clipboardSync()->peerAuto());
    QCOMPARE(s->agentMode(), QStringLiteral("supervised"));
    QVERIFY(!a.mayUse(QStringLiteral("file.offer")));
    // The window is gone: a later "full" changes nothing until the person grants a new one.
    a.onMode(Json{{"type", "agent.mode"}, {"mode", "full"}, {"expiresAt", toStd(agentInstant(clock_->nowMs() + 60'000))}});
    QVERIFY(!s->agentFullControl());
    a.decisionStarted(true, QStringLiteral("full"), 15);
    a.onMode(Json{{"type", "agent.mode"}, {"mode", "full"}, {"expiresAt", toStd(agentInstant(clock_->nowMs() + 60'000))}});
    QCOMPARE(s->agentFullTimeLeft(), 60'000);
    // A lease that says supervised ends it at once.
    s->agent()->onLease(Json{{"leaseId", kLease}, {"epoch", 1}, {"expiresInMs", 30'000}, {"mode", "supervised"}});
    QVERIFY(!s->agentFullControl());
}

void TestSessionAgent::aLapseMidDragCancelsAndReleases() {
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    // A renewal replaces the end of the lease, so it can shorten it as well. The lease now has 100
    // ms left against a drag of 1000.
    lease(*s, 1, kLease, 100);  // a short renewal: the lease ends mid-drag
    const Json drag{{"type", "drag"},
                    {"from", {{"x", 0.1}, {"y", 0.1}}},
                    {"to", {{"x", 0.9}, {"y", 0.9}}},
                    {"durationMs", 1000}};
    feed(*s, Json{{"type", "agent.action"}, {"envelope", envelope(*s, obs, drag)}});
    QVERIFY(waitUntil([&] { return host.inputs >= 2; }));
    // At most 20 rounds of 20 ms make 400 ms: past the end of the lease, but well short of the
    // drag's own end, so the drag can't have stopped by finishing.
    for (int i = 0; i < 20 && s->agent()->agentActionRunning(); ++i) {
        clock_->advance(20);
        drainEvents();
    }
    QVERIFY(waitUntil([&] { return !s->agent()->agentActionRunning(); }));
    const Json r = bridge_->ofType("agent.receipt").last()["receipt"];
    QCOMPARE(r["executionStatus"], Json("cancelled"));
    QCOMPARE(r["nativeErrorCode"], Json("LEASE_EXPIRED"));
    QCOMPARE(r["retryable"], Json(false));
    QCOMPARE(r["appliedAt"], Json());
    // Fewer calls than a full drag would make. With the final release call missing, releaseInput
    // has to let the pressed button go.
    QVERIFY(host.inputs < 2 + dragSteps(1000) + 1);
    QVERIFY(host.count("releaseInput") >= 1);
}

void TestSessionAgent::secretEntryPausesTheAgent() {
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    s->setSecretEntry(true);
    QVERIFY(s->secretEntry());
    // Going into secret entry drops what the agent has observed, so nothing seen before can be
    // acted on afterwards.
    QCOMPARE(s->agent()->observationCount(), 0);
    feed(*s, Json{{"type", "agent.observe"}, {"request", "req-9"}});
    // One observation from observe() above and one paused answer. The answer is compared as text
    // below, so the order of its keys counts, and the request id comes back as the string it was
    // sent as.
    QVERIFY(waitUntil([&] { return bridge_->ofType("agent.observation").size() == 2; }));
    QCOMPARE(dumpJson(bridge_->ofType("agent.observation").last()),
             std::string(R"({"type":"agent.observation","request":"req-9","paused":"secret_entry"})"));
    // The observation is gone as well, yet the code is SECRET_ENTRY: the pause is reported first,
    // which tells the agent to wait rather than just to observe again.
    const Json r = act(*s, envelope(*s, obs, kClick));
    QCOMPARE(r["nativeErrorCode"], Json("SECRET_ENTRY"));
    QCOMPARE(r["retryable"], Json(true));
    QCOMPARE(r["safeMessage"], Json("The person is entering something secret, so input is paused. "
                                    "Wait, then observe again."));
    QCOMPARE(host.count("input"), 0);
    s->setSecretEntry(false);
    const QString again = observe(*s);
    QCOMPARE(act(*s, envelope(*s, again, kClick, "act-2"))["executionStatus"], Json("applied"));
}

void TestSessionAgent::refusedEnvelopesReachNothing() {
    RecordingHost host;
    auto s = make(*api_);
    const QString obs = observe(*s);
    Json bad = envelope(*s, obs, kClick);
    // One unknown field is enough to refuse the whole envelope.
    bad["extra"] = true;
    const Json r = act(*s, bad);
    QCOMPARE(r["executionStatus"], Json("rejected"));
    QCOMPARE(r["nativeErrorCode"], Json("INVALID"));
    QCOMPARE(r["actionId"], Json("act-1"));  // lent by the raw envelope
    // This envelope is not even an object, so there is no action id to lend. The receipt still
    // goes out, under "invalid", and the sender is not left waiting.
    const Json junk = act(*s, Json("junk"));
    QCOMPARE(junk["actionId"], Json("invalid"));
    Json wrongSession = envelope(*s, obs, kClick);
    wrongSession["sessionId"] = "00000000-0000-0000-0000-000000000000";
    QCOMPARE(act(*s, wrongSession)["nativeErrorCode"], Json("INVALID"));
    Json wrongLease = envelope(*s, obs, kClick);
    wrongLease["leaseToken"] = std::string(30, 'Z');
    // A token that doesn't match gets the same code as a lease that has run out, although the
    // session's own lease is live. A wrong epoch with the right token has a code of its own.
    QCOMPARE(act(*s, wrongLease)["nativeErrorCode"], Json("LEASE_EXPIRED"));
    Json wrongEpoch = envelope(*s, obs, kClick);
    wrongEpoch["leaseEpoch"] = 9;
    QCOMPARE(act(*s, wrongEpoch)["nativeErrorCode"], Json("STALE_EPOCH"));
    Json unknownObservation = envelope(*s, QStringLiteral("obs-nope"), kClick);
    QCOMPARE(act(*s, unknownObservation)["nativeErrorCode"], Json("STALE_OBSERVATION"));
    s->controlPart()->takeReady(false);
    const Json off = act(*s, envelope(*s, obs, kClick));
    QCOMPARE(off["nativeErrorCode"], Json("CONTROL_OFF"));
    QCOMPARE(off["retryable"], Json(false));
    QCOMPARE(host.count("input"), 0);
    // A refused action leaves no record: fixed, the same id is taken. Turning control off
    // dropped the lease, so it takes a newer one and a fresh observation.
    s->controlPart()->takeReady(true);
    lease(*s, 2, std::string(30, 'M'));
    const QString fresh = observe(*s);
    QCOMPARE(act(*s, envelope(*s, fresh, kClick))["executionStatus"], Json("applied"));
}

void TestSessionAgent::plainInputFromTheAgentIsDropped() {
    RecordingHost host;
    auto s = make(*api_);
    // Compared as a difference, because making the session may already have counted drops.
    const int before = s->channel()->dropped(SessionChannel::Drop::AgentFilter);
    feed(*s, Json{{"type", "input"}, {"action", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "down"}});
    feed(*s, Json{{"type", "input.release"}});
    feed(*s, Json{{"type", "input.hold"}, {"key", "ShiftLeft"}});
    feed(*s, Json{{"type", "file.offer"}, {"id", std::string(32, 'a')}});  // only in full control
    QVERIFY(waitUntil([&] {
        return s->channel()->dropped(SessionChannel::Drop::AgentFilter) == before + 4;
    }));
    QCOMPARE(host.count("input"), 0);
    // The messages are dropped without a receipt. An agent's input has to come as an
    // "agent.action" envelope, where the lease, the epoch and the observation are checked.
    QCOMPARE(bridge_->ofType("agent.receipt").size(), 0);
}

void TestSessionAgent::setAgentModeRetriesAFailingRoute() {
    FailingServer server;
    // This case uses an Api of its own to reach the failing server, but on the shared fake clock,
    // so the waits between retries cost no real time.
    Api api(*clock_, server.base());
    RecordingHost host;
    auto s = make(api);
    s->agent()->decisionStarted(true, QStringLiteral("full"), 15);
    s->agent()->onMode(Json{{"mode", "full"}, {"expiresAt", clock_->nowMs() + 600'000}});
    QVERIFY(s->agentFullControl());
    const int generation = s->agentDecisionGeneration();
    auto task = s->setAgentMode();
    // Full control is gone before the server has answered, or even seen, the request. The failures
    // that follow must not give it back.
    QVERIFY(!s->agentFullControl());  // supervised at once
    QCOMPARE(s->agentDecisionGeneration(), generation + 1);
    QVERIFY(waitUntil([&] { return server.requests == 1; }));
    // Each retry comes only after its wait on the clock (1, 2, then 4 s after a failure).
    for (const qint64 wait : {1000, 2000, 4000}) {
        QVERIFY(!s->agentModeChangeFailed());
        const int before = server.requests;
        qint64 advanced = 0;
        while (server.requests == before && advanced < wait + 5000) {
            // Each round gives the network 20 ms of real time and only then moves the clock by 50
            // ms. A retry that is already on its way is therefore seen before more time is added.
            waitUntil([&] { return server.requests > before; }, 20);
            if (server.requests > before)
                break;
            clock_->advance(50);
            advanced += 50;
        }
        QCOMPARE(server.requests, before + 1);
        // Only the lower limit is checked here: for the first wait of 1000 ms, at least 20 steps
        // of 50 must have passed. The loop's own limit of wait + 5000 catches a retry that never
        // comes.
        QVERIFY2(advanced >= wait, qPrintable(QString::number(advanced)));
    }
    QVERIFY(waitUntil([&] { return s->agentModeChangeFailed(); }));
    // The first try and three retries. The failure is reported after the fourth answer and no
    // fifth request follows.
    QCOMPARE(server.requests, 4);
}

// No display is needed. The event loop of the core application is enough for the sockets of
// FailingServer and the queued channel messages.
QTEST_GUILESS_MAIN(TestSessionAgent)
#include "tst_session_agent.moc"
