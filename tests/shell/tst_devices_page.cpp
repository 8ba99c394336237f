/*
 * Runs the device access model and the devices page model against a test server, checking load
 * states, grant expiry, overlapping loads, list merging, row actions, filters, row texts and
 * refresh. initTestCase builds one shared world of devices, hosts and grants on that server, and
 * the list tests read it through a page model of their own. Tests that break loads, advance the
 * clock or count requests sign in a fresh account instead. Because the world is shared, a test
 * that changes its workspace, such as the language switch in filters, has to put it back.
 */
#include <QtTest>

#include "app/account/path_segment.h"
#include "app/core/labels/labels.h"
#include "app/core/state/workspace.h"
#include "app/shell/device_access.h"
#include "app/shell/devices_page_model.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/support/server_with_accounts.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The position in this table is the action's index in DeviceActions, so both must keep the same
// order. The expected strings in rowMatrix_data follow that order too.
const char* const kActionNames[kDeviceActionCount] = {
    "preview", "wake", "ask", "connect", "restart", "favorite", "rename", "archive", "menu"};

// The shown and the enabled actions of a row, each as the names joined by blanks.
std::pair<QString, QString> actionWords(const DeviceActions& actions) {
    // Shown and enabled are collected independently, so an action that is shown but disabled turns
    // up in the first string alone: "Quiet box" gives "connect" and an empty string.
    QStringList shown, enabled;
    for (int i = 0; i < kDeviceActionCount; ++i) {
        if (actions[size_t(i)].shown)
            shown << QString::fromLatin1(kActionNames[i]);
        if (actions[size_t(i)].enabled)
            enabled << QString::fromLatin1(kActionNames[i]);
    }
    return {shown.join(' '), enabled.join(' ')};
}

// An entry without a name becomes "?" and keeps its place, so a comparison fails at that entry
// instead of on a shorter list.
QStringList names(const std::vector<Json>& entries) {
    QStringList out;
    for (const Json& e : entries)
        out << getString(e, "name").value_or(QStringLiteral("?"));
    return out;
}

}  // namespace

// Qt Test runs the private slots in declaration order, with initTestCase first and cleanupTestCase
// last, and calls a slot ending in _data to fill the table of the test it is named after. If
// initTestCase fails, the tests are not run, so they may rely on world_ and ids_ being filled.
class TstDevicesPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void accessStates();
    void grantExpiresOnTheClock();
    void overlappingLoadsKeepTheNewest();
    void membersOnlyWithFlagAndDevice_data();
    void membersOnlyWithFlagAndDevice();
    void mergedList();
    void rowMatrix_data();
    void rowMatrix();
    void filters_data();
    void filters();
    void fewEntriesKeepTheQuery();
    void detailsAndStatus();
    void refreshWaitsForTheFirstLoad();

private:
    // A signed-in workspace of a new account (with extra joining its description).
    std::shared_ptr<WorkspaceFixture> signedIn(Json extra = Json::object(),
                                               QString* email = nullptr);
    QString registerDevice(const QString& token, const QString& name, const QString& platform);
    void listed(const QString& deviceId, Json fields);
    void seed(const QString& workspaceId, Json hosts, Json grants);
    template <typename T>
    bool wait(WorkspaceFixture& fx, QCoro::Task<T> task) {
        // True means the task finished, not that it succeeded: the load answered with 503 in
        // accessStates also passes here, so tests look at error() and loaded() separately.
        return fx.await(std::move(task)).isReady();
    }
    // Sleeps in the event loop until done() or a deadline.
    static bool until(const std::function<bool()>& done, int timeoutMs = 8000) {
        // Events have to be processed while waiting, because the replies that done() looks for
        // arrive through this thread's event loop.
        QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            10);
        // Asked once more after the loop, so a condition met during the last pass counts even if
        // the deadline has run out by then.
        return done();
    }

    // Declared before world_, and members are destroyed in reverse order, so the server outlives
    // the shared workspace.
    ServerWithAccounts server_;
    // The shared world of the list tests: one owner, this computer and devices of every kind.
    std::shared_ptr<WorkspaceFixture> world_;
    // Filled by initTestCase. Keys must match the registered names exactly, since operator[] on a
    // QHash adds an empty value for an unknown key instead of failing.
    QHash<QString, QString> ids_;  // name -> device id
};

// Returns null when the account cannot be created or the sign-in fails, so callers verify the
// pointer before using ws. The email is written on success alone; tests need it to look up the
// account's token or its request counts.
std::shared_ptr<WorkspaceFixture> TstDevicesPage::signedIn(Json extra, QString* email) {
    const QString address = server_.accounts.create(std::move(extra));
    if (address.isEmpty())
        return nullptr;
    // The workspace is disposed before it goes, as the root view disposes it.
    std::shared_ptr<WorkspaceFixture> fx(new WorkspaceFixture, [](WorkspaceFixture* f) {
        // This deleter also runs when the sign-in below fails, because fx already owns the fixture
        // by then.
        if (f->ws)
            f->ws->dispose();
        delete f;
    });
    fx->make(server_.base());
    if (!fx->signIn(address))
        return nullptr;
    if (email)
        *email = address;
    return fx;
}

// Registers a further device for the token's account through the server's own interface and
// returns its id, or an empty string if the answer holds none. The counter gives each call its own
// enrollment value, padded to ten digits: the first call turns 1 into 0000000001.
QString TstDevicesPage::registerDevice(const QString& token, const QString& name,
                                       const QString& platform) {
    static int counter = 0;
    const QString secret =
        QStringLiteral("devicesecret%1").arg(++counter, 10, 10, QLatin1Char('0'));
    const HookAnswer a = callAs(
        server_.base(), token, "POST", "/api/devices",
        Json{{"enrollment", toStd(secret)}, {"name", toStd(name)}, {"platform", toStd(platform)}});
    // The id is read from a nested "device" object if there is one, otherwise from the top level
    // of the answer.
    const Json* device = getObject(a.body, "device");
    return getString(device ? *device : a.body, "id").value_or(QString());
}

// Overrides fields of a device as the server lists it; a workspace sees them after its next list
// refresh. A failed comparison marks the test as failed but returns from this helper only, so the
// caller carries on.
void TstDevicesPage::listed(const QString& deviceId, Json fields) {
    QCOMPARE(callServer(server_.base(), "POST", "/__test/devices/listed",
                        Json{{"deviceId", toStd(deviceId)}, {"fields", fields}})
                 .status,
             200);
}

// Hosts and grants are separate arrays tied together by the device id: a host entry tells the
// state of a machine, a grant tells which user may reach it and until when.
void TstDevicesPage::seed(const QString& workspaceId, Json hosts, Json grants) {
    QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/seed",
                        Json{{"workspaceId", toStd(workspaceId)},
                             {"hosts", std::move(hosts)},
                             {"grants", std::move(grants)}})
                 .status,
             200);
}

// The order matters: signing in gives this computer its device id, registering gives the other
// ids, and the overrides, hosts and grants all refer to those ids. The final refresh brings the
// overrides into the workspace.
void TstDevicesPage::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));

    QString email;
    world_ = signedIn(Json::object(), &email);
    QVERIFY(world_);
    Workspace& ws = *world_->ws;
    QVERIFY(ws.deviceId());
    const QString token = server_.accounts.token(email);
    const QString me = ws.userId().value_or(QString());
    const QString workspace = ws.workspaceId().value_or(QString());
    ids_.insert("This PC", *ws.deviceId());
    // Gives this computer a fixed name, so the tests can find its row whatever machine they run
    // on.
    listed(*ws.deviceId(), Json{{"name", "This PC"}});
    const QList<std::pair<QString, QString>> devices{{"Office", "windows"},
                                                     {"Lab", "linux"},
                                                     {"Old", "macos"},
                                                     {"Phone", "android"},
                                                     {"Sleeper", "windows"}};
    for (const auto& [name, platform] : devices) {
        const QString id = registerDevice(token, name, platform);
        QVERIFY2(!id.isEmpty(), qPrintable(name));
        ids_.insert(name, id);
    }
    // The workspace's own word on each device, as a server could send it.
    listed(ids_["Office"], Json{{"online", false}, {"last_seen", 1'700'000'000'000LL}});
    // The list says online while the host entry below says offline. The row then counts as online
    // but not as reachable, which leaves connect shown and disabled.
    listed(ids_["Lab"], Json{{"online", true}, {"group_name", "Personal"}});
    // The blanks around the group name must not matter: the row still counts as archived. It is
    // then neither reachable nor granted, although its host is online and a live grant is seeded
    // for it.
    listed(ids_["Old"], Json{{"group_name", " Archived "}, {"can_wake", true}});
    listed(ids_["Phone"], Json{{"online", true}, {"favorite", true}, {"group_name", "Floor 2"}});
    // The favorite mark is the integer 1 here and true on Phone. The favorites filter is expected
    // to pass this one and not the other.
    listed(ids_["Sleeper"], Json{{"can_wake", true}, {"favorite", 1}});

    // One hour ahead on the workspace's own clock, the clock grants are judged by, so these grants
    // stay live throughout the list tests.
    const qint64 live = ws.clock().nowMs() + 3'600'000;
    // The expiry is passed as Json so that the same helper can build whole numbers, fractions and
    // text. The reboot mark varies in type too: Office with 1 gets the restart action, while
    // "Remote box" with true does not.
    auto grant = [&](const QString& device, Json expires, Json reboot = 0) {
        return Json{{"device", toStd(device)},
                    {"user_id", toStd(me)},
                    {"control", 1},
                    {"reboot", std::move(reboot)},
                    {"expires", std::move(expires)}};
    };
    Json hosts = Json::array({
        // The host says Office is online although the list does not; Lab the other way round.
        Json{{"device", toStd(ids_["Office"])}, {"online", true}, {"preview", true}},
        Json{{"device", toStd(ids_["Lab"])}, {"online", false}, {"preview", true}},
        Json{{"device", toStd(ids_["Old"])}, {"online", true}, {"preview", true}},
        Json{{"device", toStd(ids_["This PC"])}, {"online", true}, {"preview", true}},
        // Not in the workspace's list: no platform, online; one with online null; the rest
        // with grants that do not count.
        Json{{"device", "remote-1"},
             {"name", "Remote box"},
             {"owner", "someone"},
             {"online", true},
             {"preview", true}},
        Json{{"device", "remote-null"},
             {"name", "Quiet box"},
             {"online", nullptr},
             {"platform", "linux"}},
        Json{{"device", "remote-fraction"}, {"name", "Fraction"}, {"online", true}},
        Json{{"device", "remote-text"}, {"name", "Text"}, {"online", true}},
        Json{{"device", "remote-missing"}, {"name", "Missing"}, {"online", true}},
        Json{{"device", "remote-past"}, {"name", "Past"}, {"online", true}},
        Json{{"device", "remote-other"}, {"name", "Someone else's"}, {"online", true}},
        // A second entry for Office: the first one decides.
        Json{{"device", toStd(ids_["Office"])}, {"online", false}},
    });
    // Of the seven remote hosts, two hold a grant that counts: remote-1 and remote-null. The other
    // five each fail in one way: an expiry with a fraction, an expiry as text, no expiry, an
    // expiry 1 ms in the past, and a grant for another user. The grant for "This PC" is ignored as
    // well, since a row for this computer has none.
    Json grants = Json::array({
        grant(ids_["Office"], live, 1),
        grant(ids_["Lab"], live),
        grant(ids_["Old"], live, 1),
        grant(ids_["This PC"], live, 1),
        grant("remote-1", live, true),
        grant("remote-null", live),
        grant("remote-fraction", double(live) + 0.5),
        grant("remote-text", std::to_string(live)),
        Json{{"device", "remote-missing"}, {"user_id", toStd(me)}, {"control", 1}},
        grant("remote-past", ws.clock().nowMs() - 1),
        Json{{"device", "remote-other"}, {"user_id", "another-user"}, {"expires", live}},
    });
    seed(workspace, hosts, grants);
    // The overrides were made after signing in, so the workspace has to fetch its list again to
    // see them. The hosts and grants are read later, by the access load of each page.
    QVERIFY(wait(*world_, ws.refresh()));
    // This computer and the five registered devices; the remote hosts join in the page model, not
    // in the workspace's own list.
    QCOMPARE(int(ws.devices().size()), 6);
}

void TstDevicesPage::cleanupTestCase() {
    // Disposes the shared workspace while the server is still running.
    world_.reset();
}

// ------------------------------------------------------------------ the anytime-access model

void TstDevicesPage::accessStates() {
    auto fx = signedIn();
    QVERIFY(fx);
    Workspace& ws = *fx->ws;
    DeviceAccess access(ws, true);
    // Counts change signals. A load gives two of them whether it fails or succeeds, hence 2 after
    // the first load and 4 after the second.
    int notes = 0;
    connect(&access, &Observable::changed, [&notes]() { ++notes; });
    // Loading from construction: whatever disables itself while loading starts disabled.
    QVERIFY(access.loading());
    QVERIFY(!access.loaded());
    QVERIFY(!access.error());

    // First load failed.
    QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/fail",
                        Json{{"path", "/api/unattended"}, {"status", 503}})
                 .status,
             200);
    QVERIFY(wait(*fx, access.load()));
    QVERIFY(!access.loading());
    QVERIFY(!access.loaded());
    QVERIFY(access.error() && !access.error()->isEmpty());
    QCOMPARE(notes, 2);

    // Loaded.
    seed(ws.workspaceId().value_or(QString()),
         Json::array({Json{{"device", toStd(*ws.deviceId())}, {"enabled", 1}}}), Json::array());
    // The injected failure was spent by the one request before, so this load succeeds without any
    // reset.
    QVERIFY(wait(*fx, access.load()));
    QVERIFY(!access.loading());
    QVERIFY(access.loaded());
    QVERIFY(!access.error());
    QCOMPARE(int(access.hosts().size()), 1);
    // Found because the seeded host carries this workspace's own device id.
    QVERIFY(access.localHost());
    QCOMPARE(notes, 4);

    // Reloading, then the reload failing: the old lists stay, loaded stays.
    QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/fail",
                        Json{{"path", "/api/unattended"}, {"status", 500}})
                 .status,
             200);
    // Started without waiting, so the checks that follow see the state between request and answer:
    // loading is set at once while the earlier lists stay in use.
    Future<void> reload = startTask(access.load());
    QVERIFY(access.loading());
    QVERIFY(access.loaded());
    QVERIFY(!access.error());
    QVERIFY(until([&]() { return reload.isReady(); }));
    QVERIFY(!access.loading());
    QVERIFY(access.loaded());
    QVERIFY(access.error());
    QCOMPARE(int(access.hosts().size()), 1);

    // Silent once disposed, even for a load that ends afterwards.
    Future<void> late = startTask(access.load());
    // Taken after the load has begun, so its opening signal is already counted and a difference
    // later can come only from after dispose().
    const int before = notes;
    access.dispose();
    QVERIFY(until([&]() { return late.isReady(); }));
    QCOMPARE(notes, before);
}

void TstDevicesPage::grantExpiresOnTheClock() {
    auto fx = signedIn();
    QVERIFY(fx);
    Workspace& ws = *fx->ws;
    // Five seconds ahead on the fixture's clock. Advancing by exactly 5'000 makes now equal to the
    // expiry, which pins the boundary: a grant counts while now is less than its expiry, not when
    // they are equal.
    const qint64 expires = ws.clock().nowMs() + 5'000;
    seed(ws.workspaceId().value_or(QString()),
         Json::array({Json{{"device", "expiring"}, {"online", true}}}),
         Json::array({Json{{"device", "expiring"},
                           {"user_id", toStd(ws.userId().value_or(QString()))},
                           {"expires", expires}}}));
    DevicesPageModel page(ws, nullptr);
    page.start();
    // start() sets off the first load by itself, so the test just waits for it to end.
    QVERIFY(until([&]() { return !page.access().loading(); }));
    QVERIFY(page.access().myGrant("expiring"));
    QCOMPARE(page.allDevices().size(), ws.devices().size() + 1);
    int notes = 0;
    // Connected after the load, so its signals are not counted. The expiry is noticed when
    // myGrant() or allDevices() is called and compares with the clock; moving the clock raises no
    // signal.
    connect(&page.access(), &Observable::changed, [&notes]() { ++notes; });
    fx->clock.advance(5'000);
    // At the moment itself the grant no longer counts; the next rebuild drops the row.
    QVERIFY(!page.access().myGrant("expiring"));
    QCOMPARE(page.allDevices().size(), ws.devices().size());
    QCOMPARE(notes, 0);
}

void TstDevicesPage::overlappingLoadsKeepTheNewest() {
    auto fx = signedIn();
    QVERIFY(fx);
    Workspace& ws = *fx->ws;
    const QString workspace = ws.workspaceId().value_or(QString());
    seed(workspace, Json::array({Json{{"device", "first"}}}), Json::array());
    // The first load's answer is held back until after the second load's.
    QCOMPARE(callServer(server_.base(), "POST", "/__test/delay",
                        Json{{"path", "/api/unattended"}, {"ms", 1500}})
                 .status,
             200);
    DeviceAccess access(ws, true);
    // Left running on purpose: its answer is fixed by the server as "first" but arrives about 1.5
    // seconds later.
    Future<void> first = startTask(access.load());
    // The first request has reached the server (its answer is fixed) before the world changes.
    QTest::qWait(300);
    QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/seed",
                        Json{{"workspaceId", toStd(workspace)}, {"clear", true}})
                 .status,
             200);
    seed(workspace, Json::array({Json{{"device", "second"}}}), Json::array());
    Future<void> second = startTask(access.load());
    // Both must have ended before the checks, as the danger is the older answer arriving last and
    // replacing "second" with "first". The older load must not leave loading() set either.
    QVERIFY(until([&]() { return first.isReady() && second.isReady(); }));
    QCOMPARE(int(access.hosts().size()), 1);
    QCOMPARE(getString(access.hosts().front(), "device"), QStringLiteral("second"));
    QVERIFY(!access.loading());
    QVERIFY(access.loaded());
}

// The members request needs both the flag and a device id of this computer; taking away either one
// must suppress it.
void TstDevicesPage::membersOnlyWithFlagAndDevice_data() {
    QTest::addColumn<bool>("withMembers");
    QTest::addColumn<bool>("viewer");  // a viewer registers no device
    QTest::addColumn<bool>("asked");
    QTest::newRow("flag and device") << true << false << true;
    QTest::newRow("no flag") << false << false << false;
    QTest::newRow("no device id") << true << true << false;
}

void TstDevicesPage::membersOnlyWithFlagAndDevice() {
    QFETCH(bool, withMembers);
    QFETCH(bool, viewer);
    QFETCH(bool, asked);
    // Gives a viewed workspace an id of its own on the shared server.
    static int n = 0;
    Json extra = Json::object();
    if (viewer)
        extra["workspaces"] = Json::array(
            {Json{{"id", toStd(QStringLiteral("viewed-%1").arg(++n))}, {"role", "viewer"}}});
    QString email;
    auto fx = signedIn(extra, &email);
    QVERIFY(fx);
    Workspace& ws = *fx->ws;
    // Confirms the premise of the row: a viewer ends up without a device id.
    QCOMPARE(ws.deviceId().has_value(), !viewer);
    DeviceAccess access(ws, withMembers);
    QVERIFY(wait(*fx, access.load()));
    QVERIFY(access.loaded());
    // The server counts requests by method and path, so the id has to be encoded here in the same
    // way as in the request.
    const QString path = QStringLiteral("GET /api/unattended/") +
                         pathSegment(ws.deviceId().value_or(QString())) +
                         QStringLiteral("/members");
    int members = 0;
    // Without a device id there is no meaningful path to look up, so the count stays 0.
    if (ws.deviceId())
        members = server_.accounts.hits(email, path);
    QCOMPARE(members > 0, asked);
    // The plain access request goes out exactly once in all three rows, which also shows that
    // signing in does not make it.
    QCOMPARE(server_.accounts.hits(email, "GET /api/unattended"), 1);
}

// ------------------------------------------------------------------ the list

void TstDevicesPage::mergedList() {
    DevicesPageModel page(*world_->ws, nullptr);
    page.start();
    // start() has already begun a load; this second one gives the test a task to wait for.
    QVERIFY(wait(*world_, page.access().load()));
    const std::vector<Json> all = page.allDevices();
    // The workspace's devices in its order, then one entry per live-granted host it lacks.
    QStringList got = names(all);
    // Merging must not reorder the workspace's own devices; the granted remote hosts follow in the
    // order they were seeded.
    QCOMPARE(got.mid(0, 6), names(world_->ws->devices()));
    QCOMPARE(got.mid(6), (QStringList{"Remote box", "Quiet box"}));
    // Office is in the workspace's list and twice among the hosts, yet it gives a single entry.
    QCOMPARE(got.count("Office"), 1);
    const Json& remote = all[6];
    // The host entry for remote-1 names no platform, so the merged entry falls back to "windows";
    // remote-null keeps its own "linux".
    QCOMPARE(getString(remote, "platform"), QStringLiteral("windows"));
    QCOMPARE(getString(remote, "id"), QStringLiteral("remote-1"));
    QCOMPARE(getString(remote, "owner"), QStringLiteral("someone"));
    QCOMPARE(getBool(remote, "remote_only"), std::optional<bool>(true));
    QCOMPARE(getString(remote, "group_name"), QString());
    QCOMPARE(getString(all[7], "platform"), QStringLiteral("linux"));
    const QVariantList rows = page.rows();
    // With no filter set, rows() lines up with allDevices(), so index 6 is "Remote box" in both.
    QCOMPARE(rows[6].toMap().value("icon").toString(), QStringLiteral("desktop"));
    // Someone with a grant somewhere: no hint under the list.
    QCOMPARE(page.footer(), QString());
}

// Online and reachable are separate facts. Office is listed offline but its host is online, so
// both are true; Lab is listed online but its host is offline, so it is online and not reachable.
// Connect is shown for a granted device and enabled when it is also reachable. Remote-only rows
// offer none of favorite, rename, archive and menu.
void TstDevicesPage::rowMatrix_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("grant");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("enabled");
    // clang-format off
    QTest::newRow("this device") << "This PC" << true << true << false
        << "favorite rename archive" << "favorite rename archive";
    QTest::newRow("listed offline, host online") << "Office" << true << true << true
        << "preview connect restart favorite rename archive menu"
        << "preview connect restart favorite rename archive menu";
    QTest::newRow("listed online, host offline") << "Lab" << true << false << true
        << "connect favorite rename archive menu" << "favorite rename archive menu";
    QTest::newRow("archived") << "Old" << true << false << false
        << "favorite rename archive menu" << "favorite rename archive menu";
    QTest::newRow("phone, favourite true") << "Phone" << true << true << false
        << "ask favorite rename archive menu" << "ask favorite rename archive menu";
    QTest::newRow("wakeable") << "Sleeper" << false << false << false
        << "wake favorite rename archive menu" << "wake favorite rename archive menu";
    QTest::newRow("remote only, reboot true") << "Remote box" << true << true << true
        << "preview connect" << "preview connect";
    QTest::newRow("remote only, online null") << "Quiet box" << false << false << true
        << "connect" << "";
    // clang-format on
}

void TstDevicesPage::rowMatrix() {
    QFETCH(QString, name);
    QFETCH(bool, online);
    QFETCH(bool, reachable);
    QFETCH(bool, grant);
    QFETCH(QString, shown);
    QFETCH(QString, enabled);
    DevicesPageModel page(*world_->ws, nullptr);
    page.start();
    QVERIFY(wait(*world_, page.access().load()));
    std::optional<Json> entry;
    for (const Json& e : page.allDevices())
        if (getString(e, "name") == name)
            entry = e;
    QVERIFY(entry);
    // The facts are worked out once and handed to actions(), so both are checked against the same
    // moment.
    const DeviceRowFacts f = page.facts(*entry);
    QCOMPARE(f.online, online);
    QCOMPARE(f.reachable, reachable);
    QCOMPARE(f.grant.has_value(), grant);
    const auto [gotShown, gotEnabled] = actionWords(page.actions(*entry, f));
    QCOMPARE(gotShown, shown);
    QCOMPARE(gotEnabled, enabled);
}

// The rows cover the filter chip, the search text and both together, against the eight entries of
// the shared world: six listed devices and two granted remote hosts.
void TstDevicesPage::filters_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("search");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QStringList>("visible");
    QTest::newRow("all") << "all"
                         << "" << false
                         << QStringList{"This PC", "Office",  "Lab",        "Old",
                                        "Phone",   "Sleeper", "Remote box", "Quiet box"};
    // The entry's own flag: a remote-only row whose host is online passes; Office, listed
    // offline with an online host, does not (this computer is online on its presence socket).
    QTest::newRow("online") << "online"
                            << "" << false << QStringList{"This PC", "Lab", "Phone", "Remote box"};
    QTest::newRow("favorites: the integer 1 only") << "favorites"
                                                   << "" << false << QStringList{"Sleeper"};
    // Blanks around the search text and its letter case are ignored, so "  LAB " finds Lab.
    QTest::newRow("name") << "all"
                          << "  LAB " << false << QStringList{"Lab"};
    QTest::newRow("group") << "all"
                           << "floor 2" << false << QStringList{"Phone"};
    QTest::newRow("platform") << "all"
                              << "android" << false << QStringList{"Phone"};
    // The text crosses from the name into the group, so it can match only if "Phone" and "Floor 2"
    // are searched as one joined string.
    QTest::newRow("name and group joined") << "all"
                                           << "phone floor" << false << QStringList{"Phone"};
    // Searches for the platform's translated name, which is why this row switches the workspace to
    // Arabic.
    QTest::newRow("platform in Arabic")
        << "all" << platformName("android", true) << true << QStringList{"Phone"};
    // Both conditions apply: "box" alone matches "Remote box" and "Quiet box", and the online
    // filter then drops the second.
    QTest::newRow("online and search") << "online"
                                       << "box" << false << QStringList{"Remote box"};
}

void TstDevicesPage::filters() {
    QFETCH(QString, filter);
    QFETCH(QString, search);
    QFETCH(bool, arabic);
    QFETCH(QStringList, visible);
    Workspace& ws = *world_->ws;
    ws.setArabic(arabic);
    DevicesPageModel page(ws, nullptr);
    page.start();
    QVERIFY(wait(*world_, page.access().load()));
    page.setFilter(filter);
    page.setSearch(search);
    QStringList got = names(page.visibleDevices());
    // Put back before the comparisons, because a failing one leaves the function at once and the
    // later tests use the same workspace.
    ws.setArabic(false);
    // The order is the full list's (the server's); the rows here name the entries.
    got.sort();
    visible.sort();
    QCOMPARE(got, visible);
    // Holds even where a single row is left visible, so the bar depends on the full list and not
    // on the filtered one.
    QVERIFY(page.filterBarShown());
}

void TstDevicesPage::fewEntriesKeepTheQuery() {
    auto fx = signedIn();
    QVERIFY(fx);
    Workspace& ws = *fx->ws;
    DevicesPageModel page(ws, nullptr);
    page.start();
    QVERIFY(wait(*fx, page.access().load()));
    // A new account has this computer as its one device, which is too few for the filter bar.
    QCOMPARE(page.allDevices().size(), size_t(1));
    QVERIFY(!page.filterBarShown());
    // Typed while the bar showed; the bar is gone, the query and the chip still apply.
    page.setSearch(QStringLiteral("nothing like it"));
    QCOMPARE(page.listState(), QStringLiteral("nothing"));
    page.setSearch(QString());
    // This computer is not a favorite, so the chip alone empties the list, with no search text
    // set.
    page.setFilter(QStringLiteral("favorites"));
    QCOMPARE(page.listState(), QStringLiteral("nothing"));
    page.setSearch(QStringLiteral("zzz"));
    // One call has to reset both the chip and the text, otherwise the list would stay empty.
    page.clearFilters();
    QCOMPARE(page.filter(), QStringLiteral("all"));
    QCOMPARE(page.search(), QString());
    QCOMPARE(page.listState(), QStringLiteral("rows"));
    // Only this computer, nobody granted: the hint shows.
    QCOMPARE(page.footer(), QStringLiteral("hint"));
}

void TstDevicesPage::detailsAndStatus() {
    DevicesPageModel page(*world_->ws, nullptr);
    page.start();
    QVERIFY(wait(*world_, page.access().load()));
    // Asks for the rows anew on each call, so a lookup after markWaking() sees the change. An
    // unknown name gives an empty map.
    auto row = [&page](const QString& name) {
        for (const QVariant& r : page.rows())
            if (r.toMap().value("name").toString() == name)
                return r.toMap();
        return QVariantMap();
    };
    const QString dash = QString(QChar(0x2014));
    // The platform of this computer depends on where the tests run, so the expected text is built
    // from the entry itself.
    Json self;
    for (const Json& e : page.allDevices())
        if (getString(e, "name") == u"This PC")
            self = e;
    QCOMPARE(row("This PC").value("details").toStringList().first(),
             QStringLiteral("This device · ") +
                 platformName(getString(self, "platform").value_or(QString()), false));
    QCOMPARE(row("Lab").value("details").toStringList(),
             (QStringList{QStringLiteral("Linux · Personal")}));
    QCOMPARE(
        row("Old").value("details").toStringList(),
        (QStringList{"macOS · Archived", "Restore this device from its options to use it again."}));
    // Sleeper has no last_seen value, so a dash stands in for the time.
    QCOMPARE(row("Sleeper").value("details").toStringList().last(), "Last seen " + dash);
    // Office does have a last_seen value, but its host is online, so the "Last seen" line is left
    // out and one line remains.
    QVERIFY(row("Office").value("details").toStringList().size() == 1);  // online by its host
    QCOMPARE(row("Office").value("status").toString(), QStringLiteral("Online"));
    QCOMPARE(row("Sleeper").value("status").toString(), QStringLiteral("Offline"));
    // Two minutes ahead on the fixture's clock. Until then the status and the button label both
    // read as waking, and the button is disabled so that a second wake cannot be sent from the
    // row.
    page.markWaking(ids_["Sleeper"], world_->clock.nowMs() + 120'000);
    QCOMPARE(row("Sleeper").value("status").toString(), QStringLiteral("Waking…"));
    QCOMPARE(row("Sleeper").value("wakeLabel").toString(), QStringLiteral("Waking…"));
    QCOMPARE(row("Sleeper").value("wake").toMap().value("enabled").toBool(), false);
    // Waking only while it is not online.
    page.markWaking(ids_["Lab"], world_->clock.nowMs() + 120'000);
    QCOMPARE(row("Lab").value("status").toString(), QStringLiteral("Online"));
}

void TstDevicesPage::refreshWaitsForTheFirstLoad() {
    QString email;
    auto fx = signedIn(Json::object(), &email);
    QVERIFY(fx);
    Workspace& ws = *fx->ws;
    DevicesPageModel page(ws, nullptr);
    // The access model counts as loading from construction on, so refresh is disabled even before
    // start().
    QVERIFY(!page.refreshEnabled());
    page.start();
    // start() has only sent the request; the answer needs the event loop, which has not run yet.
    QVERIFY(!page.refreshEnabled());
    QVERIFY(until([&]() { return !page.access().loading(); }));
    QVERIFY(page.refreshEnabled());
    // Refresh: the list, then the model again, even when the list refresh failed.
    const int lists = server_.accounts.hits(email, "GET /api/devices");
    // Starting the page has already made requests, so the counts are compared with this baseline
    // and not with zero. A refresh must add exactly one access load.
    const int loads = server_.accounts.hits(email, "GET /api/unattended");
    QVERIFY(wait(*fx, page.runRefresh()));
    QVERIFY(page.refreshEnabled());
    QCOMPARE(server_.accounts.hits(email, "GET /api/unattended"), loads + 1);
    QVERIFY(server_.accounts.hits(email, "GET /api/devices") >= lists);
    QCOMPARE(page.notice(), QString());
}

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstDevicesPage)
#include "tst_devices_page.moc"
