/*
 * Works out what the peer's screen share is doing from the states it reports and from whether
 * video frames keep moving. onShareState stores a report and starts a repeating sample;
 * sampleFrames obtains a frame count through shareFrames and notes when it last changed.
 * peerScreen combines the media leg's state, the report and the age of that last change each time
 * it is asked. The time of the last change is therefore the link between sampling and the state
 * shown.
 */
#include "app/session/session_peer_view.h"

#include <cmath>
#include <limits>

#include <QtNumeric>

#include "app/session/session_context.h"
#include "app/session/session_media_leg.h"
#include "app/session/session_peer.h"

namespace kelvo::app {

namespace {

// The order must match the ShareProofState values, since both conversions go by index: "sharing"
// is at 1 and becomes ShareProofState(1).
const QStringList& stateNames() {
    static const QStringList names{QStringLiteral("waiting"), QStringLiteral("sharing"),
                                   QStringLiteral("stopped"), QStringLiteral("suspended")};
    return names;
}

// The whole part of a numeric statistics value, whatever type the bridge gave it: a fraction is
// dropped, not the count. A value with no integer a counter could hold (not finite, or beyond
// 64 bits) is not a count.
std::optional<qint64> wholePartOf(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Long:
            return v.toLongLong();
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::ULong: {
            const qulonglong u = v.toULongLong();
            if (u > qulonglong(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            return qint64(u);
        }
        case QMetaType::Float:
        case QMetaType::Double: {
            // Truncated before the range check, so 12.9 gives 12. The check has to precede the
            // cast, as converting a double outside the 64-bit range is undefined.
            const double d = std::trunc(v.toDouble());
            // 2^63 is the first double past the range; its negative still fits.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
                return std::nullopt;
            return qint64(d);
        }
        default:
            // Covers a missing key as well, which arrives as an invalid QVariant; framesIn then
            // skips that report.
            return std::nullopt;
    }
}

}  // namespace

std::optional<ShareProofState> shareProofStateFromName(const QString& name) {
    const qsizetype at = stateNames().indexOf(name);
    if (at < 0)
        return std::nullopt;
    return ShareProofState(at);
}

QString shareProofStateName(ShareProofState state) {
    return stateNames().at(int(state));
}

std::optional<qint64> framesIn(const QList<StatsReport>& reports, const QString& type,
                               const QString& key) {
    // Stays empty when no report held a usable count, which differs from a sum of 0. Matching
    // reports with 120 and 30 give 150.
    std::optional<qint64> sum;
    for (const StatsReport& r : reports) {
        if (r.type != type)
            continue;
        if (const auto n = wholePartOf(r.values.value(key))) {
            qint64 total = 0;
            // Hostile or broken reports cannot wrap the sum around.
            if (qAddOverflow(sum.value_or(0), *n, &total))
                total = *n > 0 ? std::numeric_limits<qint64>::max()
                               : std::numeric_limits<qint64>::min();
            sum = total;
        }
    }
    return sum;
}

SessionPeerView::SessionPeerView(SessionContext& ctx) : ctx_(ctx) {
    // The default source of counts; sampleFrames calls whatever this member holds.
    shareFrames = [this]() { return statisticsFrames(); };
}

SessionPeerView::~SessionPeerView() = default;

void SessionPeerView::onShareState(const Json& message) {
    const auto name = getString(message, "state");
    const auto state = name ? shareProofStateFromName(*name) : std::nullopt;
    // A missing or unknown state drops the whole message, so the earlier state and both flags stay
    // as they were.
    if (!state)
        return;
    peerShareState_ = state;
    // Comparing an optional with a bool makes absence neutral: without the fields the peer counts
    // as neither in the background nor view-only.
    peerBackground_ = getBool(message, "background") == true;
    peerViewOnly_ = getBool(message, "controllable") == false;
    // The capabilities are announced once, on the first valid report.
    if (!peerShareSeen_) {
        peerShareSeen_ = true;
        if (announceCapabilities)
            announceCapabilities();
    }
    watchFrames();
    if (ctx_.notify && !ctx_.over())
        ctx_.notify();
}

void SessionPeerView::watchFrames() {
    // Called for each report, but a timer that is already running is left alone, so frequent
    // reports do not keep postponing the sample.
    if (peerFrameTimer_.isActive() || ctx_.disposed || ctx_.ended)
        return;
    peerFrameTimer_ = ctx_.clock.repeating(kSampleIntervalMs, [this]() { sampleFrames(); });
}

QCoro::Task<> SessionPeerView::sampleFrames() {
    const LifetimeToken alive = ctx_.lifetime.token();
    // A tick that comes while the previous sample still waits is skipped, so samples cannot finish
    // out of order.
    if (ctx_.disposed || frameSampling_)
        co_return;
    frameSampling_ = true;
    std::optional<qint64> frames;
    try {
        QCoro::Task<std::optional<qint64>> sample = shareFrames();
        frames = co_await std::move(sample);
    } catch (...) {
        // A failed sample waits for the next tick.
    }
    if (!alive)
        co_return;
    frameSampling_ = false;
    if (ctx_.disposed)
        co_return;
    // Tests for a change, not an increase, so a counter that restarts lower on a new connection
    // still counts as movement. An unchanged count leaves the time alone and lets it age.
    if (frames && *frames != peerFrameCount_) {
        peerFrameCount_ = *frames;
        lastPeerFrameAt_ = ctx_.clock.uptimeMs();
    }
    // Checked even when the count stood still, because the state can turn from sharing to
    // suspended through the passing of time alone.
    if (peerScreen() != lastPeerScreen_ && ctx_.notify && !ctx_.over())
        ctx_.notify();
}

QCoro::Task<std::optional<qint64>> SessionPeerView::statisticsFrames() {
    const LifetimeToken alive = ctx_.lifetime.token();
    RTCPeerConnectionNative* pc = nullptr;
    // A viewer whose media leg has an id measures that leg only; if the leg has no connection yet,
    // the result is empty and the main connection is not used instead.
    if (!ctx_.isHost && ctx_.mediaLeg && ctx_.mediaLeg->legId())
        pc = ctx_.mediaLeg->peerConnection();
    else if (ctx_.peer)
        pc = ctx_.peer->peerConnection();
    if (!pc)
        co_return std::nullopt;
    const QList<StatsReport> reports = co_await pc->getStats();
    if (!alive)
        co_return std::nullopt;
    // The host counts the frames it sent, the viewer those it decoded.
    if (ctx_.isHost)
        co_return framesIn(reports, QStringLiteral("outbound-rtp"), QStringLiteral("framesSent"));
    co_return framesIn(reports, QStringLiteral("inbound-rtp"), QStringLiteral("framesDecoded"));
}

bool SessionPeerView::fresh() const {
    // Strictly less: a change exactly kFreshMs old is already stale, and without any change the
    // result is false.
    return lastPeerFrameAt_ && ctx_.clock.uptimeMs() - *lastPeerFrameAt_ < kFreshMs;
}

// A known leg state outranks the peer's report, which is consulted only when the leg is not
// finished, paused or started.
std::optional<ShareProofState> SessionPeerView::peerScreen() const {
    const SessionMediaLeg* leg = ctx_.mediaLeg;
    const std::optional<QString> legState = leg ? leg->state() : std::nullopt;
    const bool legPeer = leg && leg->open();
    const auto liveOrSuspended = [this]() {
        return fresh() ? ShareProofState::Sharing : ShareProofState::Suspended;
    };
    if (legState == QLatin1String("finished"))
        return ShareProofState::Stopped;
    if (legState == QLatin1String("paused")) {
        if (!legPeer || !lastPeerFrameAt_)
            return ShareProofState::Suspended;
        // Moving frames outweigh the pause: an open leg with a fresh frame still counts as
        // sharing.
        return liveOrSuspended();
    }
    if (legState == QLatin1String("started")) {
        if (!lastPeerFrameAt_)
            return ShareProofState::Waiting;
        if (!legPeer)
            return ShareProofState::Suspended;
        return liveOrSuspended();
    }
    if (peerShareState_ != ShareProofState::Sharing)
        return peerShareState_;
    if (!lastPeerFrameAt_)
        return ShareProofState::Waiting;
    // A peer in the foreground counts as sharing however old its last frame is; only one in the
    // background has to keep frames coming.
    if (!peerBackground_)
        return ShareProofState::Sharing;
    return liveOrSuspended();
}

void SessionPeerView::forgetFrames() {
    // Both are reset together: with the count at 0, a first sample of 0 is no movement, while 5 is
    // and sets the time again.
    peerFrameCount_ = 0;
    lastPeerFrameAt_.reset();
}

void SessionPeerView::stop() {
    peerFrameTimer_ = Timer();
}

}  // namespace kelvo::app
