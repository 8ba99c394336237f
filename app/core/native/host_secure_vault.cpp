/*
 * Turns the three vault operations into method calls on the host channel. Each coroutine builds
 * its argument map as a named local, hands it to vaultCall, which picks the messenger, and awaits
 * the reply. Only read looks at that reply; write and remove finish as soon as the call succeeds.
 */
#include "app/core/native/host_secure_vault.h"

#include "app/core/native/native_host.h"
#include "toolkit/errors.h"
#include "toolkit/method_channel.h"

namespace kelvo::app {

HostSecureVault::HostSecureVault(BinaryMessenger* messenger) : messenger_(messenger) {}

namespace {

// Texts are made here, outside the coroutines: GCC 12 cannot keep string-literal temporaries
// alive across co_await.
Future<QVariant> vaultCall(BinaryMessenger* messenger, const char* method, const QVariantMap& args) {
    // A null messenger is resolved at each call, so a vault built before NativeHost::bind still
    // uses whatever is bound by then.
    const MethodChannel channel =
        messenger ? MethodChannel(messenger, QString::fromLatin1(NativeHost::kChannel))
                  : NativeHost::channel();
    return channel.call(QString::fromLatin1(method), args);
}

QVariantMap keyArguments(const QString& key) { return {{QString::fromLatin1("key"), key}}; }

[[noreturn]] void wrongKind() {
    throw PlatformError(QString::fromLatin1("INVALID_ANSWER"),
                        QString::fromLatin1("The native host answered vault.read with an "
                                            "unexpected value."));
}

}  // namespace

QCoro::Task<std::optional<QString>> HostSecureVault::read(QString key) {
    const QVariantMap args = keyArguments(key);
    const QVariant answer = co_await vaultCall(messenger_, "vault.read", args);
    // Tested before the type: an invalid variant is not a QString either and would otherwise
    // throw. An empty string is still returned as a value.
    if (!answer.isValid()) co_return std::nullopt;
    if (answer.typeId() != QMetaType::QString) wrongKind();
    co_return answer.toString();
}

QCoro::Task<> HostSecureVault::write(QString key, QString value) {
    QVariantMap args = keyArguments(key);
    args.insert(QString::fromLatin1("value"), value);
    co_await vaultCall(messenger_, "vault.write", args);
}

QCoro::Task<> HostSecureVault::remove(QString key) {
    const QVariantMap args = keyArguments(key);
    co_await vaultCall(messenger_, "vault.delete", args);
}

}  // namespace kelvo::app
