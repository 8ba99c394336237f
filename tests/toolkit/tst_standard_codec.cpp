/*
 * Checks that StandardCodec turns a QVariant into bytes and back without changing its meaning, and
 * that StandardMethodCodec does so for calls and their replies. Most tests encode and decode in
 * one go; the refusal tests also decode CBOR bytes written out by hand and expect a CodecError.
 * When encode is given a list, byte arrays of at least kSharedBytesMinimum go into that list and
 * the encoded bytes hold their index instead. The bytes and the list then belong together and must
 * both reach decode.
 */
#include <QtTest>
#include <cmath>
#include <limits>

#include "toolkit/standard_codec.h"

using namespace kelvo;

class TestStandardCodec : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void nanAndInfinitiesAreKept();
    void refusesKindsItDoesNotCarry_data();
    void refusesKindsItDoesNotCarry();
    void refusesMalformedBytes();
    void methodEnvelopes();
    void sharedBytesTravelBeside_data();
    void sharedBytesTravelBeside();
    void sharedReferenceNeedsItsList_data();
    void sharedReferenceNeedsItsList();
};

void TestStandardCodec::roundTrip_data() {
    QTest::addColumn<QVariant>("value");
    // The kind expected after decoding, kept apart from the value because it may differ from the
    // kind that went in.
    QTest::addColumn<int>("decodedType");
    QTest::newRow("nothing") << QVariant() << int(QMetaType::UnknownType);
    QTest::newRow("true") << QVariant(true) << int(QMetaType::Bool);
    QTest::newRow("false") << QVariant(false) << int(QMetaType::Bool);
    // Goes in as an int and comes back as a 64-bit integer; no narrower integer kind is expected
    // from decoding.
    QTest::newRow("zero") << QVariant(0) << int(QMetaType::LongLong);
    QTest::newRow("int64 max") << QVariant(std::numeric_limits<qint64>::max()) << int(QMetaType::LongLong);
    QTest::newRow("int64 min") << QVariant(std::numeric_limits<qint64>::min()) << int(QMetaType::LongLong);
    // A whole number held as a double must not come back as an integer.
    QTest::newRow("5.0 stays a real") << QVariant(5.0) << int(QMetaType::Double);
    QTest::newRow("negative zero") << QVariant(-0.0) << int(QMetaType::Double);
    QTest::newRow("smallest double") << QVariant(std::numeric_limits<double>::denorm_min()) << int(QMetaType::Double);
    QTest::newRow("empty text") << QVariant(QString("")) << int(QMetaType::QString);
    QTest::newRow("arabic text") << QVariant(QStringLiteral("مرحبا \u2066123\u2069 😀")) << int(QMetaType::QString);
    QTest::newRow("empty bytes") << QVariant(QByteArray("")) << int(QMetaType::QByteArray);
    // The length is given because the text would otherwise end at its first zero byte.
    QTest::newRow("bytes with zeros") << QVariant(QByteArray("\x00\xff\x00", 3)) << int(QMetaType::QByteArray);
    QTest::newRow("empty list") << QVariant(QVariantList{}) << int(QMetaType::QVariantList);
    QTest::newRow("empty map") << QVariant(QVariantMap{}) << int(QMetaType::QVariantMap);
    QTest::newRow("nested") << QVariant(QVariantMap{
        {"list", QVariantList{qlonglong(1), 2.5, QString("x"), QVariant(), QVariantMap{{"deep", QVariantList{QByteArray("b")}}}}},
        {"flag", true},
        {"", QString("empty key")}}) << int(QMetaType::QVariantMap);
}

void TestStandardCodec::roundTrip() {
    QFETCH(QVariant, value);
    QFETCH(int, decodedType);
    const QVariant decoded = StandardCodec::decode(StandardCodec::encode(value));
    QCOMPARE(decoded.typeId(), decodedType);
    // An invalid value is covered by the kind check above. Integers of different widths compare
    // equal here, so an int row passes with its 64-bit result.
    if (value.isValid()) QCOMPARE(decoded, value);
    // 0.0 and -0.0 compare equal, so a lost sign would go unseen without this check.
    if (value.typeId() == QMetaType::Double && value.toDouble() == 0.0)
        QCOMPARE(std::signbit(decoded.toDouble()), std::signbit(value.toDouble()));
}

void TestStandardCodec::nanAndInfinitiesAreKept() {
    // NaN is not equal to itself, so these values cannot go through the comparison in roundTrip
    // and are looked at one by one.
    const QVariantList in{std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    const QVariantList out = StandardCodec::decode(StandardCodec::encode(in)).toList();
    QCOMPARE(out.size(), 3);
    QVERIFY(std::isnan(out[0].toDouble()));
    QCOMPARE(out[1].toDouble(), std::numeric_limits<double>::infinity());
    QCOMPARE(out[2].toDouble(), -std::numeric_limits<double>::infinity());
}

void TestStandardCodec::refusesKindsItDoesNotCarry_data() {
    QTest::addColumn<QVariant>("value");
    QTest::newRow("date") << QVariant(QDate(2026, 1, 1));
    QTest::newRow("url") << QVariant(QUrl("https://example.test"));
    // Has no int64 equal, so it is refused and not wrapped to a negative number.
    QTest::newRow("uint64 above int64") << QVariant(std::numeric_limits<quint64>::max());
    // One value of a refused kind makes the whole container refused, however the rest looks.
    QTest::newRow("inside a map") << QVariant(QVariantMap{{"when", QDateTime()}});
    QTest::newRow("inside a list") << QVariant(QVariantList{QPoint(1, 2)});
}

void TestStandardCodec::refusesKindsItDoesNotCarry() {
    QFETCH(QVariant, value);
    // The check and the encoder must agree: what isPlainValue turns down, encode throws on.
    QVERIFY(!StandardCodec::isPlainValue(value));
    QVERIFY_THROWS_EXCEPTION(CodecError, StandardCodec::encode(value));
}

void TestStandardCodec::refusesMalformedBytes() {
    // 0xff is the CBOR break code, which cannot begin an item.
    QVERIFY_THROWS_EXCEPTION(CodecError, StandardCodec::decode(QByteArray("\xff\xff", 2)));
    // No bytes hold no item, which is an error and not the same as an encoded empty value.
    QVERIFY_THROWS_EXCEPTION(CodecError, StandardCodec::decode(QByteArray()));
    // A map whose key is not a text cannot become a QVariantMap.
    QVERIFY_THROWS_EXCEPTION(CodecError, StandardCodec::decode(QByteArray("\xa1\x01\x02", 3)));
    // A key named twice: {"k": 1, "k": 2}, and {"k": <the list's first array>, "k": "b"}, whose
    // second entry would silently drop the array it shares.
    QVERIFY_THROWS_EXCEPTION(CodecError,
                             StandardCodec::decode(QByteArray("\xa2\x61k\x01\x61k\x02", 7)));
    // Entry 0 of this list is what the reference in the next bytes points to.
    const QList<QByteArray> list{QByteArray(StandardCodec::kSharedBytesMinimum, 'a')};
    // Byte by byte: a map of two pairs, the key "k", the sharing tag in five bytes, index 0, the
    // key "k" again and the text "b". That makes 13 bytes, and the length is passed because the
    // index is a zero byte.
    const QByteArray dropsShared("\xa2\x61k\xda\x6b\x62\x79\x73\x00\x61k\x61\x62", 13);
    QVERIFY_THROWS_EXCEPTION(CodecError, StandardCodec::decode(dropsShared, list));
    // The same with distinct keys decodes, the array shared.
    QByteArray distinct = dropsShared;
    // Offset 10 is the letter of the second key, so the pairs become "k" and "j". Nothing else
    // changes, which leaves the repeated key as the reason for the refusal above.
    distinct[10] = 'j';
    const QVariantMap decoded = StandardCodec::decode(distinct, list).toMap();
    QCOMPARE(decoded.value("k").toByteArray().constData(), list[0].constData());
    QCOMPARE(decoded.value("j").toString(), QString("b"));
}

void TestStandardCodec::methodEnvelopes() {
    const MethodCall call =
        StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall({"input", QVariantMap{{"x", 0.5}}}));
    QCOMPARE(call.method, QString("input"));
    QCOMPARE(call.arguments.toMap().value("x").toDouble(), 0.5);

    // A success without a value is still a success: ok tells the outcome, and an invalid value
    // alone does not mean failure.
    const MethodEnvelope ok = StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccess(QVariant()));
    QVERIFY(ok.ok);
    QVERIFY(!ok.value.isValid());

    const MethodEnvelope err = StandardMethodCodec::decodeEnvelope(
        StandardMethodCodec::encodeError("CLOSED", "Host closed", QVariantMap{{"n", 1}}));
    QVERIFY(!err.ok);
    QCOMPARE(err.code, QString("CLOSED"));
    QCOMPARE(err.message, QString("Host closed"));
    QCOMPARE(err.details.toMap().value("n").toLongLong(), 1);

    // A lone text is well-formed for StandardCodec, so the refusal comes from the method codec,
    // which finds no call in it.
    QVERIFY_THROWS_EXCEPTION(CodecError, StandardMethodCodec::decodeMethodCall(StandardCodec::encode(QString("x"))));
}

// Large byte arrays go into the shared list as the very same arrays (no copy), small ones stay in
// the encoded bytes; decoding with the list gives back equal values of the same kinds.
void TestStandardCodec::sharedBytesTravelBeside_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("sharedCount");
    const QByteArray large(64 * 1024, 'x');
    // The minimum itself counts as large; the next array, one byte shorter, does not.
    const QByteArray edge(StandardCodec::kSharedBytesMinimum, '\0');
    const QByteArray below(StandardCodec::kSharedBytesMinimum - 1, 'y');
    QTest::newRow("a data-channel message") << QVariant(QVariantMap{
        {"event", QString("dataChannelReceiveMessage")}, {"type", QString("binary")}, {"data", large}})
                                            << 1;
    QTest::newRow("exactly the minimum") << QVariant(edge) << 1;
    QTest::newRow("one byte below stays inside") << QVariant(below) << 0;
    QTest::newRow("empty bytes stay inside") << QVariant(QByteArray("")) << 0;
    // The 64 KiB array, the one of minimum size and the 2048-byte one are shared, at whatever
    // depth they lie. The one below the minimum stays inside, which leaves 3.
    QTest::newRow("several, nested in lists and maps") << QVariant(QVariantList{
        large, QVariantMap{{"a", edge}, {"b", below}}, QVariantList{QByteArray(2048, 'z'), qlonglong(7)}})
                                                       << 3;
    QTest::newRow("no bytes at all") << QVariant(QVariantMap{{"n", qlonglong(1)}, {"t", QString("x")}}) << 0;
}

void TestStandardCodec::sharedBytesTravelBeside() {
    QFETCH(QVariant, value);
    QFETCH(int, sharedCount);
    QList<QByteArray> shared;
    // Passing the list is what turns sharing on; the plain encode calls further down keep every
    // array inside.
    const QByteArray bytes = StandardCodec::encode(value, &shared);
    QCOMPARE(shared.size(), sharedCount);
    qsizetype sharedTotal = 0;
    for (const QByteArray& b : shared) {
        QVERIFY(b.size() >= StandardCodec::kSharedBytesMinimum);
        sharedTotal += b.size();
    }
    // The encoded bytes do not hold the shared arrays.
    QVERIFY(bytes.size() < StandardCodec::encode(value).size() - sharedTotal + 64);
    const QVariant decoded = StandardCodec::decode(bytes, shared);
    // Both ways of sending must decode to the same value, so the receiver need not know which one
    // was used.
    QCOMPARE(decoded, StandardCodec::decode(StandardCodec::encode(value)));
    // The same storage comes back: nothing was copied on the way.
    if (value.typeId() == QMetaType::QVariantMap && sharedCount == 1) {
        const QByteArray in = value.toMap().value("data").toByteArray();
        QCOMPARE(decoded.toMap().value("data").toByteArray().constData(), in.constData());
    }
    QList<QByteArray> callShared;
    // The inner call fills callShared before decodeMethodCall runs. Its second argument is only a
    // pointer, so the order in which the arguments are evaluated does not matter.
    const MethodCall call = StandardMethodCodec::decodeMethodCall(
        StandardMethodCodec::encodeMethodCall({"dataChannelSend", value}, &callShared), &callShared);
    QCOMPARE(callShared.size(), sharedCount);
    QCOMPARE(call.arguments, decoded);
}

// A reference is only good with the list it was made with: without it, with a short list or with
// a reference that is not an index, decoding refuses instead of answering other bytes.
void TestStandardCodec::sharedReferenceNeedsItsList_data() {
    QTest::addColumn<int>("listSize");
    QTest::addColumn<QByteArray>("bytes");
    QList<QByteArray> shared;
    // Only the bytes go into the rows. The list filled here is left behind, so each row decodes
    // without the array it refers to.
    const QByteArray one = StandardCodec::encode(QVariant(QByteArray(4096, 'a')), &shared);
    // A list size of -1 stands for decoding without any list.
    QTest::newRow("plain decode") << -1 << one;
    QTest::newRow("empty list") << 0 << one;
    QList<QByteArray> two;
    // The two arrays get the indexes 0 and 1. A list of one entry satisfies the first reference,
    // and the second must still be refused.
    const QByteArray second =
        StandardCodec::encode(QVariantList{QByteArray(4096, 'a'), QByteArray(4096, 'b')}, &two);
    QTest::newRow("index past the list") << 1 << second;
    // The sharing tag (0x6b627973) around a text, around -1, and a neighbouring tag around 0.
    QTest::newRow("not an index") << 4 << QByteArray("\xda\x6b\x62\x79\x73\x61x", 7);
    QTest::newRow("negative index") << 4 << QByteArray("\xda\x6b\x62\x79\x73\x20", 6);
    // With four arrays in the list, index 0 would be in range, so the tag is the only ground for
    // refusal.
    QTest::newRow("another tag") << 4 << QByteArray("\xda\x6b\x62\x79\x74\x00", 6);
}

void TestStandardCodec::sharedReferenceNeedsItsList() {
    QFETCH(int, listSize);
    QFETCH(QByteArray, bytes);
    // Uses the decode call that takes no list, which must refuse a reference just as an empty list
    // does.
    if (listSize < 0) {
        QVERIFY_THROWS_EXCEPTION(CodecError, StandardCodec::decode(bytes));
        return;
    }
    QList<QByteArray> list;
    for (int i = 0; i < listSize; ++i) list.append(QByteArray(4096, 'q'));
    QVERIFY_THROWS_EXCEPTION(CodecError, StandardCodec::decode(bytes, list));
}

QTEST_GUILESS_MAIN(TestStandardCodec)
#include "tst_standard_codec.moc"
