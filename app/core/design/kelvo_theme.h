#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kelvo::app {

// One of the four application themes: light, dark and their high-contrast forms. The colour
// roles here are the few the frame itself paints; the design system adds the rest.
class KelvoTheme {
    Q_GADGET
    QML_VALUE_TYPE(kelvoTheme)
    Q_PROPERTY(bool dark MEMBER dark CONSTANT)
    Q_PROPERTY(bool highContrast MEMBER highContrast CONSTANT)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceMuted MEMBER onSurfaceMuted CONSTANT)
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)

public:
    bool dark = false;
    bool highContrast = false;
    QColor background;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceMuted;
    QColor primary;

    static KelvoTheme make(bool dark, bool highContrast);
    bool operator==(const KelvoTheme&) const = default;
};

}  // namespace kelvo::app
