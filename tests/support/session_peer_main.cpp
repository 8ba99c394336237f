// kelvo-session-peer: one RemoteSession with its own media bridge in a process of its own, run by
// a test inside a network namespace so host and viewer sit on two links as on two machines. The
// test server is reached through a Unix socket (--relay PATH) that a loopback port here forwards
// to. Driven over stdin and stdout, one JSON object per line:
//   in:  {"seq", "cmd": "configure", "role": "host"|"viewer", "token"}
//        {"seq", "cmd": "startSupport"|"claimSupport"|"startHost"|"join"|"attachAsk"|
//                "attachUnattended", ...the start path's arguments by name}
//        {"seq", "cmd": "approve"|"respondConsent", "allow"}   {"seq", "cmd": "end"|"dispose"}
//        {"seq", "cmd": "message", "text"}   {"seq", "cmd": "retryNow"}
//        {"seq", "cmd": "send", "message"} (one message on the main channel)
//        {"seq", "cmd": "share", "source"?, "audio"?, "fps"?}
//        {"seq", "cmd": "confirmCode"|"reportCodeMismatch"}
//        {"seq", "cmd": "hostChannel", "selectDisplay": "ok"|"fail"}  the next answers to it
//        {"seq", "cmd": "hostCalls"}  result: every host-channel call so far, [method, args]
//        {"seq", "cmd": "screens"}  result: the ids of the screens
//        {"seq", "cmd": "addAudio"}  a microphone track joins the shared stream and goes out
//        {"seq", "cmd": "renegotiate", "iceRestart"}   {"seq", "cmd": "stats"}
//        {"seq", "cmd": "deliver", "message"}  a main-channel "media.leg" or "share.state"
//        {"seq", "cmd": "legPrepare", "legId"}  result: the fingerprint of a phone host's leg
//        {"seq", "cmd": "legSend"|"legClose"}   {"seq", "cmd": "mediaState", "legId", "state"}
//        {"seq", "cmd": "loseMainLeg"}  the viewer notes its main connection lost
//        {"seq", "cmd": "closeMainChannel"}  closes the main channel, the connection stays up
//        {"seq", "cmd": "refuseBridge", "method", "count"?}  with --interpose-bridge: the next
//                calls of that media-bridge method are refused and never reach the bridge
//        anytime access: "agentEnable", "agentPoll", "connectUnattended", ...
//        (session_peer_host.cpp)
//   out: {"seq", "ok", "error", "result"?}   {"state": {...}} after every change of the session
#include <unistd.h>
#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_ending.h"
#include "app/session/session_media_leg.h"
#include "app/session/session_peer.h"
#include "app/session/session_recovery.h"
#include "app/session/session_sharing.h"
#include "app/session_services/connection_pin.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/support/bridge_interposer.h"
#include "tests/support/session_peer_clipboard.h"
#include "tests/support/session_peer_files.h"
#include "tests/support/session_peer_input.h"
#include "tests/support/session_peer_phone_leg.h"
#include "tests/support/session_peer_recovery.h"
#include "tests/support/stream_pipe.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;

// The session services' commands and fields (session_peer_call.cpp).
namespace kelvo::test {
void addCallSnapshot(Json& out, RemoteSession& s);
std::optional<QCoro::Task<>> callCommand(RemoteSession& s, const QString& cmd, const Json& m);
std::optional<QCoro::Task<Json>> callQuery(RemoteSession& s, const QString& cmd, const Json& m);
// Anytime access, host and viewer side (session_peer_host.cpp); they make their own sessions.
std::optional<QCoro::Task<Json>> hostCommand(const QString& cmd, const Json& m,
                                             const QString& base);
// Session actions and modifier holds (session_peer_actions.cpp).
std::optional<QCoro::Task<Json>> actionsCommand(RemoteSession& s, const QString& cmd,
                                                const Json& m);
// The stand-in agent bridge and the host's agent fields (session_peer_agent.cpp).
std::optional<QCoro::Task<Json>> agentCommand(RemoteSession& s, const QString& cmd,
                                              const Json& m, const QString& base);
void watchAgentFrames(RemoteSession& s);
void addAgentSnapshot(Json& state, RemoteSession& s);
}  // namespace kelvo::test

namespace {

void writeLine(const Json& j) {
    const std::string line = dumpJson(j) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Json optionalText(const std::optional<QString>& s) {
    return s ? Json(toStd(*s)) : Json();
}

struct BridgeCounts {
    int peerConnections = 0;
    int localTracks = 0;
    qint64 framesDecoded = 0;  // summed over engine rebuilds, which start their counters again
};

Json engineSnapshot(RemoteSession& s, const BridgeCounts& bridge) {
    Json state;
    Json steps = Json::array();
    for (const QString& step : s.ending()->cleanupSteps())
        steps.push_back(toStd(step));
    Json chat = Json::array();
    for (const auto& entry : s.channel()->chat())
        chat.push_back(Json{{"text", toStd(entry.text)}, {"mine", entry.mine}});
    state = Json{
        {"connected", s.connected()},
        {"signallingLost", s.signallingLost()},
        {"socketGeneration", s.socketGeneration()},
        {"iceAttempts", s.recovery()->iceAttempts()},
        {"reconnectTimeLeft", s.reconnectTimeLeft()},
        {"chat", chat},
        {"unreadChat", s.unreadChat()},
        {"channelDropped", s.channel()->droppedTotal()},
        {"mainChannelBindings", s.channel()->bindings()},
        {"peerControlRecovery", s.channel()->peerControlRecovery()},
        {"cleanupSteps", steps},
        {"peerConnections", bridge.peerConnections},
        {"localTracks", bridge.localTracks},
        {"framesDecoded", bridge.framesDecoded},
        {"shownStream", s.renderer() && s.renderer()->srcObject()
                            ? toStd(s.renderer()->srcObject()->streamId())
                            : std::string()},
        {"status", toStd(s.status())},
        {"error", optionalText(s.error())},
        {"approved", s.approved()},
        {"localApproval", s.localApproval()},
        {"consentPending", s.consentPending()},
        {"terminal", s.terminal()},
        {"sessionId", toStd(s.sessionId())},
        {"code", toStd(s.code())},
        {"passcode", toStd(s.passcode())},
        {"peerName", toStd(s.peerName())},
        {"requesterName", optionalText(s.requesterName())},
        {"technicianName", optionalText(s.technicianName())},
        {"control", s.control()},
        {"ready", s.ready()},
        {"verificationFailed", s.verificationFailed()},
        {"securityCode", s.verification() ? optionalText(s.verification()->code()) : Json()},
        {"videoWidth", s.renderer() ? s.renderer()->videoWidth() : 0},
        {"videoHeight", s.renderer() ? s.renderer()->videoHeight() : 0},
        {"fingerprint", optionalText(s.context().connectionPin.pinnedLocal())},
        {"offerGeneration", s.peer()->offerGeneration()},
        {"sharedSourceId", optionalText(s.sharing()->sharedSourceId())},
        {"shareInProgress", s.sharing()->shareInProgress()},
        {"peerScreen", s.peerScreen() ? Json(toStd(s.peerScreenName())) : Json()},
        {"peerViewOnly", s.peerViewOnly()},
        {"mainLegLost", s.mainLegLost()},
        {"mediaLegId", optionalText(s.mediaLeg()->legId())},
        {"mediaLegState", optionalText(s.mediaLeg()->state())},
        {"mediaLegPeer", s.mediaLeg()->open()},
        {"mediaLegRemoteSet", s.mediaLeg()->remoteSet()},
        {"mediaLegShown", s.mediaLeg()->stream() && s.renderer() &&
                              s.renderer()->srcObject() == s.mediaLeg()->stream()}};
    test::addFilesSnapshot(state, s);
    return state;
}

Json snapshot(RemoteSession& s, const BridgeCounts& bridge) {
    Json out = engineSnapshot(s, bridge);
    test::addCallSnapshot(out, s);
    return out;
}

Json fullSnapshot(RemoteSession& s, const BridgeCounts& bridge) {
    Json state = snapshot(s, bridge);
    test::addInputSnapshot(state, s);
    test::addAgentSnapshot(state, s);
    return state;
}

Json statsOf(const QList<StatsReport>& reports) {
    Json kinds = Json::array();
    qint64 decoded = 0, sent = 0;
    for (const StatsReport& r : reports) {
        if (r.type != QLatin1String("inbound-rtp") && r.type != QLatin1String("outbound-rtp"))
            continue;
        kinds.push_back(
            toStd(r.type + QLatin1Char(':') + r.values.value(QStringLiteral("kind")).toString()));
        decoded += r.values.value(QStringLiteral("framesDecoded")).toLongLong();
        sent += r.values.value(QStringLiteral("framesSent")).toLongLong();
    }
    return Json{{"rtp", kinds}, {"framesDecoded", decoded}, {"framesSent", sent}};
}

QString text(const Json& j, const char* key) {
    return getString(j, key).value_or(QString());
}

class Peer {
public:
    Peer(const QString& relayPath, bool realHost, bool interposed) : relay_(relayPath) {
        if (interposed) {
            // App's calls cross a second link first, where a test can have some refused.
            media_ = std::make_unique<native::MediaBridgePlugin>(bridgeLink_.nativeEnd());
            interposer_ = std::make_unique<test::BridgeInterposer>(link_.nativeEnd(),
                                                                   bridgeLink_.appEnd());
        } else {
            media_ = std::make_unique<native::MediaBridgePlugin>(link_.nativeEnd());
        }
        WebRTC::setMessenger(link_.appEnd());
        // The host channel's native end: the process has no desktop shell, so it grants the
        // screen and input and takes every display it is asked to select.
        NativeHost::bind(hostLink_.appEnd());
        hostChannel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            hostCalls_.push_back(Json::array({toStd(call.method), variantToJson(call.arguments)}));
            if (call.method == QLatin1String("permissions"))
                return result.success(QVariantMap{{"input", true}, {"screen", true}});
            if (call.method == QLatin1String("selectDisplay")) {
                if (selectDisplayFails_)
                    return result.error(QStringLiteral("DISPLAY_UNAVAILABLE"),
                                        QStringLiteral("The display could not be selected."));
                return result.success(true);
            }
            result.success(QVariant());
        });
        if (realHost)
            realHost_ = test::startRealHost(hostLink_.nativeEnd());
    }

    void handle(const Json& m) {
        const Json seq = m.value("seq", Json());
        const QString cmd = text(m, "cmd");
        if (cmd == QLatin1String("configure")) {
            api_ = std::make_unique<Api>(Clock::system(),
                                         QStringLiteral("http://127.0.0.1:%1").arg(relay_.port()));
            if (const auto token = getString(m, "token"))
                api_->setToken(*token);
            session_ =
                std::make_unique<RemoteSession>(*api_, text(m, "role") == QLatin1String("host"));
            QObject::connect(session_.get(), &Observable::changed, session_.get(), [this]() {
                test::watchAgentFrames(*session_);
                lastWritten_ = fullSnapshot(*session_, bridge_);
                writeLine(Json{{"state", lastWritten_}});
            });
            // The renderer's picture size, the bridge's objects and the decoded frames change
            // without the session hearing of it: a look every 200 ms reports them.
            QObject::connect(&poll_, &QTimer::timeout, session_.get(), [this]() {
                if (lastWritten_.is_null())
                    return;  // the session has said nothing yet
                bridge_.peerConnections = media_->peerConnectionCount();
                bridge_.localTracks = media_->localTrackCount();
                pollFrames();
                const Json state = fullSnapshot(*session_, bridge_);
                if (state == lastWritten_)
                    return;
                lastWritten_ = state;
                writeLine(Json{{"state", state}});
            });
            poll_.start(200);
            return answer(seq, {});
        }
        if (auto anytime =
                test::hostCommand(cmd, m, QStringLiteral("http://127.0.0.1:%1").arg(relay_.port())))
            return (void)finishWith(std::move(*anytime), seq);
        if (!session_)
            return answer(seq, QStringLiteral("Not configured."));
        if (cmd == QLatin1String("respondConsent")) {
            session_->respondConsent(getBool(m, "allow").value_or(false));
            return answer(seq, {});
        }
        if (cmd == QLatin1String("dispose")) {
            session_->dispose();
            return answer(seq, {});
        }
        if (cmd == QLatin1String("message")) {
            const bool sent = session_->message(text(m, "text"));
            return answer(seq, sent ? QString() : QStringLiteral("Not sent."));
        }
        if (cmd == QLatin1String("send")) {
            session_->send(m.value("message", Json::object()));
            return answer(seq, {});
        }
        if (cmd == QLatin1String("retryNow")) {
            session_->retryNow();
            return answer(seq, {});
        }
        if (cmd == QLatin1String("hostChannel")) {
            selectDisplayFails_ = getString(m, "selectDisplay") == QStringLiteral("fail");
            return answer(seq, {});
        }
        if (cmd == QLatin1String("loseMainLeg")) {
            // What the recovery notes when the main connection drops while a leg is open.
            session_->mediaLeg()->setMainLegLost(true);
            writeLine(Json{{"state", snapshot(*session_, bridge_)}});
            return answer(seq, {});
        }
        if (cmd == QLatin1String("hostCalls"))
            return answer(seq, {}, hostCalls_);
        if (cmd == QLatin1String("refuseBridge")) {
            if (!interposer_)
                return answer(seq, QStringLiteral("Started without --interpose-bridge."));
            interposer_->refuse(text(m, "method"), int(getInt(m, "count").value_or(1)));
            return answer(seq, {});
        }
        if (cmd == QLatin1String("legSend")) {
            if (phoneLeg_)
                phoneLeg_->send();
            return answer(seq, phoneLeg_ ? QString() : QStringLiteral("No media leg."));
        }
        if (cmd == QLatin1String("mediaState")) {
            session_->signal(Json{{"type", "media.state"},
                                  {"legId", m.value("legId", Json())},
                                  {"state", m.value("state", Json())}});
            return answer(seq, {});
        }
        if (cmd == QLatin1String("screens") || cmd == QLatin1String("stats") ||
            cmd == QLatin1String("legPrepare")) {
            QCoro::Task<Json> task = query(cmd, m);
            finishWith(std::move(task), seq);
            return;
        }
        if (auto agent = test::agentCommand(*session_, cmd, m,
                                            QStringLiteral("http://127.0.0.1:%1").arg(relay_.port())))
            return (void)finishWith(std::move(*agent), seq);
        if (auto services = test::callQuery(*session_, cmd, m))
            return (void)finishWith(std::move(*services), seq);
        if (auto services = test::callCommand(*session_, cmd, m))
            return (void)finish(std::move(*services), seq);
        if (auto actions = test::actionsCommand(*session_, cmd, m))
            return (void)finishWith(std::move(*actions), seq);
        if (auto files = test::filesCommand(*session_, cmd, m))
            return (void)finishWith(std::move(*files), seq);
        if (auto clipboard = test::clipboardCommand(*session_, cmd, m))
            return (void)finishWith(std::move(*clipboard), seq);
        if (std::optional<QCoro::Task<>> input = test::handleInputCommand(cmd, m, *session_)) {
            finish(std::move(*input), seq);
            return;
        }
        QCoro::Task<> task = start(cmd, m);
        finish(std::move(task), seq);
    }

private:
    QCoro::Task<> start(const QString& cmd, const Json& m) {
        if (cmd == QLatin1String("startSupport"))
            return session_->startSupport(text(m, "deviceId"));
        if (cmd == QLatin1String("claimSupport"))
            return session_->claimSupport(text(m, "code"), text(m, "name"));
        if (cmd == QLatin1String("startHost"))
            return session_->startHost(text(m, "deviceId"));
        if (cmd == QLatin1String("join"))
            return session_->join(text(m, "code"), text(m, "passcode"), text(m, "name"));
        if (cmd == QLatin1String("attachAsk"))
            return session_->attachAsk(m.value("reply", Json::object()), getString(m, "deviceId"));
        if (cmd == QLatin1String("attachUnattended"))
            return session_->attachUnattended(m.value("reply", Json::object()),
                                              getBool(m, "waitForViewerReady").value_or(false));
        if (cmd == QLatin1String("approve"))
            return session_->approve(getBool(m, "allow").value_or(false));
        if (cmd == QLatin1String("end"))
            return session_->end();
        if (cmd == QLatin1String("share"))
            return session_->sharing()->share(getString(m, "source"),
                                              int(getInt(m, "fps").value_or(30)),
                                              getBool(m, "audio").value_or(false));
        if (cmd == QLatin1String("addAudio"))
            return addAudio();
        if (cmd == QLatin1String("renegotiate"))
            return session_->peer()->renegotiate(getBool(m, "iceRestart").value_or(false));
        if (cmd == QLatin1String("deliver"))
            return deliver(m.value("message", Json::object()));
        if (cmd == QLatin1String("legClose"))
            return phoneLeg_ ? phoneLeg_->close() : unknown();
        if (cmd == QLatin1String("confirmCode"))
            return session_->confirmSharePeer();
        if (cmd == QLatin1String("reportCodeMismatch"))
            return session_->reportCodeMismatch();
        if (cmd == QLatin1String("closeMainChannel"))
            return test::closeMainChannel(*session_);
        return unknown();
    }
    // Reads the main connection's decoded video frames (a missing connection keeps the sum).
    QCoro::Task<> pollFrames() {
        if (pollingFrames_ || !session_ || session_->isHost() || !session_->peer() ||
            !session_->peer()->peerConnection())
            co_return;
        pollingFrames_ = true;
        RTCPeerConnectionNative* pc = session_->peer()->peerConnection();
        QList<StatsReport> reports;
        try {
            reports = co_await pc->getStats();
        } catch (...) {
        }
        pollingFrames_ = false;
        for (const StatsReport& r : reports) {
            if (r.type != QLatin1String("inbound-rtp") ||
                r.values.value(QStringLiteral("kind")) != QStringLiteral("video"))
                continue;
            const qint64 now = r.values.value(QStringLiteral("framesDecoded")).toLongLong();
            bridge_.framesDecoded += now >= lastFrames_ ? now - lastFrames_ : now;
            lastFrames_ = now;
        }
    }

    static QCoro::Task<> unknown() { throw Refusal(QStringLiteral("Unknown command.")); }

    // What the call part does with its microphone, done to the shared stream: an audio track
    // joins the connection after the video.
    QCoro::Task<> addAudio() {
        const MediaStreamPtr stream = session_->peer()->captureStream();
        if (!stream)
            throw Refusal(QStringLiteral("Nothing is shared."));
        const QVariantMap constraints{{QStringLiteral("audio"), true},
                                      {QStringLiteral("video"), false}};
        const MediaStreamPtr mic = co_await navigator().mediaDevices().getUserMedia(constraints);
        const QList<MediaStreamTrackPtr> tracks = mic->audioTracks();
        if (tracks.isEmpty())
            throw Refusal(QStringLiteral("No microphone."));
        co_await stream->addTrack(tracks.first());
        co_await session_->peer()->publishCapture(stream);
    }

    // What the main channel's dispatch hands the session for these two types.
    QCoro::Task<> deliver(Json message) {
        const QString type = text(message, "type");
        if (type == QLatin1String("media.leg"))
            co_await session_->_mediaLegAnnounced(std::move(message));
        else if (type == QLatin1String("share.state"))
            session_->_peerSharePacket(message);
        else
            throw Refusal(QStringLiteral("Not a main-channel type this command takes."));
    }

    QCoro::Task<Json> query(QString cmd, Json m) {
        if (cmd == QLatin1String("screens")) {
            const QList<DesktopSourcePtr> sources = co_await session_->sharing()->screens();
            Json ids = Json::array();
            for (const auto& source : sources)
                ids.push_back(toStd(source->id()));
            co_return ids;
        }
        if (cmd == QLatin1String("stats")) {
            RTCPeerConnectionNative* pc = session_->mediaLeg()->open()
                                              ? session_->mediaLeg()->peerConnection()
                                              : session_->peer()->peerConnection();
            if (!pc)
                throw Refusal(QStringLiteral("No connection."));
            const QList<StatsReport> reports = co_await pc->getStats();
            Json stats = statsOf(reports);
            // When this process counted, by its own clock: a rate taken between two answers
            // would otherwise count the time they spent in the pipes and the test's event loop.
            stats["atMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            co_return stats;
        }
        if (!phoneLeg_) {
            phoneLeg_ = std::make_unique<test::PhoneMediaLeg>(*session_);
            session_->mediaLegSignal = [this](const Json& message) {
                if (phoneLeg_)
                    phoneLeg_->take(message);
            };
        }
        const QString fingerprint = co_await phoneLeg_->prepare(text(m, "legId"));
        co_return Json(toStd(fingerprint));
    }

    static QCoro::Task<> finishWith(QCoro::Task<Json> task, Json seq) {
        QString failure;
        Json result;
        try {
            result = co_await std::move(task);
        } catch (...) {
            failure = exceptionText(std::current_exception());
        }
        answer(seq, failure, result);
    }

    static QCoro::Task<> finish(QCoro::Task<> task, Json seq) {
        QString failure;
        try {
            co_await std::move(task);
        } catch (...) {
            failure = exceptionText(std::current_exception());
        }
        answer(seq, failure);
    }
    static void answer(const Json& seq, const QString& failure, const Json& result = Json()) {
        Json line{{"seq", seq}, {"ok", failure.isEmpty()}, {"error", toStd(failure)}};
        if (!result.is_null())
            line["result"] = result;
        writeLine(line);
    }

    test::TcpToUnixRelay relay_;
    MessengerLink link_;
    MessengerLink bridgeLink_;  // with --interpose-bridge: between the interposer and the bridge
    MessengerLink hostLink_;
    MethodChannel hostChannel_{hostLink_.nativeEnd(), QString::fromLatin1(NativeHost::kChannel)};
    std::unique_ptr<native::MediaBridgePlugin> media_;
    std::unique_ptr<test::BridgeInterposer> interposer_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<RemoteSession> session_;
    QTimer poll_;
    Json lastWritten_;
    BridgeCounts bridge_;
    bool pollingFrames_ = false;
    qint64 lastFrames_ = 0;
    Json hostCalls_ = Json::array();
    bool selectDisplayFails_ = false;
    std::unique_ptr<test::PhoneMediaLeg> phoneLeg_;
    std::unique_ptr<QObject> realHost_;  // with --x-host: the real host channel on $DISPLAY
};

}  // namespace

int main(int argc, char** argv) {
    // --x-host: the host channel is the real one, posting into the X display of $DISPLAY.
    const bool realHost = std::find_if(argv, argv + argc, [](const char* a) {
                              return std::strcmp(a, "--x-host") == 0;
                          }) != argv + argc;
    if (realHost)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    test::clipboardPlatform(argc, argv);
    std::unique_ptr<QCoreApplication> application =
        realHost ? std::make_unique<QApplication>(argc, argv)
                 : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--relay"));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: kelvo-session-peer --relay PATH\n");
        return 2;
    }
    Peer peer(args.at(at + 1), realHost, args.contains(QStringLiteral("--interpose-bridge")));
    QByteArray buffer;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        buffer.append(chunk, qsizetype(n));
        qsizetype nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            const auto message = parseJson(buffer.left(nl));
            buffer.remove(0, nl + 1);
            if (message && message->is_object())
                peer.handle(*message);
        }
    });
    return app.exec();
}
