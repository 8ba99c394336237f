// The chat and files panel through two real kelvo-remote windows, each in a network namespace of
// its own on an Xvfb of its own, joined by a veth pair: a support session is set up through the
// windows as a person would (code, consent, sharing, the security code), then the technician's
// "Chat & files" on the stage and the helped person's panel beside their column carry messages
// both ways.
#include <QDir>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <tuple>

#include "tests/support/network_namespace.h"
#include "tests/support/test_server_process.h"
#include "tests/support/window_driver.h"
#include "tests/support/window_steps.h"
#include "tests/support/xvfb_display.h"

using namespace kelvo::test;

namespace {

constexpr int kStepMs = kWindowStepMs;
// The first picture needs the connection, the encoder and the first key frame.
constexpr int kPictureMs = 90000;

QString screenshot(const QString& name) {
    return QDir(screensDir()).filePath(QStringLiteral("session-panel-e2e-%1.png").arg(name));
}

QString sixDigits(WindowDriver& window, const QString& name) {
    const std::optional<QJsonValue> code = window.property(name, QStringLiteral("code"));
    if (!code || !code->isString())
        return {};
    QString digits = code->toString();
    digits.remove(QRegularExpression(QStringLiteral("\\D")));
    return digits;
}

}  // namespace

class TestSessionPanelWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void chatBothWays();
    void cleanup();

private:
    bool startBoth(QString* why);
    // Signs the technician in, joins the helped person by code, shares and confirms the code,
    // until the technician's stage shows the picture.
    bool meet(QString* why);

    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<NetworkNamespace> nsTech_, nsHelped_;
    std::unique_ptr<XvfbDisplay> displayTech_, displayHelped_;
    std::unique_ptr<WindowDriver> tech_, helped_;
};

void TestSessionPanelWindows::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
}

bool TestSessionPanelWindows::startBoth(QString* why) {
    nsTech_ = NetworkNamespace::createLinkedPair(&nsHelped_, why);
    if (!nsTech_ || !nsHelped_)
        return false;
    displayTech_ = std::make_unique<XvfbDisplay>();
    displayHelped_ = std::make_unique<XvfbDisplay>();
    if (!displayTech_->start() || !displayHelped_->start(QSize(1600, 900))) {
        *why = displayTech_->error() + displayHelped_->error();
        return false;
    }
    for (auto [window, ns, display, who] :
         {std::tuple{&tech_, nsTech_.get(), displayTech_.get(), "technician: "},
          std::tuple{&helped_, nsHelped_.get(), displayHelped_.get(), "helped: "}}) {
        *window = std::make_unique<WindowDriver>();
        WindowOptions options;
        options.networkNamespace = ns->name();
        options.serverPort = server_->port();
        options.display = display->displayName();
        if (!(*window)->start(options)) {
            *why = QString::fromLatin1(who) + (*window)->error() + QStringLiteral("\n") +
                   (*window)->output().right(4000);
            return false;
        }
    }
    return true;
}

bool TestSessionPanelWindows::meet(QString* why) {
    WindowDriver& tech = *tech_;
    WindowDriver& helped = *helped_;
    const auto failed = [why](WindowDriver& window, const char* who) {
        *why = QString::fromLatin1(who) + QStringLiteral(": ") + window.error();
        return false;
    };
    const QString base = server_->baseUrl().toString(QUrl::StripTrailingSlash);
    const std::optional<QString> email = makeAccount(base, QStringLiteral("Amal"), why);
    if (!email || !signInThroughWindow(tech, *email, accountPassword(), why) ||
        !scrollIntoView(tech, QStringLiteral("homeStartSupport"), why))
        return false;
    if (!tech.waitFor("homeStartSupport", "enabled", true, kStepMs) ||
        !tech.click("homeStartSupport") || !tech.waitForVisible("waitingViewA", kStepMs))
        return failed(tech, "technician");
    const std::optional<QString> shown =
        waitForText(tech, QStringLiteral("supportCode"),
                    QRegularExpression(QStringLiteral("^\\D*(\\d\\D*){9}$")), kStepMs, why);
    if (!shown)
        return false;
    if (!helped.waitForVisible("homeHelpCode", kStepMs) || !helped.focus("homeHelpCode") ||
        !helped.typeText(*shown) || !helped.waitFor("homeHelpCode", "text", *shown, kStepMs) ||
        !helped.focus("homeHelpName") || !helped.typeText(QStringLiteral("Basel")) ||
        !helped.waitFor("homeHelpName", "text", QStringLiteral("Basel"), kStepMs))
        return failed(helped, "helped");
    if (!scrollIntoView(helped, QStringLiteral("homeContinue"), why))
        return false;
    if (!helped.click("homeContinue") || !helped.waitForVisible("consentScreen", kStepMs) ||
        !helped.waitFor("consentAllow", "enabled", true, kStepMs) ||
        !helped.click("consentAllow") || !helped.waitForVisible("chooseScreen", kStepMs) ||
        !helped.waitFor("shareMyScreen", "enabled", true, kStepMs) ||
        !helped.click("shareMyScreen") || !helped.waitForVisible("hostSecurityCode", kStepMs))
        return failed(helped, "helped");
    if (!tech.waitForVisible("securityCode", kStepMs))
        return failed(tech, "technician");
    QString hostCode, viewerCode;
    if (!pollUntil(
            [&] {
                hostCode = sixDigits(helped, QStringLiteral("hostSecurityCode"));
                viewerCode = sixDigits(tech, QStringLiteral("securityCode"));
                return hostCode.size() == 6 && viewerCode.size() == 6;
            },
            kStepMs) ||
        hostCode != viewerCode) {
        *why = QStringLiteral("codes \"%1\" and \"%2\"").arg(hostCode, viewerCode);
        return false;
    }
    if (!helped.waitFor("codeMatches", "enabled", true, kStepMs) || !helped.click("codeMatches"))
        return failed(helped, "helped");
    if (!tech.waitForVisible("viewerStage", kPictureMs) ||
        !tech.waitForVisible("chatFilesToggle", kStepMs))
        return failed(tech, "technician");
    return true;
}

// "Hello" typed in the technician's side panel shows in the helped person's panel, and their
// answer in the technician's.
void TestSessionPanelWindows::chatBothWays() {
    QString why;
    QVERIFY2(startBoth(&why), qPrintable(why));
    QVERIFY2(meet(&why), qPrintable(why));
    WindowDriver& tech = *tech_;
    WindowDriver& helped = *helped_;
#define TECH(x) QVERIFY2((x), qPrintable(QStringLiteral("technician: ") + tech.error()))
#define HELPED(x) QVERIFY2((x), qPrintable(QStringLiteral("helped: ") + helped.error()))

    // The helped person's window is wide enough for the panel beside the column.
    HELPED(helped.waitForVisible("sidePanelBeside/collaboration", kStepMs));

    TECH(tech.click("chatFilesToggle"));
    TECH(tech.waitForVisible("sidePanel", kStepMs));
    TECH(tech.waitFor("sidePanel/chatField", "enabled", true, kStepMs));
    TECH(tech.focus("sidePanel/chatField"));
    TECH(tech.typeText(QStringLiteral("Hello")));
    TECH(tech.waitFor("sidePanel/chatField", "text", QStringLiteral("Hello"), kStepMs));
    TECH(tech.pressKey(Qt::Key_Return));
    // Sent: the field clears and the message is the technician's own.
    TECH(tech.waitFor("sidePanel/chatField", "text", QString(), kStepMs));
    TECH(tech.waitFor("sidePanel/chatMessage0/chatMessageText", "text", QStringLiteral("Hello"),
                      kStepMs));
    HELPED(helped.waitFor("sidePanelBeside/chatMessage0/chatMessageText", "text",
                          QStringLiteral("Hello"), kStepMs));
    TECH(tech.grabTo(screenshot(QStringLiteral("technician-hello"))));
    HELPED(helped.grabTo(screenshot(QStringLiteral("helped-hello"))));

    // The answer, with the send button this time.
    HELPED(helped.focus("sidePanelBeside/chatField"));
    HELPED(helped.typeText(QStringLiteral("Hi Amal")));
    HELPED(helped.waitFor("sidePanelBeside/chatSend", "enabled", true, kStepMs));
    HELPED(helped.click("sidePanelBeside/chatSend"));
    HELPED(helped.waitFor("sidePanelBeside/chatField", "text", QString(), kStepMs));
    TECH(tech.waitFor("sidePanel/chatMessage1/chatMessageText", "text", QStringLiteral("Hi Amal"),
                      kStepMs));
    TECH(tech.grabTo(screenshot(QStringLiteral("technician-answer"))));
#undef TECH
#undef HELPED
}

void TestSessionPanelWindows::cleanup() {
    QStringList failures;
    for (auto [window, who] : {std::pair{&tech_, "technician: "}, std::pair{&helped_, "helped: "}})
        if (*window && !(*window)->quit())
            failures << QString::fromLatin1(who) + (*window)->error();
    tech_.reset();
    helped_.reset();
    displayTech_.reset();
    displayHelped_.reset();
    nsTech_.reset();
    nsHelped_.reset();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestSessionPanelWindows)
#include "tst_session_panel_windows.moc"
