#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

// The session services' way to this device's native host for what session actions need: the
// session capabilities, the focused element and the session clipboard. Every answer is reduced
// to a few fixed shapes. A missing host method or a platform error is never shown: it counts as
// "not available" (no answer, an empty result or false); any other failure of a call (the codec,
// the channel itself) reaches the caller.
//
// Every clipboard call says explicitly whom it serves ("host": true when the host acts for its
// viewer, false for this device's own use): the native host guards every call that does not say
// false.
class SessionPlatform {
public:
    SessionPlatform() = delete;

    static constexpr const char* kText = "text/plain";
    static constexpr const char* kPng = "image/png";
    static constexpr const char* kFiles = "application/x-kelvo-local-files";
    static constexpr qsizetype kMaxPngBytes = 8388608;
    static constexpr qint64 kMaxPngPixels = 16777216;
    static constexpr int kMaxFilePaths = 4;

    // Copied files on the clipboard: their paths and whether the native host made them as
    // temporary copies.
    struct ClipboardFiles {
        QStringList paths;
        bool temporary = false;
    };

    // "horizontalScroll", "scrollTarget", "editableFocus", "clipboardRevision",
    // "clipboardOwner", "clipboardGuardedKeys", "clipboardFiles", "clipboardAdapter" (bools) and
    // "clipboardRead", "clipboardWrite" (lists of known formats). Without the method the
    // toolkit's plain-text clipboard serves text both ways.
    static QCoro::Task<QVariantMap> capabilities();
    // {"target", "kind" ("editable", "protected", "other" or "unknown"), "app"?, "bounds"?}.
    static QCoro::Task<std::optional<QVariantMap>> focus();
    // One clipboard item ({"format", "text" or "bytes"} plus "revision"/"owner" when known), or
    // copied files ({"format": kFiles, "paths", "temporary"}), or for a metadata read
    // {"revision"?, "owner"?, "format"?}; none when nothing fits. `maxFileBytes` above 0 lets a
    // local read answer copied files (preferred to text, after an image).
    static QCoro::Task<std::optional<QVariantMap>> readClipboard(QStringList formats,
                                                                 bool host = false,
                                                                 qint64 maxFileBytes = 0,
                                                                 bool metadataOnly = false);
    static QCoro::Task<std::optional<ClipboardFiles>> readClipboardFiles(qint64 maxFileBytes);
    // {"ok": bool, "revision" when known}. An item holding "host": true is written for the peer
    // (the native host then keeps the revision for a following paste shortcut).
    static QCoro::Task<QVariantMap> writeClipboardReceipt(QVariantMap item);
    static QCoro::Task<bool> writeClipboard(QVariantMap item);
    // Puts one local file on this device's clipboard.
    static QCoro::Task<bool> writeClipboardFile(QString path);
    // Presses the copy or paste shortcut in the focused element `target`, only while the
    // clipboard still has `revision`; true when the native host pressed it.
    static QCoro::Task<bool> clipboardShortcut(QString operation, QVariant revision,
                                               QString target);
    static QCoro::Task<> cancelClipboardRead();

    // A PNG of 33 to 8,388,608 bytes whose header names a size of at most 16,777,216 pixels.
    static bool isClipboardPng(const QByteArray& bytes);

    // The shaping of answers, open for the session services and their tests.
    // The known item formats of `formats`, without repeats, in their given order.
    static QStringList _knownFormats(const QVariant& formats);
    // {"format": kText, "text"} or {"format": kPng, "bytes"}, or none.
    static std::optional<QVariantMap> _clipboardItem(const QVariantMap& map);
    // An integer or a non-empty text; anything else is no revision.
    static std::optional<QVariant> _revision(const QVariant& value);
    // Non-empty texts, repeats removed, at most four.
    static QStringList _filePaths(const QVariant& value);
    // {"x", "y", "width", "height"} as fractions that lie within the display, or none.
    static std::optional<QVariantMap> _normalizedBounds(const QVariant& value);
    // The answer when it is a map, else none.
    static std::optional<QVariantMap> _map(const QVariant& answer);
};

}  // namespace kelvo::app
