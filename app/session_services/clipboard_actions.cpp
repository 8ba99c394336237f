/*
 * Checks clipboard items, receives and sends clipboard images over a file port, and holds the
 * resources of one clipboard action. Text is judged by its length, while a PNG passes header,
 * chunk and decoding checks in turn, cheapest first. An incoming image flows from the port through
 * ClipboardImageReceiver, which polices message sizes, into a FileReceiver that fills a memory
 * sink; the commit then hands the bytes to the caller. Outgoing images wait for the port to open
 * and then run through a FileSender. A finished flag in the receiver keeps late port events from
 * reporting a second outcome.
 */
#include "app/session_services/clipboard_actions.h"

#include "app/session_services/session_platform.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

namespace kelvo::app {

namespace {

// The JSON form of a clipboard text must stay below this many characters.
constexpr qsizetype kMaxTextJson = 39'000;
// Limits the raw text before it is encoded. The JSON limit is still needed because escapes expand:
// 16,000 plain letters encode to 16,002 characters and pass, but 7,000 control characters at six
// characters each come to 42,002 and fail.
constexpr qsizetype kMaxTextUnits = 16'000;

// The caller must ensure that four bytes exist from the offset on, since nothing is checked here.
// Bytes are read as unsigned and widened before shifting, so a high bit cannot spread as a sign;
// 00 00 01 00 gives 256.
quint32 bigEndian32(const QByteArray& bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// The chunks after the signature: no animation, image data, an empty "IEND" as the last bytes.
bool soundChunks(const QByteArray& bytes) {
    const qsizetype total = bytes.size();
    qsizetype at = 8;
    bool data = false;
    bool end = false;
    // Twelve bytes are the smallest chunk: four each for length, type and checksum. The condition
    // also keeps the subtraction below from going negative.
    while (total - at >= 12) {
        const quint64 length = bigEndian32(bytes, at);
        // Tested before the offset moves, so it can never pass the end of the buffer, however
        // large the declared length is.
        if (length > quint64(total - at - 12))
            return false;
        const QByteArray type = bytes.mid(at + 4, 4);
        if (type == "acTL")
            return false;
        if (type == "IDAT")
            data = true;
        // A first chunk with 13 data bytes moves the offset from 8 to 33, that is 12 + 13 further.
        at += 12 + qsizetype(length);
        if (type == "IEND") {
            end = length == 0;
            break;
        }
    }
    // Bytes after the end chunk leave the offset short of the total, and a file cut off before
    // that chunk leaves the end flag false; both are refused.
    return data && end && at == total;
}

// Exactly one frame that decodes.
bool decodesAsOneFrame(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    QImageReader reader(&buffer, "png");
    // Keeps the reader to the PNG format named above instead of choosing a decoder from the
    // content.
    reader.setDecideFormatFromContent(false);
    if (reader.imageCount() != 1)
        return false;
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return false;
    return true;
}

}  // namespace

// ---- ClipboardItem

ClipboardItem ClipboardItem::ofText(QString text) {
    ClipboardItem item;
    item.format = kClipboardText;
    item.text = std::move(text);
    return item;
}

ClipboardItem ClipboardItem::ofPng(QByteArray bytes) {
    ClipboardItem item;
    item.format = kClipboardPng;
    item.bytes = std::move(bytes);
    return item;
}

QVariantMap ClipboardItem::toMap() const {
    QVariantMap map{{QStringLiteral("format"), format}};
    if (isImage())
        map.insert(QStringLiteral("bytes"), bytes);
    else
        map.insert(QStringLiteral("text"), text);
    if (revision.isValid())
        map.insert(QStringLiteral("revision"), revision);
    if (owner)
        map.insert(QStringLiteral("owner"), *owner);
    return map;
}

// Checks only the shape of the map: a known format with a payload of the right type, and non-empty
// text. Size limits and PNG structure are left to validatedClipboardItem. A bad payload rejects
// the whole item, whereas an unusable revision or owner is merely left unset.
std::optional<ClipboardItem> ClipboardItem::fromMap(const QVariantMap& map) {
    const QString format = map.value(QStringLiteral("format")).toString();
    ClipboardItem item;
    if (format == kClipboardText) {
        const QVariant text = map.value(QStringLiteral("text"));
        if (text.typeId() != QMetaType::QString || text.toString().isEmpty())
            return std::nullopt;
        item = ofText(text.toString());
    } else if (format == kClipboardPng) {
        const QVariant bytes = map.value(QStringLiteral("bytes"));
        if (bytes.typeId() != QMetaType::QByteArray)
            return std::nullopt;
        item = ofPng(bytes.toByteArray());
    } else {
        return std::nullopt;
    }
    const QVariant revision = map.value(QStringLiteral("revision"));
    // A string revision counts when it is not empty, and other types count when they can convert
    // to a 64-bit integer. A missing key yields an invalid variant, which does neither.
    if (revision.typeId() == QMetaType::QString ? !revision.toString().isEmpty()
                                                : revision.canConvert<qlonglong>())
        item.revision = revision;
    const QString owner = map.value(QStringLiteral("owner")).toString();
    if (!owner.isEmpty())
        item.owner = owner;
    return item;
}

// ---- checks

bool validClipboardText(const QString& text) {
    if (text.isEmpty() || text.size() > kMaxTextUnits)
        return false;
    // Counted as the peer counts it: UTF-16 units of the encoded string, quotes and escapes in.
    return QString::fromStdString(dumpJson(Json(text.toStdString()))).size() < kMaxTextJson;
}

bool validatedClipboardItem(const ClipboardItem& item) {
    if (item.format == kClipboardText)
        return validClipboardText(item.text);
    if (item.format != kClipboardPng)
        return false;
    const QByteArray& bytes = item.bytes;
    if (!SessionPlatform::isClipboardPng(bytes))
        return false;
    // Width and height sit at offsets 16 and 20, after the 8-byte signature and the first chunk's
    // length and type. Bounding them here refuses an oversized picture before any pixels are
    // decoded.
    if (bigEndian32(bytes, 16) > kClipboardImageMaxSide ||
        bigEndian32(bytes, 20) > kClipboardImageMaxSide)
        return false;
    return soundChunks(bytes) && decodesAsOneFrame(bytes);
}

// A text offer carries its content and is checked in full, while an image offer only announces a
// size, so the bytes themselves still need checking once received.
bool validClipboardOffer(const Json& message, const QStringList& formats) {
    const std::optional<QString> format = getString(message, "format");
    if (!format || !formats.contains(*format))
        return false;
    if (*format == kClipboardText) {
        const std::optional<QString> text = getString(message, "text");
        return text && validClipboardText(*text);
    }
    if (*format == kClipboardPng) {
        const std::optional<qint64> size = getInt(message, "size");
        return size && *size >= kClipboardPngMinBytes && *size <= kClipboardPngMaxBytes;
    }
    return false;
}

// ---- ClipboardImageReceiver

ClipboardImageReceiver::ClipboardImageReceiver(qint64 size, std::shared_ptr<FilePort> port,
                                               Callbacks callbacks)
    : size_(size),
      port_(std::move(port)),
      callbacks_(std::move(callbacks)),
      sink_(std::make_shared<MemoryIncoming>()) {}

std::shared_ptr<ClipboardImageReceiver> ClipboardImageReceiver::start(
    qint64 size, std::shared_ptr<FilePort> port, Callbacks callbacks) {
    std::shared_ptr<ClipboardImageReceiver> self(
        new ClipboardImageReceiver(size, std::move(port), std::move(callbacks)));
    // The port and the file receiver keep these callbacks, and this object owns both. Strong
    // captures would form a cycle that keeps all of them alive.
    const std::weak_ptr<ClipboardImageReceiver> weak = self;
    FileReceiver::Callbacks file;
    file.onCommitted = [weak] {
        if (const auto r = weak.lock())
            r->committed();
    };
    file.onFail = [weak](const QString&) {
        if (const auto r = weak.lock())
            r->fail();
    };
    // The file receiver takes the port and sends {"ack": 0}; every message then passes the
    // item channel's own checks on its way in.
    self->receiver_ = FileReceiver::create(size, self->sink_, self->port_, std::move(file));
    // These handlers must be installed after the file receiver is created, because it takes the
    // port for itself; set earlier, they would not stay in front of it.
    self->port_->onBytes = [weak](const QByteArray& bytes) {
        if (const auto r = weak.lock())
            r->bytes(bytes);
    };
    self->port_->onText = [weak](const QString& text) {
        if (const auto r = weak.lock())
            r->text(text);
    };
    self->port_->onClose = [weak] {
        if (const auto r = weak.lock())
            r->closed();
    };
    return self;
}

void ClipboardImageReceiver::stop() {
    // Set first, so a failure or close triggered by stopping is ignored. Stopping therefore
    // reports neither an item nor a failure.
    finished_ = true;
    if (receiver_)
        receiver_->stop();
}

void ClipboardImageReceiver::bytes(const QByteArray& bytes) {
    if (finished_)
        return;
    const qint64 remaining = size_ - received_;
    const bool active = !callbacks_.active || callbacks_.active();
    // Every message must be a full piece except the last, which carries exactly the rest: a size
    // of two and a half pieces arrives as full, full, half. Empty, short or surplus messages fail
    // the transfer, as does an action no longer active. Without an active callback the transfer
    // counts as active.
    if (!active || remaining <= 0 || bytes.size() != qMin(remaining, kFilePieceBytes)) {
        fail();
        return;
    }
    received_ += bytes.size();
    receiver_->_bytes(bytes);
}

void ClipboardImageReceiver::text(const QString& text) {
    // Overlong text is dropped without ending the transfer, unlike a binary message of the wrong
    // size.
    if (finished_ || text.size() > kItemChannelMaxText)
        return;
    receiver_->_text(text);
}

void ClipboardImageReceiver::closed() {
    // A channel that closes after the digest matched has done its work; the commit follows.
    if (finished_ || (receiver_->stopped() && received_ == size_))
        return;
    fail();
}

void ClipboardImageReceiver::committed() {
    if (finished_)
        return;
    // Marked before the callbacks run, so a close or stop they cause cannot produce another
    // outcome.
    finished_ = true;
    const std::optional<QByteArray>& bytes = sink_->bytes();
    if (!bytes || bytes->size() != size_) {
        if (callbacks_.onFailed)
            callbacks_.onFailed();
        return;
    }
    if (callbacks_.onItem)
        callbacks_.onItem(*bytes);
}

void ClipboardImageReceiver::fail() {
    if (finished_)
        return;
    finished_ = true;
    receiver_->stop();
    // Nothing waits for the discard; the failure is reported straight away.
    auto discard = sink_->discard();
    Q_UNUSED(discard);
    if (callbacks_.onFailed)
        callbacks_.onFailed();
}

// ---- sending

QCoro::Task<bool> sendClipboardImage(QByteArray bytes, std::shared_ptr<FilePort> port,
                                     std::shared_ptr<FileSender>* sender) {
    Future<void> opened = port->opened();
    try {
        co_await opened;
    } catch (...) {
        co_return false;
    }
    const std::shared_ptr<FileSender> file =
        FileSender::create(OutgoingFile::bytes(std::move(bytes)), port, {});
    // Published before the run starts so the holder can stop the transfer midway. This write
    // happens after the wait for the port, so the pointer's target must still exist then.
    if (sender)
        *sender = file;
    try {
        QCoro::Task<QString> run = file->run();
        co_await std::move(run);
    } catch (...) {
        co_return false;
    }
    // A run can also return normally after being stopped, and that does not count as sent.
    co_return !file->stopped();
}

// ---- ClipboardAction

ClipboardAction::ClipboardAction(int id, int epoch, QString kind, QStringList formats,
                                 int interaction, std::optional<QString> shareFrom,
                                 bool sendingShare)
    : id(id),
      epoch(epoch),
      kind(std::move(kind)),
      formats(std::move(formats)),
      interaction(interaction),
      shareFrom(std::move(shareFrom)),
      sendingShare(sendingShare) {}

ClipboardAction::~ClipboardAction() {
    release();
}

QString ClipboardAction::label() const {
    // With id 7, a share from "ab" ends in "share-ab-7", while an ordinary action in epoch 3 ends
    // in "3-7".
    if (shareFrom)
        return kClipboardChannelPrefix + QStringLiteral("share-") + *shareFrom +
               QLatin1Char('-') + QString::number(id);
    return kClipboardChannelPrefix + QString::number(epoch) + QLatin1Char('-') +
           QString::number(id);
}

bool ClipboardAction::complete(const QString& code) {
    return result.resolve(code);
}

// Also run by the destructor, and repeatable because each pointer is tested before use and reset
// afterwards. It does not settle the result; that is left to complete.
void ClipboardAction::release() {
    timer.cancel();
    if (sender)
        sender->stop();
    if (receiver)
        receiver->stop();
    if (port) {
        // Handlers are detached before closing so that the close cannot call back into an action
        // being torn down.
        port->onBytes = nullptr;
        port->onText = nullptr;
        port->onClose = nullptr;
        // An exception leaving the destructor would terminate the program, so a failing close is
        // swallowed and the remaining members are still reset.
        try {
            port->close();
        } catch (...) {
        }
    }
    sender.reset();
    receiver.reset();
    port.reset();
    focus.reset();
    item.reset();
}

}  // namespace kelvo::app
