// The stand-in for an AI agent's bridge, as commands of kelvo-session-peer: the viewer side of an
// agent's attended session. It checks its agent token, asks the server for a session with a
// computer, attaches to it as the viewer (so it answers the host's offers and does the viewer's
// half of the security check), keeps the agent messages the host sends it, and sends its own with
// the ordinary "send" command. The host person's decision with a mode is a command here too.
//   {"cmd": "agentRequest", "token", "deviceId", "mode"}  result: the server's answer
//   {"cmd": "agentFrames"}  result: every "agent.observation" and "agent.receipt" so far
//   {"cmd": "approveAgent", "allow", "mode", "fullMinutes"}  (host)
#include <QHash>

#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_agent.h"
#include "app/session/session_peer.h"
#include "tests/support/server_hooks.h"
#include "toolkit/errors.h"

using namespace kelvo;
using namespace kelvo::app;

namespace kelvo::test {

namespace {

struct Watch {
    RTCDataChannelNative* channel = nullptr;
    Json frames = Json::array();
};

QHash<const RemoteSession*, Watch>& watches() {
    static QHash<const RemoteSession*, Watch> w;
    return w;
}

// Keeps the agent messages of the current main channel, then hands every frame on.
void watch(RemoteSession& s) {
    Watch& w = watches()[&s];
    RTCDataChannelNative* channel = s.peer() ? s.peer()->dataChannel().get() : nullptr;
    if (!channel || channel == w.channel)
        return;
    w.channel = channel;
    auto next = channel->onMessage;
    const RemoteSession* key = &s;
    channel->onMessage = [key, next](const RTCDataChannelMessage& m) {
        if (const auto parsed = parseJson(m.text().toUtf8())) {
            const auto type = getString(*parsed, "type").value_or(QString());
            if (type.startsWith(QLatin1String("agent.")))
                watches()[key].frames.push_back(*parsed);
        }
        if (next)
            next(m);
    };
}

QCoro::Task<Json> request(RemoteSession& s, Json m, QString base) {
    const QByteArray bearer = "Bearer " + getString(m, "token").value_or(QString()).toUtf8();
    const HookAnswer me = callServer(base, "GET", QStringLiteral("/api/agent/v1/me"), std::nullopt,
                                     {{"Authorization", bearer}});
    if (me.status != 200)
        throw Refusal(QStringLiteral("The agent token was refused."));
    const HookAnswer asked = callServer(
        base, "POST", QStringLiteral("/api/agent/v1/sessions"),
        Json{{"deviceId", m.value("deviceId", Json())}, {"mode", m.value("mode", Json("full"))}},
        {{"Authorization", bearer}});
    if (asked.status != 200)
        throw Refusal(QStringLiteral("The session was refused: ") +
                      toQString(dumpJson(asked.body)));
    co_await s.attachAsk(asked.body);
    co_return asked.body;
}

QCoro::Task<Json> approve(RemoteSession& s, Json m) {
    co_await s.approve(getBool(m, "allow").value_or(false),
                       getString(m, "mode").value_or(QStringLiteral("supervised")),
                       int(getInt(m, "fullMinutes").value_or(15)));
    co_return Json();
}

QCoro::Task<Json> frames(RemoteSession& s) {
    watch(s);
    // A copy: handing the stored list itself to co_return would move it away.
    Json kept = watches()[&s].frames;
    co_return kept;
}

}  // namespace

void addAgentSnapshot(Json& state, RemoteSession& s) {
    if (!s.isHost() || s.participant().is_null())
        return;
    state["agentMode"] = toStd(s.agentMode());
    state["agentFullControl"] = s.agentFullControl();
    state["agentLeaseLive"] = s.agentLeaseLive();
    state["agentActionRunning"] = s.agent()->agentActionRunning();
}

// Called after every change of the session, so no frame of a new main channel is missed.
void watchAgentFrames(RemoteSession& s) {
    if (!s.isHost())
        watch(s);
}

std::optional<QCoro::Task<Json>> agentCommand(RemoteSession& s, const QString& cmd, const Json& m,
                                              const QString& base) {
    if (cmd == QLatin1String("agentRequest"))
        return request(s, m, base);
    if (cmd == QLatin1String("agentFrames"))
        return frames(s);
    if (cmd == QLatin1String("approveAgent"))
        return approve(s, m);
    return std::nullopt;
}

}  // namespace kelvo::test
