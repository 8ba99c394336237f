#include "native/host/kelvo_host.h"

#include "native/host/kelvo_shell.h"

namespace kelvo::native {

KelvoHost::KelvoHost(BinaryMessenger* messenger, QWindow* window, QObject* parent)
    : QObject(parent),
      channel_(messenger, QString::fromLatin1(kHostChannel)),
      window_(window),
      shell_(std::make_unique<KelvoShell>(window)) {
    channel_.setMethodCallHandler(
        [this](const MethodCall& call, MethodResult result) { handle(call, result); });
}

KelvoHost::~KelvoHost() {
    // Calls that arrive after the bridge is gone must not reach freed state.
    channel_.setMethodCallHandler([](const MethodCall&, MethodResult result) {
        result.error(QStringLiteral("CLOSED"), QStringLiteral("Host closed"));
    });
}

void KelvoHost::handle(const MethodCall&, const MethodResult& result) {
    // The method table arrives with the platform layer; until then nothing is implemented.
    result.notImplemented();
}

}  // namespace kelvo::native
