#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session_services/file_transfer.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class RTCDataChannelNative;

namespace transfer_state {
inline const QString kOffered = QStringLiteral("offered");
inline const QString kReceiving = QStringLiteral("receiving");
inline const QString kSending = QStringLiteral("sending");
inline const QString kAwaitingVerification = QStringLiteral("awaiting verification");
inline const QString kSaving = QStringLiteral("saving");
inline const QString kReadyToSave = QStringLiteral("ready to save");
inline const QString kSaved = QStringLiteral("saved");
inline const QString kSent = QStringLiteral("sent");
inline const QString kCancelled = QStringLiteral("cancelled");
inline const QString kTimedOut = QStringLiteral("timed out");
inline const QString kInterrupted = QStringLiteral("interrupted");
inline const QString kIntegrityFailed = QStringLiteral("integrity check failed");
inline const QString kNotSaved = QStringLiteral("could not be saved");
inline const QString kTooLargeHere = QStringLiteral("too large here");
inline const QString kTooLargeForThem = QStringLiteral("too large for them");
}  // namespace transfer_state

namespace transfer_text {
inline const QString kNotReady = QStringLiteral("Wait for the secure channel to connect.");
inline const QString kTooLarge = QStringLiteral("Files are limited to 10 GB per transfer.");
inline const QString kBusy = QStringLiteral("Finish or cancel your current transfer first.");
inline const QString kStoppedLine = QStringLiteral("The file transfer stopped: ");
}  // namespace transfer_text

// One file of a session, either way.
struct Transfer {
    QString id;  // 32 lower-case hexadecimal digits; the channel is "kelvo-file-" + id
    QString name;
    qint64 size = 0;
    bool incoming = false;
    QString state = transfer_state::kOffered;
    qint64 done = 0;  // acknowledged (outgoing) or written (incoming)
    Timer timer;
    qint64 timerSeconds = 0;
    std::optional<QString> sha256;
    std::optional<OutgoingFile> outgoingFile;
    std::shared_ptr<IncomingFile> incomingFile;
    std::shared_ptr<FileSender> sender;
    std::shared_ptr<FileReceiver> receiver;
    std::shared_ptr<FilePort> port;
    std::optional<double> rate;       // bytes per second, smoothed
    std::optional<qint64> sampledAt;  // uptime ms
    qint64 sampledBytes = 0;

    // Progress to `bytes` at `nowMs`: a new rate sample at most once a second.
    void advance(qint64 bytes, qint64 nowMs);
    // Whole seconds left at the current rate; none without a usable rate.
    std::optional<qint64> timeLeft() const;
    bool active() const;
    bool finished() const;
};
using TransferPtr = std::shared_ptr<Transfer>;

// The session's file offers, both ways: the four "file." messages of the main channel, the
// records with their states and timers, and the file channels they claim.
class SessionTransfers {
public:
    static constexpr int kMaxOutgoingActive = 4;
    static constexpr int kMaxIncomingOffered = 5;
    static constexpr int kMaxReceiving = 2;
    static constexpr int kMaxFinishedKept = 50;
    static constexpr qsizetype kMaxNameUnits = 240;
    static constexpr qint64 kOfferedSeconds = 300;
    static constexpr qint64 kRunningSeconds = 60;
    static constexpr qint64 kVerificationSeconds = 30;
    static inline const QString kLabelPrefix = QStringLiteral("kelvo-file-");

    // What the transfers need of their session.
    struct Session {
        Clock* clock = nullptr;
        std::function<void(const Json&)> send;
        std::function<bool()> ready;
        std::function<bool()> reconnecting;
        std::function<qint64()> maxFileBytes;
        std::function<QCoro::Task<std::shared_ptr<FilePort>>(QString label)> openPort;
        std::function<void()> notify;
        std::function<void(const QString&)> setError;
    };

    explicit SessionTransfers(Session session);
    ~SessionTransfers();

    // Offers a file; fails with the sentence to show.
    TransferPtr offerStream(OutgoingFile file);
    int availableFileOffers() const;
    QCoro::Task<> acceptFile(TransferPtr transfer, std::shared_ptr<IncomingFile> sink);
    QCoro::Task<> saveFile(TransferPtr transfer);
    void cancelFile(const TransferPtr& transfer);
    const QList<TransferPtr>& transfers() const { return transfers_; }
    // min(the server's limit, 10 GiB).
    qint64 limit() const;

    // The main channel's "file." messages.
    QCoro::Task<> handle(Json message);
    void _fileOffered(const Json& message);
    // A file channel the peer opened: taken for an accepted incoming file waiting for its bytes.
    bool claimChannel(const std::shared_ptr<RTCDataChannelNative>& channel);
    void _receiveFile(const TransferPtr& transfer, std::shared_ptr<FilePort> port);
    void _stopTransfer(const TransferPtr& transfer, const QString& state);
    TransferPtr _transfer(const QString& id) const;
    // The end of the session: timers dropped, active transfers "interrupted" without a word to
    // the peer, every port closed.
    void sessionEnded();

private:
    QCoro::Task<> _sendFile(TransferPtr transfer);
    void _touchTransfer(const TransferPtr& transfer, qint64 seconds = kRunningSeconds);
    void _addTransfer(TransferPtr transfer);
    void sendCancel(const QString& id, bool tooLarge = false);
    void notify();
    qint64 now() const;

    Session session_;
    QList<TransferPtr> transfers_;
    bool ended_ = false;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::app
