// An AI agent's click to XTest injection on the host: one "agent.action" envelope taken by a host
// session's main channel (parse, the lease and refusal checks, the stored record, lowering to
// move, down and up, the host channel, the real X11 host posting through XTest) until an ordinary
// X client window on $DISPLAY has the button's press and release. Beside it the same three input
// events posted through the host channel alone, the floor of any session path. p50 and p99 in
// milliseconds; the network hop between the agent and the host is not part of the figure.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_agent.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session_services/agent_protocol.h"
#include "native/host/kelvo_host.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"
// Xlib last: its macros clash with Qt's names.
#include "tests/native/host/x_test_window.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// Below the 256 action records one lease epoch keeps, so every action is a new one.
constexpr int kActions = 250;
const char* kSession = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
const char* kDevice = "9e8d7c6b-5a49-4838-b726-150493827160";
const char* kAgentId = "11111111-2222-4333-8444-555555555555";
const char* kPersonId = "66666666-7777-4888-9999-000000000000";

struct Figures {
    double p50 = 0;
    double p99 = 0;
    int missed = 0;
};

Figures figures(std::vector<double> ms, int missed) {
    std::sort(ms.begin(), ms.end());
    Figures f;
    f.missed = missed;
    if (ms.empty())
        return f;
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    return f;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

// Runs `post` for the i-th click and waits for the window to have its press and release, then for
// `settled` (the receipt) before the next one.
template <typename Post, typename Settled>
Figures measure(test::XTestWindow& window, Post post, Settled settled) {
    std::vector<double> ms;
    int missed = 0;
    QElapsedTimer timer;
    for (int i = 0; i < kActions; ++i) {
        timer.start();
        post(i);
        QList<test::XTestWindow::Event> got = window.take(2, 1000);
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        bool pressed = false;
        bool released = false;
        for (const auto& e : got) {
            pressed |= e.type == ButtonPress;
            released |= e.type == ButtonRelease;
        }
        if (pressed && released)
            ms.push_back(elapsed);
        else
            ++missed;
        if (!settled(i))
            ++missed;
    }
    return figures(std::move(ms), missed);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_agent_action needs an X display ($DISPLAY)\n");
        return 2;
    }
    test::ScriptedBridge bridge;
    MessengerLink hostLink;
    native::KelvoHost host(hostLink.nativeEnd(), nullptr);
    NativeHost::bind(hostLink.appEnd());

    FakeClock clock;
    Api api(clock, QStringLiteral("http://127.0.0.1:9"));
    RemoteSession session(api, true, {}, clock);
    SessionContext& ctx = session.context();
    ctx.sessionId = QString::fromLatin1(kSession);
    ctx.deviceId = QString::fromLatin1(kDevice);
    const Json participant{{"kind", "agent"},         {"agent", "Bench agent"},
                           {"onBehalfOf", "Dana"},    {"requestedMode", "supervised"},
                           {"mode", "supervised"},    {"modeExpiresAt", nullptr},
                           {"agentId", kAgentId},     {"onBehalfOfId", kPersonId}};
    const Json request{{"type", "request"}, {"name", "Bench agent"}, {"participant", participant}};
    session.agent()->onRequest(request);
    ctx.approval->onRequest(request);
    ctx.verification = std::make_unique<SessionVerification>(true, ctx.sessionId);
    ctx.verification->markConfirmed();
    ctx.approved = true;
    ctx.connected = true;
    session.channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    // The host's person granted control: the host channel is authorized for injection.
    Future<void> authorized = test::startTask(NativeHost::authorize(true));
    while (!authorized.isReady())
        QCoreApplication::processEvents();
    session.controlPart()->takeReady(true);
    const std::string leaseId(24, 'L');
    session.agent()->onLease(Json{
        {"type", "agent.lease"}, {"leaseId", leaseId}, {"epoch", 1}, {"expiresInMs", 30'000}});

    session.channel()->receiveMessage(
        toQString(dumpJson(Json{{"type", "agent.observe"}, {"request", 1}})));
    if (!waitFor([&] { return !bridge.ofType("agent.observation").isEmpty(); }, 5000)) {
        std::fprintf(stderr, "bench_agent_action: the host made no observation\n");
        return 1;
    }
    const QString observation =
        getString(bridge.ofType("agent.observation").last(), "observationId").value_or(QString());

    test::XTestWindow window(QRect(0, 0, 1920, 1080));
    if (!window.ok())
        return 2;
    window.take(0, 200);

    const Json click{{"type", "click"}, {"at", {{"x", 0.5}, {"y", 0.5}}}};
    const auto receipts = [&] { return bridge.ofType("agent.receipt"); };
    int applied = 0;
    const Figures viaSession = measure(
        window,
        [&](int i) {
            const qint64 now = clock.nowMs();
            const std::string id = "act-" + std::to_string(i);
            const Json envelope{
                {"protocol", "kelvo-agent/1.1"},
                {"sessionId", kSession},
                {"deviceId", kDevice},
                {"leaseToken", leaseId},
                {"leaseEpoch", 1},
                {"policyVersion", 1},
                {"observation",
                 {{"observationId", toStd(observation)},
                  {"displayIndex", 0},
                  {"layoutRevision", session.agent()->layoutRevision()},
                  {"frameDigest", std::string(64, '0')}}},
                {"issuedAt", toStd(agentInstant(now))},
                {"deadlineAt", toStd(agentInstant(now + 10'000))},
                {"actionId", id},
                {"idempotencyKey", "k-" + id},
                {"action", click}};
            session.channel()->receiveMessage(
                toQString(dumpJson(Json{{"type", "agent.action"}, {"envelope", envelope}})));
        },
        [&](int i) {
            const bool got = waitFor([&] { return receipts().size() > i; }, 2000);
            if (got && receipts().last()["receipt"]["executionStatus"] == Json("applied"))
                ++applied;
            return got;
        });

    const Figures hostChannel = measure(
        window,
        [&](int) {
            for (const char* phase : {"move", "down", "up"})
                NativeHost::input(QVariantMap{{"action", "pointer"}, {"x", 0.5}, {"y", 0.5},
                                              {"phase", phase}, {"button", 0}});
        },
        [](int) { return true; });

    std::printf("bench_agent_action: %d clicks each, press and release in an X client window\n",
                kActions);
    std::printf("  agent action (envelope to XTest)  p50 %.3f ms  p99 %.3f ms  (missed %d, "
                "applied %d)\n",
                viaSession.p50, viaSession.p99, viaSession.missed, applied);
    std::printf("  host channel alone (3 inputs)     p50 %.3f ms  p99 %.3f ms  (missed %d)\n",
                hostChannel.p50, hostChannel.p99, hostChannel.missed);
    if (hostChannel.p50 > 0)
        std::printf("  ratio p50 %.2fx  p99 %.2fx\n", viaSession.p50 / hostChannel.p50,
                    viaSession.p99 / std::max(hostChannel.p99, 1e-9));
    NativeHost::bind(nullptr);
    return 0;
}
