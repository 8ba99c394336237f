#pragma once

#include <QByteArray>
#include <QList>
#include <memory>

#include "native/platform/pasteboard.h"

namespace kelvo::platform::x11 {

class X11Connection;
class X11SelectionReader;

// The CLIPBOARD selection. The change count follows XFixes selection-owner notifications on a
// connection of its own: every request up to the moment of asking is synced with the server
// first, so a copy made by another client just before is already counted. What this process
// owns is read through QClipboard; another client's contents through a reader of our own whose
// every transfer has a time limit, so a silent owner holds up no host-channel call for longer
// than that (QClipboard would wait five seconds for each format, on the event loop).
class X11Pasteboard final : public Pasteboard {
public:
    // Each transfer from another client: its targets, one format, or the copy of all of them
    // kept to restore when a replacement does not take.
    static constexpr qint64 kTransferBoundMs = 1000;
    // An owner's target list is asked once per change and kept this long, so a silent owner
    // costs one bound per call, not one per format.
    static constexpr qint64 kTargetsKeptMs = 2000;
    static constexpr int kMaxCopiedFormats = 16;

    explicit X11Pasteboard(std::shared_ptr<X11Connection> connection);
    ~X11Pasteboard() override;
    qint64 changeCount() override;
    std::optional<QByteArray> data(const QString& mimeType) override;
    QList<QUrl> urls() override;
    std::optional<qint64> replace(std::unique_ptr<QMimeData> contents) override;

private:
    // This process owns the clipboard, as the server sees it now.
    bool ownedHere();
    std::optional<QList<QByteArray>> foreignTargets();
    std::optional<QByteArray> foreignData(const QString& mimeType, qint64 deadlineMs);

    std::shared_ptr<X11Connection> connection_;
    std::unique_ptr<X11SelectionReader> reader_;
    struct Targets {
        qint64 count = -1;
        qint64 at = 0;
        std::optional<QList<QByteArray>> names;
    } targets_;
    int eventBase_ = -1;
    unsigned long clipboard_ = 0;
    qint64 count_ = 0;
};

}  // namespace kelvo::platform::x11
