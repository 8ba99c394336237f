// The quality of the shared screen: the presets, the link meter over statistics answers as the
// bridge gives them, the rating, the governor's steps, and on two sessions "quality.set",
// "quality.state", the senders' limits and their rollback when one sender refuses.
#include <QtTest>

#include "app/session_services/session_quality.h"
#include "tests/session/tst_session_call_pair.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// Lets LinkSample, and lists of it, be used as columns of test data. The macro has to stand
// outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(kelvo::app::LinkSample)

namespace {

// An empty optional means "not measured", which is different from zero. Loss is a fraction of one
// and the round trip is in milliseconds; the frame rate is left unset.
LinkSample sample(std::optional<double> loss, std::optional<double> rtt,
                  std::optional<double> available = std::nullopt,
                  std::optional<QString> limitation = std::nullopt) {
    LinkSample s;
    s.packetLoss = loss;
    s.roundTripMs = rtt;
    s.availableBitrate = available;
    s.limitation = limitation;
    return s;
}

// Neither constant carries a bandwidth estimate, so the tests that use them exercise the loss and
// round-trip rules alone.
const LinkSample kCalm = sample(0.0, 20.0);
const LinkSample kTrouble = sample(0.10, 20.0);

// Feeds samples and answers the presets the governor asked for, one entry per sample ("" none).
QStringList feed(QualityGovernor& g, const QList<LinkSample>& samples) {
    // The governor keeps its counts between calls, so feeding two lists one after the other has
    // the same effect as feeding them joined.
    QStringList out;
    for (const LinkSample& s : samples)
        out.append(g.sample(s).value_or(QString()));
    return out;
}

// Samples until the governor steps; answers how many it took (0: it never did within the limit).
int samplesUntilStep(QualityGovernor& g, const LinkSample& s, int limit = 200) {
    // Counting starts at 1, so the result includes the sample that caused the step. The governor
    // is left just after that step, ready for the next measurement.
    for (int i = 1; i <= limit; ++i)
        if (g.sample(s))
            return i;
    return 0;
}

StatsReport report(const QString& id, const QString& type, const QVariantMap& values) {
    return {id, type, values};
}

}  // namespace

// The tests up to linkMeter() work on plain values, a governor or a meter without any session. The
// later ones use a SessionPair, where messages and bridge answers arrive asynchronously. There,
// waitUntilReady() waits for one task, and settle() lets the traffic between the sides finish
// before anything is checked.
class TestSessionQuality : public QObject {
    Q_OBJECT
private slots:
    void presets_data() {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<qint64>("bitrate");
        QTest::addColumn<int>("framerate");
        QTest::addColumn<double>("scale");
        // The scale divides both sides of the picture: at 2.0, a 1920x1080 screen is sent as
        // 960x540. The other two presets send it at full size.
        QTest::newRow("data saver") << "Data saver" << qint64(600'000) << 12 << 2.0;
        QTest::newRow("balanced") << "Balanced" << qint64(2'500'000) << 24 << 1.0;
        QTest::newRow("high detail") << "High detail" << qint64(6'000'000) << 30 << 1.0;
        // An unknown name gets the middle limits instead of an error, so callers that must refuse
        // unknown names have to check them first.
        QTest::newRow("anything else is balanced") << "Ultra" << qint64(2'500'000) << 24 << 1.0;
    }
    void presets() {
        QFETCH(QString, preset);
        QFETCH(qint64, bitrate);
        QFETCH(int, framerate);
        QFETCH(double, scale);
        const QualityLimits l = qualityLimits(preset);
        QCOMPARE(l.maxBitrate, bitrate);
        QCOMPARE(l.maxFramerate, framerate);
        QCOMPARE(l.scaleDownBy, scale);
    }

    void rating_data() {
        QTest::addColumn<LinkSample>("s");
        QTest::addColumn<QString>("rating");
        // The rows sit on the bounds, which belong to the worse rating: 149 ms is still good and
        // 150 ms is fair. A sample with nothing measured rates as good.
        QTest::newRow("nothing known") << LinkSample{} << "good";
        QTest::newRow("round trip 149") << sample(0.0, 149.0) << "good";
        QTest::newRow("round trip 150") << sample(0.0, 150.0) << "fair";
        QTest::newRow("round trip 400") << sample(0.0, 400.0) << "poor";
        QTest::newRow("loss 0.019") << sample(0.019, 0.0) << "good";
        QTest::newRow("loss 0.02") << sample(0.02, 0.0) << "fair";
        QTest::newRow("loss 0.08") << sample(0.08, 0.0) << "poor";
        QTest::newRow("bandwidth limited")
            << sample(0.0, 10.0, std::nullopt, QStringLiteral("bandwidth")) << "fair";
        // A processor limit says nothing about the link, so it does not lower the rating as a
        // bandwidth limit does.
        QTest::newRow("cpu limited")
            << sample(0.0, 10.0, std::nullopt, QStringLiteral("cpu")) << "good";
    }
    void rating() {
        QFETCH(LinkSample, s);
        QFETCH(QString, rating);
        QCOMPARE(connectionQualityName(rateConnection(s)), rating);
    }

    void governorSteps_data() {
        QTest::addColumn<QList<LinkSample>>("samples");
        QTest::addColumn<QStringList>("answers");
        // A fresh governor starts at "High detail". The first troubled sample is merely counted,
        // and the second in a row gives the step.
        QTest::newRow("two troubled in a row step down")
            << QList<LinkSample>{kTrouble, kTrouble} << QStringList{"", "Balanced"};
        // The calm sample in the middle sets the count of troubled ones back, so the third sample
        // counts as a first one again.
        QTest::newRow("troubled, calm, troubled does not")
            << QList<LinkSample>{kTrouble, kCalm, kTrouble} << QStringList{"", "", ""};
        QTest::newRow("round trip 350 is trouble")
            << QList<LinkSample>{sample(0.0, 350.0), sample(0.0, 350.0)}
            << QStringList{"", "Balanced"};
        QTest::newRow("round trip 349 is not")
            << QList<LinkSample>{sample(0.0, 349.0), sample(0.0, 349.0)} << QStringList{"", ""};
        // 0.9 of 6,000,000 is 5,400,000. An estimate of 5,000,000 lies below it and counts as
        // trouble, while the 5,500,000 of the next row does not.
        QTest::newRow("bandwidth below 0.9 of 6 Mbit/s is trouble")
            << QList<LinkSample>{sample(0.0, 10.0, 5'000'000.0, QStringLiteral("bandwidth")),
                                 sample(0.0, 10.0, 5'000'000.0, QStringLiteral("bandwidth"))}
            << QStringList{"", "Balanced"};
        QTest::newRow("bandwidth above 0.9 of 6 Mbit/s is not")
            << QList<LinkSample>{sample(0.0, 10.0, 5'500'000.0, QStringLiteral("bandwidth")),
                                 sample(0.0, 10.0, 5'500'000.0, QStringLiteral("bandwidth"))}
            << QStringList{"", ""};
        QTest::newRow("bandwidth limited without an estimate is not")
            << QList<LinkSample>{sample(0.0, 10.0, std::nullopt, QStringLiteral("bandwidth")),
                                 sample(0.0, 10.0, std::nullopt, QStringLiteral("bandwidth"))}
            << QStringList{"", ""};
        // The count starts over after a step, so the steps fall on the second and fourth samples.
        // The fifth and sixth find no lower preset and change nothing.
        QTest::newRow("data saver is the floor")
            << QList<LinkSample>{kTrouble, kTrouble, kTrouble, kTrouble, kTrouble, kTrouble}
            << QStringList{"", "Balanced", "", "Data saver", "", ""};
    }
    void governorSteps() {
        QFETCH(QList<LinkSample>, samples);
        QFETCH(QStringList, answers);
        QualityGovernor g;
        QCOMPARE(feed(g, samples), answers);
    }

    void governorWaitsLongerAfterEachStepDown() {
        QualityGovernor g;
        // At "High detail" there is no room to step up.
        QVERIFY(!g.clear(kCalm));
        // The first step down sets a wait of ten calm samples for the way back. Once the step up
        // is made, the wait falls to five.
        QCOMPARE(feed(g, {kTrouble, kTrouble}).last(), QStringLiteral("Balanced"));
        QCOMPARE(samplesUntilStep(g, kCalm), 10);
        QCOMPARE(g.preset, QStringLiteral("High detail"));
        QCOMPARE(g.upgradeWait, 5);

        // Two steps down without a step up in between: 20, then 5 for the next step.
        QualityGovernor h;
        // Four troubled samples make two steps, to "Balanced" and on to "Data saver". The second
        // step doubles the wait from 10 to 20 because no calm stretch has reset the backoff.
        feed(h, {kTrouble, kTrouble, kTrouble, kTrouble});
        QCOMPARE(h.preset, QStringLiteral("Data saver"));
        QCOMPARE(samplesUntilStep(h, kCalm), 20);
        QCOMPARE(h.preset, QStringLiteral("Balanced"));
        QCOMPARE(samplesUntilStep(h, kCalm), 5);
        QCOMPARE(h.preset, QStringLiteral("High detail"));

        // The wait never passes 80.
        QualityGovernor k;
        // Each round steps down from "High detail" and climbs back. The backoff goes 20, 40, 80
        // and then stays at 80 for the remaining rounds. The longest climb, 80 samples, fits
        // within the helper's limit of 200.
        for (int i = 0; i < 8; ++i) {
            feed(k, {kTrouble, kTrouble});
            if (k.preset == QStringLiteral("Balanced"))
                samplesUntilStep(k, kCalm);
        }
        QVERIFY(k.backoff <= QualityGovernor::kMaxBackoff);
        QCOMPARE(k.backoff, 80);
    }

    void calmSamplesResetTheBackoff() {
        QualityGovernor g;
        feed(g, {kTrouble, kTrouble, kTrouble, kTrouble});  // two steps down: backoff 40
        QCOMPARE(g.backoff, 40);
        // Calm but without room: the loss keeps it from stepping up.
        const LinkSample noRoom = sample(0.02, 10.0);
        // A loss of 0.02 is too little to be trouble and too much to be clear. The governor
        // therefore stays at "Data saver" while its calm samples add up.
        for (int i = 0; i < 99; ++i)
            QVERIFY(!g.sample(noRoom));
        QCOMPARE(g.backoff, 40);
        // This is the hundredth calm sample, the one that brings the backoff back to its first
        // value. At 99 it was still 40.
        QVERIFY(!g.sample(noRoom));
        QCOMPARE(g.backoff, QualityGovernor::kFirstBackoff);
    }

    void linkWithoutAnEstimateStepsUpInFives() {
        QualityGovernor g;
        // Setting the preset by hand gives the low position without any step down, so the wait is
        // still the short one of five samples.
        g.preset = QStringLiteral("Data saver");
        QCOMPARE(samplesUntilStep(g, kCalm), 5);
        QCOMPARE(g.preset, QStringLiteral("Balanced"));
        QCOMPARE(samplesUntilStep(g, kCalm), 5);
        QCOMPARE(g.preset, QStringLiteral("High detail"));
        // Nothing lies above "High detail", so fifty more calm samples must not bring another
        // step.
        QCOMPARE(samplesUntilStep(g, kCalm, 50), 0);
    }

    void clearNeedsRoomForTheNextPreset_data() {
        QTest::addColumn<double>("available");
        QTest::addColumn<bool>("clear");
        // From "Balanced" the next preset is 6 Mbit/s: 0.4 of it is 2.4 Mbit/s.
        QTest::newRow("2.4 Mbit/s") << 2'400'000.0 << true;
        // Just under 2,400,000, so there is no room; the row above shows that the bound itself is
        // enough.
        QTest::newRow("2.39 Mbit/s") << 2'390'000.0 << false;
    }
    void clearNeedsRoomForTheNextPreset() {
        QFETCH(double, available);
        QualityGovernor g;
        g.preset = QStringLiteral("Balanced");
        QFETCH(bool, clear);
        // Asks clear() directly. The answer depends on this sample and the preset, with no run of
        // samples needed.
        QCOMPARE(g.clear(sample(0.0, 10.0, available)), clear);
    }

    // Statistics answers in the shape the bridge gives them.
    void linkMeter() {
        LinkMeter meter;
        // The transport report names CP1, so the 0.9 s of CP0 is passed over and 0.042 s becomes
        // 42 ms. The inbound counters take precedence over the remote "fractionLost" of 0.25, and
        // the audio report is left out. The inbound report names its kind by "mediaType", which
        // must be accepted as well.
        const QList<StatsReport> first{
            report("T", "transport", {{"selectedCandidatePairId", "CP1"}}),
            report("CP0", "candidate-pair",
                   {{"state", "in-progress"}, {"currentRoundTripTime", 0.9}}),
            report("CP1", "candidate-pair",
                   {{"state", "succeeded"}, {"nominated", true}, {"currentRoundTripTime", 0.042}}),
            report("RI", "remote-inbound-rtp",
                   {{"kind", "video"}, {"fractionLost", 0.25}, {"roundTripTime", 0.5}}),
            report("RA", "remote-inbound-rtp", {{"kind", "audio"}, {"fractionLost", 0.9}}),
            report("O", "outbound-rtp", {{"kind", "video"}, {"framesPerSecond", 29}}),
            report("I", "inbound-rtp",
                   {{"mediaType", "video"}, {"packetsLost", 10}, {"packetsReceived", 990}}),
        };
        // With no earlier totals, the loss is 10 / (10 + 990) = 0.01. The totals are kept in the
        // meter, so the order of the readings matters from here on.
        const LinkSample s = meter.read(first);
        QCOMPARE(*s.roundTripMs, 42.0);
        // The first reading with inbound video measures over the whole counters.
        QCOMPARE(*s.packetLoss, 0.01);
        QCOMPARE(*s.framesPerSecond, 29.0);
        QVERIFY(!s.availableBitrate);
        QVERIFY(!s.limitation);
        QCOMPARE(meter.lostTotal, qint64(10));
        QCOMPARE(meter.receivedTotal, qint64(990));

        // The next interval: 5 lost of 100.
        const QList<StatsReport> second{
            report("I", "inbound-rtp",
                   {{"kind", "video"}, {"packetsLost", 15}, {"packetsReceived", 1085}}),
        };
        // Measured against the kept totals: 15 - 10 = 5 lost and 1085 - 990 = 95 received, so 5 /
        // 100 = 0.05.
        QCOMPARE(*meter.read(second).packetLoss, 0.05);

        // A counter that went down leaves "fractionLost".
        const QList<StatsReport> third{
            report("RI", "remote-inbound-rtp", {{"kind", "video"}, {"fractionLost", 0.125}}),
            report("I", "inbound-rtp",
                   {{"kind", "video"}, {"packetsLost", 3}, {"packetsReceived", 1200}}),
        };
        // The lost count falls from 15 to 3, so the interval cannot be measured and the remote
        // figure is used. The round trip is empty because this answer has none; an earlier value
        // is not carried over.
        const LinkSample t = meter.read(third);
        QCOMPARE(*t.packetLoss, 0.125);
        QVERIFY(!t.roundTripMs);

        // Values that are not numbers count as missing; the remote round trip stands in.
        LinkMeter other;
        const QList<StatsReport> odd{
            report("CP", "candidate-pair", {{"state", "succeeded"}, {"currentRoundTripTime", "1"}}),
            report("RI", "remote-inbound-rtp", {{"kind", "video"}, {"roundTripTime", 0.2}}),
            report("O", "outbound-rtp",
                   {{"kind", "video"}, {"qualityLimitationReason", "bandwidth"}}),
        };
        // The pair's round trip is the text "1", not a number, so the remote 0.2 s gives 200 ms.
        // With neither counters nor "fractionLost", the loss stays unknown instead of becoming
        // zero.
        const LinkSample u = other.read(odd);
        QCOMPARE(*u.roundTripMs, 200.0);
        QCOMPARE(*u.limitation, QStringLiteral("bandwidth"));
        QVERIFY(!u.packetLoss);
        // A pair named not nominated is not the link.
        const QList<StatsReport> notNominated{
            report("CP", "candidate-pair",
                   {{"state", "succeeded"}, {"nominated", false}, {"currentRoundTripTime", 0.3}})};
        // The pair has succeeded and carries a proper number, so the false "nominated" is what
        // rules it out.
        QVERIFY(!other.read(notNominated).roundTripMs);
    }

    void onePoorSampleLastsThreeSamples() {
        SessionPair p;
        QList<StatsReport> poor{
            report("RI", "remote-inbound-rtp", {{"kind", "video"}, {"fractionLost", 0.5}})};
        QList<StatsReport> good{
            report("RI", "remote-inbound-rtp", {{"kind", "video"}, {"fractionLost", 0.0}})};
        // Measurements are handed in directly, so no connection is needed. Each task is finished
        // before the next starts, which fixes the order of the samples.
        QVERIFY(waitUntilReady(startTask(p.viewer->_measure(poor))));
        QCOMPARE(p.viewer->connectionQualityText(), QStringLiteral("poor"));
        QVERIFY(waitUntilReady(startTask(p.viewer->_measure(good))));
        QVERIFY(waitUntilReady(startTask(p.viewer->_measure(good))));
        QCOMPARE(p.viewer->connectionQualityText(), QStringLiteral("poor"));
        // The text shows the worst of the last three samples. Poor, good, good still reads poor;
        // this third good sample pushes the poor one out.
        QVERIFY(waitUntilReady(startTask(p.viewer->_measure(good))));
        QCOMPARE(p.viewer->connectionQualityText(), QStringLiteral("good"));
    }

    void dataSaverReachesTheSendersAndTheViewer() {
        SessionPair p;
        // The host must be connected first, so that there is a video sender whose limits can be
        // changed.
        QVERIFY(p.connectHost());
        // The request travels to the host as "quality.set". The host puts the limits on its sender
        // and then sends "quality.state", from which the viewer takes both values. The checks
        // below follow that path.
        p.viewer->requestQuality(QStringLiteral("Data saver"));
        p.settle();
        QCOMPARE(p.host->quality(), QStringLiteral("Data saver"));
        QCOMPARE(p.host->effectiveQuality(), QStringLiteral("Data saver"));
        const QVariantMap parameters = p.argumentsOf("rtpSenderSetParameters").last();
        const QVariantMap encoding =
            parameters.value("parameters").toMap().value("encodings").toList().first().toMap();
        QCOMPARE(encoding.value("maxBitrate").toLongLong(), 600'000);
        QCOMPARE(encoding.value("maxFramerate").toLongLong(), 12);
        QCOMPARE(encoding.value("scaleResolutionDownBy").toDouble(), 2.0);
        // The state names the choice and the preset in force separately. For a fixed choice they
        // are the same; under "Auto" the second is what the governor picked.
        QCOMPARE(p.hostSent.last(), (Json{{"type", "quality.state"},
                                          {"value", "Data saver"},
                                          {"effective", "Data saver"}}));
        QCOMPARE(p.viewer->quality(), QStringLiteral("Data saver"));
        QCOMPARE(p.viewer->effectiveQuality(), QStringLiteral("Data saver"));

        // Back to "Auto": a fresh governor at "High detail".
        p.viewer->requestQuality(QStringLiteral("Auto"));
        p.settle();
        QCOMPARE(p.host->quality(), QStringLiteral("Auto"));
        QCOMPARE(p.host->effectiveQuality(), QStringLiteral("High detail"));
        // Choosing "Auto" must not bring back the waits of an earlier governor, so the backoff is
        // at its first value.
        QCOMPARE(p.host->qualityPart()->governor().backoff, QualityGovernor::kFirstBackoff);
    }

    void valuesOutsideTheFourAreIgnored_data() {
        QTest::addColumn<QString>("message");
        // "Ultra" would get the balanced limits from qualityLimits(), so the message handler has
        // to turn it away before that.
        QTest::newRow("unknown value") << R"({"type":"quality.set","value":"Ultra"})";
        QTest::newRow("not a text") << R"({"type":"quality.set","value":3})";
        QTest::newRow("no value") << R"({"type":"quality.set"})";
    }
    void valuesOutsideTheFourAreIgnored() {
        QFETCH(QString, message);
        SessionPair p;
        QVERIFY(p.connectHost());
        // The text is put straight on the host's channel, which allows shapes that
        // requestQuality() would not produce.
        p.host->channel()->receiveMessage(message);
        p.settle();
        QCOMPARE(p.host->quality(), QStringLiteral("Auto"));
        // Ignored means no call to the bridge, no "quality.state" in reply and no error shown to
        // the person.
        QVERIFY(p.argumentsOf("rtpSenderSetParameters").isEmpty());
        QVERIFY(p.hostSent.isEmpty());
        QCOMPARE(p.host->errorText(), QString());
    }

    void viewerTakesTheHostsState_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QString>("effective");
        QTest::newRow("both given")
            << R"({"type":"quality.state","value":"Auto","effective":"Balanced"})"
            << "Auto"
            << "Balanced";
        // "Auto" is a choice and has no limits of its own, so it cannot be the preset in force;
        // the value beside it is taken.
        QTest::newRow("effective Auto takes the value")
            << R"({"type":"quality.state","value":"Data saver","effective":"Auto"})"
            << "Data saver"
            << "Data saver";
        // The expected texts are those a new viewer starts with, so both unknown values were
        // dropped.
        QTest::newRow("unknown values change nothing")
            << R"({"type":"quality.state","value":"Max","effective":"Max"})"
            << "Auto"
            << "High detail";
    }
    void viewerTakesTheHostsState() {
        QFETCH(QString, message);
        SessionPair p;
        p.viewer->channel()->receiveMessage(message);
        p.settle();
        QFETCH(QString, quality);
        QFETCH(QString, effective);
        QCOMPARE(p.viewer->quality(), quality);
        QCOMPARE(p.viewer->effectiveQuality(), effective);
    }

    // When the second video sender refuses, the first goes back to what it carried: the senders
    // never carry two presets, and the state says what they carry.
    void refusedChangeRollsBack() {
        SessionPair p;
        QVERIFY(p.connectHost());
        // A second video sender, say of a window shared beside the screen.
        p.senders.append(
            QVariantMap{{"senderId", "S-second"},
                        {"ownsTrack", true},
                        {"rtpParameters",
                         QVariantMap{{"encodings", QVariantList{QVariantMap{{"active", true}}}}}},
                        {"track", trackMap("V2", "video")},
                        {"dtmfSender", QVariantMap{}}});
        // Both senders accept this change, which gives the later refusal a known state to fall
        // back to.
        QVERIFY(waitUntilReady(startTask(p.host->setQuality(QStringLiteral("Balanced")))));
        QCOMPARE(p.host->effectiveQuality(), QStringLiteral("Balanced"));
        // That change's own "quality.state" may still be on its way to the link.
        p.settle();
        // From here on, any message in the list would belong to the refused change.
        p.hostSent.clear();

        // The first sender still accepts the next change. It therefore has to be set back to
        // "Balanced" after the second one refuses.
        p.refusingSenders.insert(QStringLiteral("S-second"));
        auto change = startTask(p.host->setQuality(QStringLiteral("Data saver")));
        QVERIFY(waitUntilReady(change));
        // The direct caller gets the refusal as the exception of the task, so the text is read
        // from there.
        QCOMPARE(exceptionTextOf(change), quality::kRefused);
        QCOMPARE(p.host->effectiveQuality(), QStringLiteral("Balanced"));
        // The senders carry the same as before, so there is no new state to tell the viewer.
        QVERIFY2(p.hostSent.isEmpty(), qPrintable(SessionPair::types(p.hostSent).join(", ")));
        // Both senders must be back at the limits of "Balanced", the one that accepted as well as
        // the one that refused.
        for (const QVariant& s : p.senders) {
            const QVariantMap e = s.toMap()
                                      .value("rtpParameters")
                                      .toMap()
                                      .value("encodings")
                                      .toList()
                                      .first()
                                      .toMap();
            QCOMPARE(e.value("maxBitrate").toLongLong(), 2'500'000);
            QCOMPARE(e.value("scaleResolutionDownBy").toDouble(), 1.0);
        }
        // From the viewer, the refusal is the session's error.
        p.viewer->requestQuality(QStringLiteral("Data saver"));
        p.settle();
        // No caller on the host waits for a change the viewer asked for, so the refusal ends up in
        // the host's error text.
        QCOMPARE(p.host->errorText(), quality::kRefused);
    }

    // A governor step waiting for the bridge while the person chooses, and the reverse: each
    // change reaches the bridge only once the one before it is done, so every step is applied
    // once, in order, and the state said last is what the senders carry.
    void changesRunOneAtATime_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QList<qint64>>("bitrates");  // the parameters the bridge got, in order
        QTest::addColumn<QStringList>("states");      // "quality.state" value/effective, in order
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QString>("effective");
        // The governor's step to 2,500,000 is already at the bridge when the choice comes in. It
        // is completed and announced before the 600,000 of "Data saver" follows.
        QTest::newRow("a choice while the governor's step waits")
            << "step" << QList<qint64>{2'500'000, 600'000}
            << QStringList{"Auto/Balanced", "Data saver/Data saver"} << "Data saver"
            << "Data saver";
        // Here the choice of "Auto" is at the bridge with 6,000,000. The governor's step to
        // 2,500,000 has to wait its turn.
        QTest::newRow("a governor step while the choice of Auto waits")
            << "choice" << QList<qint64>{6'000'000, 2'500'000}
            << QStringList{"Auto/High detail", "Auto/Balanced"} << "Auto"
            << "Balanced";
    }
    void changesRunOneAtATime() {
        QFETCH(QString, first);
        SessionPair p;
        QVERIFY(p.connectHost());
        const QList<StatsReport> lossy{
            report("RI", "remote-inbound-rtp", {{"kind", "video"}, {"fractionLost", 0.1}})};
        // Drops the bridge calls made while connecting, so the counts below cover the changes
        // under test alone.
        p.calls.clear();
        // Keeps the futures of the overlapping tasks, which cannot be waited for until the held
        // bridge calls are answered.
        QList<Future<void>> changes;
        if (first == "step") {
            p.holdSetParameters = true;
            // Two troubled samples: the step to "Balanced" waits for the bridge.
            changes << startTask(p.host->_measure(lossy)) << startTask(p.host->_measure(lossy));
            p.settle();
            // One call is held although two samples were measured, since the first sample alone
            // gives no step.
            QCOMPARE(p.heldSetParameters.size(), size_t(1));
            changes << startTask(p.host->setQuality(QStringLiteral("Data saver")));
            // A fixed choice is on its way: the governor has nothing more to say.
            changes << startTask(p.host->_measure(lossy)) << startTask(p.host->_measure(lossy));
        } else {
            // "Data saver" is applied completely and its traces are cleared before the hold
            // begins. The choice of "Auto" is then a real change, with limits to send.
            QVERIFY(waitUntilReady(startTask(p.host->setQuality(QStringLiteral("Data saver")))));
            p.settle();
            p.hostSent.clear();
            p.calls.clear();
            p.holdSetParameters = true;
            // A fresh governor at "High detail" waits for the bridge; the link is troubled.
            changes << startTask(p.host->setQuality(QStringLiteral("Auto")));
            p.settle();
            QCOMPARE(p.heldSetParameters.size(), size_t(1));
            // Two lossy samples make the fresh governor step down while its own starting limits
            // are still unanswered.
            changes << startTask(p.host->_measure(lossy)) << startTask(p.host->_measure(lossy));
        }
        p.settle();
        // Nothing else reached the bridge while the first change waits for its answer.
        QCOMPARE(p.argumentsOf("rtpSenderSetParameters").size(), 1);
        // Answering one call lets the next change reach the bridge, where it is held in turn. More
        // than one held call would mean that two changes overlapped. The loop ends when nothing is
        // left to answer.
        while (p.answerHeldSetParameters()) {
            p.settle();
            QVERIFY(p.heldSetParameters.size() <= 1);
        }
        for (const Future<void>& c : changes)
            QVERIFY(waitUntilReady(c));
        p.settle();

        // The bitrate identifies the preset: 6,000,000 is "High detail", 2,500,000 "Balanced" and
        // 600,000 "Data saver".
        QList<qint64> applied;
        for (const QVariantMap& a : p.argumentsOf("rtpSenderSetParameters"))
            applied.append(
                firstEncoding(a.value("parameters").toMap()).value("maxBitrate").toLongLong());
        QStringList announced;
        // Other message types are skipped, and a missing field shows as "-" so that it cannot
        // match an expected pair.
        for (const Json& m : p.hostSent)
            if (getString(m, "type") == QStringLiteral("quality.state"))
                announced.append(getString(m, "value").value_or("-") + "/" +
                                 getString(m, "effective").value_or("-"));
        QFETCH(QList<qint64>, bitrates);
        QFETCH(QStringList, states);
        QFETCH(QString, quality);
        QFETCH(QString, effective);
        QCOMPARE(applied, bitrates);
        QCOMPARE(announced, states);
        QCOMPARE(p.host->quality(), quality);
        QCOMPARE(p.host->effectiveQuality(), effective);
        // What the sender carries is what the host says.
        QCOMPARE(firstEncoding(p.senders.first().toMap().value("rtpParameters").toMap())
                     .value("maxBitrate")
                     .toLongLong(),
                 qualityLimits(effective).maxBitrate);
        QCOMPARE(p.viewer->effectiveQuality(), effective);
        // The governor's preset must agree with the announced one just while "Auto" is chosen;
        // under a fixed choice it has no say.
        if (quality == QStringLiteral("Auto"))
            QCOMPARE(p.host->qualityPart()->governor().preset, effective);
        // No change may be left counted as waiting once the tasks are done.
        QCOMPARE(p.host->qualityPart()->changesWaiting(), 0);
    }

    void autoStepsDownOnALossyLink() {
        SessionPair p;
        QVERIFY(p.connectHost());
        const QList<StatsReport> lossy{
            report("RI", "remote-inbound-rtp", {{"kind", "video"}, {"fractionLost", 0.1}})};
        // The first lossy sample is just counted, so the preset is still "High detail" after it.
        // The second one makes the step.
        QVERIFY(waitUntilReady(startTask(p.host->_measure(lossy))));
        QCOMPARE(p.host->effectiveQuality(), QStringLiteral("High detail"));
        QVERIFY(waitUntilReady(startTask(p.host->_measure(lossy))));
        p.settle();
        QCOMPARE(p.host->effectiveQuality(), QStringLiteral("Balanced"));
        QCOMPARE(p.viewer->effectiveQuality(), QStringLiteral("Balanced"));
        // The step changes the preset in force, not the choice, so the viewer still shows "Auto".
        QCOMPARE(p.viewer->quality(), QStringLiteral("Auto"));
    }

    void diagnostics() {
        SessionPair p;
        QVERIFY(p.connectHost());
        // The reports form a chain: the transport names the pair CP1, and the pair names its
        // candidates L and R. Their types are what the diagnostics must find.
        p.stats = QVariantList{
            QVariantMap{{"id", "T"},
                        {"type", "transport"},
                        {"timestamp", 1.0},
                        {"values", QVariantMap{{"selectedCandidatePairId", "CP1"}}}},
            QVariantMap{{"id", "CP1"},
                        {"type", "candidate-pair"},
                        {"timestamp", 1.0},
                        {"values", QVariantMap{{"localCandidateId", "L"},
                                               {"remoteCandidateId", "R"},
                                               {"state", "succeeded"}}}},
            QVariantMap{{"id", "L"},
                        {"type", "local-candidate"},
                        {"timestamp", 1.0},
                        {"values", QVariantMap{{"candidateType", "host"}}}},
            QVariantMap{{"id", "R"},
                        {"type", "remote-candidate"},
                        {"timestamp", 1.0},
                        {"values", QVariantMap{{"candidateType", "srflx"}}}},
        };
        auto answer = startTask(p.host->mediaDiagnostics());
        QVERIFY(waitUntilReady(answer));
        const QVariantMap d = answer.get();
        // The local candidate's type comes first and the remote one's second.
        QCOMPARE(d.value("candidateTypes").toStringList(), (QStringList{"host", "srflx"}));
        QCOMPARE(d.value("connected").toBool(), true);
        QCOMPARE(d.value("quality").toString(), QStringLiteral("Auto"));
        QCOMPARE(d.value("effectiveQuality").toString(), QStringLiteral("High detail"));
        // Without a measurement there is nothing to say about the link.
        QVERIFY(!d.contains("packetLoss"));
        QVERIFY(!d.contains("availableBitrate"));
    }

private:
    // Gives an empty map when there are no encodings, because first() must not be called on an
    // empty list. A value read from that map is 0, which matches none of the expected limits.
    static QVariantMap firstEncoding(const QVariantMap& parameters) {
        const QVariantList encodings = parameters.value("encodings").toList();
        return encodings.isEmpty() ? QVariantMap{} : encodings.first().toMap();
    }
    template <typename T>
    static QString exceptionTextOf(const Future<T>& f) {
        // get() throws the task's exception again, and the handler turns it into text. A task that
        // ended well gives an empty text, so the future must be ready before this is called.
        try {
            f.get();
        } catch (...) {
            return exceptionText(std::current_exception());
        }
        return {};
    }
};

// As the sessions here run against a simulated bridge, a QCoreApplication is enough. The moc
// include has to follow the class it describes.
QTEST_GUILESS_MAIN(TestSessionQuality)
#include "tst_session_quality.moc"
