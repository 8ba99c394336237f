/*
 * Shows the sharing state as a tray icon with a context menu. Each show() refreshes the icon and
 * tooltip and builds a new menu from the given labels and callbacks, while the tray object is kept
 * until hide(). Its existence is what counts as visible.
 */
#include "native/platform/x11/tray_status_item.h"

#include <QPainter>
#include <QPixmap>

namespace kelvo::platform::x11 {

namespace {

// A red record mark while sharing, a plain screen otherwise.
QIcon statusIcon(bool active) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (active) {
        p.setPen(QPen(QColor(0xd9, 0x30, 0x25), 3));
        // The 3-wide pen reaches 1.5 beyond the outline, so the ring spans 1.5 to 30.5 and stays
        // inside the 32 pixels.
        p.drawEllipse(QRectF(3, 3, 26, 26));
        p.setBrush(QColor(0xd9, 0x30, 0x25));
        p.drawEllipse(QRectF(10, 10, 12, 12));
    } else {
        p.setPen(QPen(QColor(0x60, 0x60, 0x60), 3));
        p.drawRoundedRect(QRectF(3, 5, 26, 18), 2, 2);
        // The stand starts at 23, the lower edge of the screen (5 + 18), and ends on the foot at
        // 28.
        p.drawLine(QPointF(16, 23), QPointF(16, 28));
        p.drawLine(QPointF(10, 28), QPointF(22, 28));
    }
    return QIcon(pixmap);
}

}  // namespace

TrayStatusItem::TrayStatusItem() = default;

TrayStatusItem::~TrayStatusItem() {
    hide();
}

void TrayStatusItem::show(const StatusMenu& m, std::function<void()> stop,
                          std::function<void()> open, std::function<void()> quit) {
    if (!tray_)
        tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(statusIcon(m.active));
    tray_->setToolTip(m.status);
    auto menu = std::make_unique<QMenu>();
    menu->setLayoutDirection(m.rtl ? Qt::RightToLeft : Qt::LeftToRight);
    QAction* status = menu->addAction(m.status);
    // The first entry is a caption showing the status, not something to click.
    status->setEnabled(false);
    // Stop is offered only while active and Quit only while inactive, so sharing has to end before
    // the menu offers to quit.
    if (m.active && !m.stopLabel.isEmpty())
        QObject::connect(menu->addAction(m.stopLabel), &QAction::triggered, menu.get(), [stop] {
            if (stop)
                stop();
        });
    menu->addSeparator();
    QObject::connect(menu->addAction(m.openLabel), &QAction::triggered, menu.get(), [open] {
        if (open)
            open();
    });
    if (!m.active)
        QObject::connect(menu->addAction(m.quitLabel), &QAction::triggered, menu.get(), [quit] {
            if (quit)
                quit();
        });
    // The tray does not own its menu. The new one is attached before the move destroys the old
    // one, so the tray never points at a deleted menu.
    tray_->setContextMenu(menu.get());
    menu_ = std::move(menu);
    tray_->show();
}

void TrayStatusItem::hide() {
    if (tray_) {
        tray_->hide();
        // The menu is detached before both objects go. Without a tray this is skipped, so hide()
        // may be called repeatedly and from the destructor.
        tray_->setContextMenu(nullptr);
    }
    tray_.reset();
    menu_.reset();
}

bool TrayStatusItem::hostAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayStatusItem::setToolTip(const QString& text) {
    // Before show() the text is dropped, and a later show() replaces it with the status.
    if (tray_)
        tray_->setToolTip(text);
}

}  // namespace kelvo::platform::x11
