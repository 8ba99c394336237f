/*
 * Ties the shell's state to one workspace and tracks the questions put to the user. The workspace
 * constructor and setApp both lead to attach, which syncs the host services, listens for workspace
 * changes and rebuilds. A question is a promise stored in dialogs_ under a fresh id; an answer or
 * a withdrawal takes it out before resolving it, so it resolves once. Teardown cuts the workspace
 * listener first, then withdraws open questions and releases services and sessions.
 */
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
#include "app/shell/workspace_view_model_parts.h"

namespace kelvo::app {

using namespace workspace_parts;

WorkspaceViewModel::WorkspaceViewModel(QObject* parent)
    : QObject(parent), forms_(std::make_unique<HomeForms>()), tools_(new ShellTools(this)) {}

WorkspaceViewModel::WorkspaceViewModel(Workspace& workspace, QObject* parent)
    : WorkspaceViewModel(parent) {
    // The delegated constructor has already made forms_, which attach uses straight away.
    attach(&workspace);
}

WorkspaceViewModel::~WorkspaceViewModel() {
    life_.end();
    teardown();
}

void WorkspaceViewModel::teardown() {
    QObject::disconnect(wsListener_);
    afterFrameSupport_.cancel();
    agentClose_.cancel();
    // Every question still on screen answers nothing.
    const auto open = dialogs_.keys();
    // The ids were copied beforehand because withdraw erases from dialogs_ while this loop runs.
    for (int id : open)
        withdraw(id);
    if (inbox_) {
        inbox_->dispose();
        inbox_.reset();
    }
    if (agent_) {
        agent_->dispose();
        agent_.reset();
    }
    forms_->clear();
    // Asked while session_ and agentSession_ are still set; both are emptied further down.
    if (holdsSession()) {
        HostShell::instance().attach(nullptr);
        AppLock::instance().setInSession(false);
    }
    QObject::disconnect(agentSessionListener_);
    // At the end of the shell the session goes at once: its server client may not outlive us.
    if (session_) {
        session_->dispose();
        session_.reset();
    }
    if (agentSession_) {
        agentSession_->dispose();
        agentSession_.reset();
    }
}

void WorkspaceViewModel::setApp(KelvoAppState* app) {
    if (app_ == app)
        return;
    app_ = app;
    // Attached before appChanged goes out, so whoever reads workspace() on that signal gets the
    // new one.
    attach(app ? app->workspace() : nullptr);
    emit appChanged();
}

void WorkspaceViewModel::attach(Workspace* workspace) {
    // Attaching the same workspace again would otherwise run both syncs and the rebuild a second
    // time.
    if (ws_ == workspace)
        return;
    QObject::disconnect(wsListener_);
    ws_ = workspace;
    if (!ws_)
        return;
    forms_->setArabic(ws_->arabic());
    // Start: the agent first, then the inbox; both again on every notification.
    syncHostAgent();
    syncShareAsks();
    wsListener_ = connect(ws_, &Workspace::changed, this, [this]() {
        syncHostAgent();
        syncShareAsks();
        forms_->setArabic(ws_->arabic());
        rebuild();
    });
    rebuild();
}

bool WorkspaceViewModel::arabic() const {
    return ws_ && ws_->arabic();
}

std::optional<QString> WorkspaceViewModel::accountName() const {
    if (!ws_ || !ws_->user())
        return std::nullopt;
    const QString name = trimmedString(*ws_->user(), "name");
    // A name made only of blanks counts as no name, since it is empty once trimmed.
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// --- questions on screen ---

Future<std::optional<bool>> WorkspaceViewModel::ask(const QString& kind, QVariantMap spec) {
    const int id = nextDialog_++;
    Promise<std::optional<bool>> promise;
    auto future = promise.future();
    // Stored before the signal, so a receiver that answers at once already finds the id.
    dialogs_.insert(id, std::move(promise));
    emit dialogRequested(id, kind, spec);
    return future;
}

void WorkspaceViewModel::answerDialog(int id, const QVariant& answer) {
    auto it = dialogs_.find(id);
    if (it == dialogs_.end())
        return;
    Promise<std::optional<bool>> promise = std::move(it.value());
    dialogs_.erase(it);
    std::optional<bool> value;
    // A null or invalid answer stays apart from a refusal: false resolves to false, QVariant() to
    // no value.
    if (answer.isValid() && !answer.isNull())
        value = answer.toBool();
    promise.resolve(value);
}

void WorkspaceViewModel::withdraw(int id) {
    auto it = dialogs_.find(id);
    if (it == dialogs_.end())
        return;
    Promise<std::optional<bool>> promise = std::move(it.value());
    dialogs_.erase(it);
    // Unlike answerDialog, the view did not start this, so it is told to take the question down.
    emit dialogWithdrawn(id);
    promise.resolve(std::optional<bool>());
}

}  // namespace kelvo::app
