#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/state/sign_in_dialogs.h"
#include "app/core/state/workspace.h"
#include "app/host/host_shell.h"
#include "app/host/share_asks.h"
#include "app/host/unattended_agent.h"
#include "app/session/remote_session.h"
#include "app/shell/workspace_view_model.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/shell_server_fixture.h"
#include "tests/support/test_server_process.h"
#include "tests/support/await.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The sign-in dialog as the shell meets it: it records each opening and closes when told.
class CountingSignIn final : public SignInDialogs {
public:
    Future<bool> confirmItIsYou() override {
        Promise<bool> p;
        p.resolve(true);
        return p.future();
    }
    QCoro::Task<> authDialog(bool) override {
        ++opened;
        auto closed = open_.future();
        co_await closed;
    }
    void close() {
        open_.resolve();
        open_ = Promise<void>();
    }
    int opened = 0;

private:
    Promise<void> open_;
};

// An anytime-access host session as the agent hands it over (the engine's needs a viewer).
class StandInHostSession final : public UnattendedHostSession {
public:
    explicit StandInHostSession(QStringList* log) : log_(log) {}
    QCoro::Task<> attachUnattended(Json) override { co_return; }
    QCoro::Task<> share(QString, int, std::function<bool()>) override { co_return; }
    QCoro::Task<> setControl(bool) override { co_return; }
    QCoro::Task<> end() override {
        *log_ << QStringLiteral("end");
        terminal_ = true;
        co_return;
    }
    void dispose() override {
        *log_ << QStringLiteral("dispose");
        Observable::dispose();
    }
    bool connected() const override { return !terminal_; }
    bool terminal() const override { return terminal_; }
    bool everConnected() const override { return true; }
    void endHere() {
        terminal_ = true;
        notify();
    }

private:
    QStringList* log_;
    bool terminal_ = false;
};

// One shell over a workspace on a fake clock, its notices and questions recorded.
struct ShellBed {
    WorkspaceFixture fx;
    std::unique_ptr<WorkspaceViewModel> vm;
    QStringList notices;
    struct Question {
        int id;
        QString kind;
        QVariantMap spec;
    };
    QList<Question> questions;
    QList<int> withdrawn;

    WorkspaceViewModel& make(const QString& base) {
        fx.make(base);
        vm = std::make_unique<WorkspaceViewModel>(*fx.ws);
        watch();
        return *vm;
    }
    void watch() {
        QObject::connect(vm.get(), &WorkspaceViewModel::noticeRequested,
                         [this](const QString& t) { notices << t; });
        QObject::connect(vm.get(), &WorkspaceViewModel::dialogRequested,
                         [this](int id, const QString& kind, const QVariantMap& spec) {
                             questions.append({id, kind, spec});
                         });
        QObject::connect(vm.get(), &WorkspaceViewModel::dialogWithdrawn,
                         [this](int id) { withdrawn << id; });
    }
    template <typename T>
    bool run(QCoro::Task<T> task) {
        auto f = fx.await(std::move(task));
        return f.isReady();
    }
    bool until(const std::function<bool()>& done, int timeoutMs = 8000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired()) {
            fx.clock.flush();
            kelvo::test::waitForEvents(10);
        }
        return done();
    }
    ~ShellBed() {
        vm.reset();
        if (fx.ws)
            fx.ws->dispose();
    }
};

// Every session the shell makes goes to a scripted server that records the request.
struct RecordingServer {
    RawHttpServer raw;
    FakeClock* clock = nullptr;
    std::unique_ptr<Api> api;
    bool start(FakeClock& c, int status, const QByteArray& body) {
        clock = &c;
        if (!raw.listen())
            return false;
        raw.answer(RawHttpServer::json(status, body));
        // The session's configuration first; then the scripted answer for the start call.
        raw.queue({RawHttpServer::json(200, "{}")});
        api = std::make_unique<Api>(c, raw.baseUrl());
        return true;
    }
    WorkspaceViewModel::SessionFactory factory() {
        return [this](bool isHost) {
            return std::make_unique<RemoteSession>(*api, isHost, RemoteSession::Options{}, *clock);
        };
    }
    // The JSON body of the last request to that path.
    Json lastBody(const QByteArray& path) const {
        for (auto it = raw.requests().crbegin(); it != raw.requests().crend(); ++it) {
            const QByteArray& r = *it;
            if (!r.contains(" " + path + " "))
                continue;
            const int at = r.indexOf("\r\n\r\n");
            return parseJson(r.mid(at + 4)).value_or(Json());
        }
        return Json();
    }
};

}  // namespace

class TstShellViewModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fillOrder();
    void onboardingOverASession();
    void oneSignInDialogAtATime();
    void navigationAndBack();
    void joinByCodeBetweenTwoShells();
    void launchSends_data();
    void launchSends();
    void refusedLaunchesSendNothing_data();
    void refusedLaunchesSendNothing();
    void refusedStartShowsServerText();
    void viewerRefusals();
    void startWhileHeld();
    void backAndClose();
    void agentSessionClosesItself();
    void handOversWhileHeldAreDisposed();
    void serviceKeys_data();
    void serviceKeys();
    void servicesReplacedOnSwitch();
    void shareAskDialogWithdrawn();
    void signOutAsksOnlyWithAnytimeAccess();
    void accountMenuSignsOutOnlyOnLogout();
    void recentConnectionRows();

private:
    QString account(Json extra = Json::object()) {
        return server_.accounts.create(std::move(extra));
    }
    ShellServerFixture server_;
};

void TstShellViewModel::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
}

void TstShellViewModel::init() {
    server_.beginTest();
}

void TstShellViewModel::cleanup() {
    server_.endTest();
}

void TstShellViewModel::fillOrder() {
    // Before the restore has run only the loading screen shows, even with a session.
    auto prefs = std::make_shared<MemoryPreferences>();
    prefs->setValue(QStringLiteral("server"), server_.base());
    FakeClock clock;
    Workspace::Dependencies deps{&clock, nullptr, prefs, false,
                                 std::make_shared<MemorySecureVault>()};
    deps.localMacAddress = []() { return std::optional<QString>(); };
    auto ws = std::make_unique<Workspace>(std::move(deps));
    auto vm = std::make_unique<WorkspaceViewModel>(*ws);
    QCOMPARE(vm->fill(), QStringLiteral("loading"));
    vm->takeSession(
        std::make_unique<RemoteSession>(ws->api(), false, RemoteSession::Options{}, clock));
    QVERIFY(vm->holdsSession());
    QCOMPARE(vm->fill(), QStringLiteral("loading"));
    QCOMPARE(vm->back(), false);
    auto init = startTask(ws->initialize());
    QDeadlineTimer deadline(8000);
    while (!init.isReady() && !deadline.hasExpired()) {
        clock.flush();
        kelvo::test::waitForEvents(10);
    }
    QVERIFY(ws->initialized());
    QCOMPARE(vm->fill(), QStringLiteral("session"));
    vm.reset();
    ws->dispose();
}

void TstShellViewModel::onboardingOverASession() {
    const QString email = account(Json{{"onboardingComplete", 0}});
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QVERIFY(bed.fx.ws->needsOnboarding());
    QCOMPARE(vm.fill(), QStringLiteral("onboarding"));
    // Giving help while onboarding is due waits for it, then starts by itself.
    bed.run(vm.startSupport());
    QVERIFY(vm.pendingSupport());
    vm.takeSession(std::make_unique<RemoteSession>(bed.fx.ws->api(), false,
                                                   RemoteSession::Options{}, bed.fx.clock));
    QCOMPARE(vm.fill(), QStringLiteral("onboarding"));
    QCOMPARE(vm.back(), false);
    bed.run(vm.closeSession());
    QVERIFY(!vm.holdsSession());
    auto done = bed.fx.await(
        bed.fx.ws->completeOnboarding({QStringLiteral("Desk"), QStringLiteral("Ann"), QString()}));
    QVERIFY(done.isReady());
    QVERIFY(!bed.fx.ws->needsOnboarding());
    QVERIFY(bed.until([&]() { return vm.holdsSession() || !bed.notices.isEmpty(); }));
    QVERIFY(!vm.pendingSupport());
    QVERIFY2(vm.holdsSession(), qPrintable(bed.notices.join('\n')));
    QVERIFY(!vm.session()->isHost());
    QCOMPARE(vm.fill(), QStringLiteral("session"));
}

void TstShellViewModel::oneSignInDialogAtATime() {
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    CountingSignIn dialogs;
    vm.setSignInDialogs(&dialogs);
    vm.openAuthDialog(false);
    vm.openAuthDialog(true);
    auto devices = startTask(vm.openDevices());
    QCOMPARE(dialogs.opened, 1);
    QVERIFY(vm.signInOpen());
    dialogs.close();
    QVERIFY(bed.until([&]() { return !vm.signInOpen(); }));
    // Still signed out: the devices page does not open.
    QVERIFY(bed.until([&]() { return devices.isReady(); }));
    QCOMPARE(vm.pageIndex(), 0);
    QCOMPARE(dialogs.opened, 1);
}

void TstShellViewModel::navigationAndBack() {
    ShellPages& pages = ShellPages::instance();
    for (int i = 1; i <= 4; ++i)
        pages.registerPage(i, QStringLiteral("qrc:/test/Page%1.qml").arg(i));
    const QString email = account();
    {
        ShellBed bed;
        WorkspaceViewModel& vm = bed.make(server_.base());
        QCOMPARE(vm.navigation().size(), 2);  // signed out: Home and Settings
        // A page the navigation does not list is still shown; the bar then marks Home.
        vm.setPageIndex(3);
        QCOMPARE(vm.shownPage(), 3);
        QCOMPARE(vm.navigationPosition(), 0);
        // Back on another page shows Home; on Home it is not consumed.
        QVERIFY(vm.back());
        QCOMPARE(vm.pageIndex(), 0);
        QVERIFY(!vm.back());
        QVERIFY(bed.fx.signIn(email));
        QCOMPARE(vm.navigation().size(), 5);  // an owner may open the team page
        vm.setPageIndex(2);
        QCOMPARE(vm.navigationPosition(), 2);
        pages.unregisterPage(2);
        QCOMPARE(vm.shownPage(), 0);
        QVERIFY(vm.pageComponent().isEmpty());
        // Signed in, the devices shortcut goes straight to the page.
        bed.run(vm.openDevices());
        QCOMPARE(vm.pageIndex(), 1);
        QCOMPARE(vm.pageComponent(), QStringLiteral("qrc:/test/Page1.qml"));
    }
    for (int i = 1; i <= 4; ++i)
        pages.unregisterPage(i);
}

void TstShellViewModel::joinByCodeBetweenTwoShells() {
    // A shares this screen by code; B, signed out, joins with the code in groups of three.
    const QString email = account();
    ShellBed a;
    WorkspaceViewModel& host = a.make(server_.base());
    QVERIFY(a.fx.signIn(email));
    QVERIFY(a.fx.ws->deviceId());
    QVERIFY(a.run(host.startHost()));
    QVERIFY2(host.holdsSession(), qPrintable(a.notices.join('\n')));
    RemoteSession* shared = host.session();
    QVERIFY(shared->isHost());
    QCOMPARE(shared->code().size(), 9);
    QCOMPARE(shared->passcode().size(), 6);

    ShellBed b;
    WorkspaceViewModel& guest = b.make(server_.base());
    HomeForms& forms = *guest.forms();
    forms.setConnectFormShown(true);
    const QString code = shared->code();
    forms.setCode(code.left(3) + ' ' + code.mid(3, 3) + ' ' + code.mid(6));
    forms.setPasscode(shared->passcode());
    forms.setGuest(QStringLiteral("  Bea  "));
    QVERIFY(b.run(guest.joinSession()));
    QVERIFY2(guest.holdsSession(), qPrintable(b.notices.join('\n')));
    QVERIFY(!guest.session()->isHost());
    QCOMPARE(guest.fill(), QStringLiteral("session"));
    // Only the passcode is emptied.
    QVERIFY(forms.passcode().isEmpty());
    QCOMPARE(forms.code(), code.left(3) + ' ' + code.mid(3, 3) + ' ' + code.mid(6));
    QCOMPARE(forms.guest(), QStringLiteral("  Bea  "));
    // A second start while one is held changes nothing.
    b.notices.clear();
    QVERIFY(b.run(guest.joinSession()));
    QCOMPARE(b.notices, QStringList{QStringLiteral("End your current session first.")});
}

void TstShellViewModel::launchSends_data() {
    QTest::addColumn<QString>("launch");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("typedName");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("join, spaced code, typed name")
        << "join" << false << " Bea " << QByteArray("/api/sessions/join") << "123456789"
        << "Bea";
    QTest::newRow("join signed in, empty name: the account's")
        << "join" << true << "" << QByteArray("/api/sessions/join") << "123456789"
        << "Ann";
    QTest::newRow("help signed out, empty name: Guest")
        << "help" << false << "" << QByteArray("/api/support/claim") << "123456789"
        << "Guest";
    QTest::newRow("help signed in, empty name: the account's")
        << "help" << true << "  " << QByteArray("/api/support/claim") << "123456789"
        << "Ann";
    QTest::newRow("help, typed name trimmed")
        << "help" << false << " Omar " << QByteArray("/api/support/claim") << "123456789"
        << "Omar";
}

void TstShellViewModel::launchSends() {
    QFETCH(QString, launch);
    QFETCH(bool, signedIn);
    QFETCH(QString, typedName);
    QFETCH(QByteArray, path);
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    if (signedIn)
        QVERIFY(bed.fx.signIn(email));
    RecordingServer rec;
    QVERIFY(rec.start(
        bed.fx.clock, 404,
        R"({"error":"This invitation is no longer available. Ask the host for a new one."})"));
    vm.setSessionFactory(rec.factory());
    HomeForms& forms = *vm.forms();
    forms.setConnectFormShown(true);
    forms.setHelpFormShown(true);
    if (launch == QLatin1String("join")) {
        forms.setCode(QStringLiteral("123 456 789"));
        forms.setPasscode(QStringLiteral("654321"));
        forms.setGuest(typedName);
        QVERIFY(bed.run(vm.joinSession()));
    } else {
        forms.setHelpCode(QStringLiteral("123 456 789"));
        forms.setHelpName(typedName);
        QVERIFY(bed.run(vm.getHelp(true)));
    }
    const Json body = rec.lastBody(path);
    QVERIFY2(body.is_object(),
             rec.raw.requests().isEmpty() ? "no request" : rec.raw.requests().last().constData());
    QTEST(getString(body, "code").value_or(QString()), "code");
    QTEST(getString(body, "name").value_or(QString()), "name");
    if (launch == QLatin1String("join"))
        QCOMPARE(getString(body, "passcode"), QStringLiteral("654321"));
    // Refused by the server: its text as the notice, nothing held, the fields kept.
    QVERIFY(!vm.holdsSession());
    QCOMPARE(bed.notices.size(), 1);
    QVERIFY(!forms.code().isEmpty() || launch != QLatin1String("join"));
    QVERIFY(!forms.helpCode().isEmpty() || launch != QLatin1String("help"));
}

void TstShellViewModel::refusedLaunchesSendNothing_data() {
    QTest::addColumn<QString>("launch");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("passcode");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("formShown");
    QTest::addColumn<QStringList>("notices");
    const QStringList joinNotice{
        QStringLiteral("Enter a 9-digit session code, a 6-digit passcode, and your name.")};
    QTest::newRow("join: eight digits") << "join"
                                        << "12345678"
                                        << "123456"
                                        << "Bea" << true << joinNotice;
    QTest::newRow("join: five-digit passcode") << "join"
                                               << "123456789"
                                               << "12345"
                                               << "Bea" << true << joinNotice;
    QTest::newRow("join: no name signed out") << "join"
                                              << "123456789"
                                              << "123456"
                                              << "  " << true << joinNotice;
    QTest::newRow("join: form not shown") << "join"
                                          << "123456789"
                                          << "123456"
                                          << "Bea" << false << joinNotice;
    QTest::newRow("help: eight digits, the form's own message") << "help"
                                                                << "12345678"
                                                                << ""
                                                                << "" << true << QStringList();
}

void TstShellViewModel::refusedLaunchesSendNothing() {
    QFETCH(QString, launch);
    QFETCH(QString, code);
    QFETCH(QString, passcode);
    QFETCH(QString, name);
    QFETCH(bool, formShown);
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    RecordingServer rec;
    QVERIFY(rec.start(bed.fx.clock, 200, "{}"));
    vm.setSessionFactory(rec.factory());
    HomeForms& forms = *vm.forms();
    forms.setConnectFormShown(formShown);
    forms.setHelpFormShown(formShown);
    if (launch == QLatin1String("join")) {
        forms.setCode(code);
        forms.setPasscode(passcode);
        forms.setGuest(name);
        QVERIFY(bed.run(vm.joinSession()));
    } else {
        forms.setHelpCode(code);
        QVERIFY(bed.run(vm.getHelp(true)));
        QCOMPARE(forms.helpCodeError(), QStringLiteral("Enter the 9-digit code."));
    }
    QTEST(bed.notices, "notices");
    QCOMPARE(rec.raw.connections(), 0);
    QVERIFY(!vm.holdsSession());
}

void TstShellViewModel::refusedStartShowsServerText() {
    // A wrong code against the real server: the server's text, in Arabic through errorText,
    // and no session left behind.
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    bed.fx.ws->setArabic(true);
    HomeForms& forms = *vm.forms();
    forms.setHelpFormShown(true);
    forms.setHelpCode(QStringLiteral("000 000 000"));
    QVERIFY(bed.run(vm.getHelp()));
    QCOMPARE(bed.notices.size(), 1);
    QVERIFY(!bed.notices.first().isEmpty());
    QVERIFY(bed.notices.first() != bed.fx.ws->lastError().value_or(QString()) ||
            bed.fx.ws->lastError()->isEmpty());
    QVERIFY(!vm.holdsSession());
    QVERIFY(!bed.fx.ws->busy());
    // The field is kept for a correction.
    QCOMPARE(forms.helpCode(), QStringLiteral("000 000 000"));
}

void TstShellViewModel::viewerRefusals() {
    const QString email = account(
        Json{{"workspaces",
              Json::array(
                  {{{"id", "viewers-" + toStd(QString::number(QCoreApplication::applicationPid()))},
                    {"name", "Viewers"},
                    {"role", "viewer"}}})}});
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QVERIFY(!bed.fx.ws->deviceId());
    RecordingServer rec;
    QVERIFY(rec.start(bed.fx.clock, 404, R"({"error":"Not found."})"));
    vm.setSessionFactory(rec.factory());
    QVERIFY(bed.run(vm.startHost()));
    QVERIFY(bed.run(vm.startSupport()));
    QCOMPARE(bed.notices,
             (QStringList{
                 QString::fromUtf8("Viewers can’t share a screen. Ask an administrator to change "
                                   "your role."),
                 QString::fromUtf8(
                     "Viewers can’t give help. Ask an administrator to change your role.")}));
    QCOMPARE(rec.raw.connections(), 0);
    // Getting help with a code is open to viewers.
    vm.forms()->setHelpFormShown(true);
    vm.forms()->setHelpCode(QStringLiteral("123456789"));
    QVERIFY(bed.run(vm.getHelp()));
    QVERIFY(rec.lastBody("/api/support/claim").is_object());
    // Neither anytime access nor share asks for a viewer.
    QVERIFY(!vm.agent());
    QVERIFY(!vm.inbox());
}

void TstShellViewModel::startWhileHeld() {
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    vm.takeSession(std::make_unique<RemoteSession>(bed.fx.ws->api(), true, RemoteSession::Options{},
                                                   bed.fx.clock));
    RecordingServer rec;
    QVERIFY(rec.start(bed.fx.clock, 200, "{}"));
    vm.setSessionFactory(rec.factory());
    vm.forms()->setHelpFormShown(true);
    vm.forms()->setHelpCode(QStringLiteral("123456789"));
    QVERIFY(bed.run(vm.startHost()));
    QVERIFY(bed.run(vm.getHelp()));
    QVERIFY(bed.run(vm.startSupport()));
    QVERIFY(bed.run(vm.reconnect(Json{{"id", "s1"}, {"deviceId", "d1"}, {"mode", "ask"}})));
    QCOMPARE(bed.notices.size(), 4);
    for (const QString& n : bed.notices)
        QCOMPARE(n, QStringLiteral("End your current session first."));
    QCOMPARE(rec.raw.connections(), 0);
}

void TstShellViewModel::backAndClose() {
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QVERIFY(bed.run(vm.startHost()));
    QVERIFY2(vm.holdsSession(), qPrintable(bed.notices.join('\n')));
    RemoteSession* s = vm.session();
    const int key = vm.sessionViewKey();
    // A live host session that shares nothing yet: "End this session?" with the host's text.
    auto back = startTask(vm.backFromSession());
    QCOMPARE(bed.questions.size(), 1);
    QCOMPARE(bed.questions[0].kind, QStringLiteral("sheet"));
    QCOMPARE(bed.questions[0].spec.value("title").toString(), QStringLiteral("End this session?"));
    QCOMPARE(bed.questions[0].spec.value("message").toString(),
             QStringLiteral("The other person will be told the session ended."));
    QCOMPARE(bed.questions[0].spec.value("cancelLabel").toString(),
             QStringLiteral("Stay in session"));
    // Dismissed: nothing happens.
    vm.answerDialog(bed.questions[0].id, QVariant());
    QVERIFY(bed.until([&]() { return back.isReady(); }));
    QVERIFY(!s->terminal());
    // "End session": ended, still on screen with its summary.
    back = startTask(vm.backFromSession());
    QCOMPARE(bed.questions.size(), 2);
    vm.answerDialog(bed.questions[1].id, true);
    QVERIFY(bed.until([&]() { return back.isReady() && s->terminal(); }));
    QVERIFY(vm.holdsSession());
    QCOMPARE(vm.fill(), QStringLiteral("session"));
    // Back on an ended session closes it; the pages return and the lists are refreshed.
    const int sessionsBefore = server_.accounts.hits(email, "GET /api/sessions");
    QVERIFY(vm.back());
    QVERIFY(bed.until([&]() { return !vm.holdsSession(); }));
    QCOMPARE(vm.fill(), QStringLiteral("pages"));
    QVERIFY(bed.until(
        [&]() { return server_.accounts.hits(email, "GET /api/sessions") > sessionsBefore; }));
    QCOMPARE(bed.questions.size(), 2);
    // The next session gets a fresh session screen.
    QVERIFY(bed.run(vm.startHost()));
    QVERIFY(vm.holdsSession());
    QVERIFY(vm.sessionViewKey() != key);
}

void TstShellViewModel::agentSessionClosesItself() {
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QStringList log;
    auto* standIn = new StandInHostSession(&log);
    vm.takeAgentSession(std::unique_ptr<UnattendedHostSession>(standIn));
    QVERIFY(vm.holdsSession());
    QCOMPARE(vm.fill(), QStringLiteral("session"));
    standIn->endHere();
    // After the frame the shell closes it by itself.
    QVERIFY(bed.until([&]() { return !vm.holdsSession(); }));
    QCOMPARE(log, (QStringList{"end", "dispose"}));
    QCOMPARE(vm.fill(), QStringLiteral("pages"));
    QVERIFY(bed.questions.isEmpty());
}

void TstShellViewModel::handOversWhileHeldAreDisposed() {
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    auto first = std::make_unique<RemoteSession>(bed.fx.ws->api(), true, RemoteSession::Options{},
                                                 bed.fx.clock);
    RemoteSession* held = first.get();
    vm.takeSession(std::move(first));
    QVERIFY(vm.busyForServices());
    QStringList log;
    vm.takeAgentSession(std::make_unique<StandInHostSession>(&log));
    QCOMPARE(log, QStringList{"dispose"});
    auto second = std::make_unique<RemoteSession>(bed.fx.ws->api(), true, RemoteSession::Options{},
                                                  bed.fx.clock);
    QPointer<RemoteSession> refused = second.get();
    vm.takeInboxSession(std::move(second));
    QVERIFY(refused && refused->disposed());
    QCOMPARE(vm.session(), held);
}

void TstShellViewModel::serviceKeys_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("agent");
    QTest::addColumn<bool>("inbox");
    QTest::newRow("viewer: none") << "viewer" << false << false;
    QTest::newRow("admin: both") << "admin" << true << true;
    QTest::newRow("technician: both") << "technician" << true << true;
}

void TstShellViewModel::serviceKeys() {
    QFETCH(QString, role);
    QFETCH(bool, agent);
    QFETCH(bool, inbox);
    const QString workspace =
        QStringLiteral("keys-%1-%2").arg(role).arg(QCoreApplication::applicationPid());
    const QString email = account(
        Json{{"workspaces",
              Json::array({{{"id", toStd(workspace)}, {"name", "Keys"}, {"role", toStd(role)}}})}});
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(!vm.agent() && !vm.inbox());
    QVERIFY(bed.fx.signIn(email));
    QCOMPARE(vm.agent() != nullptr, agent);
    QCOMPARE(vm.inbox() != nullptr, inbox);
    if (!agent)
        return;
    const QString key = server_.base() + ':' + *bed.fx.ws->deviceId();
    QCOMPARE(vm.agentKey(), key);
    QCOMPARE(vm.inboxKey(), key);
    // A notification that changes nothing relevant keeps both.
    UnattendedAgent* a = vm.agent();
    ShareAskInbox* i = vm.inbox();
    bed.fx.ws->setDark(!bed.fx.ws->dark());
    bed.fx.ws->notifyListeners();
    QCOMPARE(vm.agent(), a);
    QCOMPARE(vm.inbox(), i);
    // Signing out disposes both.
    QVERIFY(bed.run(vm.signOut()));
    QVERIFY(!bed.fx.ws->signedIn());
    QVERIFY(!vm.agent() && !vm.inbox());
    QVERIFY(!vm.agentKey() && !vm.inboxKey());
}

void TstShellViewModel::servicesReplacedOnSwitch() {
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString first = QStringLiteral("switch-a-") + pid,
                  second = QStringLiteral("switch-b-") + pid;
    const QString email = account(
        Json{{"workspaces",
              Json::array({{{"id", toStd(first)}, {"name", "First"}, {"role", "owner"}},
                           {{"id", toStd(second)}, {"name", "Second"}, {"role", "admin"}}})}});
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QVERIFY(vm.agent());
    QPointer<UnattendedAgent> oldAgent = vm.agent();
    vm.forms()->setCode(QStringLiteral("123"));
    auto sw = bed.fx.await(bed.fx.ws->switchWorkspace(second));
    QVERIFY(sw.isReady());
    QCOMPARE(bed.fx.ws->workspaceId(), second);
    QVERIFY(bed.until([&]() { return bed.fx.ws->deviceId().has_value() && vm.agent(); }));
    // The old agent went with the cleared device id; the new one has the new key.
    QVERIFY(oldAgent.isNull());
    QCOMPARE(vm.agentKey(), server_.base() + ':' + *bed.fx.ws->deviceId());
    QVERIFY(vm.inbox());
}

void TstShellViewModel::shareAskDialogWithdrawn() {
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    Promise<void> closed;
    auto answer = startTask(vm.askToShareDialog(
        QVariantMap{{"title", "Sam asks to see your screen"}, {"body", "Choose what to share."}},
        closed.future()));
    QCOMPARE(bed.questions.size(), 1);
    QCOMPARE(bed.questions[0].kind, QStringLiteral("shareAsk"));
    QCOMPARE(bed.questions[0].spec.value("cancelLabel").toString(), QStringLiteral("Decline"));
    QCOMPARE(bed.questions[0].spec.value("confirmLabel").toString(), QStringLiteral("Allow"));
    // Withdrawn by the asker: the dialog goes and the answer is none.
    closed.resolve();
    QVERIFY(bed.until([&]() { return answer.isReady(); }));
    QCOMPARE(answer.get(), std::optional<bool>());
    QCOMPARE(bed.withdrawn, QList<int>{bed.questions[0].id});
    // Answered: Allow gives true.
    Promise<void> stays;
    auto allowed =
        startTask(vm.askToShareDialog(QVariantMap{{"title", "t"}, {"body", "b"}}, stays.future()));
    vm.answerDialog(bed.questions[1].id, true);
    QVERIFY(bed.until([&]() { return allowed.isReady(); }));
    QCOMPARE(allowed.get(), std::optional<bool>(true));
}

void TstShellViewModel::signOutAsksOnlyWithAnytimeAccess() {
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QVERIFY(vm.agent() && !vm.agent()->enabled());
    // Anytime access off: no question.
    QVERIFY(bed.run(vm.signOut()));
    QVERIFY(bed.questions.isEmpty());
    QVERIFY(!bed.fx.ws->signedIn());
}

void TstShellViewModel::accountMenuSignsOutOnlyOnLogout() {
    const QString email = account();
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    vm.accountMenu(QStringLiteral("email"));
    vm.accountMenu(QString());
    vm.accountMenu(QStringLiteral("workspaces"));  // no list opener registered: nothing
    QVERIFY(bed.until([&]() { return !bed.fx.ws->busy(); }));
    QVERIFY(bed.fx.ws->signedIn());
    vm.accountMenu(QStringLiteral("logout"));
    QVERIFY(bed.until([&]() { return !bed.fx.ws->signedIn(); }));
}

void TstShellViewModel::recentConnectionRows() {
    QCOMPARE(WorkspaceViewModel::recentActionLabel("code", false),
             QStringLiteral("Enter new code"));
    QCOMPARE(WorkspaceViewModel::recentActionLabel("support", false),
             QStringLiteral("Start new support session"));
    QCOMPARE(WorkspaceViewModel::recentActionLabel("anytime", false), QStringLiteral("Reconnect"));
    QCOMPARE(WorkspaceViewModel::recentActionLabel("ask", true),
             QString::fromUtf8("إعادة الاتصال"));
    // A mode this build does not know gets no action at all.
    QVERIFY(WorkspaceViewModel::recentActionLabel("teleport", false).isEmpty());
    QCOMPARE(WorkspaceViewModel::platformIcon("ios"), QStringLiteral("phone"));
    QCOMPARE(WorkspaceViewModel::platformIcon("web"), QStringLiteral("globe"));
    QCOMPARE(WorkspaceViewModel::platformIcon("macos"), QStringLiteral("laptop"));
    QCOMPARE(WorkspaceViewModel::platformIcon("linux"), QStringLiteral("desktop"));

    // "Enter new code" empties the code and passcode, opens the join form and tells the user;
    // nothing is sent.
    ShellBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    RecordingServer rec;
    QVERIFY(rec.start(bed.fx.clock, 200, "{}"));
    vm.setSessionFactory(rec.factory());
    int joinForm = 0;
    connect(&vm, &WorkspaceViewModel::joinFormRequested, [&]() { ++joinForm; });
    vm.forms()->setCode(QStringLiteral("123 456 789"));
    vm.forms()->setPasscode(QStringLiteral("123456"));
    vm.forms()->setGuest(QStringLiteral("Bea"));
    vm.openRecentConnection({{"id", "r1"}, {"mode", "code"}});
    QCOMPARE(joinForm, 1);
    QVERIFY(vm.forms()->code().isEmpty() && vm.forms()->passcode().isEmpty());
    QCOMPARE(vm.forms()->guest(), QStringLiteral("Bea"));
    QCOMPARE(bed.notices, QStringList{"Ask the host for a new session code and passcode."});
    vm.openRecentConnection({{"id", "r2"}, {"mode", "teleport"}});
    QCOMPARE(bed.notices.size(), 1);
    QCOMPARE(rec.raw.connections(), 0);
}

QTEST_GUILESS_MAIN(TstShellViewModel)
#include "tst_shell_view_model.moc"
