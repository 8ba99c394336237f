/*
 * Connects the named openers in ShellOpeners to dialogs held by the newest living ShellTools. For
 * the five dialogs it owns, a call goes through currentHost() to an open method, which creates a
 * model, publishes it with changed, awaits its result, then clears the member and returns the
 * answer. The tokens and AI dialogs belong to separate screens objects, so their openers start
 * them and wait in whileOpen. Hosts share one list, and the last to go takes the openers with it.
 */
#include "app/shell/shell_tools.h"

#include <QList>

#include "app/account/account_screens.h"
#include "app/core/state/workspace.h"
#include "app/network/ai_connect/ai_connect_screens.h"
#include "app/shell/shell_pages.h"

namespace kelvo::app {
namespace {

// The hosts alive, oldest first; the openers go to the newest.
QList<ShellTools*>& hosts() {
    static QList<ShellTools*> list;
    return list;
}

ShellTools* currentHost() {
    return hosts().isEmpty() ? nullptr : hosts().constLast();
}

const QString kWorkspaces = QStringLiteral("workspaces");
const QString kJoinWorkspace = QStringLiteral("joinWorkspace");
const QString kTools = QStringLiteral("tools");
const QString kPlan = QStringLiteral("plan");
const QString kConnection = QStringLiteral("connection");
const QString kAi = QStringLiteral("ai");
const QString kTokens = QStringLiteral("tokens");

using HostOpener = QCoro::Task<QString> (ShellTools::*)(Workspace&);

ShellOpeners::Opener through(HostOpener open) {
    // The host is looked up at each call, not at registration, so an opener kept in the registry
    // follows a change of hosts. The captured member pointer is read before the co_await only,
    // because the coroutine does not keep a copy of its closure.
    return [open](Workspace& ws) -> QCoro::Task<QString> {
        ShellTools* host = currentHost();
        if (!host)
            co_return QString();
        auto shown = (host->*open)(ws);
        const QString answer = co_await std::move(shown);
        co_return answer;
    };
}

// Waits until the screens object's dialog is gone: its notify says so, or the object goes.
template <typename Screens, typename Signal, typename Open>
QCoro::Task<QString> whileOpen(QPointer<Screens> screens, Signal changed, Open isOpen) {
    // Without this check a dialog that never opened would send no closing signal, and the wait
    // would not end.
    if (!screens || !isOpen(screens.data()))
        co_return QString();
    Promise<void> closed;
    // Serves as the context of both connections: it lives in the coroutine frame, so leaving the
    // function disconnects them.
    QObject guard;
    QObject::connect(screens.data(), changed, &guard, [screens, isOpen, closed]() mutable {
        if (!screens || !isOpen(screens.data()))
            closed.resolve();
    });
    QObject::connect(screens.data(), &QObject::destroyed, &guard,
                     [closed]() mutable { closed.resolve(); });
    auto done = closed.future();
    co_await done;
    co_return QString();
}

}  // namespace

ShellTools::ShellTools(QObject* parent) : QObject(parent) {
    hosts().append(this);
    ShellOpeners& openers = ShellOpeners::instance();
    openers.set(kWorkspaces, through(&ShellTools::openWorkspaceList));
    openers.set(kJoinWorkspace, through(&ShellTools::openJoinWorkspace));
    openers.set(kTools, through(&ShellTools::openPalette));
    openers.set(kPlan, through(&ShellTools::openPlan));
    openers.set(kConnection, through(&ShellTools::openServerCheck));
}

ShellTools::~ShellTools() {
    // Ended before the dialogs close below: an opener that resumes then finds its token dead and
    // leaves the members and signals of this object alone.
    life_.end();
    // From here on currentHost() names another host or none, so nothing new is opened on this one.
    hosts().removeAll(this);
    // Every dialog still open closes with no answer, so its opener completes.
    if (workspaceList_)
        workspaceList_->cancel();
    if (joinDialog_)
        joinDialog_->cancel();
    if (palette_)
        palette_->dismiss();
    if (plan_)
        plan_->close();
    if (serverCheck_)
        serverCheck_->close();
    if (hosts().isEmpty()) {
        for (const QString& name :
             {kWorkspaces, kJoinWorkspace, kTools, kPlan, kConnection, kAi, kTokens})
            ShellOpeners::instance().remove(name);
    } else {
        // The other five openers find the remaining host by themselves, but tokens and ai depend
        // on which screens a host holds, so they are registered anew from the newest one.
        hosts().constLast()->registerScreenOpeners();
    }
}

void ShellTools::setAccountScreens(QObject* screens) {
    if (accountScreens_ == screens)
        return;
    accountScreens_ = screens;
    registerScreenOpeners();
    emit screensChanged();
}

void ShellTools::setAiConnectScreens(QObject* screens) {
    if (aiConnectScreens_ == screens)
        return;
    aiConnectScreens_ = screens;
    registerScreenOpeners();
    emit screensChanged();
}

// The access tokens and AI Connect dialogs are the screens' own; their openers wait for them.
void ShellTools::registerScreenOpeners() {
    ShellOpeners& openers = ShellOpeners::instance();
    // The cast gives null for no object as well as for one of another type; either way the tool's
    // opener is removed.
    if (qobject_cast<AccountScreens*>(accountScreens_.data())) {
        openers.set(kTokens, [](Workspace&) -> QCoro::Task<QString> {
            // Asked again at call time, as the host or its screens may have changed since
            // registration.
            ShellTools* host = currentHost();
            QPointer<AccountScreens> screens =
                host ? qobject_cast<AccountScreens*>(host->accountScreens()) : nullptr;
            if (!screens)
                co_return QString();
            screens->openApiTokens();
            auto open = whileOpen(screens, &AccountScreens::screensChanged,
                                  [](AccountScreens* s) { return s->apiTokens() != nullptr; });
            const QString answer = co_await std::move(open);
            co_return answer;
        });
    } else {
        openers.remove(kTokens);
    }
    if (qobject_cast<AiConnectScreens*>(aiConnectScreens_.data())) {
        openers.set(kAi, [](Workspace&) -> QCoro::Task<QString> {
            ShellTools* host = currentHost();
            QPointer<AiConnectScreens> screens =
                host ? qobject_cast<AiConnectScreens*>(host->aiConnectScreens()) : nullptr;
            if (!screens)
                co_return QString();
            screens->openAiConnect();
            auto open = whileOpen(screens, &AiConnectScreens::dialogChanged,
                                  [](AiConnectScreens* s) { return s->dialog() != nullptr; });
            const QString answer = co_await std::move(open);
            co_return answer;
        });
    } else {
        openers.remove(kAi);
    }
}

QCoro::Task<QString> ShellTools::openWorkspaceList(Workspace& workspace) {
    auto token = life_.token();
    // One list at a time: a second call answers null at once and leaves the open one in place.
    if (workspaceList_)
        co_return QString();
    auto* model = new WorkspaceListModel(workspace, this);
    workspaceList_ = model;
    emit changed();
    model->load();
    auto answered = model->result();
    const std::optional<QString> answer = co_await answered;
    // The token comes first because this object may be gone after the wait. The comparison keeps a
    // member that meanwhile holds another model from being cleared.
    if (token && workspaceList_ == model) {
        workspaceList_ = nullptr;
        emit changed();
    }
    model->deleteLater();
    co_return answer.value_or(QString());
}

QCoro::Task<QString> ShellTools::openJoinWorkspace(Workspace& workspace) {
    auto token = life_.token();
    if (joinDialog_)
        co_return QString();
    auto* model = new JoinWorkspaceModel(workspace, this);
    joinDialog_ = model;
    emit changed();
    auto answered = model->result();
    const std::optional<Json> joined = co_await answered;
    if (token && joinDialog_ == model) {
        joinDialog_ = nullptr;
        emit changed();
    }
    model->deleteLater();
    // Null means the dialog was cancelled, while an empty id means joined; the two compare equal,
    // so only isNull() tells them apart.
    if (!joined)
        co_return QString();
    // Joined: the id, empty (not null) when the server named none.
    const QString id = getString(*joined, "id").value_or(QString(QLatin1String("")));
    co_return id;
}

QCoro::Task<QString> ShellTools::openPalette(Workspace& workspace) {
    auto token = life_.token();
    if (palette_)
        co_return QString();
    auto* model = new WorkspaceToolsModel(workspace, this);
    palette_ = model;
    emit changed();
    auto answered = model->result();
    const std::optional<QString> tool = co_await answered;
    if (token && palette_ == model) {
        palette_ = nullptr;
        emit changed();
    }
    model->deleteLater();
    co_return tool.value_or(QString());
}

QCoro::Task<QString> ShellTools::openPlan(Workspace& workspace) {
    auto token = life_.token();
    if (plan_ || !workspace.signedIn())
        co_return QString();
    auto* model = new PlanUsageModel(workspace, this);
    plan_ = model;
    emit changed();
    // Not awaited: the dialog is already published and shows the loading state, while the wait
    // below is for its closing.
    model->load();
    auto closed = model->result();
    co_await closed;
    if (token && plan_ == model) {
        plan_ = nullptr;
        emit changed();
    }
    // Deferred, since PlanUsageModel::close() still emits finished after it resolves the result.
    model->deleteLater();
    co_return QString();
}

QCoro::Task<QString> ShellTools::openServerCheck(Workspace& workspace) {
    auto token = life_.token();
    if (serverCheck_)
        co_return QString();
    auto* model = new ServerCheckModel(workspace, this);
    serverCheck_ = model;
    emit changed();
    // No check is started here; that takes a call of runCheck(), and closing ends the wait
    // whatever the check came to.
    auto closed = model->result();
    co_await closed;
    if (token && serverCheck_ == model) {
        serverCheck_ = nullptr;
        emit changed();
    }
    model->deleteLater();
    co_return QString();
}

}  // namespace kelvo::app
