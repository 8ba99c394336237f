#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_peer_connection_native.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

struct SessionContext;

namespace quality {
inline const QString kAuto = QStringLiteral("Auto");
inline const QString kDataSaver = QStringLiteral("Data saver");
inline const QString kBalanced = QStringLiteral("Balanced");
inline const QString kHighDetail = QStringLiteral("High detail");
inline const QString kRefused = QStringLiteral("This device could not change video quality.");
// "Auto" and the three presets: the only values taken from the peer.
bool isValue(const QString& value);
bool isPreset(const QString& value);
}  // namespace quality

struct QualityLimits {
    qint64 maxBitrate;  // bit/s
    int maxFramerate;
    double scaleDownBy;
};
// The limits of a preset; any other name gets the "Balanced" row.
QualityLimits qualityLimits(const QString& preset);

// A later member is worse.
enum class ConnectionQuality { good, fair, poor };
QString connectionQualityName(ConnectionQuality q);

// One measurement of the link; every field may be missing.
struct LinkSample {
    std::optional<double> roundTripMs;
    std::optional<double> packetLoss;  // 0..1
    std::optional<double> availableBitrate;
    std::optional<QString> limitation;
    std::optional<double> framesPerSecond;
};

// Reads a link sample from one statistics answer. The inbound packet counters of the previous
// reading are kept, so the loss is measured over the interval between two readings.
class LinkMeter {
public:
    LinkSample read(const QList<StatsReport>& reports);
    qint64 lostTotal = 0;
    qint64 receivedTotal = 0;
};

ConnectionQuality rateConnection(const LinkSample& sample);

// Moves the host's "Auto" quality between the presets: down after two troubled samples in a
// row, up after enough clear ones, and more slowly after each step down.
class QualityGovernor {
public:
    static constexpr int kStepDownAfter = 2;
    static constexpr int kFirstUpgradeWait = 5;
    static constexpr int kFirstBackoff = 10;
    static constexpr int kMaxBackoff = 80;
    static constexpr int kCalmReset = 100;

    // The preset to apply now, or none.
    std::optional<QString> sample(const LinkSample& sample);
    bool troubled(const LinkSample& sample) const;
    bool clear(const LinkSample& sample) const;

    QString preset = quality::kHighDetail;
    int troubledStreak = 0;
    int clearStreak = 0;
    int calmCount = 0;
    int upgradeWait = kFirstUpgradeWait;
    int backoff = kFirstBackoff;
};

// The session's side: the chosen quality, the preset on the host's video senders, the 3 s
// link measurement and "quality.set"/"quality.state".
class SessionQuality {
public:
    static constexpr int kRatingsKept = 3;

    explicit SessionQuality(SessionContext& ctx);

    const QString& effectiveQuality() const { return effectiveQuality_; }
    const QualityGovernor& governor() const { return governor_; }
    const std::optional<LinkSample>& linkSample() const { return linkSample_; }
    std::optional<double> roundTripMs() const { return roundTripMs_; }
    const QList<ConnectionQuality>& qualityRatings() const { return ratings_; }
    std::optional<ConnectionQuality> connectionQuality() const;

    // Changes of the host's quality run one at a time, each in its turn: a person's choice, a
    // governor step and the presets put on new senders wait for the change before them to be
    // done with the bridge, and read what they apply only when their turn comes.

    // Viewer: asks the host for a quality.
    void requestQuality(const QString& value);
    // Host: sets the chosen quality and applies its preset (nothing for other values).
    QCoro::Task<> setQuality(QString value);
    // Host: puts the preset's limits on every video sender; when one refuses, the senders
    // already changed go back to the preset in force and the call fails.
    QCoro::Task<> applyQuality(QString preset);
    // The chosen quality's preset (the governor's in "Auto") on every video sender, after a new
    // capture; the preset in force again, at connection. Failures are ignored.
    QCoro::Task<> applyChosenQuietly();
    QCoro::Task<> applyEffectiveQuietly();
    void announceQuality();
    // The link sample at once; in "Auto" on the host, the governor's step in its turn.
    QCoro::Task<> measure(QList<StatsReport> reports);
    // Changes waiting for their turn (the running one not counted).
    int changesWaiting() const { return int(waiting_.size()); }
    QCoro::Task<QVariantMap> mediaDiagnostics();

    // The main channel's two messages.
    QCoro::Task<> onSet(Json message);
    void onState(const Json& message);

    // Whether a screen is shared now (the session's sharing part).
    std::function<bool()> sharing;

private:
    struct Change;
    class Turn;
    enum class Chosen { given, quality, effective };
    // The turn of the next change: settled at once when none runs.
    Future<void> queueTurn();
    void passTurn();
    QCoro::Task<> applyInTurn(Chosen which, QString preset);
    QCoro::Task<> putPreset(QString preset);
    QCoro::Task<bool> putLimits(QList<Change>& changes, QString preset);

    SessionContext& ctx_;
    QString effectiveQuality_ = quality::kHighDetail;
    QualityGovernor governor_;
    LinkMeter linkMeter_;
    std::optional<LinkSample> linkSample_;
    std::optional<double> roundTripMs_;
    QList<ConnectionQuality> ratings_;
    bool changing_ = false;
    std::deque<Promise<void>> waiting_;
};

}  // namespace kelvo::app
