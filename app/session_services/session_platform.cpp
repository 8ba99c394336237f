/*
 * Sends session and clipboard requests to the native host and reduces whatever comes back to plain
 * maps, lists and flags with checked types. Each request goes through `ask`, which sorts the
 * outcome into a value, a missing method or a platform error. The public methods turn that outcome
 * into their own result and pass values through the shaping helpers, so entries of an unexpected
 * type or format are dropped rather than handed on. Nothing is remembered between calls: a
 * revision obtained from a read or write has to be kept by the caller and passed back to the
 * shortcut. When the native method is missing, plain text for local use still works through the
 * toolkit clipboard.
 */
#include "app/session_services/session_platform.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSet>
#include <cmath>

#include "app/core/native/native_host.h"
#include "toolkit/errors.h"
#include "toolkit/host_channel_keys.h"

namespace kelvo::app {

namespace {

QString key(const char* k) {
    return QString::fromLatin1(k);
}

// How one host-channel call ended: with a value, on a missing method, or with a platform error.
// Every other failure leaves the call as it came.
struct Answer {
    enum class Kind { Value, Missing, Failed };
    Kind kind = Kind::Value;
    // Filled only for `Kind::Value`; in the other two cases it stays an invalid QVariant, so
    // callers look at the kind first.
    QVariant value;
    bool missing() const { return kind == Kind::Missing; }
    bool failed() const { return kind == Kind::Failed; }
};

// Takes its arguments by value because the coroutine frame keeps them across the `co_await`, when
// a caller's temporaries may already be gone. Only the two exception types caught here become an
// `Answer`; anything else is rethrown to whoever awaits the task.
QCoro::Task<Answer> ask(QString method, QVariant arguments) {
    Answer answer;
    try {
        Future<QVariant> call = NativeHost::channel().call(method, arguments);
        answer.value = co_await call;
    } catch (const MissingPluginException&) {
        answer.kind = Answer::Kind::Missing;
    } catch (const PlatformError&) {
        answer.kind = Answer::Kind::Failed;
    }
    co_return answer;
}

// Checks the stored type before converting, because `toBool` alone would also accept other types:
// an integer 1 would read as true. An absent key gives an invalid QVariant and so false.
bool isTrue(const QVariantMap& map, const char* k) {
    const QVariant v = map.value(key(k));
    return v.typeId() == QMetaType::Bool && v.toBool();
}

bool isInteger(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return true;
        default:
            return false;
    }
}

std::optional<double> finiteNumber(const QVariant& v) {
    if (!isInteger(v) && v.typeId() != QMetaType::Double)
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

std::optional<QString> nonEmptyText(const QVariant& v) {
    if (v.typeId() != QMetaType::QString || v.toString().isEmpty())
        return std::nullopt;
    return v.toString();
}

// The toolkit's own clipboard, when this process has one.
QClipboard* toolkitClipboard() {
    // The cast fails both without an application object and with a plain QCoreApplication.
    // `QGuiApplication::clipboard` needs the GUI kind, so callers must be ready for null.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    return QGuiApplication::clipboard();
}

// The metadata of a read answer: "revision" when valid, "owner" when a non-empty text.
QVariantMap metadata(const QVariantMap& answer) {
    QVariantMap m;
    if (const auto r = SessionPlatform::_revision(answer.value(key("revision"))))
        m.insert(key("revision"), *r);
    if (const auto owner = nonEmptyText(answer.value(key("owner"))))
        m.insert(key("owner"), *owner);
    return m;
}

// Each byte passes through `quint8` first, because a signed char of 0x80 or more would otherwise
// extend its sign over the higher bits. The caller guarantees that `at + 3` lies inside the array.
quint32 bigEndian32(const QByteArray& b, int at) {
    return (quint32(quint8(b.at(at))) << 24) | (quint32(quint8(b.at(at + 1))) << 16) |
           (quint32(quint8(b.at(at + 2))) << 8) | quint32(quint8(b.at(at + 3)));
}

}  // namespace

// The file format is not among the known ones, so a caller cannot ask for it through a format
// list; `readClipboard` adds it itself. For example, png, html, png, text gives png, text.
QStringList SessionPlatform::_knownFormats(const QVariant& formats) {
    QStringList known;
    if (formats.typeId() != QMetaType::QVariantList && formats.typeId() != QMetaType::QStringList)
        return known;
    for (const QVariant& f : formats.toList()) {
        if (f.typeId() != QMetaType::QString)
            continue;
        const QString s = f.toString();
        if ((s == QLatin1String(kText) || s == QLatin1String(kPng)) && !known.contains(s))
            known.append(s);
    }
    return known;
}

// Builds a fresh map holding only the format and its content, so extra entries such as "host" do
// not survive. Callers that need those must read them from the original map. Empty text and a PNG
// that fails `isClipboardPng` both give none.
std::optional<QVariantMap> SessionPlatform::_clipboardItem(const QVariantMap& map) {
    const QVariant format = map.value(key("format"));
    if (format.typeId() != QMetaType::QString)
        return std::nullopt;
    if (format.toString() == QLatin1String(kText)) {
        const auto text = nonEmptyText(map.value(key("text")));
        if (!text)
            return std::nullopt;
        return QVariantMap{{key("format"), key(kText)}, {key("text"), *text}};
    }
    if (format.toString() == QLatin1String(kPng)) {
        const QVariant bytes = map.value(key("bytes"));
        if (bytes.typeId() != QMetaType::QByteArray || !isClipboardPng(bytes.toByteArray()))
            return std::nullopt;
        return QVariantMap{{key("format"), key(kPng)}, {key("bytes"), bytes.toByteArray()}};
    }
    return std::nullopt;
}

std::optional<QVariant> SessionPlatform::_revision(const QVariant& value) {
    // Widening every integer type to `qlonglong` gives a revision one form, however the channel
    // decoded it.
    if (isInteger(value))
        return QVariant(value.toLongLong());
    if (const auto text = nonEmptyText(value))
        return QVariant(*text);
    return std::nullopt;
}

QStringList SessionPlatform::_filePaths(const QVariant& value) {
    QStringList paths;
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return paths;
    for (const QVariant& p : value.toList()) {
        const auto path = nonEmptyText(p);
        if (!path || paths.contains(*path))
            continue;
        paths.append(*path);
        // The limit counts accepted paths, not entries looked at. From a, a, b, an empty text, c,
        // d, e the result is a, b, c, d, and e is ignored.
        if (paths.size() == kMaxFilePaths)
            break;
    }
    return paths;
}

std::optional<QVariantMap> SessionPlatform::_normalizedBounds(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap m = value.toMap();
    const auto x = finiteNumber(m.value(key("x")));
    const auto y = finiteNumber(m.value(key("y")));
    const auto w = finiteNumber(m.value(key("width")));
    const auto h = finiteNumber(m.value(key("height")));
    if (!x || !y || !w || !h)
        return std::nullopt;
    // The far edges may touch 1 but not pass it: x 0.5 with width 0.5 is accepted, x 0.75 with
    // width 0.5 reaches 1.25 and is refused. A rectangle without area is refused too.
    if (*x < 0 || *y < 0 || *w <= 0 || *h <= 0 || *x + *w > 1 || *y + *h > 1)
        return std::nullopt;
    return QVariantMap{{key("x"), *x}, {key("y"), *y}, {key("width"), *w}, {key("height"), *h}};
}

std::optional<QVariantMap> SessionPlatform::_map(const QVariant& answer) {
    if (answer.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return answer.toMap();
}

bool SessionPlatform::isClipboardPng(const QByteArray& bytes) {
    // 33 bytes are the 8-byte signature plus a complete IHDR chunk: 4 for length, 4 for type, 13
    // of data and 4 of checksum. This check also makes the fixed-offset reads below stay in range.
    if (bytes.size() < 33 || bytes.size() > kMaxPngBytes)
        return false;
    // The explicit length is needed because the literal contains zero bytes, at which a length
    // taken from the C string would stop. The 16 bytes end just before the width.
    static const QByteArray head("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
    if (!bytes.startsWith(head))
        return false;
    const quint32 width = bigEndian32(bytes, 16);
    const quint32 height = bigEndian32(bytes, 20);
    if (width == 0 || height == 0)
        return false;
    // Dividing instead of multiplying avoids overflow, as two 32-bit sizes can have a product
    // beyond `qint64`. With height 4096 the quotient is 4096, so width 4096 passes and 4097 does
    // not. The zero check above keeps the division valid.
    return qint64(width) <= kMaxPngPixels / qint64(height);
}

QCoro::Task<QVariantMap> SessionPlatform::capabilities() {
    const Answer answer = co_await ask(key("sessionCapabilities"), QVariant());
    std::optional<QVariantMap> map;
    bool adapter = false;
    // A missing method still leaves the toolkit's text clipboard, so text is reported both ways. A
    // platform error leaves `map` empty, and every flag then comes out false and both lists empty.
    if (answer.missing()) {
        const QVariantList text{key(kText)};
        map = QVariantMap{{key("clipboardRead"), text}, {key("clipboardWrite"), text}};
    } else if (!answer.failed()) {
        map = _map(answer.value);
        // True only when the native host itself answered with a map, which lets callers tell its
        // clipboard from the toolkit fallback that also lists text.
        adapter = map.has_value();
    }
    const QVariantMap source = map.value_or(QVariantMap{});
    QVariantMap result;
    // Every flag is written even when the source lacks it, so the result has the same keys in all
    // cases.
    for (const char* flag : {"horizontalScroll", "scrollTarget", "editableFocus",
                             "clipboardRevision", "clipboardOwner", "clipboardGuardedKeys",
                             "clipboardFiles"})
        result.insert(key(flag), isTrue(source, flag));
    result.insert(key("clipboardAdapter"), adapter);
    result.insert(key("clipboardRead"), _knownFormats(source.value(key("clipboardRead"))));
    result.insert(key("clipboardWrite"), _knownFormats(source.value(key("clipboardWrite"))));
    co_return result;
}

QCoro::Task<std::optional<QVariantMap>> SessionPlatform::focus() {
    const Answer answer = co_await ask(key("sessionFocus"), QVariant());
    if (answer.missing() || answer.failed())
        co_return std::nullopt;
    const auto map = _map(answer.value);
    if (!map)
        co_return std::nullopt;
    // The target is the one required entry: without it the whole report is dropped. An
    // unrecognised kind becomes "unknown", and an invalid app or bounds is merely left out.
    const auto target = nonEmptyText(map->value(key("target")));
    if (!target)
        co_return std::nullopt;
    const QString kind = map->value(key("kind")).typeId() == QMetaType::QString
                             ? map->value(key("kind")).toString()
                             : QString();
    const bool knownKind = kind == QLatin1String("editable") ||
                           kind == QLatin1String("protected") || kind == QLatin1String("other");
    QVariantMap report{{key("target"), *target},
                       {key("kind"), knownKind ? kind : key("unknown")}};
    if (const auto app = nonEmptyText(map->value(key("app"))))
        report.insert(key("app"), *app);
    if (const auto bounds = _normalizedBounds(map->value(key("bounds"))))
        report.insert(key("bounds"), *bounds);
    co_return report;
}

QCoro::Task<std::optional<QVariantMap>> SessionPlatform::readClipboard(QStringList formats,
                                                                       bool host,
                                                                       qint64 maxFileBytes,
                                                                       bool metadataOnly) {
    // Asks for the usable formats, then accepts only an answer that matches one of them. The order
    // of `wanted` is kept in the request.
    QStringList wanted = _knownFormats(QVariant(formats));
    if (!host && !metadataOnly && maxFileBytes > 0) {
        // Files go directly before text, or last when text is not wanted. Image, text becomes
        // image, files, text; image alone becomes image, files.
        const qsizetype text = wanted.indexOf(key(kText));
        wanted.insert(text < 0 ? wanted.size() : text, key(kFiles));
    }
    // A metadata read may go out with no formats, since a revision or owner is useful by itself.
    if (wanted.isEmpty() && !metadataOnly)
        co_return std::nullopt;
    QVariantMap args{{key("formats"), QVariant(wanted)}, {key("metadataOnly"), metadataOnly}};
    if (maxFileBytes > 0)
        args.insert(key("maxFileBytes"), maxFileBytes);
    const QVariantMap sent = withClipboardHost(args, host);
    const Answer answer = co_await ask(key(kClipboardReadMethod), QVariant(sent));
    if (answer.failed())
        co_return std::nullopt;
    if (answer.missing()) {
        // The toolkit fallback has neither the native guard nor metadata, so it serves only a
        // local content read that wants text.
        if (host || metadataOnly || !wanted.contains(key(kText)))
            co_return std::nullopt;
        QClipboard* clipboard = toolkitClipboard();
        const QString text = clipboard ? clipboard->text() : QString();
        if (text.isEmpty())
            co_return std::nullopt;
        co_return QVariantMap{{key("format"), key(kText)}, {key("text"), text}};
    }
    const auto map = _map(answer.value);
    if (!map)
        co_return std::nullopt;
    QVariantMap result = metadata(*map);
    const QVariant formatValue = map->value(key("format"));
    const QString format =
        formatValue.typeId() == QMetaType::QString ? formatValue.toString() : QString();
    // The format is reported only if it was requested, so a metadata read with no known formats
    // yields at most a revision and an owner.
    if (metadataOnly) {
        if (!format.isEmpty() && wanted.contains(format))
            result.insert(key("format"), format);
        if (result.isEmpty())
            co_return std::nullopt;
        co_return result;
    }
    // Has to come before `_clipboardItem`, which knows no file format and would turn this answer
    // into none. The files result carries no revision or owner.
    if (format == QLatin1String(kFiles) && wanted.contains(format)) {
        const QStringList paths = _filePaths(map->value(key("paths")));
        if (paths.isEmpty())
            co_return std::nullopt;
        co_return QVariantMap{{key("format"), format},
                              {key("paths"), QVariant(paths)},
                              {key("temporary"), isTrue(*map, "temporary")}};
    }
    const auto item = _clipboardItem(*map);
    // A well-formed item is still dropped when its format was not requested, such as text
    // answering a read for images only.
    if (!item || !wanted.contains(item->value(key("format")).toString()))
        co_return std::nullopt;
    result.insert(*item);
    co_return result;
}

// Requests files alone and, unlike `readClipboard`, has no toolkit fallback, so a missing method
// gives none. A limit of zero or less returns before any call is made.
QCoro::Task<std::optional<SessionPlatform::ClipboardFiles>> SessionPlatform::readClipboardFiles(
    qint64 maxFileBytes) {
    if (maxFileBytes <= 0)
        co_return std::nullopt;
    const QVariantMap args{{key("formats"), QVariantList{key(kFiles)}},
                           {key("maxFileBytes"), maxFileBytes}};
    const QVariantMap sent = withClipboardHost(args, false);
    const Answer answer = co_await ask(key(kClipboardReadMethod), QVariant(sent));
    if (answer.missing() || answer.failed())
        co_return std::nullopt;
    const auto map = _map(answer.value);
    if (!map || map->value(key("format")) != QVariant(key(kFiles)))
        co_return std::nullopt;
    ClipboardFiles files{_filePaths(map->value(key("paths"))), isTrue(*map, "temporary")};
    if (files.paths.isEmpty())
        co_return std::nullopt;
    co_return files;
}

QCoro::Task<QVariantMap> SessionPlatform::writeClipboardReceipt(QVariantMap item) {
    const QVariantMap refused{{key("ok"), false}};
    const auto normalised = _clipboardItem(item);
    if (!normalised)
        co_return refused;
    // Read from the original item because `_clipboardItem` has already left "host" out of the
    // normalised one. Anything but a real true counts as a local write.
    const bool host = isTrue(item, "host");
    const QVariantMap sent = withClipboardHost(*normalised, host);
    const Answer answer = co_await ask(key(kClipboardWriteMethod), QVariant(sent));
    if (answer.failed())
        co_return refused;
    if (answer.missing()) {
        // Only local text can fall back to the toolkit clipboard. Its receipt has no revision, so
        // there is none to hand to `clipboardShortcut` afterwards.
        if (host || normalised->value(key("format")).toString() != QLatin1String(kText))
            co_return refused;
        QClipboard* clipboard = toolkitClipboard();
        if (!clipboard)
            co_return refused;
        clipboard->setText(normalised->value(key("text")).toString());
        co_return QVariantMap{{key("ok"), true}};
    }
    // The native host may answer with a bare bool or with a map; only the map form can carry a
    // revision.
    if (answer.value.typeId() == QMetaType::Bool)
        co_return QVariantMap{{key("ok"), answer.value.toBool()}};
    const auto map = _map(answer.value);
    if (!map || !isTrue(*map, "ok"))
        co_return refused;
    QVariantMap receipt{{key("ok"), true}};
    if (const auto r = _revision(map->value(key("revision"))))
        receipt.insert(key("revision"), *r);
    co_return receipt;
}

QCoro::Task<bool> SessionPlatform::writeClipboard(QVariantMap item) {
    const QVariantMap receipt = co_await writeClipboardReceipt(std::move(item));
    co_return isTrue(receipt, "ok");
}

// Makes its own call instead of going through `writeClipboardReceipt`, whose normalising step
// refuses the file format. There is no toolkit fallback: a missing method gives false.
QCoro::Task<bool> SessionPlatform::writeClipboardFile(QString path) {
    if (path.isEmpty())
        co_return false;
    const QVariantMap args{{key("format"), key(kFiles)}, {key("paths"), QVariantList{path}}};
    const QVariantMap sent = withClipboardHost(args, false);
    const Answer answer = co_await ask(key(kClipboardWriteMethod), QVariant(sent));
    if (answer.missing() || answer.failed())
        co_return false;
    if (answer.value.typeId() == QMetaType::Bool)
        co_return answer.value.toBool();
    const auto map = _map(answer.value);
    co_return map && isTrue(*map, "ok");
}

QCoro::Task<bool> SessionPlatform::clipboardShortcut(QString operation, QVariant revision,
                                                     QString target) {
    // An unknown operation, an empty target or an invalid revision ends in false without the
    // native host being asked.
    const auto valid = _revision(revision);
    if ((operation != QLatin1String("copy") && operation != QLatin1String("paste")) ||
        target.isEmpty() || !valid)
        co_return false;
    const QVariantMap args{
        {key("operation"), operation}, {key("target"), target}, {key("revision"), *valid}};
    // The shortcut always serves the viewer.
    const QVariantMap sent = withClipboardHost(args, true);
    const Answer answer = co_await ask(key("sessionClipboardShortcut"), QVariant(sent));
    // Only a bare true counts as pressed. A map holding "ok" is not accepted here, unlike for the
    // clipboard writes.
    co_return answer.kind == Answer::Kind::Value && answer.value.typeId() == QMetaType::Bool &&
        answer.value.toBool();
}

QCoro::Task<> SessionPlatform::cancelClipboardRead() {
    // The outcome is discarded, so a missing method or a platform error passes quietly; other
    // exceptions from `ask` still reach the caller.
    co_await ask(key("sessionClipboardCancel"), QVariant());
}

}  // namespace kelvo::app
