#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_peer_connection_native.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// What a viewer knows of the host's sharing, in this order; the names travel as the "state" of
// "share.state".
enum class ShareProofState { Waiting, Sharing, Stopped, Suspended };
std::optional<ShareProofState> shareProofStateFromName(const QString& name);
QString shareProofStateName(ShareProofState state);

// The sum of the whole parts of the numbers under `key` in the reports of `type` (2.5 counts 2);
// none when no such report holds a number. Values without a whole part a counter could hold
// (not finite, beyond 64 bits) are skipped, and the sum stops at the 64-bit bounds.
std::optional<qint64> framesIn(const QList<StatsReport>& reports, const QString& type,
                               const QString& key);

// The viewer's view of the host's sharing: the phone host's "share.state", the frames that
// arrive (sampled every second) and from both, whether the screen is live, paused or stopped.
class SessionPeerView {
public:
    static constexpr qint64 kSampleIntervalMs = 1000;
    // A picture older than this no longer counts as live.
    static constexpr qint64 kFreshMs = 5000;

    explicit SessionPeerView(SessionContext& ctx);
    ~SessionPeerView();

    // "share.state" {"state", "background", "controllable"} from a phone host.
    void onShareState(const Json& message);
    // Starts the 1 s frame sampling once; the cleanup stops it.
    void watchFrames();
    QCoro::Task<> sampleFrames();
    // Frames of the shared screen so far from the connection's statistics: decoded on a viewer
    // (the media leg's when the host announced one), sent on a host; none without statistics.
    QCoro::Task<std::optional<qint64>> statisticsFrames();
    // What the sampling counts; the statistics unless replaced.
    std::function<QCoro::Task<std::optional<qint64>>()> shareFrames;

    // The host's screen as the viewer should be told of it, or none.
    std::optional<ShareProofState> peerScreen() const;
    // Called by the session's notification: the state the listeners were last told.
    void noteNotified() { lastPeerScreen_ = peerScreen(); }
    // The media leg went: its frames no longer count.
    void forgetFrames();
    // The cleanup.
    void stop();

    const std::optional<ShareProofState>& peerShareState() const { return peerShareState_; }
    bool peerBackground() const { return peerBackground_; }
    bool peerViewOnly() const { return peerViewOnly_; }
    bool peerShareSeen() const { return peerShareSeen_; }
    qint64 peerFrameCount() const { return peerFrameCount_; }
    // Monotonic milliseconds of the last change of the frame count.
    const std::optional<qint64>& lastPeerFrameAt() const { return lastPeerFrameAt_; }
    bool watching() const { return peerFrameTimer_.isActive(); }

    // Told once, at the first "share.state": the viewer announces its capabilities.
    std::function<void()> announceCapabilities;

private:
    bool fresh() const;

    SessionContext& ctx_;
    std::optional<ShareProofState> peerShareState_;
    bool peerBackground_ = false;
    bool peerViewOnly_ = false;
    bool peerShareSeen_ = false;
    qint64 peerFrameCount_ = 0;
    std::optional<qint64> lastPeerFrameAt_;
    Timer peerFrameTimer_;
    bool frameSampling_ = false;
    std::optional<ShareProofState> lastPeerScreen_;
};

}  // namespace kelvo::app
