/*
 * Moves one file across a data channel, from an opened stream on the sending side to a sink on the
 * receiving side. The sender cuts the stream into pieces, hashes them and stays within a window of
 * unacknowledged bytes; the receiver hashes and queues each piece, writes the queue in order and
 * acknowledges what was written. A closing "done" text with the digest travels behind the last
 * piece and decides whether the sink is committed. Both ends share only the port, which turns
 * channel events into callbacks, and a hash that works on its own thread. A helper at the end
 * turns a peer's file name into one that can be shown and suggested.
 */
#include "app/session_services/file_transfer.h"

#include <openssl/evp.h>
#include <QDebug>
#include <QRegularExpression>
#include <algorithm>

#include "app/media_bridge/rtc_data_channel_native.h"
#include "toolkit/errors.h"
#include "toolkit/json.h"

namespace kelvo::app {

namespace {

// A stream of one buffer.
class OneChunk : public ByteStream {
public:
    explicit OneChunk(QByteArray bytes) : bytes_(std::move(bytes)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (given_)
            co_return std::nullopt;
        given_ = true;
        co_return bytes_;
    }

private:
    QByteArray bytes_;
    bool given_ = false;
};

// Malformed text and JSON that is not an object, such as an array or a bare number, both come back
// as none, so callers can ignore them alike.
std::optional<Json> objectOf(const QString& text) {
    auto json = parseJson(text.toUtf8());
    if (!json || !json->is_object())
        return std::nullopt;
    return json;
}

}  // namespace

OutgoingFile OutgoingFile::bytes(QByteArray bytes) {
    OutgoingFile file;
    file.name = QStringLiteral("clipboard.png");
    file.size = bytes.size();
    // The lambda owns its copy of the bytes and builds a new stream on each call, so every opening
    // starts at the first byte again.
    file.open = [bytes]() -> std::unique_ptr<ByteStream> {
        return std::make_unique<OneChunk>(bytes);
    };
    return file;
}

// ---- MemoryIncoming

QCoro::Task<> MemoryIncoming::write(QByteArray bytes) {
    builder_.append(bytes);
    co_return;
}

QCoro::Task<> MemoryIncoming::commit() {
    // Moving the builder into bytes_ sets the optional even when nothing was written, so an empty
    // file counts as committed too.
    bytes_ = std::exchange(builder_, {});
    co_return;
}

QCoro::Task<> MemoryIncoming::discard() {
    builder_.clear();
    bytes_.reset();
    co_return;
}

QCoro::Task<bool> MemoryIncoming::save() {
    // Nothing is stored here; the answer only tells whether commit() has run and discard() has not
    // taken the bytes back.
    co_return bytes_.has_value();
}

// ---- RunningHash

struct RunningHash::State {
    State() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~State() { EVP_MD_CTX_free(context); }
    EVP_MD_CTX* context;
};

RunningHash::RunningHash()
    : state_(std::make_shared<State>()), worker_(std::make_unique<SerialWorker>()) {}

RunningHash::~RunningHash() {
    // The worker ends first: no job touches the state after this.
    worker_.reset();
}

void RunningHash::add(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    // The job holds its own references to the state and the buffer, so the caller may let go of
    // both. Its future carries no value; the worker's queue alone guarantees the order.
    auto ignored = worker_->run([state = state_, bytes] {
        EVP_DigestUpdate(state->context, bytes.constData(), size_t(bytes.size()));
    });
    Q_UNUSED(ignored);
}

Future<QString> RunningHash::finish() {
    // Queued behind every earlier add(), so the digest covers all of them. EVP_DigestFinal_ex ends
    // the context: nothing may be added and no second digest taken afterwards.
    return worker_->run([state = state_] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(state->context, digest, &length);
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
    });
}

// Runs on the calling thread, so a large buffer holds up the caller, unlike the queued add() and
// finish().
QString RunningHash::of(const QByteArray& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

// ---- ChannelFilePort

ChannelFilePort::ChannelFilePort(std::shared_ptr<RTCDataChannelNative> channel)
    : channel_(std::move(channel)) {
    // The channel is shared and may outlive this port while its handlers hold a bare this. They
    // test the token before touching any member.
    const LifetimeToken alive = lifetime_.token();
    channel_->onDataChannelState = [this, alive](RTCDataChannelState state) {
        if (!alive)
            return;
        if (state == RTCDataChannelState::Open)
            opened_.resolve();
        else if (state == RTCDataChannelState::Closed)
            channelClosed();
    };
    channel_->onMessage = [this, alive](const RTCDataChannelMessage& message) {
        if (!alive)
            return;
        // A message proves the channel is usable, so waiters are released even if the Open event
        // has not been seen yet.
        opened_.resolve();
        if (message.isBinary()) {
            if (onBytes)
                onBytes(message.binary());
        } else if (onText) {
            onText(message.text());
        }
    };
    // The channel may have changed state before the handlers were attached, so the present state
    // is read as well. onClose cannot be set during construction: a channel already closed shows
    // through opened() and closed() only.
    if (channel_->state() == RTCDataChannelState::Open)
        opened_.resolve();
    else if (channel_->state() == RTCDataChannelState::Closed || channel_->isClosed())
        channelClosed();
}

ChannelFilePort::~ChannelFilePort() {
    // Ending the lifetime before closing keeps a state event caused by close() from reaching a
    // port that is half destroyed.
    lifetime_.end();
    if (!closed_) {
        closed_ = true;
        auto t = channel_->close();
        Q_UNUSED(t);
    }
}

void ChannelFilePort::channelClosed() {
    // Done before the closed_ test, so someone waiting in opened() is also released when this side
    // called close() first.
    opened_.rejectWith(Refusal(file_text::kChannelClosed));
    if (closed_)
        return;
    // Set before the handler runs, so onClose is called at most once even if the handler comes
    // back to this port.
    closed_ = true;
    if (onClose) {
        // The handler may drop the last reference to this port.
        const auto handler = onClose;
        handler();
    }
}

namespace {
// Channel and text are taken by value and live in the coroutine frame, so the send can outlast the
// port.
QCoro::Task<> sendQuietly(std::shared_ptr<RTCDataChannelNative> channel, QString text) {
    try {
        co_await channel->send(RTCDataChannelMessage::fromText(std::move(text)));
    } catch (...) {
        // A text that cannot go out is as lost as one the closed channel would have dropped; the
        // transfer's timers and the channel's close report it.
    }
}
}  // namespace

void ChannelFilePort::sendText(const QString& text) {
    if (closed_)
        return;
    auto t = sendQuietly(channel_, text);
    Q_UNUSED(t);
}

QCoro::Task<> ChannelFilePort::sendBytes(QByteArray bytes) {
    // A lost piece would spoil the file, so this throws, whereas sendText() on a closed port drops
    // its text silently.
    if (closed_)
        throw Refusal(file_text::kChannelClosed);
    // Keep the channel while the send is in flight, whatever happens to the port.
    const std::shared_ptr<RTCDataChannelNative> channel = channel_;
    co_await channel->send(RTCDataChannelMessage::fromBinary(std::move(bytes)));
}

void ChannelFilePort::close() {
    if (closed_)
        return;
    // Set before the channel is told, so the Closed event that follows does not count as the
    // channel closing by itself and onClose stays quiet.
    closed_ = true;
    auto t = channel_->close();
    Q_UNUSED(t);
}

// ---- FileSender

FileSender::FileSender(OutgoingFile file, std::shared_ptr<FilePort> port,
                       std::function<void(qint64)> onAck)
    : file_(std::move(file)), port_(std::move(port)), onAck_(std::move(onAck)) {}

std::shared_ptr<FileSender> FileSender::create(OutgoingFile file, std::shared_ptr<FilePort> port,
                                               std::function<void(qint64)> onAck) {
    std::shared_ptr<FileSender> sender(
        new FileSender(std::move(file), std::move(port), std::move(onAck)));
    // The sender owns the port and the port owns this handler. A strong reference here would close
    // the circle and neither would ever be freed.
    const std::weak_ptr<FileSender> weak = sender;
    sender->port_->onText = [weak](const QString& text) {
        if (const auto s = weak.lock())
            s->_text(text);
    };
    return sender;
}

void FileSender::wake() {
    if (!ackWaiter_)
        return;
    // The waiter leaves the member before it is resolved: the resumed run() may need to wait again
    // and put a new promise there, which a later reset would destroy.
    Promise<void> waiter = std::move(*ackWaiter_);
    ackWaiter_.reset();
    waiter.resolve();
}

void FileSender::stop() {
    // The flag has to be set before the wake, because a run() waiting for window space looks at it
    // as soon as it resumes.
    stopped_ = true;
    wake();
}

void FileSender::_text(const QString& text) {
    const auto json = objectOf(text);
    if (!json)
        return;
    const auto it = json->find("ack");
    if (it == json->end() || !it->is_number_integer())
        return;
    // Counts beyond what a 64-bit signed number holds are as wrong as any other stray count.
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(INT64_MAX))
        return;
    const qint64 a = it->get<qint64>();
    // Counts may only move forward within what was sent. With 1,048,576 acknowledged and 3,145,728
    // sent, 2,097,152 is taken, while 0 and 4,194,304 are ignored.
    if (a < acked_ || a > sent_)
        return;
    acked_ = a;
    // The receiver's opening acknowledgement of 0 passes the range test but is not reported as
    // progress.
    if (a > 0 && onAck_)
        onAck_(a);
    wake();
}

QCoro::Task<QString> FileSender::run() {
    // Keeps the sender alive across every wait below, even if its owner lets go of it meanwhile.
    const std::shared_ptr<FileSender> self = shared_from_this();
    Future<void> opened = port_->opened();
    co_await opened;
    RunningHash hash;
    std::unique_ptr<ByteStream> stream = file_.open();
    std::exception_ptr failure;
    try {
        while (true) {
            std::optional<QByteArray> chunk = co_await stream->next();
            if (!chunk)
                break;
            hash.add(*chunk);
            const QByteArray whole = *chunk;
            // A chunk of 150,000 bytes goes out as 65,536, 65,536 and 18,928. An empty chunk sends
            // nothing.
            for (qsizetype at = 0; at < whole.size(); at += kFilePieceBytes) {
                QByteArray piece = whole.mid(at, kFilePieceBytes);
                const qint64 n = piece.size();
                // The window holds 128 full pieces. With nothing acknowledged the 129th waits
                // here; an acknowledgement of 1,048,576 makes room for 16 more. The receiver's
                // acknowledgement step must stay well below the window, or both sides would wait
                // for each other. The test is repeated after each wake, since stop() wakes this
                // loop too.
                while (sent_ + n - acked_ > kFileWindowBytes) {
                    if (stopped_)
                        throw Refusal(file_text::kStopped);
                    if (!ackWaiter_)
                        ackWaiter_.emplace();
                    Future<void> next = ackWaiter_->future();
                    co_await next;
                }
                if (stopped_)
                    throw Refusal(file_text::kStopped);
                // The file gave more than its announced size; the excess piece is refused before
                // it is sent.
                if (sent_ + n > file_.size)
                    throw Refusal(file_text::kChanged);
                // Counted before the send, because an acknowledgement may arrive while the send is
                // suspended and _text() ignores counts above sent_.
                sent_ += n;
                co_await port_->sendBytes(std::move(piece));
            }
        }
    } catch (...) {
        // Kept and rethrown below, so the stream is cancelled once on the good and the bad path
        // alike.
        failure = std::current_exception();
    }
    stream->cancel();
    if (failure)
        std::rethrow_exception(failure);
    // Catches a stream that ended early. An empty file passes with no pieces and is confirmed by
    // the digest of nothing.
    if (sent_ != file_.size)
        throw Refusal(file_text::kChanged);
    if (stopped_)
        throw Refusal(file_text::kStopped);
    Future<QString> finished = hash.finish();
    const QString digest = co_await finished;
    // stop() may have come while the hash was finishing, and "done" must not go out after it.
    if (stopped_)
        throw Refusal(file_text::kStopped);
    // The digest is returned without waiting for the last acknowledgements, so a finished run()
    // does not mean the receiver has written everything.
    port_->sendText(QString::fromStdString(dumpJson(Json{{"done", toStd(digest)}})));
    co_return digest;
}

// ---- FileReceiver

FileReceiver::FileReceiver(qint64 size, std::shared_ptr<IncomingFile> sink,
                           std::shared_ptr<FilePort> port, Callbacks callbacks)
    : size_(size),
      sink_(std::move(sink)),
      port_(std::move(port)),
      callbacks_(std::move(callbacks)) {}

std::shared_ptr<FileReceiver> FileReceiver::create(qint64 size, std::shared_ptr<IncomingFile> sink,
                                                   std::shared_ptr<FilePort> port,
                                                   Callbacks callbacks) {
    std::shared_ptr<FileReceiver> receiver(
        new FileReceiver(size, std::move(sink), std::move(port), std::move(callbacks)));
    const std::weak_ptr<FileReceiver> weak = receiver;
    receiver->port_->onBytes = [weak](const QByteArray& bytes) {
        if (const auto r = weak.lock())
            r->_bytes(bytes);
    };
    receiver->port_->onText = [weak](const QString& text) {
        if (const auto r = weak.lock())
            r->_text(text);
    };
    // Sent only after both handlers are in place, so whatever the sender answers finds them.
    receiver->port_->sendText(QStringLiteral("{\"ack\":0}"));
    return receiver;
}

// Calls no callback and leaves the sink as it is. A write already under way still completes, and
// pump() then takes its bytes off the count.
void FileReceiver::stop() {
    stopped_ = true;
    dropQueued();
}

// Only steps still in the deque are subtracted here; the one pump() has taken out is subtracted
// there, so no byte is counted off twice.
void FileReceiver::dropQueued() {
    for (const Step& step : steps_)
        if (step.bytes)
            queued_ -= step.bytes->size();
    steps_.clear();
}

void FileReceiver::fail(const QString& reason) {
    if (stopped_)
        return;
    // Set before the callback, which makes this the only failure reported through fail() and turns
    // away whatever arrives during it.
    stopped_ = true;
    dropQueued();
    if (callbacks_.onFail)
        callbacks_.onFail(reason);
}

void FileReceiver::_bytes(const QByteArray& bytes) {
    if (stopped_)
        return;
    const qint64 n = bytes.size();
    // For a file of 100,000 bytes with 65,536 received, a piece of 34,464 still fits and one of
    // 34,465 fails.
    if (n > kFilePieceBytes || received_ + n > size_) {
        fail(QStringLiteral("integrity"));
        return;
    }
    // An honest sender waits for acknowledgements, so everything it has in flight lies within
    // the window past the last one sent here. A sender that ignores them would have this side
    // hold the whole file in memory while the sink catches up: it is cut off instead.
    if (received_ + n - lastAck_ > kFileWindowBytes) {
        // With lastAck_ at 1,048,576 this is reached when received_ would pass 9,437,184.
        qWarning().noquote() << "A file sender went past its window; the transfer stops.";
        fail(QStringLiteral("integrity"));
        return;
    }
    received_ += n;
    hash_.add(bytes);
    queued_ += n;
    queuedPeak_ = std::max(queuedPeak_, queued_);
    enqueue(Step{bytes, {}});
}

void FileReceiver::_text(const QString& text) {
    if (stopped_)
        return;
    const auto json = objectOf(text);
    if (!json)
        return;
    const auto digest = getString(*json, "done");
    if (!digest)
        return;
    // The digest takes its place in the same queue as the pieces, so it is checked only after
    // every write ahead of it.
    enqueue(Step{std::nullopt, *digest});
}

void FileReceiver::enqueue(Step step) {
    steps_.push_back(std::move(step));
    // One pump at a time keeps the writes in order; a step arriving during a write is only
    // appended and the running loop picks it up.
    if (!pumping_) {
        auto t = pump();
        Q_UNUSED(t);
    }
}

QCoro::Task<> FileReceiver::pump() {
    const std::shared_ptr<FileReceiver> self = shared_from_this();
    pumping_ = true;
    while (!steps_.empty()) {
        // Taken out of the deque before any wait, because dropQueued() may clear the deque while
        // the sink is writing.
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (stopped_) {
            if (step.bytes)
                queued_ -= step.bytes->size();
            continue;
        }
        if (!step.bytes) {
            co_await check(step.digest);
            continue;
        }
        // Read now, since the next write moves the buffer away.
        const qint64 n = step.bytes->size();
        bool wrote = true;
        try {
            co_await sink_->write(std::move(*step.bytes));
        } catch (const std::exception& e) {
            qWarning().noquote() << "A received file could not be written:" << e.what();
            wrote = false;
        }
        queued_ -= n;
        if (!wrote) {
            fail(QStringLiteral("disk"));
            continue;
        }
        if (stopped_)
            continue;
        written_ += n;
        if (callbacks_.onProgress)
            callbacks_.onProgress(written_);
        // onProgress may have called stop(), hence the second test. Full pieces give one
        // acknowledgement for every 16 writes, and a rest below the step is never acknowledged: a
        // file of 1,500,000 bytes ends with 1,048,576.
        if (!stopped_ && written_ - lastAck_ >= kFileAckStepBytes) {
            lastAck_ = written_;
            port_->sendText(QString::fromStdString(dumpJson(Json{{"ack", written_}})));
        }
    }
    pumping_ = false;
}

QCoro::Task<> FileReceiver::check(QString digest) {
    if (received_ != size_ || hashed_) {
        fail(QStringLiteral("integrity"));
        co_return;
    }
    // The hash can be finished only once, so this marks it as used before the wait.
    hashed_ = true;
    Future<QString> finished = hash_.finish();
    QString actual;
    try {
        actual = co_await finished;
    } catch (...) {
    }
    if (stopped_)
        co_return;
    // A failed hash job leaves the text empty and counts as a mismatch. The comparison is exact,
    // so the peer must send lower-case digits.
    if (actual.isEmpty() || actual != digest) {
        fail(QStringLiteral("integrity"));
        co_return;
    }
    // From here late pieces and texts are ignored and fail() reports nothing more. That is why a
    // failed commit calls onFail directly, which means onFail("disk") can still follow onDone.
    stopped_ = true;
    if (callbacks_.onDone)
        callbacks_.onDone(digest);
    bool committed = true;
    try {
        co_await sink_->commit();
    } catch (const std::exception& e) {
        qWarning().noquote() << "A received file could not be committed:" << e.what();
        committed = false;
    }
    // The record decides what a late result still means (it may have been cancelled meanwhile).
    if (!committed) {
        if (callbacks_.onFail)
            callbacks_.onFail(QStringLiteral("disk"));
        co_return;
    }
    if (callbacks_.onCommitted)
        callbacks_.onCommitted();
}

// ---- sanitizeFileName

QString sanitizeFileName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        // Tests single UTF-16 units; surrogates lie outside all ranges below, so characters beyond
        // the basic plane pass unchanged.
        const char16_t u = c.unicode();
        if (u == u'/' || u == u'\\' || u == u':' || u == u'*' || u == u'?' || u == u'"' ||
            u == u'<' || u == u'>' || u == u'|' || u <= 0x1F || u == 0x7F) {
            out.append(QLatin1Char('_'));
            continue;
        }
        // Direction marks and overrides are invisible but can reorder what is shown, so that the
        // real extension seems to stand elsewhere. They are dropped without a replacement.
        if (u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
            (u >= 0x2066 && u <= 0x2069))
            continue;
        out.append(c);
    }
    // Dots and spaces go from both ends: ".profile" becomes "profile", and ".." becomes empty and
    // ends up as "file".
    auto trimmable = [](QChar c) { return c == QLatin1Char('.') || c.isSpace(); };
    qsizetype from = 0, to = out.size();
    while (from < to && trimmable(out.at(from)))
        ++from;
    while (to > from && trimmable(out.at(to - 1)))
        --to;
    out = out.mid(from, to - from);
    if (out.isEmpty())
        return QStringLiteral("file");
    // Windows reserves device names whatever extension follows, so only the part before the first
    // dot counts: "con.tar.gz" becomes "_con.tar.gz". This comes ahead of the length limit, so the
    // added character is counted in it.
    const QString stem = out.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QRegularExpression device(QStringLiteral("^(COM|LPT)[0-9]$"));
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") ||
        stem == QLatin1String("AUX") || stem == QLatin1String("NUL") ||
        device.match(stem).hasMatch())
        out.prepend(QLatin1Char('_'));
    if (out.size() <= 200)
        return out;
    const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        const qsizetype extension = out.size() - dot;
        // The extension includes its dot. A name of 300 units ending in ".jpeg" keeps its first
        // 195 and those 5. A longer tail is not treated as an extension and is cut like the rest.
        if (extension <= 20)
            return out.left(200 - extension) + out.mid(dot);
    }
    return out.left(200);
}

}  // namespace kelvo::app
