/*
 * Builds the native parts over one platform and one shared context, and routes each message on the
 * host channel to the dispatch. A message is decoded and passed on with a result object that wraps
 * its reply; a platform or standard exception thrown on the way becomes an error answer. Stop and
 * panic run the other way: the shell's hooks release the input, then call a method on App's side
 * of the channel. The destructor works in a fixed order: it silences the hooks, releases input,
 * swaps the message handler and then closes the pending calls.
 */
#include "native/host/kelvo_host.h"

#include "native/host/host_call_decoder.h"
#include "native/host/host_context.h"
#include "native/host/host_dispatch.h"
#include "native/host/host_displays.h"
#include "native/host/host_focus.h"
#include "native/host/host_input.h"
#include "native/host/host_keys.h"
#include "native/host/host_pasteboard.h"
#include "native/host/kelvo_shell.h"
#include "native/platform/platform.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"

namespace kelvo::native {

KelvoHost::KelvoHost(BinaryMessenger* messenger, QWindow* window, QObject* parent)
    : KelvoHost(messenger, window, platform::createSystemPlatform(Clock::system()), nullptr,
                parent) {}

// The initialisers run in the order the header declares the members, and later parts take
// references to earlier ones, so moving a declaration there can make a part dereference a pointer
// that is not set yet.
KelvoHost::KelvoHost(BinaryMessenger* messenger, QWindow* window,
                     std::unique_ptr<platform::Platform> platform, Clock* clock, QObject* parent)
    : QObject(parent),
      platform_(std::move(platform)),
      context_(std::make_unique<HostContext>(
          HostContext{*platform_, clock ? *clock : Clock::system(), window, {}, {}})),
      input_(std::make_unique<HostInput>(*context_)),
      displays_(std::make_unique<HostDisplays>(*context_, [this] { input_->release(); })),
      keys_(std::make_unique<HostKeys>(*context_)),
      focus_(std::make_unique<HostFocus>(*context_)),
      pasteboard_(std::make_unique<HostPasteboard>(*context_, *focus_, *input_)),
      shell_(std::make_unique<KelvoShell>(window, *platform_)),
      dispatch_(std::make_unique<HostDispatch>(*context_, *input_, *displays_, *keys_, *focus_,
                                               *pasteboard_, *shell_)),
      channel_(messenger, QString::fromLatin1(kHostChannel)),
      messenger_(messenger),
      window_(window) {
    // Control starts off, on the main display.
    context_->control.display = platform_->displays->mainDisplayId();
    context_->onRelease = [this] { focus_->forget(); };
    shell_->onStop = [this] { stopFromShell(); };
    shell_->onPanic = [this] { panicFromShell(); };
    // The channel's own decoding: a map argument with keys other than texts reaches the
    // dispatch, which answers it by the method's own argument rule.
    if (messenger_)
        messenger_->setMessageHandler(
            QString::fromLatin1(kHostChannel),
            [this](const QByteArray& message, BinaryReply reply) {
                MethodResult result(std::move(reply));
                const auto call = decodeHostCall(message);
                if (!call) {
                    result.error(QStringLiteral("INVALID_MESSAGE"),
                                 QStringLiteral("The message is not a method call."));
                    return;
                }
                // A handler may answer and then throw, so both catch blocks check answered()
                // before they send an error. A PlatformError keeps its own code and details; other
                // standard exceptions go out under "error" with only their text.
                try {
                    handle(*call, result);
                } catch (const PlatformError& e) {
                    if (!result.answered())
                        result.error(e.code(), e.message(), e.details());
                } catch (const std::exception& e) {
                    if (!result.answered())
                        result.error(QStringLiteral("error"), QString::fromUtf8(e.what()));
                }
            });
}

KelvoHost::~KelvoHost() {
    // The status menu and the emergency key do nothing from here on.
    closed_ = true;
    shell_->onStop = nullptr;
    shell_->onPanic = nullptr;
    // Nothing stays held down once the bridge is gone.
    input_->release();
    // Calls that arrive after the bridge is gone must not reach freed state.
    if (messenger_)
        messenger_->setMessageHandler(
            QString::fromLatin1(kHostChannel), [](const QByteArray&, BinaryReply reply) {
                // The replacement handler captures nothing, so the messenger can go on holding it
                // after this object is destroyed.
                MethodResult(std::move(reply))
                    .error(QString::fromLatin1(kClosedCode), QString::fromLatin1(kClosedMessage));
            });
    // Done after the handler swap, so a call sent while the pending ones are being closed gets the
    // closed answer and does not reach the dispatch.
    context_->pending.closeAll();
    window_.clear();
}

const HostControl& KelvoHost::control() const {
    return context_->control;
}

void KelvoHost::release() {
    input_->release();
}

void KelvoHost::stopFromShell() {
    releaseAndTell("shell.stop");
}

void KelvoHost::panicFromShell() {
    releaseAndTell("shell.panic");
}

void KelvoHost::releaseAndTell(const char* method) {
    if (closed_)
        return;
    input_->release();
    // No answer is awaited: App handles both on its own.
    channel_.invokeMethod(QString::fromLatin1(method), QVariant(), {});
}

// Exceptions from the dispatch pass through here to the catch blocks of the message handler.
void KelvoHost::handle(const MethodCall& call, const MethodResult& result) {
    dispatch_->handle(call, result);
}

}  // namespace kelvo::native
