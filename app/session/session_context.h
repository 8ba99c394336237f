#pragma once

#include <QDateTime>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/session_texts.h"
#include "app/session/session_verification.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"
#include "toolkit/secure_random.h"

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
class SessionMediaLeg;
class SessionPeerView;
class SessionSharing;
class SessionInteractions;
class SessionModifierHolds;

// What every part of one session shares: the server client and the clock, the role, the
// session's identity and life, and the parts themselves. A part keeps its own fields to itself
// and reaches another part only through the pointers here.
struct SessionContext {
    struct Options {
        bool lockOnEnd = true;
        bool privilegedHost = false;  // reserved for a host running as a system service
        bool unattendedClipboard = false;
    };

    static constexpr qint64 kDefaultMaxFileBytes = 10'737'418'240;  // 10 GiB

    SessionContext(Api& api, Clock& clock, bool isHost, Options options)
        : api(api), clock(clock), isHost(isHost), options(options), lastInputAt(clock.now()) {}

    Api& api;
    Clock& clock;
    const bool isHost;
    const Options options;
    // Signs the agent's receipts; never leaves this device.
    const QByteArray receiptKey = secureRandomBytes(32);

    // Identity, written by the start paths.
    QString sessionId;
    QString ticket;
    QString code;
    QString passcode;
    std::optional<QDateTime> codeExpires;  // local time
    QString joinCode;
    QString deviceId;
    bool unattended = false;
    bool unattendedControl = false;
    bool preview = false;
    QString peerName;
    std::optional<QString> requesterName;
    bool requesterVerified = false;
    QString requesterWorkspace;
    QString requesterEmailDomain;
    std::optional<QString> technicianName;
    QString technicianWorkspace;
    QString technicianEmailDomain;
    Json peerSignal;  // null until the server gave one

    // Status and life.
    QString status = session_text::kPreparing;
    std::optional<QString> error;
    bool approved = false;
    bool everApproved = false;
    bool localApproval = false;
    bool consentPending = false;
    bool connected = false;
    std::optional<QDateTime> connectedAt;
    std::optional<QDateTime> endedAt;
    bool ended = false;
    bool disposed = false;
    bool verificationFailed = false;
    bool mediaStarted = false;
    bool rendererReady = false;
    QDateTime lastInputAt;
    Json iceServers = Json::array();
    qint64 maxFileBytes = kDefaultMaxFileBytes;
    QString quality = QStringLiteral("Auto");
    std::unique_ptr<SessionVerification> verification;
    ConnectionPin connectionPin;           // the main connection's first fingerprints
    RTCVideoRenderer* renderer = nullptr;  // owned by the session

    // The parts.
    SignallingSocket* signalling = nullptr;
    SessionApproval* approval = nullptr;
    SessionControl* control = nullptr;
    SessionEnding* ending = nullptr;
    SessionPeer* peer = nullptr;
    SessionChannel* channel = nullptr;
    SessionRecovery* recovery = nullptr;
    SessionMediaLeg* mediaLeg = nullptr;  // the viewer's media leg of a phone host
    SessionPeerView* peerView = nullptr;  // the viewer's view of the host's sharing
    SessionSharing* sharing = nullptr;
    SessionInput* input = nullptr;        // remote input, both sides
    SessionDisplays* displays = nullptr;  // display switching, both sides
    SessionInteractions* actions = nullptr;  // session actions and focus probes
    SessionModifierHolds* holds = nullptr;   // the host's modifier holds

    // The session services' part of the clean-up (the call, the recording); sends no call message.
    std::function<QCoro::Task<>()> endServices;
    // Set by the session: tells the listeners (never after dispose).
    std::function<void()> notify;
    // Ends every coroutine of the session's parts when the session goes.
    LifetimeGuard lifetime;

    bool terminal() const { return session_text::isTerminal(status); }
    bool over() const { return ended || disposed || terminal(); }
    bool signedIn() const;
    void setStatus(const QString& s);
    // Stores the failure's text as the session error and notifies.
    void fail(const std::exception_ptr& failure);
    void fail(const QString& text);
    // The process's monotonic clock in milliseconds: agent deadlines and leases use it.
    qint64 uptimeMs() const { return clock.uptimeMs(); }
};

}  // namespace kelvo::app
