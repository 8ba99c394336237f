// Files between two sessions on two machines: host and viewer are two processes in two network
// namespaces with their own media bridges, the host shares the X display. The viewer offers a
// 256 MiB file, the host takes it into a real folder; the same transfer cut half-way, by a link
// cut longer than the reconnect grace or by its channel closing, leaves nothing behind. Onto a
// disk that stalls, a sender that ignores the 8 MiB window is cut off within it, while an honest
// sender waits at the window and its file arrives once the disk goes on.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/session/session_fixture.h"
#include "tests/support/server_hooks.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool hasStatus(const Json& s, const char* status) {
    return getString(s, "status") == QString::fromLatin1(status);
}

// The first transfer record of a side's state, or an empty object.
Json transfer(const Json& s) {
    if (const Json* list = getArray(s, "transfers"))
        if (!list->empty())
            return list->front();
    return Json::object();
}

QString state(const Json& s) {
    return getString(transfer(s), "state").value_or(QString());
}

QStringList leftovers(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

}  // namespace

class TestFileSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void offeredFileArrivesWithItsDigest();
    void cutTransferLeavesNothing_data();
    void cutTransferLeavesNothing();
    void senderPastTheWindowIsCutOff_data();
    void senderPastTheWindowIsCutOff();

private:
    void bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer);
    // The viewer offers the source; the host accepts it into `target`. Answers the host's id.
    QString offerAndAccept(SessionPeerProcess& host, SessionPeerProcess& viewer,
                           const QString& target);

    TwoMachines m_;
    QTemporaryDir dir_;
    QString source_;
    QString digest_;
    static constexpr qint64 kSize = 256ll << 20;
    // A file four windows long.
    QString small_;
    QString smallDigest_;
    static constexpr qint64 kSmallSize = 32ll << 20;
    static constexpr qint64 kWindow = 8ll << 20;
};

void TestFileSession::initTestCase() {
    if (const QString why = TwoMachines::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QString error;
    QVERIFY2(m_.start("files", &error), qPrintable(error));
    QVERIFY(dir_.isValid());
    // The viewer's file: random bytes, so nothing can compress or repeat them.
    source_ = dir_.filePath("report.bin");
    QFile f(source_);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (qint64 left = kSize; left > 0; left -= 4 << 20) {
        const QByteArray chunk = secureRandomBytes(4 << 20);
        QCOMPARE(f.write(chunk), qint64(chunk.size()));
        h.addData(chunk);
    }
    f.close();
    digest_ = QString::fromLatin1(h.result().toHex());
    small_ = dir_.filePath("notes.bin");
    QFile g(small_);
    QVERIFY(g.open(QIODevice::WriteOnly));
    const QByteArray bytes = secureRandomBytes(qsizetype(kSmallSize));
    QCOMPARE(g.write(bytes), kSmallSize);
    g.close();
    smallDigest_ =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

void TestFileSession::cleanup() {
    if (m_.a)
        m_.a->restoreLink();
    callServer(m_.base, "POST", "/__test/signalling/options", Json{{"graceSeconds", 120}});
}

void TestFileSession::bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer) {
    // Files pass the host's gate only once its person confirmed the security code.
    m_.meetConfirmed(host, viewer, 0);
}

QString TestFileSession::offerAndAccept(SessionPeerProcess& host, SessionPeerProcess& viewer,
                                        const QString& target) {
    Json id;
    const QString offered =
        viewer.call({{"cmd", "offerFile"}, {"path", toStd(source_)}}, 15000, &id);
    if (!offered.isEmpty()) {
        qWarning("offer: %s", qPrintable(offered));
        return {};
    }
    if (!host.waitFor([](const Json& s) { return state(s) == QString("offered"); }))
        return {};
    const Json offer = transfer(host.state());
    if (getString(offer, "id") != QString::fromStdString(id.get<std::string>()) ||
        getString(offer, "name") != QString("report.bin") || offer.value("size", 0ll) != kSize)
        return {};
    const QString accepted =
        host.call({{"cmd", "acceptFile"}, {"id", id}, {"path", toStd(target)}}, 15000);
    if (!accepted.isEmpty()) {
        qWarning("accept: %s", qPrintable(accepted));
        return {};
    }
    return QString::fromStdString(id.get<std::string>());
}

void TestFileSession::offeredFileArrivesWithItsDigest() {
    SessionPeerProcess host(m_.hostSide(), m_.relayPath());
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    const QString folder = dir_.filePath("arrived");
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/report.bin";
    const QString id = offerAndAccept(host, viewer, target);
    QVERIFY(!id.isEmpty());
    QVERIFY2(viewer.waitFor([](const Json& s) { return state(s) == QString("sent"); }, 150000),
             dumpJson(transfer(viewer.state())).c_str());
    QVERIFY(host.waitFor([](const Json& s) { return state(s) == QString("saved"); }, 15000));
    QCOMPARE(getString(transfer(host.state()), "sha256"), digest_);
    QCOMPARE(getString(transfer(viewer.state()), "sha256"), digest_);
    QFile arrived(target);
    QVERIFY(arrived.open(QIODevice::ReadOnly));
    QCryptographicHash h(QCryptographicHash::Sha256);
    QVERIFY(h.addData(&arrived));
    QCOMPARE(QString::fromLatin1(h.result().toHex()), digest_);
    QCOMPARE(leftovers(folder), QStringList{"report.bin"});
    QCOMPARE(host.call({{"cmd", "end"}}), QString());
}

void TestFileSession::cutTransferLeavesNothing_data() {
    QTest::addColumn<bool>("cutLink");
    QTest::newRow("the link cut for longer than the grace") << true;
    QTest::newRow("the file channel closed") << false;
}

void TestFileSession::cutTransferLeavesNothing() {
    QFETCH(bool, cutLink);
    if (cutLink)
        QCOMPARE(
            callServer(m_.base, "POST", "/__test/signalling/options", Json{{"graceSeconds", 6}})
                .status,
            200);
    SessionPeerProcess host(m_.hostSide(), m_.relayPath());
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    const QString folder = dir_.filePath(cutLink ? "cut" : "closed");
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/report.bin";
    const QString id = offerAndAccept(host, viewer, target);
    QVERIFY(!id.isEmpty());
    // Half-way.
    QVERIFY(host.waitFor([](const Json& s) { return transfer(s).value("done", 0ll) >= kSize / 2; },
                         120000));
    QVERIFY(state(host.state()) == QString("receiving"));
    if (cutLink) {
        QVERIFY(m_.a->cutPeerLink());
        auto interrupted = [](const Json& s) { return hasStatus(s, "Interrupted"); };
        QVERIFY2(host.waitFor(interrupted, 40000), qPrintable(host.statuses().join(", ")));
        QVERIFY2(viewer.waitFor(interrupted, 40000), qPrintable(viewer.statuses().join(", ")));
        QCOMPARE(state(host.state()), QString("interrupted"));
        QCOMPARE(state(viewer.state()), QString("interrupted"));
    } else {
        // The channel goes from under the sender: both ends stop, neither says "sent".
        QCOMPARE(viewer.call({{"cmd", "closeFileChannel"}, {"id", toStd(id)}}), QString());
        QVERIFY(viewer.waitFor([](const Json& s) { return state(s) == "interrupted"; }, 15000));
        // The host sees its end close, or else its 60 s wait for the next byte ends it.
        QVERIFY(host.waitFor(
            [](const Json& s) { return state(s) == "interrupted" || state(s) == "timed out"; },
            75000));
        // Only the file channel went: the session itself carries on.
        QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "ready") == true; }, 20000));
        QVERIFY(!getBool(host.state(), "terminal").value_or(true));
    }
    QTRY_VERIFY_WITH_TIMEOUT(leftovers(folder).isEmpty(), 10000);
}

void TestFileSession::senderPastTheWindowIsCutOff_data() {
    QTest::addColumn<bool>("ignoresWindow");
    QTest::newRow("a sender that ignores the window") << true;
    QTest::newRow("an honest sender") << false;
}

void TestFileSession::senderPastTheWindowIsCutOff() {
    QFETCH(bool, ignoresWindow);
    SessionPeerProcess host(m_.hostSide(), m_.relayPath());
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    const QString folder = dir_.filePath(ignoresWindow ? "hostile" : "honest");
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/notes.bin";
    Json id;
    QCOMPARE(viewer.call(
                 {{"cmd", "offerFile"}, {"path", toStd(small_)}, {"ignoreWindow", ignoresWindow}},
                 15000, &id),
             QString());
    QVERIFY(host.waitFor([](const Json& s) { return state(s) == QString("offered"); }));
    // The host's disk stalls: every byte that arrives waits in its memory.
    QCOMPARE(host.call(
                 {{"cmd", "acceptFile"}, {"id", id}, {"path", toStd(target)}, {"holdWrites", true}},
                 15000),
             QString());
    auto peak = [](const Json& s) { return transfer(s).value("queuedPeak", 0ll); };
    if (ignoresWindow) {
        QVERIFY2(
            host.waitFor([](const Json& s) { return state(s) == "integrity check failed"; }, 60000),
            dumpJson(transfer(host.state())).c_str());
        // The viewer is told, and what the host held never passed the window.
        QVERIFY(viewer.waitFor([](const Json& s) { return state(s) == "cancelled"; }, 15000));
        const Json cut = transfer(host.state());
        QVERIFY2(peak(host.state()) <= kWindow, dumpJson(cut).c_str());
        QVERIFY2(cut.value("received", 0ll) <= kWindow, dumpJson(cut).c_str());
        QVERIFY2(cut.value("received", 0ll) > kWindow / 2, dumpJson(cut).c_str());
        QTRY_VERIFY_WITH_TIMEOUT(leftovers(folder).isEmpty(), 10000);
        // Only the transfer ended: the session goes on, and both processes live.
        QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "ready") == true; }, 20000));
        QVERIFY(!getBool(host.state(), "terminal").value_or(true));
        QVERIFY(!getBool(viewer.state(), "terminal").value_or(true));
        return;
    }
    // The honest sender fills the window and waits for the host's disk.
    QVERIFY2(
        host.waitFor([](const Json& s) { return transfer(s).value("received", 0ll) == kWindow; },
                     60000),
        dumpJson(transfer(host.state())).c_str());
    QCOMPARE(state(host.state()), QString("receiving"));
    QCOMPARE(state(viewer.state()), QString("sending"));
    QCOMPARE(host.call({{"cmd", "releaseWrites"}, {"id", id}}), QString());
    QVERIFY2(viewer.waitFor([](const Json& s) { return state(s) == QString("sent"); }, 60000),
             dumpJson(transfer(viewer.state())).c_str());
    QVERIFY(host.waitFor([](const Json& s) { return state(s) == QString("saved"); }, 15000));
    QCOMPARE(getString(transfer(host.state()), "sha256"), smallDigest_);
    QVERIFY2(peak(host.state()) <= kWindow, dumpJson(transfer(host.state())).c_str());
    QFile arrived(target);
    QVERIFY(arrived.open(QIODevice::ReadOnly));
    QCryptographicHash h(QCryptographicHash::Sha256);
    QVERIFY(h.addData(&arrived));
    QCOMPARE(QString::fromLatin1(h.result().toHex()), smallDigest_);
    QCOMPARE(leftovers(folder), QStringList{"notes.bin"});
}

QTEST_GUILESS_MAIN(TestFileSession)
#include "tst_file_session.moc"
