#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/session/serial_queue.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;
class RTCDataChannelNative;

// The main data channel "kelvo" between host and viewer: which channels the peer may open, the
// ordered receive queue with its back-pressure, the dispatch of each message to the family that
// owns it, the send rules, the chat, the drawing points and the peer's end message. Every message
// is one JSON object with a "type", sent as one text frame.
//
// A message that this side may not take now is dropped without an answer and counted in the
// session's log (`dropped`); only an AI agent's action is answered, by the agent's part.
class SessionChannel {
public:
    static constexpr qsizetype kMaxTextUnits = 40'000;
    // From this many pending messages pointer moves and drawing points are shed; from the second
    // everything is refused.
    static constexpr int kShedFrom = 256;
    static constexpr int kRefuseFrom = 2048;
    static constexpr qsizetype kMaxChatUnits = 2000;
    static constexpr int kMaxChatEntries = 500;
    static constexpr int kMaxAnnotations = 300;
    static constexpr qint64 kPeerEndWaitMs = 750;

    // Who takes a message type.
    enum class Taker { Host, Viewer, Either, HostWithAgent };
    struct Rule {
        std::string_view type;
        Taker takenBy;
        bool stateExchange;  // handled whatever the connection state
    };
    // The two dispatch tables, as data; none for a type neither names.
    static const Rule* rule(std::string_view type);
    static const QList<Rule>& rules();

    // Why a message was not handed to a handler; the keys of the log.
    enum class Drop {
        Oversize,
        Undecodable,
        NotObject,
        NoType,
        Binary,
        InputWithoutControl,
        BackPressure,
        Stale,
        Preview,
        NotApproved,
        SecurityGate,
        AgentFilter,
        NotConnected,
        WrongRole,
        UnknownType,
        NoHandler,
        HandlerFailed,
        PeerEndIgnored,
    };
    static QString dropName(Drop why);

    struct ChatEntry {
        QString text;
        bool mine = false;
        QDateTime at;
    };

    using Handler = std::function<QCoro::Task<>(Json message)>;

    explicit SessionChannel(SessionContext& ctx);
    ~SessionChannel();

    // The family that owns a type hands its handler in here; a later registration replaces an
    // earlier one. Types no table names are never dispatched.
    void registerHandler(const QString& type, Handler handler);

    // An AI agent's refused "agent.action" gets its receipt from the agent's part; without one
    // the message is only dropped.
    std::function<void(const Json& message, const QString& code)> refuseAgentAction;
    // The viewer's input gate; without one, input goes out while control is on.
    std::function<bool()> canSendInput;
    // Announcements other families add to the host's or viewer's list when the channel is ready:
    // every one added is made, in the order added.
    void addAnnouncement(std::function<void()> announce) {
        announcements_.append(std::move(announce));
    }
    // Told the main channel's readiness on every state change (the session actions).
    std::function<void(bool ready)> readyChanged;
    // Adds its keys to the host's "input.capabilities".
    std::function<void(Json& message)> addInputCapabilities;
    // True while the keys above are being loaded; their load announces when it ends.
    std::function<bool()> inputCapabilitiesPending;
    // Rewrites each "input" message a viewer sends (the hold and focus tags).
    std::function<Json(Json message)> tagInput;

    // A service that takes channels the peer opens by their labels; true when it took this one.
    std::function<bool(const std::shared_ptr<RTCDataChannelNative>&)> claimChannel;

    // A channel the peer opened (the peer connection's data-channel callback).
    void incomingChannel(std::shared_ptr<RTCDataChannelNative> channel);
    // Makes a channel the main channel.
    void bindData(std::shared_ptr<RTCDataChannelNative> channel);
    // The host's new "kelvo" channel for `old`, a main channel that closed while the connection
    // stayed up; the viewer takes it as it takes the one an ICE restart brings. Nothing without
    // a connection or while a replacement runs; failures are ignored.
    QCoro::Task<> replaceData(std::shared_ptr<RTCDataChannelNative> old);
    bool replacingData() const { return replacingData_; }
    // How many channels were made the main channel so far (the first one and every replacement).
    int bindings() const { return bindings_; }
    // One received text frame of the main channel.
    void receiveMessage(const QString& text);
    // Sends one message under the send rules; never fails, never waits.
    void send(const Json& message);
    // Sends a chat message; false when it was not sent (empty, too long, not ready, or held
    // back on a host whose security code is unconfirmed), and then no entry is listed.
    bool message(const QString& text);
    // Why the last chat message was refused, while that still holds (the sentence the screen
    // translates); empty otherwise.
    QString chatNotice() const;

    // The peer's end message.
    bool canExchangeSessionEnd() const;
    // Answers whether the message was "session.end" (and acts on it when it may).
    bool receivePeerEnd(const Json& message);
    // Writes {"type":"session.end"} to the main channel and waits at most 750 ms for it.
    QCoro::Task<> sendPeerEnd();

    // What the current state is worth announcing (on binding and every state change).
    void announceTools();
    // The host's "input.capabilities" alone (after its session capabilities were loaded anew).
    void announceInputCapabilities();

    // Peer connected and main channel open.
    bool ready() const;
    int queuedPackets() const { return queuedPackets_; }
    bool peerControlRecovery() const { return peerControlRecovery_; }
    bool peerSessionActions() const { return peerSessionActions_; }
    bool peerMediaLeg() const { return peerMediaLeg_; }
    const QList<ChatEntry>& chat() const { return chat_; }
    int unreadChat() const { return unreadChat_; }
    void setUnreadChat(int n) { unreadChat_ = qMax(0, n); }
    const QList<QPair<double, double>>& annotations() const { return annotations_; }
    // A point of this side's own drawing (already within 0..1), kept under the same cap.
    void appendAnnotation(double x, double y);
    void clearAnnotations() { annotations_.clear(); }
    bool peerGuideVisible() const { return peerGuideVisible_; }
    // Grows each time the main channel stops being ready: queued work of an older one is stale.
    int connectionEpoch() const { return connectionEpoch_; }

    // The session's log of what the channel did not take, by reason, and what it dispatched.
    int dropped(Drop why) const { return drops_.value(int(why)); }
    int droppedTotal() const;
    int dispatched() const { return dispatched_; }

    // The cleanup: no more messages are handled; queued ones are dropped.
    void close();

private:
    QList<std::function<void()>> announcements_;
    struct Queued;
    void onChannelState(const std::shared_ptr<RTCDataChannelNative>& channel);
    bool roomFor(const Json& message) const;
    void refuse(const Json& message, const QString& code, Drop why);
    void drop(Drop why, const QString& type);
    QCoro::Task<> runQueued(std::shared_ptr<Queued> entry);
    QCoro::Task<> packet(Json message);
    QCoro::Task<> handle(const Rule& rule, const QString& type, Json message);
    bool builtIn(const QString& type, const Json& message, bool* changed);
    void takeChat(const Json& message);
    void takeAnnotation(const Json& message);
    QCoro::Task<> sendText(std::shared_ptr<RTCDataChannelNative> channel, QString text);

    SessionContext& ctx_;
    QHash<QString, Handler> handlers_;
    SerialQueue packetQueue_;
    int queuedPackets_ = 0;
    bool peerControlRecovery_ = false;
    bool replacingData_ = false;
    int bindings_ = 0;
    bool peerSessionActions_ = false;
    bool peerMediaLeg_ = false;
    QList<ChatEntry> chat_;
    int unreadChat_ = 0;
    bool chatRefused_ = false;
    QList<QPair<double, double>> annotations_;
    bool peerGuideVisible_ = false;
    int connectionEpoch_ = 0;
    bool wasReady_ = false;
    bool closed_ = false;
    QHash<int, int> drops_;
    int dispatched_ = 0;
};

}  // namespace kelvo::app
