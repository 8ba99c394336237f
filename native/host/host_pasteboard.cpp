/*
 * Reads and replaces the clipboard for the remote viewer and presses the copy or paste shortcut on
 * this computer. read and write ask HostFocus for permission at the start and again before
 * contents are returned or replaced. The clipboard's change count serves as a revision, and
 * contents read while it moved are dropped. write can stage its revision in the shared control
 * state; shortcut pastes only that revision and uses it up. A paste therefore needs a marked write
 * first, then a shortcut with the same number while the clipboard is unchanged.
 */
#include "native/host/host_pasteboard.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QUrl>

#include "native/host/host_focus.h"
#include "native/host/host_input.h"
#include "native/platform/platform.h"
#include "toolkit/host_channel_keys.h"

namespace kelvo::native {

namespace {

constexpr const char* kText = "text/plain";
constexpr const char* kPng = "image/png";
constexpr const char* kFiles = "application/x-kelvo-local-files";

// An animated PNG carries an animation control chunk before its first image data.
bool pngIsAnimated(const QByteArray& data) {
    // Skips the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte
    // checksum, so a step is 12 plus the length: an IHDR of 13 bytes at 8 puts the next chunk at
    // 33.
    qsizetype at = 8;
    while (at + 8 <= data.size()) {
        // The length is big-endian. Bytes go through quint8 first, since a signed char from 0x80
        // up would spread its sign over the upper bits.
        const quint32 length = (quint32(quint8(data[at])) << 24) |
                               (quint32(quint8(data[at + 1])) << 16) |
                               (quint32(quint8(data[at + 2])) << 8) | quint32(quint8(data[at + 3]));
        const QByteArray type = data.mid(at + 4, 4);
        if (type == "acTL")
            return true;
        if (type == "IDAT" || type == "IEND")
            return false;
        at += 12 + qsizetype(length);
    }
    return false;
}

// toLongLong alone would also accept a numeric text, a bool or a double.
std::optional<qint64> integer(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return v.toLongLong();
        default:
            return std::nullopt;
    }
}

}  // namespace

HostPasteboard::HostPasteboard(HostContext& context, HostFocus& focus, HostInput& input)
    : context_(context), focus_(focus), input_(input) {}

bool HostPasteboard::acceptsImage(const QByteArray& data, const QByteArray& format) {
    if (data.isEmpty())
        return false;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoDetectImageFormat(true);
    // The format is detected from the data and must match the claimed one. Formats without
    // animation report 0 images, hence the test for more than 1.
    if (reader.format() != format || reader.imageCount() > 1)
        return false;
    if (format == "png" && pngIsAnimated(data))
        return false;
    const QSize size = reader.size();
    // Tested before the pixels are decoded. Dividing avoids an overflow of width times height and
    // keeps the limit exact: with a limit of 100 and height 7, 100 / 7 is 14, so width 14 (98
    // pixels) passes and 15 (105) fails.
    if (size.width() <= 0 || size.height() <= 0 || size.width() > kMaxPixels / size.height())
        return false;
    QImage image;
    if (!reader.read(&image) || image.size() != size)
        return false;
    // Nothing may follow the one image.
    return !reader.jumpToNextImage() || !reader.canRead();
}

// An acceptable PNG is passed on byte for byte. Otherwise TIFF and then JPEG are tried and
// converted.
std::optional<QByteArray> HostPasteboard::pngRepresentation() {
    platform::Pasteboard& p = *context_.platform.pasteboard;
    if (const auto png = p.data(QString::fromLatin1(kPng));
        png && png->size() <= kMaxPng && acceptsImage(*png, "png"))
        return *png;
    const std::pair<const char*, QByteArray> sources[] = {{"image/tiff", "tiff"},
                                                          {"image/jpeg", "jpeg"}};
    for (const auto& [mime, format] : sources) {
        const auto data = p.data(QString::fromLatin1(mime));
        if (!data || data->size() > kMaxSourceImage || !acceptsImage(*data, format))
            continue;
        const QImage image = QImage::fromData(*data, format.constData());
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        // A picture can grow when encoded as PNG, so the result is measured again; on failure the
        // next source gets its turn.
        if (!image.isNull() && QImageWriter(&buffer, "png").write(image) && out.size() <= kMaxPng)
            return out;
    }
    return std::nullopt;
}

std::optional<QVariantMap> HostPasteboard::read(const QVariantMap& args) {
    if (!focus_.permitsClipboardRequest(args))
        return std::nullopt;
    auto answer = readOnce(args);
    // Control may have ended while the clipboard was being read.
    if (!focus_.permitsClipboardRequest(args))
        return std::nullopt;
    return answer;
}

std::optional<QVariantMap> HostPasteboard::readOnce(const QVariantMap& args) {
    platform::Pasteboard& p = *context_.platform.pasteboard;
    // Taken before any contents are read and compared afterwards, so a change in between yields
    // nothing instead of new contents under an old number.
    const qint64 revision = p.changeCount();
    const QVariant metadata = args.value(QStringLiteral("metadataOnly"));
    if (metadata.typeId() == QMetaType::Bool && metadata.toBool())
        return QVariantMap{{QStringLiteral("revision"), revision}};
    const QVariant formats = args.value(QStringLiteral("formats"));
    if (formats.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = formats.toList();
    for (const QVariant& f : list)
        if (f.typeId() != QMetaType::QString)
            return std::nullopt;

    // The list order is the caller's preference: with image/png before text/plain, a clipboard
    // holding only text answers on the second turn. Unknown formats are passed over.
    for (const QVariant& f : list) {
        const QString format = f.toString();
        if (format == QLatin1String(kText)) {
            const auto bytes = p.data(QString::fromLatin1(kText));
            if (!bytes)
                continue;
            const QString text = QString::fromUtf8(*bytes);
            // Text that is too long is skipped, not cut; its size counts UTF-16 units.
            if (text.isEmpty() || text.size() > kMaxText || p.changeCount() != revision)
                continue;
            return QVariantMap{{QStringLiteral("format"), format},
                               {QStringLiteral("text"), text},
                               {QStringLiteral("revision"), revision}};
        }
        if (format == QLatin1String(kPng)) {
            const auto png = pngRepresentation();
            if (!png || p.changeCount() != revision)
                continue;
            return QVariantMap{{QStringLiteral("format"), format},
                               {QStringLiteral("bytes"), *png},
                               {QStringLiteral("revision"), revision}};
        }
        if (format == QLatin1String(kFiles)) {
            // Only file URLs count toward the first four; of those, the ones on this computer.
            QVariantList paths;
            int files = 0;
            for (const QUrl& u : p.urls()) {
                if (u.scheme() != QLatin1String("file"))
                    continue;
                // A file URL on another host uses up a place although its path is left out. With a
                // limit of four and the second of five remote, the answer holds the first, third
                // and fourth.
                if (++files > kMaxReadFiles)
                    break;
                const QString host = u.host().toLower();
                if ((host.isEmpty() || host == QLatin1String("localhost")) &&
                    u.path().startsWith(QLatin1Char('/')))
                    paths.append(u.path());
            }
            if (paths.isEmpty() || p.changeCount() != revision)
                continue;
            return QVariantMap{{QStringLiteral("format"), format},
                               {QStringLiteral("paths"), paths}};
        }
    }
    return std::nullopt;
}

QVariant HostPasteboard::write(const QVariantMap& args) {
    if (!focus_.permitsClipboardRequest(args))
        return false;
    // Dropped before the attempt, so a failed write leaves nothing to paste. A request refused
    // above keeps the staged revision.
    context_.control.stagedClipboardRevision.reset();
    const auto revision = writeOnce(args);
    if (!revision)
        return false;
    const QVariant host = args.value(QString::fromLatin1(kClipboardHostKey));
    if (host.typeId() == QMetaType::Bool && host.toBool())
        context_.control.stagedClipboardRevision = *revision;
    return QVariantMap{{QStringLiteral("ok"), true}, {QStringLiteral("revision"), *revision}};
}

std::optional<qint64> HostPasteboard::writeOnce(const QVariantMap& args) {
    const QVariant formatValue = args.value(QStringLiteral("format"));
    if (formatValue.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString format = formatValue.toString();
    // The new contents are made whole before the user's clipboard is touched.
    auto contents = std::make_unique<QMimeData>();
    if (format == QLatin1String(kFiles)) {
        const QVariant paths = args.value(QStringLiteral("paths"));
        if (paths.typeId() != QMetaType::QVariantList || paths.toList().size() != 1 ||
            paths.toList().first().typeId() != QMetaType::QString)
            return std::nullopt;
        const QString path = paths.toList().first().toString();
        if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
            return std::nullopt;
        const QFileInfo info(path);
        // exists and isFile follow links, so a link to a file would pass without the first test.
        if (info.isSymLink() || !info.exists() || !info.isFile())
            return std::nullopt;
        // The encoded form turns a space into %20 and a line break into %0A, so the copied-files
        // entry keeps to two lines.
        const QUrl url = QUrl::fromLocalFile(path);
        contents->setUrls({url});
        // File managers of this desktop read copied files from here.
        contents->setData(QStringLiteral("x-special/gnome-copied-files"),
                          "copy\n" + url.toEncoded());
    } else if (format == QLatin1String(kText)) {
        const QVariant text = args.value(QStringLiteral("text"));
        if (text.typeId() != QMetaType::QString || text.toString().isEmpty() ||
            text.toString().size() > kMaxText)
            return std::nullopt;
        contents->setText(text.toString());
    } else if (format == QLatin1String(kPng)) {
        const QVariant bytes = args.value(QStringLiteral("bytes"));
        if (bytes.typeId() != QMetaType::QByteArray)
            return std::nullopt;
        const QByteArray data = bytes.toByteArray();
        // The size is tested first, so an oversized block is never decoded.
        if (data.size() > kMaxPng || !acceptsImage(data, "png"))
            return std::nullopt;
        contents->setData(QString::fromLatin1(kPng), data);
    } else {
        return std::nullopt;
    }
    if (!focus_.permitsClipboardRequest(args))
        return std::nullopt;
    return context_.platform.pasteboard->replace(std::move(contents));
}

bool HostPasteboard::shortcut(const QVariantMap& args) {
    HostControl& c = context_.control;
    platform::Platform& p = context_.platform;
    if (!c.armed || !p.permissions->eventPostingAllowed())
        return false;
    // A held Shift, for example, would turn the shortcut into a different one.
    if (!c.pressed.isEmpty() || !c.buttons.isEmpty())
        return false;
    const QVariant operation = args.value(QStringLiteral("operation"));
    const QVariant target = args.value(QStringLiteral("target"));
    const auto revision = integer(args.value(QStringLiteral("revision")));
    if (operation.typeId() != QMetaType::QString || target.typeId() != QMetaType::QString ||
        !revision)
        return false;
    const bool paste = operation.toString() == QLatin1String("paste");
    if (!paste && operation.toString() != QLatin1String("copy"))
        return false;
    const auto key =
        input_.keys().constFind(paste ? QStringLiteral("KeyV") : QStringLiteral("KeyC"));
    const auto control = input_.keys().constFind(QStringLiteral("ControlLeft"));
    // A missing mapping ends the call before a staged revision is used up.
    if (key == input_.keys().constEnd() || control == input_.keys().constEnd())
        return false;
    // With 41 staged, a paste for 40 fails and keeps 41; a paste for 41 uses it, and a second one
    // fails. Copy needs nothing staged.
    if (paste) {
        // Only what this host wrote is pasted; a wrong revision leaves the staged one in place.
        if (!c.stagedClipboardRevision || *c.stagedClipboardRevision != *revision)
            return false;
        // A staged revision serves one paste at most, whatever follows.
        c.stagedClipboardRevision.reset();
    }
    if (p.pasteboard->changeCount() != *revision)
        return false;
    const auto pid = focus_.shortcutTarget(target.toString(), c.display);
    if (!pid || !focus_.approvedSession(c.display) || p.pasteboard->changeCount() != *revision)
        return false;
    // Keys go to whatever has the focus, so the focused element must belong to the process just
    // chosen.
    const auto front = p.focus->focusedElement();
    if (!front || front->pid != *pid)
        return false;
    // This platform's shortcut is Control with the letter; the checks above made sure the
    // focused field is the one the viewer chose.
    constexpr quint64 kControlFlags = 0x40001;
    // Posted on the platform directly, not through HostInput::postKey, so this method records
    // nothing in `pressed` and must release its own keys.
    bool posted = p.input->postKey(*control, true, kControlFlags, true);
    posted = posted && p.input->postKey(*key, true, kControlFlags, false);
    // The release stands before the && so it is posted even after an earlier failure; the other
    // way round, a failed letter would leave Control held down.
    posted = p.input->postKey(*key, false, kControlFlags, false) && posted;
    posted = p.input->postKey(*control, false, 0, true) && posted;
    return posted;
}

}  // namespace kelvo::native
