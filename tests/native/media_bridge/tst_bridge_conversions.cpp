// The conversions from App's maps to what the engine is built with.
#include <QtTest>

#include "native/media_bridge/peer/rtc_configuration.h"
#include "native/media_bridge/peer/stats_mapper.h"

using namespace kelvo::native;

class TestBridgeConversions : public QObject {
    Q_OBJECT
private slots:
    void iceUrls_data();
    void iceUrls();
    void iceServerEntries_data();
    void iceServerEntries();
    void configurationKeysApplyOneByOne();
    void onlyFirstStunServerAndEveryTurnServerReachTheEngine();
    void constraints_data();
    void constraints();
    void iceRestart_data();
    void iceRestart();
    void statNames_data();
    void statNames();
};

void TestBridgeConversions::iceUrls_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QVariant>("username");
    QTest::addColumn<QVariant>("credential");
    QTest::addColumn<QString>("expected");
    QTest::newRow("stun") << "stun:stun.example.org:3478" << QVariant() << QVariant()
                          << "stun://stun.example.org:3478";
    QTest::newRow("stun without port")
        << "stun:10.0.0.1" << QVariant() << QVariant() << "stun://10.0.0.1:3478";
    QTest::newRow("turn udp") << "turn:10.77.0.1:3478" << QVariant("alice") << QVariant("s3cr3t")
                              << "turn://alice:s3cr3t@10.77.0.1:3478";
    QTest::newRow("turn tcp keeps its transport")
        << "turn:h:3478?transport=tcp" << QVariant("a") << QVariant("b")
        << "turn://a:b@h:3478?transport=tcp";
    QTest::newRow("turns default port")
        << "turns:h" << QVariant("a") << QVariant("b") << "turns://a:b@h:5349";
    QTest::newRow("time-limited credentials are percent-encoded")
        << "turn:h:3479" << QVariant("1797681373:bob4") << QVariant("VOnC/uGX+vt1o90M=")
        << "turn://1797681373%3Abob4:VOnC%2FuGX%2Bvt1o90M%3D@h:3479";
    QTest::newRow("ipv6 host") << "turn:[::1]:3478" << QVariant("u") << QVariant("p")
                               << "turn://u:p@[::1]:3478";
    QTest::newRow("other scheme") << "http:h:80" << QVariant() << QVariant() << "";
}

void TestBridgeConversions::iceUrls() {
    QFETCH(QString, url);
    QFETCH(QVariant, username);
    QFETCH(QVariant, credential);
    QFETCH(QString, expected);
    auto opt = [](const QVariant& v) {
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    const auto got = toEngineIceUrl(url, opt(username), opt(credential));
    QCOMPARE(got.value_or(QString()), expected);
}

void TestBridgeConversions::iceServerEntries_data() {
    QTest::addColumn<QVariant>("entry");
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<QString>("log");
    QTest::newRow("missing") << QVariant() << QStringList() << "a valid iceServer value";
    QTest::newRow("not a map") << QVariant("stun:h") << QStringList() << "must be an object";
    QTest::newRow("url wins over urls")
        << QVariant(QVariantMap{{"url", "stun:a"}, {"urls", QVariantList{"stun:b"}}})
        << QStringList{"stun:a"} << "";
    QTest::newRow("urls as text") << QVariant(QVariantMap{{"urls", "turn:h"}})
                                  << QStringList{"turn:h"} << "";
    QTest::newRow("urls as list") << QVariant(
                                         QVariantMap{{"urls", QVariantList{"turn:h", "turns:h"}}})
                                  << QStringList{"turn:h", "turns:h"} << "";
}

void TestBridgeConversions::iceServerEntries() {
    QFETCH(QVariant, entry);
    QFETCH(QStringList, urls);
    QFETCH(QString, log);
    QStringList lines;
    const auto server = toIceServer(entry, &lines);
    QCOMPARE(server.has_value(), !urls.isEmpty());
    if (server)
        QCOMPARE(server->urls, urls);
    QCOMPARE(lines.value(0), log);
}

void TestBridgeConversions::configurationKeysApplyOneByOne() {
    const EngineConfiguration defaults = toEngineConfiguration(QVariant(), false);
    const EngineConfiguration ping =
        toEngineConfiguration(QVariantMap{{"iceBackupCandidatePairPingInterval", 500}}, false);
    QCOMPARE(ping.iceBackupCandidatePairPingInterval, 500);
    QCOMPARE(ping.bundlePolicy, defaults.bundlePolicy);
    QCOMPARE(ping.iceTransportPolicy, defaults.iceTransportPolicy);

    const EngineConfiguration wrongKinds = toEngineConfiguration(
        QVariantMap{
            {"bundlePolicy", 3}, {"iceTransportPolicy", "everything"}, {"maxIPv6Networks", 2}},
        false);
    QCOMPARE(wrongKinds.bundlePolicy, defaults.bundlePolicy);
    QCOMPARE(wrongKinds.iceTransportPolicy, defaults.iceTransportPolicy);
    QCOMPARE(wrongKinds.maxIPv6Networks, 2);

    QStringList log;
    const EngineConfiguration notAMap = toEngineConfiguration(QVariant(QVariantList{}), true, &log);
    QCOMPARE(log, QStringList{"must be an object"});
    QVERIFY(notAMap.enableSctpSnap);  // the start value from "enableWARP"
    QVERIFY(!toEngineConfiguration(QVariantMap{{"enableSctpSnap", 0}}, true).enableSctpSnap);

    const EngineConfiguration relay =
        toEngineConfiguration(QVariantMap{{"iceTransportPolicy", "relay"}}, false);
    QVERIFY(relay.relayOnly());
    const EngineConfiguration crypto = toEngineConfiguration(
        QVariantMap{{"cryptoOptions", QVariantMap{{"enableGcmCryptoSuites", true},
                                                  {"requireFrameEncryption", "yes"}}}},
        false);
    QVERIFY(crypto.crypto.enableGcmCryptoSuites);
    QVERIFY(!crypto.crypto.requireFrameEncryption);
    QVERIFY(crypto.crypto.enableAes128Sha1_80CryptoCipher);
}

void TestBridgeConversions::onlyFirstStunServerAndEveryTurnServerReachTheEngine() {
    const EngineConfiguration c = toEngineConfiguration(
        QVariantMap{
            {"iceServers",
             QVariantList{QVariantMap{{"urls", QVariantList{"stun:s1:3478", "stun:s2:3478"}}},
                          QVariant(),
                          QVariantMap{{"urls", QVariantList{"turn:t1:3478", "turns:t2:5349"}},
                                      {"username", "u"},
                                      {"credential", "p w"}}}},
            {"sdpSemantics", "unified-plan"}},
        false);
    QCOMPARE(c.iceServers.size(), 2);
    QCOMPARE(c.stunUrl(), QString("stun://s1:3478"));
    QCOMPARE(c.turnUrls(), (QStringList{"turn://u:p%20w@t1:3478", "turns://u:p%20w@t2:5349"}));
}

void TestBridgeConversions::constraints_data() {
    QTest::addColumn<QVariant>("constraints");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("later optional wins")
        << QVariant(QVariantMap{
               {"optional", QVariantList{QVariantMap{{"a", true}}, QVariantMap{{"a", false}}}}})
        << "a"
        << "false";
    QTest::newRow("zero is false")
        << QVariant(QVariantMap{{"mandatory", QVariantMap{{"n", 0}}}}) << "n"
        << "false";
    QTest::newRow("two is true") << QVariant(QVariantMap{{"mandatory", QVariantMap{{"n", 2}}}})
                                 << "n"
                                 << "true";
    QTest::newRow("text stays") << QVariant(QVariantMap{
                                       {"mandatory", QVariantMap{{"IceRestart", "true"}}}})
                                << "IceRestart"
                                << "true";
    QTest::newRow("wrong shapes ignored")
        << QVariant(QVariantMap{{"mandatory", QVariantList{}}, {"optional", QVariantMap{{"x", 1}}}})
        << "x"
        << "<none>";
}

void TestBridgeConversions::constraints() {
    QFETCH(QVariant, constraints);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QCOMPARE(parseMediaConstraints(constraints).value(key).value_or("<none>"), expected);
}

void TestBridgeConversions::iceRestart_data() {
    QTest::addColumn<QVariant>("constraints");
    QTest::addColumn<bool>("restart");
    QTest::newRow("App's ICE restart")
        << QVariant(QVariantMap{{"iceRestart", true},
                                {"mandatory", QVariantMap{{"IceRestart", "true"}}},
                                {"optional", QVariantList{}}})
        << true;
    QTest::newRow("mandatory only")
        << QVariant(QVariantMap{{"mandatory", QVariantMap{{"IceRestart", true}}}}) << true;
    QTest::newRow("normal offer") << QVariant(QVariantMap{}) << false;
    QTest::newRow("default offer constraints")
        << QVariant(QVariantMap{{"mandatory", QVariantMap{{"OfferToReceiveAudio", true},
                                                          {"OfferToReceiveVideo", true}}},
                                {"optional", QVariantList{}}})
        << false;
    QTest::newRow("explicitly off")
        << QVariant(QVariantMap{{"iceRestart", false},
                                {"mandatory", QVariantMap{{"IceRestart", "false"}}}})
        << false;
}

void TestBridgeConversions::iceRestart() {
    QFETCH(QVariant, constraints);
    QFETCH(bool, restart);
    QCOMPARE(wantsIceRestart(constraints), restart);
}

void TestBridgeConversions::statNames_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("w3c");
    QTest::newRow("plain") << "jitter"
                           << "jitter";
    QTest::newRow("hyphens") << "packets-received"
                             << "packetsReceived";
    QTest::newRow("selected pair") << "selected-candidate-pair-id"
                                   << "selectedCandidatePairId";
    QTest::newRow("round trip") << "round-trip-time"
                                << "roundTripTime";
}

void TestBridgeConversions::statNames() {
    QFETCH(QString, engine);
    QFETCH(QString, w3c);
    QCOMPARE(camelCaseStatName(engine), w3c);
}

QTEST_GUILESS_MAIN(TestBridgeConversions)
#include "tst_bridge_conversions.moc"
