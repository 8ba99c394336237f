/*
 * Drives the main shell in a real window against a running test server, partly for pictures and
 * partly for behaviour that only shows in live items. screens() takes one window from signed out
 * through the join form, sign-in, the open-session banner and the back sheet, each stage relying
 * on the one before. The other tests open their own window and check what survives a change: the
 * join section, button widths, pasted codes and a running session. Text goes in either through the
 * view model's forms or through keys and clipboard, and the two sides are compared. Changes reach
 * the window over several frames, so settle() polls for a result before it is checked.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QtTest>

#include "app/core/state/workspace.h"
#include "app/session/remote_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/shell/home_forms.h"
#include "app/shell/shell_pages.h"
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
    // Also runs when a check has ended a test early. A test that closes the window itself simply
    // gets here with it closed already.
    void cleanup() { win_.close(); }
    void screens_data();
    void screens();
    void otherWaysStaysAsLeft_data();
    void otherWaysStaysAsLeft();
    void buttonsFitTheirLabelsAfterALanguageChange();
    void pastedCodesKeepWhatTheFieldRuleKeeps_data();
    void pastedCodesKeepWhatTheFieldRuleKeeps();
    void languageOrThemeChangeKeepsTheSession_data();
    void languageOrThemeChangeKeepsTheSession();

private:
    // The home page made anew, as the person coming back to it from another page sees it (the
    // other page here is a second home page: the pages of the other indexes come later).
    bool remakeHome(WorkspaceViewModel& vm) {
        // The QPointer becomes null when the item is destroyed, which tells a page that is really
        // gone from one that is only hidden.
        QPointer<QQuickItem> old = win_.item("homePage");
        // Index 4 borrows the home page's component for the length of this call and is
        // unregistered below even if the wait fails, since the registry is shared with the other
        // tests.
        ShellPages::instance().registerPage(4, QStringLiteral("qrc:/Kelvo/Shell/HomePage.qml"));
        vm.setPageIndex(4);
        // The old page goes with the frames that follow (a deferred delete).
        const bool left = settle([&]() { return vm.shownPage() == 4; }) && old.isNull();
        ShellPages::instance().unregisterPage(4);
        vm.setPageIndex(0);
        // Both pages answer to the name "homePage", so the shown index has to be checked as well.
        // The item may be missing for a moment between the two, hence the null test.
        return left && settle([&]() {
                   QQuickItem* page = win_.item("homePage");
                   return vm.shownPage() == 0 && page && shown(page);
               });
    }
    void openOtherWays() {
        QQuickItem* toggle = win_.item("homeOtherWays");
        QVERIFY(toggle);
        // Clicks only while the form is hidden, so a section that is already open is left open.
        if (!shown(win_.item("homeJoinForm")))
            QTest::mouseClick(win_.view.get(), Qt::LeftButton, {}, centreOf(toggle));
        QVERIFY(settle([&]() { return shown(win_.item("homeJoinForm")); }));
    }
    // Whether the button is at least as wide as its label with its padding, and the label lies
    // inside it; `why` says what was measured.
    static bool labelFits(QQuickItem* button, QString* why) {
        // The label is found by its text: the first text item at any depth under the button that
        // reads the same as the button. Other text inside the button, such as an icon drawn as a
        // character, does not match.
        const QString text = button->property("text").toString();
        QQuickItem* label = nullptr;
        const std::function<void(QQuickItem*)> look = [&](QQuickItem* item) {
            for (QQuickItem* child : item->childItems()) {
                if (!label && child->inherits("QQuickText") &&
                    child->property("text").toString() == text)
                    label = child;
                look(child);
            }
        };
        look(button);
        if (!label) {
            *why = QStringLiteral("no label \"%1\"").arg(text);
            return false;
        }
        const double padding = button->property("leftPadding").toDouble() +
                               button->property("rightPadding").toDouble();
        // Both rectangles are taken to scene coordinates, because the label may sit several items
        // deep inside the button.
        const QRectF box = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        // The implicit width is what the text needs; the label's actual width could have been
        // squeezed and would hide the very problem looked for.
        const QRectF drawn =
            label->mapRectToScene(QRectF(0, 0, label->implicitWidth(), label->height()));
        *why = QStringLiteral(
                   "\"%1\": button %2 wide (implicit %3), label %4 + padding %5, "
                   "label from %6 to %7 in a button from %8 to %9")
                   .arg(text)
                   .arg(button->width())
                   .arg(button->implicitWidth())
                   .arg(label->implicitWidth())
                   .arg(padding)
                   .arg(drawn.left())
                   .arg(drawn.right())
                   .arg(box.left())
                   .arg(box.right());
        // Three conditions: the button asks for enough room, it gets what it asks for, and the
        // label lies between its edges. Half a pixel is allowed for rounding: a label of 120 with
        // padding 32 needs 152, so a button asking for 151.6 passes and one asking for 151 fails.
        return button->implicitWidth() + 0.5 >= label->implicitWidth() + padding &&
               button->width() + 0.5 >= button->implicitWidth() &&
               drawn.left() + 0.5 >= box.left() && drawn.right() <= box.right() + 0.5;
    }

    bool settle(const std::function<bool()>& done) { return win_.settle(done, 10000, 250); }
    void shot(const QString& name) {
        QVERIFY(win_.shot(QStringLiteral("shell-") + theme_ + QLatin1Char('-'), name));
    }
    // Changes the width only, the height stays 800, and waits until the view reports the new size,
    // so that checks and pictures after it see the new layout.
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
        // The bottom edge in scene coordinates, since the two buttons belong to different cards.
        const auto bottom = [](QQuickItem* i) {
            return i->mapToScene(QPointF(0, i->height())).y();
        };
        // Cards whose tops differ are stacked, and then there is no common line to check.
        if (help->mapToScene(QPointF()).y() != give->mapToScene(QPointF()).y())
            return;  // one above the other
        QVERIFY2(std::abs(bottom(cont) - bottom(start)) < 0.5,
                 qPrintable(QStringLiteral("Continue ends at %1, Start at %2")
                                .arg(bottom(cont))
                                .arg(bottom(start))));
        // With equal heights as well as equal bottoms, the tops of the buttons line up too.
        QCOMPARE(cont->height(), start->height());
    }

    ServerWithAccounts server_;
    AppWindowFixture win_;
    // Becomes part of every picture's name, so a test sets it before its first shot().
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
    // The result is kept instead of being checked at once, so that a picture of the failed start
    // is saved before the check ends the test. The message then tells what the window was filled
    // with and whether the shell's frame was there.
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
    // Set in the forms object and read back below from the fields on screen, which shows that the
    // fields follow the forms.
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
    // Focus is given as if by the Tab key, so controls that mark keyboard focus show it in the
    // picture.
    win_.item("homePasscode")->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(settle([&]() { return win_.item("homePasscode")->hasActiveFocus(); }));
    for (int w : {1080, 739}) {
        width(w);
        QQuickItem* form = win_.item("homeJoinForm");
        // The page's scrolling area is found by walking up from the form to the nearest Flickable.
        QQuickItem* flick = form->parentItem();
        while (flick && !flick->inherits("QQuickFlickable"))
            flick = flick->parentItem();
        QVERIFY(flick);
        QQuickItem* content = flick->property("contentItem").value<QQuickItem*>();
        const qreal top = form->mapToItem(content, QPointF(0, 0)).y();
        // Keeps the scroll position between the top and the end of the content. A form at 60 would
        // ask for -20 and gets 0; one beyond the last full view stops at `last`.
        const qreal last =
            std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
        flick->setProperty("contentY", std::min(last, std::max(0.0, top - 80)));
        QQuickItem* guest = win_.item("homeGuestName");
        // Waits until the lower edge of the guest name field has come inside the window, so the
        // picture is not taken before the scroll has worked.
        QVERIFY(settle([&]() {
            return guest->mapToScene(QPointF(0, guest->height())).y() <= win_.view->height();
        }));
        shot(QStringLiteral("home-join-form-fields-%1").arg(w));
        // Back to the top, so the next width and the signed-in pictures do not start from a
        // scrolled page.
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
    // The session was added behind the app's back, so the banner can only appear after a refresh.
    auto refreshed = win_.fx->await(ws.refresh());
    QVERIFY(refreshed.isReady());
    QVERIFY(settle([&]() { return win_.visible("openSessionBanner"); }));
    shot(QStringLiteral("open-session-banner-1080"));

    // A session on screen and the back request: the sheet asks before ending.
    vm->takeSession(
        std::make_unique<RemoteSession>(ws.api(), true, RemoteSession::Options{}, win_.fx->clock));
    QVERIFY(settle([&]() { return win_.visible("sessionHeader"); }));
    // True means the request was handled: with a session on screen, back() puts up the question
    // and does not leave the session.
    QVERIFY(vm->back());
    QVERIFY(settle([&]() {
        return win_.view->rootObject()->findChild<QObject*>("shellQuestion_sheet") != nullptr;
    }));
    shot(QStringLiteral("back-sheet-1080"));
    // The sheet stays open during the resize, so the second picture needs no second back request.
    width(739);
    shot(QStringLiteral("back-sheet-739"));
    win_.close();
}

void TstShellScreens::otherWaysStaysAsLeft_data() {
    // What the session code field holds when the page is made.
    QTest::addColumn<QString>("code");
    QTest::newRow("a code typed before") << QStringLiteral("123 456 789");
    QTest::newRow("no code") << QString();
}

// The section's state is decided once, when the page is made: open if there is a code, closed if
// not. Later changes to the code must not move it, so each row makes the opposite change
// afterwards and expects the same state.
void TstShellScreens::otherWaysStaysAsLeft() {
    QFETCH(QString, code);
    theme_ = QStringLiteral("light");
    WorkspaceViewModel* vm = openShellWindow(win_, server_.base(), QSize(1080, 800), false, false);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(settle([&]() { return ws.initialized() && win_.visible("homePage"); }));
    // The code has to be in the forms before the page is made anew; the first home page was made
    // without one.
    vm->forms()->setCode(code);
    QVERIFY(remakeHome(*vm));
    const bool open = !code.isEmpty();
    QCOMPARE(shown(win_.item("homeJoinForm")), open);
    if (open) {
        // The person erases the code: the section stays open around the emptied field.
        QQuickItem* field = win_.item("homeSessionCode");
        QVERIFY(field);
        field->forceActiveFocus();
        // Selecting all and deleting by key empties the form through the field itself, as a person
        // would do it.
        QTest::keyClick(win_.view.get(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(win_.view.get(), Qt::Key_Backspace);
        QVERIFY(settle([&]() { return vm->forms()->code().isEmpty(); }));
    } else {
        // A code that arrives while it is closed leaves it closed.
        vm->forms()->setCode(QStringLiteral("987 654 321"));
        QVERIFY(settle([&]() { return !vm->forms()->code().isEmpty(); }));
    }
    // The same expectation as before the change, although the code is now empty in the open case
    // and filled in the closed one.
    QCOMPARE(shown(win_.item("homeJoinForm")), open);
    win_.close();
}

// The buttons must take new widths in place when their labels change. A page made anew would
// measure its labels from scratch and prove nothing, so the test also checks that the page item
// stays the same.
void TstShellScreens::buttonsFitTheirLabelsAfterALanguageChange() {
    theme_ = QStringLiteral("light");
    WorkspaceViewModel* vm = openShellWindow(win_, server_.base(), QSize(1080, 800), false, false);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(settle([&]() { return ws.initialized() && win_.visible("homePage"); }));
    openOtherWays();
    // The join form scrolled into view, as the palette's join tool shows it.
    emit vm->joinFormRequested();
    const QStringList buttons{QStringLiteral("homeRequestConnection"),
                              QStringLiteral("homeCreateInvitation"),
                              QStringLiteral("homeContinue"), QStringLiteral("homeStartSupport")};
    QString why;
    // English, then Arabic, then English again: the page is not made anew in between.
    QPointer<QQuickItem> page = win_.item("homePage");
    // The first pass measures the page as it opened. The last one returns to English, to catch a
    // button that kept its Arabic width.
    for (const bool arabic : {false, true, false}) {
        ws.setArabic(arabic);
        // One button's new text shows that the language has reached the page; measuring before
        // that would test the old labels.
        QVERIFY(settle([&]() {
            return win_.text("homeRequestConnection") ==
                   (arabic ? QString::fromUtf8("طلب الاتصال")
                           : QStringLiteral("Request connection"));
        }));
        QCOMPARE(win_.item("homePage"), page.data());
        for (const QString& name : buttons) {
            QQuickItem* button = win_.item(name);
            QVERIFY2(button, qPrintable(name));
            QVERIFY2(labelFits(button, &why), qPrintable((arabic ? QStringLiteral("Arabic: ")
                                                                 : QStringLiteral("English: ")) +
                                                         why));
        }
        shot(QStringLiteral("home-join-form-after-") + (arabic ? "arabic" : "english"));
    }
    win_.close();
}

void TstShellScreens::pastedCodesKeepWhatTheFieldRuleKeeps_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("kept");
    // The field's own length must not cut the paste before the form's filter has dropped the
    // text around the code.
    QTest::newRow("support code with a label and dashes")
        << QStringLiteral("homeHelpCode") << QStringLiteral("Code: 123-456-789")
        << QStringLiteral(" 123456789");
    // Letters, dashes and the full stop go, but the space after the word stays. That makes ten
    // characters, within the limit of 11, so the kept text begins with a space.
    QTest::newRow("session code in a sentence")
        << QStringLiteral("homeSessionCode") << QStringLiteral("Session 123-456-789.")
        << QStringLiteral(" 123456789");
    // Without the letters "123 456 789 " is left, 12 characters long, and the cut to 11 takes off
    // the trailing space.
    QTest::newRow("session code grouped, a word after")
        << QStringLiteral("homeSessionCode") << QStringLiteral("123 456 789 thanks")
        << QStringLiteral("123 456 789");
    // A passcode keeps no spaces at all, so neither the one after the label nor the one between
    // the groups remains.
    QTest::newRow("passcode with a label")
        << QStringLiteral("homePasscode") << QStringLiteral("Passcode: 654 321")
        << QStringLiteral("654321");
    QTest::newRow("Arabic-Indic passcode with a label")
        << QStringLiteral("homePasscode") << QString::fromUtf8("رمز المرور: ٦٥٤٣٢١")
        << QStringLiteral("654321");
}

void TstShellScreens::pastedCodesKeepWhatTheFieldRuleKeeps() {
    QFETCH(QString, field);
    QFETCH(QString, pasted);
    QFETCH(QString, kept);
    theme_ = QStringLiteral("light");
    WorkspaceViewModel* vm = openShellWindow(win_, server_.base(), QSize(1080, 800), false, false);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(settle([&]() { return ws.initialized() && win_.visible("homePage"); }));
    // The session code and passcode fields are inside the join form and cannot take focus while it
    // is hidden.
    openOtherWays();
    QQuickItem* input = win_.item(field);
    QVERIFY(input);
    input->forceActiveFocus();
    QVERIFY(settle([&]() { return input->hasActiveFocus(); }));
    // A real clipboard and a real key press send the text through the field's own input limits,
    // which setting the forms directly would pass by.
    QGuiApplication::clipboard()->setText(pasted);
    QTest::keyClick(win_.view.get(), Qt::Key_V, Qt::ControlModifier);
    QVERIFY2(settle([&]() { return input->property("text").toString() == kept; }),
             qPrintable(input->property("text").toString()));
    HomeForms& forms = *vm->forms();
    // The field's text was checked above; this picks the matching value in the forms, which must
    // hold the same.
    const QString held = field == QLatin1String("homeHelpCode")      ? forms.helpCode()
                         : field == QLatin1String("homeSessionCode") ? forms.code()
                                                                     : forms.passcode();
    QCOMPARE(held, kept);
    win_.close();
}

void TstShellScreens::languageOrThemeChangeKeepsTheSession_data() {
    QTest::addColumn<bool>("language");
    QTest::newRow("language") << true;
    QTest::newRow("theme") << false;
}

void TstShellScreens::languageOrThemeChangeKeepsTheSession() {
    QFETCH(bool, language);
    theme_ = QStringLiteral("light");
    WorkspaceViewModel* vm = openShellWindow(win_, server_.base(), QSize(1080, 800), false, false);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(settle([&]() { return ws.initialized() && win_.visible("homePage"); }));
    // Something typed before the session began, which must outlive the change as well.
    vm->forms()->setGuest(QStringLiteral("Bea"));
    vm->takeSession(
        std::make_unique<RemoteSession>(ws.api(), true, RemoteSession::Options{}, win_.fx->clock));
    QVERIFY(settle([&]() { return win_.visible("sessionHeader"); }));
    // The session, its view key, the view item and the view's state are all noted before the
    // change, to be compared one by one afterwards.
    RemoteSession* session = vm->session();
    const int key = vm->sessionViewKey();
    QPointer<QQuickItem> view = win_.item("sessionView");
    QVERIFY(view);
    // Held by QPointer like the view: if the screen is rebuilt, these become null, even if a new
    // object should land at the same address.
    QPointer<SessionViewState> state = view->property("state").value<SessionViewState*>();
    QVERIFY(state);
    const QString body = state->body();

    if (language)
        ws.setArabic(true);
    else
        ws.setDark(true);
    // A language change is awaited in the title on screen, a theme change in the workspace's own
    // flag.
    QVERIFY(settle([&]() {
        return language ? win_.text("sessionTitle") == QString::fromUtf8("جلسة دعم") : ws.dark();
    }));
    // The same session on the same screen, its view state kept.
    QCOMPARE(vm->session(), session);
    QCOMPARE(vm->sessionViewKey(), key);
    QCOMPARE(vm->fill(), QStringLiteral("session"));
    // Comes before the uses of `state` below, which would otherwise go through a null pointer if
    // the screen had been rebuilt.
    QVERIFY2(state && view, "the session screen was made anew");
    QCOMPARE(win_.item("sessionView"), view.data());
    QCOMPARE(state->body(), body);
    // The kept state has to follow the language too: Arabic in the language row, still English in
    // the theme row, where the window was opened in English.
    QCOMPARE(state->arabic(), language);
    // The change must not have ended the session either.
    QVERIFY(!session->terminal());
    QCOMPARE(vm->fill(), QStringLiteral("session"));
    QCOMPARE(vm->forms()->guest(), QStringLiteral("Bea"));
    win_.close();
}

// Creates a GUI application, which the window and the clipboard need.
QTEST_MAIN(TstShellScreens)
#include "tst_shell_screens.moc"
