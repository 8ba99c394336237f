#pragma once

#include "native/host/host_context.h"

namespace kelvo::native {

class HostDisplays;
class HostFocus;
class HostInput;
class HostKeys;
class HostPasteboard;
class KelvoShell;

// The one handler of the host channel: the argument checks and the method table, in the order
// the channel fixes. Each call is answered exactly once; only the calls that wait for the system
// (the screen-capture request, the screen lock, the secret store) answer after returning.
class HostDispatch {
public:
    HostDispatch(HostContext& context, HostInput& input, HostDisplays& displays, HostKeys& keys,
                 HostFocus& focus, HostPasteboard& pasteboard, KelvoShell& shell);

    void handle(const MethodCall& call, const MethodResult& result);

private:
    // The argument-less methods; false when the name is none of them.
    bool handleWithoutArguments(const QString& method, const MethodResult& result);
    void authorize(const QVariantMap& args, const MethodResult& result);
    void input(const QVariantMap& args, const MethodResult& result);
    bool selfTestForeground() const;
    void selfTestResume();

    HostContext& context_;
    HostInput& input_;
    HostDisplays& displays_;
    HostKeys& keys_;
    HostFocus& focus_;
    HostPasteboard& pasteboard_;
    KelvoShell& shell_;
};

}  // namespace kelvo::native
