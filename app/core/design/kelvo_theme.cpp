/*
 * Builds a complete theme from two flags, dark and high contrast, and fades the palette when the
 * theme changes. KelvoTheme::make() picks a scheme and a palette, then derives the text styles,
 * borders and overlays from them. KelvoStyle switches its theme at once, but moves the palette it
 * shows from the old colours to the new ones on a repeating timer, taking the time from a clock
 * that can be replaced for all instances.
 */
#include "app/core/design/kelvo_theme.h"

#include <algorithm>
#include <cmath>

#include "app/core/fonts.h"

namespace kelvo::app {
namespace {

// Takes 0xAARRGGBB. fromRgba() keeps the alpha byte, which the plain QColor(QRgb) constructor
// ignores.
QColor c(QRgb argb) {
    return QColor::fromRgba(argb);
}
const QColor kWhite = QColor::fromRgba(0xFFFFFFFF);
const QColor kBlack = QColor::fromRgba(0xFF000000);

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Blends each channel, alpha included, in whole steps from 0 to 255: 10 and 21 at t = 0.5 give
// 15.5, rounded to 16. Keep t within 0 to 1, or a channel may leave its range.
QColor lerpColor(const QColor& a, const QColor& b, double t) {
    auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()),
                  mix(a.alpha(), b.alpha()));
}

}  // namespace

// The values are matched to fields by position and all have the same type, so two swapped entries
// still compile and only show up as wrong colours.
KelvoColors KelvoColors::light() {
    return {c(0xFF166534), c(0xFFE3F4E8), c(0xFF8A5300), c(0xFFFDF2DC),
            c(0xFFB42318), c(0xFFFDECEA), c(0xFF0A5A9A), c(0xFFE4F0FA),
            c(0xFF4A5A70), c(0xFFEAF0F6), c(0xFF0A1A2F), c(0xFFB8C6D9),
            c(0xFF15365C), kWhite,        c(0xFF102641), c(0xFF0B62A8)};
}

// Apart from its background, the rail uses the same colours as in light(), because the rail is
// dark in both themes.
KelvoColors KelvoColors::dark() {
    return {c(0xFF4ADE80), c(0xFF0E2E1C), c(0xFFF5C26B), c(0xFF382910),
            c(0xFFFDA29B), c(0xFF3B1513), c(0xFF8CC8F7), c(0xFF11304D),
            c(0xFFA8B6C9), c(0xFF1A2B42), c(0xFF050C17), c(0xFFB8C6D9),
            c(0xFF15365C), kWhite,        c(0xFF102641), c(0xFF8CC8F7)};
}

// Every tone shares a plain white background, so only the foreground tells tones apart. The
// selected rail entry is the rail inverted: black on white instead of white on black.
KelvoColors KelvoColors::highContrastLight() {
    return {c(0xFF004D2C), kWhite, c(0xFF5C3700), kWhite, c(0xFF8F0A1F), kWhite,
            c(0xFF14206F), kWhite, c(0xFF14182A), kWhite, kBlack,        kWhite,
            kWhite,        kBlack, c(0xFF2C3552), kBlack};
}

KelvoColors KelvoColors::highContrastDark() {
    return {c(0xFFA9F5CF), kBlack, c(0xFFFFDF9E), kBlack, c(0xFFFFD1D1), kBlack,
            c(0xFFE4E8FF), kBlack, kWhite,        kBlack, kBlack,        kWhite,
            kWhite,        kBlack, c(0xFF2C3552), kWhite};
}

// Gives the colours a numeric order so that lerp() can loop over them. The index must be from 0 to
// kColorCount - 1 and is not checked. A new colour needs an entry here as well as a higher count,
// since a slot left out would hold a null pointer.
QColor& KelvoColors::at(int index) {
    QColor* fields[kColorCount] = {
        &successForeground,      &successBackground,      &warningForeground, &warningBackground,
        &dangerForeground,       &dangerBackground,       &infoForeground,    &infoBackground,
        &neutralForeground,      &neutralBackground,      &railBackground,    &railForeground,
        &railSelectedBackground, &railSelectedForeground, &railHover,         &focus};
    return *fields[index];
}

// Without a target the palette comes back unchanged, whatever t is.
KelvoColors KelvoColors::lerp(const KelvoColors* other, double t) const {
    if (!other)
        return *this;
    KelvoColors out;
    for (int i = 0; i < kColorCount; ++i)
        out.at(i) = lerpColor(at(i), other->at(i), t);
    return out;
}

// An unknown tone falls back to neutral here and in background(), so the two still form a matching
// pair.
QColor KelvoColors::foreground(int tone) const {
    switch (tone) {
        case KelvoTone::Success:
            return successForeground;
        case KelvoTone::Warning:
            return warningForeground;
        case KelvoTone::Danger:
            return dangerForeground;
        case KelvoTone::Info:
            return infoForeground;
        default:
            return neutralForeground;
    }
}

QColor KelvoColors::background(int tone) const {
    switch (tone) {
        case KelvoTone::Success:
            return successBackground;
        case KelvoTone::Warning:
            return warningBackground;
        case KelvoTone::Danger:
            return dangerBackground;
        case KelvoTone::Info:
            return infoBackground;
        default:
            return neutralBackground;
    }
}

// The first branch takes high contrast with light, so the second, which tests highContrast alone,
// is reached only when dark is set.
KelvoScheme KelvoScheme::make(bool dark, bool highContrast) {
    KelvoScheme s;
    s.dark = dark;
    if (highContrast && !dark) {
        s.primary = c(0xFF0A3F6E);
        s.onPrimary = kWhite;
        s.primaryContainer = kWhite;
        s.onPrimaryContainer = kBlack;
        s.secondary = c(0xFF0D4A63);
        // All surface levels collapse into one colour here, so layers cannot be told apart by
        // shade and depend on the black outline.
        s.surface = s.surfaceContainerLowest = s.surfaceContainerLow = s.surfaceContainer =
            s.surfaceContainerHigh = s.surfaceContainerHighest = kWhite;
        s.onSurface = s.onSurfaceVariant = s.outline = kBlack;
        s.outlineVariant = c(0xFF2C3552);
        s.error = c(0xFF8F0A1F);
        s.onError = kWhite;
    } else if (highContrast) {
        s.primary = c(0xFFD4EBFD);
        s.onPrimary = kBlack;
        s.primaryContainer = kBlack;
        s.onPrimaryContainer = kWhite;
        s.secondary = c(0xFFC2E9F8);
        s.surface = s.surfaceContainerLowest = s.surfaceContainerLow = s.surfaceContainer =
            s.surfaceContainerHigh = s.surfaceContainerHighest = kBlack;
        s.onSurface = s.onSurfaceVariant = s.outline = kWhite;
        s.outlineVariant = c(0xFFC3CADD);
        s.error = c(0xFFFFD1D1);
        s.onError = kBlack;
    } else if (!dark) {
        s.primary = c(0xFF0B62A8);
        s.onPrimary = kWhite;
        s.primaryContainer = c(0xFFE4F0FA);
        s.onPrimaryContainer = c(0xFF0A4A7E);
        s.secondary = c(0xFF0F766E);
        s.surface = kWhite;
        s.surfaceContainerLowest = kWhite;
        // From here the container levels darken step by step away from the white surface; in the
        // dark scheme higher levels get lighter instead.
        s.surfaceContainerLow = c(0xFFF5F8FB);
        s.surfaceContainer = c(0xFFEEF3F8);
        s.surfaceContainerHigh = c(0xFFE7EEF5);
        s.surfaceContainerHighest = c(0xFFE0E8F1);
        s.onSurface = c(0xFF0F1E33);
        s.onSurfaceVariant = c(0xFF4A5A70);
        s.outline = c(0xFF7A8AA0);
        s.outlineVariant = c(0xFFD5DFEA);
        s.error = c(0xFFBF253C);
        s.onError = kWhite;  // tone 100 of the standard error palette
    } else {
        s.primary = c(0xFF7CC0F5);
        s.onPrimary = c(0xFF04111F);
        s.primaryContainer = c(0xFF11304D);
        s.onPrimaryContainer = c(0xFFD4EBFD);
        s.secondary = c(0xFF5EEAD4);
        s.surface = c(0xFF0E1A2B);
        s.surfaceContainerLowest = c(0xFF0A1422);
        s.surfaceContainerLow = c(0xFF0C1727);
        s.surfaceContainer = c(0xFF12223A);
        s.surfaceContainerHigh = c(0xFF172A44);
        s.surfaceContainerHighest = c(0xFF1D3350);
        s.onSurface = c(0xFFE7EEF7);
        s.onSurfaceVariant = c(0xFFA8B6C9);
        s.outline = c(0xFF6F819B);
        s.outlineVariant = c(0xFF2A3E5A);
        s.error = c(0xFFFFB4B4);
        s.onError = c(0xFF690005);  // tone 20 of the standard error palette
    }
    return s;
}

// The families are tried in order, so the later ones serve when the interface font is not
// available. The weight uses Qt's numeric scale, where 400 is normal, 600 demi-bold and 700 bold.
KelvoTextStyle KelvoTextStyle::make(int pixelSize, int weight, double lineHeight, QColor color) {
    KelvoTextStyle s;
    s.font.setFamilies({QString::fromLatin1(kInterfaceFontFamily), QStringLiteral("Segoe UI"),
                        QStringLiteral("Tahoma")});
    s.font.setPixelSize(pixelSize);
    s.font.setWeight(static_cast<QFont::Weight>(weight));
    s.font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    // QFont has no line height, so the factor is carried beside the font.
    s.lineHeight = lineHeight;
    s.color = color;
    return s;
}

// The colour is copied into each style, so a different text colour needs a new scale.
KelvoTypeScale KelvoTypeScale::make(const QColor& color) {
    KelvoTypeScale t;
    t.displayLarge = KelvoTextStyle::make(44, 700, 1.15, color);
    t.displayMedium = KelvoTextStyle::make(38, 700, 1.15, color);
    t.displaySmall = KelvoTextStyle::make(34, 700, 1.15, color);
    t.headlineLarge = KelvoTextStyle::make(32, 700, 1.25, color);
    t.headlineMedium = KelvoTextStyle::make(26, 700, 1.3, color);
    t.headlineSmall = KelvoTextStyle::make(22, 700, 1.4, color);
    t.titleLarge = KelvoTextStyle::make(19, 600, 1.45, color);
    t.titleMedium = KelvoTextStyle::make(15, 600, 1.5, color);
    t.titleSmall = KelvoTextStyle::make(13, 600, 1.5, color);
    t.bodyLarge = KelvoTextStyle::make(16, 400, 1.6, color);
    t.bodyMedium = KelvoTextStyle::make(15, 400, 1.5, color);
    t.bodySmall = KelvoTextStyle::make(13, 400, 1.5, color);
    t.labelLarge = KelvoTextStyle::make(14, 600, 1.4, color);
    t.labelMedium = KelvoTextStyle::make(13, 600, 1.4, color);
    t.labelSmall = KelvoTextStyle::make(12, 600, 1.4, color);
    return t;
}

KelvoColors KelvoTheme::colorsOrDefault() const {
    return kelvoColorsOf(*this);
}

// The fallback looks only at dark, so a high-contrast theme has to carry its own palette, as
// make() ensures.
KelvoColors kelvoColorsOf(const KelvoTheme& theme) {
    if (theme.colors)
        return *theme.colors;
    return theme.scheme.dark ? KelvoColors::dark() : KelvoColors::light();
}

KelvoTheme KelvoTheme::make(bool dark, bool highContrast) {
    KelvoTheme t;
    t.dark = dark;
    t.highContrast = highContrast;
    // Must come before the lines below, which read the scheme's surface, outline, primary and text
    // colours.
    t.scheme = KelvoScheme::make(dark, highContrast);
    if (highContrast)
        t.colors = dark ? KelvoColors::highContrastDark() : KelvoColors::highContrastLight();
    else
        t.colors = dark ? KelvoColors::dark() : KelvoColors::light();
    // High contrast is tested first and uses the pure surface colour; the tinted backgrounds
    // belong to the normal themes.
    t.background = highContrast ? t.scheme.surface : dark ? c(0xFF07101D) : c(0xFFF5F8FB);
    t.text = KelvoTypeScale::make(t.scheme.onSurface);
    t.border = highContrast ? t.scheme.outline : t.scheme.outlineVariant;
    // Both overlays are mostly transparent, so what they cover stays readable.
    t.focusOverlay = withAlpha(t.scheme.primary, 0.14);
    t.hoverOverlay = withAlpha(t.scheme.onSurface, 0.05);
    t.fieldFill = highContrast ? t.scheme.surface : dark ? c(0xFF0C1727) : kWhite;
    // Notices invert the theme, light on dark and dark on light. Both lines test only dark, so
    // high contrast uses the same pair.
    t.noticeBackground = dark ? c(0xFFE0E6F8) : c(0xFF0A1A2F);
    t.noticeText = dark ? c(0xFF0A1A2F) : kWhite;
    return t;
}

namespace {
Clock* gStyleClock = nullptr;
Clock& styleClock() {
    return gStyleClock ? *gStyleClock : Clock::system();
}
}  // namespace

// The clock is not owned and must outlive its use here; null returns to the system clock. Change
// it only between fades, because step() subtracts a start time read from the earlier clock.
void KelvoStyle::setClock(Clock* clock) {
    gStyleClock = clock;
}

// The palette is computed from theme_, so theme_ must be declared before colors_. The light theme
// shows at once, without a fade.
KelvoStyle::KelvoStyle(QObject* parent)
    : QObject(parent), theme_(KelvoTheme::make(false, false)), colors_(kelvoColorsOf(theme_)) {}

void KelvoStyle::setTheme(const KelvoTheme& theme) {
    if (theme == theme_)
        return;
    theme_ = theme;
    emit themeChanged();
    // Starts from the colours now on show, not the old theme's palette, so a change during a fade
    // does not jump.
    from_ = colors_;
    to_ = kelvoColorsOf(theme_);
    // Happens when a change is undone before the first step, for example light to dark and back.
    // The timer must stop, as nothing is left to blend.
    if (from_ == to_) {
        frames_.cancel();
        return;
    }
    startedMs_ = styleClock().uptimeMs();
    frames_ = styleClock().repeating(kFrameMs, [this]() { step(); });
}

void KelvoStyle::step() {
    // Progress follows elapsed time, not the number of frames, so late frames do not lengthen the
    // fade. The casts avoid integer division, which would give 0 until the end.
    const double t =
        std::min(1.0, double(styleClock().uptimeMs() - startedMs_) / double(kAnimationMs));
    colors_ = t >= 1.0 ? to_ : from_.lerp(&to_, t);
    // Cancelled before the signal, so a fade started by a handler through setTheme() is not
    // stopped here.
    if (t >= 1.0)
        frames_.cancel();
    emit colorsChanged();
}

}  // namespace kelvo::app
