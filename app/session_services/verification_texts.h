#pragma once

#include <QString>

namespace kelvo::app {

// The two domain texts that keep the two uses of SHA-256 in the security check apart. Every
// device of the system uses these exact bytes; changing one changes every code and commitment.
namespace verification_domain {
inline constexpr char kCommit[] = "kelvo-commit-nonce\n";  // 18 characters and a line feed
inline constexpr char kCode[] = "kelvo-codes";             // 11 characters
}  // namespace verification_domain

// The sentences a failed security check shows; each ends the session.
namespace verification_text {
inline const QString kNotIdentified = QStringLiteral("The connection could not be identified.");
inline const QString kKeysChanged =
    QStringLiteral("The connection keys changed during the session.");
inline const QString kNotVerified = QStringLiteral("The connection could not be verified.");
inline const QString kPeerUnproven =
    QStringLiteral("The other device could not prove its identity.");
inline const QString kCheckNotStarted =
    QStringLiteral("The other device did not start the security check.");
}  // namespace verification_text

}  // namespace kelvo::app
