#include <QQuickItem>
#include <QtTest>

#include "app/core/state/workspace.h"
#include "app/session/remote_session.h"
#include "app/shell/workspace_view_model.h"
#include "tests/account/app_window_fixture.h"
#include "tests/support/server_with_accounts.h"
#include "tests/support/shell_window.h"
#include "tests/support/test_server_process.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// The main shell in the real window: Home signed out and signed in at the three widths around
// the frame's breakpoints, the join form, the open-session banner and the back request's sheet,
// in both languages and all four themes. Saved under build/screens/ for review.
class TstShellScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void screens_data();
    void screens();

private:
    bool settle(const std::function<bool()>& done) { return win_.settle(done, 10000, 250); }
    void shot(const QString& name) {
        QVERIFY(win_.shot(QStringLiteral("shell-") + theme_ + QLatin1Char('-'), name));
    }
    void width(int w) {
        win_.view->resize(w, 800);
        QVERIFY(settle([&]() { return win_.view->width() == w; }));
    }

    // Side by side, the two cards' buttons stand on one line whatever each card holds above.
    void buttonsShareABaseline() {
        QQuickItem* help = win_.item("homeHelpCard");
        QQuickItem* give = win_.item("homeGiveCard");
        QQuickItem* cont = win_.item("homeContinue");
        QQuickItem* start = win_.item("homeStartSupport");
        QVERIFY(help && give && cont && start);
        const auto bottom = [](QQuickItem* i) {
            return i->mapToScene(QPointF(0, i->height())).y();
        };
        if (help->mapToScene(QPointF()).y() != give->mapToScene(QPointF()).y())
            return;  // one above the other
        QVERIFY2(std::abs(bottom(cont) - bottom(start)) < 0.5,
                 qPrintable(QStringLiteral("Continue ends at %1, Start at %2")
                                .arg(bottom(cont))
                                .arg(bottom(start))));
        QCOMPARE(cont->height(), start->height());
    }

    ServerWithAccounts server_;
    AppWindowFixture win_;
    QString theme_;
};

void TstShellScreens::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
}

void TstShellScreens::screens_data() {
    addLanguageAndEveryThemeRows();
}

void TstShellScreens::screens() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, highContrast);
    theme_ = themeName(dark, highContrast);
    WorkspaceViewModel* vm =
        openShellWindow(win_, server_.base(), QSize(1080, 800), arabic, dark, highContrast);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    const bool home = settle([&]() { return ws.initialized() && win_.visible("homePage"); });
    if (!home)
        shot(QStringLiteral("no-home"));
    QVERIFY2(home, qPrintable(vm->fill() + (win_.visible("shellHome") ? " frame" : " no frame")));

    // Signed out: the bottom bar at 739 with the brand in the header, the rail from 740.
    for (int w : {739, 740, 1080}) {
        width(w);
        QCOMPARE(win_.visible("shellRail"), w >= 740);
        QCOMPARE(win_.visible("shellBottomBar"), w < 740);
        QVERIFY(win_.visible("shellSignIn"));
        buttonsShareABaseline();
        shot(QStringLiteral("home-signed-out-%1").arg(w));
    }
    // The join form open, with what was typed.
    QQuickItem* toggle = win_.item("homeOtherWays");
    QVERIFY(toggle);
    QMetaObject::invokeMethod(toggle, "clicked");
    vm->forms()->setCode(QStringLiteral("123 456 789"));
    vm->forms()->setGuest(QStringLiteral("Bea"));
    QVERIFY(settle([&]() { return win_.visible("homeJoinForm"); }));
    // Its fields with what was typed, each in view and inside the form.
    for (const char* field : {"homeSessionCode", "homePasscode", "homeGuestName"})
        QVERIFY2(win_.visible(field), field);
    QCOMPARE(win_.text("homeSessionCode"), QStringLiteral("123 456 789"));
    QCOMPARE(win_.text("homeGuestName"), QStringLiteral("Bea"));
    shot(QStringLiteral("home-join-form-1080"));
    // The passcode being typed, its field focused, the page scrolled to the form, at the narrow
    // width too.
    vm->forms()->setPasscode(QStringLiteral("654321"));
    win_.item("homePasscode")->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(settle([&]() { return win_.item("homePasscode")->hasActiveFocus(); }));
    for (int w : {1080, 739}) {
        width(w);
        QQuickItem* form = win_.item("homeJoinForm");
        QQuickItem* flick = form->parentItem();
        while (flick && !flick->inherits("QQuickFlickable"))
            flick = flick->parentItem();
        QVERIFY(flick);
        QQuickItem* content = flick->property("contentItem").value<QQuickItem*>();
        const qreal top = form->mapToItem(content, QPointF(0, 0)).y();
        const qreal last =
            std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
        flick->setProperty("contentY", std::min(last, std::max(0.0, top - 80)));
        QQuickItem* guest = win_.item("homeGuestName");
        QVERIFY(settle([&]() {
            return guest->mapToScene(QPointF(0, guest->height())).y() <= win_.view->height();
        }));
        shot(QStringLiteral("home-join-form-fields-%1").arg(w));
        flick->setProperty("contentY", 0);
    }
    width(1080);
    vm->forms()->setPasscode(QString());

    // Signed in.
    const QString email = server_.accounts.create(Json{{"name", "Samira Haddad"}});
    auto in = win_.fx->await(ws.signIn({email, kListsPassword, std::nullopt, std::nullopt}));
    QVERIFY(in.isReady() && ws.signedIn());
    QVERIFY(settle([&]() { return win_.visible("shellAccount"); }));
    for (int w : {739, 740, 1080}) {
        width(w);
        QVERIFY(!win_.visible("shellSignIn"));
        buttonsShareABaseline();
        shot(QStringLiteral("home-signed-in-%1").arg(w));
    }

    // A session still open on the server: the banner.
    const QString sessionId = QStringLiteral("open-") + QString::number(ws.userId()->size()) +
                              (arabic ? "a" : "e") + (dark ? "d" : "l");
    QCOMPARE(callServer(server_.base(), "POST", "/__test/viewer-sessions",
                        Json{{"email", toStd(email)},
                             {"sessions", Json::array({{{"id", toStd(sessionId)}}})},
                             {"recent", Json::array({toStd(sessionId)})}})
                 .status,
             200);
    auto refreshed = win_.fx->await(ws.refresh());
    QVERIFY(refreshed.isReady());
    QVERIFY(settle([&]() { return win_.visible("openSessionBanner"); }));
    shot(QStringLiteral("open-session-banner-1080"));

    // A session on screen and the back request: the sheet asks before ending.
    vm->takeSession(
        std::make_unique<RemoteSession>(ws.api(), true, RemoteSession::Options{}, win_.fx->clock));
    QVERIFY(settle([&]() { return win_.visible("sessionHeader"); }));
    QVERIFY(vm->back());
    QVERIFY(settle([&]() {
        return win_.view->rootObject()->findChild<QObject*>("shellQuestion_sheet") != nullptr;
    }));
    shot(QStringLiteral("back-sheet-1080"));
    width(739);
    shot(QStringLiteral("back-sheet-739"));
    win_.close();
}

QTEST_MAIN(TstShellScreens)
#include "tst_shell_screens.moc"
