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

inline QString defaultTeamName(bool arabic) {
    return arabic ? QStringLiteral("فريقك") : QStringLiteral("Your team");
}
// The ending of a workspace named after its owner; the team name leaves it off.
inline QString workspaceSuffix() {
    return QStringLiteral("'s workspace");
}
inline QString noWorkspaceSwitching() {
    return QStringLiteral("This server does not support switching workspaces.");
}
// Names this computer when its host name says nothing.
inline QString fallbackDeviceName(bool arabic) {
    return arabic ? QStringLiteral("جهاز لينكس") : QStringLiteral("Linux computer");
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
