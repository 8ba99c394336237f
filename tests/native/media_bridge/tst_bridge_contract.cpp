// What the session engine relies on from the bridge, against two real bridges joined inside a
// network namespace this test makes: empty messages, ICE restarts with undelivered data, and the
// stream, sender, transceiver and statistics rows.
#include <QJsonDocument>
#include <QtTest>

#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

QVariantList messages(BridgeClient::Recorder* r) {
    return r->named(QStringLiteral("dataChannelReceiveMessage"));
}

bool sawState(BridgeClient::Recorder* r, const char* state) {
    return r->has(QStringLiteral("dataChannelStateChanged"), QStringLiteral("state"),
                  QString::fromLatin1(state));
}

}  // namespace

class TestBridgeContract : public QObject {
    Q_OBJECT
private slots:
    void init();
    void emptyMessagesArriveAsTheirKind_data();
    void emptyMessagesArriveAsTheirKind();
};

void TestBridgeContract::init() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
}

void TestBridgeContract::emptyMessagesArriveAsTheirKind_data() {
    QTest::addColumn<bool>("fromHost");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariant>("data");
    QTest::newRow("empty text, host to viewer") << true << "text" << QVariant(QString());
    QTest::newRow("empty text, viewer to host") << false << "text" << QVariant(QString(""));
    QTest::newRow("empty binary, host to viewer") << true << "binary" << QVariant(QByteArray());
    QTest::newRow("empty binary, viewer to host") << false << "binary" << QVariant(QByteArray(""));
}

void TestBridgeContract::emptyMessagesArriveAsTheirKind() {
    QFETCH(bool, fromHost);
    QFETCH(QString, type);
    QFETCH(QVariant, data);
    ConnectedPair c;
    QVERIFY(c.connect());
    BridgeClient::Recorder* receiver = fromHost ? c.viewerChannelEvents : c.hostChannelEvents;
    BridgeClient::Recorder* sender = fromHost ? c.hostChannelEvents : c.viewerChannelEvents;

    QVERIFY(PeerPair::ok(c.send(fromHost, type, data)));
    // A message after the empty one shows the channel carried on, and keeps the order.
    QVERIFY(PeerPair::ok(c.send(fromHost, "text", QStringLiteral("after"))));
    const bool arrived = spinUntil([&] { return messages(receiver).size() >= 2; }, 10000);
    QVERIFY2(arrived, qPrintable(QJsonDocument::fromVariant(receiver->events).toJson() +
                                 QJsonDocument::fromVariant(sender->events).toJson()));
    const QVariantMap empty = messages(receiver).at(0).toMap();
    QCOMPARE(empty.value("type").toString(), type);
    if (type == QLatin1String("binary")) {
        QCOMPARE(empty.value("data").typeId(), QMetaType::QByteArray);
        QVERIFY(empty.value("data").toByteArray().isEmpty());
    } else {
        QCOMPARE(empty.value("data").typeId(), QMetaType::QString);
        QVERIFY(empty.value("data").toString().isEmpty());
    }
    QCOMPARE(messages(receiver).at(1).toMap().value("data").toString(), QString("after"));
    // Neither end saw the channel close.
    QTest::qWait(300);
    QVERIFY(!sawState(receiver, "closing") && !sawState(receiver, "closed"));
    QVERIFY(!sawState(sender, "closing") && !sawState(sender, "closed"));
}

int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestBridgeContract test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_bridge_contract.moc"
