/*
 * Runs a Workspace against a test server process and checks the state it reaches after signing in,
 * refreshing, switching workspace, registering its device and taking thumbnails. The server is
 * started once and shared by the tests, so those that sign in create accounts of their own and
 * read request counts by e-mail. A test first scripts the server or fills the preferences and the
 * vault, then makes the workspace through its fixture, signs in, acts and awaits the answer. It
 * then compares three views: what the workspace reports, what the preferences or the vault hold,
 * and what the server saw. The order matters, because signing in already loads the lists and
 * registers the device, so anything meant to affect that has to be in place beforehand.
 */
#include <QtTest>

#include "app/core/state/presence_socket.h"
#include "app/core/state/viewer_session.h"
#include "app/core/state/workspace_texts.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/support/test_server_process.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Gives an empty string while nobody is signed in. Preference keys are built from this id, so call
// it after a sign-in; otherwise a check that a key is absent would look at the wrong key and pass
// for no reason.
QString userIdOf(const Workspace& ws) {
    return ws.user() ? getString(*ws.user(), "id").value_or(QString()) : QString();
}

// Keeps the order of the rows, so comparing the result checks order as well as membership. A row
// without an id yields an empty string instead of being skipped, so it still makes a comparison
// fail.
QStringList ids(const std::vector<Json>& rows) {
    QStringList out;
    for (const Json& r : rows)
        out.append(getString(r, "id").value_or(QString()));
    return out;
}

// A viewer session whose state and frame capture the test drives.
class ScriptedSession final : public ViewerSession {
public:
    // Setting these fields tells nobody. The watching workspace reads them when the watch begins
    // and again when update() emits changed(), so a test sets them first and then calls update().
    bool host = false;
    bool isConnected = false;
    bool isTerminal = false;
    bool privacy = false;
    bool ready = false;
    QString stream = QStringLiteral("stream-1");
    // Counts the requests for a frame, whether or not a frame was ever delivered.
    int captures = 0;
    // Empty until the first capture is asked for. A test has to see captures go up before it
    // resolves this, since dereferencing it earlier is undefined.
    std::optional<Promise<QByteArray>> pending;

    bool isHost() const override { return host; }
    bool connected() const override { return isConnected; }
    bool terminal() const override { return isTerminal; }
    bool peerPrivacyOn() const override { return privacy; }
    bool rendererReady() const override { return ready; }
    QString rendererStreamId() const override { return stream; }
    // A QCoro task runs at once up to its first suspension, so the count and the promise are in
    // place by the time the call returns. The frame arrives when the test resolves the promise,
    // which lets it put a sign-out or a timeout in between.
    QCoro::Task<QByteArray> captureThumbnailFrame() override {
        ++captures;
        pending.emplace();
        Future<QByteArray> f = pending->future();
        co_return co_await f;
    }
    void update() { emit changed(); }
};

}  // namespace

class TestWorkspaceLists : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void roleMatrix_data();
    void roleMatrix();
    void slowerOlderRefreshNeverOverwritesANewerOne();
    void replacedListsAreShownWhenTheTeamListFails();
    void twoStepDeadline_data();
    void twoStepDeadline();
    void teamName_data();
    void teamName();
    void switchWorkspaceAndBack();
    void switchRefusedWhenTheServerIgnoresTheHeader();
    void signOutDuringASwitchEndsTheProgress();
    void listAndJoinWorkspaces();

    void storedDeviceIsReused();
    void unlistedDeviceRegistersAgainWithTheSameSecret();
    void oldPreferenceSecretMovesIntoTheVault();
    void differingSecretsSendTheOldCopy();
    void failingVaultRegistersWithTheOldCopyOnly();
    void defaultDeviceName_data();
    void defaultDeviceName();
    void wakeSettings();
    void updateDeviceRefreshes();

    void openViewerSessionsAndEndingOne();
    void thumbnailWatch_data();
    void thumbnailWatch();
    void thumbnailCaptureAfterSignOutIsDropped();
    void thumbnailCaptureTimesOut();

private:
    // Shared by all the tests of this class, so what one of them scripts here can reach the next.
    // Random workspace ids and fresh accounts keep their data apart.
    TestServerProcess server_;
    ServerAccounts accounts_;
    QString base_;
};

// QtTest runs this before the other slots and skips them if it fails. The address is read after
// the start has succeeded, and the account helper needs it before its first use.
void TestWorkspaceLists::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
    accounts_.base = base_;
}

// --- lists and permissions ------------------------------------------------------------------

void TestWorkspaceLists::roleMatrix_data() {
    // Each row below has to stream its values in this order and with these types, and roleMatrix()
    // fetches them by these names. QtTest checks both at run time, not when compiling. A plain
    // literal is stored as a QString.
    QTest::addColumn<QString>("role");
    QTest::addColumn<QVariant>("permissions");  // invalid: the role's own
    QTest::addColumn<bool>("team");
    QTest::addColumn<bool>("audit");
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<bool>("openTeam");
    QTest::newRow("owner") << "owner" << QVariant() << true << true << true << true;
    // An empty list is still a valid QVariant, so an empty set of keys is really sent to the
    // server. The administrator keeps full access all the same, which shows that it comes from the
    // role.
    QTest::newRow("admin without keys")
        << "admin" << QVariant(QStringList()) << true << true << true << true;
    QTest::newRow("technician without keys")
        << "technician" << QVariant(QStringList()) << false << false << false << false;
    // One read key opens its own list and the team screen, but not the other list and no
    // administrator right.
    QTest::newRow("technician with team.read")
        << "technician" << QVariant(QStringList{"team.read"}) << true << false << false << true;
    QTest::newRow("technician with audit.read")
        << "technician" << QVariant(QStringList{"audit.read"}) << false << true << false << true;
    // The team screen opens although neither the team list nor the audit list may be read, so
    // canOpenTeam() can't be worked out from the other two answers alone.
    QTest::newRow("technician with identity.read")
        << "technician" << QVariant(QStringList{"identity.read"}) << false << false << false
        << true;
    QTest::newRow("viewer") << "viewer" << QVariant() << false << false << false << false;
}

// Signs in with a given role and compares three things for the same right: the requests the server
// counted, the workspace's own answers and the lists it holds. The keys are set before signing in
// because that is when the lists are loaded.
void TestWorkspaceLists::roleMatrix() {
    QFETCH(QString, role);
    QFETCH(QVariant, permissions);
    QFETCH(bool, team);
    QFETCH(bool, audit);
    QFETCH(bool, administrator);
    QFETCH(bool, openTeam);
    // The rows share one server, so a fixed id would be created again by each row.
    const QString workspace = QStringLiteral("matrix-") + toHexLower(secureRandomBytes(4));
    const QString email = accounts_.create(Json{
        {"workspaces",
         Json::array({{{"id", toStd(workspace)}, {"name", "Matrix"}, {"role", toStd(role)}}})}});
    QVERIFY(!email.isEmpty());
    // An invalid QVariant means the row leaves the role's own permissions alone. An empty list
    // passes this test and takes them all away.
    if (permissions.isValid()) {
        Json keys = Json::array();
        for (const QString& k : permissions.toStringList())
            keys.push_back(toStd(k));
        QCOMPARE(callServer(base_, "POST", "/__test/permissions",
                            Json{{"email", toStd(email)}, {"permissions", keys}})
                     .status,
                 200);
    }
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    // The number of requests is compared, not just the result: a list the role may not read must
    // not even be asked for. An empty list alone would not tell a skipped request from a refused
    // one.
    QCOMPARE(accounts_.hits(email, "GET /api/team") > 0, team);
    QCOMPARE(accounts_.hits(email, "GET /api/audit") > 0, audit);
    QVERIFY(accounts_.hits(email, "GET /api/devices") > 0);
    QVERIFY(accounts_.hits(email, "GET /api/sessions") > 0);
    QVERIFY(accounts_.hits(email, "GET /api/recent-connections") > 0);
    QCOMPARE(ws.workspaceAdministrator(), administrator);
    QCOMPARE(ws.canReadTeam(), team);
    QCOMPARE(ws.canReadAudit(), audit);
    QCOMPARE(ws.canOpenTeam(), openTeam);
    // Inviting and managing sessions follow the administrator column, not the read keys. A
    // technician with team.read gets true from canReadTeam() and false here.
    QCOMPARE(ws.canInviteTeam(), administrator);
    QCOMPARE(ws.canManageSessions(), administrator);
    QCOMPARE(ws.members().empty(), !team);
    if (team)
        QCOMPARE(getString(ws.members().front(), "email"), email);
    QCOMPARE(ws.auditEvents().empty(), !audit);
    // A viewer registers no device and keeps no presence.
    const bool viewer = role == QLatin1String("viewer");
    QCOMPARE(ws.deviceId().has_value(), !viewer);
    QCOMPARE(accounts_.hits(email, "POST /api/devices"), viewer ? 0 : 1);
    QCOMPARE(ws.presenceOpen(), !viewer);
    // The guard is needed because a viewer has no device id to dereference.
    if (!viewer)
        QCOMPARE(ids(ws.devices()), QStringList{*ws.deviceId()});
}

// Two refreshes overlap and the one started first finishes last. The list must keep the result of
// the later one, whatever order the answers arrive in.
void TestWorkspaceLists::slowerOlderRefreshNeverOverwritesANewerOne() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    QCOMPARE(ws.devices().size(), size_t(1));
    // Lets the test act as a second computer of the same account, without this workspace taking
    // part in the request.
    const QString token = *ws.api().token();
    const int before = accounts_.hits(email, "GET /api/devices");

    // The first refresh's device list is held back on the server...
    QCOMPARE(callServer(base_, "POST", "/__test/delay", Json{{"path", "/api/devices"}, {"ms", 700}})
                 .status,
             200);
    auto older = startTask(ws.refresh());
    // Waits until the server has the older request. Without this the newer refresh could get there
    // first and there would be no overlap to test.
    QTRY_COMPARE(accounts_.hits(email, "GET /api/devices"), before + 1);
    // ...while a second computer registers and a newer refresh sees it.
    const auto other = callAs(base_, token, "POST", "/api/devices",
                              Json{{"name", "Laptop"},
                                   {"platform", "linux"},
                                   {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}});
    QCOMPARE(other.status, 200);
    auto newer = f.await(ws.refresh());
    QVERIFY(newer.isReady() && !apiFailure(newer));
    QCOMPARE(ws.devices().size(), size_t(2));
    // The overtaken refresh still has to end, and without a failure: being too late is not an
    // error for its caller.
    QVERIFY(waitUntilReady(older, 5000));
    QVERIFY(!apiFailure(older));
    // Lets any work still queued by the older refresh run, so that a late overwrite would show in
    // the next comparison.
    drainEvents();
    QCOMPARE(ws.devices().size(), size_t(2));
}

// A refresh that fails at one list keeps the lists it has already replaced. Here the team request
// gets status 500 while the device list grows from one to two.
void TestWorkspaceLists::replacedListsAreShownWhenTheTeamListFails() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const auto other = callAs(base_, *ws.api().token(), "POST", "/api/devices",
                              Json{{"name", "Laptop"},
                                   {"platform", "linux"},
                                   {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}});
    QCOMPARE(other.status, 200);
    // Scripted after signing in, so that the team request made by the sign-in itself still
    // succeeds.
    QCOMPARE(callServer(base_, "POST", "/__test/fail", Json{{"path", "/api/team"}, {"status", 500}})
                 .status,
             200);
    size_t shown = 0;
    // Records the device count as a listener sees it at the moment of the signal. Reading the list
    // afterwards would not prove that anyone was told about it.
    QObject::connect(&ws, &Workspace::changed, [&]() { shown = ws.devices().size(); });
    auto failed = f.await(ws.refresh());
    QVERIFY(failed.isReady());
    QCOMPARE(apiFailure(failed)->message(), QStringLiteral("Scripted failure."));
    // The device list was replaced and its listeners told, although the refresh failed later.
    QCOMPARE(ws.devices().size(), size_t(2));
    QCOMPARE(shown, size_t(2));
}

void TestWorkspaceLists::twoStepDeadline_data() {
    QTest::addColumn<bool>("required");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("grace");    // JSON text, empty: absent
    QTest::addColumn<qint64>("expected");  // -1: no deadline
    // The fraction is cut off, not rounded: 1893456000123.9 becomes 1893456000123 and not
    // 1893456000124.
    QTest::newRow("required, not set up, numeric end")
        << true << false << "1893456000123.9" << qint64(1893456000123);
    QTest::newRow("required and set up") << true << true << "1893456000000" << qint64(-1);
    // The same digits in quotes are a JSON string, and that counts as no deadline instead of being
    // converted.
    QTest::newRow("grace end as text") << true << false << "\"1893456000000\"" << qint64(-1);
    QTest::newRow("not required") << false << false << "1893456000000" << qint64(-1);
    QTest::newRow("no grace end") << true << false << "" << qint64(-1);
}

// The policy is set before signing in, because the deadline is expected to be known as soon as the
// sign-in is done.
void TestWorkspaceLists::twoStepDeadline() {
    QFETCH(bool, required);
    QFETCH(bool, enabled);
    QFETCH(QString, grace);
    QFETCH(qint64, expected);
    const QString email = accounts_.create();
    Json policy{{"email", toStd(email)}, {"required", required}, {"enabled", enabled}};
    // The column goes through the JSON parser so that its type survives: 1893456000000 arrives as
    // a number and "1893456000000" with quotes as a string. The result is dereferenced unchecked,
    // so a new row needs valid JSON here or an empty text.
    if (!grace.isEmpty())
        policy["graceEndsAt"] = *parseJson(grace.toUtf8());
    QCOMPARE(callServer(base_, "POST", "/__test/mfa", policy).status, 200);
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    // Turns the table's -1 into an empty optional, which is how the workspace says that there is
    // no deadline.
    QCOMPARE(ws.twoStepDueAtMs(), expected < 0 ? std::nullopt : std::optional<qint64>(expected));
    if (expected >= 0)
        QCOMPARE(ws.twoStepDueAt()->toMSecsSinceEpoch(), expected);
}

void TestWorkspaceLists::teamName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("expected");
    // The default name is replaced by a text in the current language, so the same stored name
    // gives two different results in this row and the next.
    QTest::newRow("default name") << "Your workspace" << false << "Your team";
    QTest::newRow("default name, Arabic") << "Your workspace" << true << "فريقك";
    // The ending "'s workspace" is removed, which leaves "Ann". It is matched with the plain
    // apostrophe, so the typographic one in the next row leaves the name whole.
    QTest::newRow("owner's workspace") << "Ann's workspace" << false << "Ann";
    QTest::newRow("typographic apostrophe is kept")
        << "Ann’s workspace" << false << "Ann’s workspace";
    QTest::newRow("plain name") << "Support Desk" << false << "Support Desk";
}

// The stored name must come back unchanged from workspaceName(). Shortening and translating happen
// in teamName() alone.
void TestWorkspaceLists::teamName() {
    QFETCH(QString, name);
    QFETCH(bool, arabic);
    QFETCH(QString, expected);
    const QString email = accounts_.create(Json{
        {"workspaces", Json::array({{{"id", toStd("named-" + toHexLower(secureRandomBytes(4)))},
                                     {"name", toStd(name)}}})}});
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    ws.setArabic(arabic);
    QVERIFY(f.signIn(email));
    QCOMPARE(ws.workspaceName(), name);
    QCOMPARE(ws.teamName(), expected);
}

// Goes to another workspace and back, and checks that the selection, the request header, the
// stored choice, the device and the presence connection all follow. The account's first workspace
// acts as its home.
void TestWorkspaceLists::switchWorkspaceAndBack() {
    const QString suffix = toHexLower(secureRandomBytes(4));
    const QString home = "home-" + suffix;
    const QString other = "team-" + suffix;
    const QString email = accounts_.create(
        Json{{"workspaces",
              Json::array({{{"id", toStd(home)}, {"name", "Home"}},
                           {{"id", toStd(other)}, {"name", "Team"}, {"role", "admin"}}})}});
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const QString device = *ws.deviceId();
    // Both values differ from what a switch leaves behind, page 0 and a notice that is not
    // dismissed, so the checks below can tell a reset from a value that was never touched.
    ws.setPageIndex(2);
    ws.setTwoStepNoticeDismissed(true);
    bool sawSwitching = false;
    // The progress state is over by the time the awaited call returns, so it can be seen only from
    // inside a notification. The flag stays set once any of them has shown it.
    QObject::connect(&ws, &Workspace::changed,
                     [&]() { sawSwitching = sawSwitching || ws.switching(); });

    auto to = f.await(ws.switchWorkspace(other));
    QVERIFY(to.isReady());
    QVERIFY2(!apiFailure(to), qPrintable(apiFailure(to) ? apiFailure(to)->message() : ""));
    QVERIFY(sawSwitching);
    QVERIFY(!ws.switching());
    QCOMPARE(ws.workspaceId(), other);
    QCOMPARE(ws.api().workspaceId(), other);
    QCOMPARE(ws.workspaceName(), QStringLiteral("Team"));
    QCOMPARE(ws.pageIndex(), 0);
    QVERIFY(!ws.twoStepNoticeDismissed());
    // The choice is stored under a key made of the server and the user, so another account on this
    // computer doesn't inherit it.
    QCOMPARE(f.prefs->stringValue(Workspace::workspaceKey(base_, userIdOf(ws))), other);
    // The same computer: the same secret gives the same device, now listed in this workspace.
    QCOMPARE(ws.deviceId(), device);
    QCOMPARE(ids(ws.devices()), QStringList{device});
    // The presence connection signs in again on its own time, after the switch has answered, so
    // the server is polled until it shows the new workspace.
    QTRY_COMPARE(getString(accounts_.presence(device)["auth"], "workspace"), other);
    QVERIFY(getBool(accounts_.presence(device), "online").value_or(false));

    auto back = f.await(ws.switchWorkspace(home));
    QVERIFY(back.isReady() && !apiFailure(back));
    QCOMPARE(ws.workspaceId(), home);
    QVERIFY(!ws.api().workspaceId());  // the home workspace needs no header
    // The home workspace is stored by its id like any other, although requests to it carry no
    // workspace header.
    QCOMPARE(f.prefs->stringValue(Workspace::workspaceKey(base_, userIdOf(ws))), home);
    QTRY_VERIFY(!accounts_.presence(device)["auth"].contains("workspace"));

    // Switching to the selected workspace does nothing.
    const int before = f.notifications;
    auto same = f.await(ws.switchWorkspace(home));
    QVERIFY(same.isReady() && !apiFailure(same));
    // An unchanged count shows that the call returned without telling listeners anything, not
    // merely that it ended in the same state.
    QCOMPARE(f.notifications, before);
}

// A server that ignores the workspace header answers for the home workspace. The switch has to
// notice this and fail, or the home lists would be shown under the other workspace's name.
void TestWorkspaceLists::switchRefusedWhenTheServerIgnoresTheHeader() {
    const QString suffix = toHexLower(secureRandomBytes(4));
    const QString email = accounts_.create(
        Json{{"workspaces", Json::array({{{"id", toStd("h-" + suffix)}, {"name", "Home"}},
                                         {{"id", toStd("o-" + suffix)}, {"name", "Other"}}})}});
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    // Copies taken before the attempt, to show afterwards that the device and the whole list are
    // the same and not just the same in number.
    const auto device = ws.deviceId();
    const auto devices = ws.devices();
    QCOMPARE(
        callServer(base_, "POST", "/__test/ignore-workspace-header", Json{{"on", true}}).status,
        200);
    auto to = f.await(ws.switchWorkspace("o-" + suffix));
    // Turned off before the first check. A failing check returns from the function at once, and
    // the setting would then stay on for the tests that follow on the same server.
    callServer(base_, "POST", "/__test/ignore-workspace-header", Json{{"on", false}});
    QVERIFY(to.isReady());
    const auto failure = apiFailure(to);
    QVERIFY(failure);
    QCOMPARE(failure->message(), workspace_text::noWorkspaceSwitching());
    QCOMPARE(failure->status(), 409);
    // The previous workspace stays fully in place.
    QVERIFY(!ws.switching());
    QCOMPARE(ws.workspaceId(), QString("h-" + suffix));
    QVERIFY(!ws.api().workspaceId());
    QCOMPARE(ws.deviceId(), device);
    QCOMPARE(ws.devices(), devices);
    // The choice is stored only for a switch that succeeded, so a refused one isn't tried again
    // from the preferences at the next start.
    QVERIFY(!f.prefs->contains(Workspace::workspaceKey(base_, userIdOf(ws))));
    QVERIFY(ws.presenceOpen());
}

// Signs out while a switch is waiting for its device list. The switch must neither leave the
// progress showing nor bring back the device, the lists or the presence connection of the ended
// sign-in.
void TestWorkspaceLists::signOutDuringASwitchEndsTheProgress() {
    const QString suffix = toHexLower(secureRandomBytes(4));
    const QString email = accounts_.create(
        Json{{"workspaces", Json::array({{{"id", toStd("sh-" + suffix)}, {"name", "Home"}},
                                         {{"id", toStd("so-" + suffix)}, {"name", "Other"}}})}});
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const int before = accounts_.hits(email, "GET /api/devices");
    QCOMPARE(callServer(base_, "POST", "/__test/delay", Json{{"path", "/api/devices"}, {"ms", 500}})
                 .status,
             200);
    auto to = startTask(ws.switchWorkspace("so-" + suffix));
    // The sign-out has to come while the request is held, so the test waits until the server has
    // counted it. The 500 ms delay leaves the time for that.
    QTRY_COMPARE(accounts_.hits(email, "GET /api/devices"), before + 1);
    QVERIFY(ws.switching());
    auto out = f.await(ws.signOut());
    QVERIFY(out.isReady());
    // The overtaken switch still has to finish. Its own result is left open here; what counts is
    // the state it leaves behind.
    QVERIFY(waitUntilReady(to, 5000));
    QVERIFY(!ws.switching());
    QVERIFY(!ws.signedIn());
    QVERIFY(ws.devices().empty());
    QVERIFY(!ws.deviceId());
    QVERIFY(!ws.presenceOpen());
}

void TestWorkspaceLists::listAndJoinWorkspaces() {
    Json invited;
    // The second argument receives the server's description of the new account, which holds the
    // invitation code and the id of its home workspace used below.
    accounts_.create(Json::object(), &invited);
    const QString code = getString(invited, "invitation").value_or(QString());
    const QString theirs = getString(invited, "home").value_or(QString());
    QVERIFY(!code.isEmpty());
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    auto mine = f.await(ws.loadWorkspaces());
    QVERIFY(mine.isReady() && !apiFailure(mine));
    QCOMPARE(mine.get().size(), size_t(1));

    auto bad = f.await(ws.acceptWorkspaceInvite("NOPE0000"));
    QVERIFY(bad.isReady());
    QCOMPARE(apiFailure(bad)->message(), QStringLiteral("Invitation is invalid or has expired."));

    auto joined = f.await(ws.acceptWorkspaceInvite(code));
    QVERIFY(joined.isReady() && !apiFailure(joined));
    QCOMPARE(getString(joined.get(), "id"), theirs);
    auto both = f.await(ws.loadWorkspaces());
    // Joining adds the workspace to the list but doesn't select it: workspaceId() still gives the
    // person's own, which comes first, and the joined one follows.
    QCOMPARE(ids(both.get()), (QStringList{*ws.workspaceId(), theirs}));
}

// --- this device ----------------------------------------------------------------------------

void TestWorkspaceLists::storedDeviceIsReused() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const QString device = *ws.deviceId();
    // The key names both the server and the user, so two accounts on one computer keep separate
    // device ids and secrets.
    const QString key = Workspace::deviceKey(base_, userIdOf(ws));
    QCOMPARE(f.prefs->stringValue(key), device);
    QCOMPARE(accounts_.hits(email, "POST /api/devices"), 1);
    // The enrolment secret is in the vault, 22 characters of base64url; nothing in the clear.
    const auto secret = f.vault->items().value("kelvo." + key + ".enrollment");
    // The length fits 16 bytes without padding: 128 bits at 6 bits a character make 21.3, so 22
    // characters.
    QCOMPARE(secret.size(), 22);
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{22}$").match(secret).hasMatch());
    QVERIFY(!f.prefs->contains(key + ".enrollment"));

    auto out = f.await(ws.signOut());
    QVERIFY(out.isReady());
    QVERIFY(!ws.deviceId());
    QVERIFY(!ws.presenceOpen());
    // A missing answer counts as still online, so the polling ends only when the server states
    // that the device is offline.
    QTRY_VERIFY(!getBool(accounts_.presence(device), "online").value_or(true));
    QVERIFY(f.signIn(email));
    QCOMPARE(ws.deviceId(), device);
    QCOMPARE(accounts_.hits(email, "POST /api/devices"), 1);  // listed and owned: no new request
}

// The stored id and the secret have different parts. An id the server doesn't list leads to a new
// registration, and the unchanged secret makes that registration return the same device instead of
// a second one.
void TestWorkspaceLists::unlistedDeviceRegistersAgainWithTheSameSecret() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const QString device = *ws.deviceId();
    const QString key = Workspace::deviceKey(base_, userIdOf(ws));
    QVERIFY(f.await(ws.signOut()).isReady());
    // Changed while signed out, because the next sign-in is what compares the stored id with the
    // server's list.
    f.prefs->setValue(key, "d-not-listed");
    QVERIFY(f.signIn(email));
    QCOMPARE(accounts_.hits(email, "POST /api/devices"), 2);
    QCOMPARE(ws.deviceId(), device);
    QCOMPARE(f.prefs->stringValue(key), device);
}

void TestWorkspaceLists::oldPreferenceSecretMovesIntoTheVault() {
    const QString email = accounts_.create();
    const QString token = accounts_.token(email);
    const QString secret = toBase64UrlNoPad(secureRandomBytes(16));
    // Registers the computer directly, before any workspace exists, so that the server already
    // links this secret to a device. If the workspace later reports the same id, it must have sent
    // this secret.
    const auto known =
        callAs(base_, token, "POST", "/api/devices",
               Json{{"name", "Old"}, {"platform", "linux"}, {"enrollment", toStd(secret)}});
    const QString knownId = getString(known.body["device"], "id").value_or(QString());
    // The preference key needs the user id, and nobody has signed in through a workspace yet, so
    // it is taken from the owner of the registered device.
    const QString userId = getString(known.body["device"], "owner").value_or(QString());
    QVERIFY(!knownId.isEmpty());
    const QString key = Workspace::deviceKey(base_, userId);
    WorkspaceFixture f;
    f.prefs->setValue(key + ".enrollment", secret);
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    // The registration sent the old secret: the server recognised the computer.
    QCOMPARE(ws.deviceId(), knownId);
    QCOMPARE(f.vault->items().value("kelvo." + key + ".enrollment"), secret);
    QVERIFY(!f.prefs->contains(key + ".enrollment"));
}

// The two stores hold different secrets and the server knows the one in the preferences. Sending
// the vault's secret would register a different device, so the id reported afterwards tells which
// one was sent.
void TestWorkspaceLists::differingSecretsSendTheOldCopy() {
    const QString email = accounts_.create();
    const QString token = accounts_.token(email);
    const QString inVault = toBase64UrlNoPad(secureRandomBytes(16));
    const QString inPreferences = toBase64UrlNoPad(secureRandomBytes(16));
    // The server knows this computer by the old preference copy.
    const auto known =
        callAs(base_, token, "POST", "/api/devices",
               Json{{"name", "Old"}, {"platform", "linux"}, {"enrollment", toStd(inPreferences)}});
    const QString knownId = getString(known.body["device"], "id").value_or(QString());
    const QString key =
        Workspace::deviceKey(base_, getString(known.body["device"], "owner").value_or(QString()));
    WorkspaceFixture f;
    f.prefs->setValue(key + ".enrollment", inPreferences);
    // The write has to be complete here, without waiting, or the sign-in below could look into the
    // vault before the secret is there.
    QVERIFY(startTask(f.vault->write("kelvo." + key + ".enrollment", inVault)).isReady());
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    QCOMPARE(ws.deviceId(), knownId);
    // Once the server accepted it, the accepted secret is the one kept, and only then is the
    // clear copy gone.
    QCOMPARE(f.vault->items().value("kelvo." + key + ".enrollment"), inPreferences);
    QVERIFY(!f.prefs->contains(key + ".enrollment"));
}

void TestWorkspaceLists::failingVaultRegistersWithTheOldCopyOnly() {
    const QString email = accounts_.create();
    const QString token = accounts_.token(email);
    const QString old = toBase64UrlNoPad(secureRandomBytes(16));
    const auto known =
        callAs(base_, token, "POST", "/api/devices",
               Json{{"name", "Old"}, {"platform", "linux"}, {"enrollment", toStd(old)}});
    const QString knownId = getString(known.body["device"], "id").value_or(QString());
    const QString key =
        Workspace::deviceKey(base_, getString(known.body["device"], "owner").value_or(QString()));
    WorkspaceFixture f;
    f.prefs->setValue(key + ".enrollment", old);
    Workspace& ws = f.make(base_);
    // The vault fails from before the sign-in, so the secret can be neither read from it nor
    // stored in it. Signing in and registering must work all the same, with the copy in the
    // preferences.
    f.vault->setFailing(true);
    QVERIFY(f.signIn(email));
    QCOMPARE(ws.deviceId(), knownId);
    // Nothing could be moved: the old copy stays for a later run.
    QCOMPARE(f.prefs->stringValue(key + ".enrollment"), old);
    f.vault->setFailing(false);
    // Neither the sign-in token nor the secret reached the vault while it was failing.
    QVERIFY(f.vault->items().isEmpty());
}

void TestWorkspaceLists::defaultDeviceName_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("expected");
    QTest::newRow("host name, trimmed") << "  studio  " << false << "studio";
    // The comparison ignores case. A host called localhost says nothing about the computer, so it
    // is treated like an empty name.
    QTest::newRow("localhost in capitals") << "LOCALHOST" << false << "Linux computer";
    QTest::newRow("empty") << "" << false << "Linux computer";
    // The host is a single space: trimming comes before the test for an empty name, so it ends in
    // the fallback too.
    QTest::newRow("empty, Arabic") << " " << true << "جهاز لينكس";
}

// Needs no account and no sign-in, as the name follows from the host name and the language.
void TestWorkspaceLists::defaultDeviceName() {
    QFETCH(QString, host);
    QFETCH(bool, arabic);
    QFETCH(QString, expected);
    WorkspaceFixture f;
    f.hostName = host;
    Workspace& ws = f.make(base_);
    ws.setArabic(arabic);
    QCOMPARE(ws.defaultDeviceName(), expected);
}

void TestWorkspaceLists::wakeSettings() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const QString device = *ws.deviceId();
    const QString key = PresenceSocket::wakeKey(base_, device);
    // An empty optional means that nothing was ever chosen, which differs from a stored false.
    // wakeRelayEnabled() gives the effective value instead, and that is false here.
    QVERIFY(!ws.wakeEnabled() && !ws.wakeRelay());
    QVERIFY(!ws.wakeRelayEnabled());
    QVERIFY(!accounts_.presence(device)["auth"].contains("wake"));

    // No readable hardware address: refused, nothing stored.
    f.mac.reset();
    auto refused = f.await(ws.setWakeEnabled(true));
    // The refusal is an ordinary answer of false, not a failure, so get() can be called on it.
    QVERIFY(refused.isReady() && !refused.get());
    QVERIFY(!f.prefs->contains(key) && !f.prefs->contains(key + ".relay"));

    f.mac = QStringLiteral("02:00:00:00:00:0b");
    // Read before the change, as the server's count of sign-ins on the presence connection is the
    // sign that a new setting was sent. Each of the two changes below must add exactly one.
    const int auths = int(getInt(accounts_.presence(device), "authentications").value_or(0));
    auto on = f.await(ws.setWakeEnabled(true));
    QVERIFY(on.isReady() && on.get());
    QCOMPARE(ws.wakeEnabled(), std::optional<bool>(true));
    // The relay was pinned to its effective value before the change.
    QCOMPARE(f.prefs->boolValue(key + ".relay"), std::optional<bool>(false));
    QCOMPARE(ws.wakeRelay(), std::optional<bool>(false));
    QVERIFY(!ws.wakeRelayEnabled());
    QTRY_COMPARE(getInt(accounts_.presence(device), "authentications"), auths + 1);
    // Compared as text, so the order of the keys and any additional key matter as well as the
    // values.
    QCOMPARE(dumpJson(accounts_.presence(device)["auth"]["wake"]),
             std::string(R"({"mac":"02:00:00:00:00:0b","relay":false,"receipt":false})"));

    auto relay = f.await(ws.setWakeRelayEnabled(true));
    QVERIFY(relay.isReady() && !apiFailure(relay));
    QVERIFY(ws.wakeRelayEnabled());
    QTRY_COMPARE(getInt(accounts_.presence(device), "authentications"), auths + 2);
    QVERIFY(getBool(accounts_.presence(device), "relay").value_or(false));
}

void TestWorkspaceLists::updateDeviceRefreshes() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    auto changed = f.await(ws.updateDevice(*ws.deviceId(), Json{{"name", "Front desk"}}));
    QVERIFY(changed.isReady() && !apiFailure(changed));
    // The test doesn't refresh by itself, so the new name can be in the list only because
    // updateDevice() brought it there.
    QCOMPARE(getString(ws.devices().front(), "name"), QStringLiteral("Front desk"));
    auto missing = f.await(ws.updateDevice("d-none", Json{{"name", "x"}}));
    QCOMPARE(apiFailure(missing)->message(), QStringLiteral("Device not found."));
}

// --- viewer sessions and thumbnails ---------------------------------------------------------

void TestWorkspaceLists::openViewerSessionsAndEndingOne() {
    Json other;
    accounts_.create(Json::object(), &other);
    const QString otherId = getString(other, "id").value_or(QString());
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    // Session ids are shared by the whole server, so a random tag keeps these apart from those of
    // other runs.
    const QString tag = toHexLower(secureRandomBytes(3));
    auto id = [&](const char* name) { return QString::fromLatin1(name) + tag; };
    // Five sessions, of which two count as open. "unlisted" is connected but missing from the
    // recent list, "ended" has the wrong status, and "theirs" is controlled by somebody else. That
    // leaves "open" and "approved", in the server's order.
    QCOMPARE(callServer(base_, "POST", "/__test/viewer-sessions",
                        Json{{"email", toStd(email)},
                             {"sessions",
                              Json::array({{{"id", toStd(id("open"))}, {"status", "connected"}},
                                           {{"id", toStd(id("approved"))}, {"status", "approved"}},
                                           {{"id", toStd(id("unlisted"))}, {"status", "connected"}},
                                           {{"id", toStd(id("ended"))}, {"status", "ended"}},
                                           {{"id", toStd(id("theirs"))},
                                            {"status", "connected"},
                                            {"controller", toStd(otherId)}}})},
                             {"recent", Json::array({toStd(id("open")), toStd(id("approved")),
                                                     toStd(id("ended")), toStd(id("theirs"))})}})
                 .status,
             200);
    QVERIFY(f.await(ws.refresh()).isReady());
    QCOMPARE(ids(ws.openViewerSessions()), (QStringList{id("open"), id("approved")}));

    // Ending a session that isn't among the open ones succeeds without doing anything, so all five
    // stay in the list.
    auto notOpen = f.await(ws.endPreviousViewerSession(id("unlisted")));
    QVERIFY(notOpen.isReady() && !apiFailure(notOpen));
    QCOMPARE(ws.sessions().size(), size_t(5));

    auto ended = f.await(ws.endPreviousViewerSession(id("open")));
    QVERIFY(ended.isReady() && !apiFailure(ended));
    QCOMPARE(ids(ws.openViewerSessions()), QStringList{id("approved")});
    // The ended session leaves the local list at once, without waiting for a refresh.
    QVERIFY(!ids(ws.sessions()).contains(id("open")));
    // The server ended it too.
    QVERIFY(f.await(ws.refresh()).isReady());
    // After the refresh the server may list the session again. That is accepted as long as its
    // status is "ended", and so is its absence.
    for (const Json& s : ws.sessions())
        if (getString(s, "id") == id("open"))
            QCOMPARE(getString(s, "status"), QStringLiteral("ended"));
}

void TestWorkspaceLists::thumbnailWatch_data() {
    QTest::addColumn<QString>("which");  // "other", "self", "theirs"
    QTest::addColumn<bool>("host");
    QTest::addColumn<bool>("privacy");
    QTest::addColumn<bool>("captured");
    // The one row where everything allows a picture. Each row below changes a single condition, so
    // a capture there points to the rule that was lost.
    QTest::newRow("another device of mine") << "other" << false << false << true;
    QTest::newRow("this device") << "self" << false << false << false;
    QTest::newRow("a colleague's device") << "theirs" << false << false << false;
    QTest::newRow("host session") << "other" << true << false << false;
    QTest::newRow("privacy mode on") << "other" << false << true << false;
}

// Watches a device through a scripted session and expects a picture only for another device of the
// same person, seen as a viewer, with privacy mode off. The session starts out disconnected, so
// the watch has to wait for its signal.
void TestWorkspaceLists::thumbnailWatch() {
    QFETCH(QString, which);
    QFETCH(bool, host);
    QFETCH(bool, privacy);
    QFETCH(bool, captured);
    Json colleague;
    const QString colleagueEmail = accounts_.create(Json::object(), &colleague);
    Json mine;
    const QString email = accounts_.create(Json::object(), &mine);
    // The colleague joins my workspace and registers a device there.
    const QString code = getString(mine, "invitation").value_or(QString());
    const QString colleagueToken = accounts_.token(colleagueEmail);
    QCOMPARE(
        callAs(base_, colleagueToken, "POST", "/api/workspaces/join", Json{{"code", toStd(code)}})
            .status,
        200);
    // The last argument names the workspace the request is for. Without it the device would be
    // registered in the colleague's own workspace and never appear in the list checked below.
    const QString theirs =
        getString(callAs(base_, colleagueToken, "POST", "/api/devices",
                         Json{{"name", "Theirs"},
                              {"platform", "linux"},
                              {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}},
                         getString(mine, "home").value_or(QString()))
                      .body["device"],
                  "id")
            .value_or(QString());
    QVERIFY(!theirs.isEmpty());
    const QString otherMine =
        getString(callAs(base_, accounts_.token(email), "POST", "/api/devices",
                         Json{{"name", "Laptop"},
                              {"platform", "linux"},
                              {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}})
                      .body["device"],
                  "id")
            .value_or(QString());
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    // This computer, the laptop and the colleague's device. The last one must be listed, or its
    // row would pass merely because the device is unknown.
    QCOMPARE(ws.devices().size(), size_t(3));
    const QString target = which == "other" ? otherMine : which == "self" ? *ws.deviceId() : theirs;
    // Own and colleagues' devices have no key under which a picture could be kept. The host and
    // privacy rows do have one, so there it is the state of the session that prevents the capture.
    QCOMPARE(ws.thumbnailKey(target).has_value(), which == "other");

    ScriptedSession session;
    session.host = host;
    session.privacy = privacy;
    ws.watchDeviceThumbnail(target, &session);
    QCOMPARE(session.captures, 0);  // not connected yet
    session.isConnected = true;
    session.ready = true;
    session.update();
    QCOMPARE(session.captures, captured ? 1 : 0);
    // Without a capture there is no promise, so the test has to leave before it resolves one.
    if (!captured) {
        QVERIFY(!ws.deviceThumbnail(target));
        return;
    }
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(40, 'x');
    // Time passes between the request and the picture, so that the two moments can be told apart.
    // The stored time must be the one of the request: the clock now, less 1500 ms.
    f.clock.advance(1500);
    session.pending->resolve(png);
    // Resolving the promise only makes the waiting code ready to go on; the picture is looked up
    // after the queued events have run.
    drainEvents();
    const auto kept = ws.deviceThumbnail(target);
    QVERIFY(kept);
    QCOMPARE(kept->image, png);
    QCOMPARE(kept->capturedAt, f.clock.nowMs() - 1500);
    QVERIFY(f.prefs->contains("devices.thumbnails.v1"));
    // One picture per watch.
    session.update();
    QCOMPARE(session.captures, 1);
}

// A picture asked for during one sign-in must not be stored once that sign-in is over, neither in
// memory nor in the preferences.
void TestWorkspaceLists::thumbnailCaptureAfterSignOutIsDropped() {
    const QString email = accounts_.create();
    const QString laptop =
        getString(callAs(base_, accounts_.token(email), "POST", "/api/devices",
                         Json{{"name", "Laptop"},
                              {"platform", "linux"},
                              {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}})
                      .body["device"],
                  "id")
            .value_or(QString());
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    ScriptedSession session;
    // Set before the watch begins, so the capture starts from the watch itself and no update() is
    // needed.
    session.isConnected = session.ready = true;
    ws.watchDeviceThumbnail(laptop, &session);
    QCOMPARE(session.captures, 1);
    // The promise is still open here, so the sign-out falls between the request and the picture.
    QVERIFY(f.await(ws.signOut()).isReady());
    session.pending->resolve(QByteArray("\x89PNG", 4));
    drainEvents();
    QVERIFY(ws.thumbnails().keys().isEmpty());
    QVERIFY(!f.prefs->contains("devices.thumbnails.v1"));
}

void TestWorkspaceLists::thumbnailCaptureTimesOut() {
    const QString email = accounts_.create();
    const QString laptop =
        getString(callAs(base_, accounts_.token(email), "POST", "/api/devices",
                         Json{{"name", "Laptop"},
                              {"platform", "linux"},
                              {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}})
                      .body["device"],
                  "id")
            .value_or(QString());
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    ScriptedSession session;
    session.isConnected = session.ready = true;
    ws.watchDeviceThumbnail(laptop, &session);
    QCOMPARE(session.captures, 1);
    // The limit runs on the fixture's clock, so nothing really waits. Advancing by exactly the
    // limit is enough for the capture to count as expired.
    f.clock.advance(Workspace::kThumbnailCaptureLimitMs);
    drainEvents();
    // A renderer may still deliver after the limit. The late picture has to be dropped without an
    // error, and the device stays without one.
    session.pending->resolve(QByteArray("\x89PNG", 4));  // too late
    drainEvents();
    QVERIFY(!ws.deviceThumbnail(laptop));
}

// Creates a core application without a GUI: the tests get the event loop that the network and the
// queued calls need, and run on a machine without a display.
QTEST_GUILESS_MAIN(TestWorkspaceLists)
#include "tst_workspace_lists.moc"
