#pragma once

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// This device's plain-text clipboard as the sync reads and writes it.
class TextClipboard {
public:
    virtual ~TextClipboard() = default;
    // The current text (empty when there is none); none on a platform failure.
    virtual QCoro::Task<std::optional<QString>> readText() = 0;
    // False on a platform failure.
    virtual QCoro::Task<bool> writeText(QString text) = 0;
};

// The toolkit's clipboard. Asking an X selection owner that does not answer stalls the event
// loop for seconds, so the clipboard is asked only after it signalled a change (its own writes
// included); until then, and between changes, the last text read is the answer. What was on the
// clipboard before this object existed is therefore never read: it counts as empty.
class QtTextClipboard : public QObject, public TextClipboard {
public:
    QtTextClipboard();
    QCoro::Task<std::optional<QString>> readText() override;
    QCoro::Task<bool> writeText(QString text) override;

private:
    QString cached_;
    bool changed_ = false;
};

// This device's clipboard through the session platform adapter: the native host tells each
// change by the clipboard's revision (its own X connection, so a new owner is known at once)
// and reads another program's text within its own time bound. Text is read again only when the
// revision moved; this side's own write takes the revision its receipt names. Without
// revisions (a host channel without the session clipboard) it is the toolkit's clipboard above.
class PlatformTextClipboard : public TextClipboard {
public:
    QCoro::Task<std::optional<QString>> readText() override;
    QCoro::Task<bool> writeText(QString text) override;

private:
    QtTextClipboard toolkit_;
    QString cached_;
    QVariant revision_;
};

// A session's clipboard permission on both sides and the automatic, one-off and requested
// exchange of plain text between the two clipboards ("clipboard.permission",
// "clipboard.transfer", "clipboard.request" and the older "clipboard"). Its permission and
// direction also decide which way the clipboard actions move items; its share revision fences
// shared items.
class SessionClipboard {
public:
    static constexpr qint64 kSampleMs = 850;

    struct Setup {
        // Sampling and the times of the last exchanges both follow this clock.
        Clock* clock = &Clock::system();
        TextClipboard* clipboard = nullptr;
        bool privilegedHost = false;
        bool unattendedClipboard = false;
        // Sends one clipboard message (the session's gate decides).
        std::function<void(const Json&)> sender;
        // After every change.
        std::function<void()> onChanged;
    };

    explicit SessionClipboard(Setup setup);
    ~SessionClipboard();

    // 1 to 16,000 UTF-16 units whose JSON encoding is shorter than 39,000 characters.
    static bool validText(const QString& text);

    void allow(bool value);
    void setDirection(const QString& value);
    void connection(bool open);
    void close();
    void quickExchange(bool paused);
    void advertiseClipboardItems(const QStringList& formats);
    void announce();
    void peerPermission(const Json& message);
    // Fails with "Copy plain text of up to 16,000 characters first." when the clipboard holds
    // no such text; does nothing when sending is not allowed.
    QCoro::Task<> sendCurrent(bool legacy = false);
    QCoro::Task<> receive(QString text);
    // Writes the pending received text; false on a platform failure of the write.
    QCoro::Task<bool> apply();
    void requestCurrent();

    bool maySend() const;
    bool mayReceive() const;
    bool syncing() const;

    bool enabled() const { return enabled_; }
    bool autoSync() const { return auto_; }
    bool requestMode() const { return requestMode_; }
    const QString& direction() const { return direction_; }
    bool connected() const { return connected_; }
    bool peerKnown() const { return peerKnown_; }
    bool peerEnabled() const { return peerEnabled_; }
    bool peerAuto() const { return peerAuto_; }
    bool peerServesRequests() const { return peerServesRequests_; }
    const QString& peerDirection() const { return peerDirection_; }
    bool peerAnnouncesDirection() const { return peerAnnouncesDirection_; }
    int stateRevision() const { return stateRevision_; }
    int shareRevision() const { return shareRevision_; }
    const std::optional<QSet<QString>>& ownShareFormats() const { return ownShareFormats_; }
    std::optional<int> peerShareRevision() const { return peerShareRevision_; }
    const QSet<QString>& peerShareFormats() const { return peerShareFormats_; }
    bool paused() const { return paused_; }
    bool sampling() const { return sampling_; }
    bool applying() const { return applying_; }
    bool baselineKnown() const { return baselineKnown_; }
    const std::optional<QString>& lastSeenText() const { return lastSeenText_; }
    const std::optional<QString>& pendingText() const { return pendingText_; }
    const std::optional<QDateTime>& lastSentAt() const { return lastSentAt_; }
    const std::optional<QDateTime>& lastReceivedAt() const { return lastReceivedAt_; }
    // How many texts went out and how many were taken from the peer, over the session.
    int sentCount() const { return sentCount_; }
    int receivedCount() const { return receivedCount_; }

private:
    void reset();
    QCoro::Task<> sample();
    void changed();
    bool maySendOnce(bool legacy) const;

    Setup setup_;
    LifetimeGuard lifetime_;
    bool enabled_ = false;
    bool auto_ = true;
    bool requestMode_ = false;
    QString direction_ = QStringLiteral("both");
    bool connected_ = false;
    bool peerKnown_ = false;
    bool peerEnabled_ = false;
    bool peerAuto_ = false;
    bool peerServesRequests_ = false;
    QString peerDirection_ = QStringLiteral("both");
    bool peerAnnouncesDirection_ = false;
    std::optional<QString> announcedDirection_;
    int stateRevision_ = 0;
    int shareRevision_ = 0;
    std::optional<QSet<QString>> ownShareFormats_;
    std::optional<int> peerShareRevision_;
    QSet<QString> peerShareFormats_;
    bool paused_ = false;
    Timer sampleTimer_;
    bool sampling_ = false;
    bool applying_ = false;
    bool baselineKnown_ = false;
    std::optional<QString> lastSeenText_;
    int writeGeneration_ = 0;
    std::optional<QString> pendingText_;
    std::optional<QDateTime> lastSentAt_;
    std::optional<QDateTime> lastReceivedAt_;
    int sentCount_ = 0;
    int receivedCount_ = 0;
};

}  // namespace kelvo::app
