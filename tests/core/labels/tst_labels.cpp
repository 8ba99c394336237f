/*
 * Runs the functions that turn raw values (error messages, states, roles, event types, dates,
 * sizes and codes) into text for the user, mostly in both languages and against literal results.
 * The tables pin down how keys are matched, by exact case and blanks, and what happens to values
 * that are not known. That fallback differs by function: an unknown error stays as it is in
 * English but becomes a general sentence in Arabic, while an unknown state, role or platform stays
 * unchanged in both. The date rows hold only when the process runs in a zone three hours ahead of
 * UTC.
 */
#include <QtTest>
#include <stdexcept>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "toolkit/errors.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {
// Expected in Arabic for a message that is neither a known key nor holds an Arabic letter, so an
// Arabic reader is not shown raw English or technical text.
const QString kArabicGeneric = QStringLiteral("حدث خطأ ما. حاول مرة أخرى.");
}

class TestLabels : public QObject {
    Q_OBJECT
private slots:
    void errorTextOfMessages_data();
    void errorTextOfMessages();
    void errorTextOfFailures_data();
    void errorTextOfFailures();
    void everyKnownMessageIsTranslated();
    void localizedStates_data();
    void localizedStates();
    void localizedStateKeepsOtherValues();
    void sessionStatusesAndTones_data();
    void sessionStatusesAndTones();
    void rolesAndPlatforms_data();
    void rolesAndPlatforms();
    void auditEvents_data();
    void auditEvents();
    void canManageDevices_data();
    void canManageDevices();
    void dateLabels_data();
    void dateLabels();
    void dateOnlyLabels();
    void fileSizes_data();
    void fileSizes();
    void codes_data();
    void codes();
};

// The rows follow the order of the steps: one leading prefix is cut off, the rest is looked up as
// an exact key, and only then does the fallback for the language apply.
void TestLabels::errorTextOfMessages_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("expected");
    const QString notFinished = QStringLiteral("The security check has not finished yet.");
    // "Bad state: " is removed and the remaining sentence is itself a key, so the Arabic text is
    // found.
    QTest::newRow("bad state prefix, Arabic")
        << "Bad state: " + notFinished << true << QStringLiteral("لم ينتهِ فحص الأمان بعد.");
    QTest::newRow("bad state prefix, English")
        << "Bad state: " + notFinished << false << notFinished;
    QTest::newRow("exception prefix")
        << "Exception: Session not found." << false << "Session not found.";
    QTest::newRow("unsupported operation prefix")
        << "Unsupported operation: Display switching is unavailable." << true
        << QStringLiteral("التبديل بين الشاشات غير متاح.");
    // Only one prefix is cut. What is left, "Exception: Session not found.", is not a key, so
    // English shows it as it stands.
    QTest::newRow("prefix twice, English")
        << "Exception: Exception: Session not found." << false << "Exception: Session not found.";
    // The same leftover is unknown in Arabic too, and there it falls to the general sentence.
    QTest::newRow("prefix twice, Arabic")
        << "Exception: Exception: Session not found." << true << kArabicGeneric;
    // The blank belongs to the prefix, so without it nothing is cut and the whole text counts as
    // unknown.
    QTest::newRow("prefix without blank")
        << "Bad state:Session not found." << false << "Bad state:Session not found.";
    QTest::newRow("prefix not at the start")
        << "Oops Bad state: Session not found." << false << "Oops Bad state: Session not found.";
    // The limit that follows the known words differs from case to case, so this message is
    // recognised despite the added ": 30/min", and the figure is not shown.
    QTest::newRow("rate limit, English") << "Rate limit exceeded: 30/min" << false
                                         << "Too many tries. Wait a moment, then try again.";
    QTest::newRow("rate limit, Arabic")
        << "Rate limit exceeded" << true
        << QStringLiteral("محاولات كثيرة. انتظر قليلًا ثم حاول مرة أخرى.");
    QTest::newRow("rate limit in lower case")
        << "rate limit exceeded" << false << "rate limit exceeded";
    // Keys are not trimmed. One extra blank on either side makes a message unknown, as this row
    // and the next show.
    QTest::newRow("blank before a key") << " Session not found." << false << " Session not found.";
    QTest::newRow("blank after a key, Arabic") << "Session not found. " << true << kArabicGeneric;
    QTest::newRow("another case") << "session not found." << false << "session not found.";
    // The key is spelt with U+2019. The rows below use the plain ASCII apostrophe and must miss
    // it.
    QTest::newRow("typographic apostrophe")
        << QStringLiteral("Use your workspace\u2019s corporate Microsoft sign-in.") << true
        << QStringLiteral("استخدم الدخول عبر حساب Microsoft الخاص بشركة مساحة العمل.");
    QTest::newRow("straight apostrophe is not a key")
        << "Use your workspace's corporate Microsoft sign-in." << false
        << "Use your workspace's corporate Microsoft sign-in.";
    QTest::newRow("straight apostrophe, Arabic")
        << "Use your workspace's corporate Microsoft sign-in." << true << kArabicGeneric;
    // A known message need not come back word for word in English, as the catalogue may carry a
    // better wording than the key.
    QTest::newRow("reworded in English") << "This session cannot be resumed." << false
                                         << "This session cannot be reconnected. Start a new one.";
    // Two keys lead to one entry, so the older message is shown in the newer wording. Both stay
    // valid as input.
    QTest::newRow("shared entry, older key") << "Administrator access is required." << false
                                             << "Workspace administrator access is required.";
    QTest::newRow("shared entry, older key, Arabic")
        << "Administrator access is required." << true
        << QStringLiteral("هذا الإجراء للمسؤولين فقط.");
    QTest::newRow("shared entry, newer key, Arabic")
        << "Workspace administrator access is required." << true
        << QStringLiteral("هذا الإجراء للمسؤولين فقط.");
    QTest::newRow("same Arabic for two wordings")
        << "Sign-in was cancelled or could not finish. Please try again." << true
        << QStringLiteral("أُلغي تسجيل الدخول أو تعذّر إكماله. حاول مرة أخرى.");
    QTest::newRow("English server text translated")
        << "Cannot reach your Kelvo server. Check the address and connection, then try again."
        << true
        << QStringLiteral("تعذّر الوصول إلى خادم كلفو. تحقق من العنوان والاتصال، ثم حاول مرة أخرى.");
    // One Arabic letter is enough for an unknown text to count as readable and be kept whole,
    // Latin part and number included.
    QTest::newRow("unknown with one Arabic letter")
        << QStringLiteral("Error ب 42") << true << QStringLiteral("Error ب 42");
    QTest::newRow("unknown operating-system text, Arabic")
        << "No such file or directory" << true << kArabicGeneric;
    QTest::newRow("unknown technical text, English")
        << "ECONNRESET at socket.c:42" << false << "ECONNRESET at socket.c:42";
    // An empty message is unknown like any other: English keeps it empty, while Arabic puts the
    // general sentence in its place.
    QTest::newRow("empty, English") << "" << false << "";
    QTest::newRow("empty, Arabic") << "" << true << kArabicGeneric;
}

void TestLabels::errorTextOfMessages() {
    QFETCH(QString, message);
    QFETCH(bool, arabic);
    QFETCH(QString, expected);
    QCOMPARE(errorText(message, arabic), expected);
}

// The failures are carried as exception pointers, so one column can hold the project's own
// exceptions, standard ones and thrown values of any other type.
void TestLabels::errorTextOfFailures_data() {
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("expected");
    // The prefix is not cut from a server failure, unlike from the plain string above: an
    // ApiException text is looked up whole, and here it is unknown.
    QTest::newRow("server failure keeps its beginning")
        << std::make_exception_ptr(
               ApiException(QStringLiteral("Exception: Session not found."), 404))
        << false << "Exception: Session not found.";
    QTest::newRow("server failure translated")
        << std::make_exception_ptr(ApiException(QStringLiteral("Device not found."), 404)) << true
        << QStringLiteral("لم يُعثر على الجهاز.");
    // A Refusal does have its prefix cut, so the sentence behind "Bad state: " is found and
    // translated.
    QTest::newRow("refusal with a prefix")
        << std::make_exception_ptr(
               Refusal(QStringLiteral("Bad state: The security codes did not match.")))
        << true << QStringLiteral("رمزا الأمان غير متطابقين.");
    QTest::newRow("standard exception")
        << std::make_exception_ptr(std::runtime_error("Exception: Please sign in.")) << false
        << "Please sign in.";
    // A thrown int carries no message at all, so only the general sentence is left to show.
    QTest::newRow("unknown kind, Arabic") << std::make_exception_ptr(42) << true << kArabicGeneric;
    // A null pointer behaves like an empty message. Rethrowing it would be undefined behaviour, so
    // errorText has to test for it first.
    QTest::newRow("no failure at all, English") << std::exception_ptr() << false << "";
}

void TestLabels::errorTextOfFailures() {
    QFETCH(std::exception_ptr, failure);
    QFETCH(bool, arabic);
    QFETCH(QString, expected);
    QCOMPARE(errorText(failure, arabic), expected);
}

void TestLabels::everyKnownMessageIsTranslated() {
    // An exact count, so adding or removing a key means changing this number, and often the count
    // of unchanged texts at the end as well.
    QCOMPARE(serverErrorCount(), 160);
    // Each key comes back from the English catalogue as itself or a rewording, and from the
    // Arabic one in Arabic; the keys are distinct.
    int sameInEnglish = 0;
    QSet<QString> keys;
    for (int i = 0; i < serverErrorCount(); ++i) {
        const QString key = serverErrorKey(i);
        QVERIFY2(!keys.contains(key), qPrintable(key));
        keys.insert(key);
        // The result may be empty for an unknown key, so the checks below test it before they read
        // the text.
        const auto english = serverErrorText(key, l10nFor(false));
        const auto arabic = serverErrorText(key, l10nFor(true));
        QVERIFY2(english && !english->isEmpty(), qPrintable(key));
        QVERIFY2(
            arabic && arabic->contains(QRegularExpression(QStringLiteral("[\\x{0600}-\\x{06FF}]"))),
            qPrintable(key));
        if (*english == key)
            ++sameInEnglish;
        // Ties the two functions together: a known key must reach its own translation through
        // errorText and not the general sentence.
        QCOMPARE(errorText(key, true), *arabic);
    }
    // Of the 160 keys, 147 read the same in the English catalogue, which leaves 13 that are
    // reworded. A changed English text can move this count without any other check failing.
    QCOMPARE(sameInEnglish, 147);
    // Only the full stop is missing here, and that is enough for the key not to match.
    QVERIFY(!serverErrorText(QStringLiteral("Session not found"), l10nFor(false)));
}

void TestLabels::localizedStates_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("Ended") << "Ended"
                           << "Ended" << QStringLiteral("انتهت");
    QTest::newRow("Waiting for the customer")
        << "Waiting for the customer"
        << "Waiting for the customer" << QStringLiteral("بانتظار إدخال الرمز");
    // Case carries meaning in these keys: "Interrupted" is a session and "interrupted" a transfer,
    // and their Arabic texts differ. Lowering the case before the lookup would mix them up.
    QTest::newRow("session Interrupted") << "Interrupted"
                                         << "Interrupted" << QStringLiteral("انقطعت");
    QTest::newRow("transfer interrupted") << "interrupted"
                                          << "interrupted" << QStringLiteral("انقطع النقل");
    QTest::newRow("Expired") << "Expired"
                             << "Expired" << QStringLiteral("منتهية الصلاحية");
    QTest::newRow("expired") << "expired"
                             << "expired" << QStringLiteral("منتهية الصلاحية");
    // The key is a short internal wording, so here even the English text differs from it.
    QTest::newRow("too large here")
        << "too large here"
        << "too large for this device" << QStringLiteral("أكبر مما يستقبله هذا الجهاز");
    QTest::newRow("too large for them")
        << "too large for them"
        << "too large for the other device" << QStringLiteral("أكبر مما يستقبله الجهاز الآخر");
    // Role keys are accepted as states too, but the English stays in lower case, where roleLabel
    // gives "Technician".
    QTest::newRow("role key") << "technician"
                              << "technician" << QStringLiteral("فني دعم");
    // An unknown key comes back exactly as given, trailing blank included, and Arabic has no
    // general text for it.
    QTest::newRow("trailing blank") << "Ended "
                                    << "Ended "
                                    << "Ended ";
    QTest::newRow("other case") << "ENDED"
                                << "ENDED"
                                << "ENDED";
    QTest::newRow("unknown") << "Paused"
                             << "Paused"
                             << "Paused";
}

void TestLabels::localizedStates() {
    QFETCH(QString, key);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(localizedState(key, false), english);
    QCOMPARE(localizedState(key, true), arabic);
    // The QVariant overload must give the same text as the one for strings.
    QCOMPARE(localizedState(QVariant(key), true).toString(), arabic);
}

// A value that is not text passes through the QVariant overload with its type kept: 42 stays an
// int and does not become "42", and an invalid variant stays invalid.
void TestLabels::localizedStateKeepsOtherValues() {
    const QVariant number = localizedState(QVariant(42), true);
    QCOMPARE(number.typeId(), QMetaType::Int);
    QCOMPARE(number.toInt(), 42);
    QVERIFY(!localizedState(QVariant(), false).isValid());
}

void TestLabels::sessionStatusesAndTones_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    // The tone depends on the status alone, so one column serves both languages. It is carried as
    // an int, and the test slot converts the result in the same way.
    QTest::addColumn<int>("tone");
    QTest::newRow("waiting") << "waiting"
                             << "Waiting" << QStringLiteral("بانتظار الطرف الآخر")
                             << int(KelvoTone::Info);
    // Two statuses share one label, so the label cannot be turned back into the status.
    QTest::newRow("created") << "created"
                             << "Waiting" << QStringLiteral("بانتظار الطرف الآخر")
                             << int(KelvoTone::Info);
    QTest::newRow("pending") << "pending"
                             << "Waiting for approval" << QStringLiteral("بانتظار الموافقة")
                             << int(KelvoTone::Info);
    QTest::newRow("approved") << "approved"
                              << "Approved" << QStringLiteral("تمت الموافقة")
                              << int(KelvoTone::Info);
    QTest::newRow("connected") << "connected"
                               << "Connected" << QStringLiteral("متصلة الآن")
                               << int(KelvoTone::Success);
    QTest::newRow("ended") << "ended"
                           << "Ended" << QStringLiteral("انتهت") << int(KelvoTone::Neutral);
    // The Arabic differs from what localizedState gives for the same key "expired", so the two
    // functions cannot stand in for each other.
    QTest::newRow("expired") << "expired"
                             << "Expired" << QStringLiteral("انتهت مهلتها")
                             << int(KelvoTone::Neutral);
    QTest::newRow("denied") << "denied"
                            << "Declined" << QStringLiteral("مرفوضة") << int(KelvoTone::Warning);
    QTest::newRow("interrupted") << "interrupted"
                                 << "Interrupted" << QStringLiteral("انقطعت")
                                 << int(KelvoTone::Warning);
    // An unknown status is shown as it is, with the neutral tone.
    QTest::newRow("other") << "paused"
                           << "paused"
                           << "paused" << int(KelvoTone::Neutral);
}

void TestLabels::sessionStatusesAndTones() {
    QFETCH(QString, status);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QFETCH(int, tone);
    QCOMPARE(sessionStatus(status, false), english);
    QCOMPARE(sessionStatus(status, true), arabic);
    QCOMPARE(int(sessionTone(status)), tone);
}

void TestLabels::rolesAndPlatforms_data() {
    // Chooses the function under test: true calls roleLabel, false calls platformName.
    QTest::addColumn<bool>("role");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("owner") << true << "owner"
                           << "Owner" << QStringLiteral("المالك");
    QTest::newRow("admin") << true << "admin"
                           << "Administrator" << QStringLiteral("مسؤول");
    QTest::newRow("technician") << true << "technician"
                                << "Technician" << QStringLiteral("فني دعم");
    QTest::newRow("viewer") << true << "viewer"
                            << "Viewer" << QStringLiteral("مشاهد");
    // Keys are in lower case only. "Owner" looks like the English label but is an unknown key,
    // which shows in the Arabic column, where it stays untranslated.
    QTest::newRow("capitalised role") << true << "Owner"
                                      << "Owner"
                                      << "Owner";
    QTest::newRow("web") << false << "web"
                         << "Web browser" << QStringLiteral("متصفح الويب");
    // System names are written in Latin letters in both languages, so equal columns do not mean an
    // unknown key here.
    QTest::newRow("macos") << false << "macos"
                           << "macOS"
                           << "macOS";
    QTest::newRow("ios") << false << "ios"
                         << "iOS"
                         << "iOS";
    QTest::newRow("linux") << false << "linux"
                           << "Linux"
                           << "Linux";
    QTest::newRow("another case") << false << "MacOS"
                                  << "MacOS"
                                  << "MacOS";
}

void TestLabels::rolesAndPlatforms() {
    QFETCH(bool, role);
    QFETCH(QString, key);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(role ? roleLabel(key, false) : platformName(key, false), english);
    QCOMPARE(role ? roleLabel(key, true) : platformName(key, true), arabic);
}

void TestLabels::auditEvents_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("listed") << "account.created"
                            << "Account created" << QStringLiteral("إنشاء حساب");
    // The title is broader than the event type suggests, as several types may be shown under one
    // title.
    QTest::newRow("shared title") << "abuse.code_blocked"
                                  << "Someone was blocked" << QStringLiteral("حظر شخص");
    QTest::newRow("old name of a type")
        << "host.enabled"
        << "Anytime access turned on" << QStringLiteral("تفعيل الوصول دون موافقة");
    // For an unlisted type the English title is built from the type: dots and underscores become
    // blanks and the first letter is raised, so "device.name_changed" gives "Device name changed".
    // Nothing readable can be built that way in Arabic, so a general title is used.
    QTest::newRow("unlisted") << "device.name_changed"
                              << "Device name changed" << QStringLiteral("نشاط في الحساب");
    // Once the separators are gone no word is left, so English needs a general title as well.
    QTest::newRow("dots and underscores only") << "._._"
                                               << "Activity" << QStringLiteral("نشاط في الحساب");
    QTest::newRow("empty") << ""
                           << "Activity" << QStringLiteral("نشاط في الحساب");
    // The blank left by the leading underscore is dropped before the first letter is raised, which
    // gives "X y" and not " x y".
    QTest::newRow("leading separators") << "_x.y"
                                        << "X y" << QStringLiteral("نشاط في الحساب");
}

void TestLabels::auditEvents() {
    QFETCH(QString, type);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(auditEvent(type, false), english);
    QCOMPARE(auditEvent(type, true), arabic);
}

// Two separate grounds allow managing a device: being its owner by id, or holding the role admin
// or owner. The "owner" of a device is a user id, whereas the "owner" of a user is a role.
void TestLabels::canManageDevices_data() {
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<QByteArray>("user");  // empty: nobody signed in
    QTest::addColumn<bool>("expected");
    // A viewer has the lowest standing here, so only the matching id can make this true.
    QTest::newRow("own device") << QByteArray(R"({"owner":"u1"})")
                                << QByteArray(R"({"id":"u1","role":"viewer"})") << true;
    QTest::newRow("admin on any device")
        << QByteArray(R"({"owner":"u2"})") << QByteArray(R"({"id":"u1","role":"admin"})") << true;
    QTest::newRow("owner role") << QByteArray(R"({"owner":"u2"})")
                                << QByteArray(R"({"id":"u1","role":"owner"})") << true;
    QTest::newRow("technician, someone else's")
        << QByteArray(R"({"owner":"u2"})") << QByteArray(R"({"id":"u1","role":"technician"})")
        << false;
    // A missing owner must not match any user, so a device that belongs to nobody is left to the
    // two higher roles.
    QTest::newRow("device without owner")
        << QByteArray(R"({})") << QByteArray(R"({"id":"u1","role":"viewer"})") << false;
    QTest::newRow("nobody signed in") << QByteArray(R"({"owner":"u1"})") << QByteArray() << false;
}

void TestLabels::canManageDevices() {
    QFETCH(QByteArray, device);
    QFETCH(QByteArray, user);
    QFETCH(bool, expected);
    // Read without a check, so the device text in each row must be valid JSON.
    const Json d = *parseJson(device);
    // An empty text is never parsed but stands for nobody signed in, and reaches canManage as a
    // null pointer.
    const std::optional<Json> u = user.isEmpty() ? std::nullopt : parseJson(user);
    QCOMPARE(canManage(d, u ? &*u : nullptr), expected);
}

void TestLabels::dateLabels_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    // The dash shown in place of a date when the value holds none.
    const QString none = QString(QChar(0x2014));
    // 14 November 2023, 06:05 UTC is 09:05 in the test's zone (UTC+3).
    const qint64 ms = QDateTime(QDate(2023, 11, 14), QTime(6, 5), Qt::UTC).toMSecsSinceEpoch();
    QTest::newRow("integer") << QVariant(ms) << QStringLiteral("14 Nov 2023 \u00B7 09:05")
                             << QStringLiteral("14 نوفمبر 2023 \u00B7 09:05");
    // JSON numbers may arrive as doubles. The part below a millisecond is dropped and the label is
    // the same.
    QTest::newRow("double with a fraction")
        << QVariant(double(ms) + 0.75) << QStringLiteral("14 Nov 2023 \u00B7 09:05")
        << QStringLiteral("14 نوفمبر 2023 \u00B7 09:05");
    // The value is compared with zero before its fraction is dropped: 0.5 is above zero and so
    // counts as a date, then becomes 0 ms, which is 03:00 in a zone three hours ahead. Cutting the
    // fraction first would give the dash.
    QTest::newRow("fraction above zero shows the epoch")
        << QVariant(0.5) << QStringLiteral("1 Jan 1970 \u00B7 03:00")
        << QStringLiteral("1 يناير 1970 \u00B7 03:00");
    // Zero stands for no date and not for the start of 1970.
    QTest::newRow("zero") << QVariant(0) << none << none;
    QTest::newRow("negative") << QVariant(-5) << none << none;
    // Digits in a string are not converted, so only true numbers count as dates.
    QTest::newRow("text") << QVariant(QStringLiteral("1700000000000")) << none << none;
    QTest::newRow("nothing") << QVariant() << none << none;
    // 9e15 ms lies about 285,000 years after 1970 and gets the dash instead of a meaningless date.
    QTest::newRow("beyond representable dates") << QVariant(9e15) << none << none;
}

void TestLabels::dateLabels() {
    QFETCH(QVariant, value);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(dateLabel(value, false), english);
    QCOMPARE(dateLabel(value, true), arabic);
}

void TestLabels::dateOnlyLabels() {
    // 22:30 plus three hours is 01:30 on the next day, so both day and month change. Taking the
    // date before converting to local time would give 30 November.
    const QDateTime late(QDate(2023, 11, 30), QTime(22, 30), Qt::UTC);  // 1 December locally
    // The month is written out here, while dateLabel shortens it in English.
    QCOMPARE(dateOnlyLabel(late, false), QStringLiteral("1 December 2023"));
    QCOMPARE(dateOnlyLabel(late, true), QStringLiteral("1 ديسمبر 2023"));
}

// Units step by 1024 although they are written KB, MB and GB. Below 100 one decimal is kept,
// without a trailing zero; from 100 on the number is whole.
void TestLabels::fileSizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("0") << qint64(0) << "0 B" << QStringLiteral("0 بايت");
    QTest::newRow("1023") << qint64(1023) << "1023 B" << QStringLiteral("1023 بايت");
    QTest::newRow("1024") << qint64(1024) << "1 KB" << QStringLiteral("1 كيلوبايت");
    QTest::newRow("1536") << qint64(1536) << "1.5 KB" << QStringLiteral("1.5 كيلوبايت");
    // 102349 / 1024 is about 99.9502, which rounds to 100.0 at one decimal and is shown without
    // the zero.
    QTest::newRow("102349 rounds up to 100")
        << qint64(102349) << "100 KB" << QStringLiteral("100 كيلوبايت");
    QTest::newRow("102400") << qint64(102400) << "100 KB" << QStringLiteral("100 كيلوبايت");
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB, and 1023.999 then rounds to 1024.
    QTest::newRow("1048575") << qint64(1048575) << "1024 KB" << QStringLiteral("1024 كيلوبايت");
    QTest::newRow("1572864") << qint64(1572864) << "1.5 MB" << QStringLiteral("1.5 ميغابايت");
    QTest::newRow("10 GiB") << qint64(10737418240) << "10 GB" << QStringLiteral("10 غيغابايت");
    // 102912 / 1024 is exactly 100.5. Rounding half to even would give 100, so this row fixes the
    // direction.
    QTest::newRow("100.5 rounds half away from zero")
        << qint64(102912) << "101 KB" << QStringLiteral("101 كيلوبايت");
    // A negative count is below 1024, so it is shown in bytes with its sign.
    QTest::newRow("negative count") << qint64(-5) << "-5 B" << QStringLiteral("-5 بايت");
}

void TestLabels::fileSizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(fileSize(bytes, l10nFor(false)), english);
    QCOMPARE(fileSize(bytes, l10nFor(true)), arabic);
}

// Blanks in the input are removed first, and the characters left are grouped in threes from the
// left.
void TestLabels::codes_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nine digits") << "123456789"
                                 << "123 456 789";
    // The last group may be short, and no filler is added to it.
    QTest::newRow("four digits") << "1234"
                                 << "123 4";
    // The old grouping is lost: "12 34 56" becomes "123456" and then "123 456", so formatting an
    // already formatted code changes nothing.
    QTest::newRow("with blanks") << "12 34 56"
                                 << "123 456";
    QTest::newRow("letters") << "AB CD EF G"
                             << "ABC DEF G";
    QTest::newRow("empty") << ""
                           << "";
    // Nothing is left after the blanks are removed, so no separator may appear either.
    QTest::newRow("only blanks") << "   "
                                 << "";
}

void TestLabels::codes() {
    QFETCH(QString, code);
    QFETCH(QString, expected);
    QCOMPARE(formatCode(code), expected);
}

// These functions return plain text and values, so a core application without a window system is
// enough to run them.
QTEST_GUILESS_MAIN(TestLabels)
#include "tst_labels.moc"
