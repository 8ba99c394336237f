#pragma once

// The clipboard actions' own pieces that stand apart from the session: the item kinds and their
// checks, the item channel that carries one PNG, one action's bookkeeping and the result codes.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session_services/file_transfer.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

inline const QString kClipboardText = QStringLiteral("text/plain");
inline const QString kClipboardPng = QStringLiteral("image/png");
// Every item channel's label starts so; the rest names the action.
inline const QString kClipboardChannelPrefix = QStringLiteral("kelvo-clipboard-");

// An announced or received PNG is at least a signature, a header chunk and an end chunk, and at
// most 8 MiB.
inline constexpr qint64 kClipboardPngMinBytes = 33;
inline constexpr qint64 kClipboardPngMaxBytes = 8'388'608;
// Neither side of a shared image may exceed this many pixels.
inline constexpr quint32 kClipboardImageMaxSide = 8192;
// One action, and one staged item, live at most this long.
inline constexpr qint64 kClipboardActionMs = 25'000;
// Text messages on an item channel longer than this are not acknowledgements or digests.
inline constexpr qsizetype kItemChannelMaxText = 100;

// The result codes an action ends with.
namespace clipboard_result {
inline const QString kCopied = QStringLiteral("copied");
inline const QString kPasted = QStringLiteral("pasted");
inline const QString kStaged = QStringLiteral("staged");
inline const QString kReceived = QStringLiteral("received");
inline const QString kNoSelection = QStringLiteral("noSelection");
inline const QString kShared = QStringLiteral("shared");
inline const QString kEmpty = QStringLiteral("empty");
inline const QString kFilesOffered = QStringLiteral("filesOffered");
inline const QString kEmptyFiles = QStringLiteral("emptyFiles");
inline const QString kCancelled = QStringLiteral("cancelled");
inline const QString kUnavailable = QStringLiteral("unavailable");
inline const QString kShortcutSent = QStringLiteral("shortcutSent");
}  // namespace clipboard_result

// One clipboard item: text or one PNG image, with what a read reported about the clipboard.
struct ClipboardItem {
    QString format;
    QString text;
    QByteArray bytes;
    QVariant revision;  // an integer or a non-empty text; invalid when unknown
    std::optional<QString> owner;

    bool isImage() const { return format == kClipboardPng; }
    static ClipboardItem ofText(QString text);
    static ClipboardItem ofPng(QByteArray bytes);
    // {"format", "text"} or {"format", "bytes"}, plus "revision" and "owner" when known; and
    // back (none for any other map).
    QVariantMap toMap() const;
    static std::optional<ClipboardItem> fromMap(const QVariantMap& map);
};

// Text the clipboard moves: 1 to 16,000 UTF-16 units whose JSON form is under 39,000 characters.
bool validClipboardText(const QString& text);
// The content check of an item about to be offered or just received. Text: validClipboardText.
// An image: the adapter's PNG check (SessionPlatform::isClipboardPng), at most 8192 pixels a side, a sound chunk sequence (no animation,
// image data, a zero-length "IEND" that ends the bytes exactly) and one frame that decodes.
bool validatedClipboardItem(const ClipboardItem& item);
// The check of an "item" offer against the formats the action may carry: text that passes
// validClipboardText, or an image whose integer "size" is from 33 to 8 MiB.
bool validClipboardOffer(const Json& message, const QStringList& formats);

// Takes one PNG from an item channel into memory. Each binary message must be exactly
// min(remaining, 65,536) bytes and arrive while the action is still active; text over 100
// characters is ignored; {"done"} must follow all bytes with their digest; a channel that closes
// early fails. Exactly one of onItem and onFailed runs, never after stop().
class ClipboardImageReceiver : public std::enable_shared_from_this<ClipboardImageReceiver> {
public:
    struct Callbacks {
        std::function<bool()> active;
        std::function<void(QByteArray)> onItem;
        std::function<void()> onFailed;
    };
    static std::shared_ptr<ClipboardImageReceiver> start(qint64 size,
                                                         std::shared_ptr<FilePort> port,
                                                         Callbacks callbacks);
    void stop();
    qint64 received() const { return received_; }
    bool finished() const { return finished_; }

private:
    ClipboardImageReceiver(qint64 size, std::shared_ptr<FilePort> port, Callbacks callbacks);
    void bytes(const QByteArray& bytes);
    void text(const QString& text);
    void closed();
    void committed();
    void fail();

    qint64 size_;
    std::shared_ptr<FilePort> port_;
    Callbacks callbacks_;
    std::shared_ptr<MemoryIncoming> sink_;
    std::shared_ptr<FileReceiver> receiver_;
    qint64 received_ = 0;
    bool finished_ = false;
};

// Sends one PNG over an opened item channel ("clipboard.png", pieces of 64 KiB, the window and
// the digest of the file channel). False when the channel failed or the sender was stopped.
QCoro::Task<bool> sendClipboardImage(QByteArray bytes, std::shared_ptr<FilePort> port,
                                     std::shared_ptr<FileSender>* sender = nullptr);

// One clipboard action, on the side that holds it.
struct ClipboardAction {
    ClipboardAction(int id, int epoch, QString kind, QStringList formats, int interaction,
                    std::optional<QString> shareFrom = std::nullopt, bool sendingShare = false);
    ~ClipboardAction();

    int id;
    int epoch;
    QString kind;  // "copy", "paste" or "share"
    QStringList formats;
    int interaction;
    std::optional<QString> shareFrom;  // share: "host" or "viewer", the sharing side's role
    bool sendingShare;

    Promise<QString> result;
    Timer timer;
    std::optional<QVariantMap> focus;
    std::optional<ClipboardItem> item;
    bool prepared = false;
    bool offered = false;
    bool transferStarted = false;
    bool readDone = false;
    bool verifyRequested = false;
    std::optional<qint64> size;
    std::shared_ptr<FilePort> port;
    std::shared_ptr<FileSender> sender;
    std::shared_ptr<ClipboardImageReceiver> receiver;

    // "kelvo-clipboard-share-<role>-<id>" for a share, else "kelvo-clipboard-<epoch>-<id>".
    QString label() const;
    // Completes `result` once; later codes are ignored. True when this call completed it.
    bool complete(const QString& code);
    // Stops the timer and the channel work, closes the port and forgets the focus and the item.
    void release();
};

}  // namespace kelvo::app
