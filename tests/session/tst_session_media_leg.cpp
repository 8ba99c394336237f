// The viewer's media leg and its view of the host's sharing, without a media bridge: which
// announcements and leg messages are taken, the certificate check of a leg's offer, and what
// the screen is said to be from the host's share state, the leg's state and the frames sampled
// on the session's clock.
#include <QtTest>
#include <limits>

#include "app/core/api/api.h"
#include "app/session/remote_session.h"
#include "app/session/session_context.h"
#include "app/session/session_media_leg.h"
#include "app/session/session_peer_view.h"
#include "tests/session/session_fixture.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Both ids are 32 lower-case hex digits, the form an announcement must have to be taken. They
// differ so that a message for one can be told from a message for the other.
const std::string kLegA = "0123456789abcdef0123456789abcdef";
const std::string kLegB = "fedcba9876543210fedcba9876543210";

// Builds an announced fingerprint: the prefix, then n copies of the pair joined by colons, so
// pairs(2) gives "sha-256 AB:AB". A SHA-256 hash has 32 bytes, hence pairs(32) for a good one. The
// prefix is 8 characters long, and the mid(8) and substr(8) calls further down rely on that to get
// the bare hash for an SDP line.
std::string pairs(int n, const char* pair = "AB") {
    std::string out = "sha-256 ";
    for (int i = 0; i < n; ++i)
        out += (i ? ":" : "") + std::string(pair);
    return out;
}

Json announce(const std::string& legId, const std::string& fingerprint) {
    return Json{{"type", "media.leg"}, {"legId", legId}, {"fingerprint", fingerprint}};
}

// The number n goes into the candidate text, so messages built in a loop differ from one another
// and a count of them does not depend on how repeats are treated.
Json legIce(const std::string& legId, int n) {
    return Json{{"type", "ice"},
                {"leg", "media"},
                {"legId", legId},
                {"candidate",
                 {{"candidate", "candidate:" + std::to_string(n) + " 1 udp 1 10.0.0.1 9 typ host"},
                  {"sdpMid", "0"},
                  {"sdpMLineIndex", 0}}}};
}

// An offer's SDP carrying one certificate hash in the form an engine writes it.
std::string offerWith(const std::string& hexPairs) {
    // The hash stands at session level, ahead of the first m= line, where SDP lets it apply to the
    // media sections that follow. The caller passes bare pairs, because the algorithm name is
    // already written here.
    return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + hexPairs +
           "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
}

}  // namespace

// One object runs all the test functions, so clock_ keeps its time from row to row. Each test
// builds its own RemoteSession and moves the clock by relative steps, and so does not depend on
// which tests ran before it.
class TestSessionMediaLeg : public QObject {
    Q_OBJECT
private slots:
    // Each refused row spoils one property of the well-formed pair and leaves the other value
    // good, so a refusal can be put down to that property.
    void announcements_data() {
        QTest::addColumn<QString>("legId");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<bool>("taken");
        const QString good = QString::fromStdString(pairs(32));
        QTest::newRow("well formed") << QString::fromStdString(kLegA) << good << true;
        QTest::newRow("upper-case leg id")
            << QString::fromStdString(kLegA).toUpper() << good << false;
        QTest::newRow("leg id of 31 digits")
            << QString::fromStdString(kLegA).left(31) << good << false;
        // In common regular expressions a closing $ also matches just before a final line feed.
        // This row, and the fingerprint row like it, hold the check to the very end of the text.
        QTest::newRow("leg id with a final line feed") << QString::fromStdString(kLegA) + "\n"
                                                       << good << false;
        QTest::newRow("fingerprint of 31 pairs")
            << QString::fromStdString(kLegA) << QString::fromStdString(pairs(31)) << false;
        QTest::newRow("fingerprint of 33 pairs")
            << QString::fromStdString(kLegA) << QString::fromStdString(pairs(33)) << false;
        // The announced form is strict about case, unlike the hash in an offer, which legOffers
        // accepts in lower case.
        QTest::newRow("lower-case fingerprint")
            << QString::fromStdString(kLegA) << QString::fromStdString(pairs(32, "ab")) << false;
        QTest::newRow("another hash")
            << QString::fromStdString(kLegA) << QString(good).replace("sha-256", "sha-1") << false;
        QTest::newRow("fingerprint with a final line feed")
            << QString::fromStdString(kLegA) << good + "\n"
            << false;
    }
    void announcements() {
        QFETCH(QString, legId);
        QFETCH(QString, fingerprint);
        QFETCH(bool, taken);
        RemoteSession session(api_, false, {}, clock_);
        // The handler is called directly, past any dispatch by type, so the message needs no
        // "type" key. The empty result means no failure: a malformed announcement is passed over
        // and does not end the session.
        QCOMPARE(run(session._mediaLegAnnounced(
                     Json{{"legId", toStd(legId)}, {"fingerprint", toStd(fingerprint)}})),
                 QString());
        // Id and fingerprint are taken together or not at all. A leg id stored without its
        // fingerprint would leave nothing to compare the offer's certificate with.
        QCOMPARE(session.mediaLeg()->legId().has_value(), taken);
        QCOMPARE(session.mediaLeg()->fingerprint().has_value(), taken);
    }

    void announcementThatIsNotTextIsIgnored() {
        RemoteSession session(api_, false, {}, clock_);
        // The fingerprint is good here, so the number in place of the id is the sole reason to
        // refuse. It must be refused quietly, with no failure text and no error thrown from
        // reading a number as text.
        QCOMPARE(run(session._mediaLegAnnounced(Json{{"legId", 7}, {"fingerprint", pairs(32)}})),
                 QString());
        QVERIFY(!session.mediaLeg()->legId());
        // A host never takes one.
        RemoteSession host(api_, true, {}, clock_);
        QCOMPARE(run(host._mediaLegAnnounced(announce(kLegA, pairs(32)))), QString());
        QVERIFY(!host.mediaLeg()->legId());
    }

    // Candidates of the announced leg wait for its offer, at most 100; another leg id starts
    // afresh, and candidates of a leg nobody announced join nothing.
    void legCandidatesWaitAndAreBounded() {
        RemoteSession session(api_, false, {}, clock_);
        SessionMediaLeg& leg = *session.mediaLeg();
        // Nothing is announced yet, so the candidate is dropped and not kept in case an
        // announcement follows.
        QCOMPARE(run(leg.onIce(legIce(kLegA, 0))), QString());
        QCOMPARE(leg.pendingCandidateCount(), 0);
        QCOMPARE(run(session._mediaLegAnnounced(announce(kLegA, pairs(32)))), QString());
        // Sends candidates 0 to 100, which is 101 of them and one more than the limit. The one too
        // many is dropped without a failure. If the limit is raised, this loop must grow with it,
        // or the queue will not fill.
        for (int i = 0; i < 101; ++i)
            QCOMPARE(run(leg.onIce(legIce(kLegA, i))), QString());
        QCOMPARE(leg.pendingCandidateCount(), SessionMediaLeg::kMaxPendingCandidates);
        // A candidate for a leg other than the announced one leaves the waiting ones in place; it
        // takes a new announcement to clear them.
        QCOMPARE(run(leg.onIce(legIce(kLegB, 1))), QString());
        QCOMPARE(leg.pendingCandidateCount(), SessionMediaLeg::kMaxPendingCandidates);
        Json notAnObject = legIce(kLegA, 1);
        notAnObject["candidate"] = "a=candidate";
        QCOMPARE(run(leg.onIce(notAnObject)), QString());
        QCOMPARE(leg.pendingCandidateCount(), SessionMediaLeg::kMaxPendingCandidates);

        // Gives leg A a state as well as a full queue, so that the announcement of leg B has both
        // to clear. A state carried over would describe the new leg by what the old one last said.
        QCOMPARE(run(leg.onState(Json{{"legId", kLegA}, {"state", "paused"}})), QString());
        QCOMPARE(leg.state(), std::optional<QString>("paused"));
        QCOMPARE(run(session._mediaLegAnnounced(announce(kLegB, pairs(32, "CD")))), QString());
        QCOMPARE(leg.legId(), std::optional<QString>(QString::fromStdString(kLegB)));
        QCOMPARE(leg.pendingCandidateCount(), 0);
        QVERIFY(!leg.state());
    }

    // An empty failure means onOffer reported nothing wrong, which covers both an offer that
    // passes the check and one that is ignored. An empty offerPairs makes the test send an SDP
    // with no fingerprint line.
    void legOffers_data() {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<QString>("legId");
        QTest::addColumn<QString>("offerPairs");
        QTest::addColumn<QString>("failure");
        const QString announced = QString::fromStdString(pairs(32)).mid(8);
        QTest::newRow("another certificate") << true << QString::fromStdString(kLegA)
                                             << QString::fromStdString(pairs(32, "CD")).mid(8)
                                             << session_text::kMediaLegKeysUnannounced;
        // This is the one row that gets past the certificate check, so the test compares just its
        // failure text and makes no claim about open().
        QTest::newRow("the announced certificate written in lower case")
            << true << QString::fromStdString(kLegA) << announced.toLower()
            << QString();  // engines write the hash in any case; it is the same certificate
        QTest::newRow("no certificate") << true << QString::fromStdString(kLegA) << QString()
                                        << session_text::kMediaLegKeysUnannounced;
        // The hash does not match the announced one either, yet no failure is expected: an offer
        // for an unknown leg is ignored before its certificate can count against the session.
        QTest::newRow("a leg nobody announced")
            << true << QString::fromStdString(kLegB) << QString::fromStdString(pairs(32, "CD"))
            << QString();
        // As with the unknown leg, a wrong certificate brings no failure here, because approval is
        // looked at first.
        QTest::newRow("not approved") << false << QString::fromStdString(kLegA)
                                      << QString::fromStdString(pairs(32, "CD")) << QString();
    }
    // Only the checks before the leg's connection: none of these rows reaches the media bridge,
    // which this test does not have (a connection would fail and close the leg quietly).
    void legOffers() {
        QFETCH(bool, approved);
        QFETCH(QString, legId);
        QFETCH(QString, offerPairs);
        QFETCH(QString, failure);
        RemoteSession session(api_, false, {}, clock_);
        // Approval is set straight on the context, so the row can choose it without going through
        // an approval exchange.
        session.context().approved = approved;
        QCOMPARE(run(session._mediaLegAnnounced(announce(kLegA, pairs(32)))), QString());
        const std::string sdp = offerPairs.isEmpty() ? "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                                     : offerWith(toStd(offerPairs));
        const Json offer{
            {"type", "offer"}, {"leg", "media"}, {"legId", toStd(legId)}, {"sdp", sdp}};
        QCOMPARE(run(session.mediaLeg()->onOffer(offer)), failure);
        // Leaves out the row whose offer is acceptable: no failure, the announced leg and an
        // approved session. For the others the leg must not have opened, whether the offer was
        // refused or ignored.
        if (!failure.isEmpty() || legId != QString::fromStdString(kLegA) || !approved)
            QVERIFY(!session.mediaLeg()->open());
    }

    // The leg's certificate check ends the session through the signalling handling as every
    // failed security check does.
    void unannouncedCertificateEndsTheSession() {
        RemoteSession session(api_, false, {}, clock_);
        session.context().approved = true;
        QCOMPARE(run(session._mediaLegAnnounced(announce(kLegA, pairs(32)))), QString());
        const Json offer{{"type", "offer"},
                         {"leg", "media"},
                         {"legId", kLegA},
                         {"sdp", offerWith(pairs(32, "EF").substr(8))}};
        // The announcement carried AB pairs and the offer carries EF pairs. The leg does not
        // throw; it hands the failure text back to its caller, and that returned text is what ends
        // the session.
        QCOMPARE(run(session.mediaLeg()->onOffer(offer)), session_text::kMediaLegKeysUnannounced);
    }

    // An empty "stored" means the leg has no state, and an empty "screen" means nothing is known
    // of the host's screen yet.
    void legStates_data() {
        QTest::addColumn<QString>("legId");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("screen");
        const QString a = QString::fromStdString(kLegA);
        QTest::newRow("started, no frame yet") << a << "started"
                                               << "started"
                                               << "waiting";
        QTest::newRow("paused without a leg connection") << a << "paused"
                                                         << "paused"
                                                         << "suspended";
        QTest::newRow("finished") << a << "finished"
                                  << "finished"
                                  << "stopped";
        // If the leg id were not compared, this message would turn the screen to "stopped" for a
        // leg that is not the current one.
        QTest::newRow("another leg") << QString::fromStdString(kLegB) << "finished"
                                     << ""
                                     << "";
        QTest::newRow("unknown state") << a << "ended"
                                       << ""
                                       << "";
    }
    void legStates() {
        QFETCH(QString, legId);
        QFETCH(QString, state);
        QFETCH(QString, stored);
        QFETCH(QString, screen);
        RemoteSession session(api_, false, {}, clock_);
        QCOMPARE(run(session._mediaLegAnnounced(announce(kLegA, pairs(32)))), QString());
        QCOMPARE(run(session.mediaLeg()->onState(
                     Json{{"legId", toStd(legId)}, {"state", toStd(state)}})),
                 QString());
        // Unset and empty read the same here, which lets a plain text column describe both
        // outcomes.
        QCOMPARE(session.mediaLeg()->state().value_or(QString()), stored);
        QCOMPARE(session.peerScreenName(), screen);
        // Started and paused legs count as being watched, since a paused one may go on. A finished
        // leg does not, and neither does a leg with no state.
        QCOMPARE(session.peerView()->watching(), stored == "started" || stored == "paused");
    }

    // View only is the reverse of "controllable", and a message without that key leaves it false,
    // as the sharing row shows.
    void shareStates_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("viewOnly");
        QTest::newRow("stopped") << QByteArray(R"({"state":"stopped","controllable":true})")
                                 << "stopped" << false;
        QTest::newRow("suspended, view only")
            << QByteArray(R"({"state":"suspended","controllable":false})") << "suspended" << true;
        QTest::newRow("sharing, no frame yet")
            << QByteArray(R"({"state":"sharing","background":true})") << "waiting" << false;
        // The state is refused, and "controllable" is false so that a partly applied message would
        // show: view only must stay false, meaning the whole packet is dropped.
        QTest::newRow("not a state")
            << QByteArray(R"({"state":"live","controllable":false})") << "" << false;
        QTest::newRow("state not text")
            << QByteArray(R"({"state":1,"controllable":false})") << "" << false;
    }
    void shareStates() {
        QFETCH(QByteArray, message);
        QFETCH(QString, screen);
        QFETCH(bool, viewOnly);
        RemoteSession session(api_, false, {}, clock_);
        int announced = 0;
        // The callback must be in place before the first packet, as that is when it is called.
        session.peerView()->announceCapabilities = [&] { ++announced; };
        // The same packet is sent twice on purpose. The count of 1 further down shows that the
        // second share state does not announce the capabilities again.
        session._peerSharePacket(*parseJson(message));
        session._peerSharePacket(*parseJson(message));
        QCOMPARE(session.peerScreenName(), screen);
        QCOMPARE(session.peerViewOnly(), viewOnly);
        // The viewer tells the host what it can do once, at the first share state it took.
        QCOMPARE(announced, screen.isEmpty() ? 0 : 1);
        // Any share state that was taken starts the watching, "stopped" included. This differs
        // from a media leg, where "finished" leaves nothing to watch.
        QCOMPARE(session.peerView()->watching(), !screen.isEmpty());
    }

    // A phone host in the background (or on a media leg) is live while its last new frame is
    // under 5 s old, and suspended from 5 s on; in the foreground a still picture stays live.
    void framesKeepTheScreenLive_data() {
        // The two time columns are the age of the last new frame in milliseconds, counted from the
        // sample that saw it and not from the start of the test.
        QTest::addColumn<bool>("background");
        QTest::addColumn<QString>("legState");
        QTest::addColumn<QString>("at4900");
        QTest::addColumn<QString>("at5000");
        QTest::newRow("background") << true << QString() << "sharing"
                                    << "suspended";
        QTest::newRow("foreground") << false << QString() << "sharing"
                                    << "sharing";
        // The leg's state rules; without its connection a started leg is suspended.
        QTest::newRow("leg started, no connection") << false << "started"
                                                    << "suspended"
                                                    << "suspended";
    }
    void framesKeepTheScreenLive() {
        QFETCH(bool, background);
        QFETCH(QString, legState);
        QFETCH(QString, at4900);
        QFETCH(QString, at5000);
        RemoteSession session(api_, false, {}, clock_);
        SessionPeerView& view = *session.peerView();
        qint64 frames = 0;
        int samples = 0;
        // Stands in for the connection's frame statistics. It returns without waiting on anything,
        // so a sample is complete by the time the clock's advance returns and the test can check
        // it at once.
        view.shareFrames = [&]() -> QCoro::Task<std::optional<qint64>> {
            ++samples;
            co_return frames;
        };
        int notices = 0;
        QObject::connect(&session, &Observable::changed, &session, [&] { ++notices; });
        // Taking the share state starts the sampling, so the frame source is set before it.
        session._peerSharePacket(Json{{"state", "sharing"}, {"background", background}});
        if (!legState.isEmpty()) {
            QCOMPARE(run(session._mediaLegAnnounced(announce(kLegA, pairs(32)))), QString());
            QCOMPARE(run(session.mediaLeg()->onState(
                         Json{{"legId", kLegA}, {"state", toStd(legState)}})),
                     QString());
        }
        // Counted after the setup, so that notices from the share packet and the leg messages are
        // not mistaken for the one the first sample must cause.
        const int before = notices;
        // The first sample sees the count it has (0); from then on only a change is a frame.
        frames = 30;
        // One interval gives exactly one sample. It finds 30 where the view knew of 0, so it
        // records the present time as that of the last frame.
        clock_.advance(SessionPeerView::kSampleIntervalMs);
        QCOMPARE(samples, 1);
        QVERIFY(view.lastPeerFrameAt());
        QCOMPARE(view.peerFrameCount(), 30);
        if (legState.isEmpty())
            QVERIFY2(notices > before, "waiting became sharing: the screen hears of it");
        // The same count at every later sample: the picture ages from the sample that saw it.
        clock_.advance(4900);
        QCOMPARE(session.peerScreenName(), at4900);
        // This brings the age to 4900 + 100 = 5000 ms exactly, which tests the edge: at 5000 the
        // background picture is already suspended.
        clock_.advance(100);
        QCOMPARE(session.peerScreenName(), at5000);
        // A new frame makes it live again at the next sample.
        frames = 31;
        clock_.advance(SessionPeerView::kSampleIntervalMs);
        // The step from 30 to 31 is enough to count as a new frame. A started leg without a
        // connection stays suspended all the same, because frames do not outweigh the missing
        // connection.
        QCOMPARE(session.peerScreenName(), legState.isEmpty() ? "sharing" : at4900);
    }

    void samplingFailureWaitsForTheNextTick() {
        RemoteSession session(api_, false, {}, clock_);
        SessionPeerView& view = *session.peerView();
        int samples = 0;
        view.shareFrames = [&]() -> QCoro::Task<std::optional<qint64>> {
            // The counter goes up before the throw, so the failed call is counted too and the
            // second tick brings it to 2.
            if (++samples == 1)
                throw Refusal(QStringLiteral("no statistics"));
            co_return 5;
        };
        session._peerSharePacket(Json{{"state", "sharing"}, {"background", true}});
        clock_.advance(SessionPeerView::kSampleIntervalMs);
        // A failed sample records no frame, and the exception does not leave the clock's advance.
        // The screen stays at "waiting" until the next tick reads 5, which differs from 0 and
        // makes it "sharing".
        QVERIFY(!view.lastPeerFrameAt());
        QCOMPARE(session.peerScreenName(), "waiting");
        clock_.advance(SessionPeerView::kSampleIntervalMs);
        QCOMPARE(samples, 2);
        QCOMPARE(session.peerScreenName(), "sharing");
    }

    // The counter sums the whole part of every number under the key in reports of the type;
    // none when no such report holds a number. Each row lists the "framesDecoded" values of
    // the "inbound-rtp" reports; an "outbound-rtp" report with 100 is always beside them.
    void framesInSumsWholeParts_data() {
        // The values are QVariants of mixed types, as in real statistics. An invalid sum stands
        // for no result, which is not the same as a sum of 0.
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QVariant>("sum");  // invalid: none
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("whole numbers") << QVariantList{10, 5.0} << QVariant(qint64(15));
        QTest::newRow("a fraction counts its whole part")
            << QVariantList{10, 2.0, 2.5} << QVariant(qint64(14));
        // The whole part is 0, but a number was present, so the result is 0 and not none.
        QTest::newRow("a fraction alone") << QVariantList{0.9} << QVariant(qint64(0));
        QTest::newRow("a float") << QVariantList{QVariant(3.75f), 1} << QVariant(qint64(4));
        // Each value is cut toward zero before it is added: -2 + 5 = 3. Rounding down would give
        // -3 + 5 = 2, and cutting the total of 2.5 would also give 2.
        QTest::newRow("toward zero") << QVariantList{-2.5, 5} << QVariant(qint64(3));
        // QVariant would readily convert "7" to 7, and true to 1 in the boolean row, so the type
        // has to be checked and not just whether a conversion works.
        QTest::newRow("a text is skipped") << QVariantList{"7", 3} << QVariant(qint64(3));
        QTest::newRow("only a text") << QVariantList{"7"} << QVariant();
        QTest::newRow("a boolean is not a number") << QVariantList{true} << QVariant();
        QTest::newRow("a map is not a number")
            << QVariantList{QVariantMap{{"n", 4}}, 1} << QVariant(qint64(1));
        QTest::newRow("NaN is skipped")
            << QVariantList{std::numeric_limits<double>::quiet_NaN(), 4} << QVariant(qint64(4));
        QTest::newRow("infinities are skipped")
            << QVariantList{inf, -inf, 1} << QVariant(qint64(1));
        // The signed 64-bit range ends near 9.22e18 on both sides, so 9.3e18 and -1e19 lie just
        // outside it. Converting such a double to an integer is undefined in C++, so the range
        // must be checked first.
        QTest::newRow("beyond 64 bits is skipped")
            << QVariantList{1e300, 9.3e18, -1e19, 2} << QVariant(qint64(2));
        // Read as a signed number, this value would become -1 and the sum would be 2 instead of 3.
        QTest::newRow("an unsigned count past 64 bits is skipped")
            << QVariantList{QVariant(std::numeric_limits<qulonglong>::max()), 3}
            << QVariant(qint64(3));
        // Adding the bound to itself would overflow, which is undefined for signed integers. The
        // sum is held at the bound, and the 1 from 1.5 does not move it.
        QTest::newRow("the sum stops at the bound")
            << QVariantList{kMax, kMax, 1.5} << QVariant(kMax);
        QTest::newRow("no report of the type") << QVariantList{} << QVariant();
    }
    void framesInSumsWholeParts() {
        QFETCH(QVariantList, values);
        QFETCH(QVariant, sum);
        // Its 100 would show in the sum if the report type were ignored. In the row with no values
        // it is the only report, and the result must still be none.
        QList<StatsReport> reports{{"out", "outbound-rtp", {{"framesDecoded", 100}}}};
        for (qsizetype i = 0; i < values.size(); ++i)
            reports.append({QString::number(i), "inbound-rtp", {{"framesDecoded", values[i]}}});
        const std::optional<qint64> counted = framesIn(reports, "inbound-rtp", "framesDecoded");
        QCOMPARE(counted.has_value(), sum.isValid());
        if (counted)
            QCOMPARE(*counted, sum.toLongLong());
        // Another key of the same reports counts nothing.
        QCOMPARE(framesIn(reports, "inbound-rtp", "framesSent"), std::nullopt);
    }

private:
    // Declared before api_, which is constructed from it: members are initialised in the order of
    // declaration and destroyed in reverse, so the clock is there for the whole life of the Api.
    FakeClock clock_;
    // Nothing listens here: a step that called the server would fail.
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

// Runs the tests under a QCoreApplication, so no display is needed. The include after it brings in
// the moc output that a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TestSessionMediaLeg)
#include "tst_session_media_leg.moc"
