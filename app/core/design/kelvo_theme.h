#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QObject>
#include <optional>

#include "toolkit/clock.h"

namespace kelvo::app {

// The tone a status text or notice carries; each has a foreground and a background colour.
namespace KelvoTone {
Q_NAMESPACE
QML_ELEMENT
enum Value : int { Success = 0, Warning = 1, Danger = 2, Info = 3, Neutral = 4 };
Q_ENUM_NS(Value)
}  // namespace KelvoTone

// The colours of the tones and of the navigation rail, which stays dark in every theme; `focus`
// is the colour of every focus ring.
class KelvoColors {
    Q_GADGET
    QML_VALUE_TYPE(kelvoColors)
    Q_PROPERTY(QColor successForeground MEMBER successForeground CONSTANT)
    Q_PROPERTY(QColor successBackground MEMBER successBackground CONSTANT)
    Q_PROPERTY(QColor warningForeground MEMBER warningForeground CONSTANT)
    Q_PROPERTY(QColor warningBackground MEMBER warningBackground CONSTANT)
    Q_PROPERTY(QColor dangerForeground MEMBER dangerForeground CONSTANT)
    Q_PROPERTY(QColor dangerBackground MEMBER dangerBackground CONSTANT)
    Q_PROPERTY(QColor infoForeground MEMBER infoForeground CONSTANT)
    Q_PROPERTY(QColor infoBackground MEMBER infoBackground CONSTANT)
    Q_PROPERTY(QColor neutralForeground MEMBER neutralForeground CONSTANT)
    Q_PROPERTY(QColor neutralBackground MEMBER neutralBackground CONSTANT)
    Q_PROPERTY(QColor railBackground MEMBER railBackground CONSTANT)
    Q_PROPERTY(QColor railForeground MEMBER railForeground CONSTANT)
    Q_PROPERTY(QColor railSelectedBackground MEMBER railSelectedBackground CONSTANT)
    Q_PROPERTY(QColor railSelectedForeground MEMBER railSelectedForeground CONSTANT)
    Q_PROPERTY(QColor railHover MEMBER railHover CONSTANT)
    Q_PROPERTY(QColor focus MEMBER focus CONSTANT)

public:
    QColor successForeground, successBackground, warningForeground, warningBackground;
    QColor dangerForeground, dangerBackground, infoForeground, infoBackground;
    QColor neutralForeground, neutralBackground, railBackground, railForeground;
    QColor railSelectedBackground, railSelectedForeground, railHover, focus;

    static constexpr int kColorCount = 16;

    static KelvoColors light();
    static KelvoColors dark();
    static KelvoColors highContrastLight();
    static KelvoColors highContrastDark();

    // Every colour interpolated linearly towards `other` at fraction t; without another set, this.
    KelvoColors lerp(const KelvoColors* other, double t) const;

    Q_INVOKABLE QColor foreground(int tone) const;
    Q_INVOKABLE QColor background(int tone) const;

    // The colours in field order.
    QColor& at(int index);
    const QColor& at(int index) const { return const_cast<KelvoColors*>(this)->at(index); }

    bool operator==(const KelvoColors&) const = default;
};

// The colour roles of the scheme that the screens read (Material 3 role names).
class KelvoScheme {
    Q_GADGET
    QML_VALUE_TYPE(kelvoScheme)
    Q_PROPERTY(bool dark MEMBER dark CONSTANT)
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
    Q_PROPERTY(QColor onPrimary MEMBER onPrimary CONSTANT)
    Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer CONSTANT)
    Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER secondary CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLowest MEMBER surfaceContainerLowest CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLow MEMBER surfaceContainerLow CONSTANT)
    Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHigh MEMBER surfaceContainerHigh CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor outline MEMBER outline CONSTANT)
    Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor onError MEMBER onError CONSTANT)

public:
    bool dark = false;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer, secondary, surface;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh;
    QColor surfaceContainerHighest, onSurface, onSurfaceVariant, outline, outlineVariant, error;
    QColor onError;

    static KelvoScheme make(bool dark, bool highContrast);
    bool operator==(const KelvoScheme&) const = default;
};

// One style of the type scale: the font (family "PlexArabic", its fallbacks, size and weight)
// and the line height as a multiple of the size.
class KelvoTextStyle {
    Q_GADGET
    QML_VALUE_TYPE(kelvoTextStyle)
    Q_PROPERTY(QFont font MEMBER font CONSTANT)
    Q_PROPERTY(double lineHeight MEMBER lineHeight CONSTANT)
    Q_PROPERTY(QColor color MEMBER color CONSTANT)

public:
    QFont font;
    double lineHeight = 1.0;
    QColor color;

    static KelvoTextStyle make(int pixelSize, int weight, double lineHeight, QColor color);
    bool operator==(const KelvoTextStyle&) const = default;
};

class KelvoTypeScale {
    Q_GADGET
    QML_VALUE_TYPE(kelvoTypeScale)
    Q_PROPERTY(kelvo::app::KelvoTextStyle displayLarge MEMBER displayLarge CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle displayMedium MEMBER displayMedium CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle displaySmall MEMBER displaySmall CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle headlineLarge MEMBER headlineLarge CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle headlineMedium MEMBER headlineMedium CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle headlineSmall MEMBER headlineSmall CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle titleLarge MEMBER titleLarge CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle titleMedium MEMBER titleMedium CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle titleSmall MEMBER titleSmall CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle bodyLarge MEMBER bodyLarge CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle bodyMedium MEMBER bodyMedium CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle bodySmall MEMBER bodySmall CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle labelLarge MEMBER labelLarge CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle labelMedium MEMBER labelMedium CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTextStyle labelSmall MEMBER labelSmall CONSTANT)

public:
    KelvoTextStyle displayLarge, displayMedium, displaySmall, headlineLarge, headlineMedium;
    KelvoTextStyle headlineSmall, titleLarge, titleMedium, titleSmall, bodyLarge, bodyMedium;
    KelvoTextStyle bodySmall, labelLarge, labelMedium, labelSmall;

    static KelvoTypeScale make(const QColor& color);
    bool operator==(const KelvoTypeScale&) const = default;
};

// One of the four application themes: light, dark and their high-contrast forms.
class KelvoTheme {
    Q_GADGET
    QML_VALUE_TYPE(kelvoTheme)
    Q_PROPERTY(bool dark MEMBER dark CONSTANT)
    Q_PROPERTY(bool highContrast MEMBER highContrast CONSTANT)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceMuted READ onSurfaceMuted CONSTANT)
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoScheme scheme MEMBER scheme CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoColors colors READ colorsOrDefault CONSTANT)
    Q_PROPERTY(kelvo::app::KelvoTypeScale text MEMBER text CONSTANT)
    Q_PROPERTY(QColor border MEMBER border CONSTANT)
    Q_PROPERTY(QColor focusOverlay MEMBER focusOverlay CONSTANT)
    Q_PROPERTY(QColor hoverOverlay MEMBER hoverOverlay CONSTANT)
    Q_PROPERTY(QColor fieldFill MEMBER fieldFill CONSTANT)
    Q_PROPERTY(QColor noticeBackground MEMBER noticeBackground CONSTANT)
    Q_PROPERTY(QColor noticeText MEMBER noticeText CONSTANT)
    Q_PROPERTY(int minTarget MEMBER minTarget CONSTANT)
    Q_PROPERTY(int focusRingWidth MEMBER focusRingWidth CONSTANT)
    Q_PROPERTY(int cardRadius MEMBER cardRadius CONSTANT)
    Q_PROPERTY(int controlRadius MEMBER controlRadius CONSTANT)
    Q_PROPERTY(int chipRadius MEMBER chipRadius CONSTANT)

public:
    bool dark = false;
    bool highContrast = false;
    QColor background;  // the page background
    KelvoScheme scheme;
    // The theme extension; a theme without one still gets colours through KelvoColors::of.
    std::optional<KelvoColors> colors;
    KelvoTypeScale text;
    QColor border;        // cards, dividers and chips
    QColor focusOverlay;  // primary at 14 %
    QColor hoverOverlay;  // on-surface at 5 %
    QColor fieldFill;
    QColor noticeBackground;
    QColor noticeText;
    int minTarget = 48;
    int focusRingWidth = 2;
    int cardRadius = 18;
    int controlRadius = 12;
    int chipRadius = 8;

    QColor surface() const { return scheme.surface; }
    QColor onSurface() const { return scheme.onSurface; }
    QColor onSurfaceMuted() const { return scheme.onSurfaceVariant; }
    QColor primary() const { return scheme.primary; }
    KelvoColors colorsOrDefault() const;

    static KelvoTheme make(bool dark, bool highContrast);
    bool operator==(const KelvoTheme&) const = default;
};

// The colour set of a theme: its own, or the dark or light set by the scheme's brightness.
KelvoColors kelvoColorsOf(const KelvoTheme& theme);

// The current theme for views that are not handed one: the root view keeps it in step with the
// application's theme, tests and the gallery set it directly. `colors` follows the theme's
// colour set through kAnimationMs, interpolated with KelvoColors::lerp, so a switch between
// light and dark fades the tone and rail colours instead of jumping.
class KelvoStyle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(kelvo::app::KelvoTheme theme READ theme WRITE setTheme NOTIFY themeChanged)
    Q_PROPERTY(kelvo::app::KelvoColors colors READ colors NOTIFY colorsChanged)

public:
    static constexpr qint64 kAnimationMs = 200;
    static constexpr qint64 kFrameMs = 16;

    explicit KelvoStyle(QObject* parent = nullptr);
    KelvoTheme theme() const { return theme_; }
    void setTheme(const KelvoTheme& theme);
    KelvoColors colors() const { return colors_; }
    Q_INVOKABLE kelvo::app::KelvoTheme make(bool dark, bool highContrast) const {
        return KelvoTheme::make(dark, highContrast);
    }

    // The clock the colour animation runs on; null: the system clock.
    static void setClock(Clock* clock);

signals:
    void themeChanged();
    void colorsChanged();

private:
    void step();

    KelvoTheme theme_;
    KelvoColors colors_;
    KelvoColors from_;
    KelvoColors to_;
    qint64 startedMs_ = 0;
    Timer frames_;
};

}  // namespace kelvo::app
