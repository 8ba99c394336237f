/*
 * Checks how the two ends of a session reach one short code that binds both certificate
 * fingerprints, both nonces and the session id, and how the exchange stops on bad input. The host
 * commits to its nonce, the SDP texts supply the fingerprints, the viewer reveals its nonce, the
 * host derives the code and reveals its own, and the viewer checks that against the commitment
 * before deriving its code. The two sides share no state: the tests carry values from one object
 * to the other in that order.
 */
#include <QtTest>

#include "app/session_services/connection_pin.h"
#include "app/session_services/session_verification.h"
#include "app/session_services/verification_texts.h"

using namespace kelvo::app;

namespace {

// Repeats one pair of hex digits in the shape of a SHA-256 fingerprint: "AB" gives 32 pairs and 31
// colons, 95 characters.
QString pairs(const QString& pair) {
    QStringList parts;
    for (int i = 0; i < 32; ++i)
        parts << pair;
    return parts.join(QLatin1Char(':'));
}

const QString kHostFp = QStringLiteral("sha-256 ") + pairs(QStringLiteral("AB"));
const QString kViewerFp = QStringLiteral("sha-256 ") + pairs(QStringLiteral("CD"));
const QString kOtherFp = QStringLiteral("sha-256 ") + pairs(QStringLiteral("EF"));

// A two-section SDP as the engine writes it, with one fingerprint line per section.
QString sdpWith(const QString& fingerprint, const QString& second = {}) {
    // An omitted second argument repeats the first, so the two sections agree. Both values go into
    // a single arg call, so inserted text is not scanned for place markers again.
    return QStringLiteral(
               "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:%1\r\na=setup:actpass\r\n"
               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
               "a=fingerprint:%2\r\n")
        .arg(fingerprint, second.isEmpty() ? fingerprint : second);
}

// Other exception types pass through and fail the test. A call that does not throw yields a marker
// text, so a missing failure shows up in the comparison.
template <typename F>
QString failureOf(F&& f) {
    try {
        f();
    } catch (const VerificationFailure& failure) {
        return failure.text();
    }
    return QStringLiteral("<no failure>");
}

// Runs the exchange as the two sessions do, with what each side sees of the other's SDP.
struct Exchange {
    SessionVerification host{true, QStringLiteral("sess-1")};
    SessionVerification viewer{false, QStringLiteral("sess-1")};

    // Each argument is the SDP as it arrived, which need not match what the other side set
    // locally. Passing another fingerprint plays a certificate swapped on the way.
    void run(const QString& viewerSeesHostSdp, const QString& hostSeesViewerSdp) {
        viewer.peerCommitment(*host.commitment());
        host.localDescription(sdpWith(kHostFp));
        viewer.remoteDescription(viewerSeesHostSdp);
        viewer.localDescription(sdpWith(kViewerFp));
        const auto viewerNonce = viewer.takeNonce();
        QVERIFY(viewerNonce);
        // The host needs both fingerprints and the viewer's nonce before it has a code, and its
        // takeNonce gives nothing until then.
        host.remoteDescription(hostSeesViewerSdp);
        host.peerNonce(*viewerNonce);
        QVERIFY(host.code());
        QVERIFY(!viewer.code());  // the viewer waits for the host's reveal
        const auto hostNonce = host.takeNonce();
        QVERIFY(hostNonce);
        viewer.peerNonce(*hostNonce);
    }
};

}  // namespace

class TestSessionVerification : public QObject {
    Q_OBJECT

private slots:
    void fingerprintOfSdp_data() {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QString>("expected");  // empty: fails
        QTest::newRow("same line in two sections") << sdpWith(kHostFp) << kHostFp;
        // Sections that differ in letter case alone count as equal. The result has the algorithm
        // name in lower case and the digits in upper case, whatever the input used.
        QTest::newRow("case differs only")
            << sdpWith(kHostFp, QStringLiteral("SHA-256 ") + pairs(QStringLiteral("ab")))
            << kHostFp;
        QTest::newRow("lower-case value is pinned upper")
            << sdpWith(QStringLiteral("sha-256 ") + pairs(QStringLiteral("cd"))) << kViewerFp;
        QTest::newRow("trailing blanks") << sdpWith(kHostFp + QStringLiteral("  ")) << kHostFp;
        QTest::newRow("two different") << sdpWith(kHostFp, kViewerFp) << QString();
        QTest::newRow("none") << QStringLiteral("v=0\r\ns=-\r\n") << QString();
        QTest::newRow("not at line start")
            << QStringLiteral("x a=fingerprint:sha-256 AB\r\n") << QString();
        QTest::newRow("a third token")
            << QStringLiteral("a=fingerprint:sha-256 AB extra\r\n") << QString();
    }
    void fingerprintOfSdp() {
        QFETCH(QString, sdp);
        QFETCH(QString, expected);
        if (expected.isEmpty())
            QCOMPARE(failureOf([&] { sdpFingerprint(sdp); }), verification_text::kNotIdentified);
        else
            QCOMPARE(sdpFingerprint(sdp), expected);
    }

    void pinHoldsTheFirstFingerprint() {
        ConnectionPin pin;
        QCOMPARE(pin.local(sdpWith(kHostFp)), kHostFp);
        QCOMPARE(pin.remote(sdpWith(kViewerFp)), kViewerFp);
        // A renegotiation that only changes the letter case keeps the pin.
        QCOMPARE(pin.local(sdpWith(QStringLiteral("SHA-256 ") + pairs(QStringLiteral("ab")))),
                 kHostFp);
        // A refused description leaves the pin alone: after both failures the last two comparisons
        // still find the first fingerprints.
        QCOMPARE(failureOf([&] { pin.remote(sdpWith(kOtherFp)); }),
                 verification_text::kKeysChanged);
        QCOMPARE(failureOf([&] { pin.local(QStringLiteral("v=0\r\n")); }),
                 verification_text::kNotIdentified);
        QCOMPARE(*pin.pinnedLocal(), kHostFp);
        QCOMPARE(*pin.pinnedRemote(), kViewerFp);
    }

    // Values computed on their own from the published steps of the derivation.
    void codeIsDerivedAsDocumented_data() {
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<QString>("code");
        QTest::newRow("plain") << QStringLiteral("sess-1") << QStringLiteral("838 028");
        // The session id alone differs between the rows, so it must feed the code. The number 471
        // is padded to six digits and split in the middle.
        QTest::newRow("leading zeros") << QStringLiteral("s1195") << QStringLiteral("000 471");
    }
    void codeIsDerivedAsDocumented() {
        QFETCH(QString, sessionId);
        QFETCH(QString, code);
        QCOMPARE(deriveVerificationCode(kHostFp, QString(64, QLatin1Char('1')), sessionId,
                                        kViewerFp, QString(64, QLatin1Char('2'))),
                 code);
        // The commitment depends on the nonce alone: the rows have different session ids and
        // expect the same 64 lower-case hex digits.
        QCOMPARE(
            SessionVerification::commit(QString(64, QLatin1Char('1'))),
            QStringLiteral("d787529a2ea422bd8f923eb06a751731598d553b739c011b8b2ac86f0d1b66c5"));
    }

    void bothSidesDeriveTheSameCode() {
        Exchange x;
        x.run(sdpWith(kHostFp), sdpWith(kViewerFp));
        QVERIFY(x.viewer.code());
        QCOMPARE(*x.viewer.code(), *x.host.code());
        QVERIFY(
            QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(*x.host.code()).hasMatch());
        QVERIFY(!x.host.takeNonce() && !x.viewer.takeNonce());  // once each
        // A reconnection repeats the same values: nothing changes.
        x.viewer.peerCommitment(*x.host.commitment());
        // takeNonce is spent by now, so the resend reads releasedNonce, which still returns the
        // nonce handed out earlier. Equal repeats are accepted, while a changed commitment or
        // nonce fails in badInputFails.
        x.viewer.peerNonce(*x.host.releasedNonce());
        x.host.peerNonce(*x.viewer.releasedNonce());
        QCOMPARE(*x.viewer.code(), *x.host.code());
    }

    // Someone in the middle who replaces a certificate on the way makes the codes differ.
    void rewrittenFingerprintGivesDifferentCodes_data() {
        QTest::addColumn<bool>("hostSide");
        QTest::newRow("host's fingerprint rewritten") << true;
        QTest::newRow("viewer's fingerprint rewritten") << false;
    }
    void rewrittenFingerprintGivesDifferentCodes() {
        QFETCH(bool, hostSide);
        Exchange x;
        // With hostSide true the viewer reads EF for the host while the host uses its own AB, and
        // both use CD for the viewer. The exchange still completes; the swap shows only when the
        // codes are compared.
        x.run(sdpWith(hostSide ? kOtherFp : kHostFp), sdpWith(hostSide ? kViewerFp : kOtherFp));
        QVERIFY(x.host.code() && x.viewer.code());
        QVERIFY(*x.host.code() != *x.viewer.code());
    }

    void nonceIsHeldBack() {
        SessionVerification host(true, QStringLiteral("s"));
        SessionVerification viewer(false, QStringLiteral("s"));
        QVERIFY(!viewer.commitment());
        QCOMPARE(host.commitment()->size(), 64);
        // Fingerprints alone do not free the viewer's nonce. It waits for the commitment, so that
        // the host cannot choose its nonce after seeing the viewer's.
        viewer.remoteDescription(sdpWith(kHostFp));
        viewer.localDescription(sdpWith(kViewerFp));
        QVERIFY(!viewer.takeNonce());  // no commitment yet
        viewer.peerCommitment(*host.commitment());
        const auto viewerNonce = viewer.takeNonce();
        QVERIFY(viewerNonce);
        host.localDescription(sdpWith(kHostFp));
        // The nonce may arrive before the remote description. The host keeps it, and the code
        // appears at the later remoteDescription call without a resend.
        host.peerNonce(*viewerNonce);
        QVERIFY(!host.takeNonce());  // no answer (remote fingerprint) yet
        QVERIFY(!host.code());
        host.remoteDescription(sdpWith(kViewerFp));
        QVERIFY(host.code());
        QVERIFY(host.takeNonce());
    }

    void badInputFails_data() {
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("message");
        // The number selects the case of the switch in badInputFails, so the two lists must change
        // together.
        QTest::newRow("commitment sent to a host") << 0 << verification_text::kNotVerified;
        QTest::newRow("malformed commitment") << 1 << verification_text::kNotVerified;
        QTest::newRow("changed commitment") << 2 << verification_text::kNotVerified;
        QTest::newRow("malformed nonce") << 3 << verification_text::kNotVerified;
        QTest::newRow("changed nonce") << 4 << verification_text::kNotVerified;
        QTest::newRow("host nonce without commitment") << 5 << verification_text::kPeerUnproven;
        QTest::newRow("host nonce not matching") << 6 << verification_text::kPeerUnproven;
        QTest::newRow("pinned fingerprint changed") << 7 << verification_text::kKeysChanged;
    }
    void badInputFails() {
        QFETCH(int, step);
        QFETCH(QString, message);
        SessionVerification host(true, QStringLiteral("s"));
        SessionVerification viewer(false, QStringLiteral("s"));
        SessionVerification other(true, QStringLiteral("s"));
        const QString nonceA(64, QLatin1Char('a'));
        const QString nonceB(64, QLatin1Char('b'));
        const QString text = failureOf([&] {
            switch (step) {
                case 0:
                    host.peerCommitment(*other.commitment());
                    break;
                case 1:
                    // A commitment is lower-case hex; the same digits in upper case are treated as
                    // malformed.
                    viewer.peerCommitment(other.commitment()->toUpper());
                    break;
                case 2:
                    viewer.peerCommitment(*host.commitment());
                    viewer.peerCommitment(*other.commitment());
                    break;
                case 3:
                    host.peerNonce(QStringLiteral("abc"));
                    break;
                case 4:
                    // No description is needed beforehand: the first nonce is stored, and the
                    // second fails because it differs.
                    host.peerNonce(nonceA);
                    host.peerNonce(nonceB);
                    break;
                case 5:
                    viewer.peerNonce(nonceA);
                    break;
                case 6:
                    viewer.peerCommitment(SessionVerification::commit(nonceA));
                    viewer.peerNonce(nonceB);
                    break;
                case 7:
                    host.localDescription(sdpWith(kHostFp));
                    host.localDescription(sdpWith(kOtherFp));
                    break;
            }
        });
        QCOMPARE(text, message);
        // After a failure neither side may offer a code that people could compare.
        QVERIFY(!host.code() && !viewer.code());
    }
};

QTEST_APPLESS_MAIN(TestSessionVerification)
#include "tst_session_verification.moc"
