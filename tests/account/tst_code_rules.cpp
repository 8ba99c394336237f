/*
 * Checks the text rules behind the account forms: how typed codes are cleaned, which message a bad
 * field gets, how the resend wait is worded, which step the sign-in dialog opens on, and how the
 * authenticator address and provider buttons are built. Nearly all of it is table-driven: a slot
 * ending in _data fills rows, and Qt Test runs the slot of the same name once per row, where
 * QFETCH reads the columns back. The rules are called directly, with no server and no state
 * carried between tests, so rows can be added or reordered freely.
 */
#include <QtTest>

#include "app/account/auth_dialog_model.h"
#include "app/account/code_rules.h"

using namespace kelvo;
using namespace kelvo::app;

// Qt Test finds a table by name alone, so a test and its _data slot must be renamed together;
// QFETCH also needs the column name and type exactly as addColumn gave them.
class TstCodeRules : public QObject {
    Q_OBJECT

private slots:
    void normalize_data();
    void normalize();
    void emailCodeInput_data();
    void emailCodeInput();
    void validators_data();
    void validators();
    void resendLabels_data();
    void resendLabels();
    void resendAfter_data();
    void resendAfter();
    void startStep_data();
    void startStep();
    void otpauth_data();
    void otpauth();
    void providerOrder();
};

void TstCodeRules::normalize_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("normalised");
    QTest::newRow("arabic-indic digits")
        << QString::fromUtf8("\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669")
        << "0123456789";
    QTest::newRow("extended arabic-indic digits")
        << QString::fromUtf8("\u06F0\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9")
        << "0123456789";
    // Whitespace goes from anywhere in the text, not just the ends: the space, tab and line break
    // between digits vanish too, leaving 123456.
    QTest::newRow("spaces, tab, line break") << " 12 3\t45\n6 "
                                             << "123456";
    QTest::newRow("no-break and thin spaces")
        << QString::fromUtf8("123\u00A0456\u2009") << "123456";
    // Normalising is not filtering. Letters, punctuation and case survive, because recovery codes
    // contain letters; dropping them is left to the e-mail code field's own rule.
    QTest::newRow("letters and punctuation kept, case kept") << "Ab-c.D"
                                                             << "Ab-c.D";
    QTest::newRow("mixed scripts") << QString::fromUtf8("\u0661 2\u06F3") << "123";
    // Devanagari one and two are decimal digits in Unicode as well, yet they must come back
    // unchanged. A rule built on QChar::digitValue for every script would turn them into 12 and
    // fail here.
    QTest::newRow("other digits stay")
        << QString::fromUtf8("\u0967\u0968") << QString::fromUtf8("\u0967\u0968");
}

void TstCodeRules::normalize() {
    QFETCH(QString, typed);
    QFETCH(QString, normalised);
    QCOMPARE(normalizeCode(typed), normalised);
}

void TstCodeRules::emailCodeInput_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("arabic digits with spaces")
        << QString::fromUtf8("\u0661\u0662\u0663 \u0664\u0665\u0666") << "123456";
    QTest::newRow("letters dropped") << "12a34b"
                                     << "1234";
    // The cut to six comes after the spaces are removed. Cutting the raw text first would keep
    // "123 45" and leave only the five digits 12345.
    QTest::newRow("cut to six") << "123 456 789"
                                << "123456";
}

void TstCodeRules::emailCodeInput() {
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    // The namespace is needed: inside this class the plain name finds the test slot
    // emailCodeInput, which takes no argument, before it finds the function under test.
    QCOMPARE(app::emailCodeInput(typed), kept);
}

// The rule column picks the validator to call, and an empty message means the text is accepted.
void TstCodeRules::validators_data() {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    const QString validEmail = QStringLiteral("Enter a valid email.");
    const QString twelve = QStringLiteral("Use at least 12 characters.");
    const QString validCode = QStringLiteral("Enter a valid code.");
    QTest::newRow("name blank") << "name"
                                << "   "
                                << "Enter your name.";
    QTest::newRow("name ok") << "name"
                             << " Ann "
                             << "";
    QTest::newRow("email trimmed passes") << "email"
                                          << "  ann@example.com "
                                          << "";
    QTest::newRow("email no dot") << "email"
                                  << "ann@example" << validEmail;
    QTest::newRow("email two at") << "email"
                                  << "a@b@c.io" << validEmail;
    QTest::newRow("email inner space") << "email"
                                       << "an n@x.io" << validEmail;
    // Signing in only asks that the password is not empty; the length rule applies to sign-up
    // alone, so one character passes here.
    QTest::newRow("login password 1 char") << "login"
                                           << "x"
                                           << "";
    QTest::newRow("login password empty") << "login"
                                          << ""
                                          << "Enter your password.";
    QTest::newRow("signup 11 characters") << "signup"
                                          << "abcdefghijk" << twelve;
    QTest::newRow("signup 12 characters") << "signup"
                                          << "abcdefghijkl"
                                          << "";
    // Six blanks, three letters and three blanks make 12 characters, so this passes. If the
    // password were trimmed it would count as 3 and be refused.
    QTest::newRow("signup spaces count as typed") << "signup"
                                                  << "      abc   "
                                                  << "";
    QTest::newRow("email code six") << "emailcode"
                                    << "123456"
                                    << "";
    // The validator normalises for itself: three Arabic-Indic digits, a space and three more count
    // as six digits without passing through the input filter first.
    QTest::newRow("email code arabic six")
        << "emailcode" << QString::fromUtf8("\u0661\u0662\u0663 \u0664\u0665\u0666") << "";
    QTest::newRow("email code five") << "emailcode"
                                     << "12345"
                                     << "Enter the 6-digit code.";
    QTest::newRow("authenticator six digits") << "auth"
                                              << "123 456"
                                              << "";
    // The authenticator field takes two shapes, six digits or 24 hexadecimal characters in either
    // case. The rows with 23 and 25 characters pin the length from both sides.
    QTest::newRow("recovery 24 lower") << "auth"
                                       << "0123456789abcdef01234567"
                                       << "";
    QTest::newRow("recovery 24 upper") << "auth"
                                       << "0123456789ABCDEF01234567"
                                       << "";
    QTest::newRow("recovery 23") << "auth"
                                 << "0123456789abcdef0123456" << validCode;
    QTest::newRow("recovery 25") << "auth"
                                 << "0123456789abcdef012345678" << validCode;
    // Six characters are not enough by themselves: at that length they must be digits, so
    // hexadecimal letters are refused.
    QTest::newRow("six hex letters") << "auth"
                                     << "abcdef" << validCode;
    QTest::newRow("seven digits") << "auth"
                                  << "1234567" << validCode;
}

// The last argument is false throughout and yields the English texts the table expects.
// passwordProblem takes one more flag before it, true for signing in and false for signing up.
void TstCodeRules::validators() {
    QFETCH(QString, rule);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QString got;
    // Any rule word without a branch of its own ends in the authenticator check, so a new word in
    // the table needs its branch added before the final else.
    if (rule == QLatin1String("name"))
        got = nameProblem(text, false);
    else if (rule == QLatin1String("email"))
        got = emailProblem(text, false);
    else if (rule == QLatin1String("login"))
        got = passwordProblem(text, true, false);
    else if (rule == QLatin1String("signup"))
        got = passwordProblem(text, false, false);
    else if (rule == QLatin1String("emailcode"))
        got = emailCodeProblem(text, false);
    else
        got = authenticatorCodeProblem(text, false);
    QCOMPARE(got, message);
}

void TstCodeRules::resendLabels_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    // The Arabic labels wrap the number in U+2066 and U+2069, the left-to-right isolate and its
    // closing mark, so that the digits keep their own direction inside right-to-left text. They
    // are invisible, and a label without them fails the comparison.
    const QString lri = QString(QChar(0x2066));
    const QString pdi = QString(QChar(0x2069));
    QTest::newRow("0") << 0 << "Send the code again" << QString::fromUtf8("إعادة إرسال الرمز");
    // Arabic spells out one and two seconds in words, with no digits and so no isolate marks.
    QTest::newRow("1") << 1 << "Send again in 1s"
                       << QString::fromUtf8("إعادة الإرسال بعد ثانية واحدة");
    QTest::newRow("2") << 2 << "Send again in 2s" << QString::fromUtf8("إعادة الإرسال بعد ثانيتين");
    QTest::newRow("3") << 3 << "Send again in 3s"
                       << QString::fromUtf8("إعادة الإرسال بعد ") + lri + "3" + pdi +
                              QString::fromUtf8(" ثوانٍ");
    // Ten is the last count with the plural noun and eleven the first with the singular form, so
    // these two rows hold the border between the wordings.
    QTest::newRow("10") << 10 << "Send again in 10s"
                        << QString::fromUtf8("إعادة الإرسال بعد ") + lri + "10" + pdi +
                               QString::fromUtf8(" ثوانٍ");
    QTest::newRow("11") << 11 << "Send again in 11s"
                        << QString::fromUtf8("إعادة الإرسال بعد ") + lri + "11" + pdi +
                               QString::fromUtf8(" ثانية");
    QTest::newRow("60") << 60 << "Send again in 60s"
                        << QString::fromUtf8("إعادة الإرسال بعد ") + lri + "60" + pdi +
                               QString::fromUtf8(" ثانية");
}

void TstCodeRules::resendLabels() {
    QFETCH(int, seconds);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(resendLabel(seconds, false), english);
    QCOMPARE(resendLabel(seconds, true), arabic);
}

void TstCodeRules::resendAfter_data() {
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<int>("seconds");
    QTest::newRow("missing") << QByteArray(R"({"purpose":"verify_email"})") << 60;
    // Zero is a real answer, meaning no wait, and must not be mistaken for a missing value and
    // replaced by 60.
    QTest::newRow("zero") << QByteArray(R"({"resendAfter":0})") << 0;
    // The fraction is dropped, not rounded: 12.7 gives 12, where rounding would give 13.
    QTest::newRow("fraction cut") << QByteArray(R"({"resendAfter":12.7})") << 12;
    QTest::newRow("not a number") << QByteArray(R"({"resendAfter":"soon"})") << 60;
}

void TstCodeRules::resendAfter() {
    QFETCH(QByteArray, challenge);
    QFETCH(int, seconds);
    QCOMPARE(resendAfterSeconds(parseJson(challenge)), seconds);
    // With no challenge at all the wait is the same 60 seconds as for a missing or non-numeric
    // field.
    QCOMPARE(resendAfterSeconds(std::nullopt), 60);
}

// An empty challenge stands for none, and only then does registerStep choose between Login and
// Signup. The other rows set the flag both ways to show that a challenge outranks it.
void TstCodeRules::startStep_data() {
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<bool>("registerStep");
    QTest::addColumn<int>("step");
    using S = AuthDialogModel;
    QTest::newRow("none, login") << QByteArray() << false << int(S::Login);
    QTest::newRow("none, register") << QByteArray() << true << int(S::Signup);
    QTest::newRow("reset") << QByteArray(R"({"purpose":"reset_password"})") << true
                           << int(S::Reset);
    QTest::newRow("authenticator purpose")
        << QByteArray(R"({"purpose":"authenticator"})") << false << int(S::Authenticator);
    // An authenticator answer without its purpose must not open on the e-mailed code.
    QTest::newRow("mfaRequired without purpose")
        << QByteArray(R"({"mfaRequired":true,"challengeId":"c"})") << false
        << int(S::Authenticator);
    // mfaRequired set to true beats the purpose, so verify_email here does not lead to the
    // e-mailed code.
    QTest::newRow("mfaRequired with another purpose")
        << QByteArray(R"({"mfaRequired":true,"purpose":"verify_email"})") << false
        << int(S::Authenticator);
    // Only the JSON value true counts. The text "yes" is ignored, and the unknown purpose "x" then
    // falls through to Verify.
    QTest::newRow("mfaRequired not true")
        << QByteArray(R"({"mfaRequired":"yes","purpose":"x"})") << false << int(S::Verify);
    QTest::newRow("signin code") << QByteArray(R"({"purpose":"signin_code"})") << false
                                 << int(S::Verify);
    QTest::newRow("no purpose") << QByteArray(R"({"verificationRequired":true})") << true
                                << int(S::Verify);
    // A required enrolment outranks everything else in the row: neither reset_password nor the
    // register flag keeps the dialog from opening on Login.
    QTest::newRow("enrolment") << QByteArray(
                                      R"({"enrollmentRequired":true,"purpose":"reset_password"})")
                               << true << int(S::Login);
}

void TstCodeRules::startStep() {
    QFETCH(QByteArray, challenge);
    QFETCH(bool, registerStep);
    QFETCH(int, step);
    // Empty bytes become nullopt directly instead of going through the parser, so the first two
    // rows test a missing challenge and not unreadable JSON.
    const std::optional<Json> c = challenge.isEmpty() ? std::nullopt : parseJson(challenge);
    QCOMPARE(int(AuthDialogModel::startStep(c, registerStep)), step);
}

void TstCodeRules::otpauth_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("address");
    // The label is issuer, colon, account. The colon between them stays bare, while the space
    // becomes %20 and the at sign %40.
    QTest::newRow("e-mail")
        << "JBFHX9CSUMMI2IFV"
        << "alice@example.com"
        << "otpauth://totp/Kelvo%20Remote:alice%40example.com?secret=JBFHX9CSUMMI2IFV"
           "&issuer=Kelvo%20Remote&algorithm=SHA1&digits=6&period=30";
    // An empty account is replaced by a fixed word, so the label never ends at the colon.
    QTest::newRow("required enrolment: no address")
        << "ABC"
        << ""
        << "otpauth://totp/Kelvo%20Remote:Kelvo?secret=ABC&issuer=Kelvo%20Remote"
           "&algorithm=SHA1&digits=6&period=30";
    // The quote, brackets, star, exclamation mark, tilde and dot stay as typed; the plus becomes
    // %2B and the at sign %40.
    QTest::newRow("component marks kept, others encoded")
        << "K"
        << "o'neil(x)+1*!~@a.io"
        << "otpauth://totp/Kelvo%20Remote:o'neil(x)%2B1*!~%40a.io?secret=K&issuer=Kelvo%20Remote"
           "&algorithm=SHA1&digits=6&period=30";
    // Encoding works on UTF-8 bytes, so the single letter é takes two escapes, %C3%A9.
    QTest::newRow("non-ASCII as UTF-8")
        << "K" << QString::fromUtf8("é@x.io")
        << "otpauth://totp/Kelvo%20Remote:%C3%A9%40x.io?secret=K&issuer=Kelvo%20Remote"
           "&algorithm=SHA1&digits=6&period=30";
}

void TstCodeRules::otpauth() {
    QFETCH(QString, key);
    QFETCH(QString, account);
    QFETCH(QString, address);
    QCOMPARE(otpauthAddress(key, account), address);
}

void TstCodeRules::providerOrder() {
    const auto buttons =
        providerButtons(Json{{"providers", Json::array({"entra", "google", "apple"})}});
    QCOMPARE(buttons.size(), size_t(3));
    // The kind can differ from the name the server sent: the first entry keeps "entra" as its name
    // but gets another kind, while the other two keep the same word.
    QCOMPARE(buttons[0].kind, QStringLiteral("microsoft"));
    QCOMPARE(buttons[0].name, QStringLiteral("entra"));
    QCOMPARE(buttons[1].kind, QStringLiteral("google"));
    QCOMPARE(buttons[2].kind, QStringLiteral("apple"));
    QVERIFY(providerButtons(Json{{"providers", Json::array()}}).empty());
    // A missing list gives no buttons, just like an empty one.
    QVERIFY(providerButtons(Json::object()).empty());
}

// No window system is needed, so this main creates only a core application. The .moc include after
// it is required because a Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TstCodeRules)
#include "tst_code_rules.moc"
