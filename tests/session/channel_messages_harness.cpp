#include "tests/session/channel_messages_harness.h"

#include <QCoreApplication>

#include "app/core/api/api.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_peer.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

using namespace kelvo::app;
using Taker = SessionChannel::Taker;

struct ChannelMessagesHarness::Bed {
    Bed() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(link.appEnd());
        // The bridge's native end takes every call; what the session sends is not the question.
        methods.setMethodCallHandler(
            [](const MethodCall&, MethodResult result) { result.success(QVariant()); });
    }
    FakeClock clock;
    // Nothing listens here: a message that made the session call the server fails quietly.
    Api api{clock, QStringLiteral("http://127.0.0.1:9")};
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
    int channels = 0;
};

ChannelMessagesHarness::ChannelMessagesHarness() : bed_(std::make_unique<Bed>()) {}
ChannelMessagesHarness::~ChannelMessagesHarness() = default;

namespace {

bool agentMayPass(const QString& type, bool full) {
    if (type == QLatin1String("agent.observe") || type == QLatin1String("agent.action"))
        return true;
    return full &&
           (type == QLatin1String("clipboard") || type == QLatin1String("clipboard.transfer") ||
            type == QLatin1String("clipboard.permission") ||
            type == QLatin1String("display.select") || type == QLatin1String("folder.request") ||
            type.startsWith("file."));
}

}  // namespace

QString ChannelMessagesHarness::run(std::string_view input) {
    if (input.empty())
        return {};
    const int kind = static_cast<unsigned char>(input.front()) % 6;
    input.remove_prefix(1);
    const bool isHost = kind != 2 && kind != 3;
    RemoteSession session(bed_->api, isHost, {}, bed_->clock);
    SessionContext& ctx = session.context();
    ctx.sessionId = QStringLiteral("rs1");
    if (kind == 0 || kind == 1 || kind == 2) {
        ctx.verification = std::make_unique<SessionVerification>(isHost, ctx.sessionId);
        if (kind == 1)
            ctx.verification->markConfirmed();
    }
    if (kind == 4) {
        const Json agent{{"kind", "agent"}, {"agentId", "A1"}, {"onBehalfOfId", "U1"}};
        ctx.approval->onRequest(Json{{"type", "request"}, {"participant", agent}});
    }
    ctx.preview = kind == 3;
    ctx.approved = kind != 5;
    ctx.connected = true;

    QString broken;
    auto check = [&](const QString& type) {
        const SessionChannel::Rule* r = SessionChannel::rule(toStd(type));
        const bool hasAgent = isHost && !ctx.approval->participant().is_null();
        if (!r)
            broken = "a type no table names was dispatched: " + type;
        else if (ctx.preview)
            broken = "a preview dispatched " + type;
        else if (!ctx.approved || ctx.ended || ctx.terminal())
            broken = "dispatched without approval or after the end: " + type;
        else if (isHost && ctx.verification && !ctx.verification->confirmed() &&
                 type != QLatin1String("control.request"))
            broken = "the code gate let through " + type;
        else if (hasAgent && !agentMayPass(type, ctx.approval->agentMode() == "full"))
            broken = "the agent filter let through " + type;
        else if (!r->stateExchange && !ctx.connected)
            broken = "dispatched while not connected: " + type;
        else if ((r->takenBy == Taker::Host && !isHost) ||
                 (r->takenBy == Taker::Viewer && isHost) ||
                 (r->takenBy == Taker::HostWithAgent && !hasAgent))
            broken = "taken by the wrong role: " + type;
        else if (isHost && type == QLatin1String("input") && !ctx.control->control())
            broken = "host input taken without control";
    };
    for (const SessionChannel::Rule& r : SessionChannel::rules()) {
        const QString type = QString::fromLatin1(r.type.data(), qsizetype(r.type.size()));
        session.channel()->registerHandler(type, [&check, type](Json) -> QCoro::Task<> {
            check(type);
            co_return;
        });
    }
    auto newChannel = [this]() {
        return std::make_shared<RTCDataChannelNative>(
            QStringLiteral("PC1"), QStringLiteral("kelvo"),
            QStringLiteral("DC%1").arg(++bed_->channels), RTCDataChannelState::Open);
    };
    session.channel()->bindData(newChannel());

    size_t start = 0;
    while (start <= input.size() && broken.isEmpty()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        const bool wasTerminal = session.terminal();
        const QString before = session.status();
        if (line == "\x01") {
            ctx.connected = !ctx.connected;
            session.channel()->announceTools();
        } else if (line == "\x02") {
            ctx.control->takeReady(!ctx.control->control());
        } else if (line == "\x03") {
            session.channel()->bindData(newChannel());
        } else {
            session.channel()->receiveMessage(
                QString::fromUtf8(line.data(), qsizetype(line.size())));
        }
        QCoreApplication::processEvents();
        const int queued = session.channel()->queuedPackets();
        if (!broken.isEmpty())
            break;
        if (queued < 0 || queued > SessionChannel::kRefuseFrom)
            broken = QStringLiteral("queue out of bounds: %1").arg(queued);
        else if (!session_text::isStatus(session.status()))
            broken = "status not a status text: " + session.status();
        else if (wasTerminal && session.status() != before)
            broken = "terminal status changed: " + before + " -> " + session.status();
        else if (session.channel()->chat().size() > SessionChannel::kMaxChatEntries)
            broken = QStringLiteral("chat over its bound");
        else if (session.channel()->annotations().size() > SessionChannel::kMaxAnnotations)
            broken = QStringLiteral("drawing over its bound");
    }
    session.dispose();
    QCoreApplication::processEvents();
    return broken;
}

}  // namespace kelvo::test
