#include "app/core/design/kelvo_theme.h"

namespace kelvo::app {
namespace {
QColor rgb(QRgb value) { return QColor::fromRgb(value); }
}  // namespace

KelvoTheme KelvoTheme::make(bool dark, bool highContrast) {
    KelvoTheme t;
    t.dark = dark;
    t.highContrast = highContrast;
    if (!dark) {
        t.background = highContrast ? rgb(0xFFFFFF) : rgb(0xF5F7FA);
        t.surface = rgb(0xFFFFFF);
        t.onSurface = highContrast ? rgb(0x000000) : rgb(0x0E1A2B);
        t.onSurfaceMuted = highContrast ? rgb(0x1F2937) : rgb(0x5B6678);
        t.primary = highContrast ? rgb(0x00308F) : rgb(0x1D5BD8);
    } else {
        t.background = highContrast ? rgb(0x000000) : rgb(0x0B1220);
        t.surface = highContrast ? rgb(0x0A0A0A) : rgb(0x131C2E);
        t.onSurface = highContrast ? rgb(0xFFFFFF) : rgb(0xE6EAF2);
        t.onSurfaceMuted = highContrast ? rgb(0xE5E7EB) : rgb(0x9AA5B8);
        t.primary = highContrast ? rgb(0x9CC3FF) : rgb(0x6F9CFF);
    }
    return t;
}

}  // namespace kelvo::app
