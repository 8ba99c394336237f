/*
 * Reports permissions, capabilities and displays, and carries out the display choice, the screen
 * lock and full screen through the platform layer. A display id travels as decimal text and is
 * parsed and looked up anew on each call; selectDisplay() stores it in the shared control state,
 * where the focus and input code read it. The screen-capture request and the lock finish in
 * callbacks: their results wait on the shared pending list, and a lifetime token tells the
 * callback whether this object still exists.
 */
#include "native/host/host_displays.h"

#include <QLocale>
#include <QRegularExpression>

#include "native/platform/platform.h"

namespace kelvo::native {

namespace {

// Writes the shortest form that reads back to the same number, with a fraction for whole values:
// 1440 becomes "1440.0", 0.5 stays "0.5". Exponent forms, "inf" and "nan" get no suffix.
QString coordinate(double v) {
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) &&
        !s.contains(QLatin1Char('n')))
        s += QStringLiteral(".0");
    return s;
}

}  // namespace

HostDisplays::HostDisplays(HostContext& context, std::function<void()> release)
    : context_(context), release_(std::move(release)) {}

// Both flags are asked of the platform on each call, and the reason text is sent even when both
// are granted.
QVariantMap HostDisplays::permissions() const {
    platform::Permissions& p = *context_.platform.permissions;
    return {{QStringLiteral("input"), p.accessibilityTrusted()},
            {QStringLiteral("screen"), p.screenCaptureAllowed()},
            {QStringLiteral("reason"), QString::fromLatin1(kPermissionReason)}};
}

void HostDisplays::activateWindow() {
    if (QWindow* w = context_.window) {
        w->show();
        w->raise();
        w->requestActivate();
    }
}

// The answer speaks of screen capture alone; the outcome of the accessibility prompt has to be
// read through permissions().
void HostDisplays::requestHostPermissions(const MethodResult& result) {
    activateWindow();
    platform::Permissions& p = *context_.platform.permissions;
    p.promptAccessibility();
    if (p.screenCaptureAllowed()) {
        result.success(true);
        return;
    }
    // The system may answer later; the bridge may be gone by then.
    context_.pending.add(result);
    // The token is tested before anything else, and answered() keeps a result that closeAll() has
    // already answered "CLOSED" from being answered twice.
    p.requestScreenCapture([token = lifetime_.token(), result](std::optional<bool> granted) {
        if (!token || result.answered())
            return;
        // No verdict goes out as a null value, which the caller can tell from a refusal (false).
        result.success(granted ? QVariant(*granted) : QVariant());
    });
}

bool HostDisplays::openHostPermissionSettings(const QVariantMap& args) {
    const QVariant section = args.value(QStringLiteral("section"));
    if (section.typeId() != QMetaType::QString)
        return false;
    const QString s = section.toString();
    // The text is handed to the platform as it came, so only these two exact spellings pass.
    if (s != QLatin1String("screen") && s != QLatin1String("input"))
        return false;
    return context_.platform.permissions->openSettings(s);
}

QVariantMap HostDisplays::sessionCapabilities() const {
    platform::Permissions& p = *context_.platform.permissions;
    // Read once, so both entries that depend on it agree within one answer.
    const bool trusted = p.accessibilityTrusted();
    const QVariantList formats{QStringLiteral("text/plain"), QStringLiteral("image/png")};
    return {{QStringLiteral("horizontalScroll"), true},
            {QStringLiteral("editableFocus"), trusted},
            {QStringLiteral("clipboardRead"), formats},
            {QStringLiteral("clipboardWrite"), formats},
            {QStringLiteral("clipboardFiles"), true},
            {QStringLiteral("clipboardRevision"), true},
            {QStringLiteral("clipboardOwner"), false},
            {QStringLiteral("clipboardGuardedKeys"), trusted && p.eventPostingAllowed()}};
}

// Example: "+007" matches, loses its plus sign and zeros and gives 7; "4294967295" is the largest
// id accepted and "4294967296" is refused, as are "", "-7" and " 7".
std::optional<quint32> HostDisplays::parseDisplayId(const QVariant& value) {
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("\\+?[0-9]+")));
    const QString s = value.toString();
    if (!form.match(s).hasMatch())
        return std::nullopt;
    QStringView digits(s);
    if (digits.startsWith(QLatin1Char('+')))
        digits = digits.mid(1);
    // Zeros go before the length check, so "00000000001" counts as one digit and not eleven. The
    // last digit stays, which lets "000" give 0.
    while (digits.size() > 1 && digits.front() == QLatin1Char('0'))
        digits = digits.mid(1);
    // The largest 32-bit value has ten digits, and a number of ten digits cannot overflow the
    // 64-bit conversion below.
    if (digits.size() > 10)
        return std::nullopt;
    bool ok = false;
    const qulonglong v = digits.toULongLong(&ok);
    if (!ok || v > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<quint32>(v);
}

// Bounds at the origin of 1440 by 900 give "<uuid>:(0.0, 0.0, 1440.0, 900.0)". The same display
// moved or resized therefore has another identity.
QString HostDisplays::identityText(const QString& uuid, const QRectF& b) {
    return uuid + QStringLiteral(":(") + coordinate(b.x()) + QStringLiteral(", ") +
           coordinate(b.y()) + QStringLiteral(", ") + coordinate(b.width()) + QStringLiteral(", ") +
           coordinate(b.height()) + QStringLiteral(")");
}

QString HostDisplays::primaryDisplay() const {
    return QString::number(context_.platform.displays->mainDisplayId());
}

std::optional<QString> HostDisplays::displayIdentity(const QVariantMap& args) const {
    const auto id = parseDisplayId(args.value(QStringLiteral("sourceId")));
    if (!id)
        return std::nullopt;
    const auto d = context_.platform.displays->display(*id);
    if (!d || !d->active || d->uuid.isEmpty())
        return std::nullopt;
    return identityText(d->uuid, d->bounds);
}

bool HostDisplays::selectDisplay(const QVariantMap& args) {
    // A display change always withdraws control, also when the display is refused.
    release_();
    // When the id is refused, control.display keeps its former value, but the release above has
    // already run.
    const auto id = parseDisplayId(args.value(QStringLiteral("sourceId")));
    if (!id)
        return false;
    const auto d = context_.platform.displays->display(*id);
    // A sleeping display can be selected; HostFocus::approvedSession() is what refuses it while it
    // sleeps.
    if (!d || !d->active)
        return false;
    context_.control.display = *id;
    return true;
}

void HostDisplays::lockScreen(const MethodResult& result) {
    context_.pending.add(result);
    // Follows the same pattern as the screen-capture request: pending first, then the token and
    // answered() checks.
    context_.platform.screenLock->lock([token = lifetime_.token(), result](bool locked) {
        if (!token || result.answered())
            return;
        result.success(locked);
    });
}

void HostDisplays::fullscreen(const QVariantMap& args) {
    QWindow* w = context_.window;
    if (!w)
        return;
    const QVariant enabled = args.value(QStringLiteral("enabled"));
    const bool want = enabled.typeId() == QMetaType::Bool && enabled.toBool();
    const Qt::WindowStates states = w->windowStates();
    // The exclusive-or flips just the full-screen bit and keeps others such as maximized. It must
    // run only on a difference: a second request for true would otherwise leave full screen.
    if (states.testFlag(Qt::WindowFullScreen) != want)
        w->setWindowStates(states ^ Qt::WindowFullScreen);
}

}  // namespace kelvo::native
