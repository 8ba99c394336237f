#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <functional>
#include <optional>

#include "tests/support/server_hooks.h"
#include "toolkit/json.h"
#include "toolkit/secure_random.h"
#include "tests/support/await.h"

namespace kelvo::test {

// Spins the event loop until done() holds or the time is up.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 8000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    return done();
}

// A person with an account, signed in, with a registered computer.
struct Person {
    QString email;
    QString token;
    QString deviceId;
    QString userId;
};

inline HookAnswer callWithToken(const QString& base, const QString& token, const QByteArray& verb,
                                const QString& path, const std::optional<Json>& body = {}) {
    return callServer(base, verb, path, body, {{"Authorization", ("Bearer " + token).toUtf8()}});
}

// Makes the account on the test server at `base`, signs in and registers a computer; a step
// that fails leaves its fields empty.
inline Person signUp(const QString& base, const QString& name) {
    Person p;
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

}  // namespace kelvo::test
