#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

namespace session_text {
inline const QString kConnectAnotherDisplay =
    QStringLiteral("Connect another supported display before allowing switching.");
inline const QString kDisplayLayoutChanged =
    QStringLiteral("The display layout changed. Allow display switching again to continue.");
inline const QString kSwitchSlow = QStringLiteral("Display change is taking longer than expected.");
inline const QString kSwitchFailed = QStringLiteral("The host could not change displays.");
inline const QString kSeenNotControlled =
    QStringLiteral("This display can be seen but not controlled.");
}  // namespace session_text

// Switching the shared display. The host approves a set of its displays, each bound to its
// identity (the display's id and bounds), so that a changed layout cancels the approval instead
// of sharing the wrong screen; it tells the viewer their names and which one is shared, and
// applies the viewer's switch requests by sharing another approved display. Every change of the
// approved set raises a revision, and every step that waits checks it again, so a later change
// always wins.
class SessionDisplays {
public:
    static constexpr int kMaxDisplays = 16;
    static constexpr qint64 kSwitchWaitMs = 15000;
    static constexpr qsizetype kMaxNameUnits = 60;

    struct Approved {
        QString sourceId;
        QString identity;
        QString name;
    };

    explicit SessionDisplays(SessionContext& ctx);
    ~SessionDisplays();

    // Host.
    bool displaySwitchAllowed() const;
    QCoro::Task<> allowDisplaySwitching(bool allow);
    QCoro::Task<> answerDisplayRequest(bool allow);
    // Anytime-access: the saved displays (source id -> identity; none: every identified
    // display) under a policy callback that every later check of switching asks again.
    QCoro::Task<> offerUnattendedDisplays(std::optional<QHash<QString, QString>> saved,
                                          std::function<std::optional<bool>()> policyIsCurrent);
    void announceDisplays();
    QCoro::Task<> announceDisplayCount();
    const QList<Approved>& approvedDisplays() const { return approved_; }
    int displayRevision() const { return displayRevision_; }
    bool displaySwitchRequested() const { return displaySwitchRequested_; }
    const std::optional<QPair<bool, qint64>>& lastDisplayResult() const { return lastResult_; }

    // Viewer.
    void requestDisplays();
    void switchRemoteDisplay(int index);
    const QStringList& displayNames() const { return displayNames_; }
    std::optional<qint64> peerDisplayRevision() const { return peerDisplayRevision_; }
    std::optional<int> selectedDisplay() const { return selectedDisplay_; }
    int availableDisplayCount() const { return availableDisplayCount_; }
    bool displayRequestPending() const { return displayRequestPending_; }
    bool displayRequestDenied() const { return displayRequestDenied_; }
    // The session screen dismissed the denial.
    void clearDenied() { displayRequestDenied_ = false; }
    bool displaySwitchPending() const { return displaySwitchPending_; }
    int displaySelectRequest() const { return displaySelectRequest_; }
    const std::optional<QString>& viewerNotice() const { return viewerNotice_; }
    void clearNotice() { viewerNotice_.reset(); }
    // The main channel is ready again: an outstanding switch is asked after.
    void channelReady();
    // The session's clean-up.
    void clear();

private:
    QCoro::Task<> setDisplaySwitching(bool allow,
                                      std::function<std::optional<bool>()> policyIsCurrent,
                                      std::optional<QHash<QString, QString>> saved);
    void invalidateDisplays(int revision);
    bool policyAllows() const;
    QCoro::Task<> onSelect(Json message);
    void onCheck(const Json& message);
    void onRequest();
    void onAccess(const Json& message);
    void onResult(const Json& message);
    void sendResult(bool ok, const std::optional<qint64>& request);
    void switchTimedOut();
    void notify();
    bool hostReady() const;

    SessionContext& ctx_;
    // Host.
    QList<Approved> approved_;
    std::function<std::optional<bool>()> policyIsCurrent_;
    int displayRevision_ = 0;
    bool displaySwitchRequested_ = false;
    bool displayCountAnnounced_ = false;
    std::optional<QPair<bool, qint64>> lastResult_;
    // Viewer.
    QStringList displayNames_;
    std::optional<qint64> peerDisplayRevision_;
    std::optional<int> selectedDisplay_;
    int availableDisplayCount_ = 0;
    bool displayRequestPending_ = false;
    bool displayRequestDenied_ = false;
    bool displaySwitchPending_ = false;
    int displaySelectRequest_ = 0;
    Timer displaySwitchTimer_;
    bool controlBeforeSwitch_ = false;
    std::optional<QString> viewerNotice_;
};

}  // namespace kelvo::app
