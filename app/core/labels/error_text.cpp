/*
 * Turns a failure, given as a message, an exception or an exception_ptr, into the text to show in
 * Arabic or English. The exception_ptr overload rethrows to reach the object, the exception
 * overload takes the message out of it, and each path ends in fromMessage, which tries the
 * rate-limit wording, then the table of known messages, then a fallback. An ApiException's message
 * gets there untouched, while the other messages first lose one generic prefix. The table pairs a
 * reported wording with a catalogue getter, so the translations themselves stay in the catalogues.
 */
#include "app/core/labels/error_text.h"

#include "app/core/l10n/l10n.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

using Entry = QString (AppLocalizations::*)() const;
using A = AppLocalizations;

// One row of the table below. The key must equal the reported message in every character,
// including the final full stop and the kind of apostrophe: "This workspace's sign-in rules do not
// allow access tokens." has a straight one, while the corporate Microsoft sign-in rows have
// U+2019. A key that differs from the reported wording simply stops matching, and the message then
// takes the fallback in fromMessage.
struct KnownMessage {
    const char16_t* key;  // exactly as the server or the application reports it
    // Points to a getter instead of holding text, so the language is decided by the catalogue the
    // getter is called on, and the table can be a compile-time constant.
    Entry entry;
};

// Several keys share one entry where the server has two wordings for one refusal.
constexpr KnownMessage kKnownMessages[] = {
    {u"Only the workspace owner can do this.", &A::errOnlyOwner},
    {u"This deletion is already scheduled.", &A::errDeletionAlreadyScheduled},
    {u"Type the workspace name exactly to confirm.", &A::errTypeWorkspaceName},
    {u"Transfer ownership to another member first.", &A::errTransferOwnershipFirst},
    {u"You are the only member. Delete the workspace instead.", &A::errOnlyMemberDelete},
    {u"This deletion request was not found.", &A::errDeletionRequestNotFound},
    {u"This member's role comes from a directory group.", &A::errRoleFromDirectoryGroup},
    {u"This role was not found.", &A::errRoleNotFound},
    {u"A role with this name already exists.", &A::errRoleNameExists},
    {u"This directory group was not found.", &A::errDirectoryGroupNotFound},
    {u"You are already the owner.", &A::errAlreadyOwner},
    {u"Choose an active member.", &A::errChooseActiveMember},
    {u"A member managed by your directory cannot become the owner.",
     &A::errDirectoryMemberCannotOwn},
    {u"This certificate could not be read. Paste it in PEM form.", &A::errCertificateUnreadable},
    {u"Turn SAML sign-in on before requiring it.", &A::errSamlOnBeforeRequiring},
    {u"The service is busy. Try again shortly.", &A::errServiceBusy},
    {u"Too many connections from this network.", &A::errTooManyConnectionsNetwork},
    {u"This request was blocked.", &A::errRequestBlocked},
    {u"This block was not found.", &A::errBlockNotFound},
    {u"This session had no guest to block.", &A::errNoGuestToBlock},
    {u"This session had no technician to block.", &A::errNoTechnicianToBlock},
    {u"This invitation was not found.", &A::errInvitationNotFound},
    {u"Confirm it is you before changing security settings.", &A::errConfirmBeforeSecurity},
    {u"Administrator access is required.", &A::errWorkspaceAdminRequired},
    {u"Only the workspace owner can configure enterprise identity.", &A::errOnlyOwner},
    {u"Authenticator sign-in is not configured on this server.", &A::errAuthenticatorNotConfigured},
    {u"This member has no authenticator.", &A::errMemberNoAuthenticator},
    {u"Only the owner can reset an administrator, and nobody here can reset the owner.",
     &A::errResetAdminOwnerRule},
    {u"Use your own recovery code to change your authenticator.", &A::errUseOwnRecoveryCode},
    {u"Restore directory-managed access through your identity provider.",
     &A::errRestoreThroughDirectory},
    {u"Ownership and your own access cannot be changed here.", &A::errOwnerOwnAccessUnchangeable},
    {u"Only the owner can change administrator access.", &A::errOnlyOwnerChangesAdmins},
    {u"Only the owner can appoint administrators.", &A::errOnlyOwnerChangesAdmins},
    {u"Choose a role.", &A::errChooseRole},
    {u"Use an HTTPS sign-in address.", &A::errUseHttpsSignInAddress},
    {u"Delete a token before creating another.", &A::errDeleteTokenFirst},
    {u"This token was not found.", &A::errTokenNotFound},
    {u"Viewers cannot create access tokens.", &A::errViewersNoTokens},
    {u"This workspace's sign-in rules do not allow access tokens.", &A::errPolicyNoTokens},
    {u"This device is already online.", &A::errDeviceAlreadyOnline},
    {u"This device is not set up to be woken.", &A::errDeviceNotWakeable},
    {u"No device on its network is online to wake it.", &A::errNoDeviceToWake},
    {u"A connected device could not send the wake packet.", &A::errWakePacketFailed},
    {u"This workspace only accepts helpers who are signed in as its members.",
     &A::errMembersOnlyHelpers},
    {u"This session has ended.", &A::errThisSessionEnded},
    {u"The security codes did not match.", &A::errSecurityCodesMismatch},
    {u"The security check has not finished yet.", &A::errSecurityCheckNotFinished},
    {u"Connection lost. End this session and request a fresh invitation.",
     &A::errConnectionLostFreshInvite},
    {u"The other device did not start the security check.", &A::errPeerNoSecurityCheck},
    {u"Session request failed.", &A::errSessionRequestFailed},
    {u"This session cannot be resumed.", &A::errSessionNotResumable},
    {u"Connect another supported display before allowing switching.", &A::errConnectAnotherDisplay},
    {u"Display change is taking longer than expected.", &A::errDisplayChangeSlow},
    {u"Display switching is unavailable.", &A::errDisplaySwitchingUnavailable},
    {u"The approved display layout changed.", &A::errApprovedLayoutChanged},
    {u"The display layout changed. Allow display switching again to continue.",
     &A::errLayoutChangedAllowAgain},
    {u"The host folder is unavailable.", &A::errHostFolderUnavailable},
    {u"The host could not open the shared item.", &A::errHostCouldNotOpenItem},
    {u"The folder share ended.", &A::errFolderShareEnded},
    {u"Stop the recording before changing displays.", &A::errStopRecordingFirst},
    {u"Display permission or layout changed.", &A::errDisplayPermissionChanged},
    {u"Screen sharing was not granted.", &A::errScreenSharingNotGranted},
    {u"Control permission was removed. Enable it in system settings to continue.",
     &A::errControlPermissionRemoved},
    {u"The host could not change displays.", &A::errHostCouldNotChangeDisplays},
    {u"This display can be seen but not controlled.", &A::errDisplayViewOnly},
    {u"Windows could not request Ctrl + Alt + Del.", &A::errWindowsCadFailed},
    {u"Ctrl + Alt + Del requested.", &A::errCadRequested},
    {u"This unattended grant is view-only.", &A::errGrantViewOnly},
    {u"Compare the security code before allowing control.", &A::errCompareCodeBeforeControl},
    {u"Messages can be sent once you confirm the security code.", &A::errChatNeedsConfirmedCode},
    {u"Choose a display that supports control and connect first.",
     &A::errChooseControllableDisplay},
    {u"The shared display changed. Share it again to allow control.", &A::errSharedDisplayChanged},
    {u"Enable accessibility access for Kelvo in your device settings first.",
     &A::errEnableAccessibility},
    {u"This device could not change video quality.", &A::errVideoQualityUnchanged},
    {u"The media connection did not recover. Try reconnecting or start a new session.",
     &A::errMediaNotRecovered},
    {u"Invalid or unauthorized session message.", &A::errInvalidSessionMessage},
    {u"Wait for the host to approve.", &A::errWaitForHostApproval},
    {u"File tools are not available on this host.", &A::errFileToolsUnavailable},
    {u"Wait for the secure channel to connect.", &A::errWaitSecureChannel},
    {u"Files are limited to 10 GB per transfer.", &A::errFilesLimit10Gb},
    {u"In a browser, files are limited to 2 GB per transfer. The Kelvo app handles up to 10 GB.",
     &A::errBrowserFilesLimit},
    {u"This file could not be saved here. Choose another place with enough free space.",
     &A::errFileNotSavedHere},
    {u"This file could not be read.", &A::errFileUnreadable},
    {u"Finish or cancel your current transfer first.", &A::errFinishCurrentTransfer},
    {u"This session has reached its transfer limit.", &A::errTransferLimitReached},
    {u"The connection could not be identified.", &A::errConnectionUnidentified},
    {u"The connection keys changed during the session.", &A::errConnectionKeysChanged},
    {u"The connection could not be verified.", &A::errConnectionUnverified},
    {u"The other device could not prove its identity.", &A::errPeerIdentityUnproven},
    {u"This code is not valid or has expired. Ask your technician for a new one.",
     &A::errCodeInvalidAskTechnician},
    {u"This invitation is unavailable or expired. Ask the host for a new code.",
     &A::errInvitationUnavailableAskHost},
    {u"The host is not connected. Ask them to keep Kelvo open.", &A::errHostNotConnected},
    {u"The session has ended.", &A::errTheSessionEnded},
    {u"This device already has an active session.", &A::errDeviceHasActiveSession},
    {u"A connection is still being set up on this device. Try again shortly.",
     &A::errConnectionBeingSetUp},
    {u"The connection could not be restored. Try connecting again.", &A::errConnectionNotRestored},
    {u"Start support from your own enrolled device.", &A::errSupportFromOwnDevice},
    {u"Start sharing from your own enrolled device.", &A::errSharingFromOwnDevice},
    {u"A current support invitation is required.", &A::errCurrentInvitationRequired},
    {u"The host did not answer. Check that Kelvo is open on the approved desktop.",
     &A::errHostDidNotAnswer},
    // What this computer's anytime-access settings raise before they save.
    {u"Allow screen sharing for Kelvo in your system settings first.", &A::uaNeedScreenPermission},
    {u"Allow control for Kelvo in your system settings first.", &A::uaNeedInputPermission},
    {u"Choose which screen to share first.", &A::uaChooseFirst},
    {u"Use your workspace\u2019s corporate Microsoft sign-in.", &A::errUseCorporateMicrosoft},
    {u"Use your workspace\u2019s corporate Microsoft sign-in, or contact its owner to restore your "
     u"account.",
     &A::errUseCorporateMicrosoftOrOwner},
    {u"Your workspace requires its corporate Microsoft sign-in, or this account has been "
     u"deactivated.",
     &A::errCorporateMicrosoftRequired},
    {u"Your provider did not share an email address. Use email sign-up or choose an account with "
     u"an email address.",
     &A::errProviderNoEmail},
    {u"Sign-in was cancelled or could not be completed. Try again.",
     &A::errSignInCancelledCompleted},
    {u"Invitation is invalid or has expired.", &A::errInvitationInvalidExpired},
    {u"This code is invalid or expired. Request a new code.", &A::errCodeInvalidRequestNew},
    {u"This request has expired. Start again.", &A::errRequestExpiredStartAgain},
    {u"This request is unavailable. Start again.", &A::errRequestUnavailableStartAgain},
    {u"This sign-in request expired. Try again.", &A::errSignInRequestExpired},
    {u"This sign-in request is unavailable. Start again.", &A::errSignInRequestUnavailable},
    {u"Sign-in was cancelled or could not finish. Please try again.", &A::errSignInCancelledFinish},
    {u"Please sign in again.", &A::errSignInAgain},
    {u"Please sign in.", &A::errPleaseSignIn},
    {u"Please verify your email before signing in.", &A::errVerifyEmailFirst},
    {u"The authenticator or recovery code is invalid, expired or already used.",
     &A::errAuthenticatorCodeInvalid},
    {u"The email or password is incorrect.", &A::errEmailPasswordIncorrect},
    {u"Only the owner can change roles.", &A::errOnlyOwnerChangesRoles},
    {u"Only the owner can invite administrators.", &A::errOnlyOwnerInvitesAdmins},
    {u"Sign in again before changing your authenticator.", &A::errSignInAgainAuthenticator},
    {u"Sign in again before changing security settings.", &A::errSignInAgainSecurity},
    {u"Sign in again before requesting unattended access.", &A::errSignInAgainUnattended},
    {u"This account has been deactivated.", &A::errAccountDeactivated},
    {u"This device does not belong to your account.", &A::errDeviceNotYours},
    {u"Viewers cannot enroll hosts.", &A::errViewersCannotEnroll},
    {u"Workspace administrator access is required.", &A::errWorkspaceAdminRequired},
    {u"You do not manage this session.", &A::errNotYourSession},
    {u"Device not found.", &A::errDeviceNotFound},
    {u"Member not found.", &A::errMemberNotFound},
    {u"Session not found.", &A::errSessionNotFound},
    {u"An authenticator is already enabled.", &A::errAuthenticatorAlreadyEnabled},
    {u"An authenticator is not enabled.", &A::errAuthenticatorNotEnabled},
    {u"End an existing session before starting another.", &A::errEndExistingSession},
    {u"Start authenticator setup again.", &A::errRestartAuthenticatorSetup},
    {u"This email is already registered. Sign in or reset your password.",
     &A::errEmailAlreadyRegistered},
    {u"This provider identity is already linked to another account.",
     &A::errProviderIdentityLinked},
    {u"Too many authenticator attempts. Try again in 15 minutes.",
     &A::errTooManyAuthenticatorAttempts},
    {u"Too many sign-in attempts. Try again in 15 minutes or reset your password.",
     &A::errTooManySignInAttempts},
    {u"Finish a pending sign-in or try again in five minutes.", &A::errFinishPendingSignIn},
    {u"Wait a minute before requesting another email. There is a daily limit for your protection.",
     &A::errWaitBeforeAnotherEmail},
    {u"Authenticator enrollment is unavailable.", &A::errAuthenticatorEnrollmentUnavailable},
    {u"Email delivery is unavailable. Try again later.", &A::errEmailDeliveryUnavailable},
    {u"Sign-in is busy. Try again shortly.", &A::errSignInBusy},
    {u"The mail service could not confirm acceptance. Wait a minute, then request a new code.",
     &A::errMailServiceUnconfirmed},
    {u"This sign-in provider is not configured yet.", &A::errProviderNotConfigured},
    {u"Please check the highlighted information.", &A::errCheckHighlighted},
    {u"Cannot reach your Kelvo server. Check the address and connection, then try again.",
     &A::errCannotReachServer},
    {u"The server returned an unexpected response.", &A::errUnexpectedResponse},
    {u"The sign-in response was incomplete. Try again.", &A::errSignInResponseIncomplete},
    {u"The server returned an unexpected sign-in address.", &A::errUnexpectedSignInAddress},
    {u"Start your sign-in request again.", &A::errRestartSignInRequest},
    {u"Start your reset request again.", &A::errRestartResetRequest},
    {u"Use HTTPS to connect securely to your Kelvo server.", &A::errUseHttpsServer},
    {u"Use a secure HTTPS address, or localhost for development, without credentials or a query.",
     &A::errUseSecureAddress},
    {u"Your browser could not open this page.", &A::errBrowserCouldNotOpen},
    {u"This server does not support switching workspaces.", &A::errNoWorkspaceSwitching},
    {u"The file could not be saved. Choose another place, or check that there is enough free "
     u"space.",
     &A::errFileNotSaved},
};

// What the application's generic failures put before their message: a failure raised for a
// wrong state, a plain failure with a message, an unsupported operation.
constexpr QStringView kGenericPrefixes[] = {u"Bad state: ", u"Exception: ",
                                            u"Unsupported operation: "};

// Removes at most one prefix, and only from the very start. "Bad state: Choose a role." loses its
// first 11 characters and becomes "Choose a role.", which the table knows. With "Exception: Bad
// state: x" the result is "Bad state: x", because the function returns after the first match.
QString withoutGenericPrefix(const QString& message) {
    // The comparison is case-sensitive and includes the colon and the space after it, so
    // "Exception in worker" is left whole. No prefix is the beginning of another, so the order of
    // the list does not affect the result.
    for (QStringView prefix : kGenericPrefixes)
        if (message.startsWith(prefix))
            return message.mid(prefix.size());
    // A message with no prefix, or an empty one, comes back unchanged.
    return message;
}

// Tells fromMessage whether an unknown message can be shown in the Arabic interface. One character
// in the range is enough, so an Arabic sentence with a Latin product name or number in it still
// counts.
bool holdsArabicLetter(const QString& s) {
    // The range is the whole Unicode block U+0600 to U+06FF, both ends included, so the block's
    // own digits and punctuation, such as the Arabic comma U+060C, count as well as letters.
    for (QChar ch : s)
        if (ch.unicode() >= 0x0600 && ch.unicode() <= 0x06FF)
            return true;
    // Also the answer for an empty string, since the loop then has nothing to look at.
    return false;
}

// The last stage for every overload of errorText. It expects any generic prefix to be gone
// already, because both the rate-limit test and the table lookup compare from the first character.
// The steps run from the most specific to the most general: the fallback for Arabic has to come
// after the lookup, or it would replace known English messages that have a translation.
QString fromMessage(const QString& message, bool arabic) {
    // Holding a reference is enough here, as l10nFor returns a catalogue that lives for the whole
    // run.
    const AppLocalizations& l10n = l10nFor(arabic);
    // Matched by its beginning, unlike the table's keys, so whatever follows these words, such as
    // a waiting time, does not prevent the match. That remainder is dropped, and the user sees
    // only the catalogue's text.
    if (message.startsWith(u"Rate limit exceeded"))
        return l10n.rateLimited();
    // The optional separates "not in the table" from a text that was found, so only a real miss
    // goes on to the fallback.
    if (auto known = serverErrorText(message, l10n))
        return *known;
    // An unknown message without Arabic characters is replaced by a general text in the Arabic
    // interface. For example, "Disk quota reached" gives somethingWentWrong when arabic is true,
    // but is shown as it is when arabic is false.
    if (arabic && !holdsArabicLetter(message))
        return l10n.somethingWentWrong();
    // Reached by unknown messages in the English interface, in whatever language they are written,
    // and by unknown messages in the Arabic one that contain Arabic characters.
    return message;
}

}  // namespace

// Looks a message up by its full wording and returns the text from the catalogue passed in, so the
// caller decides the language. It removes no prefix and does not trim: "Device not found." is
// found, while "Device not found" and "Exception: Device not found." give nullopt.
std::optional<QString> serverErrorText(const QString& message, const AppLocalizations& l10n) {
    // A linear scan in which the first equal key wins. If a key were entered twice, the later row
    // would have no effect.
    for (const KnownMessage& known : kKnownMessages)
        if (message == QStringView(known.key))
            return (l10n.*known.entry)();
    // No row matched. The choice of a replacement is left to the caller, as in fromMessage.
    return std::nullopt;
}

// Counts rows, not different texts: errOnlyOwner, for instance, appears under two keys and counts
// twice. Together with serverErrorKey it lets a caller walk the table with indexes from 0 to the
// count minus 1, without access to the table itself.
int serverErrorCount() {
    return int(std::size(kKnownMessages));
}

// Returns the reported wording, not the translation; passing the result to serverErrorText gives
// the text for a chosen catalogue. Indexes follow the order of the rows, so they shift when a row
// is inserted and should not be stored.
QString serverErrorKey(int index) {
    // Both bounds are checked before the array is read, so -1 or an index equal to the count gives
    // a null QString. The key is copied up to its terminating zero.
    return index >= 0 && index < serverErrorCount() ? QString::fromUtf16(kKnownMessages[index].key)
                                                    : QString();
}

// The entry for plain messages, also used by the exception overloads for text that did not come
// from an ApiException. The prefix has to go first, because the table compares whole messages:
// "Exception: Member not found." becomes "Member not found." and then finds errMemberNotFound.
QString errorText(const QString& message, bool arabic) {
    return fromMessage(withoutGenericPrefix(message), arabic);
}

// Picks the message by the dynamic type of the failure, so the exception must arrive by reference;
// a copy made as std::exception would lose its type and match neither cast. The ApiException test
// comes first and goes directly to fromMessage, so a server message that happens to begin with
// "Exception: " keeps those words.
QString errorText(const std::exception& failure, bool arabic) {
    // A server's message is shown as it stands: its beginning is the server's own wording.
    if (const auto* api = dynamic_cast<const ApiException*>(&failure))
        return fromMessage(api->message(), arabic);
    // Takes the message from text() and passes it to the message overload, which removes a generic
    // prefix before the lookup.
    if (const auto* known = dynamic_cast<const KelvoException*>(&failure))
        return errorText(known->text(), arabic);
    // For any other standard exception, what() is read as UTF-8. A std::runtime_error holding
    // "disk full" shows "disk full" in English and somethingWentWrong in Arabic, as the table has
    // no such key.
    return errorText(QString::fromUtf8(failure.what()), arabic);
}

// An exception_ptr gives no direct access to the exception it holds, so the object is rethrown and
// caught here, which lets the overload above examine its real type. The rethrown exception does
// not leave this function.
QString errorText(const std::exception_ptr& failure, bool arabic) {
    // This check must stay ahead of the rethrow, because std::rethrow_exception requires a
    // non-null pointer. A null pointer is treated as an empty message, which gives
    // somethingWentWrong in Arabic and an empty text in English.
    if (!failure)
        return errorText(QString(), arabic);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // Caught by reference, so the object keeps its derived type and the casts for ApiException
        // and KelvoException still work.
        return errorText(e, arabic);
    } catch (...) {
        // For thrown objects that do not derive from std::exception and so have no what(). Their
        // text comes from exceptionText and is handled like any plain message, including the
        // removal of a prefix.
        return errorText(exceptionText(failure), arabic);
    }
}

}  // namespace kelvo::app
