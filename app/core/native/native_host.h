#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/method_channel.h"

namespace kelvo {
class BinaryMessenger;
}

namespace kelvo::app {

// Where the keyboard focus is, as the host judges it.
struct ForegroundTarget {
    bool onApprovedDisplay = true;  // the focused window lies on the display approved for input
    qint64 windowId = 0;            // 0 when the answer gives none
    bool operator==(const ForegroundTarget&) const = default;
};

// App's gateway to the native host over "com.halvar.kelvo/host". It has no instances and keeps
// no state between calls. Each call either turns a failure into a fixed "not available" answer
// or passes it on unchanged (a PlatformError, or MissingPluginException when no native handler
// answered); an answer of the wrong kind fails with "INVALID_ANSWER".
class NativeHost {
public:
    NativeHost() = delete;

    static constexpr const char* kChannel = "com.halvar.kelvo/host";

    // The messenger App talks on; set at start. Unbound, every call meets a missing method.
    static void bind(BinaryMessenger* messenger);
    static MethodChannel channel();

    // What this build's host can do, answered without a call.
    static QString platform() { return QStringLiteral("linux"); }
    static constexpr bool desktop() { return true; }
    static constexpr bool canControl() { return true; }
    static constexpr bool canTypeText() { return true; }
    static constexpr bool switchableDisplays() { return true; }
    static constexpr bool agentWindowBindable() { return true; }
    static constexpr bool canShareThisDevice() { return true; }
    // The emergency key's label, shown to the host.
    static QString panicHotkey() { return QStringLiteral("Ctrl+Alt+Shift+X"); }

    // The language of the texts NativeHost makes itself; the host shell's language setting
    // writes it, nothing else.
    static bool arabic();
    static void setArabic(bool arabic);

    // {"input", "screen", "reason"}; without a native handler, input and screen count as not
    // granted.
    static QCoro::Task<QVariantMap> permissions();
    static QCoro::Task<> authorize(bool enabled);
    // An answer of exactly false fails with "CONTROL_DISABLED" (no message).
    static QCoro::Task<> input(QVariantMap event);
    // Releases held keys and buttons, keeping control.
    static QCoro::Task<> releasePressed();
    // Releases everything and ends control; never fails.
    static QCoro::Task<> release();
    static QCoro::Task<std::optional<QString>> displayIdentity(QString sourceId);
    // Approves the display for input (control must be authorized again); true only when the
    // host answered true.
    static QCoro::Task<bool> configureCapture(std::optional<QString> sourceId);
    // None also when there is no native handler.
    static QCoro::Task<std::optional<QString>> primaryDisplay();
    // True only when the host locked the session; false for every failure.
    static QCoro::Task<bool> lockScreen();
    // (true, 0) without a native handler, (false, 0) after a platform error.
    static QCoro::Task<ForegroundTarget> foregroundTarget();

    // The reading of a "foregroundTarget" answer.
    static ForegroundTarget readForegroundTarget(const QVariant& answer);
};

// The text of the permission answer when the executable has no native host.
inline constexpr const char* kNoNativeInputReason = "Native input is not available in this build.";

}  // namespace kelvo::app
