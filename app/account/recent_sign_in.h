#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/api/api.h"
#include "app/core/state/sign_in_dialogs.h"
#include "app/core/state/workspace.h"
#include "toolkit/errors.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// The server's demand for a recent sign-in before a security-sensitive write, matched exactly.
inline const QString kRecentSignInRequired =
    QStringLiteral("Sign in again before changing security settings.");

// Where a write was started: whether that view is still shown, and how it opens the sign-in
// dialog.
struct ViewContext {
    LifetimeToken shown;
    SignInDialogs* dialogs = nullptr;
};

// Who is signed in where, as the repeat of a write must find it unchanged.
struct SignInPlace {
    std::optional<QString> userId;
    QString base;
    std::optional<QString> workspaceId;
    std::optional<QString> token;

    static SignInPlace of(const Workspace& workspace) {
        return {workspace.userId(), workspace.api().base(), workspace.workspaceId(),
                workspace.api().token()};
    }
    // The same person on the same server and workspace signed in again (a new token).
    bool signedInAgainAs(const SignInPlace& before) const {
        return userId && userId == before.userId && base == before.base &&
               workspaceId == before.workspaceId && token != before.token;
    }
};

// Runs a security-sensitive write. When the server refuses it for want of a recent sign-in,
// the sign-in dialog opens; only when the same user signed in again on the same server and
// workspace (a new token) is the write sent once more, so a write confirmed by one person never
// runs under another account. Otherwise the first failure is passed on.
template <typename T>
QCoro::Task<T> withRecentSignIn(ViewContext context, Workspace& workspace,
                                std::function<QCoro::Task<T>()> action) {
    std::exception_ptr first;
    bool recentSignInAsked = false;
    try {
        QCoro::Task<T> attempt = action();
        T answer = co_await std::move(attempt);
        co_return answer;
    } catch (const ApiException& e) {
        first = std::current_exception();
        recentSignInAsked = e.message() == kRecentSignInRequired;
    }
    if (!recentSignInAsked || !context.shown.alive() || !context.dialogs)
        std::rethrow_exception(first);
    const SignInPlace before = SignInPlace::of(workspace);
    QCoro::Task<> dialog = context.dialogs->authDialog(false);
    co_await std::move(dialog);
    if (!context.shown.alive() || !workspace.signedIn() ||
        !SignInPlace::of(workspace).signedInAgainAs(before))
        std::rethrow_exception(first);
    QCoro::Task<T> repeat = action();
    T answer = co_await std::move(repeat);
    co_return answer;
}

}  // namespace kelvo::app
