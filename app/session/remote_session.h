#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/session_context.h"
#include "app/session/session_peer_view.h"
#include "app/session_services/session_call.h"
#include "app/session_services/session_quality.h"
#include "app/session_services/session_recording.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"
#include "toolkit/observable.h"

namespace kelvo::app {

class Api;
class RTCVideoRenderer;
class SignallingSocket;
class SessionApproval;
class SessionChannel;
class SessionControl;
class SessionDisplays;
class SessionInput;
class SessionEnding;
class SessionPeer;
class SessionRecovery;
class SessionSharing;
class SessionMediaLeg;
class SessionPeerView;
class SessionCall;
class SessionRecording;
class SessionQuality;
class SessionTransfers;
class SessionFolders;
class SessionClipboard;
class SessionClipboardActions;
class ClipboardPlatform;
class TextClipboard;
class SessionInteractions;
class SessionModifierHolds;
class SessionAgent;
struct ActionEnvelope;
class FilePort;
class IncomingFile;
struct OutgoingFile;
struct Transfer;

// One remote session seen from this device, host or viewer, from its start path to its end.
// Its face is what the screens read; inside, each concern is a part of its own (the signalling
// socket, consent and approval, control, the end) sharing one SessionContext. It notifies after
// each change and never after dispose. The creator starts it with exactly one start path, once,
// and is the only one that disposes it.
class RemoteSession : public Observable {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Sessions are made by the shell and the host side.")
    Q_PROPERTY(bool isHost READ isHost CONSTANT)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool terminal READ terminal NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool ended READ ended NOTIFY changed)
    Q_PROPERTY(bool approved READ approved NOTIFY changed)
    Q_PROPERTY(bool localApproval READ localApproval NOTIFY changed)
    Q_PROPERTY(bool consentPending READ consentPending NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool control READ control NOTIFY changed)
    Q_PROPERTY(bool controlRequestPending READ controlRequestPending NOTIFY changed)
    Q_PROPERTY(bool verificationFailed READ verificationFailed NOTIFY changed)
    Q_PROPERTY(QString sessionId READ sessionId NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString passcode READ passcode NOTIFY changed)
    Q_PROPERTY(QDateTime codeExpires READ codeExpiresOrNull NOTIFY changed)
    Q_PROPERTY(QString joinCode READ joinCode NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(QString requesterName READ requesterNameText NOTIFY changed)
    Q_PROPERTY(bool requesterVerified READ requesterVerified NOTIFY changed)
    Q_PROPERTY(QString requesterWorkspace READ requesterWorkspace NOTIFY changed)
    Q_PROPERTY(QString requesterEmailDomain READ requesterEmailDomain NOTIFY changed)
    Q_PROPERTY(QString technicianName READ technicianNameText NOTIFY changed)
    Q_PROPERTY(QString technicianWorkspace READ technicianWorkspace NOTIFY changed)
    Q_PROPERTY(QString technicianEmailDomain READ technicianEmailDomain NOTIFY changed)
    Q_PROPERTY(QVariantMap peerSignal READ peerSignalMap NOTIFY changed)
    Q_PROPERTY(bool unattended READ unattended NOTIFY changed)
    Q_PROPERTY(bool preview READ preview NOTIFY changed)
    Q_PROPERTY(bool peerAway READ peerAway NOTIFY changed)
    Q_PROPERTY(bool peerPrivacyOn READ peerPrivacyOn NOTIFY changed)
    Q_PROPERTY(bool locksOnEnd READ locksOnEnd NOTIFY changed)
    Q_PROPERTY(bool agentCapable READ agentCapable NOTIFY changed)
    Q_PROPERTY(bool canAddNote READ canAddNote NOTIFY changed)
    Q_PROPERTY(QString quality READ quality NOTIFY changed)
    Q_PROPERTY(QVariantList chat READ chatList NOTIFY changed)
    Q_PROPERTY(int unreadChat READ unreadChat WRITE setUnreadChat NOTIFY changed)
    Q_PROPERTY(QString chatNotice READ chatNotice NOTIFY changed)
    Q_PROPERTY(QVariantList annotations READ annotationList NOTIFY changed)
    Q_PROPERTY(bool peerGuideVisible READ peerGuideVisible NOTIFY changed)
    Q_PROPERTY(bool signallingLost READ signallingLost NOTIFY changed)
    Q_PROPERTY(qint64 reconnectTimeLeft READ reconnectTimeLeft NOTIFY changed)
    // The host's screen as the viewer knows it: "waiting", "sharing", "stopped", "suspended", or
    // empty when nothing is known.
    Q_PROPERTY(QString peerScreen READ peerScreenName NOTIFY changed)
    Q_PROPERTY(bool peerViewOnly READ peerViewOnly NOTIFY changed)
    Q_PROPERTY(bool mainLegLost READ mainLegLost NOTIFY changed)
    // The voice call, the local recording and the quality of the shared screen.
    Q_PROPERTY(bool canCall READ canCall NOTIFY changed)
    Q_PROPERTY(QString callPhase READ callPhaseText NOTIFY changed)
    Q_PROPERTY(QString callNotice READ callNoticeText NOTIFY changed)
    Q_PROPERTY(bool micMuted READ micMuted NOTIFY changed)
    Q_PROPERTY(bool peerMicMuted READ peerMicMuted NOTIFY changed)
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    Q_PROPERTY(bool recordingRequestPending READ recordingRequestPending NOTIFY changed)
    Q_PROPERTY(bool recordingRequested READ recordingRequested NOTIFY changed)
    Q_PROPERTY(bool peerRecording READ peerRecording NOTIFY changed)
    Q_PROPERTY(bool hasRecordedBytes READ hasRecordedBytes NOTIFY changed)
    Q_PROPERTY(QString effectiveQuality READ effectiveQuality NOTIFY changed)
    // The viewer silenced the host's shared sound on this device.
    Q_PROPERTY(bool sharedAudioMuted READ sharedAudioMuted WRITE setSharedAudioMuted NOTIFY changed)
    Q_PROPERTY(QString connectionQuality READ connectionQualityText NOTIFY changed)
    // What the host's input side takes: horizontal scrolling, a position with each scroll step.
    Q_PROPERTY(bool peerHorizontalScroll READ peerHorizontalScroll NOTIFY changed)
    Q_PROPERTY(bool peerScrollTarget READ peerScrollTarget NOTIFY changed)
    // The clipboard's switches and buttons: the host's control-paste setting, and copied files.
    Q_PROPERTY(bool canConfigureControlPaste READ canConfigureControlPaste NOTIFY changed)
    Q_PROPERTY(bool controlPasteAllowed READ controlPasteAllowed NOTIFY changed)
    Q_PROPERTY(bool canSendCopiedFiles READ canSendCopiedFiles NOTIFY changed)
    Q_PROPERTY(bool supportsFileClipboard READ supportsFileClipboard NOTIFY changed)

public:
    using Options = SessionContext::Options;

    RemoteSession(Api& api, bool isHost, Options options = {}, Clock& clock = Clock::system(),
                  QObject* parent = nullptr);
    ~RemoteSession() override;

    // The six start paths; one of them, once, right after construction. Each completes when the
    // signalling socket is open and its first frame sent (a viewer's anytime-access attach that
    // waits for "ready", once that came) and fails with the first failing step's error.
    QCoro::Task<> startSupport(QString deviceId);
    QCoro::Task<> claimSupport(QString code, QString name);
    QCoro::Task<> startHost(QString deviceId);
    QCoro::Task<> join(QString code, QString passcode, QString name);
    QCoro::Task<> attachAsk(Json reply, std::optional<QString> deviceId = std::nullopt);
    QCoro::Task<> attachUnattended(Json reply, bool waitForViewerReady = false);

    // The face the screens read.
    bool isHost() const { return ctx_.isHost; }
    const QString& status() const { return ctx_.status; }
    const std::optional<QString>& error() const { return ctx_.error; }
    QString errorText() const { return ctx_.error.value_or(QString()); }
    bool terminal() const { return ctx_.terminal(); }
    bool ready() const;
    bool ended() const { return ctx_.ended; }
    bool approved() const { return ctx_.approved; }
    bool everApproved() const { return ctx_.everApproved; }
    bool localApproval() const { return ctx_.localApproval; }
    bool consentPending() const { return ctx_.consentPending; }
    bool connected() const { return ctx_.connected; }
    bool control() const;
    bool controlRequestPending() const;
    bool verificationFailed() const { return ctx_.verificationFailed; }
    bool mediaStarted() const { return ctx_.mediaStarted; }
    bool rendererReady() const { return ctx_.rendererReady; }
    const QString& sessionId() const { return ctx_.sessionId; }
    const QString& ticket() const { return ctx_.ticket; }
    const QString& code() const { return ctx_.code; }
    const QString& passcode() const { return ctx_.passcode; }
    const std::optional<QDateTime>& codeExpires() const { return ctx_.codeExpires; }
    QDateTime codeExpiresOrNull() const { return ctx_.codeExpires.value_or(QDateTime()); }
    const QString& joinCode() const { return ctx_.joinCode; }
    const QString& deviceId() const { return ctx_.deviceId; }
    const QString& peerName() const { return ctx_.peerName; }
    const std::optional<QString>& requesterName() const { return ctx_.requesterName; }
    QString requesterNameText() const { return ctx_.requesterName.value_or(QString()); }
    bool requesterVerified() const { return ctx_.requesterVerified; }
    const QString& requesterWorkspace() const { return ctx_.requesterWorkspace; }
    const QString& requesterEmailDomain() const { return ctx_.requesterEmailDomain; }
    const std::optional<QString>& technicianName() const { return ctx_.technicianName; }
    QString technicianNameText() const { return ctx_.technicianName.value_or(QString()); }
    const QString& technicianWorkspace() const { return ctx_.technicianWorkspace; }
    const QString& technicianEmailDomain() const { return ctx_.technicianEmailDomain; }
    const Json& peerSignal() const { return ctx_.peerSignal; }
    QVariantMap peerSignalMap() const;
    bool unattended() const { return ctx_.unattended; }
    bool unattendedControl() const { return ctx_.unattendedControl; }
    bool preview() const { return ctx_.preview; }
    const QString& quality() const { return ctx_.quality; }
    const Json& iceServers() const { return ctx_.iceServers; }
    qint64 maxFileBytes() const { return ctx_.maxFileBytes; }
    const std::optional<QDateTime>& endedAt() const { return ctx_.endedAt; }
    const std::optional<QDateTime>& connectedAt() const { return ctx_.connectedAt; }
    bool peerAway() const;
    bool peerPrivacyOn() const;
    bool peerPrivacySupported() const;
    bool signallingLost() const;
    int socketGeneration() const;
    const std::optional<QString>& resumeToken() const;
    int graceSeconds() const;
    const SessionVerification* verification() const { return ctx_.verification.get(); }
    RTCVideoRenderer* renderer() const { return renderer_.get(); }
    SessionPeer* peer() const { return peer_.get(); }
    SessionSharing* sharing() const { return sharing_.get(); }
    SessionChannel* channel() const { return channel_.get(); }
    SessionRecovery* recovery() const { return recovery_.get(); }
    SessionEnding* ending() const { return ending_.get(); }
    SessionControl* controlPart() const { return control_.get(); }
    SessionInput* input() const { return input_.get(); }
    SessionDisplays* displays() const { return displays_.get(); }

    // The main data channel: the chat ({"text", "mine", "at"} maps, oldest first), the unread
    // count the session screen resets, the viewer's drawing points ([x, y] in 0..1).
    QVariantList chatList() const;
    int unreadChat() const;
    void setUnreadChat(int n);
    QVariantList annotationList() const;
    // Keeps a point of the viewer's own drawing with the marks (the oldest go beyond 300).
    void appendAnnotation(double x, double y);
    // Forgets the viewer's marks (the host is told apart, with "annotation.clear").
    void clearAnnotations();
    bool peerGuideVisible() const;
    // Sends one message on the main channel under its rules; never fails.
    void send(const Json& message);
    // Sends a chat message; false when it was not sent (empty, too long, not ready, or a host
    // whose security code is unconfirmed): the text stays with the person, and `chatNotice`
    // says why while that reason holds (a sentence for errorText).
    Q_INVOKABLE bool message(const QString& text);
    QString chatNotice() const;

    // Recovery: milliseconds until the grace runs out while anything is lost, else 0.
    qint64 reconnectTimeLeft() const;
    // Resume or probe at once and restart the media recovery.
    Q_INVOKABLE void retryNow();
    SessionMediaLeg* mediaLeg() const { return mediaLeg_.get(); }
    SessionPeerView* peerView() const { return peerView_.get(); }
    // The viewer's view of the host's sharing and of a phone host's media leg.
    std::optional<ShareProofState> peerScreen() const;
    QString peerScreenName() const;
    std::optional<ShareProofState> peerShareState() const;
    bool peerViewOnly() const;
    bool peerBackground() const;
    bool mainLegLost() const;
    // Frames of the shared screen so far (decoded on a viewer, sent on a host), or none.
    QCoro::Task<std::optional<qint64>> shareFrames();
    const Options& options() const { return ctx_.options; }
    bool lockOnEnd() const { return ctx_.options.lockOnEnd; }
    bool privilegedHost() const { return ctx_.options.privilegedHost; }
    bool unattendedClipboard() const { return ctx_.options.unattendedClipboard; }
    bool locksOnEnd() const;
    bool agentCapable() const;
    bool canAddNote() const;
    // The agent that asked for this host session, or null.
    const Json& participant() const;
    const QString& agentMode() const;

    // The AI agent of a host session (remote_session_agent.cpp; the work is in SessionAgent).
    SessionAgent* agent() const { return agent_.get(); }
    bool agentFullControl() const;
    qint64 agentFullTimeLeft() const;
    bool agentLeaseLive() const;
    int agentDisplayIndex() const;
    bool agentModeChangeFailed() const;
    int agentDecisionGeneration() const;
    bool secretEntry() const;
    void setSecretEntry(bool on);
    QCoro::Task<> setAgentMode();
    // Parses every "agent.action" envelope; parseActionEnvelope.
    static std::function<ActionEnvelope(const Json&)>& envelopeParser;

    // What the session screen and its dialogs call on the server; failures reach the caller.
    QCoro::Task<> report(QString reason, QString details, QString contact);
    QCoro::Task<> blockPeer();
    QCoro::Task<> saveNote(QString note);

    // Consent, approval and the security check.
    void respondConsent(bool allow);
    QCoro::Task<> approve(bool allow, QString agentMode = QStringLiteral("supervised"),
                          int fullMinutes = 15);
    QCoro::Task<> confirmSharePeer();
    QCoro::Task<> reportCodeMismatch();

    // Control (the host's change; the viewer follows the signalling).
    QCoro::Task<> setControl(bool enabled);

    // An anytime-access host lets the viewer switch among the saved screens (source id ->
    // identity; none: every identified screen) while the policy does not answer false.
    QCoro::Task<> offerUnattendedDisplays(std::optional<QHash<QString, QString>> savedDisplays,
                                          std::function<std::optional<bool>()> policyIsCurrent);

    // Sends one signalling message (nothing once ended or disposed, or without a socket).
    void signal(const Json& message);

    // The main channel's "media.leg" and "share.state" (a phone host's; viewer).
    QCoro::Task<> _mediaLegAnnounced(Json message);
    void _peerSharePacket(const Json& message);
    // A host's media-leg signalling ("leg": "media") goes here: a phone host's broadcast service
    // negotiates its leg itself; no host of this system has one.
    std::function<void(const Json&)> mediaLegSignal;

    // The voice call (session_call.cpp).
    SessionCall* call() const { return call_.get(); }
    bool canCall() const;
    CallPhase callPhase() const;
    QString callPhaseText() const;
    std::optional<CallNotice> callNotice() const;
    QString callNoticeText() const;
    bool micMuted() const;
    bool peerMicMuted() const;
    MediaStreamPtr micStream() const;
    RTCRtpSenderPtr audioSender() const;
    QCoro::Task<> startCall();
    QCoro::Task<> answerCall(bool accept);
    QCoro::Task<> hangUp();
    Q_INVOKABLE void setMicMuted(bool muted);
    Q_INVOKABLE void dismissCallNotice();
    QCoro::Task<> _callPacket(Json message);
    QCoro::Task<> _attachMicrophoneToAnswer();
    bool _isCallAudio(const QList<MediaStreamPtr>& streams) const;
    QCoro::Task<> _closeMicrophone();

    // Local recording and its consent (session_recording.cpp).
    SessionRecording* recordingPart() const { return recording_.get(); }
    bool recording() const;
    bool recordingRequestPending() const;
    bool recordingRequested() const;
    bool peerRecording() const;
    std::optional<qint64> recordedBytes() const;  // the size of the recording that waits
    bool hasRecordedBytes() const { return recordedBytes().has_value(); }
    Q_INVOKABLE void requestRecording();
    QCoro::Task<> stopRecording();
    Q_INVOKABLE void discardRecording();
    Q_INVOKABLE void answerRecording(bool allow);

    // The quality of the shared screen and the link (session_quality.cpp).
    SessionQuality* qualityPart() const { return quality_.get(); }
    const QString& effectiveQuality() const;
    std::optional<ConnectionQuality> connectionQuality() const;
    QString connectionQualityText() const;
    std::optional<double> roundTripMs() const;
    Q_INVOKABLE void requestQuality(const QString& value);
    QCoro::Task<> setQuality(QString value);
    QCoro::Task<> _applyQuality(QString preset);
    void _announceQuality();
    QCoro::Task<> _measure(QList<StatsReport> reports);
    QCoro::Task<QVariantMap> mediaDiagnostics();
    // The shared screen's sound (viewer): while muted its received audio tracks are disabled, so
    // nothing of it is played here; a stream attached later is muted as it comes.
    bool sharedAudioMuted() const { return sharedAudioMuted_; }
    void setSharedAudioMuted(bool muted);
    // Files both ways and the host's shared folder; the work is in app/session_services.
    std::shared_ptr<Transfer> offerStream(OutgoingFile file);
    int availableFileOffers() const;
    QCoro::Task<> acceptFile(std::shared_ptr<Transfer> transfer,
                             std::shared_ptr<IncomingFile> sink);
    QCoro::Task<> saveFile(std::shared_ptr<Transfer> transfer);
    void cancelFile(const std::shared_ptr<Transfer>& transfer);
    const QList<std::shared_ptr<Transfer>>& transfers() const;
    QCoro::Task<std::shared_ptr<FilePort>> _openTransferPort(QString label);
    QCoro::Task<> publishFolder(std::optional<QString> path);
    bool canBrowseFolders() const;
    QCoro::Task<Json> requestFolder(QString token, bool download, qint64 page = 0);
    SessionTransfers* fileTransfers() const { return transfers_.get(); }
    SessionFolders* folders() const { return folders_.get(); }

    // The clipboard: the sync of plain text, its gates and the actions' texts
    // (remote_session_clipboard.cpp).
    SessionClipboard* clipboardSync();
    bool _clipboardAllowed() const;
    bool clipboardAvailable() const;
    void _sendClipboard(const Json& message);
    bool clipboardActionBusy() const;
    Q_INVOKABLE static QString clipboardActionMessage(bool arabic, const QString& code);
    // This device's plain-text clipboard (the toolkit's unless replaced before first use).
    void _useTextClipboard(std::unique_ptr<TextClipboard> clipboard);
    // The clipboard actions: copy, paste, shared items. The session actions supply the epochs,
    // the interaction counter, their permission and the capabilities through the hooks; without
    // them only shares run, under a fixed own epoch and this device's capabilities.
    struct ClipboardActionHooks {
        std::function<std::optional<int>()> wireEpoch;
        std::function<int()> actionEpoch;
        std::function<int()> interaction;
        std::function<bool()> permitted;
        std::function<QVariantMap()> nativeCapabilities;
        std::function<QVariantMap()> hostCapabilities;
        std::function<std::optional<bool>()> controlPaste;
    };
    ClipboardActionHooks clipboardActionHooks;
    SessionClipboardActions* clipboardActions();
    // The native clipboard the actions use (the platform adapter unless replaced first).
    void _useClipboardPlatform(std::unique_ptr<ClipboardPlatform> platform);
    bool canPasteOnHost() const;
    QCoro::Task<QString> pasteOnHost();
    bool canPasteToHost();
    QCoro::Task<QString> pasteToHost();
    bool canCopyToDevice();
    QCoro::Task<QString> copyToDevice();
    bool canSendClipboardItem();
    QCoro::Task<QString> sendClipboardItem();
    QStringList sharedClipboardFormats();
    bool hasReceivedClipboardItem();
    QCoro::Task<QString> applyReceivedClipboardItem();
    // The host's control paste: a controlling viewer may paste while clipboard sharing is off.
    // Offered by an attended or clipboard-sharing host whose native clipboard can write, with
    // no agent in the session; on by default, and the host's person may turn it off.
    bool offersControlPaste() const;
    bool controlPasteAllowed() const { return controlPasteAllowed_; }
    bool canConfigureControlPaste() const;
    // Stores a changed setting, ends the running session actions and announces the host's
    // tools again; nothing when it cannot be configured or does not change.
    Q_INVOKABLE void allowControlPaste(bool allow);
    // This device's clipboard can hold copied files; and they may be sent to the peer now.
    bool supportsFileClipboard() const;
    bool canSendCopiedFiles() const;
    // Session actions, focus probes and the host's modifier holds (remote_session_actions.cpp).
    SessionInteractions* actions() const { return actions_.get(); }
    SessionModifierHolds* modifierHolds() const { return holds_.get(); }
    bool peerEditableFocus() const;
    bool peerScrollTarget() const;
    bool peerHorizontalScroll() const;
    // {"kind", "interaction", "bounds"?} for the viewer's last click or Tab, or none.
    QCoro::Task<std::optional<QVariantMap>> requestEditableFocus();
    QCoro::Task<> refreshSessionCapabilities();
    bool canHoldHostModifiers() const;
    bool hasHostModifierHolds() const;
    Q_INVOKABLE bool isHostModifierHeld(const QString& code) const;
    Q_INVOKABLE void toggleHostModifier(const QString& code);
    Q_INVOKABLE void releaseHostModifiers();
    // How often the host said it released everything the viewer held pressed.
    int inputResetCount() const;

    // The end.
    QCoro::Task<> end();
    void pageClosing();
    void dispose() override;

    // Internal operations every part of the session uses.
    void _notify();
    void _fail(const std::exception_ptr& failure);
    qint64 _uptimeMs() const { return ctx_.uptimeMs(); }

    // Tests and the later parts of the engine reach the shared context through here.
    SessionContext& context() { return ctx_; }

private:
    QCoro::Task<> initialize();
    QCoro::Task<> connectSignalling();
    void beginVerification();
    QCoro::Task<> handleSignal(Json message);
    QCoro::Task<> postJson(QString path, Json body);
    void wireFiles();
    void endFiles();

    SessionContext ctx_;
    std::unique_ptr<RTCVideoRenderer> renderer_;
    std::unique_ptr<SignallingSocket> signalling_;
    std::unique_ptr<SessionApproval> approval_;
    std::unique_ptr<SessionControl> control_;
    std::unique_ptr<SessionEnding> ending_;
    std::unique_ptr<SessionPeer> peer_;
    std::unique_ptr<SessionSharing> sharing_;
    std::unique_ptr<SessionChannel> channel_;
    std::unique_ptr<SessionRecovery> recovery_;
    std::unique_ptr<SessionMediaLeg> mediaLeg_;
    std::unique_ptr<SessionPeerView> peerView_;
    std::unique_ptr<SessionCall> call_;
    std::unique_ptr<SessionRecording> recording_;
    std::unique_ptr<SessionQuality> quality_;
    void wireServices();
    std::unique_ptr<SessionTransfers> transfers_;
    std::unique_ptr<SessionFolders> folders_;
    std::unique_ptr<SessionInput> input_;
    std::unique_ptr<SessionDisplays> displays_;
    void wireClipboard();
    void wireClipboardActions();
    void clipboardStateChanged();
    std::unique_ptr<TextClipboard> textClipboard_;
    std::unique_ptr<SessionClipboard> clipboardSync_;
    std::unique_ptr<ClipboardPlatform> clipboardPlatform_;
    std::unique_ptr<SessionClipboardActions> clipboardActions_;
    QVariantMap clipboardCapabilities_;
    bool clipboardCapabilitiesLoading_ = false;
    bool clipboardConfirmedAnnounced_ = false;
    bool controlPasteAllowed_ = true;
    bool sharedAudioMuted_ = false;
    void applySharedAudio();
    QCoro::Task<> loadClipboardCapabilities();
    void wireActions();
    std::unique_ptr<SessionInteractions> actions_;
    std::unique_ptr<SessionModifierHolds> holds_;
    void wireAgent();
    std::unique_ptr<SessionAgent> agent_;
    bool started_ = false;
};

}  // namespace kelvo::app
