#include "tests/support/session_peer_files.h"

#include <QCryptographicHash>
#include <QFile>
#include <map>

#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session_services/file_store_native.h"
#include "app/session_services/session_folders.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"
#include "toolkit/future.h"

namespace kelvo::test {

using namespace kelvo::app;

namespace {

// A disk sink whose writes wait while held.
class HeldIncoming : public IncomingFile {
public:
    // Everything but the waiting is left to the disk sink, which the session would otherwise have
    // received directly.
    explicit HeldIncoming(std::shared_ptr<DiskIncoming> disk) : disk_(std::move(disk)) {}
    QCoro::Task<> write(QByteArray bytes) override {
        // Each waiting write has a gate of its own and looks at held_ again once that opens. The
        // bytes are a parameter by value, so they stay in the coroutine while it waits.
        while (held_) {
            Promise<void> gate;
            gates_.append(gate);
            Future<void> open = gate.future();
            co_await open;
        }
        co_await disk_->write(std::move(bytes));
    }
    QCoro::Task<> commit() override { co_await disk_->commit(); }
    QCoro::Task<> discard() override {
        // Writes still waiting must be let go first; with the sink given up, nobody else might
        // open their gates and they would hang for good.
        release();
        co_await disk_->discard();
    }
    QCoro::Task<bool> save() override { co_return co_await disk_->save(); }
    bool needsSaveStep() const override { return disk_->needsSaveStep(); }
    std::optional<QString> savedPath() const override { return disk_->savedPath(); }
    void release() {
        // The flag is cleared before any gate opens, since a resumed write that still saw it set
        // would queue up again. Taking the list out first keeps the loop sound even if a resumed
        // write comes back to gates_. A second call finds no gates and does nothing.
        held_ = false;
        for (Promise<void> gate : std::exchange(gates_, {}))
            gate.resolve();
    }

private:
    std::shared_ptr<DiskIncoming> disk_;
    // Holding starts with the object and ends once; nothing sets this back to true.
    bool held_ = true;
    QList<Promise<void>> gates_;
};

// Weak pointers, so the table does not keep a sink alive after the session has dropped it. The
// entry itself stays and then locks to null.
std::map<QString, std::weak_ptr<HeldIncoming>>& heldSinks() {
    static std::map<QString, std::weak_ptr<HeldIncoming>> sinks;
    return sinks;
}

// The hostile sender's stream: asked for its first chunk once the channel is open, it pushes the
// file onto the channel itself and answers the end only after the transfer ended.
class PushingStream : public ByteStream {
public:
    // The transfer comes in a shared box because the stream's factory is made before the transfer
    // exists; offer fills the box afterwards. The pointer in it is weak, so the stream does not
    // keep its transfer alive.
    PushingStream(std::shared_ptr<std::weak_ptr<Transfer>> transfer, QString path)
        : transfer_(std::move(transfer)), path_(std::move(path)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        // An unfilled box, a transfer that is gone and a port of another kind all end in the same
        // refusal. The locked pointer then keeps the transfer alive through every wait below.
        const TransferPtr t = transfer_->lock();
        const auto port = t ? std::dynamic_pointer_cast<ChannelFilePort>(t->port) : nullptr;
        if (!port)
            throw Refusal(QStringLiteral("The transfer has no channel."));
        const std::shared_ptr<RTCDataChannelNative> channel = port->channel();
        QFile file(path_);
        if (!file.open(QIODevice::ReadOnly))
            throw Refusal(QStringLiteral("This file could not be read."));
        QCryptographicHash hash(QCryptographicHash::Sha256);
        try {
            // The state is read again before each piece, so the pushing stops soon after the
            // transfer leaves the sending state. An empty file sends no piece at all, and its end
            // message carries the hash of zero bytes.
            while (!file.atEnd() && t->state == transfer_state::kSending) {
                const QByteArray piece = file.read(kFilePieceBytes);
                hash.addData(piece);
                co_await channel->send(RTCDataChannelMessage::fromBinary(piece));
            }
            // Checked once more because the state can change during the last send; a transfer that
            // already ended gets no end message.
            if (t->state == transfer_state::kSending)
                co_await channel->send(RTCDataChannelMessage::fromText(
                    QStringLiteral("{\"done\":\"%1\"}")
                        .arg(QString::fromLatin1(hash.result().toHex()))));
        } catch (...) {
            // The receiver closed the channel under the pushing.
        }
        // The session's own sender waits on this chunk: it ends only with the transfer.
        while (t->active())
            co_await Clock::system().sleep(100);
        // No chunk was ever handed back, so the session's own sender sees a stream that ends
        // without data.
        co_return std::nullopt;
    }

private:
    std::shared_ptr<std::weak_ptr<Transfer>> transfer_;
    QString path_;
};

// Throws instead of returning null, so callers use the result unchecked. It must be called from
// inside a coroutine body for the failure to land in the task.
TransferPtr find(RemoteSession& s, const Json& m) {
    const QString id = getString(m, "id").value_or(QString());
    for (const TransferPtr& t : s.transfers())
        if (t->id == id)
            return t;
    throw Refusal(QStringLiteral("No such transfer."));
}

// Failures of a command travel in its task, never out of filesCommand itself.
QCoro::Task<Json> cancel(RemoteSession& s, Json m) {
    s.cancelFile(find(s, m));
    co_return Json();
}

QCoro::Task<Json> closeChannel(RemoteSession& s, Json m) {
    const TransferPtr t = find(s, m);
    const auto port = std::dynamic_pointer_cast<ChannelFilePort>(t->port);
    if (!port)
        throw Refusal(QStringLiteral("The transfer has no channel."));
    co_await port->channel()->close();
    co_return Json();
}

// Answers as soon as the offer is made, without waiting for the other side; the id is what later
// commands name the transfer by.
QCoro::Task<Json> offer(RemoteSession& s, QString path, bool ignoreWindow) {
    OutgoingFile file = openLocalFile(path);
    auto transfer = std::make_shared<std::weak_ptr<Transfer>>();
    // The factory replaces the one openLocalFile set and copies box and path, since it outlives
    // this coroutine. The box is filled only after offerStream returns; a stream asked for its
    // chunk before that would refuse.
    if (ignoreWindow)
        file.open = [transfer, path]() -> std::unique_ptr<ByteStream> {
            return std::make_unique<PushingStream>(transfer, path);
        };
    const TransferPtr t = s.offerStream(std::move(file));
    *transfer = t;
    co_return Json(toStd(t->id));
}

// The transfer is looked up before the disk is touched, so an unknown id leaves no partial file
// behind.
QCoro::Task<Json> accept(RemoteSession& s, Json m, QString path, bool holdWrites) {
    const TransferPtr t = find(s, m);
    DiskIncoming::Place place = [path](QString partial) {
        return placeOnDisk(std::move(partial), path);
    };
    // Bytes first go to a partial file next to the target, for example a.bin.kelvopart for a.bin,
    // and place later pairs that file with the wanted path.
    std::shared_ptr<DiskIncoming> disk =
        co_await DiskIncoming::open(path + QStringLiteral(".kelvopart"), t->size, std::move(place));
    std::shared_ptr<IncomingFile> sink = disk;
    if (holdWrites) {
        auto held = std::make_shared<HeldIncoming>(disk);
        // Registered before acceptFile is awaited, so "releaseWrites" can already find the sink
        // while the accepting is still under way.
        heldSinks()[t->id] = held;
        sink = held;
    }
    co_await s.acceptFile(t, sink);
    co_return Json();
}

QCoro::Task<Json> releaseWrites(Json m) {
    // find is used rather than operator[], which would add an empty entry for an unknown id. A
    // sink that is already gone is refused just like an id that was never held.
    const auto it = heldSinks().find(getString(m, "id").value_or(QString()));
    const std::shared_ptr<HeldIncoming> held =
        it == heldSinks().end() ? nullptr : it->second.lock();
    if (!held)
        throw Refusal(QStringLiteral("No writes are held for that transfer."));
    held->release();
    co_return Json();
}

QCoro::Task<Json> publish(RemoteSession& s, std::optional<QString> path) {
    co_await s.publishFolder(std::move(path));
    co_return Json();
}

QCoro::Task<Json> request(RemoteSession& s, QString token, bool download, qint64 page) {
    co_return co_await s.requestFolder(std::move(token), download, page);
}

}  // namespace

std::optional<QCoro::Task<Json>> filesCommand(RemoteSession& s, const QString& cmd, const Json& m) {
    const QString path = getString(m, "path").value_or(QString());
    if (cmd == QLatin1String("offerFile"))
        return offer(s, path, getBool(m, "ignoreWindow").value_or(false));
    if (cmd == QLatin1String("acceptFile"))
        return accept(s, m, path, getBool(m, "holdWrites").value_or(false));
    if (cmd == QLatin1String("releaseWrites"))
        return releaseWrites(m);
    if (cmd == QLatin1String("cancelFile"))
        return cancel(s, m);
    if (cmd == QLatin1String("closeFileChannel"))
        return closeChannel(s, m);
    // Passes the optional on instead of the path read above, so a missing path stays distinct from
    // an empty one.
    if (cmd == QLatin1String("publishFolder"))
        return publish(s, getString(m, "path"));
    if (cmd == QLatin1String("requestFolder"))
        return request(s, getString(m, "token").value_or(QString()),
                       getBool(m, "download").value_or(false), getInt(m, "page").value_or(0));
    return std::nullopt;
}

void addFilesSnapshot(Json& state, RemoteSession& s) {
    Json list = Json::array();
    for (const TransferPtr& t : s.transfers()) {
        Json entry{{"id", toStd(t->id)},
                   {"name", toStd(t->name)},
                   {"size", t->size},
                   {"incoming", t->incoming},
                   {"state", toStd(t->state)},
                   {"done", t->done},
                   {"sha256", t->sha256 ? Json(toStd(*t->sha256)) : Json()}};
        // Only a transfer with a receiver has these two keys; readers must allow for their
        // absence.
        if (t->receiver) {
            entry["received"] = t->receiver->received();
            entry["queuedPeak"] = t->receiver->queuedPeak();
        }
        list.push_back(std::move(entry));
    }
    state["transfers"] = list;
    state["folderAccess"] = s.folders()->peerFolderAccess();
}

}  // namespace kelvo::test
