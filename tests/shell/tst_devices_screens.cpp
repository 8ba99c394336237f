/*
 * Walks a real window through the states of the devices page, once per language and theme row, and
 * saves a picture at each stop. Data enters from the server side: devices are registered over the
 * API, hosts and grants are seeded after them, and the app has to refresh or reload before the
 * page can show either. The order inside a row matters, since the row count, the filters and the
 * service-mode step build on what was seeded earlier. One server serves the whole run, while the
 * window is opened and closed for each row.
 */
#include <QQuickItem>
#include <QtTest>

#include "app/core/state/workspace.h"
#include "app/shell/devices_page_model.h"
#include "app/shell/shell_pages.h"
#include "app/shell/workspace_view_model.h"
#include "tests/account/app_window_fixture.h"
#include "tests/support/screen_items.h"
#include "tests/support/server_with_accounts.h"
#include "tests/support/shell_window.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// The devices page in the real window under the suite's X screen: online, waking, archived and
// remote-only rows, the filter bar, this computer's settings on and in service mode, and "Add a
// person", in both languages and both themes. Saved under build/screens/ for review.
class TstDevicesScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Qt Test calls this after each data row, also when a check has ended the row early, so the
    // next row starts without the old window.
    void cleanup() { win_.close(); }
    void screens_data() { addLanguageAndThemeRows(); }
    void screens();

private:
    bool settle(const std::function<bool()>& done) { return win_.settle(done, 10000, 250); }
    void shot(const QString& name) {
        QVERIFY(win_.shot(QStringLiteral("devices-") + theme_ + QLatin1Char('-'), name));
    }
    // Clears the workspace's seed first and then posts the new one, so a second call replaces the
    // hosts and grants instead of adding to them. A failed check here returns from this helper
    // only; the calling test runs on.
    void seed(const QString& workspace, Json hosts, Json grants = Json::array()) {
        QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/seed",
                            Json{{"workspaceId", toStd(workspace)}, {"clear", true}})
                     .status,
                 200);
        QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/seed",
                            Json{{"workspaceId", toStd(workspace)},
                                 {"hosts", std::move(hosts)},
                                 {"grants", std::move(grants)}})
                     .status,
                 200);
    }
    // Registers the device through the ordinary API, then sets what that call does not send
    // (online, group, favourite and the like) through the test endpoint. Returns the device id, or
    // an empty string when the answer holds none.
    QString registerDevice(const QString& token, const QString& name, const QString& platform,
                           Json fields) {
        // Static, so the number goes on rising across rows and no two registrations share a
        // secret: the first is "screensecret0000000001".
        static int counter = 0;
        const QString secret =
            QStringLiteral("screensecret%1").arg(++counter, 10, 10, QLatin1Char('0'));
        const HookAnswer a = callAs(server_.base(), token, "POST", "/api/devices",
                                    Json{{"enrollment", toStd(secret)},
                                         {"name", toStd(name)},
                                         {"platform", toStd(platform)}});
        // The id is read from a nested "device" object if there is one, otherwise from the top of
        // the answer.
        const Json* device = getObject(a.body, "device");
        const QString id = getString(device ? *device : a.body, "id").value_or(QString());
        callServer(server_.base(), "POST", "/__test/devices/listed",
                   Json{{"deviceId", toStd(id)}, {"fields", std::move(fields)}});
        return id;
    }
    // Scrolls the page so that the item's top is near the top of the window.
    void scrollTo(const QString& name) {
        QQuickItem* target = win_.item(name);
        QVERIFY2(target, qPrintable(name));
        QQuickItem* flick = target->parentItem();
        while (flick && !flick->inherits("QQuickFlickable"))
            flick = flick->parentItem();
        QVERIFY(flick);
        QQuickItem* content = flick->property("contentItem").value<QQuickItem*>();
        // Measured in the content's coordinates, so the result does not depend on how far the page
        // is already scrolled.
        const qreal top = target->mapToItem(content, QPointF(0, 0)).y();
        // The furthest the page can scroll, never below zero for content shorter than the view.
        // With content 2000 high in a view of 900 this is 1100: an item at 1500 asks for 1476 and
        // gets 1100, an item at 10 asks for -14 and gets 0.
        const qreal last =
            std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
        flick->setProperty("contentY", std::min(last, std::max(0.0, top - 24)));
        QTest::qWait(200);
    }

    ServerWithAccounts server_;
    AppWindowFixture win_;
    QString theme_;
};

void TstDevicesScreens::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    // Has to happen before screens() switches the window to the devices page.
    registerDevicesPage();
}

void TstDevicesScreens::screens() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    theme_ = themeName(dark, false);
    // A new workspace for each row: the server is shared, and devices left by an earlier row would
    // upset the count of six below.
    static int n = 0;
    const QString workspace = QStringLiteral("screens-team-%1").arg(++n);
    const Json team{
        {"name", "Samira Haddad"},
        {"workspaces", Json::array({Json{{"id", toStd(workspace)}, {"role", "owner"}}})}};
    const QString email = server_.accounts.create(team);
    QVERIFY(!server_.accounts
                 .create(Json{{"name", "Basma Nasser"},
                              {"workspaces", Json::array({Json{{"id", toStd(workspace)},
                                                               {"role", "technician"}}})}})
                 .isEmpty());

    WorkspaceViewModel* vm = openShellWindow(win_, server_.base(), QSize(1080, 900), arabic, dark);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(settle([&]() { return ws.initialized(); }));
    auto in = win_.fx->await(ws.signIn({email, kListsPassword, std::nullopt, std::nullopt}));
    QVERIFY(in.isReady() && ws.signedIn());
    // The device id has to be there before going on, because the seeds below dereference it for
    // this computer's entry.
    QVERIFY(settle([&]() { return ws.deviceId().has_value() && vm->agent(); }));
    const QString me = ws.userId().value_or(QString());
    const QString token = server_.accounts.token(email);

    const QString office = registerDevice(token, "Office PC", "windows",
                                          Json{{"online", true}, {"group_name", "Front desk"}});
    const QString sleeper = registerDevice(
        token, "Studio Mac", "macos",
        Json{{"can_wake", true}, {"favorite", 1}, {"last_seen", 1'790'000'000'000LL}});
    registerDevice(token, "Old laptop", "linux", Json{{"group_name", "Archived"}});
    registerDevice(token, "Field phone", "android", Json{{"online", true}});
    // One day ahead on the app's own clock (86,400,000 ms), so the grants do not run out during
    // the row.
    const qint64 live = ws.clock().nowMs() + 86'400'000;
    auto grant = [&](const QString& device, int reboot) {
        return Json{{"device", toStd(device)},
                    {"user_id", toStd(me)},
                    {"control", 1},
                    {"reboot", reboot},
                    {"expires", live}};
    };
    const Json others = Json::array({
        Json{{"device", toStd(office)}, {"online", true}, {"preview", true}},
        Json{{"device", "remote-screens"},
             {"name", "Clinic server"},
             {"online", true},
             {"preview", true}},
    });
    const Json grants = Json::array({grant(office, 1), grant("remote-screens", 0)});
    // `others` stays without this computer, so the service-mode step can start from the same list
    // and add a different entry for it.
    Json hosts = others;
    hosts.push_back(Json{{"device", toStd(*ws.deviceId())}, {"enabled", 1}, {"control", 1}});
    seed(ws.workspaceId().value_or(QString()), hosts, grants);
    QVERIFY(win_.fx->await(ws.refresh()).isReady());

    vm->setPageIndex(shell_page::kDevices);
    QVERIFY(settle([&]() { return win_.visible("devicesPage"); }));
    DevicesPageModel* page = win_.item("devicesPage")->findChild<DevicesPageModel*>();
    QVERIFY(page);
    QVERIFY(settle([&]() { return page->access().loaded(); }));
    // Two minutes ahead on the same clock, which keeps the row waking while the pictures are
    // taken.
    page->markWaking(sleeper, ws.clock().nowMs() + 120'000);
    QVERIFY(
        settle([&]() { return win_.visible("devicesList") && win_.visible("devicesFilterBar"); }));
    // Four registered devices, this computer, and "remote-screens", which exists only in the
    // seeded hosts.
    QCOMPARE(page->rows().size(), 6);
    shot(QStringLiteral("list-1080"));
    win_.view->resize(700, 900);
    QVERIFY(settle([&]() { return win_.view->width() == 700; }));
    shot(QStringLiteral("list-700"));
    win_.view->resize(1080, 900);

    // The filter bar with a query and a chip.
    page->setFilter(QStringLiteral("online"));
    // Filter and search apply together: Field phone and Clinic server are online too, but only
    // Office PC also matches "office".
    page->setSearch(QStringLiteral("office"));
    QVERIFY(settle([&]() { return page->rows().size() == 1; }));
    shot(QStringLiteral("filtered"));
    page->setSearch(QStringLiteral("nothing like it"));
    QVERIFY(settle([&]() { return win_.visible("devicesEmpty"); }));
    shot(QStringLiteral("nothing-matches"));
    // Takes the query and the chip away again, so the steps below start from the unfiltered page.
    page->clearFilters();

    // This computer's settings, on.
    QVERIFY(settle([&]() { return win_.visible("unattendedPane"); }));
    QVERIFY(settle([&]() { return win_.visible("unattendedAllow"); }));
    scrollTo(QStringLiteral("devicesLocalHeading"));
    shot(QStringLiteral("this-device-on"));

    // "Add a person".
    QQuickItem* add = win_.item("unattendedAddPerson");
    QVERIFY(add);
    QVERIFY(settle([&]() { return add->isEnabled(); }));
    // The dialog is looked up as a child object of the pane and opened by its own method, once the
    // button that belongs to it is enabled.
    QObject* dialog = win_.item("unattendedPane")->findChild<QObject*>("addPersonDialog");
    QVERIFY(dialog);
    QMetaObject::invokeMethod(dialog, "openFresh");
    QVERIFY(settle([&]() { return dialog->property("visible").toBool(); }));
    shot(QStringLiteral("add-person"));
    QMetaObject::invokeMethod(dialog, "close");

    // In service mode.
    hosts = others;
    hosts.push_back(Json{
        {"device", toStd(*ws.deviceId())}, {"enabled", 1}, {"control", 1}, {"mode", "service"}});
    seed(ws.workspaceId().value_or(QString()), hosts, grants);
    // The seed changes only the server, so the page's access data is loaded again. The scope
    // control going away then shows that service mode has reached the page.
    QVERIFY(win_.fx->await(page->access().load()).isReady());
    QVERIFY(settle([&]() { return !win_.visible("unattendedScope"); }));
    scrollTo(QStringLiteral("devicesLocalHeading"));
    shot(QStringLiteral("this-device-service"));
}

QTEST_MAIN(TstDevicesScreens)
#include "tst_devices_screens.moc"
