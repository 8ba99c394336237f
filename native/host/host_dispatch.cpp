/*
 * Answers the calls of the host channel by comparing the method name with a fixed chain of
 * literals and handing the arguments to the part that does the work. A call first tries the
 * methods that need no arguments; only a name not found there has its arguments checked. The parts
 * meet in the shared control state: authorize() sets `armed`, input() requires it and a release
 * clears it, so input is refused until an authorize has succeeded. Where a part returns a value
 * the answer is given here, while a part that receives `result` answers by itself.
 */
#include "native/host/host_dispatch.h"

#include <QGuiApplication>

#include "native/host/host_displays.h"
#include "native/host/host_focus.h"
#include "native/host/host_input.h"
#include "native/host/host_keys.h"
#include "native/host/host_pasteboard.h"
#include "native/host/kelvo_shell.h"
#include "native/platform/platform.h"
#include "toolkit/host_channel_keys.h"

namespace kelvo::native {

namespace {

// Compares the whole name and its case, so "releaseInput" is not taken for "release".
bool is(const QString& method, const char* name) {
    return method == QLatin1String(name);
}

}  // namespace

// Only references are kept, so the context and the parts must outlive this object.
HostDispatch::HostDispatch(HostContext& context, HostInput& input, HostDisplays& displays,
                           HostKeys& keys, HostFocus& focus, HostPasteboard& pasteboard,
                           KelvoShell& shell)
    : context_(context),
      input_(input),
      displays_(displays),
      keys_(keys),
      focus_(focus),
      pasteboard_(pasteboard),
      shell_(shell) {}

// Needs the application and its window to be active both; a window already destroyed leaves the
// QPointer null and gives false.
bool HostDispatch::selfTestForeground() const {
    QWindow* w = context_.window;
    return w && QGuiApplication::applicationState() == Qt::ApplicationActive && w->isActive();
}

void HostDispatch::selfTestResume() {
    if (QWindow* w = context_.window) {
        w->show();
        w->raise();
        w->requestActivate();
    }
}

// True means that `result` is answered or handed to a part that will answer it, so the caller must
// not touch it again. The arguments are not passed in, hence "permissions" sent with a list still
// works.
bool HostDispatch::handleWithoutArguments(const QString& m, const MethodResult& result) {
    if (is(m, "permissions")) {
        result.success(displays_.permissions());
    } else if (is(m, "selfTestForeground")) {
        result.success(selfTestForeground());
    } else if (is(m, "selfTestResume")) {
        selfTestResume();
        result.success();
    } else if (is(m, "requestHostPermissions")) {
        displays_.requestHostPermissions(result);
    } else if (is(m, "lockScreen")) {
        displays_.lockScreen(result);
    } else if (is(m, "foregroundTarget")) {
        // Only the first entry is computed; the window id is a constant 0.
        result.success(
            QVariantMap{{QStringLiteral("onApprovedDisplay"), focus_.foregroundOnApprovedDisplay()},
                        {QStringLiteral("windowId"), qint64(0)}});
    } else if (is(m, "sessionCapabilities")) {
        result.success(displays_.sessionCapabilities());
    } else if (is(m, "sessionFocus")) {
        // While control is not armed the focus is not read at all, and the caller gets a null
        // value rather than an error, the same as when no acceptable focus is found.
        const auto report =
            context_.control.armed ? focus_.report(context_.control.display) : std::nullopt;
        result.success(report ? QVariant(*report) : QVariant());
    } else if (is(m, "release")) {
        input_.release();
        result.success();
    } else if (is(m, "releaseInput")) {
        // HostInput::release() clears `armed`, so the flag is saved before and put back after.
        // With `armed` true, the held keys go up and the next input is still accepted without a
        // new authorize; with false it stays false.
        const bool armed = context_.control.armed;
        input_.release();
        context_.control.armed = armed;
        result.success();
    } else {
        return false;
    }
    return true;
}

void HostDispatch::handle(const MethodCall& call, const MethodResult& result) {
    const QString& m = call.method;
    if (handleWithoutArguments(m, result))
        return;

    // Every other method needs a map with text keys; one with other keys arrives as a value of
    // another type (see host_call_decoder.h) and is refused here like a list or a text.
    if (call.arguments.typeId() != QMetaType::QVariantMap) {
        result.error(QStringLiteral("INVALID_PACKET"), QStringLiteral("Expected an object"));
        return;
    }
    const QVariantMap args = call.arguments.toMap();

    if (is(m, kClipboardReadMethod)) {
        const auto read = pasteboard_.read(args);
        result.success(read ? QVariant(*read) : QVariant());
    } else if (is(m, kClipboardWriteMethod)) {
        result.success(pasteboard_.write(args));
    } else if (is(m, "sessionClipboardShortcut")) {
        result.success(pasteboard_.shortcut(args));
    } else if (is(m, "openHostPermissionSettings")) {
        result.success(displays_.openHostPermissionSettings(args));
    } else if (m.startsWith(QLatin1String("host."))) {
        // The prefix takes every name that starts with "host.", so an unknown one never reaches
        // notImplemented() below and is left to keys_.host().
        keys_.host(m, args, result);
    } else if (is(m, "primaryDisplay")) {
        result.success(displays_.primaryDisplay());
    } else if (is(m, "displayIdentity")) {
        const auto identity = displays_.displayIdentity(args);
        result.success(identity ? QVariant(*identity) : QVariant());
    } else if (is(m, "selectDisplay")) {
        result.success(displays_.selectDisplay(args));
    } else if (is(m, "shell.update")) {
        result.success(shell_.update(args));
    } else if (is(m, "shell.notify")) {
        const QVariant title = args.value(QStringLiteral("title"));
        const QVariant body = args.value(QStringLiteral("body"));
        // A title or body that is not a text is sent as an empty one, whereas "shell.title" below
        // leaves the title as it is.
        shell_.notify(title.typeId() == QMetaType::QString ? title.toString() : QString(),
                      body.typeId() == QMetaType::QString ? body.toString() : QString());
        result.success();
    } else if (is(m, "shell.title")) {
        const QVariant title = args.value(QStringLiteral("title"));
        if (title.typeId() == QMetaType::QString)
            shell_.setTitle(title.toString());
        result.success();
    } else if (is(m, "fullscreen")) {
        displays_.fullscreen(args);
        result.success();
    } else if (m.startsWith(QLatin1String("vault.")) && keys_.vault(m, args, result)) {
        // A false from vault() moves on down the chain and ends in notImplemented(), so vault()
        // may return false only while `result` is unanswered.
        return;
    } else if (is(m, "authorize")) {
        authorize(args, result);
    } else if (is(m, "input")) {
        input(args, result);
    } else {
        result.notImplemented();
    }
}

// Releases first, even when control is being enabled again: held keys and buttons go up and
// `armed` is false before the permission is checked, so a refusal leaves control off.
void HostDispatch::authorize(const QVariantMap& args, const MethodResult& result) {
    input_.release();
    const QVariant enabled = args.value(QStringLiteral("enabled"));
    // Only a boolean true enables. A missing key, the number 1 or the text "true" disables control
    // and is answered with success.
    const bool enable = enabled.typeId() == QMetaType::Bool && enabled.toBool();
    if (enable && !context_.platform.permissions->accessibilityTrusted()) {
        result.error(QStringLiteral("PERMISSION_REQUIRED"),
                     QStringLiteral("Accessibility permission is required"));
        return;
    }
    // Must come after the release, which would clear the flag again.
    context_.control.armed = enable;
    result.success();
}

void HostDispatch::input(const QVariantMap& args, const MethodResult& result) {
    // The permission is asked again for each event, since the user can withdraw it after
    // authorize() succeeded.
    if (!context_.control.armed || !context_.platform.permissions->accessibilityTrusted()) {
        result.error(QStringLiteral("CONTROL_DISABLED"),
                     QStringLiteral("Host control is disabled"));
        return;
    }
    const QVariant guard = args.value(QStringLiteral("guardForeground"));
    const QVariant action = args.value(QStringLiteral("action"));
    // Only "key" and "text" are subject to the guard; pointer and scroll events pass, so a click
    // can still bring the focus to the approved display.
    const bool keyboard =
        action.typeId() == QMetaType::QString &&
        (action.toString() == QLatin1String("key") || action.toString() == QLatin1String("text"));
    if (guard.typeId() == QMetaType::Bool && guard.toBool() && keyboard &&
        !focus_.foregroundOnApprovedDisplay()) {
        result.error(QStringLiteral("UNSEEN_WINDOW"),
                     QStringLiteral("The keyboard focus is not on the shared screen"));
        return;
    }
    // One false covers both a malformed event and one the system did not take, so the error cannot
    // tell them apart.
    if (!input_.input(args)) {
        result.error(QStringLiteral("INPUT_REJECTED"),
                     QStringLiteral("Invalid or unsupported input"));
        return;
    }
    result.success();
}

}  // namespace kelvo::native
