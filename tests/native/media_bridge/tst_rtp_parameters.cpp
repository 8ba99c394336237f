// The pure parts of the bridge: RTP parameter maps built from a sender's state and App's maps
// applied to it, the H.264 level rule of the capabilities, the statistics of one track, and the
// desktop-source change events.
#include <QtTest>

#include "native/media_bridge/capture/desktop_sources.h"
#include "native/media_bridge/rtp_parameters.h"
#include "native/media_bridge/stats_mapper.h"

using namespace kelvo::native;

namespace {

// Reads through parametersToMap, so a test sees the form handed out rather than the struct. A
// missing or empty list gives an empty map instead of an out-of-range access, because value(0)
// falls back to a default.
QVariantMap firstEncoding(const rtp::Parameters& p) {
    return rtp::parametersToMap(p).value("encodings").toList().value(0).toMap();
}

// Builds one entry in the form selectTrackStats reads. The links between reports are ids held
// inside the inner values map, not beside it; the timestamp is fixed because no check looks at it.
QVariantMap report(const QString& id, const QString& type, const QVariantMap& values) {
    return {{"id", id}, {"type", type}, {"timestamp", 1.0}, {"values", values}};
}

}  // namespace

// Qt Test calls a slot ending in _data before the slot of the same name, then runs that slot once
// per row. A new case is therefore usually a new row, with the check left alone.
class TestRtpParameters : public QObject {
    Q_OBJECT
private slots:
    void defaultMapForm();
    void applyingAppsMap_data();
    void applyingAppsMap();
    void encodingsAreChosenByRidThenPosition();
    void unsupportedValues_data();
    void unsupportedValues();
    void senderCodecs_data();
    void senderCodecs();
    void h264LevelRule();
    void statsOfOneTrack();
    void desktopSourceChanges_data();
    void desktopSourceChanges();
};

// A default Parameters already holds one encoding: front() is used further down without any having
// been added. Other tests here rely on that when they apply an entry at position 0.
void TestRtpParameters::defaultMapForm() {
    rtp::Parameters p;
    p.transactionId = "T1";
    const QVariantMap m = rtp::parametersToMap(p);
    QCOMPARE(m.value("transactionId").toString(), QString("T1"));
    QCOMPARE(m.value("degradationPreference").toString(), QString("balanced"));
    const QVariantMap e = firstEncoding(p);
    // Always present: active, priority, networkPriority; absent unless set: the limits.
    QCOMPARE(e.value("active").toBool(), true);
    QCOMPARE(e.value("priority").toString(), QString("low"));
    QCOMPARE(e.value("networkPriority").toString(), QString("low"));
    // Tested with contains, because value() on an absent key would convert to 0 or an empty text
    // and hide the difference between unset and zero.
    QVERIFY(!e.contains("maxBitrate") && !e.contains("maxFramerate") && !e.contains("rid"));
    // The struct keeps priority as a number and the map shows a word: 3.0 reads as "high", the
    // untouched default as "low". The map is a snapshot, so it has to be built again after the
    // change.
    p.encodings.front().bitratePriority = 3.0;
    QCOMPARE(firstEncoding(p).value("priority").toString(), QString("high"));
    p.degradationPreference = "maintain-framerate-and-resolution";
    QCOMPARE(rtp::parametersToMap(p).value("degradationPreference").toString(),
             QString("maintain-framerate-and-resolution"));
}

// Each row gives the map to apply, the key to look up afterwards and the value expected there. An
// invalid QVariant as the expected value means that the key must be absent.
void TestRtpParameters::applyingAppsMap_data() {
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("expected");
    // Wraps one entry as the whole encodings list, so it meets the sender's first encoding by
    // position.
    auto enc = [](const QVariantMap& e) { return QVariantMap{{"encodings", QVariantList{e}}}; };
    QTest::newRow("bit rate") << enc({{"maxBitrate", 2500000}}) << "maxBitrate"
                              << QVariant(qint64(2500000));
    // Given as an int and expected as a double. The comparison is made on text, where 15 and 15.0
    // both read "15", so the numeric type in the map doesn't matter.
    QTest::newRow("frame rate") << enc({{"maxFramerate", 15}}) << "maxFramerate" << QVariant(15.0);
    QTest::newRow("scale") << enc({{"scaleResolutionDownBy", 1.5}}) << "scaleResolutionDownBy"
                           << QVariant(1.5);
    QTest::newRow("inactive") << enc({{"active", false}}) << "active" << QVariant(false);
    QTest::newRow("priority") << enc({{"priority", "medium"}}) << "priority" << QVariant("medium");
    QTest::newRow("priority outside the table is low")
        << enc({{"priority", "urgent"}}) << "priority" << QVariant("low");
    QTest::newRow("network priority")
        << enc({{"networkPriority", "very-low"}}) << "networkPriority" << QVariant("very-low");
    QTest::newRow("scalability mode")
        << enc({{"scalabilityMode", "L1T2"}}) << "scalabilityMode" << QVariant("L1T2");
    // A value that can't be read as a number is ignored, not turned into 0. The limit was unset
    // before, so the key stays out of the map.
    QTest::newRow("a text where a number belongs changes nothing")
        << enc({{"maxBitrate", "lots"}}) << "maxBitrate" << QVariant();
    QTest::newRow("preference") << QVariantMap{{"degradationPreference", "maintain-framerate"}}
                                << "degradationPreference" << QVariant("maintain-framerate");
    // An unknown word must not reach the map; the default preference, "balanced", remains.
    QTest::newRow("unknown preference keeps balanced")
        << QVariantMap{{"degradationPreference", "crisp"}} << "degradationPreference"
        << QVariant("balanced");
    // The id belongs to the sender's state. The test sets "T1" there, and the "App" in the applied
    // map must not replace it.
    QTest::newRow("transaction id stays the sender's")
        << QVariantMap{{"transactionId", "App"}} << "transactionId" << QVariant("T1");
}

// Runs the full circle for each row: sender state, update from the map, back to a map. A fault in
// either direction shows up here. Values are compared as text, so false is "false" and 2500000
// matches whatever integer type carries it.
void TestRtpParameters::applyingAppsMap() {
    QFETCH(QVariantMap, map);
    QFETCH(QString, key);
    QFETCH(QVariant, expected);
    rtp::Parameters p;
    p.transactionId = "T1";
    const QVariantMap out = rtp::parametersToMap(rtp::updateParameters(p, map));
    const QVariantMap e = out.value("encodings").toList().value(0).toMap();
    // Keys such as degradationPreference sit at the top level and the others inside the encoding.
    // The top level is tried first, so a row needs only the key and not its place.
    const QVariant got = out.contains(key) ? out.value(key) : e.value(key);
    // Only the encoding is searched for absence, which is enough because the one row without an
    // expected value uses an encoding key.
    if (!expected.isValid())
        QVERIFY(!e.contains(key));
    else
        QCOMPARE(got.toString(), expected.toString());
}

void TestRtpParameters::encodingsAreChosenByRidThenPosition() {
    rtp::Parameters p;
    // Two named encodings, so that a match by rid and a match by position give different results:
    // the first entry names "lo", which is at index 1 and not 0.
    p.encodings = {rtp::Encoding{}, rtp::Encoding{}};
    p.encodings[0].rid = "hi";
    p.encodings[1].rid = "lo";
    // "lo" by rid although it comes first; the rid-less entry takes position 1 (also "lo").
    const rtp::Parameters out = rtp::updateParameters(
        p, {{"encodings", QVariantList{QVariantMap{{"rid", "lo"}, {"maxBitrate", 100}},
                                       QVariantMap{{"rid", "nope"}, {"maxFramerate", 5}},
                                       QVariantMap{{"maxBitrate", 999}}}}});
    // By position the first entry would have landed here. Its rid is matched first, so "hi" stays
    // without a limit.
    QVERIFY(!out.encodings[0].maxBitrate);
    QCOMPARE(*out.encodings[1].maxBitrate, qint64(100));
    // The second entry's rid matches no encoding, so its position decides and it also lands on
    // index 1. It sets only the key it carries: the bit rate of 100 from the first entry is still
    // there.
    QCOMPARE(*out.encodings[1].maxFramerate, 5.0);
    QCOMPARE(out.encodings.size(), size_t(2));  // the third entry has no encoding: skipped
    // One encoding, two entries without rids: the first changes, the second is skipped.
    const rtp::Parameters one = rtp::updateParameters(
        rtp::Parameters{}, {{"encodings", QVariantList{QVariantMap{{"maxBitrate", 7}},
                                                       QVariantMap{{"maxBitrate", 8}}}}});
    // The list never grows to fit the entries: the sender's encodings are fixed, and an entry
    // beyond them must neither add one nor fall back to overwriting 7 with 8.
    QCOMPARE(one.encodings.size(), size_t(1));
    QCOMPARE(*one.encodings[0].maxBitrate, qint64(7));
}

// The refusal column is the exact message expected, holding the key and the offending value. An
// empty text means that the encoding is accepted.
void TestRtpParameters::unsupportedValues_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariantMap>("encoding");
    QTest::addColumn<QString>("refusal");
    // Zero is a set limit, not an absent one, so it passes through updateParameters and is refused
    // only by the check.
    QTest::newRow("zero bit rate")
        << "video" << QVariantMap{{"maxBitrate", 0}} << "maxBitrate 0 is not a positive bit rate";
    // The scale is a divisor: 2.0 halves each side, while 0.5 would double it, so a factor below 1
    // is refused.
    QTest::newRow("enlarging scale") << "video" << QVariantMap{{"scaleResolutionDownBy", 0.5}}
                                     << "scaleResolutionDownBy 0.5 would enlarge the picture";
    QTest::newRow("frame rate below one") << "video" << QVariantMap{{"maxFramerate", 0.5}}
                                          << "maxFramerate 0.5 is below one frame per second";
    // The same 0.5 that is refused for video passes here, since the kind decides whether the
    // picture rules apply.
    QTest::newRow("audio has no picture to scale")
        << "audio" << QVariantMap{{"scaleResolutionDownBy", 0.5}} << "";
    // Guards against refusing too much: ordinary limits together with an inactive encoding have to
    // pass as a set.
    QTest::newRow("everything the engine can do") << "video"
                                                  << QVariantMap{{"maxBitrate", 500000},
                                                                 {"scaleResolutionDownBy", 2.0},
                                                                 {"maxFramerate", 10},
                                                                 {"active", false}}
                                                  << "";
}

// The two steps are separate: updateParameters takes over the values without judging them, and
// unsupportedValue then judges the result for the given kind.
void TestRtpParameters::unsupportedValues() {
    QFETCH(QString, kind);
    QFETCH(QVariantMap, encoding);
    QFETCH(QString, refusal);
    const rtp::Parameters p =
        rtp::updateParameters(rtp::Parameters{}, {{"encodings", QVariantList{encoding}}});
    QCOMPARE(rtp::unsupportedValue(p, kind), refusal);
}

// Only the name is an input to the codec; kind, clock rate and payload type are what must come out
// of it. Both video rows expect payload type 96, so that number alone doesn't tell the codecs
// apart.
void TestRtpParameters::senderCodecs_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("clockRate");
    QTest::addColumn<int>("payloadType");
    QTest::newRow("H.264") << "H264"
                           << "video" << 90000 << 96;
    QTest::newRow("VP8") << "VP8"
                         << "video" << 90000 << 96;
    QTest::newRow("Opus") << "OPUS"
                          << "audio" << 48000 << 111;
}

void TestRtpParameters::senderCodecs() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(int, clockRate);
    QFETCH(int, payloadType);
    rtp::Parameters p;
    // The codec goes into the list by hand, because a default Parameters is not relied on to have
    // one, and is then read back in its map form.
    p.codecs = {rtp::senderCodec(name)};
    const QVariantMap c = rtp::parametersToMap(p).value("codecs").toList().value(0).toMap();
    QCOMPARE(c.value("name").toString(), name);
    QCOMPARE(c.value("kind").toString(), kind);
    QCOMPARE(c.value("clockRate").toInt(), clockRate);
    QCOMPARE(c.value("payloadType").toInt(), payloadType);
}

// The last two hex digits of profile-level-id are the level times ten: 1f is 31, level 3.1, and 33
// is 51, level 5.1. The rule lifts lower levels to 33 and leaves the profile digits before them
// alone.
void TestRtpParameters::h264LevelRule() {
    auto h264 = [](const QString& fmtp) {
        return QVariantMap{{"mimeType", "video/H264"}, {"clockRate", 90000}, {"sdpFmtpLine", fmtp}};
    };
    const QVariantMap vp8{{"mimeType", "video/VP8"}, {"clockRate", 90000}, {"sdpFmtpLine", ""}};
    const QVariantList in{vp8, h264("level-asymmetry-allowed=1;profile-level-id=42e01f"),
                          h264("profile-level-id=640c34"), h264("packetization-mode=1"),
                          h264("profile-level-id=zzzzzz")};
    const QVariantList out = rtp::raiseH264Level(in);
    // One entry comes out for each that goes in, in the same order; the checks by index below
    // depend on it.
    QCOMPARE(out.size(), in.size());
    QCOMPARE(out[0].toMap(), vp8);
    // Only 1f becomes 33. The 42e0 and the other parameter in the line keep their text and place.
    QCOMPARE(out[1].toMap().value("sdpFmtpLine").toString(),
             QString("level-asymmetry-allowed=1;profile-level-id=42e033"));
    // 34 is 52, level 5.2, already above 5.1. The rule raises and must not lower.
    QCOMPARE(out[2].toMap().value("sdpFmtpLine").toString(), QString("profile-level-id=640c34"));
    // With no profile-level-id in the line, one is appended after a semicolon and the existing
    // parameter is kept.
    QCOMPARE(out[3].toMap().value("sdpFmtpLine").toString(),
             QString("packetization-mode=1;profile-level-id=42e033"));
    // An id that isn't hexadecimal is replaced whole, since there is no level to raise.
    QCOMPARE(out[4].toMap().value("sdpFmtpLine").toString(), QString("profile-level-id=42e033"));
}

// The selection follows ids outwards from the outbound report of track A: to its codec, to its
// transport, from there to the selected pair and on to both candidates. The remote report is found
// the other way round, by its localId pointing back at out-a. Track B, its codec and the data
// channel must stay out.
void TestRtpParameters::statsOfOneTrack() {
    const QVariantList reports{
        report("out-a", "outbound-rtp",
               {{"trackIdentifier", "A"}, {"codecId", "codec-a"}, {"transportId", "t"}}),
        report("out-b", "outbound-rtp", {{"trackIdentifier", "B"}, {"codecId", "codec-b"}}),
        report("codec-a", "codec", {}),
        report("codec-b", "codec", {}),
        report("remote-a", "remote-inbound-rtp", {{"localId", "out-a"}}),
        report("t", "transport", {{"selectedCandidatePairId", "pair"}}),
        report("pair", "candidate-pair",
               {{"localCandidateId", "l"},
                {"remoteCandidateId", "r"},
                {"availableOutgoingBitrate", 1200000.0}}),
        report("l", "local-candidate", {}),
        report("r", "remote-candidate", {}),
        report("dc", "data-channel", {{"label", "kelvo"}}),
    };
    QStringList ids;
    for (const QVariant& r : selectTrackStats(reports, "A"))
        ids.append(r.toMap().value("id").toString());
    // The comparison is sensitive to order: the chosen reports keep the order they had in the
    // input.
    QCOMPARE(ids, (QStringList{"out-a", "codec-a", "remote-a", "t", "pair", "l", "r"}));
    // Without a matching track there is nothing to start from, so even the shared transport is
    // left out.
    QVERIFY(selectTrackStats(reports, "nobody").isEmpty());
}

// The variants of a keep its id and differ in one field each, so each row can expect exactly the
// event for that field.
void TestRtpParameters::desktopSourceChanges_data() {
    using S = DesktopSources::Source;
    QTest::addColumn<std::vector<S>>("before");
    QTest::addColumn<std::vector<S>>("after");
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<QStringList>("events");
    const S a{"1", "Left", "screen", {}, "pic-a"};
    S aRenamed = a;
    aRenamed.name = "Main";
    S aRepainted = a;
    aRepainted.thumbnail = "pic-a2";
    const S b{"2", "Right", "screen", {}, ""};
    // Source 1 is in the earlier list too and is still announced: a fresh listing ignores what was
    // known before, and reports no removals.
    QTest::newRow("fresh listing: every source added")
        << std::vector<S>{a} << std::vector<S>{a, b} << true
        << QStringList{"desktopSourceAdded 1", "desktopSourceAdded 2"};
    QTest::newRow("update without change")
        << std::vector<S>{a, b} << std::vector<S>{a, b} << false << QStringList{};
    // Sources are matched by id, so a different id is a removal and an addition, not a rename. The
    // removal is expected first.
    QTest::newRow("came and went") << std::vector<S>{a} << std::vector<S>{b} << false
                                   << QStringList{"desktopSourceRemoved 1", "desktopSourceAdded 2"};
    QTest::newRow("new name") << std::vector<S>{a} << std::vector<S>{aRenamed} << false
                              << QStringList{"desktopSourceNameChanged 1"};
    QTest::newRow("new picture") << std::vector<S>{a} << std::vector<S>{aRepainted} << false
                                 << QStringList{"desktopSourceThumbnailChanged 1"};
}

// Flattens each event to its name and id, which makes a row's expectation readable and checks
// count and order in one comparison.
void TestRtpParameters::desktopSourceChanges() {
    using S = DesktopSources::Source;
    QFETCH(std::vector<S>, before);
    QFETCH(std::vector<S>, after);
    QFETCH(bool, fresh);
    QFETCH(QStringList, events);
    QStringList got;
    for (const QVariant& e : DesktopSources::changeEvents(before, after, fresh))
        got.append(e.toMap().value("event").toString() + " " + e.toMap().value("id").toString());
    QCOMPARE(got, events);
}

// Runs on a core application, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRtpParameters)
#include "tst_rtp_parameters.moc"
