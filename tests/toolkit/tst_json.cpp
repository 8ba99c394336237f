/*
 * Checks the JSON helpers: parsing, typed reads, writing and conversion to and from QVariant,
 * along with the random and base64url helpers. parseJson gives an empty result for text it
 * refuses, and the typed getters give one for a value of another kind. Depth is bounded by
 * kMaxJsonDepth in two ways: the parser refuses deeper text, while dumpJson and variantToJson clip
 * deeper values. nested() builds the deep texts for the table of depth cases.
 */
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
    void nestingIsBounded_data();
    void nestingIsBounded();
    void deepValuesBuiltInCodeAreClipped();
    void manyKeysAndRepeatedKeys();
};

namespace {
// Wraps inner in the given number of arrays or objects and puts the result under "a" in an outer
// object, so the whole is levels + 1 deep. The text in after follows the closed value, which
// leaves room for a second key: nested(2, '[', "1", ",\"b\":1") gives {"a":[[1]],"b":1}, three
// levels deep.
QByteArray nested(int levels, char open, const QByteArray& inner, const QByteArray& after) {
    const char close = open == '[' ? ']' : '}';
    const QByteArray opener = open == '[' ? QByteArray("[") : QByteArray("{\"k\":");
    QByteArray text;
    // One opener and one closing byte for each level; the 16 spare bytes cover the six of the
    // outer object.
    text.reserve(levels * (opener.size() + 1) + inner.size() + after.size() + 16);
    for (int i = 0; i < levels; ++i)
        text += opener;
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += close;
    return "{\"a\":" + text + after + "}";
}
}  // namespace

void TestJson::compactOutputKeepsKeyOrder() {
    QCOMPARE(dumpJson(Json{{"type", "session.end"}}), std::string(R"({"type":"session.end"})"));
    // The keys go in as z, a, m, so sorted output would fail here. The real 5.0 must keep its
    // fraction to stay apart from an integer.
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
    QTest::newRow("int64 max") << R"({"n":9223372036854775807})" << true
                               << std::numeric_limits<qint64>::max();
    // One more than the int64 maximum. It is still valid JSON, so the text parses and only the
    // integer read is refused.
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
    // Each row must parse, so a missing integer is the answer of getInt and not of the parser.
    QVERIFY(j);
    const auto n = getInt(*j, "n");
    QCOMPARE(n.has_value(), isInt);
    if (isInt)
        QCOMPARE(*n, value);
}

void TestJson::utf16Lengths() {
    QCOMPARE(utf16Length(std::string_view("abc")), 3);
    QCOMPARE(utf16Length(std::string_view("\xd9\x85")), 1);          // one Arabic letter
    QCOMPARE(utf16Length(std::string_view("\xf0\x9f\x98\x80")), 2);  // one emoji, a surrogate pair
    // Two units for the emoji and one for the letter.
    QCOMPARE(utf16Length(QStringLiteral("😀a")), 3);
}

void TestJson::malformedTextIsRefused() {
    // Refused in turn: a text cut off before its value, a complete value with more text behind it,
    // and an empty text.
    QVERIFY(!parseJson(QByteArray("{\"a\":")));
    QVERIFY(!parseJson(QByteArray("{} trailing")));
    QVERIFY(!parseJson(QByteArray("")));
    // The byte 0xff never occurs in valid UTF-8. Built in code, the value reaches the writer
    // without passing the parser.
    const Json bad = std::string("\xff");
    QVERIFY(!dumpJson(bad).empty());  // replaced, not thrown
}

void TestJson::randomHelpers() {
    QCOMPARE(secureRandomBytes(16).size(), 16);
    QVERIFY(secureRandomBytes(32) != secureRandomBytes(32));
    const QString id = randomUuid(true);
    // The pattern takes upper-case digits only and fixes the version digit at 4 and the variant
    // digit at 8, 9, A or B, as a random UUID has them.
    QVERIFY(
        QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
            .match(id)
            .hasMatch());
    const QByteArray secret = QByteArray::fromHex("fbff00");
    // The bits of fb ff 00 fall into the six-bit groups 62, 63, 60 and 0, which are -, _, 8 and A.
    // The first two are the characters in which this alphabet differs from plain base64.
    QCOMPARE(toBase64UrlNoPad(secret), QString("-_8A"));
    QCOMPARE(*fromBase64Url("-_8A"), secret);
    // The same bytes in the plain base64 alphabet are refused, not quietly accepted.
    QVERIFY(!fromBase64Url("+/8A"));
    // 128 bits at six bits a character need 22 characters; padding would make it 24.
    QCOMPARE(toBase64UrlNoPad(secureRandomBytes(16)).size(), 22);
    for (int i = 0; i < 100; ++i) {
        const double u = secureRandomUnit();
        QVERIFY(u >= 0.0 && u < 1.0);
    }
}

// Levels count objects and arrays, the outer object included: the limit admits exactly
// kMaxJsonDepth of them and refuses one more, before building anything.
void TestJson::nestingIsBounded_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    const int inside = kMaxJsonDepth - 1;  // under the outer object
    QTest::newRow("arrays at the limit") << nested(inside, '[', "1", ",\"b\":1") << true;
    QTest::newRow("arrays one past") << nested(inside + 1, '[', "1", ",\"b\":1") << false;
    QTest::newRow("objects at the limit") << nested(inside, '{', "null", "") << true;
    QTest::newRow("objects one past") << nested(inside + 1, '{', "null", "") << false;
    // The shape that used to overflow the stack: a deep value followed by another key.
    QTest::newRow("100000 arrays then a key") << nested(100000, '[', "", ",\"b\":1") << false;
    QTest::newRow("100000 objects") << nested(100000, '{', "1", "") << false;
    QTest::newRow("deep but unclosed") << QByteArray(300000, '[') << false;
    // Brackets within a string are text and add no level, so this is one level deep.
    QTest::newRow("brackets inside a text")
        << QByteArray("{\"a\":\"" + QByteArray(5000, '[') + "\"}") << true;
    // A double ends near 1.8e308, so the parser refuses the number instead of answering infinity.
    QTest::newRow("number beyond a double") << QByteArray(R"({"n":1e400})") << false;
}

void TestJson::nestingIsBounded() {
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    const auto j = parseJson(text);
    QCOMPARE(j.has_value(), accepted);
    // Refused rows end here, since there is no value to write or convert.
    if (!j)
        return;
    QVERIFY(jsonDepth(*j) <= kMaxJsonDepth);
    // Whatever the parser admits can be written, read again and converted.
    QCOMPARE(parseJson(dumpJson(*j)), j);
    QCOMPARE(variantToJson(jsonToVariant(*j)), *j);
}

void TestJson::deepValuesBuiltInCodeAreClipped() {
    Json deep = 1;
    for (int i = 0; i < 50000; ++i)
        deep = Json::array({std::move(deep)});
    // The number in the middle adds no level, so the depth equals the count of arrays.
    QCOMPARE(jsonDepth(deep), 50000);
    const std::string text = dumpJson(deep);
    const auto back = parseJson(text);
    QVERIFY(back);
    // The writer cut the value at the limit, and so its output is text that the parser admits.
    QCOMPARE(jsonDepth(*back), kMaxJsonDepth);
    // Converts the value at its full depth of 50000, not the clipped copy.
    QVERIFY(jsonToVariant(deep).isValid());

    // The same bound on the way from QVariant: 2000 nested lists come out at kMaxJsonDepth levels.
    QVariant list = 1;
    for (int i = 0; i < 2000; ++i)
        list = QVariantList{list};
    const Json converted = variantToJson(list);
    QCOMPARE(jsonDepth(converted), kMaxJsonDepth);
}

void TestJson::manyKeysAndRepeatedKeys() {
    // One object with many keys: appended in order, not searched key by key.
    QByteArray text = "{";
    for (int i = 0; i < 200000; ++i)
        text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    // Each numbered key ends with a comma, so these two can follow directly. k5 is a repeat whose
    // value changes from a number to a text.
    text += "\"k5\":\"again\",\"last\":true}";
    const auto j = parseJson(text);
    QVERIFY(j);
    // 200000 numbered keys and "last"; the repeated k5 adds no entry.
    QCOMPARE(j->size(), std::size_t(200001));
    QCOMPARE(j->begin().key(), std::string("k0"));
    QCOMPARE(getString(*j, "k5"), QString("again"));
    QCOMPARE(getInt(*j, "k199999"), qint64(199999));

    // A repeated key keeps its first place and takes the later value, in small objects too.
    QCOMPARE(dumpJson(*parseJson(QByteArray(R"({"a":1,"b":2,"a":3})"))),
             std::string(R"({"a":3,"b":2})"));
}

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
