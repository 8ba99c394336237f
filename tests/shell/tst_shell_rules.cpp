/*
 * Checks the shell's logic as plain functions and objects, without a window or a server. Most
 * tests are tables: a _data function fills the rows and the function of the same name runs once
 * per row, with limits tested from both sides. The form tests use a fresh HomeForms each time, but
 * inside one test the state carries over from step to step, so the order of the calls is part of
 * what is checked. The navigation test works on the shared ShellPages instance and takes its pages
 * out again at the end.
 */
#include <QtTest>

#include "app/session_screen/session_view_state.h"
#include "app/shell/home_forms.h"
#include "app/shell/shell_layout.h"
#include "app/shell/shell_pages.h"

using namespace kelvo::app;

// The shell's pure rules: the frame's breakpoints, what the code fields keep, the navigation
// table against the registered pages, the palette's dispatch and the elapsed-time text.
class TstShellRules : public QObject {
    Q_OBJECT
private slots:
    void layout_data();
    void layout();
    void codeInput_data();
    void codeInput();
    void aNewPageKeepsItsFormsWhenTheOldOneGoes();
    void passcodeInput_data();
    void passcodeInput();
    void validation();
    void navigation();
    void tools_data();
    void tools();
    void elapsed_data();
    void elapsed();
};

// Rows stand in pairs around each limit: widths 459/460, 739/740 and 1079/1080, and heights
// 549/550. A limit moved by one pixel fails one row of its pair.
void TstShellRules::layout_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<bool>("rail");
    QTest::addColumn<int>("railWidth");
    QTest::addColumn<bool>("narrow");
    QTest::addColumn<bool>("makerMark");
    QTest::addColumn<bool>("nameBesideAvatar");
    QTest::newRow("459: narrow bottom bar")
        << 459.0 << 800.0 << false << 0 << true << false << false;
    QTest::newRow("460: bottom bar") << 460.0 << 800.0 << false << 0 << false << false << false;
    QTest::newRow("739: bottom bar") << 739.0 << 800.0 << false << 0 << false << false << false;
    QTest::newRow("740: rail 76") << 740.0 << 800.0 << true << 76 << false << false << false;
    QTest::newRow("1079: rail 76") << 1079.0 << 800.0 << true << 76 << false << false << false;
    QTest::newRow("1080: extended") << 1080.0 << 800.0 << true << 224 << false << true << true;
    // The maker's mark needs height as well as width: the rail stays extended at 549 high and only
    // the mark goes.
    QTest::newRow("1080 x 549: no mark")
        << 1080.0 << 549.0 << true << 224 << false << false << true;
    QTest::newRow("1080 x 550: mark") << 1080.0 << 550.0 << true << 224 << false << true << true;
    QTest::newRow("800 x 900: no mark unextended")
        << 800.0 << 900.0 << true << 76 << false << false << false;
}

// QTEST compares each value with the column of that name in the current row.
void TstShellRules::layout() {
    QFETCH(double, width);
    QFETCH(double, height);
    const ShellLayout l = ShellLayout::of(width, height);
    QTEST(l.rail, "rail");
    QTEST(l.railWidth, "railWidth");
    QTEST(l.narrow, "narrow");
    QTEST(l.makerMark, "makerMark");
    QTEST(l.nameBesideAvatar, "nameBesideAvatar");
    // `extended` has no column of its own because it must agree with the rail's width: true at
    // 224, false at 76 and at 0.
    QCOMPARE(l.extended, l.railWidth == 224);
}

// `kept` is what the field holds after filtering. `clean` is the bare code taken from that, empty
// unless exactly nine digits are left.
void TstShellRules::codeInput_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("clean");
    QTest::newRow("grouped") << "123 456 789"
                             << "123 456 789"
                             << "123456789";
    QTest::newRow("plain") << "123456789"
                           << "123456789"
                           << "123456789";
    // Other digit forms become ASCII digits, and the spaces between the groups stay.
    QTest::newRow("Arabic-Indic grouped") << QString::fromUtf8("١٢٣ ٤٥٦ ٧٨٩") << "123 456 789"
                                          << "123456789";
    QTest::newRow("Extended Arabic-Indic") << QString::fromUtf8("۱۲۳۴۵۶۷۸۹") << "123456789"
                                           << "123456789";
    // Unlike spaces, dashes are dropped, so the grouping is lost but the code is still whole.
    QTest::newRow("dashes pasted") << "123-456-789"
                                   << "123456789"
                                   << "123456789";
    QTest::newRow("letters vanish") << "12a3b4c56789"
                                    << "123456789"
                                    << "123456789";
    // The limit is 11 characters with spaces counted, just enough for "123 456 789". The text
    // typed here has 12, so the last 0 goes and a valid code remains.
    QTest::newRow("twelfth character cut") << "123 456 7890"
                                           << "123 456 789"
                                           << "123456789";
    QTest::newRow("eight digits") << "12345678"
                                  << "12345678"
                                  << "";
    // Ten digits without spaces fit into 11 characters, so the field keeps them all. Cleaning then
    // refuses the code instead of taking its first nine digits.
    QTest::newRow("ten digits") << "1234567890"
                                << "1234567890"
                                << "";
}

// Tests the filter by itself and again through both setters of the form, which must hold the same
// text.
void TstShellRules::codeInput() {
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QFETCH(QString, clean);
    QCOMPARE(filterCodeInput(typed), kept);
    QCOMPARE(cleanCode(filterCodeInput(typed)), clean);
    HomeForms forms;
    forms.setCode(typed);
    forms.setHelpCode(typed);
    QCOMPARE(forms.code(), kept);
    QCOMPARE(forms.helpCode(), kept);
}

void TstShellRules::passcodeInput_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("six digits") << "123456"
                                << "123456";
    QTest::newRow("seventh digit cut") << "1234567"
                                       << "123456";
    // The spaces go before the cut to six characters. Cutting first would leave "12 34 ", only
    // four digits.
    QTest::newRow("spaces dropped") << "12 34 56"
                                    << "123456";
    QTest::newRow("Arabic-Indic") << QString::fromUtf8("١٢٣٤٥٦") << "123456";
    // A passcode that is too short is kept as it is; refusing it is the job of validateConnect().
    QTest::newRow("letters vanish") << "1a2b3c"
                                    << "123";
}

void TstShellRules::aNewPageKeepsItsFormsWhenTheOldOneGoes() {
    // A sign-in makes the new home page before the old one is destroyed.
    HomeForms forms;
    QObject oldPage;
    QObject newPage;
    // A valid code, so that validateHelp() below depends only on whether the form counts as shown.
    forms.setHelpCode("123456789");
    forms.pageShown(&oldPage);
    forms.setConnectFormShown(true);
    // From here the forms belong to the new page, so the old page's pageGone() must change
    // nothing. Hiding on any pageGone() would leave the visible new page with forms that never
    // validate.
    forms.pageShown(&newPage);
    forms.pageGone(&oldPage);
    QVERIFY(forms.helpFormShown());
    QVERIFY(forms.connectFormShown());
    QVERIFY(forms.validateHelp());
    // The page that showed them last hides them.
    forms.pageGone(&newPage);
    // The code is still held; validation fails only because the form is hidden again.
    QVERIFY(!forms.helpFormShown());
    QVERIFY(!forms.connectFormShown());
    QVERIFY(!forms.validateHelp());
}

void TstShellRules::passcodeInput() {
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    HomeForms forms;
    forms.setPasscode(typed);
    QCOMPARE(forms.passcode(), kept);
}

// One HomeForms goes through the whole test, and each step changes as little as it can, so a
// result can be traced to the field just set.
void TstShellRules::validation() {
    HomeForms forms;
    // A form that is not on screen does not validate.
    forms.setHelpCode("123456789");
    QVERIFY(!forms.validateHelp());
    forms.setHelpFormShown(true);
    forms.setConnectFormShown(true);
    QVERIFY(forms.validateHelp());
    QVERIFY(forms.helpCodeError().isEmpty());
    // One digit short: the call returns false and also leaves the message for the field.
    forms.setHelpCode("12345678");
    QVERIFY(!forms.validateHelp());
    QCOMPARE(forms.helpCodeError(), QStringLiteral("Enter the 9-digit code."));

    // The grouped form with spaces is accepted as a code. The guest name is still empty, which
    // leaves the name as the only thing to fail next.
    forms.setCode("123 456 789");
    forms.setPasscode("123456");
    // Signed out, a name is needed; signed in with a name, the field may stay empty.
    QVERIFY(!forms.validateConnect(QString()));
    QCOMPARE(forms.guestError(), QStringLiteral("Enter your name."));
    QVERIFY(forms.validateConnect(QStringLiteral("Dana")));
    // An account name made of spaces counts as no name, so the guest field is required again.
    QVERIFY(!forms.validateConnect(QStringLiteral("   ")));
    // A name with spaces around it is enough, even with no account name.
    forms.setGuest("  Bea ");
    QVERIFY(forms.validateConnect(QString()));
    forms.setPasscode("12345");
    QVERIFY(!forms.validateConnect(QString()));
    QCOMPARE(forms.passcodeError(), QStringLiteral("Enter the 6-digit passcode."));
    // The passcode is still one digit short here, and the code gets its own message all the same.
    forms.setCode("123");
    QVERIFY(!forms.validateConnect(QString()));
    QCOMPARE(forms.codeError(), QStringLiteral("Enter the 9-digit session code."));

    // The message is read after validating again, now in Arabic.
    forms.setArabic(true);
    QVERIFY(!forms.validateConnect(QString()));
    QCOMPARE(forms.codeError(), QString::fromUtf8("أدخل رمز الجلسة المكوّن من 9 أرقام."));

    // Set to true first, so the check after clear() shows that the choice to show the passcode is
    // reset along with the text.
    forms.setShowPasscode(true);
    forms.clear();
    QVERIFY(forms.code().isEmpty() && forms.passcode().isEmpty() && forms.guest().isEmpty());
    QVERIFY(forms.helpCode().isEmpty() && forms.helpName().isEmpty());
    QVERIFY(!forms.showPasscode());
}

// ShellPages is one shared instance, and the first check relies on no page having been registered
// in it yet.
void TstShellRules::navigation() {
    ShellPages& pages = ShellPages::instance();
    const auto indices = [](const QList<ShellNavEntry>& entries) {
        QList<int> out;
        for (const auto& e : entries)
            out.append(e.index);
        return out;
    };
    // Nothing registered: Home alone.
    QCOMPARE(indices(pages.navigation(true, true, false)), QList<int>{0});
    QVERIFY(!pages.has(1));
    for (int i = 1; i <= 4; ++i)
        pages.registerPage(i, QStringLiteral("qrc:/test/Page%1.qml").arg(i));
    // Home and page 4 need no right. The first flag brings pages 1 and 2, the second adds page 3,
    // and the third only chooses the language of the labels.
    QCOMPARE(indices(pages.navigation(false, false, false)), (QList<int>{0, 4}));
    QCOMPARE(indices(pages.navigation(true, false, false)), (QList<int>{0, 1, 2, 4}));
    QCOMPARE(indices(pages.navigation(true, true, false)), (QList<int>{0, 1, 2, 3, 4}));
    // With all five pages listed, a position in the list equals the page's index.
    const auto arabic = pages.navigation(true, true, true);
    QCOMPARE(arabic.at(1).label, QString::fromUtf8("الأجهزة"));
    QCOMPARE(arabic.at(4).icon, QStringLiteral("tune"));
    // Home cannot be replaced; an unregistered page is not listed.
    pages.registerPage(0, QStringLiteral("qrc:/test/Other.qml"));
    QVERIFY(pages.component(0).isEmpty());
    // Removing page 2 leaves a gap: the other pages keep their indexes and are not renumbered.
    pages.unregisterPage(2);
    QCOMPARE(indices(pages.navigation(true, true, false)), (QList<int>{0, 1, 3, 4}));
    for (int i = 1; i <= 4; ++i)
        pages.unregisterPage(i);
}

// The three flags are passed on in this order: signed in, viewer, team. Rows for the same tool
// differ in the flag that decides it: "history" needs a sign-in, and "team" needs the team flag on
// top of one.
void TstShellRules::tools_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("viewer");
    QTest::addColumn<bool>("team");
    QTest::addColumn<int>("action");
    const int none = int(ToolAction::None), dialog = int(ToolAction::Dialog);
    QTest::newRow("join") << "join" << false << false << false << int(ToolAction::JoinForm);
    QTest::newRow("devices signed out")
        << "devices" << false << false << false << int(ToolAction::Devices);
    QTest::newRow("history signed out") << "history" << false << false << false << none;
    QTest::newRow("history") << "history" << true << false << false << int(ToolAction::Sessions);
    QTest::newRow("team without right") << "team" << true << false << false << none;
    QTest::newRow("team") << "team" << true << false << true << int(ToolAction::Team);
    QTest::newRow("downloads") << "downloads" << false << false << false
                               << int(ToolAction::Downloads);
    QTest::newRow("support signed out") << "support" << false << false << false << none;
    QTest::newRow("plan") << "plan" << true << true << false << dialog;
    // A viewer is refused this tool, although "plan" opens for the same flags.
    QTest::newRow("ai viewer") << "ai" << true << true << false << none;
    QTest::newRow("tokens") << "tokens" << true << false << false << dialog;
    QTest::newRow("connection") << "connection" << false << false << false << dialog;
    // An unknown name gives no action even for someone signed in with the team right.
    QTest::newRow("unknown") << "teleport" << true << false << true << none;
}

void TstShellRules::tools() {
    QFETCH(QString, tool);
    QFETCH(bool, signedIn);
    QFETCH(bool, viewer);
    QFETCH(bool, team);
    QFETCH(int, action);
    QCOMPARE(int(toolAction(tool, {signedIn, viewer, team})), action);
    // The Arabic address has no language part, the English one has /en. These checks use nothing
    // from the row.
    QCOMPARE(downloadsAddress("https://k.test", true), QStringLiteral("https://k.test/downloads"));
    QCOMPARE(downloadsAddress("https://k.test", false),
             QStringLiteral("https://k.test/en/downloads"));
}

void TstShellRules::elapsed_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "00:00";
    QTest::newRow("negative") << qint64(-5000) << "00:00";
    // 247,999 ms is 247.999 s, cut to 247 s, which is 4 min 7 s. Rounding would give 04:08.
    QTest::newRow("cut toward zero") << qint64(247'999) << "04:07";
    QTest::newRow("59:59") << qint64(3'599'000) << "59:59";
    // The hours appear only from 3,600,000 ms on and are not padded, so 59:59 is followed by
    // 1:00:00.
    QTest::newRow("one hour") << qint64(3'600'000) << "1:00:00";
    QTest::newRow("12 hours") << qint64(43'200'000) << "12:00:00";
}

void TstShellRules::elapsed() {
    QFETCH(qint64, ms);
    QTEST(formatElapsed(ms), "text");
}

// No GUI application is created, so tests that need a window or items do not belong in this file.
QTEST_GUILESS_MAIN(TstShellRules)
#include "tst_shell_rules.moc"
