/*
 * Runs the real root QML view on a fake clock and in-memory preferences, and checks how language,
 * direction, theme, fonts and the host shell follow the workspace. A test builds the fixture,
 * initializes it, changes the workspace or the system appearance, and then reads the result from
 * the app state, the window and the process-wide Qt settings. Language and layout direction belong
 * to the whole application, so they outlive a single fixture. Some results arrive through the
 * event loop and are polled for instead of being compared at once.
 */
#include <QFontDatabase>
#include <QFontInfo>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

#include "app/app_main.h"
#include "app/app_plugins.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/native/native_host.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace.h"
#include "app/core/system_appearance.h"
#include "app/host/host_shell.h"
#include "tests/support/scripted_host_channel.h"
#include "tests/support/screen_items.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/license_registry.h"

KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::app;

namespace {

// Members are destroyed in reverse order, so the view goes before the preferences and the clock
// that the app state works with. The two raw pointers are borrowed: the fixture does not delete
// what they point to.
struct Fixture {
    FakeClock clock;
    std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
    FixedAppearance* appearance = nullptr;
    std::unique_ptr<QQuickView> view;
    KelvoAppState* state = nullptr;

    // The three flags play the part of the system's settings. The stored preferences start empty,
    // so these flags decide language and theme until a test makes a choice.
    void build(bool systemArabic = false, bool systemDark = false, bool highContrast = false) {
        view = std::make_unique<QQuickView>();
        view->resize(900, 600);
        auto ws = std::make_unique<Workspace>(Workspace::Dependencies{&clock, nullptr, prefs, systemArabic});
        auto ap = std::make_unique<FixedAppearance>(systemDark, highContrast);
        // Kept before ownership moves into the app state, so that a test can change the system
        // appearance later.
        appearance = ap.get();
        state = new KelvoAppState(clock, nullptr, KelvoAppState::Options{std::move(ws), std::move(ap)}, view.get());
        loadRootView(*view, state);
        view->show();
    }
    // Searches the whole tree by objectName. A name that is not found gives null, and the tests
    // dereference the result directly.
    QQuickItem* item(const char* name) const { return view->rootObject()->findChild<QQuickItem*>(name); }
    // Starting alone is not enough: the flush runs what is due on the fake clock and processEvents
    // delivers what that queued, so a test can check the outcome on the next line.
    void initialize() {
        state->start();
        clock.flush();
        QCoreApplication::processEvents();
    }
    // A failed check in here returns from this function only; the calling test goes on, though it
    // is marked as failed.
    void screenshot(const QString& name) const {
        // Only once a theme change has finished fading in.
        QVERIFY(test::spinUntil(
            [this]() { return test::themeSettled(view.get(), state->theme()); }, 10000));
        // The default is relative to the working directory of the run.
        const QString dir = qEnvironmentVariable("KELVO_SCREENS_DIR", QStringLiteral("screens"));
        QDir().mkpath(dir);
        const QImage image = view->grabWindow();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(dir + QLatin1Char('/') + name));
    }
};

}  // namespace

class TestRootView : public QObject {
    Q_OBJECT
private slots:
    void loadsInBothLanguages_data();
    void loadsInBothLanguages();
    void languageSwitchRebuildsTheFrame();
    void themeModeFollowsSystemUntilChosen();
    void highContrastThemeFollowsSystem();
    void fontLicenceIsRegisteredAndLoadedLazily();
    void languageIsAppliedOnlyWhenItChanges();
    void hostShellFollowsTheLanguage();
};

namespace {
// Counts the LanguageChange events the application object receives.
class LanguageChanges : public QObject {
public:
    int count = 0;
    // A filter on the application object also sees events bound for other objects. Without the
    // comparison with qApp, a language change passed on to a window would count as well. Returning
    // false lets the event continue to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::LanguageChange) ++count;
        return false;
    }
};
}  // namespace

// No language is stored in either row, so the system locale alone picks it.
void TestRootView::loadsInBothLanguages_data() {
    QTest::addColumn<bool>("systemArabic");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shot");
    QTest::newRow("english") << false << QStringLiteral("Kelvo Remote") << QStringLiteral("root-view-en.png");
    QTest::newRow("arabic from the system locale") << true << QStringLiteral("كلفو") << QStringLiteral("root-view-ar.png");
}

void TestRootView::loadsInBothLanguages() {
    QFETCH(bool, systemArabic);
    QFETCH(QString, title);
    QFETCH(QString, shot);
    Fixture f;
    f.build(systemArabic);
    // The error list is empty when loading succeeded, and the message is built even then, so
    // first() needs the guard.
    QVERIFY2(f.view->status() == QQuickView::Ready, qPrintable(f.view->errors().isEmpty() ? QString() : f.view->errors().first().toString()));
    QVERIFY(f.view->rootObject());
    // Until the workspace is restored the shell shows its loading state.
    QVERIFY(f.item("shellLoading")->isVisible());
    QVERIFY(!f.item("shellHome")->isVisible());
    f.initialize();
    QVERIFY(f.state->workspace()->initialized());
    QVERIFY(!f.item("shellLoading")->isVisible());
    QVERIFY(f.item("shellHome")->isVisible());
    QCOMPARE(f.view->title(), title);
    QCOMPARE(QGuiApplication::layoutDirection(), systemArabic ? Qt::RightToLeft : Qt::LeftToRight);
    // LayoutMirroring is an attached property, and its name can be resolved only through the QML
    // context of the root object. Qt's own layout direction does not mirror anchors in QML, so
    // both are checked.
    QCOMPARE(QQmlProperty::read(f.view->rootObject(), "LayoutMirroring.enabled", qmlContext(f.view->rootObject())).toBool(),
             systemArabic);
    QCOMPARE(QLocale().language(), systemArabic ? QLocale::Arabic : QLocale::English);
    f.screenshot(shot);
}

// Switches to Arabic and back on a live view, since a change that works only at start-up would
// pass the test above.
void TestRootView::languageSwitchRebuildsTheFrame() {
    Fixture f;
    f.build(false);
    f.initialize();
    // Attached after initialization, so frames built during start-up are not counted.
    QSignalSpy frame(f.state, &KelvoAppState::frameChanged);
    f.state->workspace()->setArabic(true);
    QCOMPARE(frame.count(), 1);  // title, locale and direction all follow on the same notification
    QCOMPARE(f.state->title(), QStringLiteral("كلفو"));
    QCOMPARE(f.state->localeName(), QStringLiteral("ar"));
    QTRY_COMPARE(f.view->title(), QStringLiteral("كلفو"));
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    // The choice is written to the preferences at once.
    QCOMPARE(f.prefs->boolValue("arabic"), std::optional<bool>(true));
    f.state->workspace()->setArabic(false);
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    QCOMPARE(f.view->title(), QStringLiteral("Kelvo Remote"));
}

// Whether the "dark" preference exists decides who is in charge. Dark system: dark; system turned
// light: light; dark chosen: dark in spite of the system; choice withdrawn: light again.
void TestRootView::themeModeFollowsSystemUntilChosen() {
    Fixture f;
    f.build(false, /*systemDark=*/true);
    f.initialize();
    QVERIFY(f.state->workspace()->followSystemTheme());
    QVERIFY(f.state->theme().dark);
    f.appearance->set(false, false);
    QVERIFY(!f.state->theme().dark);

    f.state->workspace()->setDark(true);
    QVERIFY(!f.state->workspace()->followSystemTheme());
    QCOMPARE(f.prefs->boolValue("dark"), std::optional<bool>(true));
    QVERIFY(f.state->theme().dark);  // the explicit choice wins over the light system
    f.screenshot(QStringLiteral("root-view-dark.png"));

    f.state->workspace()->setFollowSystemTheme();
    // The key has to be gone, not set to false, because a stored value counts as a choice.
    QVERIFY(!f.prefs->contains("dark"));
    QVERIFY(!f.state->theme().dark);
}

// Choosing dark mode replaces only the brightness; high contrast still comes from the system,
// which is why the expected theme moves from (false, true) to (true, true).
void TestRootView::highContrastThemeFollowsSystem() {
    Fixture f;
    f.build(false, false, /*highContrast=*/true);
    f.initialize();
    QVERIFY(f.state->theme().highContrast);
    QVERIFY(!f.state->theme().dark);
    QCOMPARE(f.state->theme(), f.state->storedTheme(false, true));
    f.state->workspace()->setDark(true);
    QCOMPARE(f.state->theme(), f.state->storedTheme(true, true));
    // If both dark themes looked alike, the comparison above could not tell which one was in use.
    QVERIFY(f.state->storedTheme(true, true).background != f.state->storedTheme(true, false).background);
}

// Starts the app without the fixture, because registering fonts and licences is part of startApp.
void TestRootView::fontLicenceIsRegisteredAndLoadedLazily() {
    QQuickView view;
    startApp(view, AppEnvironment{nullptr, nullptr});
    const auto entries = LicenseRegistry::instance().collect();
    auto it = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.package == "IBM Plex Sans Arabic"; });
    QVERIFY(it != entries.end());
    QVERIFY(it->text.contains("SIL Open Font License"));
    QVERIFY(QFontDatabase::families().contains("IBM Plex Sans Arabic"));
    // QFontInfo names the font that was really matched, while QFont would only repeat the
    // requested name. This proves that "PlexArabic" leads to the bundled family and not to some
    // fallback.
    QCOMPARE(QFontInfo(QFont("PlexArabic")).family(), QStringLiteral("IBM Plex Sans Arabic"));
}

void TestRootView::languageIsAppliedOnlyWhenItChanges() {
    Fixture f;
    f.build(false);
    f.initialize();
    LanguageChanges changes;
    // Installed after start-up, so that only the switches made below are counted.
    qApp->installEventFilter(&changes);
    f.state->workspace()->setArabic(true);
    QVERIFY(changes.count > 0);  // Qt's own Arabic texts came in
    QVERIFY(NativeHost::arabic());
    // One switch may send several events, so later checks compare with this count and not with a
    // fixed number.
    const int afterSwitch = changes.count;
    // List refreshes and other notifications rebuild the frame, not the language.
    for (int i = 0; i < 5; ++i) f.state->workspace()->notifyListeners();
    QCoreApplication::processEvents();
    QCOMPARE(changes.count, afterSwitch);
    QCOMPARE(f.state->title(), QStringLiteral("كلفو"));
    f.state->workspace()->setArabic(false);
    QVERIFY(changes.count > afterSwitch);
    QVERIFY(!NativeHost::arabic());
    qApp->removeEventFilter(&changes);
}

// Watches the shell from its far side: the app end of the link is bound to NativeHost and a
// recorder sits on the native end. The shell and the binding are process-wide, so the test resets
// them before and after.
void TestRootView::hostShellFollowsTheLanguage() {
    // The native end of the host channel records the shell's calls.
    HostShell::instance().resetForTesting();
    MessengerLink link;
    test::ScriptedHostChannel native(link.nativeEnd());
    native.answerValue(QStringLiteral("shell.update"), QVariantMap{{"hotkey", true}});
    NativeHost::bind(link.appEnd());
    // Later calls overwrite earlier ones, so the newest arguments win. If the method was not
    // called, the map is empty, which is how silence is checked further down.
    auto last = [&native](const char* method) {
        QVariantMap args;
        for (const auto& call : native.calls())
            if (call.method == QLatin1String(method))
                args = call.arguments.toMap();
        return args;
    };
    struct Words {
        const char* title;
        const char* status;
        const char* open;
        const char* quit;
        const char* stop;
    };
    const Words english{"Kelvo Remote", "Kelvo Remote is ready", "Open Kelvo Remote",
                        "Quit Kelvo Remote", "Stop sharing"};
    const Words arabic{"كلفو", "كلفو جاهز", "فتح كلفو", "إغلاق كلفو", "إيقاف المشاركة"};
    // The calls arrive through the event loop, so the title and the direction are polled for
    // first; only then is the update read, when it belongs to the new language. A failed check
    // leaves just this lambda, so callers ask currentTestFailed themselves.
    auto shows = [&](const Words& w, bool rtl) {
        QTRY_COMPARE(last("shell.title").value("title").toString(), QString::fromUtf8(w.title));
        QTRY_COMPARE(last("shell.update").value("rtl").toBool(), rtl);
        const QVariantMap update = last("shell.update");
        QCOMPARE(update.value("status").toString(), QString::fromUtf8(w.status));
        QCOMPARE(update.value("openLabel").toString(), QString::fromUtf8(w.open));
        QCOMPARE(update.value("quitLabel").toString(), QString::fromUtf8(w.quit));
        QCOMPARE(update.value("stopLabel").toString(), QString::fromUtf8(w.stop));
        // The shell's notices and the host channel's own error texts follow too.
        QCOMPARE(HostShell::instance().arabic(), rtl);
        QCOMPARE(NativeHost::arabic(), rtl);
    };

    Fixture f;
    f.build(false);
    f.initialize();
    shows(english, false);
    if (QTest::currentTestFailed())
        return;
    // Old calls are dropped, so what is found next was sent by this switch.
    native.clearCalls();
    f.state->workspace()->setArabic(true);
    shows(arabic, true);
    if (QTest::currentTestFailed())
        return;
    // Rebuilds that leave the language as it is send nothing to the shell.
    native.clearCalls();
    f.state->workspace()->notifyListeners();
    QCoreApplication::processEvents();
    QVERIFY(last("shell.title").isEmpty());
    f.state->workspace()->setArabic(false);
    shows(english, false);

    // The view goes first, while the channel still works. The link is local to this test, so the
    // static binding must be released before it ends.
    f.view.reset();
    HostShell::instance().resetForTesting();
    NativeHost::bind(nullptr);
}

// Needs a GUI application, since the tests open windows and grab their pictures.
QTEST_MAIN(TestRootView)
#include "tst_root_view.moc"
