// The main data channel of one real session: which side takes which message in which state,
// the receive queue's back-pressure and stale drops, the size limit, bad input, chat, drawing
// points, the send rules and the peer's end message. The channel is the session's real proxy;
// the media bridge's native end is scripted here so every frame the session writes is seen.
#include <QtTest>
#include <stdexcept>

#include "app/core/api/api.h"
#include "app/core/labels/error_text.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_agent.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_ending.h"
#include "app/session/session_peer.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/await.h"
#include "tests/support/task.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;
using Drop = SessionChannel::Drop;

namespace {

// The channel is open from the start, so a session can send as soon as it is bound. Only the id
// differs between calls, which lets a test tell a replacement from the channel before it.
std::shared_ptr<RTCDataChannelNative> openChannel(const QString& id) {
    return std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                                  id, RTCDataChannelState::Open);
}

// Waits in real time while the event loop runs; the FakeClock does not move unless the condition
// itself advances it. The condition is asked once more after the deadline, so one that was met
// during the last wait still counts.
bool eventually(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    return done();
}

QString text(const Json& j) {
    return toQString(dumpJson(j));
}

// The agent as it appears in its request. make() adds the mode and the expiry to a copy for the
// approval.
const Json kAgent{{"kind", "agent"}, {"agentId", "A1"}, {"onBehalfOfId", "U1"}};

}  // namespace

// Most tests make a ScriptedBridge, then a session with make(), pass messages in as if the peer
// had sent them, and read the channel's counters and the bridge's texts. The bridge is declared
// first so that it outlives the session, whose calls it answers.
class TestSessionChannel : public QObject {
    Q_OBJECT
private slots:
    void dispatchTable_data();
    void dispatchTable();
    void capabilitiesPassTheGate();
    void backPressure();
    void staleEntriesAreDropped_data();
    void staleEntriesAreDropped();
    void sizeLimit_data();
    void sizeLimit();
    void badInputIsDroppedAndCounted_data();
    void badInputIsDroppedAndCounted();
    void failingHandlerDoesNotStopTheQueue();
    void chat();
    void chatIsSentOrRefused_data();
    void chatIsSentOrRefused();
    void annotations_data();
    void annotations();
    void sendRules_data();
    void sendRules();
    void peerEnd_data();
    void peerEnd();
    void endTwiceSendsOneSessionEnd();
    void endTellsTheServicesFailure();
    void channelRouting();

private:
    // Kept on the heap and not moved, because the recording handlers hold the address of seen.
    struct Made {
        std::unique_ptr<RemoteSession> session;
        std::shared_ptr<RTCDataChannelNative> channel;
        QStringList seen;
    };
    // A session in the given state with an open main channel and a recording handler for every
    // type of the tables.
    std::unique_ptr<Made> make(bool host, int gate = 0, bool connected = true, int agent = 0,
                               bool preview = false, bool approved = true);
    // Runs the event loop after the message, so on return its handler has finished or is waiting
    // for something. Tests that need a growing queue call receiveMessage() directly instead.
    void feed(Made& m, const Json& message) {
        m.session->channel()->receiveMessage(text(message));
        drainEvents();
    }

    // Shared by the tests of this class, so time moved forward by one is still forward in the
    // next. It stands before api_, which is built from it.
    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

// The state is set in the order a session would reach it: verification, the agent's request and
// approval, then the flags, then the handlers, and last the channel. With gate 0 there is no
// verification object at all, which is different from an unconfirmed one.
std::unique_ptr<TestSessionChannel::Made> TestSessionChannel::make(bool host, int gate,
                                                                   bool connected, int agent,
                                                                   bool preview, bool approved) {
    auto m = std::make_unique<Made>();
    m->session = std::make_unique<RemoteSession>(api_, host, RemoteSession::Options{}, clock_);
    SessionContext& ctx = m->session->context();
    ctx.sessionId = QStringLiteral("rs1");
    if (gate > 0) {
        ctx.verification = std::make_unique<SessionVerification>(host, ctx.sessionId);
        if (gate == 2)
            ctx.verification->markConfirmed();
    }
    if (agent > 0) {
        // The same request goes to the agent part and to the approval, as both have to know the
        // agent before the approval below can refer to it.
        const Json request{{"type", "request"}, {"name", "Agent"}, {"participant", kAgent}};
        m->session->agent()->onRequest(request);
        ctx.approval->onRequest(request);
        // Full control takes the host person's window and the server's expiry both.
        if (agent == 2)
            m->session->agent()->decisionStarted(true, QStringLiteral("full"), 15);
        // The expiry lies 600,000 ms, ten minutes, after the fake clock's present time. The tests
        // with an agent do not advance that clock, so the mode cannot run out during them.
        Json participant = kAgent;
        participant["mode"] = agent == 2 ? "full" : "supervised";
        participant["modeExpiresAt"] = clock_.nowMs() + 600'000;
        const Json approved{{"type", "approved"}, {"participant", participant}};
        startTask(ctx.approval->onApproved(approved));
        m->session->agent()->onApproved(approved);
    }
    // Written after the agent's exchange, so the arguments decide these flags whatever that
    // exchange left in them. The name approved means the parameter again here; the message of that
    // name ended with its block.
    ctx.approved = approved;
    ctx.preview = preview;
    ctx.connected = connected;
    // Taking the types from the channel's own table means a type added there is recorded here
    // without a change to this test.
    for (const SessionChannel::Rule& r : SessionChannel::rules()) {
        // Built from pointer and length, because a view into the table need not end in a zero.
        const QString type = QString::fromLatin1(r.type.data(), qsizetype(r.type.size()));
        QStringList* seen = &m->seen;
        m->session->channel()->registerHandler(type, [seen, type](Json) -> QCoro::Task<> {
            seen->append(type);
            co_return;
        });
    }
    m->channel = openChannel(QStringLiteral("DC1"));
    // Bound last, so what the session announces on binding already follows the state set above.
    // Tests that look at later messages clear the bridge's texts first.
    m->session->channel()->bindData(m->channel);
    drainEvents();
    return m;
}

void TestSessionChannel::dispatchTable_data() {
    QTest::addColumn<bool>("host");
    QTest::addColumn<bool>("preview");
    QTest::addColumn<bool>("approved");
    QTest::addColumn<int>("gate");  // 0 none, 1 not confirmed, 2 confirmed
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("agent");  // 0 none, 1 supervised, 2 full control
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("outcome");  // "dispatched" or the drop's name

    // Takes the state in the order of the columns. For example "true, false, true, 1, true, 0,
    // false" is a host, no preview, approved, code unconfirmed, connected, no agent, without
    // control.
    auto row = [](const char* name, bool host, bool preview, bool approved, int gate,
                  bool connected, int agent, bool control, const Json& message, QString outcome) {
        QTest::newRow(name) << host << preview << approved << gate << connected << agent << control
                            << text(message) << outcome;
    };
    const QString yes = QStringLiteral("dispatched");
    const QString role = SessionChannel::dropName(Drop::WrongRole);
    const Json chat{{"type", "chat"}, {"text", "hello"}};
    row("host takes chat", true, false, true, 2, true, 0, false, chat, yes);
    // The same unconfirmed code that stops chat at a host does not stop it at a viewer: the gate
    // holds back what the host takes.
    row("viewer takes chat", false, false, true, 1, true, 0, false, chat, yes);
    row("host, code unconfirmed: chat refused", true, false, true, 1, true, 0, false, chat,
        SessionChannel::dropName(Drop::SecurityGate));
    // The gate works by type. A request for control may arrive before the code is confirmed, while
    // the change of quality in the next row may not.
    row("host, code unconfirmed: control.request taken", true, false, true, 1, true, 0, false,
        Json{{"type", "control.request"}}, yes);
    row("host, code unconfirmed: quality.set refused", true, false, true, 1, true, 0, false,
        Json{{"type", "quality.set"}, {"value", "High"}},
        SessionChannel::dropName(Drop::SecurityGate));
    // The row is approved and connected, so the preview alone is the reason for the drop. The type
    // is one a viewer otherwise takes, even when not connected.
    row("preview ignores display.access", false, true, true, 0, true, 0, false,
        Json{{"type", "display.access"}}, SessionChannel::dropName(Drop::Preview));
    row("preview ignores chat", false, true, true, 0, true, 0, false, chat,
        SessionChannel::dropName(Drop::Preview));
    row("not approved", true, false, false, 0, true, 0, false, chat,
        SessionChannel::dropName(Drop::NotApproved));
    row("not connected: chat refused", true, false, true, 2, false, 0, false, chat,
        SessionChannel::dropName(Drop::NotConnected));
    // The exchange of state may run before the connection counts as up, so this type is taken
    // where chat in the row above is refused.
    row("not connected: viewer.capabilities taken", true, false, true, 2, false, 0, false,
        Json{{"type", "viewer.capabilities"}, {"controlRecovery", true}}, yes);
    row("not connected: display.access taken by viewer", false, false, true, 0, false, 0, false,
        Json{{"type", "display.access"}}, yes);
    // Being allowed early does not lift the check of the role: the drop is named after the wrong
    // role, not after the missing connection.
    row("not connected: state exchange of the wrong role", false, false, true, 0, false, 0, false,
        Json{{"type", "viewer.capabilities"}}, role);
    row("viewer gets control.request", false, false, true, 0, true, 0, false,
        Json{{"type", "control.request"}}, role);
    row("host gets display.result", true, false, true, 2, true, 0, false,
        Json{{"type", "display.result"}}, role);
    row("host gets record.request", true, false, true, 2, true, 0, false,
        Json{{"type", "record.request"}}, role);
    // Control is ready in this row, which shows that it does not make a viewer a receiver of
    // input.
    row("viewer gets input", false, false, true, 0, true, 0, true,
        Json{{"type", "input"}, {"action", "pointer"}}, role);
    row("host with control takes input", true, false, true, 2, true, 0, true,
        Json{{"type", "input"}, {"action", "pointer"}, {"phase", "down"}}, yes);
    row("host without control drops input before the queue", true, false, true, 2, true, 0, false,
        Json{{"type", "input"}, {"action", "pointer"}},
        SessionChannel::dropName(Drop::InputWithoutControl));
    row("agent session: chat filtered", true, false, true, 0, true, 1, false, chat,
        SessionChannel::dropName(Drop::AgentFilter));
    row("agent session: agent.action taken", true, false, true, 0, true, 1, false,
        Json{{"type", "agent.action"}}, yes);
    // The agent filter lets it through, but no rule takes it, so it is counted as unknown rather
    // than as filtered.
    row("agent session: agent.mode-ack passes and is ignored", true, false, true, 0, true, 1, false,
        Json{{"type", "agent.mode-ack"}}, SessionChannel::dropName(Drop::UnknownType));
    // Together with the next row this shows that the mode decides: the same message is filtered
    // under supervision and taken under full control.
    row("agent session, supervised: display.select filtered", true, false, true, 0, true, 1, false,
        Json{{"type", "display.select"}}, SessionChannel::dropName(Drop::AgentFilter));
    row("agent session, full control: display.select taken", true, false, true, 0, true, 2, false,
        Json{{"type", "display.select"}}, yes);
    row("agent session, full control: file.offer taken", true, false, true, 0, true, 2, false,
        Json{{"type", "file.offer"}}, yes);
    row("agent session, full control: chat still filtered", true, false, true, 0, true, 2, false,
        chat, SessionChannel::dropName(Drop::AgentFilter));
    // The type is known, so a host without an agent reports the wrong role and not an unknown
    // type.
    row("no agent: agent.action is not this host's", true, false, true, 2, true, 0, false,
        Json{{"type", "agent.action"}}, role);
    row("unknown type", true, false, true, 2, true, 0, false, Json{{"type", "teleport"}},
        SessionChannel::dropName(Drop::UnknownType));
    row("agent.receipt is only ever sent", false, false, true, 0, true, 0, false,
        Json{{"type", "agent.receipt"}}, SessionChannel::dropName(Drop::UnknownType));
}

void TestSessionChannel::dispatchTable() {
    QFETCH(bool, host);
    QFETCH(bool, preview);
    QFETCH(bool, approved);
    QFETCH(int, gate);
    QFETCH(bool, connected);
    QFETCH(int, agent);
    QFETCH(bool, control);
    QFETCH(QString, message);
    QFETCH(QString, outcome);
    ScriptedBridge bridge;
    auto m = make(host, gate, connected, agent, preview, approved);
    if (control)
        m->session->context().control->takeReady(true);
    SessionChannel& ch = *m->session->channel();
    // Drops are compared with this starting value, so any counted while the session was set up do
    // not matter. The count of dispatched messages is compared directly and relies on make()
    // dispatching nothing.
    const int droppedBefore = ch.droppedTotal();
    m->session->channel()->receiveMessage(message);
    drainEvents();
    const QString type = getString(*parseJson(message.toUtf8()), "type").value_or(QString());
    if (outcome == QLatin1String("dispatched")) {
        QCOMPARE(m->seen, QStringList{type});
        QCOMPARE(ch.dispatched(), 1);
        QCOMPARE(ch.droppedTotal(), droppedBefore);
    } else {
        QVERIFY2(m->seen.isEmpty(), qPrintable(m->seen.join(',')));
        QCOMPARE(ch.dispatched(), 0);
        QCOMPARE(ch.droppedTotal(), droppedBefore + 1);
        // The total rose by exactly one, and this search ties that one to the expected name. It
        // ends at PeerEndIgnored, so a reason added after that value would not be found until the
        // limit is moved.
        bool found = false;
        for (int d = 0; d <= int(Drop::PeerEndIgnored); ++d)
            if (ch.dropped(Drop(d)) == 1 && SessionChannel::dropName(Drop(d)) == outcome)
                found = true;
        QVERIFY2(found, qPrintable(outcome));
    }
    // Holds for both outcomes: a refused message must not stay behind in the queue any more than a
    // handled one.
    QCOMPARE(ch.queuedPackets(), 0);
}

// The viewer's control recovery is recorded even while the host's code is unconfirmed, though
// the message itself is refused; the host's own announcement reaches a viewer before the code.
void TestSessionChannel::capabilitiesPassTheGate() {
    ScriptedBridge bridge;
    auto host = make(true, 1);
    QVERIFY(!host->session->channel()->peerControlRecovery());
    // Only the control recovery is noted ahead of the gate. The mediaLeg value in the same message
    // is lost with the refusal, as the two checks below show.
    feed(*host, Json{{"type", "viewer.capabilities"}, {"controlRecovery", true}, {"mediaLeg", 1}});
    QVERIFY(host->session->channel()->peerControlRecovery());
    QVERIFY(!host->session->channel()->peerMediaLeg());
    QCOMPARE(host->session->channel()->dropped(Drop::SecurityGate), 1);
    // Bound and ready: of its announcements only the input capabilities left the host.
    QCOMPARE(bridge.typesSent(), QStringList{"input.capabilities"});

    auto viewer = make(false);
    QVERIFY(!viewer->session->channel()->peerControlRecovery());
    // The announcement claims control recovery, yet with the platform "ios" it is not believed.
    // The same claim with "linux" below is, so the platform is part of the decision.
    feed(*viewer,
         Json{{"type", "input.capabilities"}, {"platform", "ios"}, {"controlRecovery", true}});
    QVERIFY(!viewer->session->channel()->peerControlRecovery());
    feed(*viewer,
         Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"controlRecovery", true}});
    QVERIFY(viewer->session->channel()->peerControlRecovery());
    // Besides its clipboard permission (sharing off), the viewer announces its capabilities.
    QList<QString> viewerSent;
    // The bridge records both sessions. The host sent exactly one text, checked above, so leaving
    // out the first leaves the viewer's.
    for (const QString& m : bridge.texts.mid(1))
        if (getString(*parseJson(m.toUtf8()), "type") != QStringLiteral("clipboard.permission"))
            viewerSent.append(m);
        else
            QCOMPARE(getBool(*parseJson(m.toUtf8()), "allow"), std::optional<bool>(false));
    QCOMPARE(viewerSent.size(), 1);
    // Compared as parsed JSON, so the order of the keys does not matter.
    QCOMPARE(*parseJson(viewerSent.first().toUtf8()), (Json{{"type", "viewer.capabilities"},
                                                            {"mediaLeg", 1},
                                                            {"sessionActions", 1},
                                                            {"controlRecovery", true}}));
}

// Fills the queue while nothing can leave it and checks both limits. From 256 pending packets
// pointer moves and annotations are shed; from 2048 everything tried here is refused. An agent's
// action is also answered, so that the agent learns it was not taken.
void TestSessionChannel::backPressure() {
    ScriptedBridge bridge;
    auto m = make(true, 2);
    m->session->context().control->takeReady(true);
    SessionChannel& ch = *m->session->channel();
    QStringList refusedAgent;
    // Notes the type and code of each agent message the channel turns away. Without an answer an
    // agent would not learn that its action was lost.
    ch.refuseAgentAction = [&](const Json& message, const QString& code) {
        refusedAgent.append(getString(message, "type").value_or(QString()) + ":" + code);
    };
    // A handler that waits holds every later message back.
    Promise<void> open;
    const Future<void> opened = open.future();
    ch.registerHandler(QStringLiteral("display.select"), [opened](Json) -> QCoro::Task<> {
        // The captured future is const and belongs to the lambda. The local copy lives in the
        // coroutine's own frame for as long as it waits.
        Future<void> wait = opened;
        co_await wait;
    });
    QStringList inputs;
    ch.registerHandler(QStringLiteral("input"), [&inputs](Json message) -> QCoro::Task<> {
        inputs.append(getString(message, "phase").value_or(QString()));
        co_return;
    });
    // A move can be shed because the next one replaces it, but a lost press would change what the
    // user did. The two phases are therefore treated differently at the lower limit.
    const QString move = text(Json{{"type", "input"}, {"action", "pointer"}, {"phase", "move"}});
    const QString down = text(Json{{"type", "input"}, {"action", "pointer"}, {"phase", "down"}});
    const QString check = text(Json{{"type", "display.check"}});
    ch.receiveMessage(text(Json{{"type", "display.select"}}));
    // No events run between these calls. The first message counts as pending although its handler
    // is the one waiting, so 1 + 254 gives 255.
    for (int i = 0; i < 254; ++i)
        ch.receiveMessage(check);
    QCOMPARE(ch.queuedPackets(), 255);
    ch.receiveMessage(move);  // 255 pending: still taken
    QCOMPARE(ch.queuedPackets(), 256);
    ch.receiveMessage(move);  // 256 pending: shed
    ch.receiveMessage(text(Json{{"type", "annotation"}, {"x", 0.5}, {"y", 0.5}}));
    QCOMPARE(ch.dropped(Drop::BackPressure), 2);
    ch.receiveMessage(down);  // everything else is still taken
    QCOMPARE(ch.queuedPackets(), 257);
    // Filled with a type that is not shed early, so the queue can grow from 257 up to the upper
    // limit.
    while (ch.queuedPackets() < 2047)
        ch.receiveMessage(check);
    ch.receiveMessage(down);  // 2047 pending: taken
    QCOMPARE(ch.queuedPackets(), 2048);
    ch.receiveMessage(down);  // 2048 pending: refused
    ch.receiveMessage(text(Json{{"type", "agent.action"}, {"id", "x"}}));
    // Two shed at the lower limit and two refused at the upper one. The refused press is dropped
    // in silence; only the agent's action appears in refusedAgent.
    QCOMPARE(ch.dropped(Drop::BackPressure), 4);
    QCOMPARE(refusedAgent, QStringList{"agent.action:BUSY"});
    QCOMPARE(ch.queuedPackets(), 2048);

    open.resolve();
    QVERIFY(eventually([&] { return ch.queuedPackets() == 0; }));
    // Exactly the three inputs that were taken, in the order of their arrival. The shed move and
    // the refused press do not appear.
    QCOMPARE(inputs, (QStringList{"move", "down", "down"}));
    QCOMPARE(ch.dropped(Drop::Stale), 0);
}

void TestSessionChannel::staleEntriesAreDropped_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("main channel replaced") << QStringLiteral("replace");
    QTest::newRow("peer connection dropped and back") << QStringLiteral("drop");
    QTest::newRow("host input after a control change") << QStringLiteral("control");
}

// Holds the queue with one waiting handler, changes the session behind it, then lets it go. Each
// entry belongs to the state it arrived in, so an input or chat that waited across the change must
// not be acted on if that state is gone.
void TestSessionChannel::staleEntriesAreDropped() {
    QFETCH(QString, what);
    ScriptedBridge bridge;
    auto m = make(true, 2);
    SessionContext& ctx = m->session->context();
    ctx.control->takeReady(true);
    SessionChannel& ch = *m->session->channel();
    Promise<void> open;
    const Future<void> opened = open.future();
    ch.registerHandler(QStringLiteral("display.select"), [opened](Json) -> QCoro::Task<> {
        Future<void> wait = opened;
        co_await wait;
    });
    // The first message occupies the queue, so the input and the chat after it are still waiting
    // when the change comes.
    feed(*m, Json{{"type", "display.select"}});
    feed(*m, Json{{"type", "input"}, {"action", "pointer"}, {"phase", "down"}});
    feed(*m, Json{{"type", "chat"}, {"text", "queued"}});
    if (what == QLatin1String("replace")) {
        ch.bindData(openChannel(QStringLiteral("DC2")));
    } else if (what == QLatin1String("drop")) {
        // The channel is told of each change by announceTools(), once while down and once when
        // back. The link being up again does not make the old entries valid: both are still
        // dropped.
        ctx.connected = false;
        ch.announceTools();
        ctx.connected = true;
        ch.announceTools();
    } else {
        // The control change: a new generation, as a switch-off and on again makes.
        ctx.control->sessionEnded();
        // Cleared between the two steps, so that control is taken again in a session not marked as
        // ended.
        ctx.ended = false;
        ctx.control->takeReady(true);
    }
    open.resolve();
    QVERIFY(eventually([&] { return ch.queuedPackets() == 0; }));
    const bool onlyInput = what == QLatin1String("control");
    // A replaced channel or a lost connection makes both waiting entries stale. A change of
    // control touches only the input, and the chat is still handled.
    QCOMPARE(ch.dropped(Drop::Stale), onlyInput ? 1 : 2);
    QCOMPARE(m->seen.contains("input"), false);
    QCOMPARE(m->seen.contains("chat"), onlyInput);
}

void TestSessionChannel::sizeLimit_data() {
    QTest::addColumn<QString>("filler");
    QTest::addColumn<int>("units");
    QTest::addColumn<bool>("decoded");
    QTest::newRow("40,000 units") << QStringLiteral("a") << 40000 << true;
    QTest::newRow("40,001 units") << QStringLiteral("a") << 40001 << false;
    // Counted in UTF-16 units, not bytes: 40,000 units of a two-byte letter are 80,000 bytes.
    QTest::newRow("40,000 units of é") << QStringLiteral("é") << 40000 << true;
    QTest::newRow("40,001 units of é") << QStringLiteral("é") << 40001 << false;
}

void TestSessionChannel::sizeLimit() {
    QFETCH(QString, filler);
    QFETCH(int, units);
    QFETCH(bool, decoded);
    ScriptedBridge bridge;
    auto m = make(false);
    const QString head = QStringLiteral(R"({"type":"chat","text":"hi","pad":")");
    const QString tail = QStringLiteral(R"("})");
    // The fixed parts take 34 and 2 units, so for 40,000 units the filler is repeated 39,964
    // times. The padding sits in a field of its own, which keeps the chat text short and clear of
    // the limit for chat.
    const QString message = head + filler.repeated(units - head.size() - tail.size()) + tail;
    QCOMPARE(message.size(), units);
    m->session->channel()->receiveMessage(message);
    drainEvents();
    // An oversize message is dropped whole: no chat entry appears, although its text alone would
    // be acceptable.
    QCOMPARE(m->session->channel()->chat().size(), decoded ? 1 : 0);
    QCOMPARE(m->session->channel()->dropped(Drop::Oversize), decoded ? 0 : 1);
}

void TestSessionChannel::badInputIsDroppedAndCounted_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("why");
    QTest::newRow("not JSON") << QStringLiteral("{\"type\":\"chat\"") << int(Drop::Undecodable);
    // Valid JSON with a proper message inside, but only an object at the top level counts as a
    // message.
    QTest::newRow("a list") << QStringLiteral(R"([{"type":"chat","text":"x"}])")
                            << int(Drop::NotObject);
    QTest::newRow("a number") << QStringLiteral("7") << int(Drop::NotObject);
    QTest::newRow("no type") << QStringLiteral(R"({"text":"x"})") << int(Drop::NoType);
    QTest::newRow("type not a text") << QStringLiteral(R"({"type":5})") << int(Drop::NoType);
    // Its 20,000 units are below the limit of 40,000, so the message gets as far as the decoder
    // and is not reported as oversize.
    QTest::newRow("nested far too deep")
        << QString(QStringLiteral("[")).repeated(20000) << int(Drop::Undecodable);
    // The type is readable, but one number out of range makes the whole message undecodable, so no
    // part of it is used.
    QTest::newRow("a number beyond a double")
        << QStringLiteral(R"({"type":"chat","text":1e999})") << int(Drop::Undecodable);
    // Half of a surrogate pair has no valid UTF-8 form, so the text is refused even though the
    // object after it is complete.
    QTest::newRow("invalid UTF-16")
        << QString(QChar(0xD800)) + QStringLiteral("{}") << int(Drop::Undecodable);
}

void TestSessionChannel::badInputIsDroppedAndCounted() {
    QFETCH(QString, message);
    QFETCH(int, why);
    ScriptedBridge bridge;
    auto m = make(true, 2);
    m->session->channel()->receiveMessage(message);
    drainEvents();
    QCOMPARE(m->session->channel()->dropped(Drop(why)), 1);
    QCOMPARE(m->session->channel()->dispatched(), 0);
    QVERIFY(m->seen.isEmpty());
    // What a peer sends must not reach the person as an error or change the status. "Preparing" is
    // simply the status make() leaves behind.
    QVERIFY(!m->session->error());
    QCOMPARE(m->session->status(), QString("Preparing"));
}

void TestSessionChannel::failingHandlerDoesNotStopTheQueue() {
    ScriptedBridge bridge;
    auto m = make(false);
    SessionChannel& ch = *m->session->channel();
    ch.registerHandler(QStringLiteral("display.result"), [](Json) -> QCoro::Task<> {
        throw Refusal(QStringLiteral("The display could not be switched."));
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of being held in the task the channel awaits.
        co_return;
    });
    feed(*m, Json{{"type", "display.result"}});
    feed(*m, Json{{"type", "chat"}, {"text", "after"}});
    // The text of a Refusal becomes the session's error, unlike bad input, which is only counted.
    // The chat sent after it is still handled.
    QCOMPARE(m->session->errorText(), QString("The display could not be switched."));
    QCOMPARE(ch.dropped(Drop::HandlerFailed), 1);
    QCOMPARE(ch.chat().size(), 1);
    QCOMPARE(ch.queuedPackets(), 0);
}

void TestSessionChannel::chat() {
    ScriptedBridge bridge;
    auto m = make(false);
    SessionChannel& ch = *m->session->channel();
    // The limit is 2000 units: the first message is listed, the one with 2001 is not, and neither
    // is the third, whose text is a number.
    feed(*m, Json{{"type", "chat"}, {"text", toStd(QString(2000, QChar('x')))}});
    feed(*m, Json{{"type", "chat"}, {"text", toStd(QString(2001, QChar('x')))}});
    feed(*m, Json{{"type", "chat"}, {"text", 5}});
    QCOMPARE(ch.chat().size(), 1);
    QCOMPARE(ch.unreadChat(), 1);
    QVERIFY(!ch.chat().first().mine);
    QCOMPARE(m->session->chatList().first().toMap().value("text").toString().size(), 2000);

    // Sending: trimmed, at most 2000 units, only while ready.
    bridge.texts.clear();
    // Trimming comes before the check, so spaces alone count as an empty message and are refused.
    QVERIFY(!m->session->message(QStringLiteral("   ")));
    QVERIFY(!m->session->message(QString(2001, QChar('y'))));
    QVERIFY(m->session->message(QStringLiteral("  see the red button  ")));
    drainEvents();
    QCOMPARE(bridge.texts, QStringList{R"({"type":"chat","text":"see the red button"})"});
    QVERIFY(ch.chat().last().mine);
    m->session->context().connected = false;
    QVERIFY(!m->session->message(QStringLiteral("lost")));
    m->session->context().connected = true;

    // The 501st entry pushes the oldest out.
    for (int i = 0; i < 498; ++i)
        feed(*m, Json{{"type", "chat"}, {"text", toStd(QString::number(i))}});
    // One received, one sent and 498 more make 500, so the list is full and its first entry is
    // still the long text.
    QCOMPARE(ch.chat().size(), 500);
    QCOMPARE(ch.chat().first().text.size(), 2000);
    feed(*m, Json{{"type", "chat"}, {"text", "last"}});
    QCOMPARE(ch.chat().size(), 500);
    // The long text has gone, which leaves the person's own message as the oldest entry.
    QCOMPARE(ch.chat().first().text, QString("see the red button"));
    QCOMPARE(ch.chat().last().text, QString("last"));
    // Received messages only: 1 + 498 + 1. The person's own message is not counted, and the entry
    // pushed out of the list is not taken off.
    QCOMPARE(ch.unreadChat(), 500);
    m->session->setUnreadChat(0);
    QCOMPARE(m->session->unreadChat(), 0);
}

// A chat message is listed as sent only when it leaves: a host whose person has not confirmed
// the security code keeps it (the field keeps the text) and says why until the code is confirmed.
void TestSessionChannel::chatIsSentOrRefused_data() {
    QTest::addColumn<bool>("host");
    QTest::addColumn<int>("gate");  // 0 no check, 1 not confirmed, 2 confirmed
    QTest::addColumn<bool>("preview");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("notice");
    QTest::newRow("host without a check") << true << 0 << false << true << false;
    QTest::newRow("host, code confirmed") << true << 2 << false << true << false;
    QTest::newRow("viewer, code not yet confirmed") << false << 1 << false << true << false;
    QTest::newRow("host, code unconfirmed: refused with a notice")
        << true << 1 << false << false << true;
    QTest::newRow("a preview sends no chat") << true << 0 << true << false << false;
}

void TestSessionChannel::chatIsSentOrRefused() {
    QFETCH(bool, host);
    QFETCH(int, gate);
    QFETCH(bool, preview);
    QFETCH(bool, sent);
    QFETCH(bool, notice);
    ScriptedBridge bridge;
    auto m = make(host, gate, true, 0, preview);
    RemoteSession& session = *m->session;
    // Counts the session's change signal, which the notice needs to reach the screen.
    int notified = 0;
    connect(&session, &RemoteSession::changed, this, [&notified] { ++notified; });
    bridge.texts.clear();
    QCOMPARE(session.message(QStringLiteral("  the printer is on  ")), sent);
    drainEvents();
    QCOMPARE(bridge.typesSent().count(QStringLiteral("chat")), sent ? 1 : 0);
    QCOMPARE(session.chatList().size(), sent ? 1 : 0);
    if (sent) {
        QCOMPARE(bridge.texts.last(), QString(R"({"type":"chat","text":"the printer is on"})"));
        QVERIFY(session.channel()->chat().last().mine);
    }
    const QString why = session.chatNotice();
    // The property must give the same text as the method, because the interface may read it by
    // name.
    QCOMPARE(session.property("chatNotice").toString(), why);
    if (!notice) {
        QCOMPARE(why, QString());
        // Also the way out for the preview: its chat is refused, but there is no code to confirm,
        // so no reason is shown.
        return;
    }
    QVERIFY(notified > 0);
    QCOMPARE(why, QString("Messages can be sent once you confirm the security code."));
    // The notice is kept in English and translated by its text, so a change of wording here needs
    // the same change in the translations.
    QCOMPARE(errorText(why, true), QString::fromUtf8("يمكن إرسال الرسائل بعد تأكيد رمز الأمان."));
    // Still refused the second time, and nothing was held back to leave later.
    QVERIFY(!session.message(QStringLiteral("again")));
    // Confirming removes the notice by itself but sends nothing: neither of the two refused texts
    // may leave afterwards without the person sending it again.
    session.context().verification->markConfirmed();
    QCOMPARE(session.chatNotice(), QString());
    drainEvents();
    QVERIFY(!bridge.typesSent().contains(QStringLiteral("chat")));
    // Once confirmed the person's text goes out and is listed once.
    QVERIFY(session.message(QStringLiteral("the printer is on")));
    drainEvents();
    QCOMPARE(bridge.typesSent().count(QStringLiteral("chat")), 1);
    QCOMPARE(session.chatList().size(), 1);
    QCOMPARE(session.chatNotice(), QString());
}

void TestSessionChannel::annotations_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("stored");
    // Both ends of the range from 0 to 1 belong to it, and a whole number such as 0 is accepted
    // like a fraction.
    QTest::newRow("x 1.0, y 0") << QStringLiteral(R"({"type":"annotation","x":1.0,"y":0})") << true;
    QTest::newRow("x 1.01") << QStringLiteral(R"({"type":"annotation","x":1.01,"y":0.5})") << false;
    QTest::newRow("y missing") << QStringLiteral(R"({"type":"annotation","x":0.5})") << false;
    QTest::newRow("y negative") << QStringLiteral(R"({"type":"annotation","x":0.5,"y":-0.1})")
                                << false;
    QTest::newRow("x a text") << QStringLiteral(R"({"type":"annotation","x":"0.5","y":0.5})")
                              << false;
}

void TestSessionChannel::annotations() {
    QFETCH(QString, message);
    QFETCH(bool, stored);
    ScriptedBridge bridge;
    auto m = make(true, 2);
    m->session->channel()->receiveMessage(message);
    drainEvents();
    QCOMPARE(m->session->channel()->annotations().size(), stored ? 1 : 0);
    if (stored) {
        QCOMPARE(m->session->annotationList().first().toList(), (QVariantList{1.0, 0.0}));
        // With the first point this makes 301 for a list that keeps 300. The oldest, at 1.0, is
        // pushed out, so the first one left has x 0.25.
        for (int i = 0; i < 300; ++i)
            feed(*m, Json{{"type", "annotation"}, {"x", 0.25}, {"y", 0.75}});
        QCOMPARE(m->session->channel()->annotations().size(), 300);
        QCOMPARE(m->session->channel()->annotations().first().first, 0.25);
        feed(*m, Json{{"type", "annotation.clear"}});
        QVERIFY(m->session->channel()->annotations().isEmpty());
    }
}

void TestSessionChannel::sendRules_data() {
    QTest::addColumn<bool>("host");
    QTest::addColumn<int>("gate");
    QTest::addColumn<bool>("preview");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("sent");
    QTest::newRow("host, code unconfirmed: chat held")
        << true << 1 << false << true << false << "chat" << false;
    QTest::newRow("host, code unconfirmed: control.denied")
        << true << 1 << false << true << false << "control.denied" << true;
    QTest::newRow("host, code unconfirmed: agent.receipt")
        << true << 1 << false << true << false << "agent.receipt" << true;
    QTest::newRow("host, code confirmed: chat")
        << true << 2 << false << true << false << "chat" << true;
    // Connected and with control, so nothing but the preview can be what holds the message back.
    QTest::newRow("preview sends nothing") << false << 0 << true << true << true << "chat" << false;
    QTest::newRow("viewer without control: no input")
        << false << 0 << false << true << false << "input" << false;
    QTest::newRow("viewer with control: input")
        << false << 0 << false << true << true << "input" << true;
    // Control is ready here as well, which leaves the missing connection as the only reason.
    QTest::newRow("not connected: nothing")
        << false << 0 << false << false << true << "chat" << false;
}

void TestSessionChannel::sendRules() {
    QFETCH(bool, host);
    QFETCH(int, gate);
    QFETCH(bool, preview);
    QFETCH(bool, connected);
    QFETCH(bool, control);
    QFETCH(QString, type);
    QFETCH(bool, sent);
    ScriptedBridge bridge;
    auto m = make(host, gate, connected, 0, preview);
    if (control)
        m->session->context().control->takeReady(true);
    // Taking control can itself make the session send something. That is let out and cleared, so
    // the list below holds only the message under test.
    drainEvents();
    bridge.texts.clear();
    // Carries the type alone, as these rules depend on the type and the state and not on the
    // content.
    m->session->send(Json{{"type", toStd(type)}});
    drainEvents();
    QCOMPARE(bridge.typesSent(), sent ? QStringList{type} : QStringList{});
}

void TestSessionChannel::peerEnd_data() {
    QTest::addColumn<bool>("host");
    QTest::addColumn<bool>("approved");
    QTest::addColumn<int>("gate");
    QTest::addColumn<bool>("ends");
    QTest::newRow("viewer, approved and connected") << false << true << 0 << true;
    QTest::newRow("before approval: ignored") << false << false << 0 << false;
    QTest::newRow("host, code never confirmed: ignored") << true << true << 1 << false;
    QTest::newRow("host, code confirmed") << true << true << 2 << true;
}

// The peer's end message takes effect on arrival, but only in a session that is approved and,
// where there is a code check at the host, confirmed. Otherwise it is counted as ignored and the
// session goes on.
void TestSessionChannel::peerEnd() {
    QFETCH(bool, host);
    QFETCH(bool, approved);
    QFETCH(int, gate);
    QFETCH(bool, ends);
    ScriptedBridge bridge;
    auto m = make(host, gate, true, 0, false, approved);
    SessionChannel& ch = *m->session->channel();
    // Handled before the queue, even behind a waiting handler.
    Promise<void> open;
    const Future<void> opened = open.future();
    ch.registerHandler(QStringLiteral("chat"), [opened](Json) -> QCoro::Task<> {
        Future<void> wait = opened;
        co_await wait;
    });
    // Before approval the chat would be dropped, so it is sent only where it can occupy the queue.
    if (approved)
        feed(*m, Json{{"type", "chat"}, {"text", "waits"}});
    feed(*m, Json{{"type", "session.end"}});
    QCOMPARE(m->session->ended(), ends);
    QCOMPARE(m->session->status(), ends ? QString("Ended") : QString("Preparing"));
    QCOMPARE(ch.dropped(Drop::PeerEndIgnored), ends ? 0 : 1);
    // The chat, still waiting, unless the host's code gate refused it.
    QCOMPARE(ch.dispatched(), approved && !(host && gate == 1) ? 1 : 0);
    // Lets the waiting handler finish before the objects of this test go out of scope.
    open.resolve();
    drainEvents();
}

void TestSessionChannel::endTwiceSendsOneSessionEnd() {
    for (const int gate : {2, 1}) {
        ScriptedBridge bridge;
        auto m = make(true, gate);
        bridge.texts.clear();
        // Both calls are started before the event loop runs again, so the second meets an end that
        // is already under way.
        Future<void> first = startTask(m->session->end());
        Future<void> second = startTask(m->session->end());
        QVERIFY(eventually([&] {
            // Timers inside the ending run on the FakeClock and would not fire by waiting alone,
            // so each try moves it by 50 ms.
            clock_.advance(50);
            return first.isReady() && second.isReady();
        }));
        // Also rethrows a failure stored in the future, so an end that went wrong fails the test
        // here.
        first.get();
        second.get();
        // A host whose person never confirmed the code tells the peer nothing on the channel.
        QCOMPARE(bridge.typesSent().count("session.end"), gate == 2 ? 1 : 0);
        if (gate == 2)
            QVERIFY(bridge.texts.contains(R"({"type":"session.end"})"));
        QCOMPARE(m->session->status(), QString("Ended"));
        // Each step appears once although the end was asked for twice, and in this order: the
        // timers stop before the channel and the socket are closed.
        QCOMPARE(m->session->ending()->cleanupSteps(),
                 (QStringList{"timers", "socket timers", "channel", "socket"}));
        // After the end nothing is taken any more, and a channel the peer opens is closed.
        feed(*m, Json{{"type", "control.request"}});
        QCOMPARE(m->seen, QStringList{});
    }
}

// One step of the ending fails. The failure must reach both callers, and it must not keep the
// session from releasing the rest.
void TestSessionChannel::endTellsTheServicesFailure() {
    ScriptedBridge bridge;
    auto m = make(true);
    int servicesEnded = 0;
    m->session->context().endServices = [&servicesEnded]() -> QCoro::Task<> {
        ++servicesEnded;
        // Thrown after the count, so servicesEnded shows that the step ran. The co_return behind
        // it makes the lambda a coroutine, which puts the failure into the task.
        throw std::runtime_error("The recording could not be stopped.");
        co_return;
    };
    Future<void> first = startTask(m->session->end());
    Future<void> second = startTask(m->session->end());
    QVERIFY(eventually([&] {
        clock_.advance(50);
        return first.isReady() && second.isReady();
    }));
    // Every caller of the end sees the step that failed.
    for (Future<void>* ended : {&first, &second}) {
        // Fresh for each future: an exception left over from the first would hide a second caller
        // that saw none.
        std::exception_ptr failure;
        try {
            ended->get();
        } catch (...) {
            failure = std::current_exception();
        }
        QVERIFY(failure);
        QCOMPARE(exceptionText(failure), QString("The recording could not be stopped."));
    }
    // The second end() joined the first and did not run the services again; both callers were told
    // of the same single failure.
    QCOMPARE(servicesEnded, 1);
    QCOMPARE(m->session->status(), QString("Ended"));
    // The rest of the release ran all the same: the channel and the socket are closed.
    QCOMPARE(m->session->ending()->cleanupSteps(),
             (QStringList{"timers", "socket timers", "channel", "socket"}));
}

void TestSessionChannel::channelRouting() {
    ScriptedBridge bridge;
    auto m = make(false);
    SessionChannel& ch = *m->session->channel();
    // The channel bound by make(). The checks below compare with it to see whether the session has
    // changed its main channel.
    const auto first = m->session->peer()->dataChannel();
    // Another "kelvo" while the first is open, and labels nobody claimed, are closed.
    auto second =
        std::make_shared<RTCDataChannelNative>("PC1", "kelvo", "DC2", RTCDataChannelState::Open);
    ch.incomingChannel(second);
    auto file = std::make_shared<RTCDataChannelNative>("PC1", "kelvo-file-T1", "DC3",
                                                       RTCDataChannelState::Open);
    ch.incomingChannel(file);
    drainEvents();
    QCOMPARE(m->session->peer()->dataChannel(), first);
    QVERIFY(second->isClosed());
    QVERIFY(file->isClosed());
    // Without the host's control recovery a replacement is not taken even when the first closed.
    QVERIFY(!ch.peerControlRecovery());
    // Closes only the channel object; the session stays as it was. The loop has to run before the
    // next channel comes, so that the close has taken effect.
    startTask(first->close());
    drainEvents();
    auto third =
        std::make_shared<RTCDataChannelNative>("PC1", "kelvo", "DC4", RTCDataChannelState::Open);
    ch.incomingChannel(third);
    drainEvents();
    QCOMPARE(m->session->peer()->dataChannel(), first);
    QVERIFY(third->isClosed());
    // With it, the new "kelvo" becomes the main channel and the session goes on over it.
    feed(*m,
         Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"controlRecovery", true}});
    // The announcement got in although the main channel is closed, because feed() hands text to
    // the session directly and does not pass through a channel object.
    QVERIFY(ch.peerControlRecovery());
    auto fourth =
        std::make_shared<RTCDataChannelNative>("PC1", "kelvo", "DC5", RTCDataChannelState::Open);
    ch.incomingChannel(fourth);
    drainEvents();
    QCOMPARE(m->session->peer()->dataChannel(), fourth);
    QVERIFY(!fourth->isClosed());
    // The session counts as ready without a new approval or connection, and the chat that follows
    // shows that messages are handled after the change.
    QVERIFY(m->session->ready());
    feed(*m, Json{{"type", "chat"}, {"text", "over the new channel"}});
    QCOMPARE(ch.chat().size(), 1);
}

// Provides a QCoreApplication, which is enough for the event loop these tests drive, so they run
// without a display.
QTEST_GUILESS_MAIN(TestSessionChannel)
#include "tst_session_channel.moc"
