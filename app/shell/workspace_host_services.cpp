// The host services the shell keeps in step with the workspace: the anytime-access agent and the
// share-ask inbox, with its question on screen.
#include "app/shell/workspace_view_model.h"

#include "app/account/app_lock.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/l10n/l10n.h"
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

namespace kelvo::app {

namespace {
QCoro::Task<std::optional<bool>> noAnswer() {
    co_return std::nullopt;
}
}  // namespace

// --- host services ---

bool WorkspaceViewModel::busyForServices() const {
    // A workspace switch counts as busy too, so the agent and the inbox see a busy shell while the
    // workspace is changing, even with no session held.
    return holdsSession() || (ws_ && ws_->switching());
}

std::unique_ptr<UnattendedAgent> WorkspaceViewModel::newAgent(const QString& deviceId) {
    auto token = life_.token();
    // The agent may call this after the view model has ended. The token is tested before
    // `busyForServices` touches a member, and an ended shell answers busy.
    std::function<bool()> busy = [this, token]() { return !token || busyForServices(); };
    std::function<void(std::unique_ptr<UnattendedHostSession>)> handOver =
        [this, token](std::unique_ptr<UnattendedHostSession> s) {
            // A session handed over too late has no owner left here: it is disposed, then released
            // from the `unique_ptr` so that Qt deletes it from the event loop and not inside the
            // agent's own call.
            if (!token) {
                if (s) {
                    s->dispose();
                    s.release()->deleteLater();
                }
                return;
            }
            takeAgentSession(std::move(s));
        };
    // A factory that was set takes the place of the real agent and gets the same callbacks and
    // server base.
    if (makeAgent_)
        return makeAgent_(deviceId, busy, handOver, ws_->api().base());
    UnattendedAgent::Dependencies deps;
    deps.clock = &ws_->clock();
    deps.preferences = &ws_->preferences();
    return std::make_unique<UnattendedAgent>(deviceId, busy, handOver, ws_->api().base(),
                                             std::move(deps));
}

void WorkspaceViewModel::syncHostAgent() {
    if (!ws_)
        return;
    // Viewers get no agent, whereas the share-ask inbox below has no such role test.
    const bool due = ws_->initialized() && ws_->signedIn() &&
                     ws_->role() != QLatin1String("viewer") && ws_->deviceId().has_value();
    const std::optional<QString> wanted =
        due ? std::optional<QString>(ws_->api().base() + QLatin1Char(':') + *ws_->deviceId())
            : std::nullopt;
    if (wanted == agentKey_)
        return;
    if (agent_) {
        agent_->dispose();
        agent_.reset();
    }
    // Stored before the `due` test, so that "no agent wanted" is remembered as well and the next
    // sign-in is seen as a change.
    agentKey_ = wanted;
    if (!due)
        return;
    agent_ = newAgent(*ws_->deviceId());
    // The start is not awaited: a QCoro task runs on after its handle is dropped.
    auto starting = agent_->initialize();
    Q_UNUSED(starting);
}

void WorkspaceViewModel::syncShareAsks() {
    if (!ws_)
        return;
    const bool due = ws_->initialized() && ws_->signedIn() && ws_->deviceId().has_value();
    const std::optional<QString> wanted =
        due ? std::optional<QString>(ws_->api().base() + QLatin1Char(':') + *ws_->deviceId())
            : std::nullopt;
    // Same scheme as `syncHostAgent`: an equal key keeps the inbox and its open question, a
    // different one disposes it before the next is built.
    if (wanted == inboxKey_)
        return;
    if (inbox_) {
        inbox_->dispose();
        inbox_.reset();
    }
    inboxKey_ = wanted;
    if (!due)
        return;
    auto token = life_.token();
    Workspace* ws = ws_;
    // The callbacks below may outlive the view model, so they test the token first. An ended shell
    // gives no answer, which is distinct from declining.
    ShareAskInbox::AskDialog dialog = [this, token](QVariantMap event, Future<void> closed) {
        return token ? askToShareDialog(std::move(event), std::move(closed)) : noAnswer();
    };
    inbox_ = std::make_unique<ShareAskInbox>(
        ShareAskWorkspace::of(*ws), [ws]() { return ShareAskWords::of(ws->arabic()); }, dialog,
        [this, token]() { return !token || busyForServices(); },
        [this, token](QString text) {
            if (token)
                notice(text);
        },
        [this, token](std::unique_ptr<RemoteSession> s) {
            if (!token) {
                discard(std::move(s));
                return;
            }
            takeInboxSession(std::move(s));
        },
        ws->clock());
    inbox_->start();
}

QCoro::Task<std::optional<bool>> WorkspaceViewModel::askToShareDialog(QVariantMap event,
                                                                      Future<void> closed) {
    auto token = life_.token();
    if (!token)
        co_return std::nullopt;
    const auto& t = l10nFor(arabic());
    QVariantMap spec{{QStringLiteral("title"), event.value(QStringLiteral("title"))},
                     {QStringLiteral("message"), event.value(QStringLiteral("body"))},
                     {QStringLiteral("cancelLabel"), t.shellDecline()},
                     {QStringLiteral("confirmLabel"), t.shellAllow()},
                     {QStringLiteral("destructive"), false}};
    // Read before `ask` opens the question, because `withdraw` is later given this number. Nothing
    // that opens another dialog may come between the two lines.
    const int id = nextDialog_;
    auto answer = ask(QStringLiteral("shareAsk"), spec);
    // Answered elsewhere, closed by the server or the inbox disposed: the dialog goes away.
    closed.then([this, token, id]() {
        if (token)
            withdraw(id);
    });
    // Empty when the question ended without a choice, true for Allow and false for Decline.
    const std::optional<bool> chosen = co_await answer;
    co_return chosen;
}

}  // namespace kelvo::app
