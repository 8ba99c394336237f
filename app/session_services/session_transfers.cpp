/*
 * Carries out file transfers for one session in both directions, with JSON messages on the main
 * channel for control and a separate channel per file for the bytes. An outgoing file goes from
 * offerStream() through the peer's "file.accept" into _sendFile() and ends with a receipt whose
 * digest matches. An incoming one goes from _fileOffered() through acceptFile() and claimChannel()
 * into _receiveFile(). Both share transfers_, where a record's state decides which steps may still
 * happen, so code resuming after a wait checks it again. The session must supply clock, send and
 * openPort; notify, maxFileBytes, reconnecting and setError may be empty.
 */
#include "app/session_services/session_transfers.h"

#include <QDebug>
#include <QRegularExpression>
#include <cmath>

#include "app/media_bridge/rtc_data_channel_native.h"
#include "toolkit/errors.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {

using namespace transfer_state;

namespace {

bool isTransferId(const QString& id) {
    // Static, so the expression is built on the first call and reused for later offers.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(id).hasMatch();
}

}  // namespace

// ---- Transfer

void Transfer::advance(qint64 bytes, qint64 nowMs) {
    // The byte count moves on every call, even when the rate sample below is skipped as too early.
    done = bytes;
    if (sampledAt) {
        const qint64 elapsed = nowMs - *sampledAt;
        // Returning before the sample fields change lets a short interval grow: the next call
        // measures from the same old sample until a full second has passed. This also rules out a
        // division by zero.
        if (elapsed < 1000)
            return;
        const double x = double(bytes - sampledBytes) * 1000.0 / double(elapsed);
        // The first measured rate is taken as it is, later ones are blended in. With samples of 0
        // bytes at 0 ms, 4,000,000 at 2000 ms and 5,000,000 at 3000 ms, the rate is first
        // 2,000,000 and then 0.7 * 2,000,000 + 0.3 * 1,000,000 = 1,700,000.
        rate = rate ? 0.7 * *rate + 0.3 * x : x;
    }
    sampledAt = nowMs;
    sampledBytes = bytes;
}

std::optional<qint64> Transfer::timeLeft() const {
    // Written as a negated comparison so that a NaN rate is turned away along with zero and
    // negative ones.
    if (!rate || !(*rate > 0.0))
        return std::nullopt;
    // Rounded up: 5,000,000 bytes left at 1,700,000 a second is about 2.94, shown as 3.
    const double seconds = std::ceil(double(size - done) / *rate);
    // A rate near zero gives no number a clock could show.
    if (!std::isfinite(seconds) || seconds > 9.0e15)
        return std::nullopt;
    return qint64(seconds);
}

// Active states are the ones a timeout, a cancel from either side or the end of the session can
// still stop.
bool Transfer::active() const {
    return state == kOffered || state == kReceiving || state == kSending ||
           state == kAwaitingVerification;
}

// kSaving and kReadyToSave are neither active nor finished: a cancel no longer touches them, and
// _addTransfer() must not drop them because their file has yet to reach its final state.
bool Transfer::finished() const {
    return !active() && state != kReadyToSave && state != kSaving;
}

// ---- SessionTransfers

SessionTransfers::SessionTransfers(Session session) : session_(std::move(session)) {}

SessionTransfers::~SessionTransfers() {
    // Ended first, so that callbacks set off by the stops and closes below find a dead token and
    // return before using this object.
    lifetime_.end();
    for (const TransferPtr& t : transfers_) {
        t->timer.cancel();
        if (t->sender)
            t->sender->stop();
        if (t->receiver)
            t->receiver->stop();
        if (t->port) {
            t->port->onClose = nullptr;
            t->port->close();
        }
    }
}

qint64 SessionTransfers::now() const {
    return session_.clock->uptimeMs();
}

void SessionTransfers::notify() {
    if (session_.notify)
        session_.notify();
}

qint64 SessionTransfers::limit() const {
    const qint64 server = session_.maxFileBytes ? session_.maxFileBytes() : kFileLimitBytes;
    // The server can lower the limit but never raise it above the built-in one, which also applies
    // when no maxFileBytes was supplied.
    return qMin(server, kFileLimitBytes);
}

void SessionTransfers::sendCancel(const QString& id, bool tooLarge) {
    // sessionEnded() sets ended_ before it stops anything, which keeps the peer from getting
    // messages after the end.
    if (ended_)
        return;
    Json message{{"type", "file.cancel"}, {"id", toStd(id)}};
    if (tooLarge)
        message["reason"] = "too_large";
    session_.send(message);
}

int SessionTransfers::availableFileOffers() const {
    int active = 0;
    for (const TransferPtr& t : transfers_)
        if (!t->incoming && t->active())
            ++active;
    // Incoming transfers do not count. With three outgoing ones offered, sending or awaiting
    // verification, 4 - 3 leaves room for one more.
    return kMaxOutgoingActive - active;
}

TransferPtr SessionTransfers::_transfer(const QString& id) const {
    for (const TransferPtr& t : transfers_)
        if (t->id == id)
            return t;
    return nullptr;
}

void SessionTransfers::_addTransfer(TransferPtr transfer) {
    transfers_.append(std::move(transfer));
    int finished = 0;
    for (const TransferPtr& t : transfers_)
        finished += t->finished() ? 1 : 0;
    // New records are appended, so the first finished one found is the oldest. At 51 finished
    // records one is removed; unfinished ones are passed over wherever they stand.
    while (finished > kMaxFinishedKept) {
        for (qsizetype i = 0; i < transfers_.size(); ++i) {
            if (transfers_[i]->finished()) {
                transfers_.removeAt(i);
                break;
            }
        }
        --finished;
    }
}

// Restarts the wait of a transfer. Each sign of progress calls this again, so the time limit
// applies to silence and not to the whole transfer.
void SessionTransfers::_touchTransfer(const TransferPtr& transfer, qint64 seconds) {
    transfer->timer.cancel();
    transfer->timerSeconds = seconds;
    // The transfer owns the timer, so a strong pointer in the timer's callback would make the two
    // keep each other alive.
    const std::weak_ptr<Transfer> weak = transfer;
    const LifetimeToken alive = lifetime_.token();
    transfer->timer = session_.clock->singleShot(seconds * 1000, [this, weak, alive, seconds] {
        const TransferPtr t = weak.lock();
        if (!alive || !t || ended_)
            return;
        // Nothing moves while the session reconnects; the wait starts again.
        if (session_.reconnecting && session_.reconnecting()) {
            _touchTransfer(t, seconds);
            return;
        }
        if (!t->active())
            return;
        // The peer is told before the local stop, so its side ends too instead of waiting for its
        // own timeout.
        sendCancel(t->id);
        _stopTransfer(t, kTimedOut);
        notify();
    });
}

TransferPtr SessionTransfers::offerStream(OutgoingFile file) {
    if (ended_ || !session_.ready || !session_.ready())
        throw Refusal(transfer_text::kNotReady);
    // An empty file of 0 bytes may be offered.
    if (file.size < 0 || file.size > limit())
        throw Refusal(transfer_text::kTooLarge);
    if (availableFileOffers() <= 0)
        throw Refusal(transfer_text::kBusy);
    auto t = std::make_shared<Transfer>();
    // Sixteen random bytes give 32 hexadecimal digits, the form the receiving side checks with
    // isTransferId().
    t->id = toHexLower(secureRandomBytes(16));
    t->incoming = false;
    t->name = file.name;
    t->size = file.size;
    // Moved only after name and size have been copied out; from here on the record holds the file
    // until the transfer stops or its bytes have been sent.
    t->outgoingFile = std::move(file);
    _addTransfer(t);
    _touchTransfer(t, kOfferedSeconds);
    session_.send(Json{
        {"type", "file.offer"}, {"id", toStd(t->id)}, {"name", toStd(t->name)}, {"size", t->size}});
    notify();
    return t;
}

void SessionTransfers::_fileOffered(const Json& message) {
    const auto id = getString(message, "id");
    const auto name = getString(message, "name");
    const auto size = getInt(message, "size");
    int offered = 0;
    for (const TransferPtr& t : transfers_)
        if (t->incoming && t->state == kOffered)
            ++offered;
    // The size is held against the fixed cap here, not against limit(). An offer between the two
    // passes and gets a visible record below, while one above the cap is cancelled without a
    // record. The same happens to a repeated id and to a sixth offer while five are waiting.
    const bool acceptable = id && isTransferId(*id) && name && !name->isEmpty() &&
                            name->size() <= kMaxNameUnits && size && *size >= 0 &&
                            *size <= kFileLimitBytes && !_transfer(*id) &&
                            offered < kMaxIncomingOffered;
    if (!acceptable) {
        // Without an id there is nothing the peer could match a cancel to, so the offer is dropped
        // silently.
        if (id)
            sendCancel(*id);
        return;
    }
    auto t = std::make_shared<Transfer>();
    t->id = *id;
    t->incoming = true;
    t->name = sanitizeFileName(*name);
    t->size = *size;
    _addTransfer(t);
    if (t->size > limit()) {
        // Set after _addTransfer(), so this record counts as finished only when the next one is
        // added.
        t->state = kTooLargeHere;
        sendCancel(t->id, true);
    } else {
        _touchTransfer(t, kOfferedSeconds);
    }
    notify();
}

QCoro::Task<> SessionTransfers::acceptFile(TransferPtr transfer,
                                           std::shared_ptr<IncomingFile> sink) {
    const LifetimeToken alive = lifetime_.token();
    int receiving = 0;
    for (const TransferPtr& t : transfers_)
        if (t->state == kReceiving)
            ++receiving;
    // The state may have changed since the user was asked, for example by a timeout or a cancel. A
    // refused sink is discarded here because no transfer will take it over.
    if (!transfer || !sink || ended_ || !transfer->incoming || transfer->state != kOffered ||
        receiving >= kMaxReceiving || !transfers_.contains(transfer)) {
        if (sink)
            co_await sink->discard();
        co_return;
    }
    transfer->incomingFile = std::move(sink);
    // Set before the accept goes out: claimChannel() takes the peer's channel only for a transfer
    // already in kReceiving.
    transfer->state = kReceiving;
    _touchTransfer(transfer);
    session_.send(Json{{"type", "file.accept"}, {"id", toStd(transfer->id)}});
    notify();
    Q_UNUSED(alive);
}

QCoro::Task<> SessionTransfers::saveFile(TransferPtr transfer) {
    const LifetimeToken alive = lifetime_.token();
    if (!transfer || transfer->state != kReadyToSave || !transfer->incomingFile)
        co_return;
    const std::shared_ptr<IncomingFile> sink = transfer->incomingFile;
    const bool saved = co_await sink->save();
    // The wait for save() can outlast this object, so the token is tested first. When save()
    // reports false the state stays kReadyToSave and saving can be tried again.
    if (!alive || !saved || transfer->state != kReadyToSave)
        co_return;
    transfer->state = kSaved;
    notify();
}

void SessionTransfers::cancelFile(const TransferPtr& transfer) {
    if (!transfer || !transfer->active())
        return;
    sendCancel(transfer->id);
    _stopTransfer(transfer, kCancelled);
    notify();
}

void SessionTransfers::_stopTransfer(const TransferPtr& t, const QString& state) {
    t->timer.cancel();
    // The new state is in place before anything is stopped, so sender, receiver and port callbacks
    // that follow see that the transfer is over and leave it alone.
    t->state = state;
    if (t->sender)
        t->sender->stop();
    if (t->outgoingFile) {
        if (t->outgoingFile->release)
            t->outgoingFile->release();
        t->outgoingFile.reset();
    }
    if (t->receiver)
        t->receiver->stop();
    if (t->port) {
        t->port->onClose = nullptr;
        t->port->close();
    }
    if (t->incomingFile) {
        // The sink is a parameter and not a capture: the coroutine keeps its own reference while
        // the discard runs on after this method has returned. A failing discard is swallowed,
        // since the transfer's outcome is already decided.
        auto discarded = [](std::shared_ptr<IncomingFile> sink) -> QCoro::Task<> {
            try {
                co_await sink->discard();
            } catch (...) {
            }
        };
        auto task = discarded(t->incomingFile);
        Q_UNUSED(task);
    }
}

QCoro::Task<> SessionTransfers::handle(Json message) {
    const QString type = getString(message, "type").value_or(QString());
    // Handled ahead of the lookup because an offer is the one message whose id has no record yet.
    if (type == QLatin1String("file.offer")) {
        _fileOffered(message);
        co_return;
    }
    const auto id = getString(message, "id");
    if (!id)
        co_return;
    const TransferPtr t = _transfer(*id);
    if (!t)
        co_return;
    if (type == QLatin1String("file.accept")) {
        if (!t->incoming && t->state == kOffered) {
            // Not awaited, so the main channel's message is done with while the file is still
            // being sent. _sendFile() sets kSending before its first wait, which makes a second
            // accept have no effect.
            auto run = _sendFile(t);
            Q_UNUSED(run);
        }
    } else if (type == QLatin1String("file.receipt")) {
        // A receipt with another digest is ignored; the transfer then runs into its verification
        // timeout unless a matching one arrives.
        if (!t->incoming && t->state == kAwaitingVerification && t->sha256 &&
            getString(message, "sha256") == *t->sha256) {
            t->timer.cancel();
            t->state = kSent;
            // The receipt confirms every byte; the last acknowledgements it overtook on the main
            // channel are dropped with the file channel.
            t->done = t->size;
            t->outgoingFile.reset();
            if (t->port) {
                t->port->onClose = nullptr;
                t->port->close();
            }
            notify();
        }
    } else if (type == QLatin1String("file.cancel")) {
        // No cancel goes back, so the two sides do not answer each other's cancels.
        if (t->active()) {
            const bool tooLarge = getString(message, "reason") == QStringLiteral("too_large");
            _stopTransfer(t, tooLarge ? kTooLargeForThem : kCancelled);
            notify();
        }
    }
}

QCoro::Task<> SessionTransfers::_sendFile(TransferPtr t) {
    const LifetimeToken alive = lifetime_.token();
    t->state = kSending;
    _touchTransfer(t);
    notify();
    try {
        std::shared_ptr<FilePort> port = co_await session_.openPort(kLabelPrefix + t->id);
        if (!alive)
            co_return;
        // The transfer may have been cancelled or timed out while the port was opening. The port
        // is not yet stored in the record, so _stopTransfer() could not close it and it is closed
        // here.
        if (!t->outgoingFile || t->state != kSending || ended_) {
            port->close();
            co_return;
        }
        t->port = port;
        const std::weak_ptr<Transfer> weak = t;
        port->onClose = [this, weak, alive] {
            const TransferPtr s = weak.lock();
            if (!alive || !s || s->state != kSending)
                return;
            _stopTransfer(s, kInterrupted);
            notify();
        };
        // Each acknowledgement moves the progress and, while sending, restarts the 60-second wait.
        t->sender = FileSender::create(*t->outgoingFile, port, [this, weak, alive](qint64 acked) {
            const TransferPtr s = weak.lock();
            if (!alive || !s || (s->state != kSending && s->state != kAwaitingVerification))
                return;
            s->advance(acked, now());
            // The last acknowledgements may follow "done"; they leave the receipt's wait alone.
            if (s->state == kSending)
                _touchTransfer(s);
            notify();
        });
        // A reference of its own keeps the sender alive across the wait, whatever happens to the
        // record.
        const std::shared_ptr<FileSender> sender = t->sender;
        const QString digest = co_await sender->run();
        if (!alive || t->state != kSending)
            co_return;
        // The digest is stored before the state changes, since handle() compares a receipt with it
        // as soon as the state is kAwaitingVerification.
        t->sha256 = digest;
        t->state = kAwaitingVerification;
        _touchTransfer(t, kVerificationSeconds);
        // The source has been read to its end, so it is let go now and not held through the wait
        // for the receipt.
        if (t->outgoingFile && t->outgoingFile->release)
            t->outgoingFile->release();
        t->outgoingFile.reset();
        notify();
    } catch (...) {
        const QString why = exceptionText(std::current_exception());
        if (!alive)
            co_return;
        qWarning().noquote() << transfer_text::kStoppedLine + why;
        // A transfer that was already stopped elsewhere keeps the state it got there; the error is
        // then only logged.
        if (t->state == kSending) {
            sendCancel(t->id);
            _stopTransfer(t, kInterrupted);
        }
        notify();
    }
}

bool SessionTransfers::claimChannel(const std::shared_ptr<RTCDataChannelNative>& channel) {
    if (ended_ || !channel || !channel->label().startsWith(kLabelPrefix))
        return false;
    const TransferPtr t = _transfer(channel->label().mid(kLabelPrefix.size()));
    // The label without its prefix is the transfer's id. A second channel for the same file is
    // refused because the port is already set; false leaves the channel to the caller.
    if (!t || !t->incoming || t->state != kReceiving || t->port)
        return false;
    _receiveFile(t, std::make_shared<ChannelFilePort>(channel));
    return true;
}

// Wires the receiver's callbacks to the record. They carry it from kReceiving through kSaving to
// kSaved or kReadyToSave, and each checks the state it expects, so a late call after a stop
// changes nothing.
void SessionTransfers::_receiveFile(const TransferPtr& t, std::shared_ptr<FilePort> port) {
    const LifetimeToken alive = lifetime_.token();
    const std::weak_ptr<Transfer> weak = t;
    t->port = port;
    FileReceiver::Callbacks callbacks;
    callbacks.onProgress = [this, weak, alive](qint64 n) {
        const TransferPtr r = weak.lock();
        if (!alive || !r || r->state != kReceiving)
            return;
        r->advance(n, now());
        _touchTransfer(r);
        notify();
    };
    callbacks.onDone = [this, weak, alive](const QString& digest) {
        const TransferPtr r = weak.lock();
        if (!alive || !r || r->state != kReceiving)
            return;
        // Writing the file out has no time limit: the wait ends here and kSaving is not an active
        // state.
        r->timer.cancel();
        r->sha256 = digest;
        r->state = kSaving;
        // Every byte is here: the channel has nothing more to carry.
        if (r->port) {
            r->port->onClose = nullptr;
            r->port->close();
        }
        notify();
    };
    // The receipt tells the sender the file is safe, so it goes out only once the file is final.
    callbacks.onCommitted = [this, weak, alive] {
        const TransferPtr r = weak.lock();
        if (!alive || !r || r->state != kSaving)
            return;
        // If the session ended during the commit, the receipt is left out but the file still
        // reaches its final state.
        if (!ended_)
            session_.send(Json{
                {"type", "file.receipt"}, {"id", toStd(r->id)}, {"sha256", toStd(*r->sha256)}});
        r->state = r->incomingFile && r->incomingFile->needsSaveStep() ? kReadyToSave : kSaved;
        notify();
    };
    callbacks.onFail = [this, weak, alive](const QString& reason) {
        const TransferPtr r = weak.lock();
        if (!alive || !r || (r->state != kReceiving && r->state != kSaving))
            return;
        // The sender learns that the file did not arrive, also when only the commit failed.
        sendCancel(r->id);
        // A digest mismatch is shown by the state alone; other failures also raise the session's
        // error text.
        if (reason == QLatin1String("integrity")) {
            _stopTransfer(r, kIntegrityFailed);
        } else {
            _stopTransfer(r, transfer_state::kNotSaved);
            if (session_.setError)
                session_.setError(file_text::kNotSaved);
        }
        notify();
    };
    t->receiver = FileReceiver::create(t->size, t->incomingFile, port, std::move(callbacks));
    port->onClose = [this, weak, alive] {
        const TransferPtr r = weak.lock();
        if (!alive || !r || r->state != kReceiving)
            return;
        _stopTransfer(r, kInterrupted);
        notify();
    };
    // The peer gets a fresh 60 seconds from the opening of the channel, not from the accept.
    _touchTransfer(t);
}

void SessionTransfers::sessionEnded() {
    if (ended_)
        return;
    // Set before the loop, which silences sendCancel() and makes a _sendFile() still waiting for
    // its port close it. It is not reset, so no further offers or accepts succeed.
    ended_ = true;
    bool changed = false;
    for (const TransferPtr& t : transfers_) {
        t->timer.cancel();
        if (t->active()) {
            _stopTransfer(t, kInterrupted);
            changed = true;
        } else if (t->port) {
            // Transfers in kSaving or kReadyToSave keep their state, so a received file can still
            // be committed and saved after the end.
            t->port->onClose = nullptr;
            t->port->close();
        }
    }
    if (changed)
        notify();
}

}  // namespace kelvo::app
