#include <QtTest>

#include "toolkit/json.h"
#include "toolkit/secure_random.h"

using namespace kelvo;

class TestJson : public QObject {
    Q_OBJECT
private slots:
    void compactOutputKeepsKeyOrder();
    void strictIntegers_data();
    void strictIntegers();
    void utf16Lengths();
    void malformedTextIsRefused();
    void randomHelpers();
};

void TestJson::compactOutputKeepsKeyOrder() {
    QCOMPARE(dumpJson(Json{{"type", "session.end"}}), std::string(R"({"type":"session.end"})"));
    Json j;
    j["z"] = 1;
    j["a"] = 5.0;
    j["m"] = Json::array({true, nullptr});
    QCOMPARE(dumpJson(j), std::string(R"({"z":1,"a":5.0,"m":[true,null]})"));
}

void TestJson::strictIntegers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isInt");
    QTest::addColumn<qint64>("value");
    QTest::newRow("integer") << R"({"n":5})" << true << qint64(5);
    QTest::newRow("fraction zero") << R"({"n":5.0})" << false << qint64(0);
    QTest::newRow("exponent") << R"({"n":1e3})" << false << qint64(0);
    QTest::newRow("int64 max") << R"({"n":9223372036854775807})" << true << std::numeric_limits<qint64>::max();
    QTest::newRow("above int64") << R"({"n":9223372036854775808})" << false << qint64(0);
    QTest::newRow("10 GB size") << R"({"n":10737418240})" << true << qint64(10737418240);
    QTest::newRow("text") << R"({"n":"5"})" << false << qint64(0);
    QTest::newRow("missing") << R"({})" << false << qint64(0);
}

void TestJson::strictIntegers() {
    QFETCH(QString, text);
    QFETCH(bool, isInt);
    QFETCH(qint64, value);
    const auto j = parseJson(text.toUtf8());
    QVERIFY(j);
    const auto n = getInt(*j, "n");
    QCOMPARE(n.has_value(), isInt);
    if (isInt) QCOMPARE(*n, value);
}

void TestJson::utf16Lengths() {
    QCOMPARE(utf16Length(std::string_view("abc")), 3);
    QCOMPARE(utf16Length(std::string_view("\xd9\x85")), 1);         // one Arabic letter
    QCOMPARE(utf16Length(std::string_view("\xf0\x9f\x98\x80")), 2);  // one emoji, a surrogate pair
    QCOMPARE(utf16Length(QStringLiteral("😀a")), 3);
}

void TestJson::malformedTextIsRefused() {
    QVERIFY(!parseJson(QByteArray("{\"a\":")));
    QVERIFY(!parseJson(QByteArray("{} trailing")));
    QVERIFY(!parseJson(QByteArray("")));
    const Json bad = std::string("\xff");
    QVERIFY(!dumpJson(bad).empty());  // replaced, not thrown
}

void TestJson::randomHelpers() {
    QCOMPARE(secureRandomBytes(16).size(), 16);
    QVERIFY(secureRandomBytes(32) != secureRandomBytes(32));
    const QString id = randomUuid(true);
    QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$").match(id).hasMatch());
    const QByteArray secret = QByteArray::fromHex("fbff00");
    QCOMPARE(toBase64UrlNoPad(secret), QString("-_8A"));
    QCOMPARE(*fromBase64Url("-_8A"), secret);
    QVERIFY(!fromBase64Url("+/8A"));
    QCOMPARE(toBase64UrlNoPad(secureRandomBytes(16)).size(), 22);
    for (int i = 0; i < 100; ++i) {
        const double u = secureRandomUnit();
        QVERIFY(u >= 0.0 && u < 1.0);
    }
}

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
