/*
 * Checks what saving the anytime-access settings does in three places: the server's log of
 * changes, the local agent and the device key. Each test builds its own PaneBed on one shared test
 * server, edits the pane, and lets the bed's save() run the event loop and answer the confirmation
 * the pane asks for. The edits stay pending in the pane until that save, so the tests compare
 * pane, agent and server log before and after it. Because the server outlives each bed, the log is
 * read through changes(), which keeps only the entries for that bed's device id.
 */
#include <QtTest>

#include "app/core/l10n/l10n.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace.h"
#include "app/host/unattended_agent.h"
#include "app/host/unattended_pane_model.h"
#include "app/shell/device_access.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/host/host_fixture.h"
#include "tests/support/server_with_accounts.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// A host session as the agent hands it over; the engine's own needs a viewer on the other end.
class HandedSession final : public UnattendedHostSession {
public:
    QCoro::Task<> attachUnattended(Json) override { co_return; }
    QCoro::Task<> share(QString, int, std::function<bool()>) override { co_return; }
    QCoro::Task<> setControl(bool) override { co_return; }
    // terminal_ is set before notify(), so a listener that asks terminal() or connected() during
    // the notification already sees the session as over.
    QCoro::Task<> end() override {
        terminal_ = true;
        ++ends;
        notify();
        co_return;
    }
    bool connected() const override { return !terminal_; }
    bool terminal() const override { return terminal_; }
    bool everConnected() const override { return true; }
    // Counts calls rather than recording a flag, so ending the same session twice would show as 2.
    int ends = 0;

private:
    bool terminal_ = false;
};

// One confirmation the pane asked for. The id has to go back to answerQuestion(); the spec carries
// the texts and flags the tests compare.
struct Question {
    int id;
    QVariantMap spec;
};

// This computer signed in against the test server, the real native host on the sim platform
// (the session bus's secret store keeps its device key), the agent on a fake clock, the page's
// anytime-access model and the pane over all three.
struct PaneBed {
    // The agent gets pointers to this fixture's clock and to prefs, and lambdas capture the bed
    // itself, so a bed must stay where it was built and outlive the agent.
    WorkspaceFixture fx;
    std::unique_ptr<KeyedHost> host;
    MemoryPreferences prefs;
    std::unique_ptr<UnattendedAgent> agent;
    std::unique_ptr<DeviceAccess> access;
    std::unique_ptr<UnattendedPaneModel> pane;
    // Owns the sessions the agent hands over. They stay here after they end, so a test may keep a
    // raw pointer until the bed is destroyed.
    std::vector<std::unique_ptr<UnattendedHostSession>> held;
    // Questions in the order asked. Entries are not removed when answered, so the size is a
    // running count that tests compare with an earlier one.
    QList<Question> questions;
    QString email;

    // Builds everything in order of dependency and answers false at the first step that fails.
    // Tests must check the result, since host, agent, access and pane are still null after an
    // early failure.
    bool start(const QString& base, ServerAccounts& accounts, Json extra = Json::object()) {
        email = accounts.create(std::move(extra));
        fx.make(base);
        // The order matters: signing in needs the email, and the device id is dereferenced below,
        // so a missing one has to stop the setup here.
        if (email.isEmpty() || !fx.signIn(email) || !fx.ws->deviceId())
            return false;
        host = std::make_unique<KeyedHost>();
        UnattendedAgent::Dependencies deps;
        deps.clock = &fx.clock;
        deps.preferences = &prefs;
        deps.makeSession = [](bool, bool) { return std::make_unique<HandedSession>(); };
        deps.listScreens = []() -> QCoro::Task<QList<HostDisplay>> {
            co_return QList<HostDisplay>{{QStringLiteral("1"), QStringLiteral("Screen 1")}};
        };
        // The third argument receives each session the agent hands over. Moving it into held keeps
        // it alive; otherwise it would be destroyed when the callback returned.
        agent = std::make_unique<UnattendedAgent>(
            *fx.ws->deviceId(), []() { return false; },
            [this](std::unique_ptr<UnattendedHostSession> s) { held.push_back(std::move(s)); },
            base, deps);
        access = std::make_unique<DeviceAccess>(*fx.ws, true);
        pane = std::make_unique<UnattendedPaneModel>(*fx.ws, *access, *agent);
        // The media bridge's screen list needs its engine; the sim platform has one display.
        pane->setScreenLister([]() -> QCoro::Task<QList<HostDisplay>> {
            co_return QList<HostDisplay>{{QStringLiteral("1"), QStringLiteral("Screen 1")}};
        });
        // No receiver object is given, so the connection lasts as long as the pane. The destructor
        // therefore drops the pane first, while the list this lambda writes to still exists.
        QObject::connect(pane.get(), &UnattendedPaneModel::questionRequested,
                         [this](int id, const QVariantMap& spec) {
                             questions.append({id, spec});
                         });
        // loaded() is read only after the load has settled, because && evaluates its left side
        // first.
        return settle(access->load()) && pane->loaded();
    }
    // Answers only whether the task finished in time. Whether it worked has to be read from the
    // pane, for example from errorText().
    template <typename T>
    bool settle(QCoro::Task<T> task) {
        return fx.await(std::move(task)).isReady();
    }
    // Runs a save, answering its one question (when it asks one) with the answer.
    bool save(std::optional<bool> answer = std::nullopt) {
        // Counted before the save starts, because the pane could ask while startTask() is still
        // running. A count taken afterwards would include that question and the wait below would
        // look for another one.
        const int asked = int(questions.size());
        Future<void> saving = startTask(pane->save());
        if (answer) {
            // A refused save finishes without asking, so the wait also ends when the future is
            // ready. The size is then checked again, since there may be nothing to answer.
            if (!until([&]() { return questions.size() > asked || saving.isReady(); }))
                return false;
            if (questions.size() > asked)
                pane->answerQuestion(questions.last().id, *answer);
        }
        // True means finished, not succeeded. Called without an answer, a save that waits on a
        // question runs into the 20 s limit and gives false, so save() also shows that nothing
        // held it up.
        return until([&]() { return saving.isReady() && !pane->busy(); }, 20000);
    }
    QString deviceId() const { return fx.ws->deviceId().value_or(QString()); }
    // Takes things down from the user to the used: the pane refers to the workspace, access and
    // agent, so it goes first, and the workspace is disposed last. The checks for null cover a bed
    // whose start() gave up early.
    ~PaneBed() {
        pane.reset();
        if (access)
            access->dispose();
        if (agent)
            agent->dispose();
        held.clear();
        agent.reset();
        host.reset();
        if (fx.ws)
            fx.ws->dispose();
    }
};

}  // namespace

// Qt Test runs initTestCase() once before the others and calls refusedBeforeAnyQuestion() once for
// each row of its _data slot. server_ therefore starts once and keeps its accounts and log from
// test to test.
class TstUnattendedPane : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refusedBeforeAnyQuestion_data();
    void refusedBeforeAnyQuestion();
    void turningOnRegistersTheKey();
    void screenOnlySaveAsksNothing();
    void offKeepsScreensAndDeletesTheKey();
    void editsSurviveAgentNotifications();
    void turningOffEndsHandedSessions();
    void failedPutChangesNothingLocal();
    void serviceModeSavesOnlySwitches();
    void clipboardOnlyWithControl();
    void peopleAndAdding();

private:
    // The server's settings and grant changes on this device's paths, in order.
    QList<Json> changes(const QString& deviceId) const {
        // The log covers the whole server, so entries are kept only if their path contains this
        // device's id. That also takes in the longer grant paths below it.
        QList<Json> out;
        const HookAnswer a = callServer(server_.base(), "GET", "/__test/unattended/changes");
        if (const Json* list = getArray(a.body, "changes"))
            for (const Json& c : *list)
                if (getString(c, "path").value_or(QString()).contains(deviceId))
                    out.append(c);
        return out;
    }
    ServerWithAccounts server_;
};

void TstUnattendedPane::initTestCase() {
    // When this fails, Qt Test skips the test functions, and the server's own error output becomes
    // the failure message.
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
}

void TstUnattendedPane::refusedBeforeAnyQuestion_data() {
    QTest::addColumn<bool>("screenAllowed");
    QTest::addColumn<bool>("inputAllowed");
    QTest::addColumn<bool>("control");
    QTest::addColumn<bool>("oneScreen");
    QTest::addColumn<QString>("error");
    // Each refused row has a single thing wrong, so the error text shows which rule stopped it.
    // The last row differs from the second only in control being off, which makes the missing
    // input permission irrelevant.
    QTest::newRow("one screen, none chosen")
        << true << true << false << true << "Choose which screen to share first.";
    QTest::newRow("control without input permission")
        << true << false << true << false
        << "Allow control for Kelvo in your system settings first.";
    QTest::newRow("no screen permission")
        << false << true << false << false
        << "Allow screen sharing for Kelvo in your system settings first.";
    QTest::newRow("no input permission, control off: saved")
        << true << false << false << false << "";
}

void TstUnattendedPane::refusedBeforeAnyQuestion() {
    QFETCH(bool, screenAllowed);
    QFETCH(bool, inputAllowed);
    QFETCH(bool, control);
    QFETCH(bool, oneScreen);
    QFETCH(QString, error);
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    // Choosing one screen makes the pane fetch the screen list, and it is busy meanwhile. The list
    // then holds one display, but it is not selected by itself, which is what the first row relies
    // on.
    if (oneScreen) {
        pane.setScope(ScreenScope::One);
        QVERIFY(until([&]() { return !pane.busy(); }));
        QVERIFY2(pane.screens().size() == 1, qPrintable(pane.errorText()));
    }
    // Set after start(), so the row's values are what the save meets. Input permission is two
    // flags here, and both follow the one column.
    bed.host->permissions->screen = screenAllowed;
    bed.host->permissions->trusted = inputAllowed;
    bed.host->permissions->eventPosting = inputAllowed;
    pane.setEnabled(true);
    pane.setControl(control);
    // This holds for the refused rows too: save() returns true once the future settles, and the
    // refusal shows only in errorText().
    QVERIFY(bed.save(true));
    QCOMPARE(pane.errorText(), error);
    // A refusal must leave no trace: no question, no request to the server, the agent still off.
    // The edits stay unsaved so the user can correct them and save again.
    if (!error.isEmpty()) {
        QVERIFY(bed.questions.isEmpty());
        QVERIFY(changes(bed.deviceId()).isEmpty());
        QVERIFY(!bed.agent->enabled());
        QVERIFY(pane.unsaved());
    } else {
        QCOMPARE(bed.questions.size(), 1);
        QVERIFY(bed.agent->enabled());
        QVERIFY(!pane.unsaved());
    }
}

void TstUnattendedPane::turningOnRegistersTheKey() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    QVERIFY(!pane.enabled());
    pane.setEnabled(true);
    QVERIFY(pane.unsaved());
    QVERIFY(bed.save(true));
    QCOMPARE(pane.errorText(), QString());
    QCOMPARE(bed.questions.size(), 1);
    const QVariantMap spec = bed.questions[0].spec;
    QCOMPARE(spec.value("title").toString(), QStringLiteral("Turn on anytime access?"));
    QCOMPARE(spec.value("confirmLabel").toString(), QStringLiteral("Turn on"));
    // Only the closing paragraph is compared, the one that depends on the screen scope, which this
    // test leaves at its starting value.
    QVERIFY(spec.value("message").toString().endsWith(
        QStringLiteral("\n\nStarts on the primary screen. Helpers can switch between connected "
                       "screens during a session.")));
    const QList<Json> log = changes(bed.deviceId());
    QCOMPARE(log.size(), 1);
    const Json body = log[0]["body"];
    QCOMPARE(getBool(body, "enabled"), std::optional<bool>(true));
    // Asking the host for a key makes a new one when none is stored, so equality shows that the
    // key sent to the server is the one the save left in the store.
    QCOMPARE(body["publicKey"], bed.host->publicKey(bed.deviceId()));
    QVERIFY(bed.agent->enabled());
    // No single screen was chosen, so there is no approved map yet. screenOnlySaveAsksNothing()
    // starts from the same state and then gets one.
    QVERIFY(!bed.agent->approved());
    // The reload after the save read the server's record back.
    QVERIFY(pane.loaded());
    QVERIFY(pane.enabled());
    QVERIFY(!pane.unsaved());
}

void TstUnattendedPane::screenOnlySaveAsksNothing() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    pane.setEnabled(true);
    QVERIFY(bed.save(true));
    QCOMPARE(bed.questions.size(), 1);
    const UnattendedAgent::Approved before = bed.agent->approved();
    // Only the screen changes: nothing asked, the key sent again, a new approved map.
    pane.setScope(ScreenScope::One);
    // Waits for the list as well as for idle, because the next line picks a display by its id from
    // that list.
    QVERIFY(until([&]() { return !pane.busy() && !pane.screens().isEmpty(); }));
    pane.setDisplay(QStringLiteral("1"));
    QVERIFY(pane.unsaved());
    QVERIFY(bed.save());
    QCOMPARE(pane.errorText(), QString());
    QCOMPARE(bed.questions.size(), 1);
    const QList<Json> log = changes(bed.deviceId());
    // Entry 0 is the turn-on and entry 1 the screen change. Both must carry the same key, so
    // saving again does not replace it.
    QCOMPARE(log.size(), 2);
    QVERIFY(log[1]["body"].contains("publicKey"));
    QCOMPARE(log[1]["body"]["publicKey"], log[0]["body"]["publicKey"]);
    QVERIFY(bed.agent->approved());
    QVERIFY(bed.agent->approved() != before);
    QCOMPARE(bed.agent->approved()->keys(), QStringList{"1"});
    QCOMPARE(bed.agent->display(), std::optional<QString>("1"));
    QCOMPARE(pane.scope(), ScreenScope::One);
    QVERIFY(!pane.unsaved());
}

void TstUnattendedPane::offKeepsScreensAndDeletesTheKey() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    pane.setEnabled(true);
    pane.setScope(ScreenScope::One);
    QVERIFY(until([&]() { return !pane.busy(); }));
    pane.setDisplay(QStringLiteral("1"));
    QVERIFY(bed.save(true));
    QCOMPARE(pane.errorText(), QString());
    // Read while access is on, to be compared with the key handed out after the turn-off.
    const Json key = bed.host->publicKey(bed.deviceId());
    QVERIFY(key.is_object());
    const UnattendedAgent::Approved screens = bed.agent->approved();
    QVERIFY(screens);

    pane.setEnabled(false);
    QVERIFY(bed.save(true));
    QCOMPARE(pane.errorText(), QString());
    QCOMPARE(bed.questions.size(), 2);
    QCOMPARE(bed.questions[1].spec.value("title").toString(),
             QStringLiteral("Turn off anytime access?"));
    QCOMPARE(bed.questions[1].spec.value("destructive").toBool(), true);
    const QList<Json> log = changes(bed.deviceId());
    QCOMPARE(getBool(log.last()["body"], "enabled"), std::optional<bool>(false));
    QVERIFY(!log.last()["body"].contains("publicKey"));
    // The agent is off but keeps its screens for a later turn-on.
    QVERIFY(!bed.agent->enabled());
    QVERIFY(bed.agent->approved());
    QCOMPARE(*bed.agent->approved(), *screens);
    QCOMPARE(bed.agent->display(), std::optional<QString>("1"));
    // The key is gone from the secret store: asking for one makes a new key.
    const Json after = bed.host->publicKey(bed.deviceId());
    QVERIFY(after.is_object());
    QVERIFY(after != key);
}

void TstUnattendedPane::editsSurviveAgentNotifications() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    pane.setEnabled(true);
    QVERIFY(bed.save(true));
    pane.setControl(true);
    pane.setLockOnEnd(false);
    QVERIFY(pane.unsaved());
    // The agent's polls every 10 s and a reload of the model while edits wait.
    bed.fx.clock.advance(UnattendedAgent::kPollIntervalMs);
    bed.agent->notify();
    QVERIFY(bed.settle(bed.access->load()));
    QVERIFY(pane.control());
    QVERIFY(!pane.lockOnEnd());
    QVERIFY(pane.unsaved());
    // The reload after a save re-reads everything.
    QVERIFY(bed.save());
    QCOMPARE(pane.errorText(), QString());
    QVERIFY(pane.control());
    QVERIFY(!bed.agent->lockOnEnd());
    QVERIFY(!pane.unsaved());
}

void TstUnattendedPane::turningOffEndsHandedSessions() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    pane.setEnabled(true);
    QVERIFY(bed.save(true));
    QVERIFY(bed.agent->enabled());
    // A viewer's request; the agent accepts it and hands the session over.
    QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/request",
                        Json{{"deviceId", toStd(bed.deviceId())}, {"kind", "connect"}})
                 .status,
             200);
    // The poll is run directly instead of waiting for its interval. The handover may come later
    // than the poll's end, hence the second wait.
    QVERIFY(bed.settle(bed.agent->poll()));
    QVERIFY(until([&]() { return !bed.held.empty(); }, 15000));
    // The cast holds because the bed's makeSession builds nothing but HandedSession. held still
    // owns the object, so it can be inspected after it has ended.
    auto* live = static_cast<HandedSession*>(bed.held.front().get());
    QVERIFY(!live->terminal());

    pane.setEnabled(false);
    const int asked = int(bed.questions.size());
    Future<void> saving = startTask(pane.save());
    QVERIFY(until([&]() { return bed.questions.size() > asked; }));
    pane.answerQuestion(bed.questions.last().id, true);
    // Waits for the save's future alone, not for busy() to clear as bed.save() does, so a session
    // that ended only after the save would be noticed.
    QVERIFY(until([&]() { return saving.isReady(); }, 20000));
    // The connection ended before the save was done.
    QVERIFY(live->terminal());
    QCOMPARE(live->ends, 1);
    QCOMPARE(pane.errorText(), QString());
}

void TstUnattendedPane::failedPutChangesNothingLocal() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    // Set up after start(), so the pane's first load is not affected. The path holds this device's
    // id, which leaves the other tests' devices alone.
    QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/fail",
                        Json{{"path", toStd("/api/unattended/" + bed.deviceId())}, {"status", 503}})
                 .status,
             200);
    pane.setEnabled(true);
    QVERIFY(bed.save(true));
    // The question was answered with yes and only then did the server refuse. The agent may be
    // switched on only after the server accepts, while the pane keeps the edit for another try.
    QVERIFY(!pane.errorText().isEmpty());
    QVERIFY(!bed.agent->enabled());
    QVERIFY(pane.enabled());
    QVERIFY(pane.unsaved());
}

void TstUnattendedPane::serviceModeSavesOnlySwitches() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    // The server's record of this computer says it runs as a system service.
    QCOMPARE(callServer(server_.base(), "POST", "/__test/unattended/seed",
                        Json{{"workspaceId", toStd(bed.fx.ws->workspaceId().value_or(QString()))},
                             {"hosts", Json::array({Json{{"device", toStd(bed.deviceId())},
                                                         {"enabled", 1},
                                                         {"control", 1},
                                                         {"reboot", 1},
                                                         {"mode", "service"}}})}})
                 .status,
             200);
    // The pane loaded during start(), before the record was seeded, so it has to read the server
    // again to learn of service mode.
    QVERIFY(bed.settle(bed.pane->reload()));
    UnattendedPaneModel& pane = *bed.pane;
    QVERIFY(pane.loaded());
    QVERIFY(pane.serviceMode());
    QVERIFY(pane.enabled());
    QVERIFY(pane.control());
    const Json key = bed.host->publicKey(bed.deviceId());
    const bool lock = bed.agent->lockOnEnd();
    pane.setLockOnEnd(!lock);  // not a setting in service mode
    QVERIFY(!pane.unsaved());
    pane.setEnabled(false);
    QVERIFY(bed.save(true));
    QCOMPARE(pane.errorText(), QString());
    const QList<Json> log = changes(bed.deviceId());
    QCOMPARE(log.size(), 1);
    // Compared as a whole, so an extra field such as publicKey would fail. Control and reboot go
    // along unchanged from the seeded record, though only enabled was edited.
    QCOMPARE(log[0]["body"], (Json{{"enabled", false}, {"control", true}, {"reboot", true}}));
    QVERIFY(!bed.agent->enabled());
    QCOMPARE(bed.agent->lockOnEnd(), lock);
    // Never deletes the device key.
    QCOMPARE(bed.host->publicKey(bed.deviceId()), key);
    // Its subtitle names no platform.
    QCOMPARE(
        l10nFor(false).uaServiceMode(),
        QStringLiteral("Set up as a system service, so it also works before anyone signs in."));
}

void TstUnattendedPane::clipboardOnlyWithControl() {
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts));
    UnattendedPaneModel& pane = *bed.pane;
    pane.setEnabled(true);
    // With control off the setting is neither shown nor saved to the agent. It is set again below
    // once control is on, so the second half does not depend on what became of this first edit.
    pane.setClipboard(true);
    QVERIFY(!pane.clipboardShown());
    QVERIFY(bed.save(true));
    QVERIFY(!bed.agent->clipboard());
    pane.setControl(true);
    pane.setClipboard(true);
    QVERIFY(pane.clipboardShown());
    QVERIFY(bed.save());
    QVERIFY(bed.agent->clipboard());
}

void TstUnattendedPane::peopleAndAdding() {
    // The server remembers workspaces between runs of this function, so each run gets its own
    // name, starting with pane-team-1.
    static int n = 0;
    const QString workspace = QStringLiteral("pane-team-%1").arg(++n);
    Json team{{"workspaces", Json::array({Json{{"id", toStd(workspace)}, {"role", "owner"}}})}};
    Json other{
        {"name", "Basma"},
        {"workspaces", Json::array({Json{{"id", toStd(workspace)}, {"role", "technician"}}})}};
    Json answer;
    // The second member is created before the bed starts, so the pane's first load already finds
    // someone to add. The answer supplies the id used in the grant's path.
    QVERIFY(!server_.accounts.create(other, &answer).isEmpty());
    const QString basma = getString(answer, "id").value_or(QString());
    PaneBed bed;
    QVERIFY(bed.start(server_.base(), server_.accounts, team));
    UnattendedPaneModel& pane = *bed.pane;
    QVERIFY(pane.canAddPerson());
    QCOMPARE(pane.preselectedMember(), basma);
    QVERIFY(pane.people().isEmpty());
    QVERIFY(bed.settle(pane.addPerson(basma, true)));
    QCOMPARE(pane.errorText(), QString());
    const QList<Json> log = changes(bed.deviceId());
    QCOMPARE(log.size(), 1);
    QCOMPARE(getString(log[0], "method"), QStringLiteral("PUT"));
    // The path can be dereferenced because changes() keeps only entries whose path contains the
    // device id.
    QVERIFY(getString(log[0], "path")->endsWith("/grants/" + basma));
    QCOMPARE(log[0]["body"], (Json{{"control", true}, {"reboot", false}, {"days", 30}}));
    const QVariantList people = pane.people();
    QCOMPARE(people.size(), 1);
    QCOMPARE(people[0].toMap().value("name").toString(), QStringLiteral("Basma"));
    QVERIFY(people[0].toMap().value("subtitle").toString().startsWith("Can control · until "));
    // Removing asks first; Cancel sends nothing.
    Future<void> removing = startTask(pane.removePerson(basma, "Basma"));
    QVERIFY(until([&]() { return !bed.questions.isEmpty(); }));
    QCOMPARE(bed.questions.last().spec.value("destructive").toBool(), true);
    pane.answerQuestion(bed.questions.last().id, false);
    QVERIFY(until([&]() { return removing.isReady(); }));
    QCOMPARE(changes(bed.deviceId()).size(), 1);
    removing = startTask(pane.removePerson(basma, "Basma"));
    QVERIFY(until([&]() { return bed.questions.size() == 2; }));
    pane.answerQuestion(bed.questions.last().id, true);
    QVERIFY(until([&]() { return removing.isReady() && !pane.busy(); }));
    QCOMPARE(changes(bed.deviceId()).size(), 2);
    QVERIFY(pane.people().isEmpty());
}

QTEST_GUILESS_MAIN(TstUnattendedPane)
#include "tst_unattended_pane.moc"
