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
#include "tests/support/task.h"
#include "tests/support/test_server_process.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"
#include "toolkit/secure_random.h"

namespace kelvo::test {

// Spins the event loop until done() holds or the time is up.
inline bool until(const std::function<bool()>& done, int timeoutMs = 8000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

// Someone with an account, signed in, with a registered computer.
struct HostPerson {
    QString email;
    QString token;
    QString deviceId;
    QString userId;
};

inline HookAnswer callWithToken(const QString& base, const QString& token, const QByteArray& verb,
                                const QString& path, const std::optional<Json>& body = {}) {
    return callServer(base, verb, path, body, {{"Authorization", ("Bearer " + token).toUtf8()}});
}

inline HostPerson signUpPerson(const QString& base, const QString& name) {
    HostPerson p;
    p.email = name.toLower() + QStringLiteral("-") + toHexLower(secureRandomBytes(4)) +
              QStringLiteral("@example.test");
    const QString password = QStringLiteral("correct horse battery");
    callServer(
        base, "POST", "/__test/accounts",
        Json{{"email", toStd(p.email)}, {"password", toStd(password)}, {"name", toStd(name)}});
    const HookAnswer login = callServer(
        base, "POST", "/api/auth/login",
        Json{{"email", toStd(p.email)}, {"password", toStd(password)}, {"locale", "en"}});
    p.token = getString(login.body, "token").value_or(QString());
    if (const Json* u = getObject(login.body, "user"))
        p.userId = getString(*u, "id").value_or(QString());
    const HookAnswer device =
        callWithToken(base, p.token, "POST", "/api/devices",
                      Json{{"name", toStd(name + QStringLiteral("'s computer"))},
                           {"platform", "linux"},
                           {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}});
    if (const Json* d = getObject(device.body, "device"))
        p.deviceId = getString(*d, "id").value_or(QString());
    return p;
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
