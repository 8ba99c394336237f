/*
 * Turns WebRTC statistics into a link sample, a rating and, on the host in "Auto", a step between
 * presets that is put on the video senders. LinkMeter::read makes the sample; rateConnection rates
 * it for display and QualityGovernor::sample decides on the step. Changes of the host's quality
 * wait in a queue of turns, because applying a preset suspends several times and two interleaved
 * changes would mix their limits. A viewer sends "quality.set" and takes over what "quality.state"
 * reports. After a suspension the lifetime token is tested before members are touched, since the
 * session may have ended meanwhile.
 */
#include "app/session_services/session_quality.h"

#include <algorithm>
#include <cmath>

#include "app/media_bridge/rtc_rtp_sender_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_peer.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace quality {
bool isPreset(const QString& value) {
    return value == kDataSaver || value == kBalanced || value == kHighDetail;
}
bool isValue(const QString& value) {
    return value == kAuto || isPreset(value);
}
}  // namespace quality

using namespace quality;

namespace {

// Lightest first: higher() and lower() step through this list by index, so its order decides which
// way the governor moves.
const QStringList kPresetOrder{kDataSaver, kBalanced, kHighDetail};
const QStringList kCandidateKeys{QStringLiteral("localCandidateId"),
                                 QStringLiteral("remoteCandidateId")};

// None for the top preset and for an unknown name. The test for -1 is needed: -1 + 1 would
// otherwise pick index 0 and turn an unknown name into "Data saver".
std::optional<QString> higher(const QString& preset) {
    const qsizetype i = kPresetOrder.indexOf(preset);
    if (i < 0 || i + 1 >= kPresetOrder.size())
        return std::nullopt;
    return kPresetOrder.at(i + 1);
}

std::optional<QString> lower(const QString& preset) {
    const qsizetype i = kPresetOrder.indexOf(preset);
    // Covers both an unknown name (-1) and the lowest preset (0).
    if (i <= 0)
        return std::nullopt;
    return kPresetOrder.at(i - 1);
}

// A statistics value counts as a number only when it is an integer or a floating-point number.
std::optional<double> number(const QVariantMap& values, const QString& key) {
    const auto it = values.constFind(key);
    if (it == values.constEnd())
        return std::nullopt;
    // The type is checked first because QVariant would also convert a boolean or a numeric string,
    // and a malformed report would then pass as a measurement.
    switch (it->typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d = it->toDouble();
            // NaN makes every threshold comparison false, so letting it through would look like a
            // perfect link.
            if (!std::isfinite(d))
                return std::nullopt;
            return d;
        }
        default:
            return std::nullopt;
    }
}

std::optional<QString> text(const QVariantMap& values, const QString& key) {
    const auto it = values.constFind(key);
    // No conversion here either: a number stored under the key counts as missing.
    if (it == values.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

bool isVideo(const QVariantMap& values) {
    // Either key is enough. A missing one gives an empty optional, which never equals a string.
    return text(values, QStringLiteral("kind")) == QStringLiteral("video") ||
           text(values, QStringLiteral("mediaType")) == QStringLiteral("video");
}

// A counter as an integer; anything outside what an int64 holds counts as missing.
qint64 counter(const QVariantMap& values, const QString& key) {
    const auto d = number(values, key);
    // The bound stays below 2^63, about 9.22e18, because casting a double outside the int64 range
    // is undefined behaviour. Negative counts pass through.
    if (!d || std::fabs(*d) > 9.0e18)
        return 0;
    return qint64(*d);
}

}  // namespace

QualityLimits qualityLimits(const QString& preset) {
    // The divisor 2.0 halves both width and height: 1920x1080 goes out as 960x540, a quarter of
    // the pixels. "Auto" has no row of its own, so callers turn it into a preset first.
    if (preset == kDataSaver)
        return {600'000, 12, 2.0};
    if (preset == kHighDetail)
        return {6'000'000, 30, 1.0};
    return {2'500'000, 24, 1.0};
}

QString connectionQualityName(ConnectionQuality q) {
    switch (q) {
        case ConnectionQuality::good:
            return QStringLiteral("good");
        case ConnectionQuality::fair:
            return QStringLiteral("fair");
        case ConnectionQuality::poor:
            return QStringLiteral("poor");
    }
    return {};
}

// One pass over the reports. Gauges such as the bitrate are overwritten by a later report of the
// same kind, while inbound packet counters are summed and compared with the previous totals after
// the loop.
LinkSample LinkMeter::read(const QList<StatsReport>& reports) {
    LinkSample s;
    bool inboundVideo = false;
    qint64 lostSum = 0;
    qint64 receivedSum = 0;
    for (const StatsReport& r : reports) {
        const QVariantMap& v = r.values;
        if (r.type == QLatin1String("candidate-pair")) {
            if (text(v, QStringLiteral("state")) != QStringLiteral("succeeded"))
                continue;
            const auto nominated = v.constFind(QStringLiteral("nominated"));
            // Only an explicit false skips the pair; a succeeded pair without the flag is still
            // read.
            if (nominated != v.constEnd() && nominated->typeId() == QMetaType::Bool &&
                !nominated->toBool())
                continue;
            if (const auto rtt = number(v, QStringLiteral("currentRoundTripTime")))
                s.roundTripMs = *rtt * 1000;
            if (const auto rate = number(v, QStringLiteral("availableOutgoingBitrate")))
                s.availableBitrate = *rate;
        } else if (r.type == QLatin1String("remote-inbound-rtp")) {
            if (!isVideo(v))
                continue;
            if (const auto lost = number(v, QStringLiteral("fractionLost")))
                s.packetLoss = *lost;
            // The candidate pair's time wins in either order: it overwrites without asking, while
            // this branch fills only a gap.
            if (!s.roundTripMs)
                if (const auto rtt = number(v, QStringLiteral("roundTripTime")))
                    s.roundTripMs = *rtt * 1000;
        } else if (r.type == QLatin1String("outbound-rtp")) {
            if (!isVideo(v))
                continue;
            // Assigned even when missing, so a later outbound report without a reason clears an
            // earlier one.
            s.limitation = text(v, QStringLiteral("qualityLimitationReason"));
            if (const auto fps = number(v, QStringLiteral("framesPerSecond")))
                s.framesPerSecond = *fps;
        } else if (r.type == QLatin1String("inbound-rtp")) {
            if (!isVideo(v))
                continue;
            lostSum += counter(v, QStringLiteral("packetsLost"));
            receivedSum += counter(v, QStringLiteral("packetsReceived"));
            if (const auto fps = number(v, QStringLiteral("framesPerSecond")))
                s.framesPerSecond = *fps;
            inboundVideo = true;
        }
    }
    // Without an inbound video report the totals stay. Setting them to zero would make the next
    // reading count the whole history as one interval.
    if (inboundVideo) {
        // With totals of 10 lost and 990 received, then 15 and 1085, the interval has 5 lost and
        // 95 received: a loss of 0.05. The first reading is compared with zero and so covers
        // everything up to then.
        const qint64 lost = lostSum - lostTotal;
        const qint64 received = receivedSum - receivedTotal;
        lostTotal = lostSum;
        receivedTotal = receivedSum;
        // An interval without packets, or a lost count that fell, gives no loss from these
        // counters. The totals were already taken over, so the next interval starts from the new
        // values.
        if (lost + received > 0 && lost >= 0)
            s.packetLoss = double(lost) / double(lost + received);
    }
    return s;
}

// Missing values count as 0, so an empty sample rates as good. Poor is tested first because its
// limits also satisfy those of fair; 160 ms with a loss of 0.01 is fair by its round trip alone.
ConnectionQuality rateConnection(const LinkSample& sample) {
    const double rtt = sample.roundTripMs.value_or(0);
    const double loss = sample.packetLoss.value_or(0);
    if (rtt >= 400 || loss >= 0.08)
        return ConnectionQuality::poor;
    if (rtt >= 150 || loss >= 0.02 || sample.limitation == QStringLiteral("bandwidth"))
        return ConnectionQuality::fair;
    return ConnectionQuality::good;
}

bool QualityGovernor::troubled(const LinkSample& s) const {
    if (s.packetLoss.value_or(0) >= 0.05 || s.roundTripMs.value_or(0) >= 350)
        return true;
    // A bandwidth limitation alone is not enough: the estimate must also be below 90% of the
    // current cap. At "High detail" that means under 5,400,000 bit/s, at "Balanced" under
    // 2,250,000.
    return s.limitation == QStringLiteral("bandwidth") && s.availableBitrate &&
           *s.availableBitrate < 0.9 * double(qualityLimits(preset).maxBitrate);
}

// The limits are stricter than those of troubled(), which leaves a band between them. A round trip
// of 250 ms is neither troubled nor clear: it holds the preset and breaks the clear streak, so the
// quality does not swing around one threshold.
bool QualityGovernor::clear(const LinkSample& s) const {
    const auto next = higher(preset);
    if (!next)
        return false;
    if (s.packetLoss.value_or(0) >= 0.015 || s.roundTripMs.value_or(0) >= 200 ||
        s.limitation == QStringLiteral("bandwidth"))
        return false;
    // A known estimate must reach 40% of the next preset's cap: 1,000,000 bit/s to enter
    // "Balanced", 2,400,000 to enter "High detail". A missing estimate does not block the step.
    return !s.availableBitrate ||
           *s.availableBitrate >= 0.4 * double(qualityLimits(*next).maxBitrate);
}

// Feeds one sample to the streak counters and returns a preset only when it moved. Waits are
// counted in samples, not in time, so they depend on how often this is called.
std::optional<QString> QualityGovernor::sample(const LinkSample& s) {
    if (troubled(s)) {
        clearStreak = 0;
        calmCount = 0;
        if (++troubledStreak < kStepDownAfter)
            return std::nullopt;
        // Starts over even at the lowest preset, so each step down needs its own two troubled
        // samples.
        troubledStreak = 0;
        const auto next = lower(preset);
        if (!next)
            return std::nullopt;
        // The wait takes the backoff before it is doubled: successive steps down wait for 10, 20,
        // 40 and then 80 clear samples, where the cap holds.
        upgradeWait = backoff;
        backoff = std::min(2 * backoff, kMaxBackoff);
        preset = *next;
        return preset;
    }
    troubledStreak = 0;
    // Counts every sample that is not troubled, clear or not. After 100 in a row the backoff is 10
    // again; an upgradeWait already set is left as it is.
    if (++calmCount >= kCalmReset)
        backoff = kFirstBackoff;
    // Clear samples must follow one another: a single unclear one starts the count again.
    if (!clear(s)) {
        clearStreak = 0;
        return std::nullopt;
    }
    if (++clearStreak < upgradeWait)
        return std::nullopt;
    clearStreak = 0;
    // The next step up needs only 5 clear samples, but the backoff is kept, so falling back soon
    // after still costs the longer wait.
    upgradeWait = kFirstUpgradeWait;
    // The dereference relies on clear(), which returns true only when a higher preset exists.
    preset = *higher(preset);
    return preset;
}

// A sender changed by one application of a preset, with what it carried before.
struct SessionQuality::Change {
    RTCRtpSenderPtr sender;
    RTCRtpParameters before;
};

SessionQuality::SessionQuality(SessionContext& ctx) : ctx_(ctx) {}

std::optional<ConnectionQuality> SessionQuality::connectionQuality() const {
    if (ratings_.isEmpty())
        return std::nullopt;
    // Enumerators grow worse, so the maximum is the worst kept rating: one poor sample shows until
    // three newer ones have pushed it out.
    return *std::max_element(ratings_.begin(), ratings_.end());
}

void SessionQuality::requestQuality(const QString& value) {
    if (ctx_.isHost)
        return;
    ctx_.channel->send(Json{{"type", "quality.set"}, {"value", toStd(value)}});
    // Shown at once, before the host has answered; a later "quality.state" replaces it with what
    // the host really has. The effective preset waits for that message.
    ctx_.quality = value;
    if (ctx_.notify)
        ctx_.notify();
}

// The running change's hold on the quality; the next waiting change starts when it goes.
class SessionQuality::Turn {
public:
    Turn(SessionQuality* owner, LifetimeToken alive) : owner_(owner), alive_(std::move(alive)) {}
    // A copy would pass the same turn twice and let two changes run together.
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // Runs on every way out, a thrown Refusal included, so a failed change cannot block the queue.
    // With the session gone, owner_ no longer points to anything.
    ~Turn() {
        if (alive_)
            owner_->passTurn();
    }

private:
    SessionQuality* owner_;
    LifetimeToken alive_;
};

// The caller must await the future and then build a Turn; without one, changing_ would stay set
// and later changes would wait forever.
Future<void> SessionQuality::queueTurn() {
    Promise<void> turn;
    if (!changing_) {
        changing_ = true;
        turn.resolve();
    } else {
        waiting_.push_back(turn);
    }
    return turn.future();
}

// While others wait, changing_ stays true during the handover, so a change arriving just then
// joins the end of the line instead of overtaking.
void SessionQuality::passTurn() {
    if (waiting_.empty()) {
        changing_ = false;
        return;
    }
    Promise<void> next = std::move(waiting_.front());
    // Removed before it is resolved, so the queue is already in order if resolving runs the
    // waiting change straight away.
    waiting_.pop_front();
    next.resolve();
}

// Wrong role, no connection or an unknown value ends the call silently; only a refusing sender
// makes it fail.
QCoro::Task<> SessionQuality::setQuality(QString value) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !ctx_.peer || !ctx_.peer->peerConnection() || !isValue(value))
        co_return;
    Future<void> mine = queueTurn();
    co_await mine;
    if (!alive)
        co_return;
    const Turn turn(this, alive);
    // The connection may have closed during the wait. The Turn exists by now, so returning lets
    // the next change go on.
    if (!ctx_.peer || !ctx_.peer->peerConnection())
        co_return;
    // Choosing "Auto" starts a new governor at "High detail" with no streaks or backoff, even when
    // "Auto" was already chosen.
    if (value == kAuto)
        governor_ = QualityGovernor();
    // Set before the preset is applied, because putPreset announces the choice together with the
    // effective preset.
    ctx_.quality = value;
    co_await putPreset(value == kAuto ? governor_.preset : value);
}

QCoro::Task<> SessionQuality::applyQuality(QString preset) {
    // Leaves the chosen quality alone; only the preset on the senders changes.
    co_await applyInTurn(Chosen::given, std::move(preset));
}

QCoro::Task<> SessionQuality::applyInTurn(Chosen which, QString preset) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !ctx_.peer || !ctx_.peer->peerConnection() || ctx_.over())
        co_return;
    Future<void> mine = queueTurn();
    co_await mine;
    if (!alive)
        co_return;
    const Turn turn(this, alive);
    // What the changes before this one left decides what it applies.
    if (which == Chosen::quality)
        preset = ctx_.quality == kAuto ? governor_.preset : ctx_.quality;
    else if (which == Chosen::effective)
        preset = effectiveQuality_;
    co_await putPreset(std::move(preset));
}

// False means only that a sender refused. A missing connection or an ended session gives true, as
// there is nothing to undo. The list belongs to the caller, which uses it for the way back.
QCoro::Task<bool> SessionQuality::putLimits(QList<Change>& changes, QString preset) {
    const LifetimeToken alive = ctx_.lifetime.token();
    RTCPeerConnectionNative* pc = ctx_.peer ? ctx_.peer->peerConnection() : nullptr;
    if (!pc)
        co_return true;
    const QualityLimits limits = qualityLimits(preset);
    // Calling an empty std::function throws, hence the first test. The answer is read once, so all
    // senders of this change are treated alike.
    const bool shared = sharing && sharing();
    const QList<RTCRtpSenderPtr> senders = co_await pc->getSenders();
    if (!alive)
        co_return true;
    for (const RTCRtpSenderPtr& sender : senders) {
        if (!sender->track() || sender->track()->kind() != QLatin1String("video") ||
            sender->parameters().encodings.isEmpty())
            continue;
        RTCRtpParameters parameters = sender->parameters();
        const RTCRtpParameters before = parameters;
        // Without a shared screen the preference stays as it was. With one, resolution is kept and
        // the frame rate gives way, so text stays legible; "Data saver" lets both give way.
        if (shared)
            parameters.degradationPreference = preset == kDataSaver
                                                   ? QStringLiteral("balanced")
                                                   : QStringLiteral("maintain-resolution");
        // Each encoding gets the full limits, not a share: two encodings under "Balanced" may
        // reach 5,000,000 bit/s together.
        for (RTCRtpEncoding& e : parameters.encodings) {
            e.maxBitrate = limits.maxBitrate;
            e.maxFramerate = limits.maxFramerate;
            e.scaleResolutionDownBy = limits.scaleDownBy;
        }
        // The refusing sender is restored too: its proxy keeps what it was asked to carry.
        changes.append({sender, before});
        bool accepted = false;
        try {
            accepted = co_await sender->setParameters(parameters);
        } catch (...) {
            accepted = false;
        }
        if (!alive)
            co_return true;
        if (!accepted)
            co_return false;
    }
    co_return true;
}

// Must run inside the caller's turn, as it reads and rewrites sender parameters across
// suspensions. The conditions are tested again because they may have changed while the caller
// waited.
QCoro::Task<> SessionQuality::putPreset(QString preset) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !ctx_.peer || !ctx_.peer->peerConnection() || ctx_.over())
        co_return;
    QList<Change> changes;
    const bool applied = co_await putLimits(changes, preset);
    if (!alive)
        co_return;
    if (!applied) {
        // Senders carrying different presets would make "quality.state" a lie: every sender
        // goes back to what it carried, so the preset in force stays true for all of them.
        for (const Change& c : changes) {
            try {
                // A failed restore is swallowed so that the remaining senders still get theirs.
                co_await c.sender->setParameters(c.before);
            } catch (...) {
            }
            if (!alive)
                co_return;
        }
        throw Refusal(kRefused);
    }
    // Reached only when no sender refused, and set before the announcement that reads it. With no
    // video sender yet, the preset is still recorded and applyEffectiveQuietly can apply it later.
    effectiveQuality_ = preset;
    announceQuality();
    if (ctx_.notify)
        ctx_.notify();
}

QCoro::Task<> SessionQuality::applyChosenQuietly() {
    try {
        // The empty string is only a filler: the preset is chosen once the turn comes, as one read
        // now could be outdated by then.
        co_await applyInTurn(Chosen::quality, QString());
    } catch (...) {
    }
}

QCoro::Task<> SessionQuality::applyEffectiveQuietly() {
    try {
        co_await applyInTurn(Chosen::effective, QString());
    } catch (...) {
    }
}

void SessionQuality::announceQuality() {
    if (!ctx_.isHost || !ctx_.channel)
        return;
    // Both values are sent because "Auto" alone would not tell the viewer which preset is in
    // force.
    ctx_.channel->send(Json{{"type", "quality.state"},
                            {"value", toStd(ctx_.quality)},
                            {"effective", toStd(effectiveQuality_)}});
}

// Both roles store the sample and the rating before the first suspension; only a host in "Auto"
// goes on to the governor.
QCoro::Task<> SessionQuality::measure(QList<StatsReport> reports) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const LinkSample sample = linkMeter_.read(reports);
    linkSample_ = sample;
    // The last known round trip survives a sample without one, whereas linkSample_ is replaced as
    // a whole.
    if (sample.roundTripMs)
        roundTripMs_ = sample.roundTripMs;
    ratings_.append(rateConnection(sample));
    while (ratings_.size() > kRatingsKept)
        ratings_.removeFirst();
    if (!ctx_.isHost || ctx_.quality != kAuto || !ctx_.peer || !ctx_.peer->peerConnection() ||
        ctx_.over())
        co_return;
    // The governor takes the sample in the step's own turn: a step computed before a change
    // still on its way could undo that change, or come from a governor the person replaced.
    Future<void> mine = queueTurn();
    co_await mine;
    if (!alive)
        co_return;
    const Turn turn(this, alive);
    // A preset may have been chosen during the wait; the sample is then dropped and the governor
    // does not count it.
    if (ctx_.quality != kAuto)
        co_return;
    if (const auto preset = governor_.sample(sample))
        co_await putPreset(*preset);
}

QCoro::Task<> SessionQuality::onSet(Json message) {
    // The value comes from the peer; setQuality checks it, and the role, before anything changes.
    if (const auto value = getString(message, "value"))
        co_await setQuality(*value);
}

void SessionQuality::onState(const Json& message) {
    if (ctx_.isHost)
        return;
    const auto value = getString(message, "value");
    if (value && isValue(*value))
        ctx_.quality = *value;
    const auto effective = getString(message, "effective");
    // Without a usable "effective", a preset in "value" stands for both. "Auto" alone leaves the
    // effective preset as it was.
    if (effective && isPreset(*effective))
        effectiveQuality_ = *effective;
    else if (value && isPreset(*value))
        effectiveQuality_ = *value;
}

QCoro::Task<QVariantMap> SessionQuality::mediaDiagnostics() {
    const LifetimeToken alive = ctx_.lifetime.token();
    QList<StatsReport> reports;
    if (ctx_.peer && ctx_.peer->peerConnection())
        reports = co_await ctx_.peer->peerConnection()->getStats();
    if (!alive)
        co_return {};
    QStringList selected;
    QHash<QString, const StatsReport*> byId;
    for (const StatsReport& r : reports) {
        // Indexed in a first pass, since a pair may be listed before its candidates. The pointers
        // lead into reports, which must not be changed while they are in use.
        byId.insert(r.id, &r);
        if (r.type == QLatin1String("transport"))
            if (const auto id = text(r.values, QStringLiteral("selectedCandidatePairId")))
                selected.append(*id);
    }
    QStringList candidateTypes;
    for (const StatsReport& r : reports) {
        if (r.type != QLatin1String("candidate-pair"))
            continue;
        const auto nominated = r.values.constFind(QStringLiteral("nominated"));
        // A missing flag counts as not nominated here, unlike in LinkMeter::read; such a pair
        // needs a transport that selected it.
        const bool isNominated = nominated != r.values.constEnd() &&
                                 nominated->typeId() == QMetaType::Bool && nominated->toBool();
        if (!selected.contains(r.id) && !isNominated)
            continue;
        for (const QString& key : kCandidateKeys) {
            const auto id = text(r.values, key);
            const StatsReport* candidate = id ? byId.value(*id) : nullptr;
            if (!candidate)
                continue;
            const auto type = text(candidate->values, QStringLiteral("candidateType"));
            // Each type is listed once: a pair with "host" on both ends gives a single entry.
            if (type && !candidateTypes.contains(*type))
                candidateTypes.append(*type);
        }
    }
    QVariantMap out{{QStringLiteral("candidateTypes"), candidateTypes},
                    {QStringLiteral("connected"), ctx_.connected},
                    {QStringLiteral("quality"), ctx_.quality},
                    {QStringLiteral("effectiveQuality"), effectiveQuality_}};
    int width = 0;
    int height = 0;
    if (ctx_.renderer) {
        width = int(ctx_.renderer->value().width);
        height = int(ctx_.renderer->value().height);
    }
    out.insert(QStringLiteral("videoWidth"), width);
    out.insert(QStringLiteral("videoHeight"), height);
    if (linkSample_) {
        // Missing measurements leave their key out, so a reader can tell "not measured" from zero.
        if (linkSample_->framesPerSecond)
            out.insert(QStringLiteral("framesPerSecond"), *linkSample_->framesPerSecond);
        if (linkSample_->packetLoss)
            out.insert(QStringLiteral("packetLoss"), *linkSample_->packetLoss);
        if (linkSample_->availableBitrate)
            out.insert(QStringLiteral("availableBitrate"), *linkSample_->availableBitrate);
        if (linkSample_->limitation)
            out.insert(QStringLiteral("limitation"), *linkSample_->limitation);
    }
    co_return out;
}

}  // namespace kelvo::app

// RemoteSession's face of the quality.
#include "app/session/remote_session.h"

namespace kelvo::app {

const QString& RemoteSession::effectiveQuality() const {
    return quality_->effectiveQuality();
}
std::optional<ConnectionQuality> RemoteSession::connectionQuality() const {
    return quality_->connectionQuality();
}
QString RemoteSession::connectionQualityText() const {
    const auto q = quality_->connectionQuality();
    // Empty until the first measurement has been rated.
    return q ? connectionQualityName(*q) : QString();
}
std::optional<double> RemoteSession::roundTripMs() const {
    return quality_->roundTripMs();
}
void RemoteSession::requestQuality(const QString& value) {
    quality_->requestQuality(value);
}
QCoro::Task<> RemoteSession::setQuality(QString value) {
    // The text is moved into the inner coroutine's own parameter, so it outlives this function
    // while the task is suspended.
    return quality_->setQuality(std::move(value));
}
QCoro::Task<> RemoteSession::_applyQuality(QString preset) {
    return quality_->applyQuality(std::move(preset));
}
void RemoteSession::_announceQuality() {
    quality_->announceQuality();
}
QCoro::Task<> RemoteSession::_measure(QList<StatsReport> reports) {
    return quality_->measure(std::move(reports));
}
QCoro::Task<QVariantMap> RemoteSession::mediaDiagnostics() {
    return quality_->mediaDiagnostics();
}

}  // namespace kelvo::app
