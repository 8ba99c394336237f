/*
 * Runs a host agent and a viewer against a test server process, with the host's native side
 * answered by a handler written here. One P-256 key supplies both the public JWK registered for
 * the device and the signatures the handler returns, so the server can verify the agent's calls.
 * Enabling the agent polls once; the viewer then connects, the test waits until its request is
 * queued, and an explicit poll accepts it and hands over the host session. The later checks read
 * the server's list of calls, the state of both sessions and what the handler recorded.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <QtTest>

#include "app/core/l10n/l10n.h"
#include "app/core/state/preferences.h"
#include "app/host/host_shell.h"
#include "app/host/unattended_agent.h"
#include "app/host/unattended_requests.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session_services/session_clipboard.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/host/host_fixture.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// A device key made for this test, as the native host keeps one: it hands out its public JWK
// and signs what it is given (DER ECDSA over SHA-256, unpadded base64url).
class TestDeviceKey {
public:
    TestDeviceKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
    ~TestDeviceKey() { EVP_PKEY_free(key_); }
    Json jwk() const {
        // Room for an uncompressed P-256 point: one format byte, then 32 bytes of X and 32 of Y.
        // That is why X is cut from offset 1 and Y from offset 33 below.
        unsigned char point[65];
        size_t length = 0;
        EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length);
        const QByteArray p(reinterpret_cast<const char*>(point), qsizetype(length));
        return Json{{"kty", "EC"},
                    {"crv", "P-256"},
                    {"x", toStd(toBase64UrlNoPad(p.mid(1, 32)))},
                    {"y", toStd(toBase64UrlNoPad(p.mid(33, 32)))}};
    }
    // Signs in two passes: with a null buffer OpenSSL reports the largest size the signature can
    // have, then the second call fills the buffer. If the setup or the size query fails, the
    // result is an empty string.
    QString sign(const QByteArray& message) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t length = 0;
        QByteArray der;
        if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) > 0 &&
            EVP_DigestSign(md, nullptr, &length,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           size_t(message.size())) > 0) {
            der.resize(qsizetype(length));
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           size_t(message.size()));
            // A DER ECDSA signature varies in length and may be shorter than the size first
            // reported, so the unused tail is cut off before encoding.
            der.resize(qsizetype(length));
        }
        EVP_MD_CTX_free(md);
        return toBase64UrlNoPad(der);
    }

private:
    EVP_PKEY* key_;
};

}  // namespace

// Anytime access from end to end in one process: the viewer asks, the host's agent accepts
// through signed calls the server verifies, the host shares this X display, the grant arms
// control, and the host shell tells the user who is connected.
class TestHostAnytime : public QObject {
    Q_OBJECT
private slots:
    void viewerReachesTheHostThroughTheAgent();
};

void TestHostAnytime::viewerReachesTheHostThroughTheAgent() {
    TestServerProcess server;
    QVERIFY(server.start());
    const QString base = server.baseUrl().toString();
    const HostPerson owner = signUpPerson(base, QStringLiteral("Hana"));
    TestDeviceKey key;

    // The host channel: everything allowed, the device key's calls, the shell's calls recorded.
    MessengerLink hostLink;
    MethodChannel native(hostLink.nativeEnd(), QString::fromLatin1(app::NativeHost::kChannel));
    QList<QVariantMap> notices;
    int authorized = 0;
    // Each path answers the call, since a caller waiting on the channel would otherwise hang.
    // Methods not named here, and a recorded notice, get a null success.
    native.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        const QVariantMap args = call.arguments.toMap();
        if (call.method == QLatin1String("permissions"))
            return result.success(QVariantMap{{"input", true}, {"screen", true}});
        if (call.method == QLatin1String("host.sign"))
            return result.success(key.sign(args.value("message").toString().toUtf8()));
        if (call.method == QLatin1String("selectDisplay") ||
            call.method == QLatin1String("lockScreen"))
            return result.success(true);
        if (call.method == QLatin1String("authorize")) {
            // Only calls that enable control are counted; a call that turns it off gets the same
            // answer but leaves the count alone.
            if (args.value("enabled").toBool())
                ++authorized;
            return result.success(true);
        }
        if (call.method == QLatin1String("shell.notify"))
            notices.append(args);
        if (call.method == QLatin1String("shell.update"))
            return result.success(QVariantMap{{"hotkey", true}});
        result.success(QVariant());
    });
    app::NativeHost::bind(hostLink.appEnd());
    MessengerLink mediaLink;
    app::WebRTC::resetForTesting();
    auto media = std::make_unique<native::MediaBridgePlugin>(mediaLink.nativeEnd());
    app::WebRTC::setMessenger(mediaLink.appEnd());

    // The public key has to be registered before the agent is enabled, because enabling already
    // makes a signed poll that the server checks against it.
    QCOMPARE(
        callWithToken(
            base, owner.token, "PUT", "/api/unattended/" + owner.deviceId,
            Json{{"enabled", true}, {"control", true}, {"reboot", false}, {"publicKey", key.jwk()}})
            .status,
        200);

    app::MemoryPreferences prefs;
    app::UnattendedAgent::Dependencies deps;
    deps.preferences = &prefs;
    // Doubles as the agent's busy flag: null means free to accept, set means a session is running.
    // It is declared before the agent, whose callbacks refer to it, and so outlives it.
    std::unique_ptr<app::UnattendedHostSession> hostSession;
    app::HostShell& shell = app::HostShell::instance();
    shell.resetForTesting();
    shell.setLanguage(false);
    app::UnattendedAgent agent(
        owner.deviceId, [&]() { return hostSession != nullptr; },
        [&](std::unique_ptr<app::UnattendedHostSession> s) {
            hostSession = std::move(s);
            shell.attach(new app::RemoteSessionShellView(*hostSession->remoteSession()));
        },
        base, deps);
    // Names no display and no approved screens, and turns the clipboard setting on. The poll made
    // here finds no request, as the viewer has not asked yet; it is the first "poll" in the
    // purposes compared below.
    Future<void> enabled =
        startTask(agent.configure(true, std::nullopt, std::nullopt, false, true));
    QVERIFY(waitUntilReady(enabled, 20000));
    QCOMPARE(agent.lastError(), std::optional<QString>());

    app::Api viewerApi(Clock::system(), base);
    viewerApi.setToken(owner.token);
    // The coroutine takes its values as parameters, not captures: parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. The connection is not awaited yet, because it needs the host to accept first.
    Future<std::shared_ptr<app::RemoteSession>> connect = startTask(
        [](app::Api* api, QString device) -> QCoro::Task<std::shared_ptr<app::RemoteSession>> {
            std::unique_ptr<app::RemoteSession> s =
                co_await app::connectUnattended(*api, device, {}, {});
            co_return std::shared_ptr<app::RemoteSession>(std::move(s));
        }(&viewerApi, owner.deviceId));
    // The agent's next poll takes the request.
    QVERIFY(until([&]() {
        const Json st =
            callServer(base, "GET", "/__test/unattended/state?deviceId=" + owner.deviceId).body;
        const Json* list = getArray(st, "requests");
        return list && !list->empty();
    }));
    Future<void> polled = startTask(agent.poll());
    QVERIFY(waitUntilReady(polled, 30000));
    QVERIFY2(hostSession, qPrintable(agent.lastError().value_or(QString())));
    QVERIFY(waitUntilReady(connect, 30000));
    std::shared_ptr<app::RemoteSession> viewer = connect.get();
    QVERIFY(viewer);

    // Every signed call went through the server's verification.
    const Json st =
        callServer(base, "GET", "/__test/unattended/state?deviceId=" + owner.deviceId).body;
    QStringList purposes;
    for (const Json& c : *getArray(st, "agentCalls")) {
        QCOMPARE(getBool(c, "ok"), std::optional<bool>(true));
        purposes << getString(c, "purpose").value_or(QString());
    }
    // One poll from configure, one from the explicit call, then the accept that second poll led
    // to. The exact list also shows that no extra signed call was made up to this point.
    QCOMPARE(purposes, QStringList({"poll", "poll", "accept"}));

    // Borrowed from hostSession, so it must not be used after the reset at the end.
    app::RemoteSession* host = hostSession->remoteSession();
    QVERIFY(until([&]() { return host->connected() && viewer->connected(); }, 30000));
    // The viewer sees the host's screen, and the grant armed control once connected.
    QVERIFY(until([&]() { return viewer->rendererReady(); }, 30000));
    QVERIFY(until([&]() { return host->control() && viewer->control(); }, 15000));
    QCOMPARE(authorized, 1);
    // The grant's control with the clipboard setting on turned the session clipboard on; the
    // viewer hears it from the host.
    QVERIFY(host->unattendedClipboard());
    QVERIFY(host->clipboardSync()->enabled());
    QVERIFY(until([&]() { return viewer->clipboardSync()->peerEnabled(); }, 15000));
    // An anytime session names nobody: the shell says "The other person".
    const QString connectedTitle =
        app::l10nFor(false).hostIsConnected(app::l10nFor(false).theOtherPerson());
    // The notice travels on its own and may come after both sessions connect, so the list is
    // searched repeatedly; notices with other titles are passed over.
    QVERIFY(until([&]() {
        for (const QVariantMap& n : notices)
            if (n.value("title").toString() == connectedTitle)
                return true;
        return false;
    }));

    // The shell's view was built on the host's remote session, so it is detached before that
    // session is destroyed.
    shell.attach(nullptr);
    Future<void> ended = startTask(viewer->end());
    // The wait is bounded and its result is not checked: a slow goodbye delays the teardown but
    // does not fail the test.
    waitUntilReady(ended, 10000);
    viewer->dispose();
    hostSession.reset();
    agent.dispose();
    shell.resetForTesting();
    // The bridge goes after both sessions, which carry their media over it.
    media.reset();
    // The binding is static while hostLink is a local of this test, so it is cleared before the
    // link goes out of scope.
    app::NativeHost::bind(nullptr);
}

QTEST_GUILESS_MAIN(TestHostAnytime)
#include "tst_host_anytime.moc"
