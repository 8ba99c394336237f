#pragma once

#include <QString>

// The failure sentences of the server client. Each is shown to the user as it stands, so each is
// written here once and used by name everywhere else.
namespace kelvo::app::api_text {

inline QString useHttps() {
    return QStringLiteral("Use HTTPS to connect securely to your Kelvo server.");
}
inline QString cannotReach() {
    return QStringLiteral(
        "Cannot reach your Kelvo server. Check the address and connection, then try again.");
}
inline QString unableToComplete() {
    return QStringLiteral("Unable to complete the request.");
}
inline QString unexpectedResponse() {
    return QStringLiteral("The server returned an unexpected response.");
}

// The machine code with which the server asks the user to confirm their identity.
inline QString stepUpRequiredCode() {
    return QStringLiteral("step_up_required");
}

}  // namespace kelvo::app::api_text
