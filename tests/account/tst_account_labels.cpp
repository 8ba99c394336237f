// The labels of the access tokens and the billing pane, in both languages.
#include <QtTest>

#include "app/account/account_labels.h"
#include "app/account/path_segment.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// The catalogue isolates numbers and names for right-to-left text; the rows compare the words.
QString plain(QString text) {
    // U+2066 to U+2068 open a Unicode direction isolate and U+2069 closes it. Other direction
    // marks are left in, so a label that carried one would still fail its comparison.
    for (const char16_t mark : {u'\u2066', u'\u2067', u'\u2068', u'\u2069'})
        text.remove(QChar(mark));
    return text;
}

}  // namespace

// Qt Test calls each slot ending in _data first and then runs the slot it is named after once per
// row. The labels come from plain function calls, so no server, window or workspace is set up.
class TstAccountLabels : public QObject {
    Q_OBJECT

private slots:
    void scopes_data();
    void scopes();
    void lifetimes_data();
    void lifetimes();
    void seatLines_data();
    void seatLines();
    void amounts_data();
    void amounts();
    void invoiceStatus();
    void pathSegments_data();
    void pathSegments();
};

void TstAccountLabels::scopes_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("line");
    // Sessions stand before devices here and after them in the next row, so neither sorting nor a
    // fixed order of scopes would satisfy both.
    QTest::newRow("two known, in their order") << R"({"scopes": ["sessions:read", "devices:read"]})"
                                               << false << "Session history · Devices";
    QTest::newRow("all four")
        << R"({"scopes": ["devices:read", "sessions:read", "team:read", "audit:read"]})" << false
        << "Devices · Session history · Team members, if you can see them · Activity, if you can "
           "see it";
    QTest::newRow("Arabic") << R"({"scopes": ["devices:read", "team:read"]})" << true
                            << "الأجهزة · أعضاء الفريق، إذا كنت تستطيع رؤيتهم";
    // A scope without a label falls back to its raw identifier, even in Arabic, so the reader
    // still sees that the token holds it.
    QTest::newRow("unknown scope as itself")
        << R"({"scopes": ["billing:read"]})" << true << "billing:read";
    QTest::newRow("missing scopes") << R"({"name": "x"})" << false << "";
    // The number and the null are skipped without leaving an empty entry or a stray separator
    // behind.
    QTest::newRow("not texts dropped")
        << R"({"scopes": [1, "devices:read", null]})" << false << "Devices";
}

void TstAccountLabels::scopes() {
    QFETCH(QString, token);
    QFETCH(bool, arabic);
    QFETCH(QString, line);
    // The parse result is dereferenced unchecked, so a row may have any shape but must be valid
    // JSON. The line is compared without plain(), so isolate marks in it would fail the test.
    QCOMPARE(scopeLine(*parseJson(token.toUtf8()), arabic), line);
}

// The rows sit on the borders of the Arabic plural rules: 1 and 2 are words without a digit, 3 to
// 10 take one noun form and 11 to 99 another. From 100 on, the last two digits decide.
void TstAccountLabels::lifetimes_data() {
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("1") << 1 << "1 day"
                       << "يوم واحد";
    QTest::newRow("2") << 2 << "2 days"
                       << "يومان";
    QTest::newRow("3") << 3 << "3 days"
                       << "3 أيام";
    QTest::newRow("10") << 10 << "10 days"
                        << "10 أيام";
    QTest::newRow("11") << 11 << "11 days"
                        << "11 يومًا";
    QTest::newRow("30") << 30 << "30 days"
                        << "30 يومًا";
    QTest::newRow("90") << 90 << "90 days"
                        << "90 يومًا";
    // 103 leaves 3 after division by 100, so it takes the noun form of 3, while 180 leaves 80 and
    // takes that of 11. A plain "10 or less" test would get this row wrong.
    QTest::newRow("103") << 103 << "103 days"
                         << "103 أيام";
    QTest::newRow("180") << 180 << "180 days"
                         << "180 يومًا";
    QTest::newRow("365") << 365 << "365 days"
                         << "365 يومًا";
}

void TstAccountLabels::lifetimes() {
    QFETCH(int, days);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    // English is compared as returned, so an isolate mark there would fail; only the Arabic label
    // goes through plain().
    QCOMPARE(lifetimeLabel(days, false), english);
    QCOMPARE(plain(lifetimeLabel(days, true)), arabic);
    // Western digits in Arabic too.
    for (const QChar c : lifetimeLabel(days, true))
        QVERIFY(c.unicode() < 0x0660 || c.unicode() > 0x0669);
}

void TstAccountLabels::seatLines_data() {
    QTest::addColumn<QString>("billing");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("line");
    QTest::newRow("plan") << R"({"plan": "Team", "seats": 10, "seatsUsed": 4})" << false
                          << "Team: 4 of 10 seats in use. Viewers are free.";
    // Counts are truncated: 10.9 gives 10 and 4.5 gives 4. Rounding would show 11 seats.
    QTest::newRow("fractions cut") << R"({"plan": "Team", "seats": 10.9, "seatsUsed": 4.5})"
                                   << false << "Team: 4 of 10 seats in use. Viewers are free.";
    QTest::newRow("large, no grouping")
        << R"({"plan": "Team", "seats": 12000, "seatsUsed": 1500})" << false
        << "Team: 1500 of 12000 seats in use. Viewers are free.";
    QTest::newRow("no plan") << R"({"seatsUsed": 3})" << false
                             << "No plan yet. 3 people on this team count as seats.";
    QTest::newRow("nothing at all")
        << R"({})" << false << "No plan yet. 0 people on this team count as seats.";
    // Seats that are not a number count as 0, but the plan name alone still selects the plan
    // sentence.
    QTest::newRow("seats not a number") << R"({"plan": "Team", "seats": "ten", "seatsUsed": 2})"
                                        << false << "Team: 2 of 0 seats in use. Viewers are free.";
    QTest::newRow("Arabic plan") << R"({"plan": "Team", "seats": 10, "seatsUsed": 4})" << true
                                 << "Team: المقاعد المستخدمة 4 من 10. حسابات المشاهدين مجانية.";
    // The plan "none" reads the same as a missing plan, so both lead to the "no plan yet"
    // sentence.
    QTest::newRow("Arabic no plan") << R"({"plan": "none", "seatsUsed": 7})" << true
                                    << "لا توجد خطة بعد. عدد المقاعد المحتسبة في هذا الفريق: 7.";
}

void TstAccountLabels::seatLines() {
    QFETCH(QString, billing);
    QFETCH(bool, arabic);
    QFETCH(QString, line);
    QCOMPARE(plain(seatLine(*parseJson(billing.toUtf8()), arabic)), line);
}

// Amounts are whole numbers of the currency's smallest unit, and the currency decides where the
// decimal point goes: 12345 is 123.45 in EUR, 12345 in JPY and 12.345 in KWD.
void TstAccountLabels::amounts_data() {
    QTest::addColumn<qint64>("minor");
    QTest::addColumn<QString>("currency");
    QTest::addColumn<QString>("text");
    QTest::newRow("EUR") << qint64(12345) << "EUR"
                         << "123.45 EUR";
    QTest::newRow("five cents") << qint64(5) << "USD"
                                << "0.05 USD";
    QTest::newRow("zero") << qint64(0) << "EUR"
                          << "0.00 EUR";
    // Without a code the amount falls back to two decimals, and the blank before the missing code
    // stays.
    QTest::newRow("no currency") << qint64(12345) << ""
                                 << "123.45 ";
    QTest::newRow("JPY has no minor unit") << qint64(12345) << "JPY"
                                           << "12345 JPY";
    QTest::newRow("KWD has three") << qint64(12345) << "KWD"
                                   << "12.345 KWD";
    // The fraction is padded with zeros to the currency's full width, so 7 becomes 0.007 and not
    // 0.7.
    QTest::newRow("BHD small") << qint64(7) << "BHD"
                               << "0.007 BHD";
    // The number of decimals is found whatever the letter case, while the code is printed as it
    // came.
    QTest::newRow("lower-case code") << qint64(500) << "jpy"
                                     << "500 jpy";
    QTest::newRow("negative") << qint64(-12345) << "EUR"
                              << "-123.45 EUR";
    // Integer division of -5 by 100 gives 0, which has no sign, so the minus has to be carried
    // separately from the whole part.
    QTest::newRow("negative under one") << qint64(-5) << "EUR"
                                        << "-0.05 EUR";
    QTest::newRow("negative JPY") << qint64(-300) << "JPY"
                                  << "-300 JPY";
    QTest::newRow("unknown code gets two") << qint64(199) << "XYZ"
                                           << "1.99 XYZ";
    // This is 2 to the power of 53, plus 1, the first whole number a double cannot hold. Passing
    // through floating point would end in .92 instead of .93.
    QTest::newRow("huge, exact") << qint64(9007199254740993) << "EUR"
                                 << "90071992547409.93 EUR";
}

void TstAccountLabels::amounts() {
    QFETCH(qint64, minor);
    QFETCH(QString, currency);
    QFETCH(QString, text);
    QCOMPARE(amountText(minor, currency), text);
}

void TstAccountLabels::invoiceStatus() {
    QCOMPARE(invoiceStatusLabel(QStringLiteral("paid"), false), QStringLiteral("Paid"));
    QCOMPARE(invoiceStatusTone(QStringLiteral("paid")), KelvoTone::Success);
    QCOMPARE(invoiceStatusLabel(QStringLiteral("void"), true), QStringLiteral("ملغاة"));
    QCOMPARE(invoiceStatusTone(QStringLiteral("void")), KelvoTone::Neutral);
    QCOMPARE(invoiceStatusLabel(QStringLiteral("open"), false), QStringLiteral("To pay"));
    // A missing status reads as unpaid, with the warning tone, rather than as an empty label.
    QCOMPARE(invoiceStatusLabel(QString(), false), QStringLiteral("To pay"));
    QCOMPARE(invoiceStatusTone(QString()), KelvoTone::Warning);
    // Truncation goes towards zero: -12.9 gives -12, where rounding down would give -13.
    QCOMPARE(wholeNumber(*parseJson(QByteArray(R"({"amount_minor": -12.9})")), "amount_minor"),
             qint64(-12));
}

void TstAccountLabels::pathSegments_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("segment");
    QTest::newRow("plain") << "agent-12_x.y~"
                           << "agent-12_x.y~";
    QTest::newRow("slash") << "a/b"
                           << "a%2Fb";
    QTest::newRow("query and fragment") << "a?b#c"
                                        << "a%3Fb%23c";
    QTest::newRow("percent") << "50%"
                             << "50%25";
    // Dots inside a longer id stay as they are, as in the first row. An id that is nothing but "."
    // or ".." would read as a relative path step, so there the dots are encoded too.
    QTest::newRow("dot dot") << ".."
                             << "%2E%2E";
    QTest::newRow("dot") << "."
                         << "%2E";
    // Letters outside ASCII are encoded byte by byte from UTF-8, so "ä" becomes two escapes, and a
    // blank becomes %20 rather than a plus sign.
    QTest::newRow("blank and non-ASCII") << "ä b"
                                         << "%C3%A4%20b";
}

void TstAccountLabels::pathSegments() {
    QFETCH(QString, id);
    QFETCH(QString, segment);
    QCOMPARE(pathSegment(id), segment);
    // These checks do not depend on the row. A numeric id is accepted when it is whole, so 12 and
    // 12.0 both give "12", while 12.5 gives an empty text instead of a shortened id that could
    // name something else.
    QCOMPARE(idText(Json(12)), QStringLiteral("12"));
    QCOMPARE(idText(Json(12.0)), QStringLiteral("12"));
    QCOMPARE(idText(Json(12.5)), QString());
    QCOMPARE(idText(Json("x")), QStringLiteral("x"));
}

// No application object is created, so a slot added here must not need an event loop.
QTEST_APPLESS_MAIN(TstAccountLabels)
#include "tst_account_labels.moc"
