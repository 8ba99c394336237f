/*
 * Exercises the host's vault and device-key calls through a HostHarness whose simulated platform
 * has been given the Secret Service keychain and the OpenSSL device keys. Where storage matters,
 * the tests also read the secret store directly through QtKeychain, so a value is seen both
 * through the host and behind its back. The final test starts this same executable again as a
 * child that cannot reach a session bus, and an environment variable tells the code which of the
 * two runs it is in. The tests that need a store skip themselves when that variable is set.
 */
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <qt6keychain/keychain.h>

#include "native/host/host_keys.h"
#include "native/platform/x11/openssl_device_keys.h"
#include "native/platform/x11/secret_service_keychain.h"
#include "tests/native/host/host_harness.h"
#include "tests/native/host/p256_verify.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// The sim platform with the real secret store and real keys.
std::unique_ptr<platform::Platform> keychainPlatform() {
    auto sim = platform::sim::createSimPlatform();
    sim.platform->keychain = std::make_unique<platform::x11::SecretServiceKeychain>();
    sim.platform->deviceKeys = std::make_unique<platform::x11::OpenSslDeviceKeys>();
    // A member of a local object is not moved implicitly on return, and a unique_ptr cannot be
    // copied, so the std::move is required.
    return std::move(sim.platform);
}

// Turns the asynchronous QtKeychain job into a plain call by running a local event loop until it
// finishes. A missing item and any other failure both give nullopt, while an item with an empty
// value gives an empty array.
std::optional<QByteArray> readItem(const QString& service, const QString& account) {
    QKeychain::ReadPasswordJob job(service);
    // The job lives on the stack, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    job.setKey(account);
    QEventLoop loop;
    // Must be connected before start(): a signal emitted earlier would be lost and the loop would
    // never quit.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.binaryData();
}

// Only the presence of this variable is tested, so the value it is given carries no meaning.
constexpr const char* kChildVariable = "KELVO_VAULT_WITHOUT_STORE";

}  // namespace

// The vault and the device keys on the Secret Service that scripts/test unlocks (gnome-keyring
// inside the test's own D-Bus session).
class TestHostKeychain : public QObject {
    Q_OBJECT
private slots:
    void vaultRoundTrip_data();
    void vaultRoundTrip();
    void vaultLimits();
    void deviceKeySignsVerifiableProofs();
    void noStoreMeansNoSecretsWritten();
};

void TestHostKeychain::vaultRoundTrip_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("ASCII") << "bearer-token";
    // The clef lies outside the basic plane: a surrogate pair in the QString and four bytes in
    // UTF-8.
    QTest::newRow("non-ASCII") << QString::fromUtf8("رمز é 𝄞 ✓");
    // An empty value has to come back as a valid empty string, because an invalid QVariant is how
    // a missing key is reported.
    QTest::newRow("empty") << "";
}

void TestHostKeychain::vaultRoundTrip() {
    if (qEnvironmentVariableIsSet(kChildVariable))
        QSKIP("child run");
    QFETCH(QString, value);
    HostHarness h(keychainPlatform());
    // A random key keeps runs apart, and lets the first read expect that nothing is stored yet.
    const QVariantMap key{{"key", "kelvo.test." + randomUuid()}};
    QVERIFY(!h.call("vault.read", key).response.value.isValid());
    QVariantMap write = key;
    write.insert("value", "first");
    QVERIFY(h.call("vault.write", write).isValue());
    // The second write to the same key must replace "first", not fail or add another item.
    write.insert("value", value);
    QVERIFY(h.call("vault.write", write).isValue());
    QCOMPARE(h.call("vault.read", key).response.value, QVariant(value));
    QCOMPARE(readItem(native::kVaultService, key.value("key").toString()), value.toUtf8());
    QVERIFY(h.call("vault.delete", key).isValue());
    QVERIFY(!h.call("vault.read", key).response.value.isValid());
    QVERIFY(h.call("vault.delete", key).isValue());  // already gone: still no failure
}

void TestHostKeychain::vaultLimits() {
    if (qEnvironmentVariableIsSet(kChildVariable))
        QSKIP("child run");
    HostHarness h(keychainPlatform());
    const QString key = "kelvo.test." + randomUuid();
    // 1024 characters of two UTF-8 bytes each make 2048 bytes. The "x" added below makes 1025
    // characters and 2049 bytes, which must be refused.
    const QString longest = QString::fromUtf8("é").repeated(1024);
    QVERIFY(h.call("vault.write", QVariantMap{{"key", key}, {"value", longest}}).isValue());
    QCOMPARE(h.call("vault.read", QVariantMap{{"key", key}}).response.value, QVariant(longest));
    const HostAnswer tooLong =
        h.call("vault.write", QVariantMap{{"key", key}, {"value", longest + "x"}});
    QVERIFY(tooLong.isNotImplemented());
    // A refused write must leave the earlier value in place, not a shortened or empty one.
    QCOMPARE(h.call("vault.read", QVariantMap{{"key", key}}).response.value, QVariant(longest));
    QVERIFY(h.call("vault.delete", QVariantMap{{"key", key}}).isValue());
}

void TestHostKeychain::deviceKeySignsVerifiableProofs() {
    if (qEnvironmentVariableIsSet(kChildVariable))
        QSKIP("child run");
    HostHarness h(keychainPlatform());
    const QString device = randomUuid();
    const QVariantMap id{{"deviceId", device}};
    // Device ids are accepted in lower case only, and this refusal creates no key, as the failed
    // signing below shows.
    const HostAnswer upper = h.call("host.publicKey", QVariantMap{{"deviceId", device.toUpper()}});
    QVERIFY(upper.isError("HOST_KEY"));
    QCOMPARE(upper.response.message, QString("Invalid device identity"));
    QCOMPARE(
        h.call("host.sign", QVariantMap{{"deviceId", device}, {"message", "x"}}).response.message,
        QString("The device key is unavailable"));

    // The first valid request creates the key pair. The second one below must return the same key,
    // since a new one would change the device's identity.
    const QVariantMap jwk = h.call("host.publicKey", id).response.value.toMap();
    QCOMPARE(jwk.value("kty"), QVariant("EC"));
    QCOMPARE(h.call("host.publicKey", id).response.value.toMap(), jwk);
    // The private key is an item of the secret store, kept apart from the vault's items.
    const QString tag = QString(native::kDeviceKeyTagPrefix) + device;
    // A missing item becomes an empty array here, so the size check fails cleanly instead of
    // reading an empty optional.
    QVERIFY(readItem(native::kDeviceKeyService, tag).value_or(QByteArray()).size() > 32);
    QVERIFY(!readItem(native::kVaultService, tag));

    const QByteArray message = QByteArray(native::kHostProofPrefix) + "\n" + device.toUtf8() +
                               "\n{\"purpose\":\"poll\",\"nonce\":\"5f3a\"}";
    const HostAnswer signature = h.call(
        "host.sign", QVariantMap{{"deviceId", device}, {"message", QString::fromUtf8(message)}});
    QVERIFY(signature.isValue());
    QVERIFY(verifyWithJwk(jwk, message, signature.response.value.toString()));
    // One extra byte must break the signature, which shows that the verifier does not simply
    // accept whatever it is given.
    QVERIFY(!verifyWithJwk(jwk, message + "x", signature.response.value.toString()));

    QVERIFY(h.call("host.deleteKey", id).isValue());
    QVERIFY(!readItem(native::kDeviceKeyService, tag));
    // Signing after the deletion fails as it did at the start: host.sign does not make a new key
    // by itself.
    QCOMPARE(h.call("host.sign",
                    QVariantMap{{"deviceId", device}, {"message", QString::fromUtf8(message)}})
                 .response.message,
             QString("The device key is unavailable"));
}

void TestHostKeychain::noStoreMeansNoSecretsWritten() {
    // Run again in a child without any D-Bus session: the vault must fail, not fall back to a
    // file of its own.
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        HostHarness h(keychainPlatform());
        const HostAnswer w =
            h.call("vault.write", QVariantMap{{"key", "k"}, {"value", "hunter2-secret"}}, 30000);
        QVERIFY(w.isError("VAULT_ERROR"));
        QCOMPARE(w.response.message, QString("Keychain write failed"));
        QVERIFY(h.call("vault.read", QVariantMap{{"key", "k"}}, 30000).isError("VAULT_ERROR"));
        // Returning here also keeps the child from starting a child of its own.
        return;
    }
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildVariable, "1");
    // Nothing listens at this path, so connecting to the session bus fails.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus");
    // HOME and both XDG directories lead into the temporary directory, so a file written to the
    // usual places ends up where the scan below looks.
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    QProcess child;
    child.setProcessEnvironment(env);
    // The function name as argument makes Qt Test run this one test in the child.
    child.start(QCoreApplication::applicationFilePath(), {"noStoreMeansNoSecretsWritten"});
    QVERIFY(child.waitForFinished(60000));
    // A Qt Test program exits with the number of failed tests, so 0 means the child's checks
    // passed. Its output becomes the failure message.
    QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
    QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(!f.readAll().contains("hunter2-secret"), qPrintable(f.fileName()));
    }
}

QTEST_MAIN(TestHostKeychain)
#include "tst_host_keychain.moc"
