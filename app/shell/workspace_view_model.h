#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QJSValue>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/kelvo_app_state.h"
#include "app/core/state/workspace.h"
#include "app/session/remote_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/shell/home_forms.h"
#include "app/shell/shell_pages.h"
#include "app/shell/shell_tools.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class KelvoAppState;
class RemoteSession;
class RemoteSessionShellView;
class SessionViewState;
class SignInDialogs;
class ShareAskInbox;
class UnattendedAgent;
class UnattendedHostSession;
class Workspace;

// The main shell's state: what fills the window, the one session it holds, the host services of
// this device, the home page's forms and every launch and close. The view lays it out; questions
// to the user go out as dialogRequested and come back through answerDialog, so every rule here
// runs the same with a window and without one.
class WorkspaceViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::KelvoAppState* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(kelvo::app::Workspace* workspace READ workspace NOTIFY appChanged)
    Q_PROPERTY(kelvo::app::HomeForms* forms READ forms CONSTANT)
    Q_PROPERTY(QString fill READ fill NOTIFY changed)
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session NOTIFY changed)
    Q_PROPERTY(int sessionViewKey READ sessionViewKey NOTIFY changed)
    Q_PROPERTY(bool appFullscreen READ appFullscreen NOTIFY changed)
    Q_PROPERTY(bool signInOpen READ signInOpen NOTIFY changed)
    Q_PROPERTY(int pageIndex READ pageIndex WRITE setPageIndex NOTIFY changed)
    Q_PROPERTY(int shownPage READ shownPage NOTIFY changed)
    Q_PROPERTY(QString pageComponent READ pageComponent NOTIFY changed)
    Q_PROPERTY(QVariantList navigation READ navigation NOTIFY changed)
    Q_PROPERTY(int navigationPosition READ navigationPosition NOTIFY changed)
    Q_PROPERTY(bool hasWorkspaceList READ hasWorkspaceList NOTIFY changed)
    Q_PROPERTY(bool hasTools READ hasTools NOTIFY changed)
    Q_PROPERTY(bool hasDevicesPage READ hasDevicesPage NOTIFY changed)
    Q_PROPERTY(QString startupBanner READ startupBanner NOTIFY changed)
    Q_PROPERTY(QString twoStepBanner READ twoStepBanner NOTIFY changed)
    Q_PROPERTY(QString openSessionBanner READ openSessionBanner NOTIFY changed)
    Q_PROPERTY(bool openSessionCanReconnect READ openSessionCanReconnect NOTIFY changed)
    Q_PROPERTY(QString userName READ userName NOTIFY changed)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY changed)
    Q_PROPERTY(QString workspaceId READ workspaceIdText NOTIFY changed)
    Q_PROPERTY(QVariantList recentRows READ recentRows NOTIFY changed)
    Q_PROPERTY(QString devicesLine READ devicesLine NOTIFY changed)
    Q_PROPERTY(bool showDevicesShortcut READ showDevicesShortcut NOTIFY changed)
    Q_PROPERTY(QString guestHint READ guestHint NOTIFY changed)
    Q_PROPERTY(QString teamName READ teamName NOTIFY changed)
    Q_PROPERTY(bool teamButtonEnabled READ teamButtonEnabled NOTIFY changed)
    Q_PROPERTY(kelvo::app::ShellTools* tools READ tools CONSTANT)

public:
    // How a session is made (tests give the clock); the default is a RemoteSession on the
    // workspace's server client and clock.
    using SessionFactory = std::function<std::unique_ptr<RemoteSession>(bool isHost)>;
    using AgentFactory = std::function<std::unique_ptr<UnattendedAgent>(
        QString deviceId, std::function<bool()> isBusy,
        std::function<void(std::unique_ptr<UnattendedHostSession>)> onSession, QString base)>;

    explicit WorkspaceViewModel(QObject* parent = nullptr);
    // Without a root state (tests): the shell of this workspace.
    explicit WorkspaceViewModel(Workspace& workspace, QObject* parent = nullptr);
    ~WorkspaceViewModel() override;

    KelvoAppState* app() const { return app_; }
    void setApp(KelvoAppState* app);
    Workspace* workspace() const { return ws_; }
    HomeForms* forms() const { return forms_.get(); }
    void setSessionFactory(SessionFactory factory) { makeSession_ = std::move(factory); }
    void setAgentFactory(AgentFactory factory) { makeAgent_ = std::move(factory); }
    // The sign-in dialogs when there is no root state (tests); not owned.
    void setSignInDialogs(SignInDialogs* dialogs) { signInDialogs_ = dialogs; }

    // --- what fills the window ---
    // "loading", "onboarding", "session" or "pages".
    const QString& fill() const { return fill_; }
    RemoteSession* session() const;
    bool holdsSession() const;
    UnattendedHostSession* agentSession() const { return agentSession_.get(); }
    int sessionViewKey() const { return sessionViewKey_; }
    bool appFullscreen() const { return appFullscreen_; }
    bool signInOpen() const { return signInOpen_; }
    bool pendingSupport() const { return pendingSupport_; }
    int pageIndex() const;
    void setPageIndex(int index);
    // The page the frame shows: the page index when a page is registered for it, else Home.
    int shownPage() const;
    QString pageComponent() const;
    QVariantList navigation() const;
    QList<ShellNavEntry> navigationEntries() const;
    // The selected position in the navigation; 0 (Home) when the page is not listed.
    int navigationPosition() const;
    bool hasWorkspaceList() const;
    bool hasTools() const;
    bool hasDevicesPage() const;

    // --- banners (empty: not shown) ---
    QString startupBanner() const;
    QString twoStepBanner() const;
    QString openSessionBanner() const;
    bool openSessionCanReconnect() const;
    QString userName() const;
    QString userEmail() const;
    QString workspaceIdText() const;
    QString teamName() const;
    bool teamButtonEnabled() const;
    Q_INVOKABLE void dismissStartupError();
    Q_INVOKABLE void later();
    Q_INVOKABLE void setUpTwoStep();
    Q_INVOKABLE void endOpenSession();
    Q_INVOKABLE void reconnectOpenSession();

    // --- the home page ---
    // One map per recent connection: id, title, date, preview (empty without one), previewImage
    // (a data address), hasDevice, icon, online, action (empty: no action for that mode), record.
    QVariantList recentRows() const;
    static QString recentActionLabel(const QString& mode, bool arabic);
    static QString platformIcon(const QString& platform);
    // "3 of 5 online"; empty when the shortcut is not shown.
    QString devicesLine() const;
    bool showDevicesShortcut() const;
    // The explanation under the join form's name field.
    QString guestHint() const;
    Q_INVOKABLE void openRecentConnection(const QVariantMap& record);

    // --- the shell's operations ---
    Q_INVOKABLE void notice(const QString& text);
    QCoro::Task<bool> action(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> authDialog(bool registerStep = false);
    Q_INVOKABLE void openAuthDialog(bool registerStep = false);
    QCoro::Task<> openDevices();
    Q_INVOKABLE void openDevicesPage();
    QCoro::Task<> showWorkspaceTools(std::function<void()> joinAction);
    Q_INVOKABLE void openTools(const QJSValue& joinAction);
    Q_INVOKABLE void showWorkspaces();
    QCoro::Task<> signOut();
    Q_INVOKABLE void requestSignOut();
    // The account menu's choice: only "logout" signs out.
    Q_INVOKABLE void accountMenu(const QString& value);
    Q_INVOKABLE void switchTheme();
    Q_INVOKABLE void switchLanguage();

    // --- launching and closing ---
    QCoro::Task<> startHost();
    QCoro::Task<> joinSession();
    QCoro::Task<> getHelp(bool validate = true);
    QCoro::Task<> startSupport();
    QCoro::Task<> reconnect(Json recentConnection);
    QCoro::Task<> closeSession();
    QCoro::Task<> backFromSession();
    Q_INVOKABLE void share() { startHost(); }
    Q_INVOKABLE void join() { joinSession(); }
    Q_INVOKABLE void help(bool validate = true) { getHelp(validate); }
    Q_INVOKABLE void giveHelp() { startSupport(); }
    Q_INVOKABLE void reconnectTo(const QVariantMap& recentConnection);
    Q_INVOKABLE void close() { closeSession(); }
    // The back request (Escape not taken by the focused item, the mouse's back button): true
    // when the shell consumed it.
    Q_INVOKABLE bool back();
    // The devices page's two callbacks.
    Q_INVOKABLE bool sessionActive() const { return holdsSession(); }
    void takeSession(std::unique_ptr<RemoteSession> session);
    // The session screen's state, given as the screen is made: the shell hands it its inputs
    // (close step, full-screen report, the session defaults and their setters).
    Q_INVOKABLE void bindSessionView(kelvo::app::SessionViewState* state);
    void setAppFullscreen(bool on);

    // --- host services ---
    void syncHostAgent();
    void syncShareAsks();
    UnattendedAgent* agent() const { return agent_.get(); }
    ShareAskInbox* inbox() const { return inbox_.get(); }
    const std::optional<QString>& agentKey() const { return agentKey_; }
    const std::optional<QString>& inboxKey() const { return inboxKey_; }
    bool busyForServices() const;
    QCoro::Task<std::optional<bool>> askToShareDialog(QVariantMap ask, Future<void> closed);
    void takeAgentSession(std::unique_ptr<UnattendedHostSession> session);
    void takeInboxSession(std::unique_ptr<RemoteSession> session);

    // --- questions on screen ---
    // kind: "confirm" (signOut), "sheet" (back during a session), "recording", "files",
    // "shareAsk"; spec: title, message, confirmLabel, cancelLabel, destructive.
    Q_INVOKABLE void answerDialog(int id, const QVariant& answer);
    int openDialogs() const { return int(dialogs_.size()); }

    // The workspace list ("workspaces" opener); refuses during a session. Its answer: an id
    // switches there, an empty one joins a workspace.
    QCoro::Task<> showWorkspaceList();
    // Switches through `action`, the refusal told with `workspaceError`; the home page's fields
    // are emptied whenever the workspace is the requested one afterwards.
    QCoro::Task<> selectWorkspace(QString id);
    // The invite-code dialog ("joinWorkspace" opener); joined, the notice and the switch.
    QCoro::Task<> joinWorkspace();
    // Where the tool dialogs show (the openers' host).
    ShellTools* tools() const { return tools_; }

signals:
    void appChanged();
    void changed();
    void noticeRequested(const QString& text);
    void dialogRequested(int id, const QString& kind, const QVariantMap& spec);
    void dialogWithdrawn(int id);
    // The home page's join form should open and scroll into view.
    void joinFormRequested();

private:
    void attach(Workspace* workspace);
    void rebuild();
    void evaluate();
    void hold(std::unique_ptr<RemoteSession> session);
    void releaseHeld();
    void watchAgentSession();
    bool arabic() const;
    std::optional<QString> accountName() const;
    Json openSessionRow() const;
    Json recentConnectionFor(const QString& id) const;
    QCoro::Task<> launch(bool isHost, std::function<QCoro::Task<>(RemoteSession&)> start,
                         std::function<void()> onSuccess);
    QCoro::Task<> runStartSupport();
    QCoro::Task<> reconnectSteps(Json connection);
    Future<std::optional<bool>> ask(const QString& kind, QVariantMap spec);
    void withdraw(int id);
    std::unique_ptr<RemoteSession> newSession(bool isHost);
    std::unique_ptr<UnattendedAgent> newAgent(const QString& deviceId);
    void discard(std::unique_ptr<RemoteSession> session);
    void teardown();

    LifetimeGuard life_;
    QPointer<KelvoAppState> app_;
    SignInDialogs* signInDialogs_ = nullptr;
    Workspace* ws_ = nullptr;
    QMetaObject::Connection wsListener_;
    std::unique_ptr<HomeForms> forms_;
    ShellTools* tools_ = nullptr;
    SessionFactory makeSession_;
    AgentFactory makeAgent_;

    // The one held session: a RemoteSession of the shell's own, or an anytime-access host session
    // of the agent (which owns its RemoteSession).
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<UnattendedHostSession> agentSession_;
    QPointer<RemoteSessionShellView> shellView_;
    quint64 heldGeneration_ = 0;
    QMetaObject::Connection agentSessionListener_;
    Timer agentClose_;

    std::unique_ptr<UnattendedAgent> agent_;
    std::optional<QString> agentKey_;
    std::unique_ptr<ShareAskInbox> inbox_;
    std::optional<QString> inboxKey_;

    QString fill_ = QStringLiteral("loading");
    int sessionViewKey_ = 1;
    const void* keyedSession_ = nullptr;
    bool appFullscreen_ = false;
    bool pendingSupport_ = false;
    bool signInOpen_ = false;
    Timer afterFrameSupport_;
    QPointer<SessionViewState> sessionView_;

    int nextDialog_ = 1;
    QHash<int, Promise<std::optional<bool>>> dialogs_;
};

}  // namespace kelvo::app
