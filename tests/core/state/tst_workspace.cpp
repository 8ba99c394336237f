/*
 * Exercises Workspace through start-up, settings, sign-in, onboarding and sign-out, against a real
 * test server process, a scripted raw HTTP server or a port nobody listens on. A test fills the
 * preferences and vault of a Fixture first, then makes the workspace and runs its start-up,
 * because start-up reads both stores. The stores outlive the workspace, so making a second one on
 * the same Fixture plays the next start of the app. Tasks are begun with startTask and waited for
 * with waitUntilReady; a bare isReady check instead asserts that the task ended without any event
 * loop turn.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QDateTime>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/native/secure_vault.h"
#include "app/core/state/preferences.h"
#include "app/core/state/sign_in_dialogs.h"
#include "app/core/state/workspace.h"
#include "app/core/state/workspace_texts.h"
#include "app/core/system_appearance.h"
#include "tests/support/await.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/server_hooks.h"
#include "tests/support/task.h"
#include "tests/support/test_server_process.h"
#include "toolkit/fake_clock.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Shared by newAccount and tokenFor, so a login with this constant works for each account that
// newAccount creates.
const QString kPassword = QStringLiteral("correct horse battery");

// Counts the vault's reads so a test can tell "not read" from "read, found nothing".
class CountingVault final : public SecureVault {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        // Counted before the inner vault is asked, so a read that fails there still counts as a
        // read.
        ++reads;
        co_return co_await inner.read(key);
    }
    QCoro::Task<> write(QString key, QString value) override { co_await inner.write(key, value); }
    QCoro::Task<> remove(QString key) override { co_await inner.remove(key); }
    // Looks into the inner store directly and leaves the counter alone, so an assertion on a
    // stored value does not disturb an assertion on reads.
    std::optional<QString> item(const QString& key) const {
        const auto it = inner.items().constFind(key);
        return it == inner.items().cend() ? std::nullopt : std::optional<QString>(*it);
    }
    // Public so that a test can make the store fail with setFailing in the middle of a run.
    MemorySecureVault inner;
    int reads = 0;
};

// An authenticator code computed here, independently of the server's own code.
QString totp(const QByteArray& key) {
    // The code changes with each 30-second step: second 59 still gives counter 1, second 60 gives
    // 2.
    const quint64 counter = quint64(QDateTime::currentSecsSinceEpoch() / 30);
    unsigned char msg[8];
    // Writes the counter with its highest byte first: i = 0 shifts by 56 bits and i = 7 by none,
    // so counter 1 becomes seven zero bytes followed by 01.
    for (int i = 0; i < 8; ++i)
        msg[i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.constData(), int(key.size()), msg, 8, mac, &len);
    // The low four bits of the last byte choose where the code is cut from. An SHA-1 digest has 20
    // bytes and the offset is at most 15, so o + 3 stays within it.
    const int o = mac[len - 1] & 0x0F;
    // Four bytes are joined with the highest first. The mask drops the top bit, which leaves a
    // 31-bit number and rules out differences between signed and unsigned readings.
    const quint32 v = (quint32(mac[o] & 0x7F) << 24) | (quint32(mac[o + 1]) << 16) |
                      (quint32(mac[o + 2]) << 8) | quint32(mac[o + 3]);
    // Keeps the last six decimal digits and restores leading zeros: a remainder of 1234 becomes
    // "001234".
    return QStringLiteral("%1").arg(v % 1000000, 6, 10, QLatin1Char('0'));
}

// Encodes without the trailing '=' signs. The single byte 0x66 gives "MY": its first five bits are
// 12, an M, and the remaining 110 is widened to 11000, which is 24, a Y.
QString base32(const QByteArray& bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    quint32 buf = 0;
    int bits = 0;
    for (char c : bytes) {
        // The buffer is never cleared. Old bits run off the top of the 32, and since at most four
        // bits are left over from the previous byte, the twelve that matter always fit.
        buf = (buf << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(a[(buf >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // One to four bits may remain; they are moved to the top of a last group of five and filled up
    // with zeros. Input whose length is a multiple of five bytes skips this.
    if (bits)
        out += QLatin1Char(a[(buf << (5 - bits)) & 31]);
    return out;
}

// Port 0 lets the system pick a free port. Closing the listener again leaves a number on which a
// connection is refused, which is how the tests get an unreachable server.
quint16 closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 p = s.serverPort();
    s.close();
    return p;
}

// The stores are shared pointers kept here, so they survive the replacement of ws. The workspace
// holds a plain pointer to clock; clock is declared before ws and is therefore destroyed after it.
struct Fixture {
    FakeClock clock;
    std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
    std::shared_ptr<CountingVault> vault = std::make_shared<CountingVault>();
    std::unique_ptr<Workspace> ws;
    // Adds up the changed signals of each workspace this fixture makes. It is not reset by make,
    // so tests compare it with a value taken earlier.
    int notifications = 0;

    // A second call destroys the earlier workspace once the new one is built, so references
    // returned before are dead from then on. Callers that still have a live one dispose it or stop
    // using it first.
    Workspace& make(std::optional<bool> systemArabic = false) {
        ws = std::make_unique<Workspace>(
            Workspace::Dependencies{&clock, nullptr, prefs, systemArabic, vault});
        // The lambda holds the address of this fixture, so a Fixture must stay where it was
        // created once make has run.
        QObject::connect(ws.get(), &Workspace::changed, [this]() { ++notifications; });
        return *ws;
    }
    // Runs the start-up to its end (the zero-delay wait runs on the fake clock).
    bool initialize() {
        // Start-up mixes delays on the fake clock with replies from a real socket. One flush could
        // come before a delay is even requested, so the loop alternates between moving the clock
        // and serving events.
        auto f = startTask(ws->initialize());
        // Real time, not the fake clock: a start-up that hangs makes the test fail after five
        // seconds instead of blocking the run.
        QDeadlineTimer deadline(5000);
        while (!f.isReady() && !deadline.hasExpired()) {
            clock.flush();
            kelvo::test::waitForEvents(10);
        }
        // Readiness is checked first, so a timed-out task gives false without being asked for its
        // failure.
        return f.isReady() && !apiFailure(f);
    }
};

template <typename T>
std::optional<ApiException> failureOf(const Future<T>& f) {
    // Empty when there is no API failure to report; otherwise the tests read its message, status
    // or code.
    return apiFailure(f);
}

}  // namespace

// One server process serves the whole class, so accounts, sessions and failed logins on it carry
// over from test to test. Tests therefore create accounts of their own, or start a separate server
// when they need to stop it. A slot whose name ends in _data supplies the rows for the slot of the
// same name without the ending.
class TestWorkspace : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void firstStartFollowsTheSystem_data();
    void firstStartFollowsTheSystem();
    void signedOutFlagSkipsTheVault();
    void storedTokenIsRestored();
    void rejectedTokenStartsQuietlySignedOut_data();
    void rejectedTokenStartsQuietlySignedOut();
    void unreachableServerKeepsTheBanner();
    void storedWorkspace_data();
    void storedWorkspace();
    void storedInsecureServerFallsBackToDefault();
    void unreadableVaultStartsSignedOut();
    void needsOnboarding_data();
    void needsOnboarding();

    void runAdmitsOneActionAtATime();
    void runStoresTheFailureText();
    void serverAddresses_data();
    void serverAddresses();
    void serverChangeSignsOutAndReloadsOptions();
    void sessionDefaultsAreStored();

    void loginAndRestoreOnNextStart();
    void restoreThroughTheRealSettingsStore();
    void wrongPasswordAndRateLimit();
    void registerWithEmailCodeAndResend();
    void authenticatorChallenge();
    void challengePreconditions_data();
    void challengePreconditions();
    void forgotAndResetPassword();
    void enrolmentTokenAndCancel();
    void incompleteAnswers_data();
    void incompleteAnswers();
    void failedRestoreAfterSignInLeavesSignedOut();
    void failedVaultWriteSignsInForThisRunOnly();
    void providerFlow();
    void providerAddressIsChecked_data();
    void providerAddressIsChecked();
    void signOutRemovesTokenEverywhere();
    void signOutWhileUnreachableCompletesLocally();
    void onboarding();
    void disposeDropsLateResults();
    void rootViewRoutesIdentityPrompts();

private:
    QString newAccount(Json extra = Json::object());
    QString tokenFor(const QString& email);
    QString lastCode(const QString& email);
    TestServerProcess server_;
    // Filled by initTestCase. The preference and vault keys are built from this exact spelling, so
    // tests must use it unchanged to find what the workspace stored.
    QString base_;
};

// Runs once before the other slots. When it fails, Qt Test runs none of them, so they may rely on
// base_ being set.
void TestWorkspace::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
}

// Creates an account through the server's test hook and returns its address, or an empty string
// when the server refuses. The extra fields are passed on, but email and password are written last
// and win over entries of the same name.
QString TestWorkspace::newAccount(Json extra) {
    // The counter lasts for the whole process, which keeps the addresses distinct on the shared
    // server: ws1, ws2 and so on.
    static int n = 0;
    const QString email = QStringLiteral("ws%1@kelvo.test").arg(++n);
    extra["email"] = toStd(email);
    extra["password"] = toStd(kPassword);
    const auto a = callServer(base_, "POST", "/__test/accounts", extra);
    return a.status == 200 ? email : QString();
}

// Logs in past the workspace, which leaves a real session on the server. The result is empty when
// the answer carries no token.
QString TestWorkspace::tokenFor(const QString& email) {
    const auto a = callServer(base_, "POST", "/api/auth/login",
                              Json{{"email", toStd(email)}, {"password", toStd(kPassword)}});
    return getString(a.body, "token").value_or(QString());
}

// Asks the test hook for the code sent to this address most recently. The address goes into the
// query as it is, so it should hold no characters that need escaping there.
QString TestWorkspace::lastCode(const QString& email) {
    const auto a = callServer(base_, "GET", "/__test/last-code?email=" + email);
    return getString(a.body, "code").value_or(QString());
}

// --- start-up -------------------------------------------------------------------------------

void TestWorkspace::firstStartFollowsTheSystem_data() {
    QTest::addColumn<bool>("systemArabic");
    // An invalid QVariant means that nothing is stored, a third state that a bool column could not
    // express.
    QTest::addColumn<QVariant>("storedArabic");
    QTest::addColumn<bool>("arabic");
    QTest::newRow("arabic system, nothing stored") << true << QVariant() << true;
    QTest::newRow("english system, nothing stored") << false << QVariant() << false;
    QTest::newRow("stored choice wins over the system") << true << QVariant(false) << false;
}

// The system language applies as soon as the workspace is built; a stored choice replaces it
// during start-up. In the last row the workspace is Arabic at first and English afterwards.
void TestWorkspace::firstStartFollowsTheSystem() {
    QFETCH(bool, systemArabic);
    QFETCH(QVariant, storedArabic);
    QFETCH(bool, arabic);
    Fixture f;
    f.prefs->setValue("server", base_);
    if (storedArabic.isValid())
        f.prefs->setValue("arabic", storedArabic);
    Workspace& ws = f.make(systemArabic);
    QCOMPARE(ws.arabic(), systemArabic);  // before the first wait
    QVERIFY(f.initialize());
    QVERIFY(ws.initialized());
    // The whole start-up shows itself as a single change, so views do not redraw through
    // half-loaded states.
    QCOMPARE(f.notifications, 1);
    QCOMPARE(ws.arabic(), arabic);
    QVERIFY(ws.followSystemTheme());
    QVERIFY(!ws.dark());
    QVERIFY(!ws.signedIn());
    QVERIFY(!ws.api().token());
    // Without a signed-out flag the vault has to be asked, even though it turns out to be empty.
    // Compare signedOutFlagSkipsTheVault, where the count stays at 0.
    QCOMPARE(f.vault->reads, 1);
    QVERIFY(!ws.startupError());
    // The sign-in options arrive afterwards.
    QTRY_VERIFY(ws.authOptions().contains("providers"));
    QCOMPARE(ws.authOptions()["providers"], Json::array({"local"}));
}

// The vault does hold a token here, so the zero reads prove that the flag alone decides.
void TestWorkspace::signedOutFlagSkipsTheVault() {
    Fixture f;
    f.prefs->setValue("server", base_);
    f.prefs->setValue(Workspace::signedOutKey(base_), true);
    // The memory vault finishes a write at once. Checking isReady makes sure the token is in place
    // before the workspace starts.
    QVERIFY(startTask(f.vault->write(Workspace::tokenKey(base_), "bt-stale")).isReady());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QCOMPARE(f.vault->reads, 0);
    QVERIFY(!ws.api().token());
    QVERIFY(!ws.signedIn());
}

// Takes a token from a plain login, places it in the vault and expects start-up to turn it into a
// full session without a password.
void TestWorkspace::storedTokenIsRestored() {
    const QString email = newAccount();
    const QString token = tokenFor(email);
    QVERIFY(!token.isEmpty());
    Fixture f;
    f.prefs->setValue("server", base_);
    QVERIFY(startTask(f.vault->write(Workspace::tokenKey(base_), token)).isReady());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QVERIFY(ws.signedIn());
    QCOMPARE(ws.api().token(), token);
    QCOMPARE(getString(*ws.user(), "email"), email);
    QVERIFY(ws.workspaceId());
    QCOMPARE(ws.homeWorkspaceId(), ws.workspaceId());
    QCOMPARE(ws.userId(), getString(*ws.user(), "id"));
    // In the home workspace the API client carries no workspace id, although the workspace itself
    // knows it. The client gets one when another workspace is selected, as storedWorkspace shows.
    QVERIFY(!ws.api().workspaceId());
    QVERIFY(ws.permissions().contains("team.read"));
    QVERIFY(ws.workspaceName().endsWith(QStringLiteral("team")));
}

void TestWorkspace::rejectedTokenStartsQuietlySignedOut_data() {
    QTest::addColumn<int>("status");
    QTest::newRow("401 revoked") << 401;
    QTest::newRow("403 refused") << 403;
}

// A server that answers and refuses the token is treated differently from one that cannot be
// reached: the user is simply signed out and sees no start-up error.
void TestWorkspace::rejectedTokenStartsQuietlySignedOut() {
    QFETCH(int, status);
    RawHttpServer raw;
    QVERIFY(raw.listen());
    raw.answer(RawHttpServer::json(status, "{\"error\":\"Please sign in again.\"}"));
    Fixture f;
    f.prefs->setValue("server", raw.baseUrl());
    QVERIFY(startTask(f.vault->write(Workspace::tokenKey(raw.baseUrl()), "bt-old")).isReady());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QVERIFY(!ws.signedIn());
    QVERIFY(!ws.api().token());
    QVERIFY(!ws.startupError());
    // The token stays: the next start tries it again.
    QCOMPARE(f.vault->item(Workspace::tokenKey(raw.baseUrl())), QStringLiteral("bt-old"));
    // Proves that the token was really tried, and not dropped before any request.
    QVERIFY(raw.requests().first().contains("Authorization: Bearer bt-old"));
}

// Counterpart of the rejected token: here the start-up error is set, while the token and the
// absence of a signed-out flag are kept so that a later start can succeed.
void TestWorkspace::unreachableServerKeepsTheBanner() {
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    Fixture f;
    f.prefs->setValue("server", base);
    QVERIFY(startTask(f.vault->write(Workspace::tokenKey(base), "bt-1")).isReady());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QVERIFY(!ws.signedIn());
    QVERIFY(!ws.api().token());
    QCOMPARE(ws.startupError(), api_text::cannotReach());
    QCOMPARE(f.vault->item(Workspace::tokenKey(base)), QStringLiteral("bt-1"));
    // Absent and false both pass. A true flag would make the next start skip the vault and lose
    // the session.
    QVERIFY(!f.prefs->boolValue(Workspace::signedOutKey(base)).value_or(false));
}

void TestWorkspace::storedWorkspace_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("kept");
    QTest::newRow("second workspace of the user") << "team-b" << true;
    // No test creates this id, so the server does not know it.
    QTest::newRow("workspace that is gone (404)") << "team-gone" << false;
    QTest::newRow("workspace the user left (403)") << "team-other" << false;
}

// A workspace chosen earlier is selected again at start-up if the server still grants it.
// Otherwise the user lands in the home workspace and the stored choice is deleted, without a
// start-up error.
void TestWorkspace::storedWorkspace() {
    QFETCH(QString, stored);
    QFETCH(bool, kept);
    // "team-other" exists, but belongs to someone else.
    newAccount(Json{{"workspaces", Json::array({{{"id", "team-other"}, {"name", "Other"}}})}});
    // The first workspace in the list becomes the home one. Its id is built from the row, for
    // example "home-team-b", so it cannot be confused with the stored id.
    const QString email = newAccount(Json{
        {"workspaces", Json::array({{{"id", toStd("home-" + stored)}, {"name", "Home"}},
                                    {{"id", "team-b"}, {"name", "Team B"}, {"role", "admin"}}})}});
    const QString token = tokenFor(email);
    Fixture f;
    f.prefs->setValue("server", base_);
    QVERIFY(startTask(f.vault->write(Workspace::tokenKey(base_), token)).isReady());
    // The user id is known from the server's answer.
    const QString userId =
        getString(callServer(base_, "POST", "/api/auth/login",
                             Json{{"email", toStd(email)}, {"password", toStd(kPassword)}})
                      .body["user"],
                  "id")
            .value_or(QString());
    // The key combines server and user, so the user id has to be known before the choice can be
    // stored; hence the extra login above.
    const QString key = Workspace::workspaceKey(base_, userId);
    f.prefs->setValue(key, stored);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QVERIFY(ws.signedIn());
    QCOMPARE(ws.homeWorkspaceId(), QStringLiteral("home-") + stored);
    // When kept, the client must carry the id too, or its requests would go to the home workspace
    // while the name shown is Team B.
    if (kept) {
        QCOMPARE(ws.workspaceId(), stored);
        QCOMPARE(ws.api().workspaceId(), stored);
        QCOMPARE(ws.workspaceName(), QStringLiteral("Team B"));
        QCOMPARE(f.prefs->stringValue(key), stored);
    } else {
        QCOMPARE(ws.workspaceId(), QStringLiteral("home-") + stored);
        QVERIFY(!ws.api().workspaceId());
        QVERIFY(!f.prefs->contains(key));
        QVERIFY(!ws.startupError());
    }
}

void TestWorkspace::storedInsecureServerFallsBackToDefault() {
    RawHttpServer raw;
    // This address is reachable on the local machine, so a connection attempt would succeed and be
    // counted. The refusal is thus seen to come from the address check and not from the network.
    QVERIFY(raw.listen(QHostAddress("127.0.0.2")));
    Fixture f;
    f.prefs->setValue("server",
                      raw.baseUrl());  // plain http to a host that is not loopback by name
    QVERIFY(startTask(f.vault->write(Workspace::tokenKey(raw.baseUrl()), "bt-1")).isReady());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QCOMPARE(ws.api().base(), Api::defaultBase());
    QVERIFY(!f.prefs->contains("server"));
    // The token stored for the refused address is not even looked up.
    QCOMPARE(f.vault->reads, 0);
    QVERIFY(!ws.api().token());
    // Gives a late connection the chance to arrive before the count is taken.
    drainEvents();
    QCOMPARE(raw.connections(), 0);
}

// A vault that fails to read is handled like an empty one: start-up completes, signed out and with
// no error shown.
void TestWorkspace::unreadableVaultStartsSignedOut() {
    Fixture f;
    f.prefs->setValue("server", base_);
    f.vault->inner.setFailing(true);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QVERIFY(!ws.signedIn());
    QVERIFY(!ws.startupError());
}

void TestWorkspace::needsOnboarding_data() {
    QTest::addColumn<QString>("value");  // JSON text, empty: absent
    QTest::addColumn<bool>("needs");
    QTest::newRow("absent") << "" << false;
    QTest::newRow("false") << "false" << false;
    QTest::newRow("one") << "1" << false;
    // Of these values the number 0 alone asks for onboarding; an absent field, false and the text
    // "0" do not.
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("text zero") << "\"0\"" << false;
}

void TestWorkspace::needsOnboarding() {
    QFETCH(QString, value);
    QFETCH(bool, needs);
    // The comma belongs to the optional part, so the JSON stays valid when the field is left out.
    // The value 0 gives ,"onboarding_complete":0.
    const QByteArray field =
        value.isEmpty() ? QByteArray() : ",\"onboarding_complete\":" + value.toUtf8();
    RawHttpServer raw;
    QVERIFY(raw.listen());
    // A viewer: the one scripted answer serves every request, and a viewer registers no device.
    raw.answer(RawHttpServer::json(200, "{\"user\":{\"id\":\"u1\",\"role\":\"viewer\"" + field +
                                            "},\"workspace\":{\"id\":\"w1\",\"name\":\"W\"}}"));
    Fixture f;
    f.prefs->setValue("server", raw.baseUrl());
    QVERIFY(startTask(f.vault->write(Workspace::tokenKey(raw.baseUrl()), "bt")).isReady());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QVERIFY(ws.signedIn());
    QCOMPARE(ws.needsOnboarding(), needs);
}

// --- run and settings -----------------------------------------------------------------------

void TestWorkspace::runAdmitsOneActionAtATime() {
    Fixture f;
    Workspace& ws = f.make();
    // Holds the first action open until the test releases it, which makes the overlap certain
    // without timing.
    Promise<void> release;
    int started = 0;
    auto first = startTask(ws.run([&]() -> QCoro::Task<> {
        ++started;
        co_await release.future();
    }));
    QVERIFY(ws.busy());
    auto second = startTask(ws.run([&]() -> QCoro::Task<> {
        ++started;
        co_return;
    }));
    QVERIFY(second.isReady());
    QCOMPARE(second.get(), false);
    QCOMPARE(started, 1);
    // Resuming happens inside resolve, so the first action is finished on the next line without an
    // event loop turn.
    release.resolve();
    QVERIFY(first.isReady());
    QCOMPARE(first.get(), true);
    QVERIFY(!ws.busy());
    QVERIFY(!ws.lastError());
}

void TestWorkspace::runStoresTheFailureText() {
    Fixture f;
    Workspace& ws = f.make();
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself and not travel through the task.
    auto r = startTask(ws.run([]() -> QCoro::Task<> {
        throw ApiException(QStringLiteral("Device not found."), 404);
        co_return;
    }));
    QVERIFY(r.isReady());
    QCOMPARE(r.get(), false);
    QCOMPARE(ws.lastError(), QStringLiteral("Device not found."));
    QVERIFY(!ws.busy());
    // The next run clears it.
    auto ok = startTask(ws.run([]() -> QCoro::Task<> { co_return; }));
    QCOMPARE(ok.get(), true);
    QVERIFY(!ws.lastError());
}

void TestWorkspace::serverAddresses_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("stored");  // empty: refused
    // The fixed part has 19 characters, so the padding has 231 and the full address exactly 250,
    // the longest one accepted.
    const QString pad =
        QString(250 - QStringLiteral("http://127.0.0.1:9/").size(), QLatin1Char('p'));
    QTest::newRow("spaces and trailing slashes") << "  http://127.0.0.1:9//  "
                                                 << "http://127.0.0.1:9";
    QTest::newRow("https anywhere") << "https://kelvo.invalid:8443/"
                                    << "https://kelvo.invalid:8443";
    QTest::newRow("localhost") << "http://localhost:9"
                               << "http://localhost:9";
    QTest::newRow("ipv6 loopback") << "http://[::1]:9"
                                   << "http://[::1]:9";
    QTest::newRow("250 characters") << "http://127.0.0.1:9/" + pad << "http://127.0.0.1:9/" + pad;
    QTest::newRow("251 characters") << "http://127.0.0.1:9/" + pad + "p"
                                    << "";
    // One space plus 250 characters makes 251. The refusal shows that the length is measured
    // before the spaces are trimmed.
    QTest::newRow("251 with spaces that trimming would drop") << " http://127.0.0.1:9/" + pad << "";
    QTest::newRow("credentials") << "https://ann:pw@kelvo.invalid"
                                 << "";
    QTest::newRow("user name only") << "https://ann@kelvo.invalid"
                                    << "";
    QTest::newRow("query") << "https://kelvo.invalid/?a=1"
                           << "";
    // An empty query is still a query, so the question mark alone is enough for a refusal.
    QTest::newRow("bare question mark") << "https://kelvo.invalid?"
                                        << "";
    QTest::newRow("fragment") << "https://kelvo.invalid/#x"
                              << "";
    // Plain http is accepted for loopback addresses in the rows above; any other host needs https.
    QTest::newRow("plain http to another host") << "http://192.168.1.10:8080"
                                                << "";
    QTest::newRow("other scheme") << "ftp://kelvo.invalid"
                                  << "";
    QTest::newRow("no host") << "https://"
                             << "";
    QTest::newRow("not an address") << "kelvo"
                                    << "";
}

// Sends theme, language and address in one call. A refused address fails the call with status 400
// but must leave the other two applied and stored.
void TestWorkspace::serverAddresses() {
    QFETCH(QString, address);
    QFETCH(QString, stored);
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    // Taken after start-up, so the later comparison sees only signals caused by the settings call
    // or after it.
    const int before = f.notifications;
    auto r = startTask(ws.settings({true, true, false, address}));
    QVERIFY(waitUntilReady(r));
    // The theme and language of the same call are applied and shown either way.
    QVERIFY(ws.arabic());
    QVERIFY(ws.dark());
    QCOMPARE(f.prefs->boolValue("dark"), std::optional<bool>(true));
    QVERIFY(f.notifications > before);
    if (stored.isEmpty()) {
        const auto e = failureOf(r);
        QVERIFY(e);
        QCOMPARE(e->message(), workspace_text::badServerAddress());
        QCOMPARE(e->status(), 400);
        // A refused address changes neither the running client nor the stored preference.
        QCOMPARE(ws.api().base(), base_);
        QCOMPARE(f.prefs->stringValue("server"), base_);
    } else {
        QVERIFY(!failureOf(r));
        QCOMPARE(ws.api().base(), stored);
        QCOMPARE(f.prefs->stringValue("server"), stored);
    }
}

void TestWorkspace::serverChangeSignsOutAndReloadsOptions() {
    const QString email = newAccount();
    Fixture f;
    // Starting at a closed port leaves the sign-in options empty, so options seen later must come
    // from the server chosen afterwards.
    f.prefs->setValue("server", QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QVERIFY(ws.authOptions().empty());  // nobody answered
    // Signed in on the test server, then moved to the same server by another spelling.
    auto moved = startTask(ws.settings({std::nullopt, std::nullopt, false, base_ + "/"}));
    QVERIFY(waitUntilReady(moved));
    QVERIFY(!failureOf(moved));
    auto in = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(in));
    QVERIFY(ws.signedIn());
    QTRY_VERIFY(!ws.authOptions().empty());
    // The same process under another name. Addresses are compared as text, so this counts as
    // another server and ends the session.
    const QString localhost = QStringLiteral("http://localhost:%1").arg(server_.port());
    auto change = startTask(ws.settings({std::nullopt, std::nullopt, false, localhost}));
    QVERIFY(waitUntilReady(change));
    QVERIFY(!failureOf(change));
    QVERIFY(!ws.signedIn());
    QVERIFY(!ws.api().token());
    // The clean-up must use the key of the old address; the client has already moved to the new
    // one when this is checked.
    QVERIFY(!f.vault->item(Workspace::tokenKey(base_)));
    QCOMPARE(f.prefs->boolValue(Workspace::signedOutKey(base_)), std::optional<bool>(true));
    QCOMPARE(ws.api().base(), localhost);
    // The old server was told as well: its own count shows that no session is left.
    QCOMPARE(getInt(callServer(base_, "GET", "/__test/sessions?email=" + email).body, "count"), 0);
    QTRY_VERIFY(ws.authOptions().contains("providers"));
}

// Session defaults that were never stored fall back to built-in values, and each setter writes its
// preference at once.
void TestWorkspace::sessionDefaultsAreStored() {
    Fixture f;
    f.prefs->setValue("session.fill.portrait", false);
    Workspace& ws = f.make();
    f.prefs->setValue("server", base_);
    QVERIFY(f.initialize());
    QVERIFY(!ws.touchpadMode());
    QCOMPARE(ws.fillPortrait(), std::optional<bool>(false));
    // Empty means that no choice was made for landscape, which differs from the stored false for
    // portrait.
    QVERIFY(!ws.fillLandscape());
    QVERIFY(ws.autoRemoteKeyboard());
    const int before = f.notifications;
    ws.setTouchpadMode(true);
    ws.setSessionFit(true, true);
    ws.setAutoRemoteKeyboard(false);
    // These setters store their value without a changed signal, so the count must not move.
    QCOMPARE(f.notifications, before);
    QCOMPARE(f.prefs->boolValue("session.touchpad"), std::optional<bool>(true));
    QCOMPARE(f.prefs->boolValue("session.fill.landscape"), std::optional<bool>(true));
    QCOMPARE(f.prefs->boolValue("session.keyboard.auto"), std::optional<bool>(false));
    QCOMPARE(ws.fillLandscape(), std::optional<bool>(true));
}

// --- sign-in flows --------------------------------------------------------------------------

void TestWorkspace::loginAndRestoreOnNextStart() {
    TestServerProcess demo({QStringLiteral("--demo")});
    QVERIFY(demo.start());
    // The demo server prints one extra line of the form "demo: address password", which the test
    // splits at the spaces to get its login.
    QCOMPARE(demo.extraLines().size(), 1);
    const QStringList parts = demo.extraLines().first().split(QLatin1Char(' '));
    QCOMPARE(parts.size(), 3);
    QCOMPARE(parts[0], QStringLiteral("demo:"));
    const QString base = demo.baseUrl().toString();

    Fixture f;
    f.prefs->setValue("server", base);
    {
        Workspace& ws = f.make();
        QVERIFY(f.initialize());
        auto in = startTask(ws.signIn({parts[1], parts[2], std::nullopt, std::nullopt}));
        QVERIFY(waitUntilReady(in));
        QVERIFY2(!failureOf(in), qPrintable(failureOf(in) ? failureOf(in)->message() : QString()));
        QVERIFY(ws.signedIn());
        QVERIFY(!ws.pendingAuthentication());
        QCOMPARE(f.vault->item(Workspace::tokenKey(base)), ws.api().token());
        // Signing in stores an explicit false and does not merely remove the flag.
        QCOMPARE(f.prefs->boolValue(Workspace::signedOutKey(base)), std::optional<bool>(false));
        QVERIFY(ws.workspaceId());
        // Ends the first workspace before make replaces it, as closing the app would.
        ws.dispose();
    }
    // The next start: the same preferences and vault, a new workspace.
    f.vault->reads = 0;
    Workspace& next = f.make();
    QVERIFY(f.initialize());
    // The false flag sends the next start to the vault, where a single read finds the token.
    QCOMPARE(f.vault->reads, 1);
    QVERIFY(next.signedIn());
    QCOMPARE(getString(*next.user(), "email"), parts[1]);
    QVERIFY(!next.startupError());
}

void TestWorkspace::restoreThroughTheRealSettingsStore() {
    // As the app runs: QSettings on disk (keys hold the server address, slashes and all) and
    // one vault that outlives the first workspace.
    QTemporaryDir config;
    // On Linux, QSettings places its files below this directory. It must be set before the first
    // settings object exists, or the test would touch the user's own configuration.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("kelvo-test"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_workspace"));
    const QString email = newAccount();
    auto vault = std::make_shared<MemorySecureVault>();
    FakeClock clock;
    {
        auto prefs = std::make_shared<SettingsPreferences>();
        prefs->setValue("server", base_);
        Workspace ws({&clock, nullptr, prefs, false, vault});
        auto init = startTask(ws.initialize());
        clock.flush();
        QVERIFY(waitUntilReady(init));
        auto in = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
        QVERIFY(waitUntilReady(in));
        QVERIFY(ws.signedIn());
        ws.dispose();
    }
    // A fresh object on the same store, after the first workspace has gone, so the values must
    // have passed through the settings and not through a shared pointer.
    auto prefs = std::make_shared<SettingsPreferences>();
    QCOMPARE(prefs->boolValue(Workspace::signedOutKey(base_)), std::optional<bool>(false));
    // A key that differs by one final character must not match, which shows that the whole address
    // takes part in the key.
    QVERIFY(!prefs->contains(Workspace::signedOutKey(base_ + "1")));
    Workspace next({&clock, nullptr, prefs, false, vault});
    auto init = startTask(next.initialize());
    // The same loop as in Fixture::initialize, repeated because this test builds its workspaces by
    // hand on the real preferences.
    QDeadlineTimer deadline(5000);
    while (!init.isReady() && !deadline.hasExpired()) {
        clock.flush();
        kelvo::test::waitForEvents(10);
    }
    QVERIFY(init.isReady());
    QVERIFY(next.signedIn());
    QCOMPARE(getString(*next.user(), "email"), email);
}

void TestWorkspace::wrongPasswordAndRateLimit() {
    const QString email = newAccount();
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    // Five failures use up the allowance, so the sixth attempt is refused even with the right
    // password. The account belongs to this test, so no other login depends on it.
    for (int i = 0; i < 5; ++i) {
        // Going through run turns the failure into lastError. The attempt after the loop calls
        // signIn directly, which keeps the exception and its status readable.
        auto r = startTask(ws.run([&]() { return ws.signIn({email, "wrong password!", {}, {}}); }));
        QVERIFY(waitUntilReady(r));
        QCOMPARE(r.get(), false);
        QCOMPARE(ws.lastError(), QStringLiteral("The email or password is incorrect."));
    }
    auto limited = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(limited));
    const auto e = failureOf(limited);
    QVERIFY(e);
    QVERIFY(e->message().startsWith(QStringLiteral("Rate limit exceeded")));
    QCOMPARE(e->status(), 429);
    QVERIFY(!ws.signedIn());
}

void TestWorkspace::registerWithEmailCodeAndResend() {
    // Created without newAccount because the invitation in the answer is needed, and newAccount
    // returns just the address.
    const auto owner =
        callServer(base_, "POST", "/__test/accounts",
                   Json{{"email", "inviter@kelvo.test"}, {"password", toStd(kPassword)}});
    const QString invitation = getString(owner.body, "invitation").value_or(QString());
    QVERIFY(!invitation.isEmpty());
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make(true);
    QVERIFY(f.initialize());
    const QString email = QStringLiteral("new.user@kelvo.test");
    // A name and an invitation are given here, and the call registers a new account. The logins
    // elsewhere leave both empty.
    auto reg = startTask(ws.signIn({email, kPassword, QStringLiteral("Nour"), invitation}));
    QVERIFY(waitUntilReady(reg));
    QVERIFY(!failureOf(reg));
    QVERIFY(!ws.signedIn());
    QVERIFY(ws.pendingAuthentication());
    QCOMPARE(getBool(*ws.pendingAuthentication(), "verificationRequired"), true);
    QVERIFY(!ws.api().token());
    const QString firstCode = lastCode(email);
    QCOMPARE(firstCode.size(), 6);

    // Swaps to another constant if the real code happens to be the first one, so the attempt is
    // wrong in every case.
    auto wrong = startTask(ws.verifyEmail(firstCode == "000000" ? "111111" : "000000"));
    QVERIFY(waitUntilReady(wrong));
    QCOMPARE(failureOf(wrong)->message(), QStringLiteral("The code is incorrect or has expired."));

    // A copy, because resending replaces the pending challenge.
    const Json before = *ws.pendingAuthentication();
    auto resend = startTask(ws.resendCode());
    QVERIFY(waitUntilReady(resend));
    QVERIFY(!failureOf(resend));
    QVERIFY(getString(*ws.pendingAuthentication(), "challengeId") !=
            getString(before, "challengeId"));
    // Read again after the resend: the verification must go with the new challenge, so the first
    // code is no longer the one to use.
    const QString code = lastCode(email);

    auto verify = startTask(ws.verifyEmail(code));
    QVERIFY(waitUntilReady(verify));
    QVERIFY2(!failureOf(verify), qPrintable(failureOf(verify) ? failureOf(verify)->message() : ""));
    QVERIFY(ws.signedIn());
    QCOMPARE(getString(*ws.user(), "name"), QStringLiteral("Nour"));
    // Joined the inviting team, whose role is technician there.
    QCOMPARE(getString(*ws.user(), "role"), QStringLiteral("technician"));
    QVERIFY(ws.needsOnboarding());
}

void TestWorkspace::authenticatorChallenge() {
    // Twenty bytes are 160 bits, which base32 turns into exactly 32 characters with nothing left
    // over.
    const QByteArray key = secureRandomBytes(20);
    // The server receives the key as text, while the test computes the code from the raw bytes.
    // The login succeeds only if both sides arrive at the same key.
    const QString email = newAccount(Json{{"totp", toStd(base32(key))}});
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    auto login = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(login));
    QVERIFY(!failureOf(login));
    QCOMPARE(getBool(*ws.pendingAuthentication(), "mfaRequired"), true);
    // The password alone yields a challenge; there is no token until the authenticator code is
    // accepted.
    QVERIFY(!ws.api().token());
    QVERIFY(!ws.signedIn());
    auto verify = startTask(ws.verifyAuthenticator(totp(key)));
    QVERIFY(waitUntilReady(verify));
    QVERIFY(!failureOf(verify));
    QVERIFY(ws.signedIn());
    QVERIFY(!ws.pendingAuthentication());
}

void TestWorkspace::challengePreconditions_data() {
    QTest::addColumn<QString>("pending");  // "", "email" or "mfa"
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("message");
    const QString again = workspace_text::startSignInAgain();
    QTest::newRow("authenticator code while an e-mail code is pending") << "email"
                                                                        << "mfa" << again;
    QTest::newRow("authenticator code without challenge") << ""
                                                          << "mfa" << again;
    QTest::newRow("e-mail code without challenge") << ""
                                                   << "email" << again;
    QTest::newRow("resend without challenge") << ""
                                              << "resend" << again;
    QTest::newRow("reset without challenge") << ""
                                             << "reset" << workspace_text::startResetAgain();
}

// Each operation needs a challenge of its own kind. With none, or with the wrong one, it fails
// locally with status 400 and sends nothing.
void TestWorkspace::challengePreconditions() {
    QFETCH(QString, pending);
    QFETCH(QString, operation);
    QFETCH(QString, message);
    RawHttpServer raw;
    QVERIFY(raw.listen());
    raw.answer(RawHttpServer::json(200, "{}"));
    Fixture f;
    f.prefs->setValue("server", raw.baseUrl());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    // Start-up requests the options in the background. Waiting for that request keeps it from
    // being counted as one sent by the operation.
    QTRY_COMPARE(raw.requests().size(), 1);  // the sign-in options
    // The queued answer serves the next request, the login. Later requests get the standing empty
    // object again.
    if (pending == QLatin1String("email"))
        raw.queue({RawHttpServer::json(
            200,
            "{\"verificationRequired\":true,\"challengeId\":\"c1\",\"challengeSecret\":\"s1\"}")});
    const int sentBefore = raw.requests().size();
    if (!pending.isEmpty()) {
        auto in = startTask(ws.signIn({"a@b.c", kPassword, std::nullopt, std::nullopt}));
        QVERIFY(waitUntilReady(in));
        QVERIFY(ws.pendingAuthentication());
    }
    const int sent = raw.requests().size();
    Future<void> r = operation == "mfa"      ? startTask(ws.verifyAuthenticator("123456"))
                     : operation == "email"  ? startTask(ws.verifyEmail("123456"))
                     : operation == "resend" ? startTask(ws.resendCode())
                                             : startTask(ws.resetPassword("123456", kPassword));
    QVERIFY(r.isReady());  // refused before any request
    const auto e = failureOf(r);
    QVERIFY(e);
    QCOMPARE(e->message(), message);
    QCOMPARE(e->status(), 400);
    // A request sent late would arrive here and break the comparison that follows.
    drainEvents();
    QCOMPARE(raw.requests().size(), sent);
    QVERIFY(sent >= sentBefore);
}

// forgotPassword leaves a pending challenge that resetPassword needs, so the two must run in this
// order on the same workspace. Resetting clears the challenge but does not sign in.
void TestWorkspace::forgotAndResetPassword() {
    const QString email = newAccount();
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    auto forgot = startTask(ws.forgotPassword(email));
    QVERIFY(waitUntilReady(forgot));
    QCOMPARE(getString(*ws.pendingAuthentication(), "purpose"), QStringLiteral("reset_password"));
    const QString newPassword = QStringLiteral("a brand new password");
    auto reset = startTask(ws.resetPassword(lastCode(email), newPassword));
    QVERIFY(waitUntilReady(reset));
    QVERIFY(!failureOf(reset));
    QVERIFY(!ws.pendingAuthentication());
    // The old password has to stop working; a login with the new one alone would not show that.
    auto old = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(old));
    QVERIFY(failureOf(old));
    auto fresh = startTask(ws.signIn({email, newPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(fresh));
    QVERIFY(!failureOf(fresh));
    QVERIFY(ws.signedIn());
}

void TestWorkspace::enrolmentTokenAndCancel() {
    const QString email = newAccount(Json{{"enrollmentRequired", true}});
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    auto login = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(login));
    QVERIFY(!failureOf(login));
    QVERIFY(!ws.signedIn());
    // The client holds a token here although signedIn is false, so code must not take a token as
    // proof of a session.
    QVERIFY(ws.api().token());
    QCOMPARE(ws.api().token(), getString(*ws.pendingAuthentication(), "enrollmentToken"));
    QVERIFY(ws.api().token()->startsWith("et-"));
    // The enrolment token is not a sign-in: it opens no profile.
    auto me = startTask(ws.api().request("GET", "/api/me"));
    QVERIFY(waitUntilReady(me));
    // The server refuses this token for the profile, which confirms that it serves enrolment
    // alone.
    QCOMPARE(failureOf(me)->status(), 401);
    ws.cancelEnrollment();
    QVERIFY(!ws.api().token());
    QVERIFY(!ws.pendingAuthentication());
}

void TestWorkspace::incompleteAnswers_data() {
    QTest::addColumn<QString>("answer");
    QTest::newRow("token without user") << "{\"token\":\"bt-1\"}";
    QTest::newRow("user without token") << "{\"user\":{\"id\":\"u1\"}}";
    QTest::newRow("token that is not text") << "{\"token\":5,\"user\":{}}";
    QTest::newRow("challenge flag that is not true") << "{\"mfaRequired\":1}";
    QTest::newRow("empty") << "{}";
}

// Feeds the answer straight to acceptAuthentication, so neither a server nor start-up is needed.
// The refusal comes at once and leaves no token behind.
void TestWorkspace::incompleteAnswers() {
    QFETCH(QString, answer);
    Fixture f;
    Workspace& ws = f.make();
    auto r = startTask(ws.acceptAuthentication(*parseJson(answer.toUtf8())));
    QVERIFY(r.isReady());
    const auto e = failureOf(r);
    QVERIFY(e);
    QCOMPARE(e->message(), workspace_text::incompleteSignIn());
    // 502 marks the server's answer as the problem, while 400 in challengePreconditions marks the
    // call itself.
    QCOMPARE(e->status(), 502);
    QVERIFY(!ws.api().token());
    QVERIFY(!ws.signedIn());
}

void TestWorkspace::failedRestoreAfterSignInLeavesSignedOut() {
    RawHttpServer raw;
    QVERIFY(raw.listen());
    raw.answer(RawHttpServer::json(200, "{}"));
    Fixture f;
    f.prefs->setValue("server", raw.baseUrl());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    QTRY_COMPARE(raw.requests().size(), 1);  // the sign-in options
    // The order matters: the first answer serves the login, the second the profile request that
    // follows it. The login thus succeeds and the restore after it fails.
    raw.queue({RawHttpServer::json(200, "{\"token\":\"bt-9\",\"user\":{\"id\":\"u9\"}}"),
               RawHttpServer::json(500, "{\"error\":\"Profile service is down.\"}")});
    auto r = startTask(ws.run([&]() { return ws.signIn({"a@b.c", kPassword, {}, {}}); }));
    QVERIFY(waitUntilReady(r));
    QCOMPARE(r.get(), false);
    QCOMPARE(ws.lastError(), QStringLiteral("Profile service is down."));
    // All traces of the half-finished sign-in are taken back in memory, while the stored token is
    // kept.
    QVERIFY(!ws.signedIn());
    QVERIFY(!ws.user());
    QVERIFY(!ws.api().token());
    QVERIFY(!ws.workspaceId());
    // The token was stored before the restore: the next start tries it.
    QCOMPARE(f.vault->item(Workspace::tokenKey(raw.baseUrl())), QStringLiteral("bt-9"));
    QCOMPARE(f.prefs->boolValue(Workspace::signedOutKey(raw.baseUrl())),
             std::optional<bool>(false));
}

void TestWorkspace::failedVaultWriteSignsInForThisRunOnly() {
    const QString email = newAccount();
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    // Switched on after start-up, so the failure hits the storing of the token and not the first
    // read.
    f.vault->inner.setFailing(true);
    auto in = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(in));
    QVERIFY(!failureOf(in));
    QVERIFY(ws.signedIn());
    // The vault holds no token, so the flag tells the next start not to look for one. The current
    // session goes on regardless.
    QCOMPARE(f.prefs->boolValue(Workspace::signedOutKey(base_)), std::optional<bool>(true));
}

void TestWorkspace::providerFlow() {
    const QString email = newAccount();
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    auto start = startTask(ws.startProvider("local"));
    QVERIFY(waitUntilReady(start));
    QVERIFY(!failureOf(start));
    // This answer is passed back to pollProvider and cancelProvider unchanged, since it identifies
    // the request on the server.
    const Json request = start.get();
    const QString address = getString(request, "authorizationUrl").value_or(QString());
    QVERIFY(address.startsWith(base_ + "/api/auth/oauth/continue/"));

    auto pending = startTask(ws.pollProvider(request));
    QVERIFY(waitUntilReady(pending));
    // False means that the user has not finished in the browser yet. It is no failure, so a caller
    // can go on polling.
    QCOMPARE(pending.get(), false);
    QVERIFY(!ws.signedIn());

    // The browser step, as the user's browser would post it.
    QNetworkAccessManager nam;
    QNetworkRequest post{QUrl(address)};
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // The body is form-encoded by hand; without the encoding, the '@' and the spaces in the
    // password would not be sent in proper form.
    std::unique_ptr<QNetworkReply> page(
        nam.post(post, "email=" + QUrl::toPercentEncoding(email) +
                           "&password=" + QUrl::toPercentEncoding(kPassword)));
    QSignalSpy done(page.get(), &QNetworkReply::finished);
    QVERIFY(done.wait(5000));
    QCOMPARE(page->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);

    auto finished = startTask(ws.pollProvider(request));
    QVERIFY(waitUntilReady(finished));
    QCOMPARE(finished.get(), true);
    QVERIFY(ws.signedIn());
    QCOMPARE(getString(*ws.user(), "email"), email);

    // A cancelled request is gone on the server, and cancel itself never fails.
    auto other = startTask(ws.startProvider("local"));
    QVERIFY(waitUntilReady(other));
    auto cancel = startTask(ws.cancelProvider(other.get()));
    QVERIFY(waitUntilReady(cancel));
    QVERIFY(!failureOf(cancel));
    auto gone = startTask(ws.pollProvider(other.get()));
    QVERIFY(waitUntilReady(gone));
    // Polling a cancelled request fails with 404, in contrast to the plain false of one that is
    // still open.
    QCOMPARE(failureOf(gone)->status(), 404);
    auto again = startTask(ws.cancelProvider(Json{{"pollId", "nope"}}));
    QVERIFY(waitUntilReady(again));
    QVERIFY(!failureOf(again));
}

void TestWorkspace::providerAddressIsChecked_data() {
    QTest::addColumn<QString>("address");  // "{base}" stands for the server's own origin
    QTest::addColumn<bool>("ok");
    QTest::newRow("own continue page") << "{base}/api/auth/oauth/continue/p1" << true;
    QTest::newRow("another host") << "http://127.0.0.2:{port}/api/auth/oauth/continue/p1" << false;
    QTest::newRow("another port") << "http://127.0.0.1:1/api/auth/oauth/continue/p1" << false;
    QTest::newRow("another scheme")
        << "https://127.0.0.1:{port}/api/auth/oauth/continue/p1" << false;
    // The expected path occurs in this address but not at its start, so looking for it anywhere in
    // the text would wrongly accept the row.
    QTest::newRow("path outside the continue pages")
        << "{base}/phish/api/auth/oauth/continue/" << false;
    QTest::newRow("not http") << "javascript:alert(1)" << false;
    QTest::newRow("missing") << "" << false;
}

// The address to open comes from the server's answer. It is accepted when scheme, host, port and
// the beginning of the path all fit the server in use, and refused with status 502 otherwise.
void TestWorkspace::providerAddressIsChecked() {
    QFETCH(QString, address);
    QFETCH(bool, ok);
    RawHttpServer raw;
    QVERIFY(raw.listen());
    // The port is known only after listen, so the rows hold placeholders that are filled in here.
    address.replace("{base}", raw.baseUrl()).replace("{port}", QString::number(raw.port()));
    Json answer{{"pollId", "p1"}, {"pollSecret", "s1"}};
    if (!address.isEmpty())
        answer["authorizationUrl"] = toStd(address);
    raw.answer(RawHttpServer::json(200, toJsonBytes(answer)));
    Fixture f;
    f.prefs->setValue("server", raw.baseUrl());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    // With the options request already counted, before is 1 and names the position of the request
    // that startProvider sends next.
    QTRY_COMPARE(raw.requests().size(), 1);  // the sign-in options
    const int before = raw.requests().size();
    auto r = startTask(ws.startProvider("local", "TEAM1"));
    QVERIFY(waitUntilReady(r));
    // value gives an empty array if no such request arrived, so the check below fails cleanly and
    // nothing is read out of range.
    const QByteArray sent = raw.requests().value(before);
    // Compares exact bytes, so the order of the fields matters. The locale is "en" because make
    // was called without Arabic, and the device name ties the test to Linux.
    QVERIFY(
        sent.endsWith("{\"provider\":\"local\",\"client\":\"native\",\"device\":\"Kelvo on linux\","
                      "\"locale\":\"en\",\"invitation\":\"TEAM1\"}"));
    if (ok) {
        QVERIFY(!failureOf(r));
        QCOMPARE(getString(r.get(), "pollId"), QStringLiteral("p1"));
    } else {
        const auto e = failureOf(r);
        QVERIFY(e);
        QCOMPARE(e->message(), workspace_text::unexpectedSignInAddress());
        QCOMPARE(e->status(), 502);
    }
}

void TestWorkspace::signOutRemovesTokenEverywhere() {
    const QString email = newAccount();
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    auto in = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(in));
    QVERIFY(ws.signedIn());
    QCOMPARE(getInt(callServer(base_, "GET", "/__test/sessions?email=" + email).body, "count"), 1);
    // Moves away from the first page so that the return to 0 below is a visible effect of signing
    // out.
    ws.setPageIndex(3);
    auto out = startTask(ws.signOut());
    QVERIFY(waitUntilReady(out));
    QVERIFY(!failureOf(out));
    QVERIFY(!ws.signedIn());
    QVERIFY(!ws.api().token());
    QVERIFY(!ws.workspaceId());
    QVERIFY(!ws.userId());
    QVERIFY(ws.permissions().isEmpty());
    QCOMPARE(ws.pageIndex(), 0);
    QVERIFY(!ws.lastError());
    QVERIFY(!f.vault->item(Workspace::tokenKey(base_)));
    QCOMPARE(f.prefs->boolValue(Workspace::signedOutKey(base_)), std::optional<bool>(true));
    // Asked from the server itself. Together with the count of 1 before, it shows that signing out
    // ended the session there and not just locally.
    QCOMPARE(getInt(callServer(base_, "GET", "/__test/sessions?email=" + email).body, "count"), 0);
    // And the next start stays signed out without reading the vault.
    f.vault->reads = 0;
    // Destroys the workspace that ws refers to; only next may be used from here on.
    Workspace& next = f.make();
    QVERIFY(f.initialize());
    QCOMPARE(f.vault->reads, 0);
    QVERIFY(!next.signedIn());
}

void TestWorkspace::signOutWhileUnreachableCompletesLocally() {
    // A process of its own, since this test stops it and the shared server is needed by the
    // others.
    auto own = std::make_unique<TestServerProcess>();
    QVERIFY(own->start());
    const QString base = own->baseUrl().toString();
    QVERIFY(callServer(base, "POST", "/__test/accounts",
                       Json{{"email", "gone@kelvo.test"}, {"password", toStd(kPassword)}})
                .status == 200);
    Fixture f;
    f.prefs->setValue("server", base);
    Workspace& ws = f.make(true);
    QVERIFY(f.initialize());
    auto in = startTask(ws.signIn({"gone@kelvo.test", kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(in));
    QVERIFY(ws.signedIn());
    own.reset();  // the server goes away
    auto out = startTask(ws.signOut());
    QVERIFY(waitUntilReady(out));
    // An unreachable server does not make signing out fail. The token is removed locally, and the
    // missing confirmation is reported through lastError.
    QVERIFY(!failureOf(out));
    QVERIFY(!ws.signedIn());
    QVERIFY(!f.vault->item(Workspace::tokenKey(base)));
    // The argument asks for the Arabic wording, which matches the make(true) above.
    QCOMPARE(ws.lastError(), workspace_text::signOutUnconfirmed(true));
}

void TestWorkspace::onboarding() {
    // The number 0 is the value that needsOnboarding recognises as unfinished.
    const QString email = newAccount(Json{{"onboardingComplete", 0}});
    Fixture f;
    f.prefs->setValue("server", base_);
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    auto in = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(in));
    QVERIFY(ws.needsOnboarding());
    // The checks below find the second value as the user's name and the third as the workspace's
    // name.
    auto done = startTask(ws.completeOnboarding({"Studio Mac", "Ann Lee", "Lee Support"}));
    QVERIFY(waitUntilReady(done));
    QVERIFY(!failureOf(done));
    QVERIFY(!ws.needsOnboarding());
    QCOMPARE(getString(*ws.user(), "name"), QStringLiteral("Ann Lee"));
    QCOMPARE(ws.workspaceName(), QStringLiteral("Lee Support"));
}

void TestWorkspace::disposeDropsLateResults() {
    RawHttpServer raw;
    QVERIFY(raw.listen());
    Fixture f;
    f.prefs->setValue("server", raw.baseUrl());
    Workspace& ws = f.make();
    QVERIFY(f.initialize());
    // From here on the server leaves requests unanswered, so the sign-in is still waiting when the
    // workspace is disposed.
    raw.silent();
    auto in = startTask(ws.signIn({"a@b.c", kPassword, std::nullopt, std::nullopt}));
    QTRY_VERIFY(!raw.requests().isEmpty());
    const int before = f.notifications;
    ws.dispose();
    // Disposing must end the waiting task by itself, as no answer will come to do it.
    QVERIFY(waitUntilReady(in, 1000));
    drainEvents();
    // After dispose no changed signal may be sent, since the views listening to it may be gone
    // already.
    QCOMPARE(f.notifications, before);
    QVERIFY(!ws.signedIn());
}

namespace {

// Stands in for the sign-in screens: confirming the identity on the server, as the dialog would.
class ConfirmingDialogs final : public SignInDialogs {
public:
    explicit ConfirmingDialogs(std::function<bool()> confirm) : confirm_(std::move(confirm)) {}
    // Runs the confirmation first and resolves the promise before returning, so the caller
    // receives a future that already has its answer.
    Future<bool> confirmItIsYou() override {
        ++prompts;
        Promise<bool> p;
        p.resolve(confirm_());
        return p.future();
    }
    QCoro::Task<> authDialog(bool) override { co_return; }
    int prompts = 0;

private:
    std::function<bool()> confirm_;
};

}  // namespace

void TestWorkspace::rootViewRoutesIdentityPrompts() {
    const QString email = newAccount();
    FakeClock clock;
    auto prefs = std::make_shared<MemoryPreferences>();
    prefs->setValue("server", base_);
    // The workspace is handed over and owned by root, so the reference taken below stays valid as
    // long as root does. No vault is given, and signing in works without one.
    KelvoAppState root(clock, nullptr,
                       KelvoAppState::Options{std::make_unique<Workspace>(Workspace::Dependencies{
                                                  &clock, nullptr, prefs, false, nullptr}),
                                              std::make_unique<FixedAppearance>()});
    Workspace& ws = *root.workspace();
    root.start();
    clock.flush();
    QTRY_VERIFY(ws.initialized());
    auto in = startTask(ws.signIn({email, kPassword, std::nullopt, std::nullopt}));
    QVERIFY(waitUntilReady(in));
    QVERIFY(ws.api().token());
    // Copied because the confirmation below sends it to the server as the mark of which session to
    // confirm.
    const QString token = *ws.api().token();

    // No screen yet: the prompt answers false and the request fails with its own error.
    auto refused = startTask(ws.api().request("GET", "/__test/protected/root"));
    QVERIFY(waitUntilReady(refused));
    QCOMPARE(failureOf(refused)->code(), api_text::stepUpRequiredCode());

    // Confirms on the server for this session and reports success only for status 200. With that
    // in place, the request that failed before goes through after a single prompt.
    ConfirmingDialogs dialogs([&]() {
        return callServer(base_, "POST", "/__test/step-up", Json{{"token", toStd(token)}}).status ==
               200;
    });
    root.setSignInDialogs(&dialogs);
    auto confirmed = startTask(ws.api().request("GET", "/__test/protected/root"));
    QVERIFY(waitUntilReady(confirmed));
    QVERIFY(!failureOf(confirmed));
    QCOMPARE(dialogs.prompts, 1);
    // dialogs is declared after root and so destroyed before it. Taking the pointer back keeps
    // root from holding an object that no longer exists.
    root.setSignInDialogs(nullptr);
}

// Provides a main with a core application, which has the event loop that the network code needs
// but requires no display. The moc file is included below because the Q_OBJECT class lives in this
// source file.
QTEST_GUILESS_MAIN(TestWorkspace)
#include "tst_workspace.moc"
