#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QtTest>
#include <functional>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "native/media_bridge/media_bridge_plugin.h"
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
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 8000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

// A person with an account, signed in, with a registered computer.
struct Person {
    QString email;
    QString token;
    QString deviceId;
};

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
    const HookAnswer device =
        callServer(base, "POST", "/api/devices",
                   Json{{"name", toStd(name + QStringLiteral("'s computer"))},
                        {"platform", "linux"},
                        {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}},
                   {{"Authorization", ("Bearer " + p.token).toUtf8()}});
    if (const Json* d = getObject(device.body, "device"))
        p.deviceId = getString(*d, "id").value_or(QString());
    return p;
}

// The host channel's native end as a test scripts it: "permissions" can be held back until the
// test answers it, every call is recorded.
class HeldHostChannel {
public:
    explicit HeldHostChannel(BinaryMessenger* nativeEnd)
        : channel_(nativeEnd, QStringLiteral("com.halvar.kelvo/host")) {
        channel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            calls.append({call.method, call.arguments});
            if (call.method == QLatin1String("permissions")) {
                if (holdPermissions) {
                    held.push_back(std::move(result));
                    return;
                }
                result.success(QVariantMap{{"input", true}, {"screen", true}});
                return;
            }
            if (call.method == QLatin1String("lockScreen"))
                return result.success(true);
            result.success(QVariant());
        });
    }
    void answerHeld(bool input) {
        for (MethodResult& r : held)
            r.success(QVariantMap{{"input", input}, {"screen", true}});
        held.clear();
    }
    QList<QVariant> argumentsOf(const QString& method) const {
        QList<QVariant> out;
        for (const auto& [m, a] : calls)
            if (m == method)
                out.append(a);
        return out;
    }

    bool holdPermissions = false;
    QList<std::pair<QString, QVariant>> calls;
    std::vector<MethodResult> held;

private:
    MethodChannel channel_;
};

// One in-process media bridge and host channel for the sessions of a test, and the test server.
class SessionBed {
public:
    bool start() {
        if (!server.start())
            return false;
        base = server.baseUrl().toString();
        app::WebRTC::resetForTesting();
        media = std::make_unique<native::MediaBridgePlugin>(mediaLink.nativeEnd());
        app::WebRTC::setMessenger(mediaLink.appEnd());
        host = std::make_unique<HeldHostChannel>(hostLink.nativeEnd());
        app::NativeHost::bind(hostLink.appEnd());
        return true;
    }
    ~SessionBed() {
        app::NativeHost::bind(nullptr);
        media.reset();
    }

    std::unique_ptr<app::Api> api(const QString& token = {}) {
        auto a = std::make_unique<app::Api>(clock, base);
        if (!token.isEmpty())
            a->setToken(token);
        return a;
    }

    HookAnswer hook(const QByteArray& verb, const QString& path,
                    const std::optional<Json>& body = {}) {
        return callServer(base, verb, path, body);
    }
    Json signalling(const QString& sessionId) {
        return hook("GET", "/__test/signalling?sessionId=" + sessionId).body;
    }
    // The frames of one type the given side sent to the server.
    QList<Json> sent(const QString& sessionId, const char* role, const QString& type) {
        QList<Json> out;
        const Json s = signalling(sessionId);
        if (const Json* frames = getArray(s, role))
            for (const Json& f : *frames)
                if (getString(f, "type") == type)
                    out.append(f);
        return out;
    }
    void push(const QString& sessionId, const char* role, const Json& frame) {
        hook("POST", "/__test/signalling/send",
             Json{{"sessionId", toStd(sessionId)}, {"role", role}, {"frame", frame}});
    }
    void pushText(const QString& sessionId, const char* role, const QString& text) {
        hook("POST", "/__test/signalling/send",
             Json{{"sessionId", toStd(sessionId)}, {"role", role}, {"text", toStd(text)}});
    }

    FakeClock clock;
    TestServerProcess server;
    QString base;
    MessengerLink mediaLink;
    MessengerLink hostLink;
    std::unique_ptr<native::MediaBridgePlugin> media;
    std::unique_ptr<HeldHostChannel> host;
};

// Every status a session passed through, in order, without repeats.
struct StatusLog {
    explicit StatusLog(app::RemoteSession& s) {
        QObject::connect(&s, &Observable::changed, &s, [this, &s]() {
            if (statuses.isEmpty() || statuses.last() != s.status())
                statuses.append(s.status());
        });
    }
    QStringList statuses;
};

// Runs a start path to its end; answers its failure text, empty on success.
inline QString run(QCoro::Task<> task, int timeoutMs = 10000) {
    Future<void> f = startTask(std::move(task));
    if (!waitUntilReady(f, timeoutMs))
        return QStringLiteral("(still running)");
    try {
        f.get();
    } catch (...) {
        return exceptionText(std::current_exception());
    }
    return {};
}

}  // namespace kelvo::test
