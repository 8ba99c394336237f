#include "native/platform/x11/x11_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "native/platform/x11/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kelvo::platform::x11 {

X11Pasteboard::X11Pasteboard(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {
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

std::optional<QByteArray> X11Pasteboard::data(const QString& mimeType) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* m = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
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
    const QMimeData* m = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!m || !m->hasUrls())
        return {};
    return m->urls();
}

std::optional<qint64> X11Pasteboard::replace(std::unique_ptr<QMimeData> contents) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !contents || eventBase_ < 0)
        return std::nullopt;
    // A copy of what the user had, to put back when the replacement does not take.
    auto previous = std::make_unique<QMimeData>();
    if (const QMimeData* m = clipboard->mimeData(QClipboard::Clipboard))
        for (const QString& f : m->formats())
            previous->setData(f, m->data(f));

    const qint64 before = changeCount();
    clipboard->setMimeData(contents.release(), QClipboard::Clipboard);
    const qint64 after = changeCount();
    if (clipboard->ownsClipboard() && after == before + 1)
        return after;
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
