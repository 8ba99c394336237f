/*
 * Sends calls to the native host over one method channel and turns its loosely typed replies into
 * plain values. The wrappers share a path: build the arguments, await hostCall, then, where the
 * reply matters, check its kind before converting it. What each method catches decides whether a
 * failure becomes an ordinary answer or reaches the caller. The bound messenger and the language
 * flag are the only state, both kept in function-local statics.
 */
#include "app/core/native/native_host.h"

#include <QPointer>
#include <cmath>

#include "app/core/l10n/l10n.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

// The QPointer turns null when the messenger is destroyed, so channel() then passes null instead
// of a dangling pointer.
QPointer<BinaryMessenger>& boundMessenger() {
    static QPointer<BinaryMessenger> messenger;
    return messenger;
}

[[noreturn]] void wrongKind(const char* method) {
    throw PlatformError(QString::fromLatin1("INVALID_ANSWER"),
                        QString::fromLatin1("The native host answered %1 with an unexpected value.")
                            .arg(QLatin1String(method)));
}

// Unsigned types do not count as numbers here, and neither do numeric strings, although QVariant
// could convert both.
bool isNumber(const QVariant& v) {
    return v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int ||
           v.typeId() == QMetaType::Double;
}

// true, false or none; anything else is the wrong kind.
bool readBool(const QVariant& v, const char* method) {
    if (!v.isValid())
        return false;
    if (v.typeId() != QMetaType::Bool)
        wrongKind(method);
    return v.toBool();
}

std::optional<QString> readText(const QVariant& v, const char* method) {
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() != QMetaType::QString)
        wrongKind(method);
    return v.toString();
}

}  // namespace

namespace {
bool& arabicTexts() {
    static bool arabic = false;
    return arabic;
}
}  // namespace

bool NativeHost::arabic() {
    return arabicTexts();
}

void NativeHost::setArabic(bool arabic) {
    arabicTexts() = arabic;
}

void NativeHost::bind(BinaryMessenger* messenger) {
    boundMessenger() = messenger;
}

// Built afresh for each call, so a new bind takes effect from the next call on.
MethodChannel NativeHost::channel() {
    return MethodChannel(boundMessenger().data(), QString::fromLatin1(kChannel));
}

namespace {

// Only plain values cross the suspension points below: GCC 12 cannot keep string-literal
// temporaries alive across co_await, so the texts are made in these ordinary functions.
Future<QVariant> hostCall(const char* method, const QVariant& arguments = {}) {
    return NativeHost::channel().call(QString::fromLatin1(method), arguments);
}

QVariantMap argument(const char* key, const QVariant& value) {
    return QVariantMap{{QString::fromLatin1(key), value}};
}

QVariantMap noNativeHostPermissions() {
    // Nothing answers for the screen either: unknown counts as not granted, so nothing is
    // shared on the strength of a permission nobody checked.
    return QVariantMap{{QString::fromLatin1("input"), false},
                       {QString::fromLatin1("screen"), false},
                       {QString::fromLatin1("reason"),
                        NativeHost::arabic() ? l10nFor(true).nativeInputUnavailable()
                                             : QString::fromLatin1(kNoNativeInputReason)}};
}

[[noreturn]] void controlDisabled() {
    throw PlatformError(QString::fromLatin1("CONTROL_DISABLED"));
}

}  // namespace

QCoro::Task<QVariantMap> NativeHost::permissions() {
    QVariant answer;
    try {
        answer = co_await hostCall("permissions");
    } catch (const MissingPluginException&) {
        co_return noNativeHostPermissions();
    }
    // An empty answer becomes an empty map. It has no "input" or "screen" key, so looking either
    // up gives an invalid variant, which toBool() reads as false.
    if (!answer.isValid())
        co_return QVariantMap{};
    if (answer.typeId() != QMetaType::QVariantMap)
        wrongKind("permissions");
    co_return answer.toMap();
}

QCoro::Task<> NativeHost::authorize(bool enabled) {
    const QVariantMap args = argument("enabled", enabled);
    co_await hostCall("authorize", args);
}

QCoro::Task<> NativeHost::input(QVariantMap event) {
    const QVariant answer = co_await hostCall("input", event);
    // Only a boolean false is a refusal. An empty reply or one of another type counts as accepted,
    // so the type is tested first: toBool() alone would turn an empty reply into a refusal.
    if (answer.typeId() == QMetaType::Bool && !answer.toBool())
        controlDisabled();
}

QCoro::Task<> NativeHost::releasePressed() {
    co_await hostCall("releaseInput");
}

QCoro::Task<> NativeHost::release() {
    try {
        co_await hostCall("release");
    } catch (const PlatformError&) {
    } catch (const MissingPluginException&) {
    }
}

QCoro::Task<std::optional<QString>> NativeHost::displayIdentity(QString sourceId) {
    const QVariantMap args = argument("sourceId", sourceId);
    const QVariant answer = co_await hostCall("displayIdentity", args);
    co_return readText(answer, "displayIdentity");
}

QCoro::Task<bool> NativeHost::configureCapture(std::optional<QString> sourceId) {
    // Without a source the key is still sent, holding an empty value, so the argument map has the
    // same shape in both cases.
    const QVariantMap args = argument("sourceId", sourceId ? QVariant(*sourceId) : QVariant());
    const QVariant answer = co_await hostCall("selectDisplay", args);
    co_return readBool(answer, "selectDisplay");
}

QCoro::Task<std::optional<QString>> NativeHost::primaryDisplay() {
    QVariant answer;
    try {
        answer = co_await hostCall("primaryDisplay", QVariantMap{});
    } catch (const MissingPluginException&) {
        co_return std::nullopt;
    }
    // Only a missing handler counts as "no display"; a platform error or a reply that is not text
    // reaches the caller.
    co_return readText(answer, "primaryDisplay");
}

QCoro::Task<bool> NativeHost::lockScreen() {
    QVariant answer;
    try {
        answer = co_await hostCall("lockScreen");
    } catch (const PlatformError&) {
        co_return false;
    } catch (const MissingPluginException&) {
        co_return false;
    }
    co_return readBool(answer, "lockScreen");
}

ForegroundTarget NativeHost::readForegroundTarget(const QVariant& answer) {
    // An answer that is not a map is read as an empty one, which gives the defaults (true, 0).
    const QVariantMap map =
        answer.typeId() == QMetaType::QVariantMap ? answer.toMap() : QVariantMap{};
    ForegroundTarget target;
    const QVariant on = map.value(QString::fromLatin1("onApprovedDisplay"));
    // Only an explicit false clears the flag; a missing key or a value of another type leaves it
    // true.
    target.onApprovedDisplay = !(on.typeId() == QMetaType::Bool && !on.toBool());
    const QVariant id = map.value(QString::fromLatin1("windowId"));
    // Taken directly rather than through double, which cannot hold every integer above 2^53 and
    // could change a large id.
    if (id.typeId() == QMetaType::LongLong) {
        target.windowId = id.toLongLong();
    } else if (isNumber(id)) {
        // Fractions are cut toward zero, so 12.9 gives 12 and -3.7 gives -3. NaN and infinity
        // become 0, because converting them to an integer is undefined.
        const double v = std::trunc(id.toDouble());
        target.windowId = std::isfinite(v) ? static_cast<qint64>(v) : 0;
    } else if (id.isValid()) {
        wrongKind("foregroundTarget");
    }
    return target;
}

QCoro::Task<ForegroundTarget> NativeHost::foregroundTarget() {
    QVariant answer;
    try {
        answer = co_await hostCall("foregroundTarget");
    } catch (const MissingPluginException&) {
        co_return ForegroundTarget{true, 0};
    } catch (const PlatformError&) {
        co_return ForegroundTarget{false, 0};
    }
    // Read outside the try block, so the PlatformError thrown for a windowId of the wrong kind
    // reaches the caller instead of becoming (false, 0).
    co_return readForegroundTarget(answer);
}

}  // namespace kelvo::app
