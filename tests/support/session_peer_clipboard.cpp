// kelvo-session-peer's clipboard commands:
//   {"cmd": "clipboardAllow", "allow"}   {"cmd": "clipboardDirection", "direction"}
//   {"cmd": "clipboardSendCurrent"}
//   {"cmd": "clipboardShare"}  {"cmd": "clipboardApply"}  result: the action's result code
//   {"cmd": "clipboardPaste"}  result: the paste's result code
//   {"cmd": "clipboardWriteImage", "size"}  puts a PNG of exactly that many bytes on this
//       device's clipboard (a local write); result: its {"size", "sha256"}
//   {"cmd": "clipboardImage"}  result: {"size", "sha256"} of the PNG this device's clipboard
//       holds (a local read through the platform adapter), or null
//   {"cmd": "clipboardState"}  result: {"enabled", "peerEnabled", "syncing", "maySend",
//       "mayReceive", "lastSentAt", "lastReceivedAt" (milliseconds or null), "sent",
//       "received" (counts), "pending",
//       "shareRevision", "peerShareRevision"}
// With --x-clipboard (next to --x-host) the process runs on the X display of $DISPLAY, so the
// toolkit's clipboard is that display's.
#include <QBuffer>
#include <QImage>
#include <cstring>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/remote_session.h"
#include "app/session_services/file_transfer.h"
#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_platform.h"
#include "toolkit/errors.h"
#include "toolkit/json.h"

namespace kelvo::test {

using app::RemoteSession;
using app::SessionClipboard;

namespace {

// Null stands for a moment that has not come yet; otherwise the time is in milliseconds since the
// epoch.
Json timeOf(const std::optional<QDateTime>& at) {
    return at ? Json(at->toMSecsSinceEpoch()) : Json();
}

// Nothing is awaited here and QCoro tasks start at once, so all values are read in one go during
// the call and belong to the same moment.
QCoro::Task<Json> stateOf(RemoteSession& s) {
    SessionClipboard& c = *s.clipboardSync();
    Json out{{"enabled", c.enabled()},
             {"peerEnabled", c.peerEnabled()},
             {"syncing", c.syncing()},
             {"maySend", c.maySend()},
             {"mayReceive", c.mayReceive()},
             {"lastSentAt", timeOf(c.lastSentAt())},
             {"lastReceivedAt", timeOf(c.lastReceivedAt())},
             {"sent", c.sentCount()},
             {"received", c.receivedCount()},
             {"pending", c.pendingText() ? Json(toStd(*c.pendingText())) : Json()},
             {"shareRevision", c.shareRevision()},
             {"peerShareRevision",
              c.peerShareRevision() ? Json(*c.peerShareRevision()) : Json()}};
    out["canShare"] = s.canSendClipboardItem();
    out["hasReceived"] = s.hasReceivedClipboardItem();
    out["busy"] = s.clipboardActionBusy();
    out["canPaste"] = s.canPasteToHost();
    // Calling an unset hook would fail, so the key is left out of the answer when there is none.
    if (s.clipboardActionHooks.nativeCapabilities)
        out["nativeCapabilities"] = variantToJson(s.clipboardActionHooks.nativeCapabilities());
    out["available"] = s.clipboardAvailable();
    Json formats = Json::array();
    for (const QString& f : s.sharedClipboardFormats())
        formats.push_back(toStd(f));
    out["shareFormats"] = formats;
    co_return out;
}

// The null answer of commands that did their work before the task was made.
QCoro::Task<Json> done() {
    co_return Json();
}

QCoro::Task<Json> sendCurrent(RemoteSession& s) {
    co_await s.clipboardSync()->sendCurrent();
    co_return Json();
}

QCoro::Task<Json> share(RemoteSession& s) {
    QCoro::Task<QString> sharing = s.sendClipboardItem();
    const QString code = co_await std::move(sharing);
    co_return Json(toStd(code));
}

QCoro::Task<Json> apply(RemoteSession& s) {
    QCoro::Task<QString> applying = s.applyReceivedClipboardItem();
    const QString code = co_await std::move(applying);
    co_return Json(toStd(code));
}

QCoro::Task<Json> paste(RemoteSession& s) {
    QCoro::Task<QString> pasting = s.pasteToHost();
    const QString code = co_await std::move(pasting);
    co_return Json(toStd(code));
}

// The bitwise CRC-32 that PNG puts at the end of each chunk: it starts from all ones, takes the
// low bit first and is inverted at the end.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // The cast to quint8 matters where char is signed: a byte 0x80 would otherwise widen to
        // 0xFFFFFF80 and disturb the upper 24 bits too.
        crc ^= quint8(c);
        // 0u - (crc & 1u) is 0xFFFFFFFF when the low bit is set and 0 when it is not, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores chunk lengths and checksums with the high byte first. The shifts run 24, 16, 8, 0, so
// 0x01020304 becomes the bytes 01 02 03 04 on any machine.
QByteArray be32(quint32 v) {
    QByteArray out(4, 0);
    for (int i = 0; i < 4; ++i)
        out[i] = char(v >> (24 - 8 * i));
    return out;
}

// A noisy picture filled up to `size` bytes with a private chunk before its end.
QByteArray pngOfSize(qint64 size) {
    QImage picture(256, 256, QImage::Format_RGB32);
    // The xorshift state must not be zero, as it would then stay zero and paint a flat picture.
    // The fixed start gives the same pixels on every run.
    quint32 x = 2463534242u;
    for (int row = 0; row < picture.height(); ++row)
        for (int col = 0; col < picture.width(); ++col) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Format_RGB32 expects the top byte to be 0xFF; the low 24 bits of the noise are the
            // colour. Such noise hardly compresses, so the picture alone already takes nearly
            // three bytes a pixel.
            picture.setPixel(col, row, 0xFF000000u | (x & 0xFFFFFFu));
        }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    // A chunk costs 12 bytes besides its data: length, type and checksum, 4 each. For a picture of
    // 200000 bytes and a wanted size of 1000000 the fill is 799988, and 200000 + 12 + 799988 gives
    // 1000000 again.
    const qint64 fill = size - png.size() - 12;
    // When the picture and an empty chunk already exceed the wanted size, the picture goes out
    // unpadded. Callers must therefore take the size from the result, not from their request.
    if (fill < 0)
        return png;
    // The case of each letter has a meaning in PNG: the small first letter marks the chunk as one
    // a decoder may skip, the small second one as private. A capital first letter would make
    // decoders reject the picture.
    const QByteArray type("kuTy");
    const QByteArray data(int(fill), 'k');
    // The last 12 bytes are the closing IEND chunk, which has no data and must stay last, so the
    // new chunk is put in front of it. The checksum covers type and data but not the length.
    return png.left(png.size() - 12) + be32(quint32(fill)) + type + data +
           be32(crc32(type + data)) + png.right(12);
}

QCoro::Task<Json> writeImage(qint64 size) {
    const QByteArray png = pngOfSize(size);
    QCoro::Task<bool> writing = app::SessionPlatform::writeClipboard(
        QVariantMap{{QStringLiteral("format"), QStringLiteral("image/png")},
                    {QStringLiteral("bytes"), png}});
    // A write that reports false becomes a Refusal, so the command fails instead of answering with
    // the hash of an image that is not on the clipboard.
    const bool ok = co_await std::move(writing);
    if (!ok)
        throw Refusal(QStringLiteral("The image was not written."));
    // Size and hash describe the bytes handed to the platform, not a reading back.
    // "clipboardImage" gives the same two fields, so the two answers can be compared.
    co_return Json{{"size", qint64(png.size())}, {"sha256", toStd(app::RunningHash::of(png))}};
}

// The platform's focus report is passed on as it is, with null when there is none.
QCoro::Task<Json> focus() {
    QCoro::Task<std::optional<QVariantMap>> asking = app::SessionPlatform::focus();
    std::optional<QVariantMap> report;
    report = co_await std::move(asking);
    co_return report ? variantToJson(*report) : Json();
}

QCoro::Task<Json> image() {
    QCoro::Task<std::optional<QVariantMap>> reading =
        app::SessionPlatform::readClipboard({QStringLiteral("image/png")});
    // An empty clipboard and an answer in another format both end as null, so the hash below is
    // only ever taken over bytes labelled as PNG.
    const std::optional<QVariantMap> read = co_await std::move(reading);
    if (!read || read->value(QStringLiteral("format")).toString() != QLatin1String("image/png"))
        co_return Json();
    const QByteArray bytes = read->value(QStringLiteral("bytes")).toByteArray();
    co_return Json{{"size", qint64(bytes.size())}, {"sha256", toStd(app::RunningHash::of(bytes))}};
}

}  // namespace

// Qt picks its platform plugin while the application object is built, so setting the variable
// later would have no effect. It replaces a value already in the environment; without the flag the
// environment is left alone.
void clipboardPlatform(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--x-clipboard") == 0)
            qputenv("QT_QPA_PLATFORM", "xcb");
}

// An empty optional tells the caller that the name belongs to some other group of commands. Allow
// and direction act on the session inside this call and answer with a finished task; the others
// hand back the coroutine that does the work.
std::optional<QCoro::Task<Json>> clipboardCommand(RemoteSession& s, const QString& cmd,
                                                  const Json& m) {
    if (cmd == QLatin1String("clipboardAllow")) {
        // A missing "allow" counts as false.
        s.clipboardSync()->allow(getBool(m, "allow").value_or(false));
        return done();
    }
    if (cmd == QLatin1String("clipboardDirection")) {
        s.clipboardSync()->setDirection(getString(m, "direction").value_or(QString()));
        return done();
    }
    if (cmd == QLatin1String("clipboardSendCurrent"))
        return sendCurrent(s);
    if (cmd == QLatin1String("clipboardState"))
        return stateOf(s);
    if (cmd == QLatin1String("clipboardShare"))
        return share(s);
    if (cmd == QLatin1String("clipboardApply"))
        return apply(s);
    if (cmd == QLatin1String("clipboardImage"))
        return image();
    if (cmd == QLatin1String("clipboardFocus"))
        return focus();
    if (cmd == QLatin1String("clipboardPaste"))
        return paste(s);
    // A missing size becomes 0, which yields the unpadded picture.
    if (cmd == QLatin1String("clipboardWriteImage"))
        return writeImage(getInt(m, "size").value_or(0));
    return std::nullopt;
}

}  // namespace kelvo::test
