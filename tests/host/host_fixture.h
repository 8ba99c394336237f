#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "native/host/kelvo_host.h"
#include "native/platform/sim/sim_platform.h"
#include "native/platform/x11/openssl_device_keys.h"
#include "native/platform/x11/secret_service_keychain.h"
#include "tests/support/await.h"
#include "tests/support/server_hooks.h"
#include "tests/support/signed_up_person.h"
#include "tests/support/task.h"
#include "tests/support/test_server_process.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"
#include "toolkit/secure_random.h"

namespace kelvo::test {

// The host suites' names for the shared wait and sign-up.
using HostPerson = Person;
inline bool until(const std::function<bool()>& done, int timeoutMs = 8000) {
    return eventually(done, timeoutMs);
}
inline HostPerson signUpPerson(const QString& base, const QString& name) {
    return signUp(base, name);
}

// The real native host on the sim platform, with the real secret store and device keys, bound
// as App's host channel.
struct KeyedHost {
    KeyedHost() {
        auto s = platform::sim::createSimPlatform();
        permissions = s.permissions;
        displays = s.displays;
        s.platform->keychain = std::make_unique<platform::x11::SecretServiceKeychain>();
        s.platform->deviceKeys = std::make_unique<platform::x11::OpenSslDeviceKeys>();
        host = std::make_unique<native::KelvoHost>(link.nativeEnd(), nullptr, std::move(s.platform),
                                                   &hostClock);
        app::NativeHost::bind(link.appEnd());
    }
    ~KeyedHost() {
        app::NativeHost::bind(nullptr);
        host.reset();
    }
    // Waits for one host-channel call.
    QVariant call(const QString& method, const QVariantMap& args) {
        MethodChannel channel(link.appEnd(), QString::fromLatin1(app::NativeHost::kChannel));
        Future<QVariant> f = channel.call(method, args);
        waitUntilReady(f, 20000);
        return f.isReady() ? f.get() : QVariant();
    }
    // The device key's public JWK (made on first use), as a settings save sends it.
    Json publicKey(const QString& deviceId) {
        return variantToJson(call(QStringLiteral("host.publicKey"),
                                  QVariantMap{{QStringLiteral("deviceId"), deviceId}}));
    }

    FakeClock hostClock;
    MessengerLink link;
    platform::sim::SimPermissions* permissions = nullptr;
    platform::sim::SimDisplays* displays = nullptr;
    std::unique_ptr<native::KelvoHost> host;
};

}  // namespace kelvo::test
