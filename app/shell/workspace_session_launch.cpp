// Launching sessions from the shell and closing them: hosting, joining, getting and giving help,
// reconnecting, the sessions handed over by the inbox and the anytime-access agent, and the way
// back from the session screen.
#include "app/shell/workspace_view_model.h"

#include "app/account/app_lock.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/l10n/l10n.h"
#include "app/core/native/native_helpers.h"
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
#include "app/shell/workspace_view_model_parts.h"
#include "toolkit/errors.h"

namespace kelvo::app {

using namespace workspace_parts;

namespace {
// Completes at once. It gives the close callback in bindSessionView a task to return when the view
// model has already ended.
QCoro::Task<> nothing() {
    co_return;
}
}  // namespace

// --- launching and closing ---

std::unique_ptr<RemoteSession> WorkspaceViewModel::newSession(bool isHost) {
    // An injected factory wins over the default; without one the session gets default options and
    // the workspace's own api and clock.
    if (makeSession_)
        return makeSession_(isHost);
    return std::make_unique<RemoteSession>(ws_->api(), isHost, RemoteSession::Options{},
                                           ws_->clock());
}

// Disposes first, then hands the object to the event loop: release() keeps the unique_ptr from
// deleting it at once, so code of the session that is still on the stack can finish. Null is
// accepted and ignored.
void WorkspaceViewModel::discard(std::unique_ptr<RemoteSession> session) {
    if (!session)
        return;
    session->dispose();
    session.release()->deleteLater();
}

// Makes the session the held one. Callers check holdsSession() first, because assigning over a
// session still held would delete it without dispose(). The new generation number makes coroutines
// that were suspended under the previous session stop when they wake. The shell view is a child of
// the session and dies with it.
void WorkspaceViewModel::hold(std::unique_ptr<RemoteSession> session) {
    ++heldGeneration_;
    session_ = std::move(session);
    shellView_ = new RemoteSessionShellView(*session_);
    shellView_->setParent(session_.get());
    rebuild();
}

// Lets go of whichever kind of session is held; calling rebuild() is left to the caller. The order
// matters: the close timer and the listener go first so that disposing cannot call back into
// watchAgentSession, and the view is cleared and detached from the host shell before the session
// that owns it is deleted.
void WorkspaceViewModel::releaseHeld() {
    ++heldGeneration_;
    agentClose_.cancel();
    QObject::disconnect(agentSessionListener_);
    shellView_ = nullptr;
    HostShell::instance().attach(nullptr);
    if (session_)
        discard(std::move(session_));
    if (agentSession_) {
        agentSession_->dispose();
        agentSession_.release()->deleteLater();
    }
}

// The shared path of host, join, help and support. The fresh session stays in this coroutine's
// frame while start runs inside ws->run, and moves to hold() only on success, so a half-started
// session is never visible to the shell.
QCoro::Task<> WorkspaceViewModel::launch(bool isHost,
                                         std::function<QCoro::Task<>(RemoteSession&)> start,
                                         std::function<void()> onSuccess) {
    auto token = life_.token();
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    std::unique_ptr<RemoteSession> fresh = newSession(isHost);
    RemoteSession* raw = fresh.get();
    // The raw pointer stays valid because fresh lives in this frame across the await.
    std::function<QCoro::Task<>()> operation = [raw, start]() { return start(*raw); };
    Workspace* ws = ws_;
    auto awaited7 = ws->run(operation);
    const bool ok = co_await std::move(awaited7);
    // The view model may have ended during the await, so this exit only disposes the local session
    // and shows no notice.
    if (!token) {
        discard(std::move(fresh));
        co_return;
    }
    // holdsSession() is asked again because the inbox or the agent can hand over a session while
    // start is awaited; the one already held then wins and the fresh one is discarded. onSuccess
    // runs before hold(), so the form is already cleared when the shell rebuilds.
    if (ok && !holdsSession()) {
        if (onSuccess)
            onSuccess();
        hold(std::move(fresh));
        co_return;
    }
    // A refused or failed start leaves nothing behind: the half-made session is disposed.
    discard(std::move(fresh));
    if (ws_->lastError())
        notice(*ws_->lastError());
}

QCoro::Task<> WorkspaceViewModel::startHost() {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    if (!ws_->deviceId()) {
        notice(l10nFor(arabic()).launchViewersCantShare());
        co_return;
    }
    const QString device = *ws_->deviceId();
    // The start is built in named locals: this compiler destroys a lambda inside an awaited
    // expression twice.
    std::function<QCoro::Task<>(RemoteSession&)> start = [device](RemoteSession& s) {
        return s.startHost(device);
    };
    // Left empty on purpose: launch tests the function before it calls it.
    std::function<void()> onSuccess;
    auto awaited8 = launch(true, start, onSuccess);
    co_await std::move(awaited8);
}

// Joins as a viewer. The guest name typed in the form comes before the account name, and the
// account name is used only when the trimmed guest name is empty.
QCoro::Task<> WorkspaceViewModel::joinSession() {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    const QString account = accountName().value_or(QString());
    const QString refused = l10nFor(arabic()).launchEnterCodePasscodeName();
    if (!forms_->validateConnect(account)) {
        notice(refused);
        co_return;
    }
    QString name = forms_->guest().trimmed();
    if (name.isEmpty())
        name = account;
    const QString code = cleanCode(forms_->code());
    const QString passcode = forms_->passcode();
    // Checks the cleaned values themselves, since these are what join() receives. Both refusals
    // show the same text.
    if (code.isEmpty() || !validPasscode(passcode) || name.isEmpty()) {
        notice(refused);
        co_return;
    }
    HomeForms* forms = forms_.get();
    std::function<QCoro::Task<>(RemoteSession&)> start = [code, passcode, name](RemoteSession& s) {
        return s.join(code, passcode, name);
    };
    // Only the passcode is cleared, and only after success, so a failed join leaves the form
    // filled for another try. It captures the forms object and not the view model; launch calls it
    // after its token check.
    std::function<void()> onSuccess = [forms]() { forms->setPasscode(QString()); };
    auto awaited9 = launch(false, start, onSuccess);
    co_await std::move(awaited9);
}

// Claims a support code and launches with isHost true, so the one who gets help is the host side.
// With validate false the form check is skipped and the fields are used as they stand. The name
// falls back from the form to the account and then to the guest label.
QCoro::Task<> WorkspaceViewModel::getHelp(bool validate) {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    if (validate && !forms_->validateHelp())
        co_return;
    QString name = forms_->helpName().trimmed();
    if (name.isEmpty())
        name = accountName().value_or(l10nFor(arabic()).launchGuest());
    // Spaces typed for readability are dropped anywhere in the code: "12 34" is sent as "1234".
    QString code = forms_->helpCode();
    code.remove(QLatin1Char(' '));
    HomeForms* forms = forms_.get();
    std::function<QCoro::Task<>(RemoteSession&)> start = [code, name](RemoteSession& s) {
        return s.claimSupport(code, name);
    };
    std::function<void()> onSuccess = [forms]() { forms->setHelpCode(QString()); };
    auto awaited10 = launch(true, start, onSuccess);
    co_await std::move(awaited10);
}

// Gives help, so it launches with isHost false. Signing in and onboarding come before the checks
// on the held session and the device, because either can change what those checks find.
QCoro::Task<> WorkspaceViewModel::startSupport() {
    auto token = life_.token();
    if (!ws_)
        co_return;
    if (!ws_->signedIn()) {
        auto awaited11 = authDialog(false);
        co_await std::move(awaited11);
        // The dialog can be closed without signing in, so the state is read again instead of
        // trusting that it returned.
        if (!token || !ws_->signedIn())
            co_return;
    }
    // Nothing is launched here; the wish is only remembered in pendingSupport_ and the coroutine
    // ends.
    if (ws_->needsOnboarding()) {
        pendingSupport_ = true;
        co_return;
    }
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    if (!ws_->deviceId()) {
        notice(l10nFor(arabic()).launchViewersCantHelp());
        co_return;
    }
    const QString device = *ws_->deviceId();
    std::function<QCoro::Task<>(RemoteSession&)> start = [device](RemoteSession& s) {
        return s.startSupport(device);
    };
    std::function<void()> onSuccess;
    auto awaited12 = launch(false, start, onSuccess);
    co_await std::move(awaited12);
}

// Starts the coroutine and does not wait for it: a QCoro task runs at once and goes on after its
// handle is dropped.
void WorkspaceViewModel::reconnectTo(const QVariantMap& recentConnection) {
    reconnect(variantToJson(recentConnection));
}

QCoro::Task<> WorkspaceViewModel::reconnect(Json connection) {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    // The whole reconnection is one operation: the busy line shows and a failure is a notice.
    std::function<QCoro::Task<>()> operation = [this, connection]() {
        return reconnectSteps(connection);
    };
    auto awaited13 = action(operation);
    co_await std::move(awaited13);
}

// Confirms if needed, ends the old session, gets a new one by anytime access or by asking the
// host, then holds it. Quiet cancellation returns; a refusal is thrown, so that the action()
// around it can report it.
QCoro::Task<> WorkspaceViewModel::reconnectSteps(Json connection) {
    auto token = life_.token();
    Workspace* ws = ws_;
    // 1. What the reconnection started in; a change of any of them cancels it.
    const std::optional<QString> userId = ws->userId();
    const std::optional<QString> workspaceHeader = ws->api().workspaceId();
    const QString server = ws->api().base();
    const QString device = getString(connection, "deviceId").value_or(QString());
    const QString id = getString(connection, "id").value_or(QString());
    // A connection without a mode compares unequal to "anytime" and takes the path that asks the
    // host.
    const bool anytime = getString(connection, "mode") == QStringLiteral("anytime");
    // The language is read once, so every notice of this reconnection uses the same one even if
    // the setting changes meanwhile.
    const bool arabicNow = arabic();
    // True once the reconnection no longer fits where it began, for example when the user changes
    // workspace while the host is being asked. The token must be tested first: the short circuit
    // keeps the other tests from touching an ended view model. The same function goes to the
    // connect and ask helpers.
    std::function<bool()> cancelled = [this, token, ws, userId, workspaceHeader, server]() {
        return !token || holdsSession() || ws->switching() || ws->api().base() != server ||
               ws->api().workspaceId() != workspaceHeader || ws->userId() != userId;
    };
    // 3. Anytime access asks the local identity first.
    if (anytime) {
        auto confirm = AppLock::instance().confirm(l10nFor(arabicNow).launchConfirmConnect());
        const bool confirmed = co_await confirm;
        if (!confirmed)
            co_return;
    }
    // Also covers the time the identity prompt was open, before anything is ended or requested.
    if (cancelled())
        co_return;
    // 5. The session still open on the server for this device is ended first.
    for (const Json& open : ws->openViewerSessions()) {
        // Both the session id and the device must match. A missing field in an open session is
        // nullopt, which does not equal even the empty default used for the connection.
        if (getString(open, "id") == id && getString(open, "device") == device) {
            auto awaited14 = ws->endPreviousViewerSession(id);
            co_await std::move(awaited14);
            if (cancelled())
                co_return;
            // Leaves the loop at once, because the list may have changed during the await and must
            // not be walked further.
            break;
        }
    }
    std::unique_ptr<RemoteSession> fresh;
    if (anytime) {
        std::function<void()> onRecovering = [this, token, arabicNow]() {
            if (token)
                notice(l10nFor(arabicNow).launchReconnecting());
        };
        auto connect = connectUnattended(ws->api(), device, cancelled, onRecovering, ws->clock());
        fresh = co_await std::move(connect);
        // No session means the attempt ended without an exception; it stops here with no further
        // notice.
        if (!fresh)
            co_return;
    } else {
        if (token)
            notice(l10nFor(arabicNow).launchAskedWaiting(getString(connection, "name").value_or(
                QString())));
        const auto& t = l10nFor(arabicNow);
        // Declined and unanswered asks become localized text, thrown below as an ApiException with
        // 409. Other exceptions pass through unchanged.
        std::optional<QString> refusal;
        try {
            auto asking = askToShare(ws->api(), device, cancelled, ws->clock());
            fresh = co_await std::move(asking);
        } catch (const ShareAskDeclined&) {
            refusal = t.launchHostDeclined();
        } catch (const ShareAskExpired&) {
            refusal = t.launchHostNoReply();
        }
        if (refusal)
            throw ApiException(*refusal, 409);
    }
    // 8. Still wanted: the shell holds it; otherwise it is ended and disposed.
    if (cancelled()) {
        co_await fresh->end();
        discard(std::move(fresh));
        co_return;
    }
    // Taken before the move, which leaves fresh empty.
    RemoteSession* raw = fresh.get();
    // No await lies between the last cancelled() check and this call, so no other session can have
    // been taken in between.
    hold(std::move(fresh));
    // The wrapper is a child of the session, so it is deleted together with it.
    auto* watched = new RemoteViewerSession(raw, raw);
    ws->watchDeviceThumbnail(device, watched);
}

// Takes ownership in every case: a session that cannot be held is disposed, with no notice to the
// user.
void WorkspaceViewModel::takeSession(std::unique_ptr<RemoteSession> session) {
    if (!session)
        return;
    if (life_.ended() || holdsSession()) {
        discard(std::move(session));
        return;
    }
    hold(std::move(session));
}

// Like takeSession, but it also refuses while the workspace is switching.
void WorkspaceViewModel::takeInboxSession(std::unique_ptr<RemoteSession> session) {
    if (!session)
        return;
    if (life_.ended() || holdsSession() || (ws_ && ws_->switching())) {
        discard(std::move(session));
        return;
    }
    hold(std::move(session));
}

// Holds the agent's session in agentSession_, not session_; closeSession and releaseHeld treat the
// two separately. The shell view and the host shell are attached only if there is a remote session
// inside.
void WorkspaceViewModel::takeAgentSession(std::unique_ptr<UnattendedHostSession> session) {
    if (!session)
        return;
    if (life_.ended() || holdsSession() || (ws_ && ws_->switching())) {
        session->dispose();
        session.release()->deleteLater();
        return;
    }
    ++heldGeneration_;
    agentSession_ = std::move(session);
    if (RemoteSession* remote = agentSession_->remoteSession()) {
        shellView_ = new RemoteSessionShellView(*remote);
        shellView_->setParent(remote);
        HostShell::instance().attach(shellView_);
    }
    // The connection is kept so that releaseHeld can cut it before disposing.
    agentSessionListener_ = connect(agentSession_.get(), &UnattendedHostSession::changed, this,
                                    [this]() { watchAgentSession(); });
    rebuild();
    // The session may have ended before the listener was connected, and then no further change
    // need come, so the state is looked at once directly.
    watchAgentSession();
}

void WorkspaceViewModel::watchAgentSession() {
    // An anytime-access session closes by itself once it ended, unless a recording runs or waits.
    if (!agentSession_ || !agentSession_->terminal() || agentClose_.isActive())
        return;
    if (RemoteSession* remote = agentSession_->remoteSession()) {
        if (remote->recording() || remote->hasRecordedBytes())
            return;
    }
    // The close waits for the next turn of the event loop, so the session is not torn down inside
    // its own changed signal. The generation guards that gap: scheduled at 5, a release makes it 6
    // and a new hold 7, and the timer then leaves the new session alone.
    const quint64 generation = heldGeneration_;
    auto token = life_.token();
    agentClose_ = ws_->clock().singleShot(0, [this, token, generation]() {
        if (token && generation == heldGeneration_ && agentSession_)
            closeSession();
    });
}

// Ends the session first and asks afterwards, so going back from a question leaves an ended
// session on screen whose recording or files can still be saved. After each wait the token and
// generation are compared, so that a session taken meanwhile is not closed by mistake.
QCoro::Task<> WorkspaceViewModel::closeSession() {
    auto token = life_.token();
    if (!holdsSession())
        co_return;
    const quint64 generation = heldGeneration_;
    // Turns null if the session is deleted during one of the awaits.
    QPointer<RemoteSession> remote = session();
    // 2. End (an ended session changes nothing).
    try {
        if (agentSession_) {
            auto ending = agentSession_->end();
            co_await std::move(ending);
        } else if (remote) {
            co_await remote->end();
        }
    } catch (...) {
        // Ending reaches a terminal local state even when the server was not told.
    }
    if (!token || generation != heldGeneration_)
        co_return;
    const auto& t = l10nFor(arabic());
    // 4. A finished recording that was not saved.
    if (remote && remote->hasRecordedBytes()) {
        QVariantMap spec{{QStringLiteral("title"), t.launchKeepRecording()},
                         {QStringLiteral("message"), t.launchSaveOrDiscard()},
                         {QStringLiteral("cancelLabel"), t.launchGoBack()},
                         {QStringLiteral("confirmLabel"), t.launchDiscardAndClose()},
                         {QStringLiteral("destructive"), true}};
        auto answer = ask(QStringLiteral("recording"), spec);
        const std::optional<bool> discardIt = co_await answer;
        // Only an explicit yes goes on; "go back" (false) and a dismissed question (no value) both
        // keep the session held.
        if (!token || generation != heldGeneration_ || discardIt != true)
            co_return;
    }
    // Received files that wait to be saved would be lost with the session: ask first.
    if (remote) {
        QStringList waiting;
        for (const auto& transfer : remote->transfers()) {
            // Only incoming transfers that are ready but unsaved count; outgoing ones and other
            // states do not hold up the close.
            if (transfer && transfer->incoming &&
                transfer->state == transfer_state::kReadyToSave)
                waiting.append(transfer->name);
        }
        if (!waiting.isEmpty()) {
            QVariantMap spec{
                {QStringLiteral("title"), t.launchSaveReceivedFiles()},
                {QStringLiteral("message"),
                 t.launchReceivedFilesLost(waiting.join(arabic() ? QStringLiteral("، ")
                                                                 : QStringLiteral(", ")))},
                {QStringLiteral("names"), waiting},
                {QStringLiteral("cancelLabel"), t.launchGoBack()},
                {QStringLiteral("confirmLabel"), t.launchDiscardAndClose()},
                {QStringLiteral("destructive"), true}};
            auto answer = ask(QStringLiteral("files"), spec);
            const std::optional<bool> discardThem = co_await answer;
            if (!token || generation != heldGeneration_ || discardThem != true)
                co_return;
        }
    }
    // 5. Leave the full screen the session screen asked for.
    if (appFullscreen_) {
        try {
            // The app:: prefix picks the free function; the plain name would find the member of
            // this class, which only records the state. A failure is swallowed so that it cannot
            // keep the session open.
            auto awaited15 = app::setAppFullscreen(false);
            co_await std::move(awaited15);
        } catch (...) {
        }
        if (!token)
            co_return;
        appFullscreen_ = false;
    }
    // 6. The pages return.
    if (generation != heldGeneration_)
        co_return;
    releaseHeld();
    rebuild();
    // The refresh is started but not awaited, so the pages return without waiting for the server.
    if (ws_->signedIn()) {
        auto refreshing = ws_->refresh();
        Q_UNUSED(refreshing);
    }
}

// One press of back does one thing, the first that applies: close a control, close an ended
// session, decline a consent, or ask to end. Ending here does not close: the ended session stays
// held, and a later press finds it terminal and goes to closeSession.
QCoro::Task<> WorkspaceViewModel::backFromSession() {
    auto token = life_.token();
    if (!holdsSession())
        co_return;
    // 1. An open control of the screen closes first.
    if (sessionView_ && sessionView_->dismissControls())
        co_return;
    RemoteSession* remote = session();
    // For an agent session the wrapper decides, since it can be without a remote session.
    const bool terminal = agentSession_ ? agentSession_->terminal() : remote->terminal();
    // 2. An ended session closes.
    if (terminal) {
        co_await closeSession();
        co_return;
    }
    if (!remote)
        co_return;
    // 3. A pending consent is declined.
    if (remote->consentPending()) {
        remote->respondConsent(false);
        co_return;
    }
    // 4. Ask in a sheet.
    const auto& t = l10nFor(arabic());
    // Sharing means that this side is the host and its renderer has a source. A host without one
    // gets the question about ending, with the message meant for hosts.
    const bool sharing = remote->isHost() && remote->renderer() && remote->renderer()->srcObject();
    QVariantMap spec{
        {QStringLiteral("title"),
         sharing ? t.launchStopSharingQuestion() : t.launchEndThisSession()},
        {QStringLiteral("message"), sharing            ? t.launchNoLongerSeeYours()
                                    : remote->isHost() ? t.launchToldEnded()
                                                       : t.launchStopSeeing()},
        {QStringLiteral("confirmLabel"), sharing ? t.launchStopSharing() : t.endSession()},
        {QStringLiteral("cancelLabel"), t.launchStayInSession()},
        {QStringLiteral("destructive"), true}};
    const quint64 generation = heldGeneration_;
    QPointer<RemoteSession> asked = remote;
    auto answer = ask(QStringLiteral("sheet"), spec);
    const std::optional<bool> endIt = co_await answer;
    // The session may have been replaced or deleted while the sheet was open; the answer counts
    // only for the one that was asked about.
    if (!token || endIt != true || generation != heldGeneration_ || !asked)
        co_return;
    try {
        co_await asked->end();
    } catch (...) {
    }
}

// Tells the caller whether the press was used. A held session always uses it, though its steps run
// on after this returns; otherwise back leads to the home page, and on the home page it returns
// false.
bool WorkspaceViewModel::back() {
    if (!ws_ || fill_ == kLoading || fill_ == kOnboarding)
        return false;
    if (holdsSession()) {
        backFromSession();
        return true;
    }
    if (pageIndex() != shell_page::kHome) {
        setPageIndex(shell_page::kHome);
        return true;
    }
    return false;
}

// Null unbinds the screen. The callbacks that touch this view model check the token, since the
// screen may call them late; the preference setters capture the workspace alone.
void WorkspaceViewModel::bindSessionView(SessionViewState* state) {
    sessionView_ = state;
    if (!state || !ws_)
        return;
    auto token = life_.token();
    Workspace* ws = ws_;
    SessionViewState::Inputs in;
    in.onClose = [this, token]() -> QCoro::Task<> {
        // The lambda only forwards; the close step keeps its own token.
        return token ? closeSession() : nothing();
    };
    in.onFullscreen = [this, token](bool on) {
        if (token)
            setAppFullscreen(on);
    };
    // The plain values are a snapshot at binding time; later full screen changes reach the screen
    // through setAppFullscreen.
    in.appFullscreen = appFullscreen_;
    in.touchpadMode = ws->touchpadMode();
    in.setTouchpadMode = [ws](bool on) { ws->setTouchpadMode(on); };
    in.fillPortrait = ws->fillPortrait();
    in.fillLandscape = ws->fillLandscape();
    in.setSessionFit = [ws](bool landscape, bool fill) { ws->setSessionFit(landscape, fill); };
    in.autoRemoteKeyboard = ws->autoRemoteKeyboard();
    in.setAutoRemoteKeyboard = [ws](bool on) { ws->setAutoRemoteKeyboard(on); };
    state->setInputs(std::move(in));
}

// Records the state, passes it to the bound screen and rebuilds; it does not change the window
// itself.
void WorkspaceViewModel::setAppFullscreen(bool on) {
    appFullscreen_ = on;
    if (sessionView_)
        sessionView_->setAppFullscreen(on);
    rebuild();
}

}  // namespace kelvo::app
