/*
 * Puts a failed workspace switch or join into words for the user: a known server code picks its
 * own sentence, and other failures fall back to `errorText`.
 */
#include "app/shell/workspace_error.h"

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {

QString workspaceError(const ApiException& failure, bool arabic) {
    const auto& t = l10nFor(arabic);
    const QString& code = failure.code();
    if (code == QLatin1String("workspace_invite_invalid"))
        return t.wsInviteInvalid();
    if (code == QLatin1String("workspace_membership_inactive"))
        return t.wsMembershipInactive();
    if (code == QLatin1String("workspace_access_denied") ||
        code == QLatin1String("workspace_sign_in_required"))
        return t.wsSignInSettings();
    return errorText(failure, arabic);
}

// Rethrows the stored failure to learn its type. An `ApiException` goes to the overload above; a
// null pointer or another type falls through to `errorText`.
QString workspaceError(const std::exception_ptr& failure, bool arabic) {
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return workspaceError(e, arabic);
    } catch (...) {
    }
    return errorText(failure, arabic);
}

QCoro::Task<> switchWorkspaceMapped(Workspace& workspace, QString id) {
    std::optional<ApiException> refused;
    try {
        auto switching = workspace.switchWorkspace(std::move(id));
        co_await std::move(switching);
    } catch (const ApiException& e) {
        refused = e;
    }
    // The language is read here, after the failure, so a change made during the switch counts.
    // Failures other than `ApiException` leave this coroutine unchanged.
    if (refused)
        throw ApiException(workspaceError(*refused, workspace.arabic()), refused->status(),
                           refused->code());
}

}  // namespace kelvo::app
