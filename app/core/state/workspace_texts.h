#pragma once

#include <QString>

#include "app/core/l10n/l10n.h"

// The failure sentences of the workspace state and its sign-in flows, and its fixed wire texts.
// The sentences are catalogue entries: failures carry the English one (errorText shows the
// interface language's), texts the workspace shows itself are taken in its language.
namespace kelvo::app::workspace_text {

// The name the server gives a workspace nobody has named yet (compared as sent).
inline QString defaultWorkspaceName() {
    return QStringLiteral("Your workspace");
}
inline QString badServerAddress() {
    return l10nFor(false).errUseSecureAddress();
}
inline QString incompleteSignIn() {
    return l10nFor(false).errSignInResponseIncomplete();
}
inline QString startSignInAgain() {
    return l10nFor(false).errRestartSignInRequest();
}
inline QString startResetAgain() {
    return l10nFor(false).errRestartResetRequest();
}
inline QString unexpectedSignInAddress() {
    return l10nFor(false).errUnexpectedSignInAddress();
}
inline QString signOutUnconfirmed(bool arabic) {
    return l10nFor(arabic).signOutUnconfirmed();
}
inline QString signOutTokenKept(bool arabic) {
    return l10nFor(arabic).signOutTokenKept();
}
inline QString defaultTeamName(bool arabic) {
    return l10nFor(arabic).defaultTeamName();
}
// The ending of a workspace named after its owner; the team name leaves it off.
inline QString workspaceSuffix() {
    return QStringLiteral("'s workspace");
}
inline QString noWorkspaceSwitching() {
    return l10nFor(false).errNoWorkspaceSwitching();
}
// Names this computer when its host name says nothing.
inline QString fallbackDeviceName(bool arabic) {
    return l10nFor(arabic).fallbackDeviceName();
}

// The provider's browser page must live under this path of the server's own origin.
inline QString providerContinuePath() {
    return QStringLiteral("/api/auth/oauth/continue/");
}
// This build's platform name, as the device registration and a provider sign-in carry it.
inline QString platformName() {
    return QStringLiteral("linux");
}

}  // namespace kelvo::app::workspace_text
