/*
 * Carries the JSON messages between host and viewer over the main data channel and decides which
 * may be sent, queued and handled. An incoming text is checked and queued by receiveMessage;
 * runQueued drops it if its channel or connection has changed since, packet applies the session's
 * gates, and handle runs the built-in part and then the registered handler. Apart from the session
 * end, outgoing messages pass through send, which discards what it may not send yet, so
 * announceTools has to run again once the security code is confirmed. After close() nothing more
 * is queued or sent.
 */
#include "app/session/session_channel.h"

#include <QLoggingCategory>
#include <cmath>

#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/session_agent.h"
#include "app/session/session_approval.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_ending.h"
#include "app/session/session_peer.h"
#include "app/session/session_texts.h"
#include "app/session/signalling_socket.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"
#include "toolkit/future.h"

// The category starts at warning level, so the debug line drop() writes for each lost message
// appears only when the category is turned up.
Q_LOGGING_CATEGORY(lcSessionChannel, "kelvo.session.channel", QtWarningMsg)

namespace kelvo::app {

namespace {

using Taker = SessionChannel::Taker;

const QString kMainLabel = QStringLiteral("kelvo");
const QString kClipboardPrefix = QStringLiteral("kelvo-clipboard-");
const QString kFilePrefix = QStringLiteral("kelvo-file-");
// The codes handed to refuseAgentAction when an agent's action is turned away before its handler
// runs.
const QString kControlOff = QStringLiteral("CONTROL_OFF");
const QString kBusy = QStringLiteral("BUSY");

// The state-exchange table first (handled whatever the connection state), then the types that
// need a connected peer connection.
const QList<SessionChannel::Rule> kRules = {
    {"clipboard.permission", Taker::Either, true},
    {"input.capabilities", Taker::Viewer, true},
    {"share.state", Taker::Viewer, true},
    {"desktop.availability", Taker::Viewer, true},
    {"media.leg", Taker::Viewer, true},
    {"viewer.capabilities", Taker::Host, true},
    {"display.access", Taker::Viewer, true},
    {"display.available", Taker::Viewer, true},
    {"folder.access", Taker::Viewer, true},

    {"session.action", Taker::Either, false},
    {"input.probe", Taker::Host, false},
    {"input.probe.result", Taker::Viewer, false},
    {"input.unavailable", Taker::Viewer, false},
    {"input.available", Taker::Viewer, false},
    {"control.request", Taker::Host, false},
    {"control.denied", Taker::Viewer, false},
    {"quality.set", Taker::Host, false},
    {"quality.state", Taker::Viewer, false},
    {"display.select", Taker::Host, false},
    {"display.check", Taker::Host, false},
    {"display.request", Taker::Host, false},
    {"display.denied", Taker::Viewer, false},
    {"display.result", Taker::Viewer, false},
    {"folder.request", Taker::Host, false},
    {"folder.result", Taker::Viewer, false},
    {"system.sas", Taker::Host, false},
    {"system.sas.result", Taker::Viewer, false},
    {"clipboard.transfer", Taker::Either, false},
    {"clipboard.request", Taker::Host, false},
    {"clipboard", Taker::Host, false},
    {"call.invite", Taker::Either, false},
    {"call.accept", Taker::Either, false},
    {"call.decline", Taker::Either, false},
    {"call.end", Taker::Either, false},
    {"call.mute", Taker::Either, false},
    {"chat", Taker::Either, false},
    {"input", Taker::Host, false},
    {"input.release", Taker::Host, false},
    {"input.hold", Taker::Host, false},
    {"input.hold.result", Taker::Viewer, false},
    {"agent.observe", Taker::HostWithAgent, false},
    {"agent.action", Taker::HostWithAgent, false},
    {"record.request", Taker::Viewer, false},
    {"record.answer", Taker::Host, false},
    {"record.cancel", Taker::Viewer, false},
    {"record.state", Taker::Viewer, false},
    {"record.stop", Taker::Host, false},
    {"annotation", Taker::Either, false},
    {"annotation.clear", Taker::Either, false},
    {"guide.state", Taker::Viewer, false},
    {"file.offer", Taker::Either, false},
    {"file.accept", Taker::Either, false},
    {"file.receipt", Taker::Either, false},
    {"file.cancel", Taker::Either, false},
};

// What a host may send before its person confirmed the security code.
bool sendableBeforeConfirmation(const QString& type) {
    // packet lets "control.request" in before the confirmation, so its denial must be able to go
    // out then too.
    return type == QLatin1String("agent.receipt") || type == QLatin1String("control.denied") ||
           type == QLatin1String("input.capabilities");
}

// The messages an AI agent's session lets through; with full control also these.
bool agentMayPass(const QString& type, bool fullControl) {
    // Used by packet only when no SessionAgent is there to ask. These types pass in both modes;
    // the ones further down need full control.
    if (type == QLatin1String("agent.observe") || type == QLatin1String("agent.action") ||
        type == QLatin1String("agent.mode-ack"))
        return true;
    if (!fullControl)
        return false;
    return type == QLatin1String("clipboard") || type == QLatin1String("clipboard.transfer") ||
           type == QLatin1String("clipboard.permission") ||
           type == QLatin1String("display.select") || type == QLatin1String("folder.request") ||
           type.startsWith(QLatin1String("file."));
}

bool isPointerMove(const Json& message) {
    return getString(message, "type") == QStringLiteral("input") &&
           getString(message, "action") == QStringLiteral("pointer") &&
           getString(message, "phase") == QStringLiteral("move");
}

bool channelGone(const std::shared_ptr<RTCDataChannelNative>& channel) {
    // A missing channel counts as gone, and so does one that is still closing; one that is
    // connecting does not.
    if (!channel || channel->isClosed())
        return true;
    const auto state = channel->state();
    return state == RTCDataChannelState::Closing || state == RTCDataChannelState::Closed;
}

void closeQuietly(std::shared_ptr<RTCDataChannelNative> channel) {
    // The channel is a parameter, not a capture: parameters are moved into the coroutine's frame,
    // while captures would die with this temporary lambda at the first suspension.
    [](std::shared_ptr<RTCDataChannelNative> c) -> QCoro::Task<> {
        try {
            co_await c->close();
        } catch (...) {
        }
    }(std::move(channel));
}

}  // namespace

// A received message with the state it arrived under, which runQueued compares with the state at
// its turn. The channel is held weakly so that a waiting packet does not keep a replaced channel
// alive; hadChannel tells "no channel then" from "that channel is gone".
struct SessionChannel::Queued {
    Json message;
    std::weak_ptr<RTCDataChannelNative> channel;
    bool hadChannel = false;
    int connectionEpoch = 0;
    int controlGeneration = 0;
};

SessionChannel::SessionChannel(SessionContext& ctx) : ctx_(ctx) {}
SessionChannel::~SessionChannel() = default;

// The result points into the constant table, so it stays valid while the program runs; null means
// the type is unknown.
const SessionChannel::Rule* SessionChannel::rule(std::string_view type) {
    for (const Rule& r : kRules)
        if (r.type == type)
            return &r;
    return nullptr;
}

const QList<SessionChannel::Rule>& SessionChannel::rules() {
    return kRules;
}

QString SessionChannel::dropName(Drop why) {
    switch (why) {
        case Drop::Oversize:
            return QStringLiteral("oversize");
        case Drop::Undecodable:
            return QStringLiteral("undecodable");
        case Drop::NotObject:
            return QStringLiteral("not an object");
        case Drop::NoType:
            return QStringLiteral("no type");
        case Drop::Binary:
            return QStringLiteral("binary");
        case Drop::InputWithoutControl:
            return QStringLiteral("input without control");
        case Drop::BackPressure:
            return QStringLiteral("back-pressure");
        case Drop::Stale:
            return QStringLiteral("stale");
        case Drop::Preview:
            return QStringLiteral("preview");
        case Drop::NotApproved:
            return QStringLiteral("not approved");
        case Drop::SecurityGate:
            return QStringLiteral("security code not confirmed");
        case Drop::AgentFilter:
            return QStringLiteral("agent filter");
        case Drop::NotConnected:
            return QStringLiteral("not connected");
        case Drop::WrongRole:
            return QStringLiteral("wrong role");
        case Drop::UnknownType:
            return QStringLiteral("unknown type");
        case Drop::NoHandler:
            return QStringLiteral("no handler");
        case Drop::HandlerFailed:
            return QStringLiteral("handler failed");
        case Drop::PeerEndIgnored:
            return QStringLiteral("peer end ignored");
    }
    return QString();
}

int SessionChannel::droppedTotal() const {
    int n = 0;
    for (auto it = drops_.cbegin(); it != drops_.cend(); ++it)
        n += it.value();
    return n;
}

void SessionChannel::registerHandler(const QString& type, Handler handler) {
    handlers_.insert(type, std::move(handler));
}

// Both conditions are needed: a channel can still report itself open while the connection is down.
bool SessionChannel::ready() const {
    const auto& channel = ctx_.peer ? ctx_.peer->dataChannel() : nullptr;
    return ctx_.connected && channel && channel->state() == RTCDataChannelState::Open;
}

void SessionChannel::drop(Drop why, const QString& type) {
    // A reason seen for the first time starts from zero, and droppedTotal adds up all reasons.
    drops_[int(why)] += 1;
    qCDebug(lcSessionChannel) << "dropped" << type << "(" << dropName(why) << ")";
}

// Like drop, but an agent waiting for the outcome of an action also gets a code. Other message
// types are dropped without an answer.
void SessionChannel::refuse(const Json& message, const QString& code, Drop why) {
    const QString type = getString(message, "type").value_or(QString());
    drop(why, type);
    if (type == QLatin1String("agent.action") && refuseAgentAction)
        refuseAgentAction(message, code);
}

void SessionChannel::incomingChannel(std::shared_ptr<RTCDataChannelNative> channel) {
    if (!channel)
        return;
    // A channel that comes too late is closed, not just ignored, so the peer does not go on using
    // it.
    if (closed_ || ctx_.over()) {
        closeQuietly(std::move(channel));
        return;
    }
    const QString label = channel->label();
    if (label == kMainLabel) {
        // A host takes no main channel from its peer; it makes its own in replaceData. A viewer
        // takes its first one, and a later one only if the host announced controlRecovery and the
        // current channel is gone. In other cases the new channel is closed at the end.
        const auto& current = ctx_.peer->dataChannel();
        // A host that replaces its closed channel (its ICE restart moves the channel to a new
        // association) sends a new one under the same label: the session goes on over it.
        if (!ctx_.isHost && (!current || (peerControlRecovery_ && channelGone(current)))) {
            bindData(std::move(channel));
            return;
        }
    }
    // Clipboard item and file channels belong to services that take them by their labels; until
    // one claims a label, such a channel is closed like any other.
    if (label != kMainLabel && claimChannel && claimChannel(channel))
        return;
    closeQuietly(std::move(channel));
}

void SessionChannel::bindData(std::shared_ptr<RTCDataChannelNative> channel) {
    if (!channel || !ctx_.peer)
        return;
    // Set before the callbacks: they compare their channel with this one and ignore events from
    // any other, so a replaced channel falls silent by itself.
    ctx_.peer->setDataChannel(channel);
    ++bindings_;
    // Whatever the path looked like over the channel before, the new one is probed afresh.
    if (ctx_.control)
        ctx_.control->resetProbe();
    // The callbacks are stored in the channel, so a shared pointer in them would make the channel
    // own itself and never be freed.
    const std::weak_ptr<RTCDataChannelNative> weak = channel;
    // The channel may outlive the session by a send still in flight.
    const LifetimeToken alive = ctx_.lifetime.token();
    channel->onMessage = [this, weak, alive](const RTCDataChannelMessage& m) {
        const auto c = weak.lock();
        // alive comes first, because without the session "this" may not be used at all.
        if (!alive || !c || c != ctx_.peer->dataChannel())
            return;
        if (m.isBinary()) {
            drop(Drop::Binary, QString());
            return;
        }
        receiveMessage(m.text());
    };
    channel->onDataChannelState = [this, weak, alive](RTCDataChannelState) {
        const auto c = weak.lock();
        if (!alive || !c || c != ctx_.peer->dataChannel())
            return;
        onChannelState(c);
    };
    // The channel may already be open when it is bound, and then no state change would follow to
    // announce the tools.
    announceTools();
    if (ctx_.notify)
        ctx_.notify();
}

void SessionChannel::onChannelState(const std::shared_ptr<RTCDataChannelNative>& channel) {
    if (closed_)
        return;
    if (channel->state() == RTCDataChannelState::Closed && !ctx_.ended) {
        // A probe that went out over this channel can never be answered.
        ctx_.control->forgetProbe();
        // Whatever the viewer held pressed is let go with the channel that carried it.
        if (ctx_.isHost && ctx_.control->control())
            ctx_.control->releasePressedInput();
        // The control path decides what mends it: the host replaces the channel within its retry
        // slot, the viewer asks for a new route. A close alone never makes a new channel, so a
        // replacement the viewer turns away is not made again at once.
        ctx_.control->checkControlPath(ctx_.uptimeMs());
    }
    announceTools();
    if (ctx_.notify)
        ctx_.notify();
}

// Replaces the host's main channel on the same peer connection. A failed attempt leaves the old
// channel in place, and the caller may try again.
QCoro::Task<> SessionChannel::replaceData(std::shared_ptr<RTCDataChannelNative> old) {
    const LifetimeToken alive = ctx_.lifetime.token();
    RTCPeerConnectionNative* const connection = ctx_.peer->peerConnection();
    if (!ctx_.isHost || !connection || replacingData_ || closed_)
        co_return;
    // Blocks a second replacement while this one waits; it is cleared below after success and
    // failure alike.
    replacingData_ = true;
    std::shared_ptr<RTCDataChannelNative> fresh;
    try {
        const QString label = kMainLabel;
        const RTCDataChannelInit init;
        fresh = co_await connection->createDataChannel(label, init);
    } catch (...) {
    }
    if (!alive)
        co_return;
    replacingData_ = false;
    if (!fresh)
        co_return;
    // While the channel was being made, the session may have ended, or another channel or
    // connection may have taken over. Binding the new one then would push out the current one, so
    // it is closed instead.
    if (ctx_.over() || closed_ || ctx_.peer->dataChannel() != old ||
        ctx_.peer->peerConnection() != connection) {
        closeQuietly(std::move(fresh));
        co_return;
    }
    bindData(std::move(fresh));
}

void SessionChannel::announceTools() {
    const bool nowReady = ready();
    // Only the step from ready to not ready raises the epoch. Packets queued before the loss carry
    // the older number, so runQueued drops them as stale even if the same channel becomes ready
    // again.
    if (wasReady_ && !nowReady)
        ++connectionEpoch_;
    wasReady_ = nowReady;
    // Called on every pass, not only on a change, so the listener must cope with the same value
    // twice.
    if (readyChanged && !closed_)
        readyChanged(nowReady);
    if (ctx_.preview || closed_ || !nowReady)
        return;
    if (ctx_.isHost) {
        // While the session capabilities load, their end announces.
        if (!inputCapabilitiesPending || !inputCapabilitiesPending())
            announceInputCapabilities();
    } else {
        // The host reads controlRecovery in packet and the two numbers in builtIn, where only the
        // value 1 switches a feature on.
        send(Json{{"type", "viewer.capabilities"},
                  {"mediaLeg", 1},
                  {"sessionActions", 1},
                  {"controlRecovery", true}});
    }
    // By index: an announcement may add another.
    for (qsizetype i = 0; i < announcements_.size(); ++i)
        announcements_[i]();
}

void SessionChannel::announceInputCapabilities() {
    if (!ctx_.isHost || ctx_.preview || closed_ || !ready())
        return;
    Json capabilities{{"type", "input.capabilities"},
                      {"platform", toStd(NativeHost::platform())},
                      {"text", NativeHost::canTypeText()},
                      {"secureAttention", false},
                      {"keyChords", true},
                      {"controlRecovery", true}};
    if (addInputCapabilities)
        addInputCapabilities(capabilities);
    send(capabilities);
}

void SessionChannel::receiveMessage(const QString& text) {
    if (closed_)
        return;
    // Checked before parsing, so an oversized text costs no parse. The limit is in UTF-16 units,
    // not bytes: a character outside the basic plane counts as two.
    if (text.size() > kMaxTextUnits) {
        drop(Drop::Oversize, QString());
        return;
    }
    std::optional<Json> parsed = parseJson(text.toUtf8());
    if (!parsed) {
        drop(Drop::Undecodable, QString());
        return;
    }
    if (!parsed->is_object()) {
        drop(Drop::NotObject, QString());
        return;
    }
    Json message = std::move(*parsed);
    const auto type = getString(message, "type");
    if (!type) {
        drop(Drop::NoType, QString());
        return;
    }
    // The peer's end skips the queue, so neither a full queue nor a slow handler can hold it up.
    if (receivePeerEnd(message))
        return;
    // Input that could not be used is dropped before it takes a place in the queue.
    if (ctx_.isHost && *type == QLatin1String("input") &&
        (!ctx_.control->control() || ctx_.control->inputIssue())) {
        drop(Drop::InputWithoutControl, *type);
        return;
    }
    if (!roomFor(message)) {
        refuse(message, kBusy, Drop::BackPressure);
        return;
    }
    auto entry = std::make_shared<Queued>();
    entry->message = std::move(message);
    entry->channel = ctx_.peer->dataChannel();
    entry->hadChannel = ctx_.peer->dataChannel() != nullptr;
    entry->connectionEpoch = connectionEpoch_;
    // Input belongs to the control grant it arrived under. If control is taken away and given
    // again while it waits, the number differs and runQueued drops it.
    entry->controlGeneration = ctx_.control->controlGeneration();
    // Counted down at the end of runQueued, so the packet being handled still counts towards the
    // limits in roomFor.
    ++queuedPackets_;
    packetQueue_.enqueue([this, entry]() { return runQueued(entry); });
}

// Overload is met in two steps. From kShedFrom on, only annotations and pointer moves are turned
// away; key presses, clicks and chat still get in. From kRefuseFrom on, everything is refused.
bool SessionChannel::roomFor(const Json& message) const {
    if (queuedPackets_ < kShedFrom)
        return true;
    if (queuedPackets_ >= kRefuseFrom)
        return false;
    return getString(message, "type") != QStringLiteral("annotation") && !isPointerMove(message);
}

QCoro::Task<> SessionChannel::runQueued(std::shared_ptr<Queued> entry) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const QString type = getString(entry->message, "type").value_or(QString());
    const auto current = ctx_.peer->dataChannel();
    // An expired weak pointer and a missing current channel are both null and would compare equal,
    // so the extra test for current keeps that case stale.
    const bool sameChannel =
        entry->hadChannel ? entry->channel.lock() == current && current : current == nullptr;
    bool stale = closed_ || !sameChannel || entry->connectionEpoch != connectionEpoch_;
    // Only input depends on the control grant; a chat line queued before a change of control is
    // still delivered.
    if (ctx_.isHost && type == QLatin1String("input") &&
        entry->controlGeneration != ctx_.control->controlGeneration())
        stale = true;
    if (stale) {
        drop(Drop::Stale, type);
    } else {
        std::optional<QString> failure;
        try {
            co_await packet(std::move(entry->message));
        } catch (...) {
            // Only the text is taken here. The counters and the context wait until alive has been
            // tested, because the handler may have outlived the session.
            failure = exceptionText(std::current_exception());
        }
        if (!alive)
            co_return;
        if (failure) {
            drop(Drop::HandlerFailed, type);
            // A failure in a session that is already over would only cover its final state, so it
            // is counted but not reported.
            if (!ctx_.ended && !ctx_.terminal())
                ctx_.fail(*failure);
        }
    }
    queuedPackets_ = qMax(0, queuedPackets_ - 1);
}

// Runs one message through the gates in order: preview, approval, security code, agent filter,
// known type, connection. The first gate that fails records its reason and stops the message. The
// order decides which reason is counted and whether an agent's action is refused with a code.
QCoro::Task<> SessionChannel::packet(Json message) {
    const QString type = getString(message, "type").value_or(QString());
    if (receivePeerEnd(message))
        co_return;
    if (ctx_.preview) {
        drop(Drop::Preview, type);
        co_return;
    }
    if (!ctx_.approved || ctx_.ended || ctx_.terminal()) {
        refuse(message, kControlOff, Drop::NotApproved);
        co_return;
    }
    // Read ahead of the security-code gate, which refuses this message while the code is
    // unconfirmed, so the flag is recorded even then.
    if (ctx_.isHost && type == QLatin1String("viewer.capabilities"))
        peerControlRecovery_ = getBool(message, "controlRecovery") == true;
    if (ctx_.isHost && ctx_.verification && !ctx_.verification->confirmed() &&
        type != QLatin1String("control.request")) {
        refuse(message, kControlOff, Drop::SecurityGate);
        co_return;
    }
    // For a person's session the participant is null and this filter does not apply. For an agent
    // SessionAgent decides, or without one the mode kept by SessionApproval.
    if (ctx_.isHost && !ctx_.approval->participant().is_null() &&
        !(ctx_.agent ? ctx_.agent->mayUse(type)
                     : agentMayPass(type, ctx_.approval->agentMode() == QLatin1String("full")))) {
        drop(Drop::AgentFilter, type);
        co_return;
    }
    const std::string typeText = toStd(type);
    // A type has to be in kRules to get further; registering a handler alone does not make it
    // reachable.
    const Rule* r = rule(typeText);
    if (!r) {
        drop(Drop::UnknownType, type);
        co_return;
    }
    // State-exchange types are taken before the connection is up: "share.state" passes here while
    // "chat" is turned away.
    if (!r->stateExchange && !ctx_.connected) {
        refuse(message, kControlOff, Drop::NotConnected);
        co_return;
    }
    co_await handle(*r, type, std::move(message));
}

QCoro::Task<> SessionChannel::handle(const Rule& r, const QString& type, Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const bool hasAgent = ctx_.isHost && !ctx_.approval->participant().is_null();
    // An "agent.action" sent to a host whose viewer is a person fails here as a wrong role.
    const bool taken = r.takenBy == Taker::Either || (r.takenBy == Taker::Host && ctx_.isHost) ||
                       (r.takenBy == Taker::Viewer && !ctx_.isHost) ||
                       (r.takenBy == Taker::HostWithAgent && hasAgent);
    if (!taken) {
        drop(Drop::WrongRole, type);
        co_return;
    }
    bool changed = false;
    // The built-in part and a registered handler can both serve a type. The built-in part runs
    // first, so the handler already finds the new state.
    const bool own = builtIn(type, message, &changed);
    const auto handler = handlers_.constFind(type);
    if (!own && handler == handlers_.constEnd()) {
        drop(Drop::NoHandler, type);
        co_return;
    }
    ++dispatched_;
    if (onDispatch)
        onDispatch(type);
    if (handler != handlers_.constEnd()) {
        // A copy: a handler may register another while it runs.
        const Handler run = handler.value();
        co_await run(std::move(message));
        if (!alive)
            co_return;
    }
    // The handler may have ended the session while it ran.
    if (ctx_.ended)
        co_return;
    // State-exchange handlers and the probe's result tell the listeners themselves when they
    // changed something; the session actions and the probe always do.
    const bool selfNotifying = r.stateExchange || type == QLatin1String("session.action") ||
                               type == QLatin1String("input.probe") ||
                               type == QLatin1String("input.probe.result");
    // "chat" tells the listeners each time. "input.capabilities" is a state exchange and tells
    // them only through changed, which stays false when the platform is unknown.
    if ((!selfNotifying || changed) && ctx_.notify)
        ctx_.notify();
}

// True means the type is handled here, even if the content was ignored, so a bad chat line is not
// counted as having no handler.
bool SessionChannel::builtIn(const QString& type, const Json& message, bool* changed) {
    if (type == QLatin1String("viewer.capabilities")) {
        peerSessionActions_ = getInt(message, "sessionActions") == 1;
        peerMediaLeg_ = getInt(message, "mediaLeg") == 1;
        return true;
    }
    if (type == QLatin1String("input.capabilities")) {
        const QString platform = getString(message, "platform").value_or(QString());
        if (platform != QLatin1String("windows") && platform != QLatin1String("macos") &&
            platform != QLatin1String("android") && platform != QLatin1String("linux"))
            return true;  // the whole message is ignored
        // A missing or non-boolean value compares unequal to true and so switches recovery off.
        peerControlRecovery_ = getBool(message, "controlRecovery") == true;
        *changed = true;
        return true;
    }
    if (type == QLatin1String("chat")) {
        takeChat(message);
        return true;
    }
    if (type == QLatin1String("annotation")) {
        takeAnnotation(message);
        return true;
    }
    if (type == QLatin1String("annotation.clear")) {
        annotations_.clear();
        return true;
    }
    if (type == QLatin1String("guide.state")) {
        peerGuideVisible_ = getBool(message, "visible") == true;
        return true;
    }
    return false;
}

void SessionChannel::takeChat(const Json& message) {
    const auto text = getString(message, "text");
    if (!text || text->size() > kMaxChatUnits)
        return;
    // false marks the line as the peer's; message() adds this side's own lines with true and
    // leaves the unread count alone.
    chat_.append(ChatEntry{*text, false, ctx_.clock.now().toLocalTime()});
    ++unreadChat_;
    while (chat_.size() > kMaxChatEntries)
        chat_.removeFirst();
}

void SessionChannel::takeAnnotation(const Json& message) {
    const auto x = getNumber(message, "x");
    const auto y = getNumber(message, "y");
    // Both ends are allowed: (0.5, 1.0) is kept and (0.5, 1.2) ignored. One bad coordinate drops
    // the whole point.
    auto inRange = [](const std::optional<double>& v) {
        return v && std::isfinite(*v) && *v >= 0.0 && *v <= 1.0;
    };
    if (!inRange(x) || !inRange(y))
        return;
    annotations_.append({*x, *y});
    // The oldest points go first, so a long drawing loses its beginning and not its latest
    // strokes.
    while (annotations_.size() > kMaxAnnotations)
        annotations_.removeFirst();
}

void SessionChannel::appendAnnotation(double x, double y) {
    annotations_.append({x, y});
    while (annotations_.size() > kMaxAnnotations)
        annotations_.removeFirst();
}

void SessionChannel::send(const Json& message) {
    if (ctx_.preview || closed_)
        return;
    const QString type = getString(message, "type").value_or(QString());
    if (!ctx_.isHost && type == QLatin1String("input")) {
        // The canSendInput hook, when set, replaces the plain control check instead of adding to
        // it.
        const bool allowed = canSendInput ? canSendInput() : ctx_.control->control();
        if (!allowed)
            return;
        if (tagInput) {
            const Json tagged = tagInput(message);
            if (ready())
                sendText(ctx_.peer->dataChannel(), toQString(dumpJson(tagged)));
            // Leaving early skips only the host's security-code rule below, which does not concern
            // a viewer.
            return;
        }
    }
    // Held back means discarded, not queued: whoever needs the message out must send it again
    // after the confirmation, as confirmSharePeer does through announceTools.
    if (ctx_.isHost && ctx_.verification && !ctx_.verification->confirmed() &&
        !sendableBeforeConfirmation(type))
        return;
    if (!ready())
        return;
    sendText(ctx_.peer->dataChannel(), toQString(dumpJson(message)));
}

// Takes the channel by value, so it lives until the send is done, and a failure is reported for
// that channel even if another has been bound since.
QCoro::Task<> SessionChannel::sendText(std::shared_ptr<RTCDataChannelNative> channel,
                                       QString text) {
    const LifetimeToken alive = ctx_.lifetime.token();
    try {
        co_await channel->send(RTCDataChannelMessage::fromText(std::move(text)));
    } catch (...) {
        // A refused send is silent; on a controlling viewer it starts the control path's clock.
        if (alive && !closed_)
            ctx_.control->sendFailed(channel);
    }
}

bool SessionChannel::message(const QString& raw) {
    // Trimmed first, so spaces around the text do not count towards the limit and a text of spaces
    // alone is refused.
    const QString text = raw.trimmed();
    if (text.isEmpty() || text.size() > kMaxChatUnits || !ready() || ctx_.preview || closed_)
        return false;
    // Until the host's person confirmed the security code the send rules keep chat on this side:
    // the message is refused where the person can see it, never listed as sent.
    if (ctx_.isHost && ctx_.verification && !ctx_.verification->confirmed()) {
        chatRefused_ = true;
        if (ctx_.notify)
            ctx_.notify();
        return false;
    }
    chatRefused_ = false;
    send(Json{{"type", "chat"}, {"text", toStd(text)}});
    // Listed as soon as the text is handed over; delivery is not awaited, and a send that fails
    // later does not remove the line.
    chat_.append(ChatEntry{text, true, ctx_.clock.now().toLocalTime()});
    while (chat_.size() > kMaxChatEntries)
        chat_.removeFirst();
    if (ctx_.notify)
        ctx_.notify();
    return true;
}

// chatRefused_ stays set until the next accepted message, so the confirmation is tested again here
// and the notice goes away as soon as the code is confirmed.
QString SessionChannel::chatNotice() const {
    const bool stillUnconfirmed =
        ctx_.isHost && ctx_.verification && !ctx_.verification->confirmed();
    return chatRefused_ && stillUnconfirmed ? session_text::kChatNeedsConfirmedCode : QString();
}

// Holds for both directions: a host with an unconfirmed code neither sends an end to its peer nor
// obeys one from it.
bool SessionChannel::canExchangeSessionEnd() const {
    if (!ready() || !ctx_.approved)
        return false;
    return !ctx_.isHost || !ctx_.verification || ctx_.verification->confirmed();
}

// True means the message was a "session.end", whether or not it was obeyed, and the caller must
// not handle it further.
bool SessionChannel::receivePeerEnd(const Json& message) {
    if (getString(message, "type") != QStringLiteral("session.end"))
        return false;
    if (!canExchangeSessionEnd() || ctx_.ended) {
        drop(Drop::PeerEndIgnored, QStringLiteral("session.end"));
        return true;
    }
    if (!ctx_.terminal()) {
        // The server is told over signalling and through requestSessionEnd as well, without asking
        // whether the socket is up.
        ctx_.signalling->signal(Json{{"type", "end"}});
        ctx_.ending->requestSessionEnd();
        ctx_.ending->endFromService(std::nullopt);
    }
    return true;
}

// Tells the peer that the session ends and waits until the send is done or kPeerEndWaitMs have
// passed, so a stuck channel cannot hold up the ending.
QCoro::Task<> SessionChannel::sendPeerEnd() {
    const LifetimeToken alive = ctx_.lifetime.token();
    // Decided now, before the end marks the session ended.
    if (!canExchangeSessionEnd())
        co_return;
    const std::shared_ptr<RTCDataChannelNative> channel = ctx_.peer->dataChannel();
    Promise<void> settled;
    Future<void> done = settled.future();
    // The timer and the send below resolve the same promise, and whichever comes first ends the
    // wait.
    Timer limit = ctx_.clock.singleShot(kPeerEndWaitMs, [settled]() mutable { settled.resolve(); });
    // Sent straight to the channel, not through send. Channel and promise are parameters, so they
    // stay alive in the coroutine's frame if the time limit ends the wait first.
    [](std::shared_ptr<RTCDataChannelNative> c, Promise<void> p) -> QCoro::Task<> {
        try {
            co_await c->send(
                RTCDataChannelMessage::fromText(QStringLiteral(R"({"type":"session.end"})")));
        } catch (...) {
        }
        p.resolve();
    }(channel, settled);
    co_await done;
    Q_UNUSED(alive);
}

// Waiting packets are discarded, and one that still reaches runQueued is dropped as stale because
// of closed_. The listeners of readyChanged are not told.
void SessionChannel::close() {
    closed_ = true;
    packetQueue_.clear();
    wasReady_ = false;
}

}  // namespace kelvo::app
