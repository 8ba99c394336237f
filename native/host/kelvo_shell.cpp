/*
 * Keeps the state App sends for the shell and applies it to the status item, the emergency key,
 * the idle inhibitor and the window. Each update overwrites the stored fields first and then
 * brings the platform parts into line, skipping those the platform lacks. The resident flag
 * decides whether closing the window is allowed or only hides it, and leaving that state brings a
 * window hidden by closing back. Menu choices and the emergency key come back through callbacks,
 * which lead to the hooks onStop, onPanic and onQuit or to the window.
 */
#include "native/host/kelvo_shell.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWindow>

#include "native/host/app_delegate.h"
#include "native/platform/platform.h"

namespace kelvo::native {
namespace {

// A QPointer, so it turns null by itself if the shell is destroyed.
QPointer<KelvoShell> g_shared;

// Strict about type: a missing key, the number 1 or the text "true" all count as false, although
// QVariant's own conversion would accept the last two.
bool flag(const QVariantMap& args, const char* key) {
    const QVariant v = args.value(QString::fromLatin1(key));
    return v.typeId() == QMetaType::Bool && v.toBool();
}

// Does not convert either: a number 5 gives an empty string, not "5".
QString text(const QVariantMap& args, const char* key) {
    const QVariant v = args.value(QString::fromLatin1(key));
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

}  // namespace

KelvoShell::KelvoShell(QWindow* window, platform::Platform& platform, QObject* parent)
    : QObject(parent), window_(window), platform_(platform) {
    g_shared = this;
    // Queued, so quitting starts from the event loop after the menu callback has returned, not in
    // the middle of it.
    onQuit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
}

KelvoShell::~KelvoShell() {
    // If another shell has been constructed since, the pointer refers to that one and must stay.
    if (g_shared == this)
        g_shared = nullptr;
    // The key's callback holds a bare this, so it has to be unregistered before the object goes.
    if (platform_.hotKey)
        platform_.hotKey->unregisterKey();
    hotKeyHeld_ = true;
    if (platform_.idleInhibitor)
        platform_.idleInhibitor->release();
    if (platform_.statusItem)
        platform_.statusItem->hide();
}

KelvoShell* KelvoShell::shared() {
    return g_shared.data();
}

// Nothing carries over from the previous call: a key left out of the map becomes false or empty. A
// map holding only "active": true therefore also ends the resident state and hides the status
// item.
QVariantMap KelvoShell::update(const QVariantMap& args) {
    const bool visible = flag(args, "visible");
    active_ = flag(args, "active");
    resident_ = flag(args, "resident");
    rtl_ = flag(args, "rtl");
    status_ = text(args, "status");
    stopLabel_ = text(args, "stopLabel");
    openLabel_ = text(args, "openLabel");
    quitLabel_ = text(args, "quitLabel");
    hiddenTitle_ = text(args, "hiddenTitle");
    hiddenBody_ = text(args, "hiddenBody");

    if (!resident_) {
        // The resident period is over: the next one tells of a hidden window again, and a window
        // hidden by its close button comes back.
        hiddenTold_ = false;
        // showWindow() clears hiddenByClose_, so further updates outside the resident state do not
        // raise the window again.
        if (hiddenByClose_)
            showWindow();
    }
    refreshStatusItem(visible);

    if (platform::HotKey* key = platform_.hotKey.get()) {
        // Registers only when the key is not registered yet, so repeated active updates keep the
        // first result, and a refused key is tried again on the next one.
        if (active_) {
            if (!key->registered())
                hotKeyHeld_ = key->registerKey([this] {
                    if (onPanic)
                        onPanic();
                });
        } else {
            if (key->registered())
                key->unregisterKey();
            hotKeyHeld_ = true;
        }
    } else {
        // hotKeyHeld_ is false only when the key is wanted and could not be had. Without hot key
        // support that means false while active and true while inactive.
        hotKeyHeld_ = !active_;
    }

    if (platform::IdleInhibitor* idle = platform_.idleInhibitor.get()) {
        if (active_ && !idle->inhibited())
            idle->inhibit(QString::fromLatin1(kActivityReason));
        else if (!active_ && idle->inhibited())
            idle->release();
    }
    return {{QStringLiteral("hotkey"), hotKeyHeld_}, {QStringLiteral("tray"), true}};
}

void KelvoShell::refreshStatusItem(bool visible) {
    platform::StatusItem* item = platform_.statusItem.get();
    if (!item)
        return;
    if (!visible) {
        item->hide();
        return;
    }
    platform::StatusMenu menu;
    menu.active = active_;
    menu.rtl = rtl_;
    menu.status = status_;
    menu.stopLabel = stopLabel_;
    menu.openLabel = openLabel_;
    menu.quitLabel = quitLabel_;
    // The status item belongs to the platform and may keep these callbacks longer than the shell
    // lives, so each checks a guarded pointer before using it.
    QPointer<KelvoShell> self(this);
    item->show(
        menu,
        [self] {
            if (self)
                self->stopChosen();
        },
        [self] {
            if (self)
                self->openChosen();
        },
        [self] {
            if (self)
                self->quitChosen();
        });
}

void KelvoShell::notify(const QString& title, const QString& body) {
    platform::Notifications* n = platform_.notifications.get();
    if (!n)
        return;
    QPointer<KelvoShell> self(this);
    // The outcome may arrive after the shell is gone, hence the guarded pointer; title is copied
    // for the same reason.
    n->notify(title, body, [self, title](bool posted) {
        if (!self || posted)
            return;
        // No notification service: ask for attention and keep the title where it can be seen.
        self->platform_.notifications->requestAttention(self->window_);
        if (platform::StatusItem* item = self->platform_.statusItem.get(); item && item->visible())
            item->setToolTip(title);
    });
}

void KelvoShell::setTitle(const QString& title) {
    if (!title.isEmpty() && window_)
        window_->setTitle(title);
}

bool KelvoShell::windowShouldClose() {
    if (!resident_)
        return true;
    hiddenByClose_ = true;
    if (window_) {
        // Hidden, the window comes back only through the status item; without a tray host to
        // show the item it would be lost, so it is minimised instead and the window manager's
        // task list still brings it back.
        platform::StatusItem* item = platform_.statusItem.get();
        if (item && item->hostAvailable())
            window_->hide();
        else
            window_->showMinimized();
    }
    // An empty title does not count as told, so the notice can still appear on a later close once
    // App has supplied the text.
    if (!hiddenTold_ && !hiddenTitle_.isEmpty()) {
        hiddenTold_ = true;
        notify(hiddenTitle_, hiddenBody_);
        emit hiddenWindowNotice();
    }
    return false;
}

void KelvoShell::showWindow() {
    hiddenByClose_ = false;
    if (!window_)
        return;
    // Clears only the minimised bit, so a maximised window comes back maximised.
    if (window_->windowStates() & Qt::WindowMinimized)
        window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void KelvoShell::stopChosen() {
    if (onStop)
        onStop();
}

void KelvoShell::openChosen() {
    // The tray's Open is this platform's reopening of the application: the window comes back
    // in front, whether it was hidden or only behind others.
    if (AppDelegate* delegate = AppDelegate::shared())
        delegate->applicationShouldHandleReopen(false);
    else
        showWindow();
}

void KelvoShell::quitChosen() {
    // Must come before onQuit: in Qt 6 quitting first asks the open windows to close and is
    // abandoned if one refuses, as windowShouldClose() makes the window do while resident.
    resident_ = false;
    if (onQuit)
        onQuit();
}

}  // namespace kelvo::native
