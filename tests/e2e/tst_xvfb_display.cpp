// The private Xvfb's starter: it starts in the machine's network namespace and refuses inside
// another, where the server would take the display numbers and socket files of the machine's
// X servers. The refusal is tried for real by this program run again under `ip netns exec`.
#include <QCoreApplication>
#include <QFile>
#include <QtTest>
#include <cstdio>
#include <memory>

#include "tests/support/network_namespace.h"
#include "tests/support/xvfb_display.h"

using namespace kelvo::test;

namespace {

constexpr const char* kProbeVariable = "KELVO_XVFB_PROBE";
constexpr int kProbeRefused = 0;
constexpr int kProbeOtherFailure = 2;
constexpr int kProbeStarted = 3;

// Inside the namespace: one start, its answer in the exit code, its error on the output.
int probe(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    XvfbDisplay display;
    if (display.start(QSize(640, 480), 5000)) {
        std::printf("started on %s\n", display.displayName().constData());
        return kProbeStarted;
    }
    std::printf("%s\n", qPrintable(display.error()));
    return display.error().contains(QLatin1String("network namespace other than the machine's"))
               ? kProbeRefused
               : kProbeOtherFailure;
}

}  // namespace

class TestXvfbDisplay : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refusal_data();
    void refusal();
    void startsOutsideAndRefusesInside_data();
    void startsOutsideAndRefusesInside();

private:
    std::unique_ptr<NetworkNamespace> namespace_;
};

void TestXvfbDisplay::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    namespace_ = NetworkNamespace::create(&why);
    QVERIFY2(namespace_, qPrintable(why));
}

void TestXvfbDisplay::refusal_data() {
    QTest::addColumn<QString>("self");
    QTest::addColumn<QString>("machine");
    QTest::addColumn<bool>("refused");
    // "@ns" stands for the file of the namespace made by initTestCase; this test's own namespace
    // stands for the machine's (process 1's may be closed to it).
    QTest::newRow("the same namespace") << "/proc/self/ns/net"
                                        << "/proc/self/ns/net" << false;
    QTest::newRow("another namespace") << "@ns"
                                       << "/proc/self/ns/net" << true;
    QTest::newRow("the machine's unreadable") << "@ns"
                                              << "/proc/kelvo-none/ns/net" << false;
    QTest::newRow("this one unreadable") << "/proc/kelvo-none/ns/net"
                                         << "/proc/self/ns/net" << true;
}

void TestXvfbDisplay::refusal() {
    QFETCH(QString, self);
    QFETCH(QString, machine);
    QFETCH(bool, refused);
    const QString nsFile = QStringLiteral("/run/netns/") + namespace_->name();
    QVERIFY(QFile::exists(nsFile));
    self.replace(QLatin1String("@ns"), nsFile);
    const QString why = networkNamespaceRefusal(self, machine);
    QCOMPARE(!why.isEmpty(), refused);
    if (refused)
        QVERIFY2(why.startsWith(QLatin1String("Xvfb not started: ")), qPrintable(why));
}

void TestXvfbDisplay::startsOutsideAndRefusesInside_data() {
    QTest::addColumn<bool>("marked");
    // Told by the namespaces compared, or by the mark runInNetworkNamespace leaves.
    QTest::newRow("process 1's namespace") << false;
    QTest::newRow("run in a namespace") << true;
}

void TestXvfbDisplay::startsOutsideAndRefusesInside() {
    QFETCH(bool, marked);
    // This process is in the machine's namespace: the display comes up with its socket file.
    QVERIFY2(networkNamespaceRefusal().isEmpty(), qPrintable(networkNamespaceRefusal()));
    XvfbDisplay outside;
    QVERIFY2(outside.start(QSize(640, 480)), qPrintable(outside.error()));
    const QString socket =
        QStringLiteral("/tmp/.X11-unix/X") + QString::fromLatin1(outside.displayName().mid(1));
    QVERIFY(QFile::exists(socket));

    // Where process 1's namespace cannot be read nothing is refused, so the start inside would
    // go ahead with the harm it is refused for.
    const QString nsFile = QStringLiteral("/run/netns/") + namespace_->name();
    if (!marked && networkNamespaceRefusal(nsFile).isEmpty())
        QSKIP("process 1's network namespace cannot be read here");
    QStringList command{QStringLiteral("env"),
                        QStringLiteral("%1=1").arg(QLatin1String(kProbeVariable))};
    if (marked)
        command.append(QStringLiteral("KELVO_TEST_NETNS=") + namespace_->name());
    command.append(QCoreApplication::applicationFilePath());
    QString output;
    const int code = namespace_->run(command, &output);
    QVERIFY2(code == kProbeRefused,
             qPrintable(QStringLiteral("exit %1: %2").arg(code).arg(output)));
    QVERIFY2(output.contains(QLatin1String("start the display outside the namespace")),
             qPrintable(output));
    // The refused start touched nothing of the display already running.
    QVERIFY(QFile::exists(socket));
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsEmpty(kProbeVariable))
        return probe(argc, argv);
    QCoreApplication app(argc, argv);
    TestXvfbDisplay test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_xvfb_display.moc"
