// Faults found in the workspace state, each with the behaviour that mends it: a sign-out whose
// token stayed in the vault says so, a wake setting stored and applied answers true, a late
// two-step answer never lands on another sign-in, and the server's activity record uses event
// types the activity screens have titles for.
#include <QtTest>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/labels.h"
#include "app/core/state/presence_socket.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/support/test_server_process.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

class TestWorkspaceFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signOutWithAFailingVaultSaysSo_data();
    void signOutWithAFailingVaultSaysSo();
    void refusedRegistrationKeepsBothSecrets();
    void wakeSettingAnswersTrueOnceStoredAndApplied();
    void lateTwoStepAnswerAfterAnotherSignInIsDropped();
    void activityRecordUsesKnownEventTypes();

private:
    TestServerProcess server_;
    ServerAccounts accounts_;
    QString base_;
};

void TestWorkspaceFaults::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
    accounts_.base = base_;
}

void TestWorkspaceFaults::signOutWithAFailingVaultSaysSo_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("English") << false;
    QTest::newRow("Arabic") << true;
}

void TestWorkspaceFaults::signOutWithAFailingVaultSaysSo() {
    QFETCH(bool, arabic);
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    ws.setArabic(arabic);
    QVERIFY(f.signIn(email));
    const QString key = Workspace::tokenKey(base_);
    QVERIFY(f.vault->items().contains(key));
    f.vault->setFailing(true);
    auto out = f.await(ws.signOut());
    QVERIFY(out.isReady() && !apiFailure(out));
    // Signed out here, and told that the token is still in the keyring.
    QVERIFY(!ws.signedIn());
    QCOMPARE(ws.lastError(), l10nFor(arabic).signOutTokenKept());
    f.vault->setFailing(false);
    QVERIFY(f.vault->items().contains(key));
    // The next start does not read it.
    QCOMPARE(f.prefs->boolValue(Workspace::signedOutKey(base_)), std::optional<bool>(true));
}

void TestWorkspaceFaults::refusedRegistrationKeepsBothSecrets() {
    // A server of this test's own, so it can go away before the registration.
    auto own = std::make_unique<TestServerProcess>();
    QVERIFY(own->start());
    const QString base = own->baseUrl().toString();
    ServerAccounts accounts{base};
    const QString email = accounts.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base);
    QVERIFY(f.signIn(email));
    const QString key = Workspace::deviceKey(base, *ws.userId());
    const QString vaultKey = "kelvo." + key + ".enrollment";
    const QString inVault = f.vault->items().value(vaultKey);
    QVERIFY(!inVault.isEmpty());
    // An old clear copy that differs, and a registration that never reaches the server.
    const QString old = toBase64UrlNoPad(secureRandomBytes(16));
    f.prefs->setValue(key + ".enrollment", old);
    f.prefs->setValue(key, "d-not-listed");
    own.reset();
    auto refused = f.await(ws.enroll());
    QVERIFY(refused.isReady() && apiFailure(refused));
    // Nothing moves until the server accepts: both copies are where they were.
    QCOMPARE(f.vault->items().value(vaultKey), inVault);
    QCOMPARE(f.prefs->stringValue(key + ".enrollment"), std::optional<QString>(old));
}

void TestWorkspaceFaults::wakeSettingAnswersTrueOnceStoredAndApplied() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const QString key = PresenceSocket::wakeKey(base_, *ws.deviceId());
    auto on = startTask(ws.setWakeEnabled(true));
    // The workspace ends while the presence connection that carries the setting is renewed:
    // the setting is stored and applied all the same, and the answer says so.
    ws.dispose();
    QVERIFY(waitUntilReady(on));
    QCOMPARE(on.get(), true);
    QCOMPARE(f.prefs->boolValue(key), std::optional<bool>(true));
    QCOMPARE(ws.wakeEnabled(), std::optional<bool>(true));
}

void TestWorkspaceFaults::lateTwoStepAnswerAfterAnotherSignInIsDropped() {
    const QString email = accounts_.create();
    QCOMPARE(callServer(base_, "POST", "/__test/mfa",
                        Json{{"email", toStd(email)},
                             {"required", true},
                             {"enabled", false},
                             {"graceEndsAt", 1893456000000}})
                 .status,
             200);
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    QCOMPARE(ws.twoStepDueAtMs(), std::optional<qint64>(1893456000000));

    // A refresh's deadline answer is held back on the server...
    const int before = accounts_.hits(email, "GET /api/sessions");
    QCOMPARE(
        callServer(base_, "POST", "/__test/delay", Json{{"path", "/api/auth/mfa"}, {"ms", 1500}})
            .status,
        200);
    auto older = startTask(ws.refresh());
    QTRY_COMPARE(accounts_.hits(email, "GET /api/sessions"), before + 1);
    QTest::qWait(300);  // the lists arrive at once; the deadline request is then on its way
    // ...while the person signs out, the policy changes and they sign in again.
    QVERIFY(f.await(ws.signOut()).isReady());
    QCOMPARE(callServer(base_, "POST", "/__test/mfa",
                        Json{{"email", toStd(email)}, {"required", false}, {"enabled", false}})
                 .status,
             200);
    QVERIFY(f.signIn(email));
    QVERIFY(!ws.twoStepDueAtMs());
    QVERIFY(!older.isReady());
    QVERIFY(waitUntilReady(older, 5000));
    drainEvents();
    // The old answer belonged to the earlier sign-in.
    QVERIFY(!ws.twoStepDueAtMs());
}

void TestWorkspaceFaults::activityRecordUsesKnownEventTypes() {
    // An owner whose workspace another person joined by its invitation code.
    Json created;
    const QString owner = accounts_.create(Json::object(), &created);
    const QString code = getString(created, "invitation").value_or(QString());
    QVERIFY(!code.isEmpty());
    const QString member = accounts_.create();
    QCOMPARE(callAs(base_, accounts_.token(member), "POST", "/api/workspaces/join",
                    Json{{"code", toStd(code)}})
                 .status,
             200);
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(owner));
    QVERIFY(!ws.auditEvents().empty());
    QStringList types;
    for (const Json& event : ws.auditEvents()) {
        const QString type = getString(event, "type").value_or(QString());
        types << type;
        // A listed type has its own title, never the generic fallback of an unknown one.
        QVERIFY2(auditEvent(type, true) != l10nFor(true).auditActivity(), qPrintable(type));
    }
    for (const char* expected : {"account.created", "device.enrolled", "team.role_assigned"})
        QVERIFY2(types.contains(QLatin1String(expected)), qPrintable(types.join(u',')));
}

QTEST_GUILESS_MAIN(TestWorkspaceFaults)
#include "tst_workspace_faults.moc"
