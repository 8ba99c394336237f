// The session screen's state over real sessions against the test server: a host that shares by
// code and a viewer that joins it, each held by a real main shell (its close step is the one
// Close runs). The media bridge's native end is scripted; the signalling and the HTTP calls are
// real.
#include <QtTest>
#include <memory>
#include <stdexcept>

#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"
#include "app/host/host_shell.h"
#include "app/session/remote_session.h"
#include "app/session_screen/end_summary_model.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/file_transfer.h"
#include "app/session_services/session_transfers.h"
#include "app/shell/home_forms.h"
#include "app/shell/workspace_view_model.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/await.h"
#include "tests/support/shell_server_fixture.h"
#include "tests/support/test_server_process.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

constexpr int kWaitMs = 15000;

// One shell over a workspace on a fake clock, with a session screen state bound as the shell
// binds its view's, the shell's close step counted on its way through.
struct Side {
    WorkspaceFixture fx;
    std::unique_ptr<WorkspaceViewModel> vm;
    std::unique_ptr<SessionViewState> state;
    QStringList notices;
    // The shell's questions as (id, kind), in the order asked.
    QList<std::pair<int, QString>> questions;
    int closes = 0;

    WorkspaceViewModel& make(const QString& base) {
        fx.make(base);
        vm = std::make_unique<WorkspaceViewModel>(*fx.ws);
        QObject::connect(vm.get(), &WorkspaceViewModel::noticeRequested,
                         [this](const QString& t) { notices << t; });
        QObject::connect(vm.get(), &WorkspaceViewModel::dialogRequested,
                         [this](int id, const QString& kind, const QVariantMap&) {
                             questions.append({id, kind});
                         });
        return *vm;
    }
    bool run(QCoro::Task<> task) { return fx.await(std::move(task)).isReady(); }
    bool until(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired()) {
            fx.clock.flush();
            kelvo::test::waitForEvents(10);
        }
        return done();
    }
    // The screen for the shell's session, as the shell's view makes it.
    void showScreen() {
        state = std::make_unique<SessionViewState>(fx.clock);
        state->setSession(vm->session());
        vm->bindSessionView(state.get());
        SessionViewState::Inputs in = state->inputs();
        auto close = in.onClose;
        in.onClose = [this, close]() -> QCoro::Task<> {
            ++closes;
            return close();
        };
        state->setInputs(std::move(in));
    }
    ~Side() {
        state.reset();
        vm.reset();
        if (fx.ws)
            fx.ws->dispose();
    }
};

// A received file's sink whose save answers as the test says (a save dialog, say).
class ScriptedSink final : public IncomingFile {
public:
    enum Answer { Saves, Declines, Fails };
    explicit ScriptedSink(Answer answer) : answer_(answer) {}
    QCoro::Task<> write(QByteArray) override { co_return; }
    QCoro::Task<> commit() override { co_return; }
    QCoro::Task<> discard() override { co_return; }
    QCoro::Task<bool> save() override {
        ++saves;
        if (answer_ == Fails)
            throw std::runtime_error("The disk is full.");
        co_return answer_ == Saves;
    }
    bool needsSaveStep() const override { return true; }
    std::optional<QString> savedPath() const override { return std::nullopt; }
    int saves = 0;

private:
    Answer answer_;
};

int framesOfType(const Json& frames, const char* type) {
    int n = 0;
    if (frames.is_array())
        for (const Json& f : frames)
            if (getString(f, "type") == QString::fromLatin1(type))
                ++n;
    return n;
}

}  // namespace

class TestSessionScreenState : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endTwiceEndsOnceAndCloseRunsTheShellsStepOnce();
    void aFailedEndShowsItsTextAndCloseStillWorks();
    void savingAFileRemovesOnlyItsButton();
    void closeAfterGoingBackCloses_data();
    void closeAfterGoingBackCloses();
    void quittingEndsAViewersSessionOnly();

private:
    // A host sharing by code on `host` and a viewer joined on `viewer`, each with its screen.
    void connectPair(Side& host, Side& viewer);
    Json record(const QString& sessionId) const {
        return callServer(server_.base(), "GET", "/__test/signalling?sessionId=" + sessionId).body;
    }

    ShellServerFixture server_;
};

void TestSessionScreenState::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
}

void TestSessionScreenState::init() {
    server_.beginTest();
}

void TestSessionScreenState::cleanup() {
    server_.endTest();
}

void TestSessionScreenState::connectPair(Side& host, Side& viewer) {
    const QString email = server_.accounts.create();
    QVERIFY(!email.isEmpty());
    WorkspaceViewModel& hostShell = host.make(server_.base());
    QVERIFY(host.fx.signIn(email));
    QVERIFY(host.run(hostShell.startHost()));
    QVERIFY2(hostShell.holdsSession(), qPrintable(host.notices.join('\n')));
    host.showScreen();

    WorkspaceViewModel& guest = viewer.make(server_.base());
    HomeForms& forms = *guest.forms();
    forms.setConnectFormShown(true);
    forms.setCode(hostShell.session()->code());
    forms.setPasscode(hostShell.session()->passcode());
    forms.setGuest(QStringLiteral("Bea"));
    QVERIFY(viewer.run(guest.joinSession()));
    QVERIFY2(guest.holdsSession(), qPrintable(viewer.notices.join('\n')));
    viewer.showScreen();
    // The host hears of the request: both sides are on the socket.
    const QString id = hostShell.session()->sessionId();
    QVERIFY(host.until([&]() {
        const Json r = record(id);
        return getBool(r, "hostConnected") == true && getBool(r, "viewerConnected") == true;
    }));
}

void TestSessionScreenState::endTwiceEndsOnceAndCloseRunsTheShellsStepOnce() {
    Side host, viewer;
    connectPair(host, viewer);
    if (QTest::currentTestFailed())
        return;
    RemoteSession* session = host.vm->session();
    const QString id = session->sessionId();
    QCOMPARE(host.state->endLabel(), QStringLiteral("End session"));
    QVERIFY(host.state->showEndButton());

    // Two presses in a row: the second finds the first still running.
    host.state->endOrCloseNow();
    QVERIFY(host.state->ending());
    host.state->endOrCloseNow();
    QVERIFY(host.until([&]() { return session->terminal() && !host.state->ending(); }));
    QVERIFY(
        host.until([&]() { return getString(record(id), "status") == QStringLiteral("ended"); }));
    // The HTTP end may close the socket before the frame arrives: at most one frame.
    QVERIFY(framesOfType(record(id)["host"], "end") <= 1);
    QVERIFY(!host.state->notices()->shown());
    QCOMPARE(host.closes, 0);
    QCOMPARE(host.state->body(), QStringLiteral("endSummary"));
    QCOMPARE(host.state->endLabel(), QStringLiteral("Close"));
    // The other side saw its session end too.
    QVERIFY(viewer.until([&]() { return viewer.vm->session()->terminal(); }));

    // Close twice: the shell's close step runs once and the pages come back.
    host.state->endOrCloseNow();
    host.state->endOrCloseNow();
    QVERIFY(host.until([&]() { return !host.vm->holdsSession(); }));
    QCOMPARE(host.closes, 1);
    QCOMPARE(host.vm->fill(), QStringLiteral("pages"));
}

void TestSessionScreenState::aFailedEndShowsItsTextAndCloseStillWorks() {
    Side host, viewer;
    connectPair(host, viewer);
    if (QTest::currentTestFailed())
        return;
    RemoteSession* session = viewer.vm->session();
    // A clean-up step of the session's services fails while the session ends.
    session->context().endServices = []() -> QCoro::Task<> {
        throw std::runtime_error("The recording could not be stopped.");
        co_return;
    };
    viewer.state->endOrCloseNow();
    QVERIFY(viewer.until([&]() { return !viewer.state->ending(); }));
    // The notice says what the end's failure says, in the user's words.
    auto again = viewer.fx.await(session->end());
    QVERIFY(again.isReady());
    std::exception_ptr failure;
    try {
        again.get();
    } catch (...) {
        failure = std::current_exception();
    }
    QVERIFY(failure);
    QVERIFY(viewer.state->notices()->shown());
    QCOMPARE(viewer.state->notices()->text(), errorText(failure, false));
    // The session ended all the same; the button is back as Close and closes.
    QVERIFY(session->terminal());
    QCOMPARE(viewer.state->endLabel(), QStringLiteral("Close"));
    viewer.state->endOrCloseNow();
    QVERIFY(viewer.until([&]() { return !viewer.vm->holdsSession(); }));
    QCOMPARE(viewer.closes, 1);
}

void TestSessionScreenState::savingAFileRemovesOnlyItsButton() {
    Side host, viewer;
    connectPair(host, viewer);
    if (QTest::currentTestFailed())
        return;
    RemoteSession* session = viewer.vm->session();
    // Three files arrived; the session then ends with them waiting to be saved.
    const QList<std::pair<QString, ScriptedSink::Answer>> files = {
        {QStringLiteral("notes.txt"), ScriptedSink::Saves},
        {QStringLiteral("photo.jpg"), ScriptedSink::Fails},
        {QStringLiteral("report.pdf"), ScriptedSink::Declines}};
    QList<std::shared_ptr<ScriptedSink>> sinks;
    int n = 0;
    for (const auto& [name, answer] : files) {
        const QString id = QStringLiteral("%1").arg(++n, 32, 10, QLatin1Char('0'));
        session->fileTransfers()->_fileOffered(
            Json{{"id", toStd(id)}, {"name", toStd(name)}, {"size", 12}});
        const auto t = session->fileTransfers()->_transfer(id);
        QVERIFY(t);
        t->timer.cancel();
        sinks << std::make_shared<ScriptedSink>(answer);
        t->incomingFile = sinks.last();
        t->state = transfer_state::kReadyToSave;
    }
    viewer.state->endOrCloseNow();
    QVERIFY(viewer.until([&]() { return session->terminal() && !viewer.state->ending(); }));
    EndSummaryModel summary;
    summary.setScreen(viewer.state.get());
    // Each name is isolated from the text around it (a right-to-left name stays whole).
    const auto label = [](const char* name) {
        return QStringLiteral("Save file: \u2068%1\u2069").arg(QString::fromUtf8(name));
    };
    QCOMPARE(summary.saveLabels(),
             (QStringList{label("notes.txt"), label("photo.jpg"), label("report.pdf")}));

    // The first saves: only its button goes.
    summary.save(0);
    QVERIFY(viewer.until([&]() { return summary.saveLabels().size() == 2; }));
    QCOMPARE(summary.saveLabels(), (QStringList{label("photo.jpg"), label("report.pdf")}));
    QCOMPARE(sinks[0]->saves, 1);
    QVERIFY(!viewer.state->notices()->shown());
    // A failing save shows its text; its button stays for another try.
    summary.save(0);
    QVERIFY(viewer.until([&]() { return viewer.state->notices()->shown(); }));
    QCOMPARE(viewer.state->notices()->text(), QStringLiteral("The disk is full."));
    QCOMPARE(sinks[1]->saves, 1);
    QCOMPARE(summary.saveLabels().size(), 2);
    viewer.state->notices()->dismiss();
    // A declined save changes nothing and says nothing.
    summary.save(1);
    QVERIFY(viewer.until([&]() { return sinks[2]->saves == 1; }));
    drainEvents();
    QCOMPARE(summary.saveLabels().size(), 2);
    QVERIFY(!viewer.state->notices()->shown());
    // Done stays while no recording waits.
    QVERIFY(summary.showDone());
}

void TestSessionScreenState::closeAfterGoingBackCloses_data() {
    // How the person leaves "Save received files?" the first time: "Go back", or closing the
    // question without an answer.
    QTest::addColumn<QVariant>("firstAnswer");
    QTest::newRow("Go back") << QVariant(false);
    QTest::newRow("dismissed") << QVariant();
}

void TestSessionScreenState::closeAfterGoingBackCloses() {
    QFETCH(QVariant, firstAnswer);
    Side host, viewer;
    connectPair(host, viewer);
    if (QTest::currentTestFailed())
        return;
    RemoteSession* session = viewer.vm->session();
    // A file arrived and waits to be saved when the session ends.
    const QString fileId = QStringLiteral("%1").arg(1, 32, 10, QLatin1Char('0'));
    session->fileTransfers()->_fileOffered(
        Json{{"id", toStd(fileId)}, {"name", "notes.txt"}, {"size", 12}});
    const auto transfer = session->fileTransfers()->_transfer(fileId);
    QVERIFY(transfer);
    transfer->timer.cancel();
    transfer->incomingFile = std::make_shared<ScriptedSink>(ScriptedSink::Saves);
    transfer->state = transfer_state::kReadyToSave;
    viewer.state->endOrCloseNow();
    QVERIFY(viewer.until([&]() { return session->terminal() && !viewer.state->ending(); }));

    // Close asks; the person goes back to the summary, the session still held.
    viewer.state->endOrCloseNow();
    QVERIFY(viewer.until([&]() { return viewer.questions.size() == 1; }));
    QCOMPARE(viewer.questions[0].second, QStringLiteral("files"));
    viewer.vm->answerDialog(viewer.questions[0].first, firstAnswer);
    QVERIFY(viewer.until([&]() { return !viewer.state->ending(); }));
    QVERIFY(viewer.vm->holdsSession());
    QCOMPARE(viewer.state->body(), QStringLiteral("endSummary"));

    // Close again asks again, and closing now closes.
    viewer.state->endOrCloseNow();
    QVERIFY2(viewer.until([&]() { return viewer.questions.size() == 2; }),
             "the second Close did nothing");
    QCOMPARE(viewer.questions[1].second, QStringLiteral("files"));
    viewer.vm->answerDialog(viewer.questions[1].first, true);
    QVERIFY(viewer.until([&]() { return !viewer.vm->holdsSession(); }));
    QCOMPARE(viewer.vm->fill(), QStringLiteral("pages"));
    QCOMPARE(viewer.closes, 2);
    // Closed for good: a late press finds nothing to close and asks nothing.
    viewer.state->endOrCloseNow();
    drainEvents();
    QCOMPARE(viewer.closes, 2);
    QCOMPARE(viewer.questions.size(), 2);
}

void TestSessionScreenState::quittingEndsAViewersSessionOnly() {
    Side host, viewer;
    connectPair(host, viewer);
    if (QTest::currentTestFailed())
        return;
    const QString id = host.vm->session()->sessionId();
    QCOMPARE(framesOfType(record(id)["viewer"], "end"), 0);
    // The application is going away: both screens hear it, as they would.
    QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                      Qt::DirectConnection));
    QVERIFY(viewer.until([&]() { return framesOfType(record(id)["viewer"], "end") == 1; }));
    QVERIFY(host.until([&]() { return host.vm->session()->terminal(); }));
    QCOMPARE(framesOfType(record(id)["host"], "end"), 0);
    QCOMPARE(getString(record(id), "status"), QStringLiteral("ended"));
}

QTEST_MAIN(TestSessionScreenState)
#include "tst_session_screen_state.moc"
