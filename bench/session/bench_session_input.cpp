// Viewer input to XTest injection on the host: one "input" key message taken by a host session's
// main channel (receive path, queue, dispatch, the input step with its checks, the host channel,
// the real X11 host posting through XTest) until an ordinary X client window on $DISPLAY gets the
// key event. Beside it the host channel's "input" alone with the same window, the floor of any
// session path. 1,000 events each; p50 and p99 in milliseconds. The network hop between the two
// devices is not part of this figure.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "native/host/kelvo_host.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"
// Xlib last: its macros clash with Qt's names.
#include "tests/native/host/x_test_window.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

constexpr int kEvents = 1000;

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

// Runs `post` for the i-th event and waits for the window to receive it.
template <typename Post>
Figures measure(test::XTestWindow& window, Post post) {
    std::vector<double> ms;
    int missed = 0;
    QElapsedTimer timer;
    for (int i = 0; i < kEvents; ++i) {
        const bool down = i % 2 == 0;
        timer.start();
        post(down);
        const auto got = window.take(1, 1000);
        if (got.isEmpty()) {
            ++missed;
            continue;
        }
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return figures(std::move(ms), missed);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_session_input needs an X display ($DISPLAY)\n");
        return 2;
    }
    MessengerLink hostLink;
    native::KelvoHost host(hostLink.nativeEnd(), nullptr);
    NativeHost::bind(hostLink.appEnd());
    test::XTestWindow window(QRect(0, 0, 640, 480));
    if (!window.ok())
        return 2;

    FakeClock clock;
    Api api(clock, QStringLiteral("http://127.0.0.1:9"));
    RemoteSession session(api, true, {}, clock);
    SessionContext& ctx = session.context();
    ctx.sessionId = QStringLiteral("rs1");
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
    window.take(0, 200);

    const QString pressed =
        QStringLiteral(R"({"type":"input","action":"key","key":"KeyA","down":true})");
    const QString released =
        QStringLiteral(R"({"type":"input","action":"key","key":"KeyA","down":false})");
    const Figures viaSession = measure(
        window, [&](bool down) { session.channel()->receiveMessage(down ? pressed : released); });
    const Figures hostChannel = measure(window, [&](bool down) {
        const QVariantMap event{{"action", "key"}, {"key", "KeyA"}, {"down", down}};
        NativeHost::input(event);
    });
    std::printf("bench_session_input: %d key events each, viewer message to the X client window\n",
                kEvents);
    std::printf("  session input step   p50 %.3f ms  p99 %.3f ms  (missed %d)\n", viaSession.p50,
                viaSession.p99, viaSession.missed);
    std::printf("  host channel alone   p50 %.3f ms  p99 %.3f ms  (missed %d)\n", hostChannel.p50,
                hostChannel.p99, hostChannel.missed);
    std::printf("  goal: p99 < 5 ms\n");
    NativeHost::bind(nullptr);
    return 0;
}
