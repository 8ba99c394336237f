/*
 * Owns the parts of one remote session, on the host or the viewing side, and joins them through
 * the shared context ctx_. The constructor builds the parts, publishes their pointers in ctx_ and
 * connects their callbacks. Server messages then enter at handleSignal, which passes them to the
 * part concerned and, where state may have changed, calls _notify to update the parts and the
 * listeners. Many public methods simply forward to a part. Coroutines that wait must check the
 * context's lifetime before touching the session again, because the destructor ends it.
 */
#include "app/session/remote_session.h"

#include <QUrl>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/session_agent.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_ending.h"
#include "app/session/session_input.h"
#include "app/session/session_media_leg.h"
#include "app/session/session_peer.h"
#include "app/session/session_recovery.h"
#include "app/session/session_sharing.h"
#include "app/session/signalling_socket.h"
#include "app/session_services/session_actions.h"
#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_clipboard_actions.h"
#include "app/session_services/session_folders.h"
#include "app/session_services/session_modifier_holds.h"
#include "app/session_services/session_transfers.h"

namespace kelvo::app {

using namespace session_text;

namespace {
// Gives the plain packet handler the task type that the channel expects. The session is a
// parameter rather than a lambda capture, so it is copied into the coroutine frame and does not
// depend on the closure staying alive.
QCoro::Task<> takeSharePacket(RemoteSession* session, Json message) {
    session->_peerSharePacket(message);
    co_return;
}
}  // namespace

RemoteSession::RemoteSession(Api& api, bool isHost, Options options, Clock& clock, QObject* parent)
    : Observable(parent),
      ctx_(api, clock, isHost, options),
      renderer_(std::make_unique<RTCVideoRenderer>()),
      signalling_(std::make_unique<SignallingSocket>(ctx_)),
      approval_(std::make_unique<SessionApproval>(ctx_)),
      control_(std::make_unique<SessionControl>(ctx_)),
      ending_(std::make_unique<SessionEnding>(ctx_)) {
    // These pointers do not own anything; the unique_ptr members do. Each is set once its part
    // exists, so a part's constructor can rely only on the pointers set before it.
    ctx_.renderer = renderer_.get();
    ctx_.signalling = signalling_.get();
    ctx_.approval = approval_.get();
    ctx_.control = control_.get();
    ctx_.ending = ending_.get();
    peer_ = std::make_unique<SessionPeer>(ctx_);
    ctx_.peer = peer_.get();
    sharing_ = std::make_unique<SessionSharing>(ctx_);
    channel_ = std::make_unique<SessionChannel>(ctx_);
    ctx_.channel = channel_.get();
    recovery_ = std::make_unique<SessionRecovery>(ctx_);
    ctx_.recovery = recovery_.get();
    // The peer part knows nothing of the channel or recovery parts; these callbacks connect them.
    // They look the members up when called, and both targets have been built by this point.
    peer_->onChannel = [this](std::shared_ptr<RTCDataChannelNative> c) {
        channel_->bindData(std::move(c));
    };
    peer_->onIncomingChannel = [this](std::shared_ptr<RTCDataChannelNative> c) {
        channel_->incomingChannel(std::move(c));
    };
    peer_->onConnectionState = [this](RTCPeerConnectionState state) {
        recovery_->handleConnectionState(state);
    };
    mediaLeg_ = std::make_unique<SessionMediaLeg>(ctx_);
    ctx_.mediaLeg = mediaLeg_.get();
    peerView_ = std::make_unique<SessionPeerView>(ctx_);
    ctx_.peerView = peerView_.get();
    // The main channel hands these two to the parts that follow a phone host's leg and the
    // host's sharing.
    channel_->registerHandler(QStringLiteral("media.leg"), [this](Json message) {
        return _mediaLegAnnounced(std::move(message));
    });
    channel_->registerHandler(QStringLiteral("share.state"), [this](Json message) {
        return takeSharePacket(this, std::move(message));
    });
    peerView_->announceCapabilities = [this] { channel_->announceTools(); };
    // A new stream brings tracks with their own enabled state, so the mute choice has to be
    // applied again whenever the source changes. Passing this as the context object ends the
    // connection with the session.
    connect(renderer_.get(), &RTCVideoRenderer::srcObjectChanged, this,
            [this]() { applySharedAudio(); });
    wireServices();
    wireFiles();
    wireClipboard();
    // Control, remote input and display switching take their messages from the main channel.
    ctx_.sharing = sharing_.get();
    control_->attachChannel();
    input_ = std::make_unique<SessionInput>(ctx_);
    ctx_.input = input_.get();
    displays_ = std::make_unique<SessionDisplays>(ctx_);
    ctx_.displays = displays_.get();
    sharing_->onLayoutChanged = [this] { displays_->announceDisplays(); };
    // The display list goes out before the count, and channelReady() runs only after both.
    channel_->addAnnouncement([this] {
        displays_->announceDisplays();
        displays_->announceDisplayCount();
        displays_->channelReady();
    });
    // The figures themselves are ignored here; their arrival serves as the recurring tick for the
    // two control checks.
    peer_->addStatsListener([this](const QList<StatsReport>&) {
        control_->checkControlService();
        control_->checkControlPath(ctx_.uptimeMs());
    });
    wireAgent();
    // _notify tests actions_ and agent_ before use but not peerView_, so this hook may be set only
    // after peerView_ has been built.
    ctx_.notify = [this]() { _notify(); };
    wireActions();
    wireClipboardActions();
    // Connected last because handleSignal uses the agent, recovery, media leg and other parts
    // without testing that they exist.
    signalling_->handler = [this](Json message) { return handleSignal(std::move(message)); };
}

RemoteSession::~RemoteSession() {
    // Every coroutine of the session's parts stops at its next check from here on.
    ctx_.lifetime.end();
    ctx_.disposed = true;
    // Emptied before the socket is closed, so that nothing set off by the close can run _notify on
    // a half-destroyed session.
    ctx_.notify = nullptr;
    signalling_->close();
}

// The session's own parts are brought up to date first, so listeners called by notify() at the end
// read settled state. After disposal the parts are still told, but the listeners are not.
void RemoteSession::_notify() {
    if (actions_)
        actions_->sessionChanged();
    peerView_->noteNotified();
    if (agent_)
        agent_->sessionChanged();
    clipboardStateChanged();
    // Nothing here records that the files were already ended, so endFiles() runs on every
    // notification once the session is over.
    if (ctx_.over())
        endFiles();
    if (!ctx_.disposed)
        notify();
}

void RemoteSession::_fail(const std::exception_ptr& failure) {
    ctx_.fail(failure);
}

bool RemoteSession::ready() const {
    return channel_->ready();
}

// The keys text, mine and at are what the reader of the list depends on; renaming one breaks it
// without a compile error.
QVariantList RemoteSession::chatList() const {
    QVariantList list;
    for (const auto& entry : channel_->chat())
        list.append(QVariantMap{{QStringLiteral("text"), entry.text},
                                {QStringLiteral("mine"), entry.mine},
                                {QStringLiteral("at"), entry.at}});
    return list;
}

int RemoteSession::unreadChat() const {
    return channel_->unreadChat();
}

void RemoteSession::setUnreadChat(int n) {
    // An unchanged count raises no notification, which keeps a view that writes the value back
    // from looping.
    if (n == channel_->unreadChat())
        return;
    channel_->setUnreadChat(n);
    _notify();
}

void RemoteSession::setSharedAudioMuted(bool muted) {
    // A host has no use for this setting, so its call is ignored. On the viewing side the choice
    // is kept even when no stream exists yet, and applySharedAudio() uses it once one arrives.
    if (sharedAudioMuted_ == muted || ctx_.isHost)
        return;
    sharedAudioMuted_ = muted;
    applySharedAudio();
    _notify();
}

void RemoteSession::applySharedAudio() {
    const MediaStreamPtr stream = renderer_ ? renderer_->srcObject() : MediaStreamPtr();
    if (!stream)
        return;
    // Enabled is the opposite of muted, so equal values mean the track is in the wrong state. With
    // muted true and enabled true the track is switched off; tracks that are already right are
    // left alone.
    for (const MediaStreamTrackPtr& track : stream->audioTracks())
        if (track->enabled() == sharedAudioMuted_)
            track->setEnabled(!sharedAudioMuted_);
}

QVariantList RemoteSession::annotationList() const {
    QVariantList list;
    for (const auto& [x, y] : channel_->annotations())
        list.append(QVariant(QVariantList{x, y}));
    return list;
}

bool RemoteSession::peerGuideVisible() const {
    return channel_->peerGuideVisible();
}

void RemoteSession::appendAnnotation(double x, double y) {
    channel_->appendAnnotation(x, y);
    _notify();
}

void RemoteSession::clearAnnotations() {
    // With nothing drawn there is nothing to clear, so neither the channel nor the listeners are
    // bothered.
    if (channel_->annotations().isEmpty())
        return;
    channel_->clearAnnotations();
    _notify();
}

void RemoteSession::send(const Json& message) {
    channel_->send(message);
}

bool RemoteSession::message(const QString& text) {
    return channel_->message(text);
}

QString RemoteSession::chatNotice() const {
    return channel_->chatNotice();
}

qint64 RemoteSession::reconnectTimeLeft() const {
    return recovery_->reconnectTimeLeftMs();
}

void RemoteSession::retryNow() {
    recovery_->retryNow();
}

bool RemoteSession::control() const {
    return control_->control();
}
bool RemoteSession::controlRequestPending() const {
    return control_->controlRequestPending();
}
bool RemoteSession::peerAway() const {
    return signalling_->peerAway;
}
bool RemoteSession::peerPrivacyOn() const {
    return signalling_->peerPrivacyOn;
}
bool RemoteSession::peerPrivacySupported() const {
    return signalling_->peerPrivacySupported;
}
bool RemoteSession::signallingLost() const {
    return ending_->signallingLost();
}
int RemoteSession::socketGeneration() const {
    return signalling_->generation();
}
const std::optional<QString>& RemoteSession::resumeToken() const {
    return signalling_->resumeToken();
}
int RemoteSession::graceSeconds() const {
    return signalling_->graceSeconds();
}
const Json& RemoteSession::participant() const {
    return approval_->participant();
}
const QString& RemoteSession::agentMode() const {
    return agent_->agentMode();
}

std::optional<ShareProofState> RemoteSession::peerScreen() const {
    return peerView_->peerScreen();
}
// An empty name means that no screen state is known for the peer.
QString RemoteSession::peerScreenName() const {
    const auto screen = peerView_->peerScreen();
    return screen ? shareProofStateName(*screen) : QString();
}
std::optional<ShareProofState> RemoteSession::peerShareState() const {
    return peerView_->peerShareState();
}
bool RemoteSession::peerViewOnly() const {
    return peerView_->peerViewOnly();
}
bool RemoteSession::peerBackground() const {
    return peerView_->peerBackground();
}
bool RemoteSession::mainLegLost() const {
    return mediaLeg_->mainLegLost();
}
QCoro::Task<std::optional<qint64>> RemoteSession::shareFrames() {
    QCoro::Task<std::optional<qint64>> frames = peerView_->shareFrames();
    std::optional<qint64> counted = co_await std::move(frames);
    co_return counted;
}

// Only a viewer in a running session follows the announcement. The message is owned by this frame
// and moved on, so it outlives the wait.
QCoro::Task<> RemoteSession::_mediaLegAnnounced(Json message) {
    if (ctx_.isHost || ctx_.over())
        co_return;
    co_await mediaLeg_->announced(std::move(message));
}

void RemoteSession::_peerSharePacket(const Json& message) {
    if (!ctx_.isHost && !ctx_.over())
        peerView_->onShareState(message);
}

// Anything but a JSON object, such as null, gives an empty map, so callers need no separate test.
QVariantMap RemoteSession::peerSignalMap() const {
    return ctx_.peerSignal.is_object() ? jsonToVariant(ctx_.peerSignal).toMap() : QVariantMap();
}

// True only for an unattended host outside preview, and then either option is enough: a privileged
// host gets true even with lockOnEnd off, while an attended session gets false whatever the
// options say.
bool RemoteSession::locksOnEnd() const {
    return ctx_.isHost && !ctx_.preview && ctx_.unattended &&
           (ctx_.options.privilegedHost || ctx_.options.lockOnEnd);
}

// The session's own conditions come first, so the native layer is asked only for an attended host
// without privileges.
bool RemoteSession::agentCapable() const {
    return ctx_.isHost && !ctx_.options.privilegedHost && !ctx_.unattended &&
           NativeHost::canControl() && NativeHost::agentWindowBindable();
}

// The session id is required because saveNote() builds its request path from it.
bool RemoteSession::canAddNote() const {
    return ctx_.signedIn() && !ctx_.sessionId.isEmpty() && !ctx_.technicianName;
}

void RemoteSession::signal(const Json& message) {
    signalling_->signal(message);
}

// Path and body are taken by value so that they live as long as the request. The answer is
// dropped, but a failed request still throws to the caller.
QCoro::Task<> RemoteSession::postJson(QString path, Json body) {
    const QString method = QStringLiteral("POST");
    co_await ctx_.api.request(method, path, std::move(body));
}

QCoro::Task<> RemoteSession::report(QString reason, QString details, QString contact) {
    Json body = Json::object();
    // Exactly one identifier is sent: the session id for a signed-in user who has one, otherwise
    // the join code.
    if (ctx_.signedIn() && !ctx_.sessionId.isEmpty())
        body["sessionId"] = toStd(ctx_.sessionId);
    else
        body["code"] = toStd(ctx_.joinCode);
    body["reason"] = toStd(reason);
    body["details"] = toStd(details);
    body["contact"] = toStd(contact);
    body["blockCode"] = false;
    co_await postJson(QStringLiteral("/api/abuse/reports"), std::move(body));
}

// A set technicianName decides first and is the only case identified by join code. Otherwise the
// session id is used, and the kind depends on the sides: a viewer blocks a technician, as does a
// host whose requester is verified, while a host with an unverified requester blocks a guest.
QCoro::Task<> RemoteSession::blockPeer() {
    Json body = Json::object();
    if (ctx_.technicianName) {
        body["kind"] = "technician";
        body["code"] = toStd(ctx_.joinCode);
    } else if (!ctx_.isHost || ctx_.requesterVerified) {
        body["kind"] = "technician";
        body["sessionId"] = toStd(ctx_.sessionId);
    } else {
        body["kind"] = "guest";
        body["sessionId"] = toStd(ctx_.sessionId);
    }
    co_await postJson(QStringLiteral("/api/abuse/blocks"), std::move(body));
}

QCoro::Task<> RemoteSession::saveNote(QString note) {
    const QString method = QStringLiteral("PATCH");
    // Encoding keeps the id within one path segment: "a/b" would become "a%2Fb" instead of adding
    // a level.
    const QString path = QStringLiteral("/api/sessions/") +
                         QString::fromUtf8(QUrl::toPercentEncoding(ctx_.sessionId)) +
                         QStringLiteral("/note");
    const Json body{{"note", toStd(note)}};
    co_await ctx_.api.request(method, path, body);
}

void RemoteSession::respondConsent(bool allow) {
    approval_->respondConsent(allow);
}

QCoro::Task<> RemoteSession::approve(bool allow, QString agentMode, int fullMinutes) {
    // Only a decision that will be sent opens the agent's full-control window.
    if (!ctx_.isHost || ctx_.approved || ctx_.ended || ctx_.terminal())
        co_return;
    // This must run before the request, both to open the window in time and because agentMode is
    // moved away below. The returned number is handed back on failure, so the agent part knows
    // which decision did not go through.
    const int decision = agent_->decisionStarted(allow, agentMode, fullMinutes);
    try {
        co_await approval_->approve(allow, std::move(agentMode), fullMinutes);
    } catch (...) {
        agent_->decisionFailed(decision);
        // Passed on so that the caller still learns that the decision failed.
        throw;
    }
}

QCoro::Task<> RemoteSession::confirmSharePeer() {
    co_await approval_->confirmSharePeer();
}

QCoro::Task<> RemoteSession::reportCodeMismatch() {
    co_await approval_->reportCodeMismatch();
}

QCoro::Task<> RemoteSession::setControl(bool enabled) {
    co_await control_->setControl(enabled);
}

QCoro::Task<> RemoteSession::offerUnattendedDisplays(
    std::optional<QHash<QString, QString>> savedDisplays,
    std::function<std::optional<bool>()> policyIsCurrent) {
    QCoro::Task<> offering =
        displays_->offerUnattendedDisplays(std::move(savedDisplays), std::move(policyIsCurrent));
    co_await std::move(offering);
}

QCoro::Task<> RemoteSession::end() {
    co_await ending_->end();
}

void RemoteSession::pageClosing() {
    ending_->pageClosing();
}

// Works once; a second call finds the flag set and returns. The base class is disposed last, after
// the ending part has done its work.
void RemoteSession::dispose() {
    if (ctx_.disposed)
        return;
    // From now on nothing goes out on signalling and nobody hears of changes; the server and
    // the peer are still told the session is over.
    ctx_.disposed = true;
    ending_->dispose();
    Observable::dispose();
}

// Handles one server message according to its type. Branches that run to the end share the
// _notify() there, while those that return early change nothing the listeners need to hear of from
// here. After a wait, a branch may go on only if alive still holds, since the session can be
// destroyed in the meantime.
QCoro::Task<> RemoteSession::handleSignal(Json message) {
    // Held in the frame, so it can be tested even when ctx_ no longer exists.
    const LifetimeToken alive = ctx_.lifetime.token();
    if (ctx_.ended || ctx_.terminal())
        co_return;
    const QString type = getString(message, "type").value_or(QString());
    if (type == QLatin1String("ready")) {
        signalling_->takeReady(message);
        // On a resumed connection the peer gets the new ICE servers before recovery starts, so a
        // reconnect can use them. On a first connection only a viewer outside preview takes over
        // the control flag, and a missing flag counts as false.
        if (getBool(message, "resumed") == true) {
            co_await peer_->useIceServers(message);
            // The session may also have ended during the wait without being destroyed, and
            // recovery must not start then.
            if (!alive || ctx_.over())
                co_return;
            recovery_->signallingBack(message);
        } else if (!ctx_.isHost && !ctx_.preview)
            control_->takeReady(getBool(message, "control") == true);
        // Completed last, so whoever waits for the setup finds the state from this message already
        // in place.
        signalling_->completeSetupWaiter(true);
    } else if (type == QLatin1String("peer")) {
        // Only "away" marks the peer as absent; any other state, or none at all, counts as being
        // back.
        signalling_->peerAway = getString(message, "state") == QStringLiteral("away");
        if (!signalling_->peerAway)
            recovery_->onPeerBack();
    } else if (type == QLatin1String("request")) {
        agent_->onRequest(message);
        approval_->onRequest(message);
    } else if (type == QLatin1String("approved")) {
        // The approval is settled before the agent part hears of it. The message is moved only
        // into the last call, because the two before it still need its contents.
        co_await approval_->onApproved(message);
        if (!alive)
            co_return;
        agent_->onApproved(message);
        co_await peer_->useIceServers(std::move(message));
        if (!alive)
            co_return;
    } else if (type == QLatin1String("relay")) {
        co_await peer_->useIceServers(std::move(message));
        if (!alive)
            co_return;
    } else if (type == QLatin1String("offer") || type == QLatin1String("answer") ||
               type == QLatin1String("ice")) {
        // The media leg of a phone host is negotiated apart from the main connection.
        if (message.contains("leg")) {
            // A host passes leg messages to whoever has set mediaLegSignal and drops them if
            // nobody has.
            if (ctx_.isHost) {
                if (mediaLegSignal)
                    mediaLegSignal(message);
                co_return;
            }
            // A viewer only receives offers on this leg, so an answer makes no sense here, and
            // neither does a leg with another name. An "ice" message with leg "media" goes on to
            // onIce().
            if (getString(message, "leg") != QStringLiteral("media") ||
                type == QLatin1String("answer"))
                co_return;
            if (type == QLatin1String("offer"))
                co_await mediaLeg_->onOffer(std::move(message));
            else
                co_await mediaLeg_->onIce(std::move(message));
        } else if (type == QLatin1String("offer"))
            co_await peer_->onOffer(std::move(message));
        else if (type == QLatin1String("answer"))
            co_await peer_->onAnswer(std::move(message));
        else
            co_await peer_->onIce(std::move(message));
        // One test covers whichever of the waits above was taken.
        if (!alive)
            co_return;
    } else if (type == QLatin1String("agent.mode")) {
        agent_->onMode(message);
    } else if (type == QLatin1String("agent.lease")) {
        agent_->onLease(message);
    } else if (type == QLatin1String("renegotiate")) {
        recovery_->onRenegotiate();
    } else if (type == QLatin1String("media.state")) {
        // Nothing of the session is touched after this wait, so no lifetime test is needed before
        // returning.
        if (!ctx_.isHost)
            co_await mediaLeg_->onState(std::move(message));
        co_return;
    } else if (type == QLatin1String("verify")) {
        approval_->onVerify(message);
    } else if (type == QLatin1String("control")) {
        control_->onSignal(message);
    } else if (type == QLatin1String("privacy.request")) {
        // A host outside preview answers that privacy is off and not supported; a viewer or a
        // preview stays silent.
        if (ctx_.isHost && !ctx_.preview)
            signalling_->signal(
                Json{{"type", "privacy.state"}, {"on", false}, {"supported", false}});
    } else if (type == QLatin1String("privacy.state")) {
        if (!ctx_.isHost) {
            // The two defaults differ: a message with neither field reads as privacy off but
            // supported, because a missing value is neither true nor false.
            signalling_->peerPrivacyOn = getBool(message, "on") == true;
            signalling_->peerPrivacySupported = getBool(message, "supported") != false;
        }
    } else if (type == QLatin1String("error")) {
        // While a setup is being waited for, the error belongs to the waiter and ctx_.error stays
        // as it was. Later errors are stored for display, except media_ticket_rate, which leaves
        // the text unchanged.
        if (signalling_->hasSetupWaiter()) {
            signalling_->completeSetupWaiter(false);
        } else if (getString(message, "code") != QStringLiteral("media_ticket_rate")) {
            ctx_.error = getString(message, "error").value_or(kSessionRequestFailed);
        }
    } else {
        // The negotiation messages belong to the peer connection; anything else is not ours.
        co_return;
    }
    // Tested again because a handler above may have ended the session while treating this message.
    if (!ctx_.ended)
        _notify();
}

}  // namespace kelvo::app
