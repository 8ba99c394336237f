/*
 * Runs one token check at a time for the dialog and publishes the outcome through error_ and
 * accepted_. checkTask() rejects a malformed token locally, otherwise sets busy_, waits for the
 * server and sorts the answer into a success or an error text. After the wait it may touch members
 * only if the object still lives and close() has not been called.
 */
#include "app/network/ai_connect/mcp_token_check_model.h"

#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/network/agent_token.h"
#include "toolkit/errors.h"

namespace kelvo::app {

McpTokenCheckModel::McpTokenCheckModel(Api& api, bool arabic, QString token, QObject* parent)
    : QObject(parent), api_(api), arabic_(arabic), token_(std::move(token)) {}

McpTokenCheckModel::~McpTokenCheckModel() {
    lifetime_.end();
}

void McpTokenCheckModel::setToken(const QString& token) {
    if (busy_ || token == token_)
        return;
    token_ = token;
    emit changed();
}

QString McpTokenCheckModel::server() const {
    return api_.base();
}

void McpTokenCheckModel::check() {
    checkTask();
}

QCoro::Task<> McpTokenCheckModel::checkTask() {
    // Taken before any wait and kept in the coroutine frame, so it can still be tested after the
    // model is destroyed.
    const LifetimeToken alive = lifetime_.token();
    if (busy_ || closed_)
        co_return;
    const AppLocalizations& l = l10nFor(arabic_);
    const QString token = token_.trimmed();
    if (!isAgentTokenForm(token)) {
        accepted_.clear();
        error_ = l.mcpMalformed();
        emit changed();
        co_return;
    }
    busy_ = true;
    error_.clear();
    accepted_.clear();
    emit changed();
    try {
        QCoro::Task<Json> me = api_.checkAgentToken(token);
        const Json answer = co_await std::move(me);
        // alive has to be tested first: closed_ is a member and must not be read once the model is
        // gone.
        if (!alive || closed_)
            co_return;
        const Json* agent = getObject(answer, "agent");
        const QString name = agent ? getString(*agent, "name").value_or(QString()) : QString();
        if (name.isEmpty()) {
            error_ = l.mcpNoProfile();
        } else {
            accepted_ = l.mcpAccepted(name);
            token_.clear();
        }
    } catch (const ApiException& e) {
        if (!alive || closed_)
            co_return;
        // 401 and 403 both mean the token was refused; any other status gets the general error
        // text.
        error_ = e.status() == 401 || e.status() == 403 ? l.mcpRejected() : errorText(e, arabic_);
    } catch (...) {
        if (!alive || closed_)
            co_return;
        error_ = errorText(std::current_exception(), arabic_);
    }
    busy_ = false;
    emit changed();
}

void McpTokenCheckModel::close() {
    if (closed_)
        return;
    // Set before the signal, so a handler that calls close() again returns at once and a check
    // still waiting drops its result.
    closed_ = true;
    token_.clear();
    emit closed();
}

}  // namespace kelvo::app
