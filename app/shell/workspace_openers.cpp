// The shell's operations: the notices, the sign-in dialog and the openers of the devices, tools
// and workspace pages, signing out, the theme and the language.
#include "app/shell/workspace_view_model.h"

#include <QDesktopServices>
#include <QJSValue>
#include <QUrl>

#include "app/account/app_lock.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/preferences.h"
#include "app/core/state/sign_in_dialogs.h"
#include "app/core/state/workspace.h"
#include "app/host/host_shell.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/host/share_asks.h"
#include "app/host/unattended_agent.h"
#include "app/host/unattended_requests.h"
#include "app/session/remote_session.h"
#include "app/session/remote_viewer_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_transfers.h"
#include "app/shell/workspace_error.h"

namespace kelvo::app {

// --- the shell's operations ---

void WorkspaceViewModel::notice(const QString& text) {
    // Tested on `life_` directly, so that callers resuming late show nothing. The text passes
    // through `errorText` in the current language before it reaches the screen.
    if (life_.ended() || text.isEmpty())
        return;
    emit noticeRequested(errorText(text, arabic()));
}

// Runs an operation through `Workspace::run` and shows the workspace's last error as a notice when
// it fails. The result is true on success and false on failure or without a workspace, so callers
// that start it without awaiting still get their failure shown.
QCoro::Task<bool> WorkspaceViewModel::action(std::function<QCoro::Task<>()> operation) {
    auto token = life_.token();
    if (!ws_)
        co_return false;
    Workspace* ws = ws_;
    auto running = ws->run(std::move(operation));
    const bool ok = co_await std::move(running);
    // The result is a local, so it can still be returned after the view model has ended; the error
    // notice is skipped then.
    if (!token)
        co_return ok;
    if (!ok && ws_->lastError())
        notice(*ws_->lastError());
    co_return ok;
}

QCoro::Task<> WorkspaceViewModel::authDialog(bool registerStep) {
    auto token = life_.token();
    // Dialogs given directly win over those of the app state.
    SignInDialogs* dialogs =
        signInDialogs_ ? signInDialogs_ : app_ ? app_->signInDialogs() : nullptr;
    // One sign-in dialog at a time: a second call completes at once and does not wait for the
    // first, so its caller must check `signedIn` itself, as `openDevices` does.
    if (signInOpen_ || !dialogs)
        co_return;
    signInOpen_ = true;
    emit changed();
    auto awaited1 = dialogs->authDialog(registerStep);
    co_await std::move(awaited1);
    if (!token)
        co_return;
    signInOpen_ = false;
    // Signing in can change what fills the window, so the state is worked out again and not merely
    // announced.
    rebuild();
}

void WorkspaceViewModel::openAuthDialog(bool registerStep) {
    authDialog(registerStep);
}

QCoro::Task<> WorkspaceViewModel::openDevices() {
    auto token = life_.token();
    if (!ws_)
        co_return;
    if (!ws_->signedIn()) {
        auto awaited2 = authDialog(false);
        co_await std::move(awaited2);
        if (!token)
            co_return;
    }
    // Checked again after the dialog, which may have been cancelled. A session that began
    // meanwhile keeps the window, and the page stays as it was.
    if (ws_->signedIn() && !holdsSession())
        setPageIndex(shell_page::kDevices);
}

void WorkspaceViewModel::openDevicesPage() {
    openDevices();
}

// Opens the palette, waits for the chosen tool and carries it out. `joinAction` belongs to the
// caller's page and may be empty; it runs when the choice maps to the join form.
QCoro::Task<> WorkspaceViewModel::showWorkspaceTools(std::function<void()> joinAction) {
    auto token = life_.token();
    if (!ws_ || !hasTools())
        co_return;
    auto opener = ShellOpeners::instance().get(QStringLiteral("tools"));
    auto awaited3 = opener(*ws_);
    const QString tool = co_await std::move(awaited3);
    // An empty answer is a closed palette. A session that started while it was open takes
    // precedence, and the choice is dropped.
    if (!token || tool.isEmpty() || holdsSession())
        co_return;
    // Read after the palette has closed, so the choice is judged by the role and sign-in of this
    // moment.
    ToolContext context;
    context.signedIn = ws_->signedIn();
    context.viewer = ws_->role() == QLatin1String("viewer");
    context.canOpenTeam = ws_->canOpenTeam();
    switch (toolAction(tool, context)) {
    case ToolAction::None:
        break;
    case ToolAction::JoinForm:
        if (joinAction)
            joinAction();
        break;
    case ToolAction::Devices:
        co_await openDevices();
        break;
    case ToolAction::Sessions:
        setPageIndex(shell_page::kSessions);
        break;
    case ToolAction::Workspaces:
        co_await showWorkspaceList();
        break;
    case ToolAction::Team:
        setPageIndex(shell_page::kTeam);
        break;
    case ToolAction::Downloads: {
        const QUrl address(downloadsAddress(ws_->api().base(), arabic()));
        // The browser call reports failure by its result; the token is tested before the notice
        // reads the language from this object.
        if (!QDesktopServices::openUrl(address) && token)
            notice(l10nFor(arabic()).shellPageCouldNotOpen());
        break;
    }
    case ToolAction::Dialog:
        // A tool without a registered opener does nothing. Otherwise its dialog is awaited and its
        // answer ignored.
        if (ShellOpeners::instance().has(tool)) {
            auto dialog = ShellOpeners::instance().get(tool);
            auto awaited4 = dialog(*ws_);
            co_await std::move(awaited4);
        }
        break;
    }
}

void WorkspaceViewModel::openTools(const QJSValue& joinAction) {
    // Copied into the callback, which runs after the palette closes, when the caller's reference
    // may no longer be valid.
    QJSValue join = joinAction;
    showWorkspaceTools([join]() mutable {
        if (join.isCallable())
            join.call();
    });
}

void WorkspaceViewModel::showWorkspaces() {
    showWorkspaceList();
}

QCoro::Task<> WorkspaceViewModel::showWorkspaceList() {
    auto token = life_.token();
    if (!ws_ || ws_->busy() || !hasWorkspaceList())
        co_return;
    // Switching is refused while a session is held, and the user is told to end it first.
    // `selectWorkspace` repeats the test, since a session can begin while the list is open.
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    auto opener = ShellOpeners::instance().get(QStringLiteral("workspaces"));
    auto awaited5 = opener(*ws_);
    const QString answer = co_await std::move(awaited5);
    // A null answer is Cancel or a tap outside; an empty one "Join a workspace".
    if (!token || answer.isNull())
        co_return;
    if (answer.isEmpty()) {
        auto joining = joinWorkspace();
        co_await std::move(joining);
    } else {
        auto switching = selectWorkspace(answer);
        co_await std::move(switching);
    }
}

// The id is taken by value: the coroutine suspends, and a reference could outlive the caller's
// string.
QCoro::Task<> WorkspaceViewModel::selectWorkspace(QString id) {
    auto token = life_.token();
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    Workspace* ws = ws_;
    // The lambda just returns the task, and `switchWorkspaceMapped` holds its own copy of the id,
    // so nothing refers back to the lambda once it has returned.
    std::function<QCoro::Task<>()> operation = [ws, id]() {
        return switchWorkspaceMapped(*ws, id);
    };
    auto switching = action(operation);
    co_await std::move(switching);
    // Compares the id instead of trusting the call: after a refused switch the old workspace is
    // still current and the typed forms are kept.
    if (token && ws_ && ws_->workspaceId() == id)
        forms_->clear();
}

QCoro::Task<> WorkspaceViewModel::joinWorkspace() {
    auto token = life_.token();
    if (!ws_ || !ShellOpeners::instance().has(QStringLiteral("joinWorkspace")))
        co_return;
    auto opener = ShellOpeners::instance().get(QStringLiteral("joinWorkspace"));
    auto joining = opener(*ws_);
    const QString id = co_await std::move(joining);
    if (!token || id.isNull())
        co_return;
    // An accepted invite may come back without an id. The user still gets the confirmation, but
    // there is nothing to switch to.
    notice(l10nFor(arabic()).wsInviteAccepted());
    if (!id.isEmpty()) {
        auto switching = selectWorkspace(id);
        co_await std::move(switching);
    }
}

QCoro::Task<> WorkspaceViewModel::signOut() {
    auto token = life_.token();
    if (!ws_)
        co_return;
    // The question is asked just when anytime access is enabled on this device; otherwise signing
    // out starts at once.
    if (agent_ && agent_->enabled()) {
        const auto& t = l10nFor(arabic());
        QVariantMap spec{{QStringLiteral("title"), t.shellSignOutQuestion()},
                         {QStringLiteral("message"), t.shellSignOutMessage()},
                         {QStringLiteral("confirmLabel"), t.signOut()},
                         {QStringLiteral("cancelLabel"), t.cancel()},
                         {QStringLiteral("destructive"), true}};
        auto answer = ask(QStringLiteral("confirm"), spec);
        const std::optional<bool> confirmed = co_await answer;
        // Comparing the optional with `true` treats a withdrawn question like Cancel: both leave
        // the user signed in.
        if (!token || confirmed != true)
            co_return;
    }
    Workspace* ws = ws_;
    std::function<QCoro::Task<>()> leave = [ws]() { return ws->signOut(); };
    auto awaited6 = action(leave);
    co_await std::move(awaited6);
}

void WorkspaceViewModel::requestSignOut() {
    signOut();
}

void WorkspaceViewModel::accountMenu(const QString& value) {
    if (value == QLatin1String("workspaces"))
        showWorkspaceList();
    else if (value == QLatin1String("logout"))
        signOut();
    // Anything else is not a choice of this menu: nothing happens.
}

void WorkspaceViewModel::switchTheme() {
    // Flips the theme the app state holds, when there is one, and falls back to the workspace's
    // own setting.
    if (ws_)
        ws_->setDark(!(app_ ? app_->theme().dark : ws_->dark()));
}

void WorkspaceViewModel::switchLanguage() {
    if (ws_)
        ws_->setArabic(!ws_->arabic());
}

}  // namespace kelvo::app
