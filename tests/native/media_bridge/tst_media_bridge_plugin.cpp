// The bridge's method table over a real channel pair and real webrtcbin objects (no network).
#include <gst/gst.h>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/peer/remote_description_check.h"
#include "tests/support/bridge_client.h"

using namespace kelvo;
using namespace kelvo::test;
using native::MediaBridgePlugin;

namespace {
// Has the 36-character form of a real connection id, so a lookup fails because nothing is
// registered under it and not because the text is malformed. One row below also uses it as a track
// id.
const QString kUnknownPc = "00000000-0000-4000-8000-000000000000";
}

// Qt Test calls init() before and cleanup() after every test function and every data row, so each
// row gets its own channel pair, plug-in and client, and no log level or connection passes from
// one row to the next. Calls go from client_ through the application end of link_ to the plug-in
// on the native end, and answers and events come back the same way. The functions ending in _data
// fill the rows that the function of the same name fetches by column name.
class TestMediaBridgePlugin : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void methodTableIsOneTableAndTheReadmeShowsIt();
    void unknownConnectionAnswersItsError_data();
    void unknownConnectionAnswersItsError();
    void idsThatNameNothingStillSucceed_data();
    void idsThatNameNothingStillSucceed();
    void unknownMethodIsNotImplemented();
    void firstInitializeBuildsTheEngineLaterOnesOnlySetTheLogLevel();
    void logSeverityTexts_data();
    void logSeverityTexts();
    void networkIgnoreMask();
    void engineLogReachesOnlyAListener();
    void pluginsGoingWhileEngineThreadsLogReachNothingGone();
    void newConnectionAnswersAndQueries();
    void channelBeforeNegotiationHasNoStreamIdYet();
    void engineFailuresUseTheEngineCodes();
    void statsWithoutATrackAnswerTheConnection_data();
    void statsWithoutATrackAnswerTheConnection();
    void refusalsOnAKnownConnection_data();
    void refusalsOnAKnownConnection();
    void descriptionsTheEngineCannotTakeAreRefused_data();
    void descriptionsTheEngineCannotTakeAreRefused();
    void deviceModuleRows_data();
    void deviceModuleRows();

private:
    // Declared first because the plug-in and the client are both built on its ends. Members are
    // destroyed in reverse order, so the link would outlast them even without cleanup().
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<MediaBridgePlugin> plugin_;
    std::unique_ptr<BridgeClient> client_;
    // An overload beside the slot init(). Qt Test calls the one without arguments before each
    // test, while this one only wraps a severity in the options map that "initialize" reads.
    QVariantMap init(const QString& severity) {
        return {{"options", QVariantMap{{"logSeverity", severity}}}};
    }
    // Every call sends "initialize" again. Only the first one builds the engine, so two calls in
    // one test give two connections on the same engine. Each call also sets the log level back to
    // "none". If the answer holds no id the result is an empty string, so callers notice a failure
    // only through their own checks.
    QString newPc() {
        client_->value("initialize", init("none"));
        return client_
            ->value("createPeerConnection",
                    {{"configuration", QVariantMap{}}, {"constraints", QVariantMap{}}})
            .toMap()
            .value("peerConnectionId")
            .toString();
    }
};

// Does not send "initialize": the test of the first initialize needs a plug-in whose engine is not
// built yet, and the device rows run without one.
void TestMediaBridgePlugin::init() {
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<MediaBridgePlugin>(link_->nativeEnd());
    client_ = std::make_unique<BridgeClient>(link_->appEnd());
}

// Takes things down in the reverse of the order in init(), the link last. Resetting an empty
// pointer does nothing, so a test may call this itself and Qt Test can still call it again
// afterwards.
void TestMediaBridgePlugin::cleanup() {
    client_.reset();
    plugin_.reset();
    link_.reset();
}

// The rows leave out peerConnectionId, which the test puts in. Most codes are the method's name
// with "Failed" added; the last rows hold the exceptions.
void TestMediaBridgePlugin::unknownConnectionAnswersItsError_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString nf = "Error: peerConnection not found!";
    const QVariantMap desc{{"description", QVariantMap{{"sdp", "v=0"}, {"type", "offer"}}}};
    QTest::newRow("createOffer") << "createOffer" << QVariantMap{{"constraints", QVariantMap{}}}
                                 << "createOfferFailed" << nf;
    QTest::newRow("createAnswer") << "createAnswer" << QVariantMap{} << "createAnswerFailed" << nf;
    QTest::newRow("setLocalDescription")
        << "setLocalDescription" << desc << "setLocalDescriptionFailed" << nf;
    QTest::newRow("setRemoteDescription")
        << "setRemoteDescription" << desc << "setRemoteDescriptionFailed" << nf;
    QTest::newRow("addCandidate") << "addCandidate" << QVariantMap{} << "addCandidateFailed" << nf;
    QTest::newRow("getStats") << "getStats" << QVariantMap{} << "getStatsFailed" << nf;
    QTest::newRow("createDataChannel") << "createDataChannel" << QVariantMap{{"label", "kelvo"}}
                                       << "createDataChannelFailed" << nf;
    QTest::newRow("setConfiguration")
        << "setConfiguration" << QVariantMap{} << "setConfigurationFailed" << nf;
    QTest::newRow("getLocalDescription")
        << "getLocalDescription" << QVariantMap{} << "getLocalDescriptionFailed" << nf;
    QTest::newRow("getConnectionState")
        << "getConnectionState" << QVariantMap{} << "getConnectionStateFailed" << nf;
    QTest::newRow("addTrack") << "addTrack" << QVariantMap{{"trackId", "t"}} << "addTrackFailed"
                              << nf;
    QTest::newRow("getSenders") << "getSenders" << QVariantMap{} << "getSendersFailed" << nf;
    QTest::newRow("sendDtmf") << "sendDtmf" << QVariantMap{} << "sendDtmfFailed" << nf;
    // Here the text travels in the code and the message is empty, unlike the rows above.
    QTest::newRow("restartIce") << "restartIce" << QVariantMap{}
                                << "restartIce: peerConnection is nil"
                                << "";
    QTest::newRow("setCodecPreferences")
        << "setCodecPreferences" << QVariantMap{} << "transceiverSetCodecPreferencesFailed" << nf;
    // The connection is unknown here too, but the answer speaks of the data channel.
    QTest::newRow("buffered amount")
        << "dataChannelGetBufferedAmount" << QVariantMap{{"dataChannelId", "x"}}
        << "dataChannelGetBufferedAmountFailed"
        << "Error: dataChannel not found or not opened!";
}

void TestMediaBridgePlugin::unknownConnectionAnswersItsError() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    client_->value("initialize", init("none"));
    newPc();  // a registered connection must not be found under another id
    args.insert("peerConnectionId", kUnknownPc);
    const MethodResponse r = client_->call(method, args);
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
}

// The row's name is also the method to call, so a new method of this kind needs only its name in
// the list.
void TestMediaBridgePlugin::idsThatNameNothingStillSucceed_data() {
    QTest::addColumn<QString>("method");
    for (const char* m : {"peerConnectionClose", "peerConnectionDispose", "dataChannelSend",
                          "dataChannelClose", "streamDispose", "trackDispose", "setVolume",
                          "setMicrophoneMute", "mediaStreamTrackSetEnable", "mediaStreamGetTracks"})
        QTest::newRow(m) << QString::fromLatin1(m);
}

void TestMediaBridgePlugin::idsThatNameNothingStillSucceed() {
    QFETCH(QString, method);
    client_->value("initialize", init("none"));
    // One argument map serves all the rows: it carries an id of each kind, plus the type and data
    // of a message to send, and each of these ids names nothing.
    const MethodResponse r = client_->call(method, {{"peerConnectionId", kUnknownPc},
                                                    {"dataChannelId", "x"},
                                                    {"streamId", "s"},
                                                    {"trackId", "t"},
                                                    {"type", "text"},
                                                    {"data", "x"}});
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Value));
    // An answer without a value may arrive as an invalid or as a null variant, and both count.
    QVERIFY(!r.value.isValid() || r.value.isNull());
}

void TestMediaBridgePlugin::unknownMethodIsNotImplemented() {
    QCOMPARE(int(client_->call("frobnicate").kind), int(MethodResponse::Kind::NotImplemented));
}

void TestMediaBridgePlugin::firstInitializeBuildsTheEngineLaterOnesOnlySetTheLogLevel() {
    QVERIFY(!plugin_->engineCreated());
    const MethodResponse first = client_->call("initialize", init("error"));
    QCOMPARE(int(first.kind), int(MethodResponse::Kind::Value));
    QCOMPARE(first.value.toString(), QString(""));
    // The type is checked as well because toString() on a variant without a value also gives an
    // empty string, so the comparison above would pass for an answer that held nothing.
    QCOMPARE(first.value.typeId(), QMetaType::QString);
    QCOMPARE(plugin_->logSeverity(), 3);
    QCOMPARE(plugin_->engineCreations(), 1);
    // Sends a new level and a mask together, to show that a later call takes the first and ignores
    // the second. Had the mask been taken, "adapterTypeAny" would have left five names in it.
    const MethodResponse second = client_->call(
        "initialize",
        {{"options", QVariantMap{{"logSeverity", "verbose"},
                                 {"networkIgnoreMask", QVariantList{"adapterTypeAny"}}}}});
    QCOMPARE(second.value.toString(), QString(""));
    QCOMPARE(plugin_->logSeverity(), 0);
    QCOMPARE(plugin_->engineCreations(), 1);
    QVERIFY(plugin_->networkIgnoreMask().isEmpty());  // only the first call sets up the engine
    client_->call("setLogSeverity", {{"severity", "warning"}});
    QCOMPARE(plugin_->logSeverity(), 2);
}

// The numbers rise from 0 for "verbose" to 4 for "none". A text that matches no name exactly gives
// 4 as well, so a misspelt severity silences the log: "Error" gives 4 where "error" gives 3.
void TestMediaBridgePlugin::logSeverityTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("severity");
    QTest::newRow("verbose") << "verbose" << 0;
    QTest::newRow("info") << "info" << 1;
    QTest::newRow("warning") << "warning" << 2;
    QTest::newRow("error") << "error" << 3;
    QTest::newRow("none") << "none" << 4;
    QTest::newRow("outside the list") << "loud" << 4;
    QTest::newRow("case matters") << "Error" << 4;
}

void TestMediaBridgePlugin::logSeverityTexts() {
    QFETCH(QString, text);
    QFETCH(int, severity);
    // Checks the conversion by itself first, then the same text through "initialize", so a failure
    // shows which of the two is wrong.
    QCOMPARE(MediaBridgePlugin::str2LogSeverity(text), severity);
    client_->call("initialize", init(text));
    QCOMPARE(plugin_->logSeverity(), severity);
}

void TestMediaBridgePlugin::networkIgnoreMask() {
    client_->call("initialize",
                  {{"options", QVariantMap{{"networkIgnoreMask",
                                            QVariantList{"adapterTypeAny", "adapterTypeBogus"}},
                                           {"enableWARP", "true"}}}});
    // "adapterTypeAny" stands for these five names and the unknown "adapterTypeBogus" adds none.
    // List comparison goes by position, so the order of the names is part of what is checked.
    QCOMPARE(plugin_->networkIgnoreMask(),
             (QStringList{"adapterTypeEthernet", "adapterTypeWifi", "adapterTypeCellular",
                          "adapterTypeVpn", "adapterTypeLoopback"}));
}

void TestMediaBridgePlugin::engineLogReachesOnlyAListener() {
    // Without a listener the engine's lines are dropped with the bridge's own note.
    client_->value("initialize", init("verbose"));
    // Creating a connection is what makes the engine log here; nobody listens yet, so the lines
    // have nowhere to go.
    client_->value("createPeerConnection",
                   {{"configuration", QVariantMap{}}, {"constraints", QVariantMap{}}});
    QVERIFY(spinUntil(
        [&] {
            return plugin_->bridgeLog().contains("postEvent: sink is nil, skipping event dispatch");
        },
        5000));

    auto* global = client_->listen("VelmoWebRTC.Event");
    // The condition is never true, so this simply runs the event loop for 200 ms and lets the
    // listener register before the next connection logs.
    spinUntil([] { return false; }, 200);
    client_->value("createPeerConnection",
                   {{"configuration", QVariantMap{}}, {"constraints", QVariantMap{}}});
    QVERIFY(spinUntil([&] { return global->has("onLogData"); }, 5000));
    QVERIFY(!global->named("onLogData").first().toMap().value("data").toString().isEmpty());

    // "none" turns the log off: a new connection logs nothing more.
    client_->value("initialize", init("none"));
    // Lines logged before the level changed may still be on their way. They have to arrive before
    // the count is taken, or they would look like output of the silenced log.
    spinUntil([] { return false; }, 300);
    const qsizetype before = global->named("onLogData").size();
    client_->value("createPeerConnection",
                   {{"configuration", QVariantMap{}}, {"constraints", QVariantMap{}}});
    spinUntil([] { return false; }, 500);
    // The new connection had 500 ms to log something, so an equal count means the level held and
    // not that the check came too early.
    QCOMPARE(global->named("onLogData").size(), before);
}

// Four threads log without pause while 40 plug-ins are made and destroyed in turn. Each round
// checks that "verbose" raises the probe category's threshold and that destroying the plug-in puts
// it back.
void TestMediaBridgePlugin::pluginsGoingWhileEngineThreadsLogReachNothingGone() {
    // Engine threads log at any moment, also while a plug-in is being destroyed; the log path
    // must never touch a plug-in that went, and a gone plug-in's level must not stay behind.
    cleanup();
    // Declared outside the block because the category has to outlive the plug-in that ran while it
    // was made; GStreamer keeps the category itself until the process ends.
    GstDebugCategory* category = nullptr;
    {
        MessengerLink link;
        MediaBridgePlugin plugin(link.nativeEnd());
        BridgeClient client(link.appEnd());
        client.value("initialize", init("none"));
        category = _gst_debug_category_new("webrtc-teardown-probe", 0, "teardown probe");
    }
    const GstDebugLevel before = gst_debug_category_get_threshold(category);
    // The level at rest must lie below LOG. Otherwise the rise in each round would not show, and
    // the comparison after the plug-in's end would prove nothing.
    QVERIFY(before < GST_LEVEL_LOG);

    // The probe's lines would also fill this test's output through GStreamer's own printer.
    gst_debug_remove_log_function(gst_debug_log_default);
    std::atomic_bool stop{false};
    std::atomic<int> lines{0};
    std::vector<std::thread> loggers;
    // GST_CAT_LOG evaluates its arguments only when the level passes GStreamer's own check. The
    // counter therefore does not count turns of the loop, and a value above zero at the end shows
    // that log calls really went through.
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&] {
            while (!stop.load()) {
                GST_CAT_LOG(category, "probe line %d", lines.fetch_add(1));
            }
        });
    int relayed = 0;
    for (int round = 0; round < 40; ++round) {
        MessengerLink link;
        auto plugin = std::make_unique<MediaBridgePlugin>(link.nativeEnd());
        BridgeClient client(link.appEnd());
        auto* global = client.listen("VelmoWebRTC.Event");
        client.value("initialize", init("verbose"));
        QCOMPARE(gst_debug_category_get_threshold(category), GST_LEVEL_LOG);
        // The result is left unused on purpose: a round in which no line arrives within two
        // seconds is not a failure by itself. The next line counts the rounds that did relay one.
        spinUntil([&] { return global->has("onLogData"); }, 2000);
        relayed += global->has("onLogData") ? 1 : 0;
        // The plug-in goes while the four threads are still logging and while the link and the
        // client still exist. This is the moment the whole test is about.
        plugin.reset();
        QCOMPARE(gst_debug_category_get_threshold(category), before);
        // Delivers whatever the plug-in left queued while the client and its listener are still
        // there to receive it.
        QCoreApplication::processEvents();
    }
    // Must come before the joins, because each thread runs until it sees this flag.
    stop.store(true);
    for (auto& t : loggers)
        t.join();
    // Puts GStreamer's printer back, since log functions belong to the whole process and later
    // tests would otherwise run without it.
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    QVERIFY(lines.load() > 0);
    // More than 30 of the 40 rounds must have relayed a line. This leaves room for a slow machine,
    // yet fails if the threads were mostly logging to nobody.
    QVERIFY2(relayed > 30, qPrintable(QString("rounds that relayed a line: %1").arg(relayed)));
}

void TestMediaBridgePlugin::newConnectionAnswersAndQueries() {
    const QString a = newPc();
    const QString b = newPc();
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens. The next line requires the
    // digits to be upper case.
    QCOMPARE(a.size(), 36);
    QCOMPARE(a, a.toUpper());
    QVERIFY(a != b);
    auto state = [&](const char* m) {
        return client_->value(m, {{"peerConnectionId", a}}).toMap().value("state").toString();
    };
    QCOMPARE(state("getSignalingState"), QString("stable"));
    QCOMPARE(state("getConnectionState"), QString("new"));
    QCOMPARE(state("getIceConnectionState"), QString("new"));
    QCOMPARE(state("getIceGatheringState"), QString("new"));
    const MethodResponse none = client_->call("getRemoteDescription", {{"peerConnectionId", a}});
    QCOMPARE(int(none.kind), int(MethodResponse::Kind::Value));
    QVERIFY(none.value.isNull() || !none.value.isValid());
    // "data" is neither audio nor video, so its lists are empty, while "video" below must offer at
    // least one codec.
    const QVariantMap caps = client_->value("getRtpSenderCapabilities", {{"kind", "data"}}).toMap();
    QVERIFY(caps.value("codecs").toList().isEmpty());
    QVERIFY(caps.value("headerExtensions").toList().isEmpty());
    QVERIFY(caps.value("fecMechanisms").toList().isEmpty());
    QVERIFY(!client_->value("getRtpSenderCapabilities", {{"kind", "video"}})
                 .toMap()
                 .value("codecs")
                 .toList()
                 .isEmpty());
    const QVariantMap senders = client_->value("getSenders", {{"peerConnectionId", a}}).toMap();
    // No track was added, so only the presence of the key is checked and not what the list holds.
    QVERIFY(senders.contains("senders"));
}

void TestMediaBridgePlugin::channelBeforeNegotiationHasNoStreamIdYet() {
    const QString pc = newPc();
    const QVariantMap dc =
        client_
            ->value("createDataChannel", {{"peerConnectionId", pc},
                                          {"label", "kelvo"},
                                          {"dataChannelDict", QVariantMap{{"id", -1},
                                                                          {"ordered", true},
                                                                          {"protocol", "sctp"},
                                                                          {"negotiated", false}}}})
            .toMap();
    QCOMPARE(dc.value("label").toString(), QString("kelvo"));
    // The requested id of -1 comes back unchanged because no stream has been negotiated. Until
    // then velmoId is the handle that later calls pass as dataChannelId.
    QCOMPARE(dc.value("id").toLongLong(), -1);
    const QString velmoId = dc.value("velmoId").toString();
    QCOMPARE(velmoId.size(), 36);
    QCOMPARE(velmoId, velmoId.toUpper());
    const MethodResponse r = client_->call("dataChannelGetBufferedAmount",
                                           {{"peerConnectionId", pc}, {"dataChannelId", velmoId}});
    // The channel exists but is not open, and it gets the same message as an id that names
    // nothing.
    QCOMPARE(r.message, QString("Error: dataChannel not found or not opened!"));
    // The offer carries the channel's application section.
    const QVariantMap offer =
        client_->value("createOffer", {{"peerConnectionId", pc}, {"constraints", QVariantMap{}}})
            .toMap();
    QCOMPARE(offer.value("type").toString(), QString("offer"));
    QVERIFY(offer.value("sdp").toString().contains("m=application"));
    QVERIFY(offer.value("sdp").toString().contains("a=group:BUNDLE"));
}

// Failures on a connection that exists carry codes with a capital first letter and messages
// starting with "Error " without a colon. An unknown connection gets "setRemoteDescriptionFailed",
// a bad description on a known one "SetRemoteDescriptionFailed", so the letter's case tells the
// two apart.
void TestMediaBridgePlugin::engineFailuresUseTheEngineCodes() {
    const QString pc = newPc();
    const MethodResponse badType = client_->call(
        "setRemoteDescription", {{"peerConnectionId", pc},
                                 {"description", QVariantMap{{"sdp", "v=0"}, {"type", "bogus"}}}});
    QCOMPARE(badType.code, QString("SetRemoteDescriptionFailed"));
    QVERIFY(badType.message.startsWith("Error "));
    // The bad description above was refused, so there is still no remote offer that an answer
    // could be made for.
    const MethodResponse answerWithoutOffer =
        client_->call("createAnswer", {{"peerConnectionId", pc}, {"constraints", QVariantMap{}}});
    QCOMPARE(answerWithoutOffer.code, QString("CreateAnswerFailed"));
    QVERIFY(answerWithoutOffer.message.startsWith("Error "));
    const MethodResponse badCandidate = client_->call(
        "addCandidate",
        {{"peerConnectionId", pc},
         {"candidate", QVariantMap{{"candidate", "nonsense"}, {"sdpMLineIndex", QVariant()}}}});
    QCOMPARE(badCandidate.code, QString("AddIceCandidateFailed"));
    const MethodResponse unknownTrack =
        client_->call("getStats", {{"peerConnectionId", pc}, {"trackId", "nope"}});
    QCOMPARE(unknownTrack.code, QString("GetStatsFailed"));
    // There is no reason to add for an unknown track, so the message ends after the space.
    QCOMPARE(unknownTrack.message, QString("Error "));
}

void TestMediaBridgePlugin::statsWithoutATrackAnswerTheConnection_data() {
    QTest::addColumn<QVariantMap>("args");
    QTest::newRow("absent") << QVariantMap{};
    // The key is there but holds a null, which is different from the key being absent; both must
    // mean that no track was named.
    QTest::newRow("null") << QVariantMap{{"trackId", QVariant::fromValue(nullptr)}};
    QTest::newRow("empty") << QVariantMap{{"trackId", ""}};
}

void TestMediaBridgePlugin::statsWithoutATrackAnswerTheConnection() {
    QFETCH(QVariantMap, args);
    args.insert("peerConnectionId", newPc());
    const MethodResponse r = client_->call("getStats", args);
    // Prints the code and message on failure, which a plain comparison of the kinds would hide.
    QVERIFY2(r.kind == MethodResponse::Kind::Value, qPrintable(r.code + " " + r.message));
    QVERIFY(r.value.toMap().contains("stats"));
}

// Calls on a connection that exists, with values no caller should send: each answers its error,
// and the connection still answers afterwards.
void TestMediaBridgePlugin::refusalsOnAKnownConnection_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString noDtmf = "Error: DTMF is not supported on this engine";
    QTest::newRow("tone") << "sendDtmf"
                          << QVariantMap{{"tone", "1"}, {"duration", 100}, {"gap", 70}}
                          << "sendDtmfFailed" << noDtmf;
    // The tone is 1 << 20, so 1048576, characters long, the duration is negative and the gap is
    // text. The answer must be the same as for a well-formed tone.
    QTest::newRow("tone, hostile values")
        << "sendDtmf"
        << QVariantMap{{"tone", QString(1 << 20, '9')}, {"duration", -1}, {"gap", "x"}}
        << "sendDtmfFailed" << noDtmf;
    QTest::newRow("stats of a track nobody carries")
        << "getStats" << QVariantMap{{"trackId", "nope"}} << "GetStatsFailed"
        << "Error ";
    QTest::newRow("stats of a huge track id")
        << "getStats" << QVariantMap{{"trackId", QString(1 << 20, 'x')}} << "GetStatsFailed"
        << "Error ";
    // A track id that is not text must end as an unknown track, as the list below must, and not
    // fail in some other way.
    QTest::newRow("stats of a number as the track id")
        << "getStats" << QVariantMap{{"trackId", 5}} << "GetStatsFailed"
        << "Error ";
    QTest::newRow("stats of a list as the track id")
        << "getStats" << QVariantMap{{"trackId", QVariantList{"a", "b"}}} << "GetStatsFailed"
        << "Error ";
    QTest::newRow("stats of an upper-case uuid nobody has")
        << "getStats" << QVariantMap{{"trackId", kUnknownPc}} << "GetStatsFailed"
        << "Error ";
}

void TestMediaBridgePlugin::refusalsOnAKnownConnection() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const QString pc = newPc();
    args.insert("peerConnectionId", pc);
    const MethodResponse r = client_->call(method, args);
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
    // A connection damaged by the refused call could not answer this. "stable" also shows that no
    // negotiation was started.
    QCOMPARE(client_->value("getSignalingState", {{"peerConnectionId", pc}})
                 .toMap()
                 .value("state")
                 .toString(),
             QString("stable"));
}

// A description the bridge's check refuses never reaches the engine: the answer is the engine's
// failure code with the check's reason, and the connection is as before. What the check lets
// through the engine takes.
void TestMediaBridgePlugin::descriptionsTheEngineCannotTakeAreRefused_data() {
    // Only a section that sends video and names no ssrc is refused. Each of the other two rows
    // changes one of these conditions, which shows that both are needed for the refusal.
    QTest::addColumn<QString>("direction");
    QTest::addColumn<bool>("withSsrc");
    QTest::addColumn<bool>("refused");
    QTest::newRow("sending video without ssrc after the data channel")
        << "sendrecv" << false << true;
    QTest::newRow("sending video with ssrc") << "sendrecv" << true << false;
    QTest::newRow("receive-only video without ssrc") << "recvonly" << false << false;
}

void TestMediaBridgePlugin::descriptionsTheEngineCannotTakeAreRefused() {
    QFETCH(QString, direction);
    QFETCH(bool, withSsrc);
    QFETCH(bool, refused);
    // A real data-channel offer, and a video section added after it on the same transport, as a
    // renegotiation that adds video writes it.
    const QString maker = newPc();
    // The channel has to exist before the offer is made, because its section supplies the mid and
    // the transport lines that are reused below.
    QVERIFY(client_
                ->call("createDataChannel",
                       {{"peerConnectionId", maker},
                        {"label", "kelvo"},
                        {"dataChannelDict", QVariantMap{{"id", -1}, {"negotiated", false}}}})
                .kind == MethodResponse::Kind::Value);
    const QString offer =
        client_->value("createOffer", {{"peerConnectionId", maker}, {"constraints", QVariantMap{}}})
            .toMap()
            .value("sdp")
            .toString();
    const QStringList lines = offer.split("\r\n", Qt::SkipEmptyParts);
    QString mid, transport;
    for (const QString& line : lines) {
        // Skips the six characters of "a=mid:" and keeps only the first mid, the one the data
        // channel's section has.
        if (line.startsWith("a=mid:") && mid.isEmpty())
            mid = line.mid(6);
        // Bundled sections share one transport, so the added video section repeats the offer's own
        // ICE credentials, fingerprint and setup role.
        if (line.startsWith("a=ice-ufrag:") || line.startsWith("a=ice-pwd:") ||
            line.startsWith("a=fingerprint:") || line.startsWith("a=setup:"))
            transport += line + "\r\n";
    }
    QVERIFY(!mid.isEmpty());
    // The replacement further down looks for exactly this line. If the text differed, replace()
    // would change nothing and the video section would stay outside the bundle without any error.
    QVERIFY(offer.contains("a=group:BUNDLE " + mid + "\r\n"));
    // Port 9 is the usual placeholder when ICE finds the real address. The payload type 96 must
    // agree in the m=, rtpmap and fmtp lines.
    QString video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n" + transport +
                    "a=mid:video1\r\na=rtcp-mux\r\na=" + direction +
                    "\r\na=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
    if (withSsrc)
        video += "a=ssrc:1234 msid:stream track\r\na=ssrc:1234 cname:kelvo\r\n";
    QString sdp = offer;
    sdp.replace("a=group:BUNDLE " + mid + "\r\n", "a=group:BUNDLE " + mid + " video1\r\n");
    // The video section has to start on a line of its own, or its m= line would become the tail of
    // the offer's last attribute.
    if (!sdp.endsWith("\r\n"))
        sdp += "\r\n";
    sdp += video;
    // Asks the check directly before going through the bridge, so its reason can be compared below
    // with the message the bridge sends.
    const std::optional<QString> reason = native::refuseRemoteDescription("offer", sdp);
    QCOMPARE(reason.has_value(), refused);

    // A second connection receives the offer, since the maker is the offering side.
    const QString pc = newPc();
    const MethodResponse r = client_->call(
        "setRemoteDescription",
        {{"peerConnectionId", pc}, {"description", QVariantMap{{"sdp", sdp}, {"type", "offer"}}}});
    const QString state = client_->value("getSignalingState", {{"peerConnectionId", pc}})
                              .toMap()
                              .value("state")
                              .toString();
    if (refused) {
        QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
        QCOMPARE(r.code, QString("SetRemoteDescriptionFailed"));
        // Reading the reason is valid here because the comparison above has already shown that it
        // is present whenever the row expects a refusal.
        QCOMPARE(r.message, "Error " + *reason);
        QCOMPARE(state, QString("stable"));
        const MethodResponse none =
            client_->call("getRemoteDescription", {{"peerConnectionId", pc}});
        QVERIFY(none.value.isNull() || !none.value.isValid());
    } else {
        QVERIFY2(r.kind == MethodResponse::Kind::Value, qPrintable(r.code + " " + r.message));
        QCOMPARE(state, QString("have-remote-offer"));
    }
}

// An empty code marks a row that must succeed.
void TestMediaBridgePlugin::deviceModuleRows_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("bad mute mode") << "setMicrophoneMuteMode" << QVariantMap{{"mode", "loud"}}
                                   << "setMicrophoneMuteMode failed"
                                   << "Error: invalid mute mode: loud";
    QTest::newRow("good mute mode")
        << "setMicrophoneMuteMode" << QVariantMap{{"mode", "inputMixer"}} << ""
        << "";
    QTest::newRow("muted missing")
        << "setMicrophoneMuted" << QVariantMap{} << "setMicrophoneMuted failed"
        << "Error: muted is required";
    QTest::newRow("unknown input")
        << "selectAudioInput" << QVariantMap{{"deviceId", "x"}} << "selectAudioInputFailed"
        << "Error: deviceId not found!";
    // As with restartIce, the text is in the code and the message stays empty.
    QTest::newRow("stream missing")
        << "mediaStreamAddTrack" << QVariantMap{{"streamId", "s"}, {"trackId", "t"}}
        << "mediaStreamAddTrack: Stream is nil"
        << "";
}

void TestMediaBridgePlugin::deviceModuleRows() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    // No "initialize" goes before this, so these methods must answer on a plug-in whose engine has
    // not been built.
    const MethodResponse r = client_->call(method, args);
    if (code.isEmpty()) {
        QCOMPARE(int(r.kind), int(MethodResponse::Kind::Value));
        return;
    }
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
}

void TestMediaBridgePlugin::methodTableIsOneTableAndTheReadmeShowsIt() {
    QSet<QString> names;
    for (const native::MethodRow& row : native::MediaBridgePlugin::methodTable()) {
        // Looks for the name before inserting it, because a set would swallow a duplicate and only
        // the total below would be wrong, without telling which name it was.
        QVERIFY2(!names.contains(row.name), row.name);
        names.insert(row.name);
        QVERIFY(row.handler);
        // qstrlen gives 0 for a null pointer too, so a missing status fails just as an empty one
        // does.
        QVERIFY(qstrlen(row.status) > 0);
    }
    // Comes to 105. Adding or removing a method means changing this sum and the README's table
    // along with the code.
    QCOMPARE(names.size(), 86 + 15 + 4);
    // A name outside the table gets the not-implemented answer.
    QCOMPARE(client_->call("noSuchMethod").kind, MethodResponse::Kind::NotImplemented);
    // The README's table is this table, row for row.
    QFile readme(QStringLiteral(QT_TESTCASE_SOURCEDIR "/../../../native/media_bridge/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    // The begin marker includes its line break and the end marker has none before it. The text cut
    // out therefore starts at the table's first character and keeps the line break after its last
    // row, and the generated table must match that exactly.
    const QString begin = QStringLiteral("<!-- method table: begin -->\n");
    const QString end = QStringLiteral("<!-- method table: end -->");
    const qsizetype from = text.indexOf(begin);
    const qsizetype to = text.indexOf(end);
    // A missing marker gives -1. The first condition catches a lost begin marker, and the second a
    // lost end marker or the two in the wrong order.
    QVERIFY(from >= 0 && to > from);
    const QString shown = text.mid(from + begin.size(), to - from - begin.size());
    const QString table = native::MediaBridgePlugin::methodTableMarkdown();
    if (shown != table) {
        // Writes the code's table to the temporary directory so that it can be copied between the
        // README's markers.
        QFile out(QDir::temp().filePath(QStringLiteral("kelvo-method-table.md")));
        if (out.open(QIODevice::WriteOnly))
            out.write(table.toUtf8());
        QFAIL(
            qPrintable("the README's method table differs from the code; the code's table is in " +
                       out.fileName()));
    }
}

// Runs the tests under a QCoreApplication: they get the event loop they wait in, but need no
// display.
QTEST_GUILESS_MAIN(TestMediaBridgePlugin)
#include "tst_media_bridge_plugin.moc"
