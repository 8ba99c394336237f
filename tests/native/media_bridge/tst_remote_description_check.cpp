// The check every remote description passes before the engine sees it: which layouts the engine
// would fall over on (a bundled stream it cannot place) and which it takes, on descriptions of
// the shapes the bridges and browsers write, and on text that is not SDP at all.
#include <QtTest>

#include "native/media_bridge/peer/remote_description_check.h"

using kelvo::native::refuseRemoteDescription;

namespace {

// The common head of the descriptions, with no group and no direction line, so each row adds just
// what it tests. Every piece ends in CRLF and can be joined to the next without a separator.
const QString kSession = QStringLiteral(
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n");

// Builds, for example, "a=group:BUNDLE 0 1" with its line end. The order of the mids matters,
// because the first one names the section that decides whether the layout is refused.
QString bundle(const QStringList& mids) {
    return QStringLiteral("a=group:BUNDLE ") + mids.join(QLatin1Char(' ')) + QStringLiteral("\r\n");
}

// A data channel section, which carries no RTP. Put first in the bundle, it sets up the layout the
// check looks for.
QString data(const QString& mid, const QString& port = QStringLiteral("9")) {
    return QStringLiteral(
               "m=application %1 UDP/DTLS/SCTP webrtc-datachannel\r\n"
               "c=IN IP4 0.0.0.0\r\n"
               "a=mid:%2\r\n"
               "a=sctp-port:5000\r\n")
        .arg(port, mid);
}

// An RTP section: `extra` holds its direction, ssrc or bundle-only lines.
QString media(const QString& kind, const QString& mid, const QString& extra,
              const QString& port = QStringLiteral("9")) {
    // The first word is the payload type and is also needed alone: "96 H264/90000" puts 96 on the
    // m= line and the whole text on the rtpmap line.
    const QString codec = kind == QLatin1String("audio") ? QStringLiteral("111 OPUS/48000/2")
                                                         : QStringLiteral("96 H264/90000");
    // The extra lines are appended after the placeholders are filled, so their text is never
    // searched for a percent sign. With an empty extra the section has no direction of its own.
    return QStringLiteral(
               "m=%1 %2 UDP/TLS/RTP/SAVPF %3\r\n"
               "c=IN IP4 0.0.0.0\r\n"
               "a=mid:%4\r\n"
               "a=rtcp-mux\r\n"
               "a=rtpmap:%5\r\n")
               .arg(kind, port, codec.section(QLatin1Char(' '), 0, 0), mid, codec) +
           extra;
}

// Two attributes of one source, as real descriptions carry them. Their presence is what turns a
// refused sending section into an accepted one.
const QString kSsrc = QStringLiteral("a=ssrc:1234 msid:stream track\r\na=ssrc:1234 cname:x\r\n");

}  // namespace

class TestRemoteDescriptionCheck : public QObject {
    Q_OBJECT
private slots:
    void layouts_data();
    void layouts();
    void reasonNamesTheSection();
    void hostileText_data();
    void hostileText();
    void hugeDescriptionIsReadInOnePass();
};

// An offer, answer or pranswer is refused when the bundle's first mid belongs to a section without
// RTP and another bundled section sends media without an a=ssrc line. The rows change one of these
// conditions at a time, first the refused layouts and then mostly accepted ones close to them.
void TestRemoteDescriptionCheck::layouts_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("sdp");
    QTest::addColumn<bool>("refused");
    const QString sendrecv = QStringLiteral("a=sendrecv\r\n");
    const QString sendonly = QStringLiteral("a=sendonly\r\n");
    const QString recvonly = QStringLiteral("a=recvonly\r\n");
    const QString inactive = QStringLiteral("a=inactive\r\n");
    const QString bundleOnly = QStringLiteral("a=bundle-only\r\n");

    // A renegotiation that adds video to a connection that began with the data channel: the data
    // section stays first in the bundle.
    QTest::newRow("re-offer adds sending video without ssrc")
        << "offer" << kSession + bundle({"0", "1"}) + data("0") + media("video", "1", sendrecv)
        << true;
    // Port 0 together with bundle-only does not mean a rejected section: it still belongs to the
    // bundle and still sends.
    QTest::newRow("re-offer adds sendonly video without ssrc, bundle-only")
        << "offer"
        << kSession + bundle({"0", "1"}) + data("0") +
               media("video", "1", sendonly + bundleOnly, "0")
        << true;
    // SDP takes a missing direction as sendrecv, so silence counts as sending.
    QTest::newRow("re-offer adds audio without ssrc, no direction (sendrecv)")
        << "offer" << kSession + bundle({"0", "1"}) + data("0") + media("audio", "1", {}) << true;
    QTest::newRow("answer sends on a section without ssrc")
        << "answer" << kSession + bundle({"0", "1"}) + data("0") + media("video", "1", sendrecv)
        << true;
    QTest::newRow("pranswer likewise")
        << "pranswer" << kSession + bundle({"0", "1"}) + data("0") + media("video", "1", sendrecv)
        << true;
    // A section without a direction inherits the one given at session level. The recvonly
    // counterpart further down shows that the inherited value is really used and not just the
    // default.
    QTest::newRow("session-level sendrecv, section without direction")
        << "offer"
        << kSession + bundle({"0", "1"}) + "a=sendrecv\r\n" + data("0") + media("video", "1", {})
        << true;
    // The video section is written first, but the bundle lists "d" first, so the data section is
    // still the deciding one.
    QTest::newRow("bundle order decides, not line order")
        << "offer" << kSession + bundle({"d", "v"}) + media("video", "v", sendrecv) + data("d")
        << true;
    QTest::newRow("LF line ends") << "offer"
                                  << QString(kSession + bundle({"0", "1"}) + data("0") +
                                             media("video", "1", sendrecv))
                                         .replace("\r\n", "\n")
                                  << true;

    // Differs from the first row only in the ssrc lines, which are enough to make it acceptable.
    QTest::newRow("re-offer adds video with ssrc")
        << "offer"
        << kSession + bundle({"0", "1"}) + data("0") + media("video", "1", sendrecv + kSsrc)
        << false;
    // A section that only receives has no stream of its own to announce, so the missing ssrc does
    // not matter.
    QTest::newRow("re-offer adds recvonly video without ssrc")
        << "offer" << kSession + bundle({"0", "1"}) + data("0") + media("video", "1", recvonly)
        << false;
    QTest::newRow("re-offer adds inactive video without ssrc")
        << "offer" << kSession + bundle({"0", "1"}) + data("0") + media("video", "1", inactive)
        << false;
    QTest::newRow("session-level recvonly, section without direction")
        << "offer"
        << kSession + bundle({"0", "1"}) + "a=recvonly\r\n" + data("0") + media("video", "1", {})
        << false;
    // Membership in the bundle decides, not the port: mid "1" is still listed, so the section is
    // judged like any other.
    QTest::newRow("bundled section with port 0, no bundle-only")
        << "offer" << kSession + bundle({"0", "1"}) + data("0") + media("video", "1", sendrecv, "0")
        << true;
    // The same section as in the row above, but its mid is gone from the group line, so it is no
    // longer judged.
    QTest::newRow("rejected section (port 0, left the bundle)")
        << "answer" << kSession + bundle({"0"}) + data("0") + media("video", "1", sendrecv, "0")
        << false;
    QTest::newRow("section outside the bundle")
        << "offer" << kSession + bundle({"0"}) + data("0") + media("video", "1", sendrecv) << false;
    // A first offer puts its media before the data channel: the bundle's first section is RTP.
    QTest::newRow("first offer, video first, no ssrc")
        << "offer" << kSession + bundle({"0", "1"}) + media("video", "0", sendrecv) + data("1")
        << false;
    // With a video section first in the bundle the rule does not apply, however many sections
    // follow without ssrc.
    QTest::newRow("first offer, recvonly video and audio without ssrc, data last")
        << "offer"
        << kSession + bundle({"0", "1", "2"}) + media("video", "0", recvonly) +
               media("audio", "1", recvonly) + data("2")
        << false;
    QTest::newRow("data only") << "offer" << kSession + bundle({"0"}) + data("0") << false;
    QTest::newRow("no bundle") << "offer" << kSession + data("0") + media("video", "1", sendrecv)
                               << false;
    // Mid "x" matches no section, so there is no first section to judge by, and the description
    // passes although section "1" sends without ssrc.
    QTest::newRow("bundle names no section")
        << "offer" << kSession + bundle({"x", "1"}) + data("0") + media("video", "1", sendrecv)
        << false;
    // This text is refused as an offer. The type alone lets it through.
    QTest::newRow("rollback") << "rollback"
                              << kSession + bundle({"0", "1"}) + data("0") +
                                     media("video", "1", sendrecv)
                              << false;
}

void TestRemoteDescriptionCheck::layouts() {
    QFETCH(QString, type);
    QFETCH(QString, sdp);
    QFETCH(bool, refused);
    // An empty optional means the description is accepted. Otherwise it holds the reason, which
    // must not be blank.
    const std::optional<QString> why = refuseRemoteDescription(type, sdp);
    QCOMPARE(why.has_value(), refused);
    if (why)
        QVERIFY(!why->isEmpty());
}

void TestRemoteDescriptionCheck::reasonNamesTheSection() {
    // Section 1 only receives and is passed over, so the reason has to name section 2. Sections
    // are counted from zero, with the data section as 0.
    const QString sdp = kSession + bundle({"0", "1", "2"}) + data("0") +
                        media("video", "1", "a=recvonly\r\n") + media("audio", "2", {});
    // An unexpected acceptance turns into an empty string here, so it fails the comparison instead
    // of reading an optional without a value.
    QCOMPARE(refuseRemoteDescription("offer", sdp).value_or(QString()),
             QString("The audio section 2 (mid \"2\") sends without an a=ssrc line while the "
                     "bundle's first section carries no RTP"));
    // A peer's long mid is cut in the reason.
    const QString mid(5000, QLatin1Char('m'));
    const std::optional<QString> why = refuseRemoteDescription(
        "offer", kSession + bundle({"0", mid}) + data("0") + media("video", mid, {}));
    QVERIFY(why);
    // The mid comes from the peer and can be any length. Of its 5000 characters 64 are kept,
    // followed by three dots, which bounds the reason whatever is sent.
    QVERIFY(why->size() < 300);
    QVERIFY(why->contains(mid.left(64) + "..."));
}

// Broken text is not refused for being broken: the check answers only whether the one bad layout
// is present. Most rows are therefore accepted, and those refused still contain that layout.
void TestRemoteDescriptionCheck::hostileText_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("sdp");
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty") << "offer" << QString() << false;
    QTest::newRow("not SDP") << "offer" << QString("hello\nworld") << false;
    QTest::newRow("only a bundle line") << "offer" << QString("a=group:BUNDLE") << false;
    QTest::newRow("bundle of blanks") << "offer" << QString("a=group:BUNDLE    \r\n") << false;
    // There are two sections, but neither has a mid, so the bundle's "0" and "1" cannot be matched
    // to them.
    QTest::newRow("m= alone") << "offer" << QString("a=group:BUNDLE 0 1\r\nm=\r\nm=\r\n") << false;
    QTest::newRow("sections without mids")
        << "offer" << QString("a=group:BUNDLE 0 1\r\nm=application\r\nm=video\r\n") << false;
    // The least text that is still refused: a group line, two mids and the default direction. No
    // session head, port or codec is needed.
    QTest::newRow("bare lines, still the refused layout")
        << "offer" << QString("a=group:BUNDLE 0 1\nm=application\na=mid:0\nm=video\na=mid:1\n")
        << true;
    // An ssrc line ahead of the first m= line belongs to no section, so it must not be credited to
    // the video that follows.
    QTest::newRow("ssrc before any section")
        << "offer"
        << QString("a=ssrc:1 cname:x\r\n") + bundle({"0", "1"}) + data("0") +
               media("video", "1", {})
        << true;
    // Never valid; the sending section is taken as the bundled one it claims to be.
    QTest::newRow("one mid twice")
        << "offer" << kSession + bundle({"0", "0"}) + data("0") + media("video", "0", {}) << true;
    static const char odd[] = "a=group:BUNDLE 0 1\r\r\n\0m=application\n\r";
    // The length is passed because the text holds a NUL, at which a plain C string would end.
    // Subtracting one leaves out the terminator the compiler adds.
    QTest::newRow("NUL bytes and odd line ends")
        << "offer" << QString::fromLatin1(odd, sizeof odd - 1) << false;
    // Only the known types are checked, so the refused layout passes under any other name.
    QTest::newRow("unknown type") << "bogus"
                                  << kSession + bundle({"0", "1"}) + data("0") +
                                         media("video", "1", {})
                                  << false;
}

void TestRemoteDescriptionCheck::hostileText() {
    QFETCH(QString, type);
    QFETCH(QString, sdp);
    QFETCH(bool, refused);
    QCOMPARE(refuseRemoteDescription(type, sdp).has_value(), refused);
}

// Megabytes of sections and a bundle naming every one of them: the answer is the same as for the
// small layout, and it comes after one reading (no search of the bundle per section).
void TestRemoteDescriptionCheck::hugeDescriptionIsReadInOnePass() {
    constexpr int kSections = 60000;
    QStringList mids{"0"};
    QString sections = data("0");
    // Starts at 1 because mid "0" is the data section. All the video is recvonly, so none of these
    // sections can cause a refusal by itself.
    for (int i = 1; i <= kSections; ++i) {
        mids.append(QString::number(i));
        sections += media("video", QString::number(i), "a=recvonly\r\n");
    }
    const QString accepted = kSession + bundle(mids) + sections;
    // Each video section takes at least 107 characters, so 60000 of them give over 6.4 million
    // against the limit of 4194304. This keeps the input large if the helpers are ever shortened.
    QVERIFY(accepted.size() > 4 * 1024 * 1024);
    QVERIFY(!refuseRemoteDescription("offer", accepted));
    const QString outside = accepted + media("video", "last", {});
    QVERIFY(!refuseRemoteDescription("offer", outside));  // "last" is not in the bundle
    // The same sections as in the accepted text above, with "last" now listed in the bundle. That
    // one word at the end of a very long group line changes the answer.
    const QString refusedInBundle =
        kSession + bundle(mids + QStringList{"last"}) + sections + media("video", "last", {});
    const std::optional<QString> why = refuseRemoteDescription("offer", refusedInBundle);
    QVERIFY(why);
    // The data section is 0 and the videos are 1 to 60000, so the added one is 60001. The space
    // after the number keeps a longer number from matching.
    QVERIFY2(why->contains(QString("section %1 ").arg(kSections + 1)), qPrintable(*why));
}

// The check works on plain strings, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(TestRemoteDescriptionCheck)
#include "tst_remote_description_check.moc"
