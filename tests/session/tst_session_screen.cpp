// The host's screen reaching the viewer: two sessions in two processes, each in its own network
// namespace, meet by code and passcode; the host shares its X display, both derive the security
// code, and only once the host's person confirmed it does the viewer's renderer get pictures.
#include <QRegularExpression>
#include <QtTest>

#include "tests/session/session_fixture.h"

using namespace kelvo;
using namespace kelvo::test;

class TestSessionScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void viewerSeesTheHostsDisplayAfterTheCode();
    void mismatchReportedByOneEndsBoth();
    void rewrittenFingerprintShowsDifferentCodes_data();
    void rewrittenFingerprintShowsDifferentCodes();

private:
    // Host and viewer up to the point where both show a code; beforeApproval runs once the
    // server knows the session and before any description went out (TwoMachines::meet).
    void meet(SessionPeerProcess& host, SessionPeerProcess& viewer,
              const std::function<void(const QString& sessionId)>& beforeApproval = {});

    TwoMachines m_;
};

void TestSessionScreen::initTestCase() {
    if (const QString why = TwoMachines::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QString error;
    QVERIFY2(m_.start("screen", &error), qPrintable(error));
}

void TestSessionScreen::meet(SessionPeerProcess& host, SessionPeerProcess& viewer,
                             const std::function<void(const QString&)>& beforeApproval) {
    m_.meet(host, viewer, beforeApproval);
    if (QTest::currentTestFailed())
        return;
    auto hasCode = [](const Json& s) { return getString(s, "securityCode").has_value(); };
    QVERIFY(host.waitFor(hasCode));
    QVERIFY(viewer.waitFor(hasCode));
}

void TestSessionScreen::viewerSeesTheHostsDisplayAfterTheCode() {
    SessionPeerProcess host(m_.hostSide(), m_.relayPath());
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    meet(host, viewer);
    const QString code = getString(host.state(), "securityCode").value_or(QString());
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(code).hasMatch());
    QCOMPARE(getString(viewer.state(), "securityCode").value_or(QString()), code);

    // The main data channel opens and the host previews its own display, but nothing of the
    // screen leaves the host yet.
    auto pictures = [](const Json& s) { return s.value("videoWidth", 0) > 0; };
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "ready") == true; }));
    QVERIFY(host.waitFor(pictures));
    QVERIFY(!viewer.waitFor(pictures, 1500));

    // Confirming adds the screen to a connection that began with the data channel alone.
    QCOMPARE(host.call({{"cmd", "confirmCode"}}), QString());
    QVERIFY(viewer.waitFor(pictures, 15000));
    QVERIFY(viewer.state().value("videoHeight", 0) > 0);
    QVERIFY(!getBool(viewer.state(), "verificationFailed").value_or(true));

    QCOMPARE(host.call({{"cmd", "end"}}), QString());
    QVERIFY(
        viewer.waitFor([](const Json& s) { return getString(s, "status") == QString("Ended"); }));
}

void TestSessionScreen::mismatchReportedByOneEndsBoth() {
    SessionPeerProcess host(m_.hostSide(), m_.relayPath());
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    meet(host, viewer);
    QCOMPARE(viewer.call({{"cmd", "reportCodeMismatch"}}), QString());
    QCOMPARE(viewer.status(), QString("Ended"));
    QVERIFY(getBool(viewer.state(), "verificationFailed") == true);
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "terminal") == true; }));
    QCOMPARE(viewer.state()["error"], Json("The security codes did not match."));
    QVERIFY(viewer.state().value("videoWidth", 0) == 0);  // nothing was ever shown
}

void TestSessionScreen::rewrittenFingerprintShowsDifferentCodes_data() {
    QTest::addColumn<QString>("type");
    QTest::newRow("host's offer") << QStringLiteral("offer");
    QTest::newRow("viewer's answer") << QStringLiteral("answer");
}

// A server (or anyone on the way) that swaps the certificate hash in a description must never
// get a session: the end holding the rewritten description finds that the certificate its peer
// presented is not the one named, and both ends stop before anyone compares codes and with nothing
// of the screen shown: an end whose own check failed stops as a failed security check, and its
// "end" stops the other if that one's own bridge has not told it first.
void TestSessionScreen::rewrittenFingerprintShowsDifferentCodes() {
    QFETCH(QString, type);
    SessionPeerProcess host(m_.hostSide(), m_.relayPath());
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    m_.meet(host, viewer, [&](const QString& id) {
        const HookAnswer on = m_.hook("POST", "/__test/signalling/rewrite-fingerprint",
                                      Json{{"sessionId", toStd(id)}, {"type", toStd(type)}});
        QCOMPARE(on.status, 200);
    });
    if (QTest::currentTestFailed())
        return;
    auto ended = [](const Json& s) { return getString(s, "status") == QString("Ended"); };
    QVERIFY(viewer.waitFor(ended, 20000));
    QVERIFY(host.waitFor(ended, 20000));
    int failedChecks = 0;
    for (SessionPeerProcess* side : {&host, &viewer}) {
        if (getBool(side->state(), "verificationFailed") != true)
            continue;
        ++failedChecks;
        QCOMPARE(side->state()["error"], Json("The connection could not be verified."));
    }
    QVERIFY(failedChecks >= 1);
    QCOMPARE(viewer.state().value("videoWidth", 0), 0);
    // Had both codes been shown, they could never have been one code.
    const auto hostCode = getString(host.state(), "securityCode");
    const auto viewerCode = getString(viewer.state(), "securityCode");
    if (hostCode && viewerCode)
        QVERIFY2(*hostCode != *viewerCode, qPrintable(*hostCode));
}

QTEST_GUILESS_MAIN(TestSessionScreen)
#include "tst_session_screen.moc"
