// The chat and files panel through two real kelvo-remote windows, each in a network namespace of
// its own on an Xvfb of its own, joined by a veth pair: a support session is set up through the
// windows as a person would (code, consent, sharing, the security code), then the technician's
// "Chat & files" on the stage and the helped person's panel beside their column carry messages
// both ways, a file the helped person offers arrives whole where the technician saved it, and a
// third file waits while two are coming in.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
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

QByteArray sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// A file of `size` bytes: random bytes, or a hole that reads as zeros (quick to make).
bool makeFile(const QString& path, qint64 size, bool random) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!random)
        return file.resize(size);
    QByteArray bytes(int(size), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return file.write(bytes) == size;
}

}  // namespace

class TestSessionPanelWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void chatAndFilesBothWays();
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
    if (!tech.waitForVisible("viewerStage", kPictureMs))
        return failed(tech, "technician");
    // The toolbar hides 4 s after the stage opened: shown again and pinned for what follows.
    if (!hidden(tech, QStringLiteral("showToolbar")) && !tech.click("showToolbar"))
        return failed(tech, "technician");
    if (!tech.waitForVisible("toolbarPin", kStepMs) || !tech.click("toolbarPin") ||
        !tech.waitFor("toolbarPin", "selected", true, kStepMs) ||
        !tech.waitForVisible("tool_togglePanel", kStepMs))
        return failed(tech, "technician");
    return true;
}

// "Hello" typed in the technician's side panel shows in the helped person's panel, and their
// answer in the technician's; then files from the helped person.
void TestSessionPanelWindows::chatAndFilesBothWays() {
    QString why;
    QVERIFY2(startBoth(&why), qPrintable(why));
    QVERIFY2(meet(&why), qPrintable(why));
    WindowDriver& tech = *tech_;
    WindowDriver& helped = *helped_;
    // A failed step leaves both windows' pictures and the window's latest output.
    const auto told = [&](WindowDriver& window, const char* who) {
        tech.grabTo(screenshot(QStringLiteral("failed-technician")));
        helped.grabTo(screenshot(QStringLiteral("failed-helped")));
        return QString::fromLatin1(who) + window.error() + QStringLiteral("\n") +
               window.output().right(3000);
    };
#define TECH(x)                                                 \
    do {                                                        \
        if (!(x))                                               \
            QFAIL(qPrintable(told(tech, "technician: ") + #x)); \
    } while (false)
#define HELPED(x)                                             \
    do {                                                      \
        if (!(x))                                             \
            QFAIL(qPrintable(told(helped, "helped: ") + #x)); \
    } while (false)

    // The helped person's window is wide enough for the panel beside the column.
    HELPED(helped.waitForVisible("sidePanelBeside/collaboration", kStepMs));

    TECH(tech.click("tool_togglePanel"));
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

    // The helped person offers a file of 1 MiB from their Files tab.
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QString offered = files.filePath(QStringLiteral("printer-log.bin"));
    QVERIFY(makeFile(offered, 1024 * 1024, true));
    HELPED(helped.click("sidePanelBeside/panelTabFiles"));
    HELPED(helped.waitFor("sidePanelBeside/sendFileButton", "enabled", true, kStepMs));
    HELPED(helped.answerNextOpen(offered));
    HELPED(helped.click("sidePanelBeside/sendFileButton"));
    HELPED(helped.waitFor("sidePanelBeside/transferCard0/transferName", "text",
                          QStringLiteral("printer-log.bin"), kStepMs));

    // It waits on the technician's Files tab; accepted into a place of their choosing, it
    // arrives there whole.
    TECH(tech.click("sidePanel/panelTabFiles"));
    TECH(tech.waitFor("sidePanel/transferCard0/transferName", "text",
                      QStringLiteral("printer-log.bin"), kStepMs));
    TECH(tech.waitFor("sidePanel/transferCard0/transferLine", "text",
                      QStringLiteral("1 MB · offered"), kStepMs));
    TECH(tech.grabTo(screenshot(QStringLiteral("technician-offer"))));
    const QString saved = files.filePath(QStringLiteral("received/printer-log.bin"));
    QVERIFY(QDir().mkpath(QFileInfo(saved).path()));
    TECH(tech.answerNextSave(saved));
    TECH(tech.click("sidePanel/transferCard0/transferAccept"));
    TECH(tech.waitFor("sidePanel/transferCard0/transferLine", "text",
                      QStringLiteral("1 MB · saved"), kStepMs));
    HELPED(helped.waitFor("sidePanelBeside/transferCard0/transferLine", "text",
                          QStringLiteral("1 MB · sent"), kStepMs));
    QCOMPARE(sha256Of(saved), sha256Of(offered));
    QVERIFY(!sha256Of(saved).isEmpty());
    TECH(tech.grabTo(screenshot(QStringLiteral("technician-saved"))));

    // Two large files coming in at once: the third offer's Accept waits until one is stopped.
    QStringList big;
    for (int i = 1; i <= 3; ++i) {
        big << files.filePath(QStringLiteral("big-%1.bin").arg(i));
        QVERIFY(makeFile(big.last(), i < 3 ? 1024LL * 1024 * 1024 : 4096, false));
        HELPED(helped.answerNextOpen(big.last()));
        HELPED(helped.waitFor("sidePanelBeside/sendFileButton", "enabled", true, kStepMs));
        HELPED(helped.click("sidePanelBeside/sendFileButton"));
        TECH(tech.waitFor(QStringLiteral("sidePanel/transferCard%1/transferName").arg(i), "text",
                          QStringLiteral("big-%1.bin").arg(i), kStepMs));
    }
    for (int i = 1; i <= 2; ++i) {
        const QString card = QStringLiteral("sidePanel/transferCard%1/").arg(i);
        TECH(tech.answerNextSave(files.filePath(QStringLiteral("received/big-%1.bin").arg(i))));
        TECH(tech.click(card + QStringLiteral("transferAccept")));
        TECH(tech.waitFor(card + QStringLiteral("transferLine"), "text",
                          QStringLiteral("1 GB · receiving"), kStepMs));
    }
    TECH(tech.waitFor("sidePanel/transferCard3/transferAccept", "enabled", false, kStepMs));
    TECH(tech.grabTo(screenshot(QStringLiteral("technician-two-coming"))));
    TECH(tech.click("sidePanel/transferCard1/transferStop"));
    TECH(tech.waitFor("sidePanel/transferCard1/transferLine", "text",
                      QStringLiteral("1 GB · cancelled"), kStepMs));
    TECH(tech.waitFor("sidePanel/transferCard3/transferAccept", "enabled", true, kStepMs));
    TECH(tech.click("sidePanel/transferCard2/transferStop"));
    TECH(tech.waitFor("sidePanel/transferCard2/transferLine", "text",
                      QStringLiteral("1 GB · cancelled"), kStepMs));
    // The third is declined; the helped person's window sees all three stopped.
    TECH(tech.click("sidePanel/transferCard3/transferStop"));
    for (int i = 1; i <= 3; ++i)
        HELPED(helped.waitFor(QStringLiteral("sidePanelBeside/transferCard%1/transferLine").arg(i),
                              "text",
                              QStringLiteral("%1 · cancelled")
                                  .arg(i < 3 ? QStringLiteral("1 GB") : QStringLiteral("4 KB")),
                              kStepMs));

    // The technician ends the session; both windows show its end before they quit.
    TECH(tech.click("stageEnd"));
    QVERIFY2(pollUntil(
                 [&] {
                     if (!hidden(tech, QStringLiteral("questionConfirm")))
                         tech.click(QStringLiteral("questionConfirm"));
                     return !hidden(tech, QStringLiteral("endSummary"));
                 },
                 kStepMs),
             qPrintable(told(tech, "technician: ")));
    HELPED(helped.waitForVisible("endSummary", kStepMs));
#undef TECH
#undef HELPED
}

void TestSessionPanelWindows::cleanup() {
    QStringList failures;
    for (auto [window, who] : {std::pair{&tech_, "technician: "}, std::pair{&helped_, "helped: "}})
        if (*window && !(*window)->quit())
            failures << QString::fromLatin1(who) + (*window)->error() + QStringLiteral("\n") +
                            (*window)->output().right(3000);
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
