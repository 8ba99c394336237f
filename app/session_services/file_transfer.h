#pragma once

#include <QByteArray>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session_services/serial_worker.h"
#include "toolkit/future.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class RTCDataChannelNative;

namespace file_text {
inline const QString kChannelClosed = QStringLiteral("The file channel closed.");
inline const QString kStopped = QStringLiteral("The transfer stopped.");
inline const QString kChanged = QStringLiteral("The file changed while it was being sent.");
inline const QString kNotSaved = QStringLiteral(
    "This file could not be saved here. Choose another place with enough free space.");
}  // namespace file_text

// A file travels in binary messages of at most this many bytes; the engine refuses larger ones.
inline constexpr qint64 kFilePieceBytes = 65'536;
// At most this much may be sent and not yet acknowledged as written by the receiver.
inline constexpr qint64 kFileWindowBytes = 8'388'608;
// The receiver acknowledges every time this much more has been written.
inline constexpr qint64 kFileAckStepBytes = 1'048'576;
// No file above 10 GiB is sent or taken, whatever the server allows.
inline constexpr qint64 kFileLimitBytes = 10'737'418'240;

// The content of an outgoing file, chunk by chunk; none at the end. A failure carries the text
// the sender reports.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    // The reader is done with the stream (at the end or after a failure).
    virtual void cancel() {}
};

// What is sent: a name for the peer, the exact size, and a way to read the content from the
// first byte each time it is opened.
struct OutgoingFile {
    QString name;
    qint64 size = 0;
    std::function<std::unique_ptr<ByteStream>()> open;
    std::function<void()> release;  // once the transfer no longer needs the file

    // A clipboard image held in memory: one chunk.
    static OutgoingFile bytes(QByteArray bytes);
};

// Where received bytes go. Calls come one at a time, in order.
class IncomingFile {
public:
    virtual ~IncomingFile() = default;
    virtual QCoro::Task<> write(QByteArray bytes) = 0;
    virtual QCoro::Task<> commit() = 0;
    virtual QCoro::Task<> discard() = 0;
    virtual QCoro::Task<bool> save() = 0;
    virtual bool needsSaveStep() const = 0;
    virtual std::optional<QString> savedPath() const = 0;
};

// A received item kept in memory until its separate save step takes it.
class MemoryIncoming : public IncomingFile {
public:
    QCoro::Task<> write(QByteArray bytes) override;
    QCoro::Task<> commit() override;
    QCoro::Task<> discard() override;
    QCoro::Task<bool> save() override;
    bool needsSaveStep() const override { return true; }
    std::optional<QString> savedPath() const override { return std::nullopt; }
    const std::optional<QByteArray>& bytes() const { return bytes_; }

private:
    QByteArray builder_;
    std::optional<QByteArray> bytes_;
};

// Incremental SHA-256. The work runs on a worker thread, in the order the bytes were added.
class RunningHash {
public:
    RunningHash();
    ~RunningHash();
    void add(const QByteArray& bytes);
    // The digest of everything added, as 64 lower-case hexadecimal digits.
    Future<QString> finish();
    // The digest of one buffer, at once.
    static QString of(const QByteArray& bytes);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialWorker> worker_;
};

// One file channel: the binary and text messages of one transfer.
class FilePort {
public:
    virtual ~FilePort() = default;
    std::function<void(const QByteArray&)> onBytes;
    std::function<void(const QString&)> onText;
    // The channel closed by itself; never after close().
    std::function<void()> onClose;
    // Completes once the channel is usable; fails with "The file channel closed." when it closes
    // first.
    virtual Future<void> opened() const = 0;
    virtual void sendText(const QString& text) = 0;
    // One binary message; completes when the channel has taken it.
    virtual QCoro::Task<> sendBytes(QByteArray bytes) = 0;
    virtual void close() = 0;
};

class ChannelFilePort : public FilePort {
public:
    explicit ChannelFilePort(std::shared_ptr<RTCDataChannelNative> channel);
    ~ChannelFilePort() override;
    Future<void> opened() const override { return opened_.future(); }
    void sendText(const QString& text) override;
    QCoro::Task<> sendBytes(QByteArray bytes) override;
    void close() override;
    const std::shared_ptr<RTCDataChannelNative>& channel() const { return channel_; }
    bool closed() const { return closed_; }

private:
    void channelClosed();
    std::shared_ptr<RTCDataChannelNative> channel_;
    Promise<void> opened_;
    bool closed_ = false;
    LifetimeGuard lifetime_;
};

// Streams one file over a port: pieces of at most 64 KiB, at most 8 MiB unacknowledged, then
// {"done": sha256}. Routes the port's text to itself.
class FileSender : public std::enable_shared_from_this<FileSender> {
public:
    static std::shared_ptr<FileSender> create(OutgoingFile file, std::shared_ptr<FilePort> port,
                                              std::function<void(qint64)> onAck);
    // Answers the digest once "done" went out.
    QCoro::Task<QString> run();
    void stop();
    void _text(const QString& text);

    qint64 sent() const { return sent_; }
    qint64 acked() const { return acked_; }
    bool stopped() const { return stopped_; }

private:
    FileSender(OutgoingFile file, std::shared_ptr<FilePort> port,
               std::function<void(qint64)> onAck);
    void wake();

    OutgoingFile file_;
    std::shared_ptr<FilePort> port_;
    std::function<void(qint64)> onAck_;
    qint64 sent_ = 0;
    qint64 acked_ = 0;
    bool stopped_ = false;
    std::optional<Promise<void>> ackWaiter_;
};

// Takes one file from a port: hashes in arrival order, writes strictly in order, acknowledges
// what was written, checks size and digest behind the last write, then commits the sink. A
// sender may not have more than the window in flight past the last acknowledgement: a piece
// beyond it, or larger than a piece may be, fails the file ("integrity"), so what waits in memory
// for the sink never passes the window.
class FileReceiver : public std::enable_shared_from_this<FileReceiver> {
public:
    struct Callbacks {
        std::function<void(qint64)> onProgress;
        // The digest matched; the sink commits next.
        std::function<void(const QString&)> onDone;
        // The sink committed: the file is final.
        std::function<void()> onCommitted;
        // "integrity" or "disk"; at most once.
        std::function<void(const QString&)> onFail;
    };
    // Takes the port's bytes and text and sends {"ack": 0} at once.
    static std::shared_ptr<FileReceiver> create(qint64 size, std::shared_ptr<IncomingFile> sink,
                                                std::shared_ptr<FilePort> port,
                                                Callbacks callbacks);
    void stop();
    void _bytes(const QByteArray& bytes);
    void _text(const QString& text);

    qint64 received() const { return received_; }
    qint64 written() const { return written_; }
    bool stopped() const { return stopped_; }
    // Nothing is queued behind the writes.
    bool idle() const { return steps_.empty() && !pumping_; }
    // Received bytes held in memory until the sink has them, now and at most so far.
    qint64 queuedBytes() const { return queued_; }
    qint64 queuedPeak() const { return queuedPeak_; }

private:
    FileReceiver(qint64 size, std::shared_ptr<IncomingFile> sink, std::shared_ptr<FilePort> port,
                 Callbacks callbacks);
    struct Step {
        std::optional<QByteArray> bytes;
        QString digest;
    };
    void enqueue(Step step);
    QCoro::Task<> pump();
    QCoro::Task<> check(QString digest);
    void fail(const QString& reason);
    // Nothing more will be written: the bytes still queued are let go.
    void dropQueued();

    qint64 size_;
    std::shared_ptr<IncomingFile> sink_;
    std::shared_ptr<FilePort> port_;
    Callbacks callbacks_;
    RunningHash hash_;
    qint64 received_ = 0;
    qint64 written_ = 0;
    qint64 lastAck_ = 0;
    bool stopped_ = false;
    bool hashed_ = false;
    std::deque<Step> steps_;
    bool pumping_ = false;
    qint64 queued_ = 0;
    qint64 queuedPeak_ = 0;
};

// A name offered by the peer made safe to show and to suggest as a file name.
QString sanitizeFileName(const QString& name);

}  // namespace kelvo::app
