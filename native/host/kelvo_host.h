#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <memory>

#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace kelvo {
class Clock;
}  // namespace kelvo
namespace kelvo::platform {
struct Platform;
}

namespace kelvo::native {

class HostDispatch;
class HostDisplays;
class HostFocus;
class HostInput;
class HostKeys;
class HostPasteboard;
class KelvoShell;
struct HostContext;
struct HostControl;

inline constexpr const char* kHostChannel = "com.halvar.kelvo/host";

// The native end of the host channel. It lives exactly as long as the main window; once it is
// gone every call on the channel fails with "CLOSED". It owns the control state (armed, held
// keys and buttons, the approved display) and hands each call to the part that does the work:
// dispatch, input, displays, and the vault with the device keys.
class KelvoHost : public QObject {
    Q_OBJECT
public:
    // On the platform of this computer (X11 when a display can be opened).
    KelvoHost(BinaryMessenger* messenger, QWindow* window, QObject* parent = nullptr);
    // On the given platform; `clock` null means the system clock.
    KelvoHost(BinaryMessenger* messenger, QWindow* window,
              std::unique_ptr<platform::Platform> platform, Clock* clock = nullptr,
              QObject* parent = nullptr);
    ~KelvoHost() override;

    KelvoShell* shell() const { return shell_.get(); }
    const HostControl& control() const;
    platform::Platform& platform() const { return *platform_; }

    // Lets go of every held key and button and disarms control.
    void release();

    // The status menu's Stop and the emergency key: everything held is let go and control ends
    // before App hears "shell.stop" or "shell.panic", so nothing stays pressed while App winds
    // the session down.
    void stopFromShell();
    void panicFromShell();

private:
    void handle(const MethodCall& call, const MethodResult& result);
    void releaseAndTell(const char* method);

    std::unique_ptr<platform::Platform> platform_;
    std::unique_ptr<HostContext> context_;
    std::unique_ptr<HostInput> input_;
    std::unique_ptr<HostDisplays> displays_;
    std::unique_ptr<HostKeys> keys_;
    std::unique_ptr<HostFocus> focus_;
    std::unique_ptr<HostPasteboard> pasteboard_;
    std::unique_ptr<KelvoShell> shell_;
    std::unique_ptr<HostDispatch> dispatch_;
    MethodChannel channel_;
    QPointer<BinaryMessenger> messenger_;
    QPointer<QWindow> window_;
    bool closed_ = false;
};

}  // namespace kelvo::native
