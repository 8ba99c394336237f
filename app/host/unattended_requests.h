#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"

namespace kelvo::app {

class Api;
class RemoteSession;

// The viewer's anytime-access requests: each creates a request under the device, polls it every
// second and returns what the device's agent made of it.
namespace unattended {
inline constexpr qint64 kConnectDeadlineMs = 150'000;
inline constexpr qint64 kPreviewDeadlineMs = 65'000;
inline constexpr qint64 kRestartDeadlineMs = 65'000;
inline constexpr qint64 kPollMs = 1'000;
inline constexpr qint64 kLongestBackOffMs = 8'000;

inline const QString kHostBusy = QStringLiteral("This device already has an active session.");
inline const QString kHostBusyCode = QStringLiteral("unattended_host_busy");
inline const QString kRefused =
    QStringLiteral("The host service on this computer refused the session.");
inline const QString kNotRestored =
    QStringLiteral("The connection could not be restored. Try connecting again.");
inline const QString kExpired = QStringLiteral("The unattended request expired or was revoked.");
inline const QString kNoAnswer =
    QStringLiteral("The host did not answer. Check that Kelvo is open on the approved desktop.");
inline const QString kPreviewFailed =
    QStringLiteral("The preview expired or the host could not share.");
inline const QString kPreviewNoAnswer =
    QStringLiteral("The host did not answer the preview request.");
inline const QString kRestartNotScheduled =
    QStringLiteral("The host did not schedule this restart. Check the host before trying again.");
inline const QString kRestartNoAnswer =
    QStringLiteral("The host did not confirm the restart. Check its status before trying again.");
}  // namespace unattended

// A version-4 UUID from the secure random source, in lower case.
QString newConnectAttemptId();

// The attached, ready viewer session of an accepted connect request, or none when the caller
// gave up (or the server address or workspace changed). onRecovering is called at most once.
QCoro::Task<std::unique_ptr<RemoteSession>> connectUnattended(Api& api, QString deviceId,
                                                              std::function<bool()> isCancelled,
                                                              std::function<void()> onRecovering,
                                                              Clock& clock = Clock::system());

struct DevicePreview {
    std::unique_ptr<RemoteSession> session;
    std::function<QCoro::Task<>()> revoke;  // deletes the request; never fails
};

QCoro::Task<std::optional<DevicePreview>> requestDevicePreview(Api& api, QString deviceId,
                                                               std::function<bool()> isCancelled,
                                                               std::optional<QString> workspaceId,
                                                               Clock& clock = Clock::system());

// Completes once the restart is scheduled.
QCoro::Task<> requestUnattendedRestart(Api& api, QString deviceId, Clock& clock = Clock::system());

// The path of one request, its id a single encoded path segment.
QString unattendedRequestPath(const QString& requestId);

}  // namespace kelvo::app
