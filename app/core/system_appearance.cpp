#include "app/core/system_appearance.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace kelvo::app {

PaletteAppearance::PaletteAppearance(QObject* parent) : SystemAppearance(parent) {
    if (qApp) qApp->installEventFilter(this);
}

bool PaletteAppearance::prefersDark() const {
    // Qt 6.4 has no colour-scheme hint; a dark window colour in the platform palette is the
    // system's dark mode.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool PaletteAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) emit changed();
    return false;
}

}  // namespace kelvo::app
