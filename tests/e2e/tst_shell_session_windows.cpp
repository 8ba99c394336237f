// Two real kelvo-remote windows, each in a network namespace of its own on an Xvfb of its own,
// against the test server: A signs in and creates a support invitation, B (signed out) joins it
// by code and passcode from the home page, A ends the session, both close it and are back home.
#include <QDir>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

#include "tests/support/network_namespace.h"
#include "tests/support/test_server_process.h"
#include "tests/support/window_driver.h"
#include "tests/support/window_steps.h"
#include "tests/support/xvfb_display.h"

using namespace kelvo::test;

namespace {

constexpr int kStepMs = kWindowStepMs;

// A plain TCP relay in front of the test server that reads the server's answers as they go
// by, so the test learns the code and passcode the server issued to the window behind it.
class ServerTap : public QObject {
public:
    explicit ServerTap(quint16 serverPort) : serverPort_(serverPort) {
        connect(&listener_, &QTcpServer::newConnection, this, &ServerTap::accept);
    }
    bool listen() { return listener_.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return listener_.serverPort(); }
    QString code() const { return code_; }
    QString passcode() const { return passcode_; }

private:
    void accept() {
        while (QTcpSocket* client = listener_.nextPendingConnection()) {
            auto* server = new QTcpSocket(client);
            auto answers = std::make_shared<QByteArray>();
            connect(client, &QTcpSocket::readyRead, server, [client, server] {
                if (server->state() == QAbstractSocket::ConnectedState)
                    server->write(client->readAll());
            });
            connect(server, &QTcpSocket::connected, client,
                    [client, server] { server->write(client->readAll()); });
            connect(server, &QTcpSocket::readyRead, client, [this, client, server, answers] {
                const QByteArray data = server->readAll();
                client->write(data);
                answers->append(data);
                look(*answers);
                if (answers->size() > 1 << 16)
                    answers->remove(0, answers->size() - (1 << 15));
            });
            connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            server->connectToHost(QHostAddress::LocalHost, serverPort_);
        }
    }
    // The answer to starting a shared session carries both; nothing else carries a passcode.
    void look(const QByteArray& answers) {
        static const QRegularExpression passcode(
            QStringLiteral(R"re("passcode"\s*:\s*"(\d{6})")re"));
        static const QRegularExpression code(QStringLiteral(R"re("code"\s*:\s*"(\d{9})")re"));
        const QString text = QString::fromUtf8(answers);
        const auto p = passcode.match(text);
        if (!p.hasMatch())
            return;
        // The code of the same answer: the one nearest the passcode.
        qsizetype best = -1;
        QString found;
        for (auto it = code.globalMatch(text); it.hasNext();) {
            const auto c = it.next();
            const qsizetype distance = qAbs(c.capturedStart() - p.capturedStart());
            if (best < 0 || distance < best) {
                best = distance;
                found = c.captured(1);
            }
        }
        if (!found.isEmpty()) {
            passcode_ = p.captured(1);
            code_ = found;
        }
    }

    quint16 serverPort_;
    QTcpServer listener_;
    QString code_, passcode_;
};

}  // namespace

class TestShellSessionWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void inviteJoinEndAndClose();
    void cleanupTestCase();

private:
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<ServerTap> tap_;
    std::unique_ptr<NetworkNamespace> nsA_, nsB_;
    std::unique_ptr<XvfbDisplay> displayA_, displayB_;
    std::unique_ptr<WindowDriver> a_, b_;
};

void TestShellSessionWindows::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
    tap_ = std::make_unique<ServerTap>(server_->port());
    QVERIFY(tap_->listen());
    nsA_ = NetworkNamespace::create(&why);
    QVERIFY2(nsA_, qPrintable(why));
    nsB_ = NetworkNamespace::create(&why);
    QVERIFY2(nsB_, qPrintable(why));
    displayA_ = std::make_unique<XvfbDisplay>();
    QVERIFY2(displayA_->start(), qPrintable(displayA_->error()));
    displayB_ = std::make_unique<XvfbDisplay>();
    QVERIFY2(displayB_->start(), qPrintable(displayB_->error()));

    a_ = std::make_unique<WindowDriver>();
    QVERIFY2(startWindowIn(*a_, *nsA_, *displayA_, tap_->port(), &why), qPrintable(why));
    b_ = std::make_unique<WindowDriver>();
    QVERIFY2(startWindowIn(*b_, *nsB_, *displayB_, server_->port(), &why), qPrintable(why));
    QVERIFY2(a_->waitForVisible("shellSignIn", kStepMs), qPrintable(a_->error()));
    QVERIFY2(b_->waitForVisible("shellSignIn", kStepMs), qPrintable(b_->error()));
}

void TestShellSessionWindows::inviteJoinEndAndClose() {
    WindowDriver& a = *a_;
    WindowDriver& b = *b_;
#define A_OK(x) QVERIFY2((x), qPrintable(QStringLiteral("A: ") + a.error()))
#define B_OK(x) QVERIFY2((x), qPrintable(QStringLiteral("B: ") + b.error()))

    QString why;
    // A person made on the test server, then signed in through A's own window.
    const QString base = server_->baseUrl().toString(QUrl::StripTrailingSlash);
    const std::optional<QString> email = makeAccount(base, QStringLiteral("Amal"), &why);
    QVERIFY2(email, qPrintable(why));
    QVERIFY2(signInThroughWindow(a, *email, accountPassword(), &why), qPrintable("A: " + why));

    // A: "Create a support invitation" (under "Other ways to connect") opens the session
    // screen, live, waiting for a guest.
    QVERIFY2(openOtherWays(a, "homeCreateInvitation", &why), qPrintable("A: " + why));
    QVERIFY2(scrollIntoView(a, "homeCreateInvitation", &why), qPrintable("A: " + why));
    A_OK(a.waitFor("homeCreateInvitation", "text", QStringLiteral("Create a support invitation"),
                   kStepMs));
    A_OK(a.waitFor("homeCreateInvitation", "enabled", true, kStepMs));
    A_OK(a.click("homeCreateInvitation"));
    A_OK(a.waitForVisible("sessionHeader", kStepMs));
    A_OK(a.waitForVisible("sessionEnd", kStepMs));
    A_OK(a.waitFor("sessionEnd", "terminal", false, kStepMs));
    QTRY_VERIFY_WITH_TIMEOUT(!tap_->code().isEmpty(), kStepMs);
    const QString code = tap_->code();
    const QString passcode = tap_->passcode();
    const QString typedCode = code.left(3) + ' ' + code.mid(3, 3) + ' ' + code.mid(6);

    // B, signed out: the code as people read it out, the passcode and a name.
    B_OK(b.waitForVisible("homeOtherWays", kStepMs));
    {
        const std::optional<ItemInfo> otherWays = b.find("homeOtherWays");
        QVERIFY(otherWays && otherWays->found);
        QVERIFY2(otherWays->text.value_or(QString()).contains("Other ways to connect"),
                 qPrintable(otherWays->text.value_or(QString())));
    }
    QVERIFY2(openOtherWays(b, "homeSessionCode", &why), qPrintable("B: " + why));
    B_OK(b.focus("homeSessionCode"));
    B_OK(b.typeText(typedCode));
    B_OK(b.waitFor("homeSessionCode", "text", typedCode, kStepMs));
    B_OK(b.focus("homePasscode"));
    B_OK(b.typeText(passcode));
    B_OK(b.waitFor("homePasscode", "text", passcode, kStepMs));
    const QString guest = QStringLiteral("Basel");
    B_OK(b.focus("homeGuestName"));
    B_OK(b.typeText(guest));
    B_OK(b.waitFor("homeGuestName", "text", guest, kStepMs));
    B_OK(b.waitFor("homeRequestConnection", "text", QStringLiteral("Request connection"), kStepMs));
    QVERIFY2(scrollIntoView(b, "homeRequestConnection", &why), qPrintable("B: " + why));
    B_OK(b.click("homeRequestConnection"));
    B_OK(b.waitForVisible("sessionHeader", kStepMs));
    B_OK(b.waitForVisible("sessionEnd", kStepMs));

    // A: Escape asks whether to end; "End session" ends it for both.
    A_OK(a.pressKey(Qt::Key_Escape));
    A_OK(a.waitForVisible("questionConfirm", kStepMs));
    A_OK(a.waitFor("questionConfirm", "text", QStringLiteral("End session"), kStepMs));
    A_OK(a.click("questionConfirm"));

    // Both headers turn terminal with "Close".
    A_OK(a.waitFor("sessionClose", "terminal", true, kStepMs));
    B_OK(b.waitFor("sessionClose", "terminal", true, kStepMs));
    A_OK(a.waitFor("sessionClose", "text", QStringLiteral("Close"), kStepMs));
    B_OK(b.waitFor("sessionClose", "text", QStringLiteral("Close"), kStepMs));
    A_OK(a.waitFor("sessionStatus", "text", QStringLiteral("Ended"), kStepMs));
    B_OK(b.waitFor("sessionStatus", "text", QStringLiteral("Ended"), kStepMs));
    QVERIFY(hidden(a, "sessionEnd"));
    QVERIFY(hidden(b, "sessionEnd"));
    A_OK(a.grabTo(QDir(screensDir()).filePath("shell_session_host_ended.png")));
    B_OK(b.grabTo(QDir(screensDir()).filePath("shell_session_guest_ended.png")));

    // Close: both back home; B keeps the code and the name, not the passcode.
    A_OK(a.click("sessionClose"));
    B_OK(b.click("sessionClose"));
    A_OK(a.waitForVisible("homeCreateInvitation", kStepMs));
    B_OK(b.waitForVisible("homeSessionCode", kStepMs));
    QTRY_VERIFY_WITH_TIMEOUT(hidden(a, "sessionHeader"), kStepMs);
    QTRY_VERIFY_WITH_TIMEOUT(hidden(b, "sessionHeader"), kStepMs);
    B_OK(b.waitFor("homeSessionCode", "text", typedCode, kStepMs));
    B_OK(b.waitFor("homeGuestName", "text", guest, kStepMs));
    B_OK(b.waitFor("homePasscode", "text", QString(), kStepMs));
#undef A_OK
#undef B_OK
}

void TestShellSessionWindows::cleanupTestCase() {
    // Both windows quit, and both logs are read, before either failure is told.
    QStringList failures;
    if (a_ && !a_->quit())
        failures << QStringLiteral("A: ") + a_->error();
    if (b_ && !b_->quit())
        failures << QStringLiteral("B: ") + b_->error();
    a_.reset();
    b_.reset();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestShellSessionWindows)
#include "tst_shell_session_windows.moc"
