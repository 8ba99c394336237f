// kelvo-session-peer: one RemoteSession with its own media bridge in a process of its own, run by
// a test inside a network namespace so host and viewer sit on two links as on two machines. The
// test server is reached through a Unix socket (--relay PATH) that a loopback port here forwards
// to. Driven over stdin and stdout, one JSON object per line:
//   in:  {"seq", "cmd": "configure", "role": "host"|"viewer", "token"}
//        {"seq", "cmd": "startSupport"|"claimSupport"|"startHost"|"join"|"attachAsk"|
//                "attachUnattended", ...the start path's arguments by name}
//        {"seq", "cmd": "approve"|"respondConsent", "allow"}   {"seq", "cmd": "end"|"dispose"}
//        {"seq", "cmd": "share", "source"?}   {"seq", "cmd": "confirmCode"|"reportCodeMismatch"}
//        {"seq", "cmd": "message", "text"}   {"seq", "cmd": "retryNow"}
//        {"seq", "cmd": "send", "message"} (one message on the main channel)
//   out: {"seq", "ok", "error"}   {"state": {...}} after every change of the session
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_ending.h"
#include "app/session/session_peer.h"
#include "app/session/session_recovery.h"
#include "app/session/session_sharing.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/support/stream_pipe.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;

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

Json snapshot(const RemoteSession& s, const BridgeCounts& bridge) {
    Json steps = Json::array();
    for (const QString& step : s.ending()->cleanupSteps())
        steps.push_back(toStd(step));
    Json chat = Json::array();
    for (const auto& entry : s.channel()->chat())
        chat.push_back(Json{{"text", toStd(entry.text)}, {"mine", entry.mine}});
    return Json{
        {"connected", s.connected()},
        {"signallingLost", s.signallingLost()},
        {"socketGeneration", s.socketGeneration()},
        {"iceAttempts", s.recovery()->iceAttempts()},
        {"reconnectTimeLeft", s.reconnectTimeLeft()},
        {"chat", chat},
        {"unreadChat", s.unreadChat()},
        {"channelDropped", s.channel()->droppedTotal()},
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
        {"videoHeight", s.renderer() ? s.renderer()->videoHeight() : 0}};
}

QString text(const Json& j, const char* key) {
    return getString(j, key).value_or(QString());
}

class Peer {
public:
    explicit Peer(const QString& relayPath) : relay_(relayPath) {
        media_ = std::make_unique<native::MediaBridgePlugin>(link_.nativeEnd());
        WebRTC::setMessenger(link_.appEnd());
        // The host channel's native end: the process has no desktop shell, so it grants the
        // screen and input and takes every display it is asked to select.
        NativeHost::bind(hostLink_.appEnd());
        hostChannel_.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
            if (call.method == QLatin1String("permissions"))
                return result.success(QVariantMap{{"input", true}, {"screen", true}});
            if (call.method == QLatin1String("selectDisplay"))
                return result.success(true);
            result.success(QVariant());
        });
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
                lastWritten_ = snapshot(*session_, bridge_);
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
                const Json state = snapshot(*session_, bridge_);
                if (state == lastWritten_)
                    return;
                lastWritten_ = state;
                writeLine(Json{{"state", state}});
            });
            poll_.start(200);
            return answer(seq, {});
        }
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
            return session_->sharing()->share(getString(m, "source"));
        if (cmd == QLatin1String("confirmCode"))
            return session_->confirmSharePeer();
        if (cmd == QLatin1String("reportCodeMismatch"))
            return session_->reportCodeMismatch();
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

    static QCoro::Task<> finish(QCoro::Task<> task, Json seq) {
        QString failure;
        try {
            co_await std::move(task);
        } catch (...) {
            failure = exceptionText(std::current_exception());
        }
        answer(seq, failure);
    }
    static void answer(const Json& seq, const QString& failure) {
        writeLine(Json{{"seq", seq}, {"ok", failure.isEmpty()}, {"error", toStd(failure)}});
    }

    test::TcpToUnixRelay relay_;
    MessengerLink link_;
    MessengerLink hostLink_;
    MethodChannel hostChannel_{hostLink_.nativeEnd(), QString::fromLatin1(NativeHost::kChannel)};
    std::unique_ptr<native::MediaBridgePlugin> media_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<RemoteSession> session_;
    QTimer poll_;
    Json lastWritten_;
    BridgeCounts bridge_;
    bool pollingFrames_ = false;
    qint64 lastFrames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--relay"));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: kelvo-session-peer --relay PATH\n");
        return 2;
    }
    Peer peer(args.at(at + 1));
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
