/*
 * Runs the dialogs for choosing a workspace and for joining one by invite code. In both, a request
 * to the `Workspace` is awaited while a flag shows it is under way; its failure becomes an error
 * text and the dialog stays open. Both end through a `finish` that resolves the answer the opener
 * waits for and then emits `finished`. After an await, the life token and `closed_` are tested
 * before the result is used, since the dialog may have gone meanwhile.
 */
#include "app/shell/workspace_list_model.h"

#include <qcoro/qcorotask.h>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/core/state/workspace.h"
#include "app/shell/workspace_error.h"

namespace kelvo::app {

// --- the list ---

WorkspaceListModel::WorkspaceListModel(Workspace& workspace, QObject* parent)
    : QObject(parent), ws_(&workspace), arabic_(workspace.arabic()) {}

// Ends the token, so that a load still waiting for the server returns without touching the deleted
// model.
WorkspaceListModel::~WorkspaceListModel() {
    life_.end();
}

QVariantList WorkspaceListModel::rows() const {
    QVariantList out;
    const QString current = ws_->workspaceId().value_or(QString());
    for (const Json& row : rows_) {
        const QString id = getString(row, "id").value_or(QString());
        // The empty test matters: with no current workspace, a row lacking an id would otherwise
        // compare equal and be marked current.
        const bool isCurrent = !current.isEmpty() && id == current;
        // The role "taken as text": a missing one reads as empty, a number as its digits.
        QString role;
        if (const auto it = row.find("role"); it != row.end() && !it->is_null())
            role = it->is_string() ? toQString(it->get<std::string>()) : toQString(it->dump());
        out.append(QVariantMap{
            {QStringLiteral("id"), id},
            {QStringLiteral("name"), getString(row, "name").value_or(QString())},
            {QStringLiteral("subtitle"),
             isCurrent ? l10nFor(arabic_).wsCurrentWorkspace() : roleLabel(role, arabic_)},
            {QStringLiteral("current"), isCurrent}});
    }
    return out;
}

void WorkspaceListModel::load() {
    loadRows();
}

QCoro::Task<> WorkspaceListModel::loadRows() {
    auto token = life_.token();
    loading_ = true;
    error_.clear();
    emit changed();
    // Kept outside the `try` so that the checks after the await come first, whether the load
    // worked or failed.
    std::exception_ptr failure;
    std::vector<Json> rows;
    try {
        auto loading = ws_->loadWorkspaces();
        rows = co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    // The token comes first, because `closed_` is itself a member and may not be read once the
    // model is gone.
    if (!token || closed_)
        co_return;
    loading_ = false;
    if (failure)
        error_ = errorText(failure, arabic_);
    else
        rows_ = std::move(rows);
    emit changed();
}

void WorkspaceListModel::choose(const QString& id) {
    if (closed_ || id.isEmpty() || id == ws_->workspaceId().value_or(QString()))
        return;
    // Just an id among the loaded rows is accepted; an unknown one leaves the dialog open.
    for (const Json& row : rows_)
        if (getString(row, "id") == id)
            return finish(id);
}

void WorkspaceListModel::joinWorkspace() {
    // An empty text that is not null. The shell tells the two apart: empty leads on to joining,
    // null means cancelled.
    finish(QString(QLatin1String("")));
}

void WorkspaceListModel::cancel() {
    finish(std::nullopt);
}

void WorkspaceListModel::finish(std::optional<QString> answer) {
    if (closed_)
        return;
    // Set before the answer is resolved, so that a waiter or a `finished` handler calling back in
    // here returns at once and the promise is resolved one time.
    closed_ = true;
    answer_.resolve(std::move(answer));
    emit finished();
}

// --- joining ---

JoinWorkspaceModel::JoinWorkspaceModel(Workspace& workspace, QObject* parent)
    : QObject(parent), ws_(&workspace), arabic_(workspace.arabic()) {}

JoinWorkspaceModel::~JoinWorkspaceModel() {
    life_.end();
}

void JoinWorkspaceModel::setCode(const QString& text) {
    // The cut comes before the trim, so blanks count towards the limit: 3 blanks and then 100
    // characters keep 97 of them. While an invite is being accepted the code stays as it was sent.
    const QString code = text.left(kMaxLength).trimmed();
    if (code == code_ || busy_)
        return;
    code_ = code;
    emit changed();
}

void JoinWorkspaceModel::accept() {
    acceptTask();
}

QCoro::Task<> JoinWorkspaceModel::acceptTask() {
    auto token = life_.token();
    if (busy_ || closed_)
        co_return;
    if (code_.isEmpty()) {
        // Nothing typed is not an expired code: say what is missing, send nothing.
        error_ = l10nFor(arabic_).wsEnterInviteCode();
        emit changed();
        co_return;
    }
    busy_ = true;
    error_.clear();
    emit changed();
    std::exception_ptr failure;
    Json workspace;
    try {
        auto joining = ws_->acceptWorkspaceInvite(code_);
        workspace = co_await std::move(joining);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!token || closed_)
        co_return;
    busy_ = false;
    if (failure) {
        // The language is the one the dialog opened in, and the typed code is kept for another
        // try.
        error_ = workspaceError(failure, arabic_);
        emit changed();
        co_return;
    }
    emit changed();
    finish(std::move(workspace));
}

void JoinWorkspaceModel::cancel() {
    // Cancel is ignored while the request is under way, as the server may already be accepting the
    // invite; the result then decides whether the dialog closes.
    if (!busy_)
        finish(std::nullopt);
}

void JoinWorkspaceModel::finish(std::optional<Json> workspace) {
    if (closed_)
        return;
    closed_ = true;
    answer_.resolve(std::move(workspace));
    emit finished();
}

}  // namespace kelvo::app
