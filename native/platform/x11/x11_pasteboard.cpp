#include "native/platform/x11/x11_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include "native/platform/x11/x11_connection.h"
#include "native/platform/x11/x11_selection_reader.h"
#include "toolkit/clock.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kelvo::platform::x11 {

namespace {

// The waits below block on the X connection itself, so they are measured in real time whatever
// clock the rest of the bridge runs on.
Clock& waitClock() {
    return Clock::system();
}

// The targets that carry plain text, best first, and how their bytes are encoded.
struct TextTarget {
    const char* name;
    bool latin1;
};
constexpr TextTarget kTextTargets[] = {{"text/plain;charset=utf-8", false},
                                       {"UTF8_STRING", false},
                                       {"text/plain", false},
                                       {"STRING", true},
                                       {"TEXT", true}};

// File managers of this desktop offer copied files here alone: "copy" or "cut" on the first line,
// then one URI a line.
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kDesktopCopiedFiles = "x-special/gnome-copied-files";

QList<QUrl> uriLines(const QList<QByteArray>& lines) {
    QList<QUrl> urls;
    for (const QByteArray& line : lines) {
        const QByteArray entry = line.trimmed();
        if (entry.isEmpty() || entry.startsWith('#'))
            continue;
        urls.append(QUrl::fromEncoded(entry));
    }
    return urls;
}

QList<QUrl> desktopCopiedFiles(const QByteArray& data) {
    QList<QByteArray> lines = data.split('\n');
    const QByteArray operation = lines.isEmpty() ? QByteArray() : lines.takeFirst().trimmed();
    if (operation != "copy" && operation != "cut")
        return {};
    return uriLines(lines);
}

// The window Qt's clipboard owns the selection with: one for the life of the process, learned
// the first time a replacement of ours takes.
unsigned long qtOwner_ = 0;

}  // namespace

X11Pasteboard::~X11Pasteboard() = default;

bool X11Pasteboard::ownedHere() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->ownsClipboard())
        return false;
    // Qt learns of a new owner only when its own events are handled, which may not have
    // happened yet; the server knows now.
    if (!qtOwner_ || eventBase_ < 0)
        return true;
    return XGetSelectionOwner(connection_->display(), clipboard_) == qtOwner_;
}

X11Pasteboard::X11Pasteboard(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)),
      reader_(std::make_unique<X11SelectionReader>(connection_, waitClock())) {
    Display* dpy = connection_->display();
    int error = 0;
    if (!XFixesQueryExtension(dpy, &eventBase_, &error)) {
        eventBase_ = -1;
        return;
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    XFixesSelectSelectionInput(dpy, connection_->root(), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    connection_->syncFailed();
}

qint64 X11Pasteboard::changeCount() {
    if (eventBase_ < 0)
        return count_;
    Display* dpy = connection_->display();
    XSync(dpy, False);
    XEvent event;
    while (XCheckTypedEvent(dpy, eventBase_ + XFixesSelectionNotify, &event)) {
        const auto* e = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
        if (e->selection == clipboard_)
            ++count_;
    }
    return count_;
}

std::optional<QList<QByteArray>> X11Pasteboard::foreignTargets() {
    const qint64 count = changeCount();
    const qint64 now = waitClock().uptimeMs();
    if (targets_.count == count && now - targets_.at < kTargetsKeptMs)
        return targets_.names;
    targets_.count = count;
    targets_.names = reader_->targets(now + kTransferBoundMs);
    targets_.at = waitClock().uptimeMs();
    return targets_.names;
}

std::optional<QByteArray> X11Pasteboard::foreignData(const QString& mimeType, qint64 deadlineMs) {
    const auto names = foreignTargets();
    if (!names)
        return std::nullopt;
    if (mimeType == QLatin1String("text/plain")) {
        for (const TextTarget& t : kTextTargets) {
            if (!names->contains(QByteArray(t.name)))
                continue;
            const auto bytes = reader_->read(QByteArray(t.name), deadlineMs);
            if (!bytes)
                return std::nullopt;
            return t.latin1 ? QString::fromLatin1(*bytes).toUtf8() : *bytes;
        }
        return std::nullopt;
    }
    const QByteArray target = mimeType.toUtf8();
    if (!names->contains(target))
        return std::nullopt;
    return reader_->read(target, deadlineMs);
}

std::optional<QByteArray> X11Pasteboard::data(const QString& mimeType) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return std::nullopt;
    if (!ownedHere())
        return foreignData(mimeType, waitClock().uptimeMs() + kTransferBoundMs);
    // Our own contents: Qt answers from memory.
    const QMimeData* m = clipboard->mimeData(QClipboard::Clipboard);
    if (!m)
        return std::nullopt;
    if (mimeType == QLatin1String("text/plain")) {
        if (!m->hasText())
            return std::nullopt;
        return m->text().toUtf8();
    }
    if (!m->hasFormat(mimeType))
        return std::nullopt;
    return m->data(mimeType);
}

QList<QUrl> X11Pasteboard::urls() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return {};
    if (ownedHere()) {
        const QMimeData* m = clipboard->mimeData(QClipboard::Clipboard);
        if (!m)
            return {};
        if (m->hasUrls())
            return m->urls();
        if (m->hasFormat(QString::fromLatin1(kDesktopCopiedFiles)))
            return desktopCopiedFiles(m->data(QString::fromLatin1(kDesktopCopiedFiles)));
        return {};
    }
    // Another client's list, through the bounded reader: the URI list when offered, else the
    // desktop's copied-files list.
    const auto names = foreignTargets();
    if (!names)
        return {};
    const qint64 deadline = waitClock().uptimeMs() + kTransferBoundMs;
    if (names->contains(QByteArray(kUriList))) {
        const auto list = reader_->read(QByteArray(kUriList), deadline);
        return list ? uriLines(list->split('\n')) : QList<QUrl>();
    }
    if (names->contains(QByteArray(kDesktopCopiedFiles))) {
        const auto list = reader_->read(QByteArray(kDesktopCopiedFiles), deadline);
        return list ? desktopCopiedFiles(*list) : QList<QUrl>();
    }
    return {};
}

std::optional<qint64> X11Pasteboard::replace(std::unique_ptr<QMimeData> contents) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !contents || eventBase_ < 0)
        return std::nullopt;
    // A copy of what the user had, to put back when the replacement does not take.
    auto previous = std::make_unique<QMimeData>();
    if (ownedHere()) {
        if (const QMimeData* m = clipboard->mimeData(QClipboard::Clipboard))
            for (const QString& f : m->formats())
                previous->setData(f, m->data(f));
    } else if (const auto names = foreignTargets()) {
        // Another client's contents, copied within one bound: what does not arrive in time is
        // not restored, and the write goes ahead all the same.
        const qint64 deadline = waitClock().uptimeMs() + kTransferBoundMs;
        int copied = 0;
        for (const QByteArray& name : *names) {
            if (copied >= kMaxCopiedFormats || waitClock().uptimeMs() >= deadline)
                break;
            const bool text = name == "UTF8_STRING";
            if (!text && !name.contains('/'))
                continue;
            const auto bytes = reader_->read(name, deadline);
            if (!bytes)
                continue;
            previous->setData(
                text ? QStringLiteral("text/plain;charset=utf-8") : QString::fromUtf8(name),
                *bytes);
            ++copied;
        }
    }

    const qint64 before = changeCount();
    clipboard->setMimeData(contents.release(), QClipboard::Clipboard);
    const qint64 after = changeCount();
    if (clipboard->ownsClipboard() && after == before + 1) {
        // The window Qt owns the clipboard with, to tell later whether it still does.
        qtOwner_ = XGetSelectionOwner(connection_->display(), clipboard_);
        return after;
    }
    // Someone else owns it now: theirs is newer than ours and stays.
    if (!clipboard->ownsClipboard() && after > before + 1)
        return std::nullopt;
    if (!previous->formats().isEmpty())
        clipboard->setMimeData(previous.release(), QClipboard::Clipboard);
    else
        clipboard->clear(QClipboard::Clipboard);
    changeCount();
    return std::nullopt;
}

}  // namespace kelvo::platform::x11
