#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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
#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/signed_up_person.h"
#include "tests/support/stream_pipe.h"
#include "tests/support/task.h"
#include "tests/support/test_server_process.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"
#include "toolkit/secure_random.h"

namespace kelvo::test {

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

// Host and viewer on two machines: two kelvo-session-peer processes, each in its own network
// namespace, joined by one veth pair; both reach the test server through a relay (a loopback port
// in each namespace forwards to a Unix socket here); Hana has an account and a registered
// computer. One per test case, made in initTestCase.
class TwoMachines {
public:
    // Why this machine cannot run such a test (empty when it can): the host shares the X display,
    // and the namespaces need root.
    static QString unavailable() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return QStringLiteral(
                "The host needs an X display to share (scripts/test starts one).");
        QString why;
        if (!NetworkNamespace::available(&why))
            return why;
        return {};
    }

    // `name` tells this test's relay socket apart.
    bool start(const char* name, QString* error) {
        a = NetworkNamespace::createLinkedPair(&b, error);
        if (!a || !b)
            return false;
        if (!server.start()) {
            *error = QStringLiteral("The test server did not start.");
            return false;
        }
        base = server.baseUrl().toString();
        relay = std::make_unique<UnixToTcpRelay>(
            QDir::temp().filePath(QStringLiteral("kelvo-%1-relay-%2.sock")
                                      .arg(QString::fromLatin1(name))
                                      .arg(QCoreApplication::applicationPid())),
            server.port());
        if (!relay->listening()) {
            *error = QStringLiteral("The relay to the test server does not listen.");
            return false;
        }
        hana = signUp(base, QStringLiteral("Hana"));
        if (hana.deviceId.isEmpty()) {
            *error = QStringLiteral("Hana's computer was not registered.");
            return false;
        }
        return true;
    }
    ~TwoMachines() {
        if (relay)
            QFile::remove(relay->path());
    }

    // The namespaces the two processes run in.
    const QString& hostSide() const { return a->name(); }
    const QString& viewerSide() const { return b->name(); }
    const QString& relayPath() const { return relay->path(); }

    // Host and viewer meet: the host starts a session on Hana's computer, the viewer joins by
    // code and passcode, the host approves and shares its display. `beforeApproval` runs once
    // the server knows the session and before any description went out.
    void meet(SessionPeerProcess& host, SessionPeerProcess& viewer,
              const std::function<void(const QString& sessionId)>& beforeApproval = {}) {
        approve(host, viewer, beforeApproval);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(host.call({{"cmd", "share"}}), QString());
    }

    // As meet, then both ends are ready with the security code, the host's person confirms it
    // (nothing of the session passes the host's gate before) and the viewer has decoded more
    // than `frames` frames of the shared display.
    void meetConfirmed(SessionPeerProcess& host, SessionPeerProcess& viewer, int frames) {
        meet(host, viewer);
        if (QTest::currentTestFailed())
            return;
        auto ready = [](const Json& s) {
            return getBool(s, "ready") == true && getString(s, "securityCode").has_value();
        };
        QVERIFY(host.waitFor(ready, 20000));
        QVERIFY(viewer.waitFor(ready, 20000));
        QCOMPARE(host.call({{"cmd", "confirmCode"}}), QString());
        QVERIFY(viewer.waitFor(
            [frames](const Json& s) { return s.value("framesDecoded", 0) > frames; }, 20000));
    }

    // The host process on the X server `display` of the test's own, not on the shared screen:
    // its real host channel puts the viewer's input there.
    std::unique_ptr<SessionPeerProcess> hostOnDisplay(const QByteArray& display) {
        const QByteArray shared = qgetenv("DISPLAY");
        qputenv("DISPLAY", display);
        auto host = std::make_unique<SessionPeerProcess>(hostSide(), relayPath(),
                                                         QStringList{QStringLiteral("--x-host")});
        qputenv("DISPLAY", shared);
        return host;
    }

    // As meet, but the host shares the first of its screens (all of them in `screens`); the
    // viewer's channel is ready and both ends show the security code.
    void meetSharingFirstScreen(SessionPeerProcess& host, SessionPeerProcess& viewer,
                                Json* screens) {
        approve(host, viewer);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(host.call({{"cmd", "screens"}}, 15000, screens), QString());
        QVERIFY2(screens->is_array() && !screens->empty(), dumpJson(*screens).c_str());
        QCOMPARE(host.call({{"cmd", "share"}, {"source", (*screens)[0]}}), QString());
        QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "ready") == true; }, 20000));
        // Both ends derived the security code the host's person compares.
        auto hasCode = [](const Json& s) { return getString(s, "securityCode").has_value(); };
        QVERIFY(host.waitFor(hasCode, 20000));
        QVERIFY(viewer.waitFor(hasCode, 20000));
    }

    // meet up to the host's approval, before anything is shared.
    void approve(SessionPeerProcess& host, SessionPeerProcess& viewer,
                 const std::function<void(const QString& sessionId)>& beforeApproval = {}) {
        QVERIFY(host.started() && viewer.started());
        QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana.token)}}),
                 QString());
        QCOMPARE(viewer.call({{"cmd", "configure"}, {"role", "viewer"}}), QString());
        QCOMPARE(host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana.deviceId)}}), QString());
        QCOMPARE(viewer.call({{"cmd", "join"},
                              {"code", host.state()["code"]},
                              {"passcode", host.state()["passcode"]},
                              {"name", "Vera"}}),
                 QString());
        QVERIFY(host.waitFor(
            [](const Json& s) { return getString(s, "status") == QString("Approval requested"); }));
        if (beforeApproval) {
            const QString id = getString(host.state(), "sessionId").value_or(QString());
            QVERIFY(!id.isEmpty());
            beforeApproval(id);
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(host.call({{"cmd", "approve"}, {"allow", true}}), QString());
        QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "approved") == true; }));
    }

    HookAnswer hook(const QByteArray& verb, const QString& path,
                    const std::optional<Json>& body = {}) {
        return callServer(base, verb, path, body);
    }
    // What each side sent the server in a session ("host" and "viewer" arrays of frames).
    Json signalling(const QString& sessionId) {
        return hook("GET", "/__test/signalling?sessionId=" + sessionId).body;
    }

    std::unique_ptr<NetworkNamespace> a, b;
    TestServerProcess server;
    QString base;
    std::unique_ptr<UnixToTcpRelay> relay;
    Person hana;
};

}  // namespace kelvo::test
