// Join by code to the viewer's first decoded frame of the host's display, through the test
// server, with the host's person approving and confirming the security code the moment they are
// asked: what the machine adds to a join. Split into the viewer's server calls, the signalling up
// to the host's offer (approval and the host's capture included), ICE and DTLS to the open main
// channel, the security code with the renegotiation that adds the screen, and the first keyframe
// decoded. The raw engine's connect (two bare webrtcbins, one data channel) runs in the same
// process beside it. Both sessions run in this process on one media bridge, inside a network
// namespace of their own.
#include <unistd.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_peer.h"
#include "app/session/session_sharing.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "raw_webrtc_pair.h"
#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

constexpr int kRuns = 6;

struct Join {
    qint64 serverCalls = -1;   // join() until its socket is open and the first frame sent
    qint64 signalling = -1;    // until the host's offer arrived (approval, capture)
    qint64 iceDtls = -1;       // until the main channel is open
    qint64 codeAndTrack = -1;  // until the screen's track arrived
    qint64 keyframe = -1;      // until the first frame was decoded
    qint64 total = -1;
};

qint64 median(QList<qint64> v) {
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool failed(const Future<void>& f) {
    try {
        f.get();
    } catch (...) {
        return true;
    }
    return false;
}

bool channelOpen(RemoteSession& s) {
    const auto& channel = s.peer()->dataChannel();
    return channel && channel->state() == RTCDataChannelState::Open;
}

// One join, both people answering at once; false when it did not reach a frame in 30 s.
bool joinOnce(const QString& base, const test::Person& hana, Join& out) {
    Api hostApi(Clock::system(), base);
    hostApi.setToken(hana.token);
    Api viewerApi(Clock::system(), base);
    RemoteSession host(hostApi, true);
    RemoteSession viewer(viewerApi, false);
    Future<void> started = test::startTask(host.startHost(hana.deviceId));
    if (!test::waitUntilReady(started, 15000) || host.code().isEmpty())
        return false;

    QElapsedTimer t;
    t.start();
    std::optional<qint64> joined, approvedAt, offered, open, track, frame;
    Future<void> join = test::startTask(viewer.join(host.code(), host.passcode(), "Vera"));
    std::optional<Future<void>> approving, confirming;
    QDeadlineTimer deadline(30000);
    while (!frame && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const qint64 now = t.elapsed();
        if (!joined && join.isReady()) {
            if (failed(join))
                return false;
            joined = now;
        }
        // The host's person: allows the request, picks the main display, confirms the code.
        if (!approving && host.status() == session_text::kApprovalRequested) {
            approving = test::startTask([](RemoteSession& h) -> QCoro::Task<> {
                co_await h.approve(true);
                co_await h.sharing()->share(std::nullopt);
            }(host));
        }
        if (approving && !confirming && channelOpen(host) && host.verification() &&
            host.verification()->code()) {
            confirming = test::startTask(host.confirmSharePeer());
        }
        if (confirming && confirming->isReady() && failed(*confirming))
            confirming.reset();  // the check was not finished yet: the person tries again
        if (!approvedAt && viewer.approved())
            approvedAt = now;
        if (!offered && viewer.peer()->peerConnection())
            offered = now;
        if (!open && channelOpen(viewer))
            open = now;
        if (!track && viewer.renderer()->srcObject())
            track = now;
        if (!frame && viewer.renderer()->videoWidth() > 0)
            frame = now;
    }
    if (!frame || !joined || !offered || !open || !track)
        return false;
    out.serverCalls = *joined;
    out.signalling = *offered - *joined;
    out.iceDtls = *open - *offered;
    out.codeAndTrack = *track - *open;
    out.keyframe = *frame - *track;
    out.total = *frame;
    Future<void> ended = test::startTask(host.end());
    test::waitUntilReady(ended, 5000);
    viewer.dispose();
    host.dispose();
    // Let the connections' teardown finish before the next run.
    QDeadlineTimer settle(300);
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return true;
}

int run() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::printf("bench_session_join: no X display\n");
        return 0;
    }
    test::TestServerProcess server;
    if (!server.start()) {
        std::printf("bench_session_join: the test server did not start\n");
        return 1;
    }
    const QString base = server.baseUrl().toString();
    MessengerLink mediaLink, hostLink;
    auto media = std::make_unique<native::MediaBridgePlugin>(mediaLink.nativeEnd());
    WebRTC::setMessenger(mediaLink.appEnd());
    NativeHost::bind(hostLink.appEnd());
    MethodChannel hostChannel(hostLink.nativeEnd(), QString::fromLatin1(NativeHost::kChannel));
    hostChannel.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
        if (call.method == QLatin1String("permissions"))
            return result.success(QVariantMap{{"input", true}, {"screen", true}});
        if (call.method == QLatin1String("selectDisplay"))
            return result.success(true);
        result.success(QVariant());
    });
    const test::Person hana = test::signUp(base, "Hana");

    QList<qint64> server_, signalling, iceDtls, code, keyframe, total;
    std::printf(
        "join by code to the first decoded frame of the host's display, %s, both "
        "sessions in one process, veth inside a private namespace\n",
        qgetenv("DISPLAY").constData());
    for (int i = 0; i < kRuns; ++i) {
        Join j;
        if (!joinOnce(base, hana, j)) {
            std::printf("run %d did not reach a decoded frame\n", i);
            return 1;
        }
        std::printf(
            "run %d: %5lld ms = server calls %4lld + signalling to the offer %4lld + ICE "
            "and DTLS %4lld + code and renegotiation %4lld + first keyframe %4lld\n",
            i, static_cast<long long>(j.total), static_cast<long long>(j.serverCalls),
            static_cast<long long>(j.signalling), static_cast<long long>(j.iceDtls),
            static_cast<long long>(j.codeAndTrack), static_cast<long long>(j.keyframe));
        server_.append(j.serverCalls);
        signalling.append(j.signalling);
        iceDtls.append(j.iceDtls);
        code.append(j.codeAndTrack);
        keyframe.append(j.keyframe);
        total.append(j.total);
    }
    QList<qint64> raw;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        bench::RawWebrtcPair pair;
        if (!pair.connect(20000)) {
            std::printf("raw run %d did not connect\n", i);
            return 1;
        }
        raw.append(t.elapsed());
    }
    const qint64 joinMedian = median(total);
    const qint64 rawMedian = median(raw);
    std::printf(
        "median of %d: join %lld ms (first %lld ms) = server calls %lld + signalling %lld "
        "+ ICE and DTLS %lld + code and renegotiation %lld + first keyframe %lld\n",
        kRuns, static_cast<long long>(joinMedian), static_cast<long long>(total.first()),
        static_cast<long long>(median(server_)), static_cast<long long>(median(signalling)),
        static_cast<long long>(median(iceDtls)), static_cast<long long>(median(code)),
        static_cast<long long>(median(keyframe)));
    std::printf(
        "raw webrtcbin connect (new -> data channel open): median %lld ms (first %lld ms)\n",
        static_cast<long long>(rawMedian), static_cast<long long>(raw.first()));
    if (rawMedian > 0)
        std::printf("join / raw connect: %.1fx\n",
                    static_cast<double>(joinMedian) / static_cast<double>(rawMedian));
    NativeHost::bind(nullptr);
    media.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QString why;
    if (!test::NetworkNamespace::available(&why)) {
        std::printf("bench_session_join: skipped (%s)\n", qPrintable(why));
        return 0;
    }
    // An Xvfb of our own when none is given, started before entering the namespace.
    QProcess xvfb;
    QTemporaryDir dir;
    if (test::currentNetworkNamespace().isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY")) {
        xvfb.start("sh", {"-c",
                          "exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset "
                          "3>\"$1\"",
                          "xvfb", dir.filePath("display")});
        for (int i = 0; i < 100; ++i) {
            QFile f(dir.filePath("display"));
            if (f.open(QIODevice::ReadOnly) && !f.readAll().trimmed().isEmpty()) {
                f.seek(0);
                qputenv("DISPLAY", ":" + f.readAll().trimmed());
                break;
            }
            usleep(50000);
        }
    }
    const int rc = test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        return run();
    });
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished(3000);
    }
    return rc;
}
