#pragma once

#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/serial_queue.h"
#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;
class RTCDataChannelNative;

namespace session_text {
inline const QString kPermissionRemoved =
    QStringLiteral("Control permission was removed. Enable it in system settings to continue.");
inline const QString kSharedDisplayChanged =
    QStringLiteral("The shared display changed. Share it again to allow control.");
}  // namespace session_text

// Why a host cannot apply input now, in this order.
enum class NativeInputIssue { Disarmed, DisplayChanged, Blocked, ElevatedWindow, Locked };

// Whether the host may be asked to try the input again without a new grant.
bool retryable(NativeInputIssue issue);
QString issueName(NativeInputIssue issue);
// {"issue": name}; an elevated window travels as {"issue": "blocked", "reason": "elevatedWindow"}.
Json wireDetails(NativeInputIssue issue);
std::optional<NativeInputIssue> issueFromWire(const Json& message);
// The issue a host-channel failure code stands for; none for "INPUT_REJECTED" and unknown codes.
std::optional<NativeInputIssue> issueForHostCode(const QString& code);

// Whether the viewer controls the host, and the host's control changes. A host's changes run one
// after another; each notes the generation it was asked in and drops itself when a newer change
// came, so the last request wins. A withdrawal by the server is such a change too: an enable
// still queued or waiting on the host's checks can never switch control back on after it.
//
// Also the control path: the host's permission watch and re-arm, the input issues a host reports
// and a viewer retries, and the viewer's probes of a control path that may have stopped working.
class SessionControl {
public:
    static constexpr int kPermissionFailuresAllowed = 2;
    static constexpr qint64 kRearmPauseMs = 750;
    static constexpr qint64 kProbeWaitMs = 6000;
    static constexpr qint64 kRetrySpacingMs = 6000;

    explicit SessionControl(SessionContext& ctx);
    ~SessionControl();

    bool control() const { return control_; }
    bool controlRequestPending() const { return controlRequestPending_; }
    bool controlDenied() const { return controlDenied_; }
    bool controlRequested() const { return controlRequested_; }
    int controlGeneration() const { return controlGeneration_; }
    bool controlWanted() const { return controlWanted_; }
    int controlOffCount() const { return controlOffCount_; }
    const std::optional<NativeInputIssue>& inputIssue() const { return inputIssue_; }
    bool controlPathStale() const { return controlPathStale_; }
    int permissionFailures() const { return permissionFailures_; }
    std::optional<bool> desktopAvailable() const { return desktopAvailable_; }
    int probeId() const { return probeId_; }
    bool probeOutstanding() const { return probeSentAt_.has_value(); }
    // Input is held back for a moment after injection was re-armed.
    bool inputPaused() const;
    // The shared display takes input (the share says so, and no change of it was reported since).
    bool displayControllable() const;

    // Asks for a control change; false also counts a switch-off.
    Future<void> setControl(bool enabled);
    // The change itself; fails with the refusal's text when a check fails.
    Future<void> change(bool enabled);
    // The signalling "control" message.
    void onSignal(const Json& message);
    // The viewer's starting state, from "ready".
    void takeReady(bool enabled) { setControlValue(enabled); }
    // The viewer takes the server's view of control after a resume.
    void takeServerControl(bool enabled);
    // The session ended: no queued change applies any more.
    void sessionEnded();
    // Hands the control and control-path messages to the main channel.
    void attachChannel();

    // Host: offer control, answer the request card.
    void offerControl();
    QCoro::Task<> answerControlRequest(bool allow);
    // Viewer: ask for control; retry input the host could not apply.
    void requestControl();
    bool canRetryNativeInput() const;
    void retryNativeInput();
    bool recoveringControl() const;
    // The session screen dismissed the denial.
    void clearDenied() { controlDenied_ = false; }

    // Host: lets go of whatever the viewer holds pressed once the path that carried it is gone; if
    // that fails, control is switched off and the session fails with the reason.
    QCoro::Task<> releasePressedInput();
    // Host: the 3 s permission check, and an input issue the input step met.
    QCoro::Task<> checkControlService();
    QCoro::Task<> reportNativeInputIssue(NativeInputIssue issue);
    // Both: the 3 s control-path check; also at once when the main channel closes. A host
    // replaces a closed main channel only from here, within its retry slot, so a replacement the
    // viewer turns away is not made again at once.
    void checkControlPath(qint64 nowMs);
    // The session screen's retry: a ready viewer starts a fresh probe, then the path is checked.
    void retryControlPath(qint64 nowMs);
    // A new main channel starts with a healthy path and no probe out.
    void resetProbe();
    // The main channel closed: the probe it carried can never be answered.
    void forgetProbe() { probeSentAt_.reset(); }
    // A send on `channel` failed: on a controlling viewer it counts as an unanswered probe.
    void sendFailed(const std::shared_ptr<RTCDataChannelNative>& channel);

private:
    QCoro::Task<> applyChange(int generation, bool enabled);
    void setControlValue(bool enabled) { control_ = enabled; }
    void announceIssue(NativeInputIssue issue);
    void rearm();
    QCoro::Task<> rearmStep(int generation);
    void retryControlRoute(qint64 nowMs);
    // At most one control-route retry (or host replacement) per kRetrySpacingMs.
    bool takeControlRetry(qint64 nowMs);
    QCoro::Task<> onControlRequest(Json message);
    void onControlDenied();
    QCoro::Task<> onProbe(Json message);
    void onProbeResult(const Json& message);
    void onUnavailable(const Json& message);
    void onAvailable(const Json& message);
    void onDesktopAvailability(const Json& message);
    void notify();

    SessionContext& ctx_;
    bool control_ = false;
    bool controlRequestPending_ = false;
    bool controlDenied_ = false;
    bool controlRequested_ = false;
    int controlGeneration_ = 0;
    bool controlWanted_ = false;
    int controlOffCount_ = 0;
    std::optional<NativeInputIssue> inputIssue_;
    bool controlPathStale_ = false;
    std::optional<qint64> probeSentAt_;  // uptime
    int probeId_ = 0;
    std::optional<qint64> controlRetryAt_;  // uptime
    int permissionFailures_ = 0;
    bool checkingPermission_ = false;
    std::optional<qint64> inputPausedUntil_;  // uptime
    std::optional<bool> desktopAvailable_;
    // The share's layout counter when a display change was reported; control stays refused
    // until the display is shared again.
    std::optional<int> displayLostAt_;
    SerialQueue queue_;
};

}  // namespace kelvo::app
