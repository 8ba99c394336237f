#pragma once

#include <QString>

// The failure sentences and fixed wire texts of the workspace state and its sign-in flows, each
// written once.
namespace kelvo::app::workspace_text {

inline QString defaultWorkspaceName() {
    return QStringLiteral("Your workspace");
}
inline QString badServerAddress() {
    return QStringLiteral(
        "Use a secure HTTPS address, or localhost for development, without credentials or a "
        "query.");
}
inline QString incompleteSignIn() {
    return QStringLiteral("The sign-in response was incomplete. Try again.");
}
inline QString startSignInAgain() {
    return QStringLiteral("Start your sign-in request again.");
}
inline QString startResetAgain() {
    return QStringLiteral("Start your reset request again.");
}
inline QString unexpectedSignInAddress() {
    return QStringLiteral("The server returned an unexpected sign-in address.");
}
inline QString signOutUnconfirmed(bool arabic) {
    return arabic ? QStringLiteral(
                        "سُجّل خروجك من هذا الجهاز، لكن الخادم لم يؤكد ذلك. عند عودة "
                        "الاتصال، سجّل الخروج من أجهزتك الأخرى.")
                  : QStringLiteral(
                        "You’re signed out here, but the server couldn’t confirm it. "
                        "Sign out of your other devices when you’re back online.");
}

// The provider's browser page must live under this path of the server's own origin.
inline QString providerContinuePath() {
    return QStringLiteral("/api/auth/oauth/continue/");
}
// This build's platform name, as the device label of a provider sign-in carries it.
inline QString platformName() {
    return QStringLiteral("linux");
}

}  // namespace kelvo::app::workspace_text
