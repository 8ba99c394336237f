/*
 * Turns the raw keys, numbers and timestamps the rest of the program holds into text for the
 * screen, in Arabic or English. Fixed tables pair a key with a catalogue method; a lookup finds
 * the row, and its method is then called on the catalogue that l10nFor picks for the language.
 * Keys without a row come back as they are, apart from audit events, which get a made-up title,
 * and session tones, which fall back to neutral. Dates, sizes and codes are put together by hand
 * from their parts. Nothing is kept between calls except constants, so the functions can be called
 * in any order.
 */
#include "app/core/labels/labels.h"

#include <QLocale>
#include <cmath>

#include "app/core/l10n/l10n.h"

namespace kelvo::app {
namespace {

using Entry = QString (AppLocalizations::*)() const;
using A = AppLocalizations;

// The entry is a pointer to a catalogue method, not a text, so one table serves both languages:
// the object it is called on decides which language comes out.
struct Row {
    const char16_t* key;
    Entry entry;
};

// Capitalised keys are session states; lower-case ones are server session statuses, transfer
// states and role keys. "interrupted" is a transfer's state here, "Interrupted" a session's.
constexpr Row kStates[] = {
    {u"Preparing", &A::stPreparing},
    {u"Waiting for a request", &A::stWaitingForRequest},
    {u"Waiting for approval", &A::stWaitingForApproval},
    {u"Waiting for the customer", &A::stWaitingForCustomer},
    {u"Waiting for their answer", &A::stWaitingForTheirAnswer},
    {u"Waiting for your answer", &A::stWaitingForYourAnswer},
    {u"Approval requested", &A::stApprovalRequested},
    {u"Choose a screen to share", &A::stChooseScreen},
    {u"Waiting for the host to share", &A::stWaitingForHostShare},
    {u"Connecting", &A::stConnecting},
    {u"Connected", &A::stConnected},
    {u"Reconnecting", &A::stReconnecting},
    {u"Connection interrupted", &A::stConnectionInterrupted},
    {u"Ended", &A::stEnded},
    {u"Denied", &A::stDenied},
    {u"Expired", &A::stExpired},
    {u"Interrupted", &A::stInterrupted},
    {u"created", &A::stCreated},
    {u"pending", &A::stPending},
    {u"approved", &A::stApproved},
    {u"negotiating", &A::stNegotiating},
    {u"connected", &A::stConnectedLower},
    {u"ended", &A::stEndedLower},
    {u"denied", &A::stDeniedLower},
    {u"expired", &A::stExpiredLower},
    {u"interrupted", &A::stTransferInterrupted},
    {u"offered", &A::stOffered},
    {u"sending", &A::stSending},
    {u"receiving", &A::stReceiving},
    {u"awaiting verification", &A::stAwaitingVerification},
    {u"ready to save", &A::stReadyToSave},
    {u"integrity check failed", &A::stIntegrityCheckFailed},
    {u"sent", &A::stSent},
    {u"saved", &A::stSaved},
    {u"saving", &A::stSaving},
    {u"too large here", &A::stTooLargeHere},
    {u"too large for them", &A::stTooLargeForThem},
    {u"could not be saved", &A::stCouldNotBeSaved},
    {u"cancelled", &A::stCancelled},
    {u"timed out", &A::stTimedOut},
    {u"owner", &A::stOwner},
    {u"admin", &A::stAdmin},
    {u"technician", &A::stTechnician},
    {u"viewer", &A::stViewer},
};

// Text and tone sit in the same row, so sessionStatus and sessionTone agree on which statuses are
// known.
struct StatusRow {
    const char16_t* key;
    Entry entry;
    KelvoTone::Value tone;
};

// "waiting" and "created" share one text here. Several of these keys are also in kStates with
// other catalogue entries ("created" gives stCreated there), so the two tables can't stand in for
// each other.
constexpr StatusRow kSessionStatuses[] = {
    {u"waiting", &A::sessionWaiting, KelvoTone::Info},
    {u"created", &A::sessionWaiting, KelvoTone::Info},
    {u"pending", &A::sessionPending, KelvoTone::Info},
    {u"approved", &A::sessionApproved, KelvoTone::Info},
    {u"connected", &A::sessionConnected, KelvoTone::Success},
    {u"ended", &A::sessionEnded, KelvoTone::Neutral},
    {u"expired", &A::sessionExpired, KelvoTone::Neutral},
    {u"denied", &A::sessionDeclined, KelvoTone::Warning},
    {u"interrupted", &A::sessionInterrupted, KelvoTone::Warning},
};

// The same four keys are in kStates too, with separate entries; a change of wording for a role may
// have to be made for both.
constexpr Row kRoles[] = {
    {u"owner", &A::roleOwner},
    {u"admin", &A::roleAdmin},
    {u"technician", &A::roleTechnician},
    {u"viewer", &A::roleViewer},
};

// Platform names read the same in both languages, except the browser.
struct PlatformRow {
    const char16_t* key;
    // A literal instead of a catalogue method, which is why "web", whose name is translated, has
    // no row and is handled in platformName.
    const char16_t* name;
};
constexpr PlatformRow kPlatforms[] = {
    {u"windows", u"Windows"}, {u"macos", u"macOS"}, {u"android", u"Android"},
    {u"ios", u"iOS"},         {u"linux", u"Linux"},
};

// Several types may share a title, as the three support request changes do. An event type added
// without a row still shows: as its own words in English, as the generic activity title in Arabic.
constexpr Row kAuditEvents[] = {
    {u"account.created", &A::auditAccountCreated},
    {u"account.authenticator_disabled", &A::auditAuthenticatorDisabled},
    {u"account.authenticator_enabled", &A::auditAuthenticatorEnabled},
    {u"account.mfa_lockout", &A::auditMfaLockout},
    {u"account.recovery_codes_regenerated", &A::auditRecoveryCodesRegenerated},
    {u"account.step_up", &A::auditStepUp},
    {u"team.authenticator_reset", &A::auditAuthenticatorReset},
    {u"host.unattended_enabled", &A::auditUnattendedEnabled},
    {u"host.enabled", &A::auditUnattendedEnabled},
    {u"host.unattended_disabled", &A::auditUnattendedDisabled},
    {u"host.disabled", &A::auditUnattendedDisabled},
    {u"host.reboot_scheduled", &A::auditRebootScheduled},
    {u"host.reboot_failed", &A::auditRebootFailed},
    {u"identity.group_removed", &A::auditGroupRemoved},
    {u"session.expired", &A::auditSessionExpired},
    {u"session.denied", &A::auditSessionDenied},
    {u"session.interrupted", &A::auditSessionInterrupted},
    {u"session.assist_requested", &A::auditAssistRequested},
    {u"session.join_refused", &A::auditJoinRefused},
    {u"session.e2e_confirmed", &A::auditE2eConfirmed},
    {u"session.e2e_failed", &A::auditE2eFailed},
    {u"support.request_created", &A::auditSupportRequestCreated},
    {u"support.request_updated", &A::auditSupportRequestChanged},
    {u"support.request_claimed", &A::auditSupportRequestChanged},
    {u"support.request_resolved", &A::auditSupportRequestChanged},
    {u"workspace.policy_updated", &A::auditPolicyUpdated},
    {u"workspace.mfa_required_for_unattended", &A::auditMfaRequiredForUnattended},
    {u"account.onboarding_completed", &A::auditOnboardingCompleted},
    {u"account.password_reset", &A::auditPasswordReset},
    {u"account.provider_signed_in", &A::auditSignedIn},
    {u"account.signed_in", &A::auditSignedIn},
    {u"account.signed_out", &A::auditSignedOut},
    {u"control.enabled", &A::auditControlEnabled},
    {u"control.disabled", &A::auditControlDisabled},
    {u"device.enrolled", &A::auditDeviceEnrolled},
    {u"device.removed", &A::auditDeviceRemoved},
    {u"device.updated", &A::auditDeviceUpdated},
    {u"host.connect_authorized", &A::auditConnectAuthorized},
    {u"host.grant_revoked", &A::auditGrantRevoked},
    {u"host.grant_updated", &A::auditGrantUpdated},
    {u"host.locally_stopped", &A::auditLocallyStopped},
    {u"host.reboot_authorized", &A::auditRebootAuthorized},
    {u"host.service_enrolled", &A::auditServiceEnrolled},
    {u"host.service_enrollment_prepared", &A::auditServiceEnrollmentPrepared},
    {u"identity.policy_updated", &A::auditIdentityPolicyUpdated},
    {u"identity.provisioned_signed_in", &A::auditProvisionedSignedIn},
    {u"identity.provisioned_sign_in_ambiguous", &A::auditProvisionedSignInAmbiguous},
    {u"identity.provisioning_revoked", &A::auditProvisioningRevoked},
    {u"identity.provisioning_rotated", &A::auditProvisioningRotated},
    {u"identity.tenant_claim_rejected", &A::auditTenantClaimRejected},
    {u"identity.user_created", &A::auditIdentityUserCreated},
    {u"identity.user_deactivated", &A::auditIdentityUserDeactivated},
    {u"identity.user_updated", &A::auditIdentityUserUpdated},
    {u"session.approved", &A::auditSessionApproved},
    {u"session.connected", &A::auditSessionConnected},
    {u"session.created", &A::auditSessionCreated},
    {u"session.ended", &A::auditSessionEnded},
    {u"session.resumed", &A::auditSessionResumed},
    {u"session.resume_refused", &A::auditSessionResumeRefused},
    {u"session.note_updated", &A::auditSessionNoteUpdated},
    {u"session.requested", &A::auditSessionRequested},
    {u"session.secure_attention_requested", &A::auditSecureAttentionRequested},
    {u"session.support_created", &A::auditSupportSessionCreated},
    {u"team.access_updated", &A::auditAccessUpdated},
    {u"team.invited", &A::auditInvited},
    {u"team.role_changed", &A::auditRoleChanged},
    {u"team.invite_revoked", &A::auditInviteRevoked},
    {u"team.role_created", &A::auditRoleCreated},
    {u"team.role_updated", &A::auditRoleUpdated},
    {u"team.role_deleted", &A::auditRoleDeleted},
    {u"team.role_assigned", &A::auditRoleAssigned},
    {u"team.role_unassigned", &A::auditRoleUnassigned},
    {u"team.ownership_transferred", &A::auditOwnershipTransferred},
    {u"identity.saml_updated", &A::auditSamlUpdated},
    {u"identity.saml_removed", &A::auditSamlRemoved},
    {u"identity.saml_signed_in", &A::auditSamlSignedIn},
    {u"identity.saml_rejected", &A::auditSamlRejected},
    {u"identity.group_mapping_updated", &A::auditGroupMappingChanged},
    {u"identity.group_mapping_removed", &A::auditGroupMappingChanged},
    {u"identity.group_role_applied", &A::auditGroupRoleApplied},
    {u"identity.directory_settings_updated", &A::auditDirectorySettingsUpdated},
    {u"workspace.retention_updated", &A::auditRetentionUpdated},
    {u"workspace.retention_applied", &A::auditRetentionApplied},
    {u"audit.exported", &A::auditExported},
    {u"audit.verified", &A::auditVerified},
    {u"audit.pruned", &A::auditPruned},
    {u"audit.redacted", &A::auditRedacted},
    {u"privacy.workspace_exported", &A::auditWorkspaceExported},
    {u"privacy.account_exported", &A::auditAccountExported},
    {u"privacy.workspace_erasure_scheduled", &A::auditWorkspaceErasureScheduled},
    {u"privacy.account_erasure_scheduled", &A::auditAccountErasureScheduled},
    {u"privacy.erasure_cancelled", &A::auditErasureCancelled},
    {u"abuse.technician_blocked", &A::auditSomeoneBlocked},
    {u"abuse.guest_blocked", &A::auditSomeoneBlocked},
    {u"abuse.code_blocked", &A::auditSomeoneBlocked},
    {u"abuse.block_removed", &A::auditBlockRemoved},
    {u"device.wake_requested", &A::auditWakeRequested},
    {u"account.api_token_created", &A::auditApiTokenCreated},
    {u"account.api_token_deleted", &A::auditApiTokenDeleted},
    {u"account.api_tokens_revoked", &A::auditApiTokensRevoked},
    {u"workspace.plan_updated", &A::auditPlanUpdated},
    {u"workspace.invoice_issued", &A::auditInvoiceIssued},
    {u"workspace.invoice_updated", &A::auditInvoiceUpdated},
    {u"workspace.billing_updated", &A::auditBillingUpdated},
};

// Goes through the table from the top and returns the first row whose key matches whole and with
// the same case, or null. Case matters because kStates holds both "Connected" and "connected" with
// different texts. With a duplicate key the later row would never be reached.
template <typename Table>
const auto* find(const Table& table, const QString& key) {
    for (const auto& row : table)
        if (key == QStringView(row.key))
            return &row;
    // The cast gives this return the same pointer type as the one in the loop; a bare nullptr
    // would not let the return type be deduced.
    return static_cast<decltype(&table[0])>(nullptr);
}

// Pads with a zero to at least two places: 5 becomes "05", 12 stays "12".
QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// Used for month names only; numbers don't go through it.
QLocale localeFor(bool arabic) {
    return QLocale(arabic ? QLocale::Arabic : QLocale::English);
}

// Further than this from the epoch no date can be represented.
constexpr double kMaxDateMs = 8.64e15;

}  // namespace

QString localizedState(const QString& value, bool arabic) {
    // The outer parentheses are needed: a call binds tighter than .*, so without them the compiler
    // would try to call row->entry by itself.
    if (const auto* row = find(kStates, value))
        return (l10nFor(arabic).*row->entry)();
    return value;
}

// Only a real string is looked up. Numbers, an invalid variant and other types keep their type
// instead of being converted to text.
QVariant localizedState(const QVariant& value, bool arabic) {
    if (value.typeId() != QMetaType::QString)
        return value;
    // The argument is a QString, so this picks the QString overload and does not call itself.
    return localizedState(value.toString(), arabic);
}

QString sessionStatus(const QString& status, bool arabic) {
    if (const auto* row = find(kSessionStatuses, status))
        return (l10nFor(arabic).*row->entry)();
    return status;
}

// Needs no language, since it reads only the tone. An unknown status looks like "ended" or
// "expired", while sessionStatus shows its raw text.
KelvoTone::Value sessionTone(const QString& status) {
    if (const auto* row = find(kSessionStatuses, status))
        return row->tone;
    return KelvoTone::Neutral;
}

// A role outside the four built-in keys is shown under the name it came with.
QString roleLabel(const QString& role, bool arabic) {
    if (const auto* row = find(kRoles, role))
        return (l10nFor(arabic).*row->entry)();
    return role;
}

QString platformName(const QString& platform, bool arabic) {
    // Checked before the table because this name comes from the catalogue and so depends on the
    // language; the names in kPlatforms don't.
    if (platform == u"web")
        return l10nFor(arabic).platformWeb();
    if (const auto* row = find(kPlatforms, platform))
        return QString::fromUtf16(row->name);
    return platform;
}

QString auditEvent(const QString& type, bool arabic) {
    const AppLocalizations& l10n = l10nFor(arabic);
    if (const auto* row = find(kAuditEvents, type))
        return (l10n.*row->entry)();
    // The fallback below is built from the English words in the key, so Arabic gets the generic
    // title instead.
    if (arabic)
        return l10n.auditActivity();
    // For example "device.battery_low" turns into "device battery low" and, with its first letter
    // raised, "Device battery low".
    QString readable = type;
    readable.replace(QLatin1Char('.'), QLatin1Char(' '))
        .replace(QLatin1Char('_'), QLatin1Char(' '));
    // Separators at the ends have become blanks by now; dropping them makes the first character a
    // word's own, so that raising it has an effect.
    readable = readable.trimmed();
    // Reached for an empty type or one made of separators alone, such as "._", so the title is not
    // blank.
    if (readable.isEmpty())
        return l10n.auditActivity();
    return readable.left(1).toUpper() + readable.mid(1);
}

// Two separate grounds are enough: owning the device, or holding the owner or admin role. With no
// user, or a user value that is not an object, the answer is no.
bool canManage(const Json& device, const Json* user) {
    if (!user || !user->is_object())
        return false;
    // The order matters: shape and presence are tested before either key is read. A null owner is
    // ruled out first, so a device without an owner does not match a user whose id is null as
    // well.
    if (device.is_object() && device.contains("owner") && user->contains("id") &&
        !device["owner"].is_null() && device["owner"] == (*user)["id"])
        return true;
    // The device plays no part from here on, so an owner or admin passes whoever the device
    // belongs to. A missing role counts as no, and the comparison is case-sensitive.
    const auto role = getString(*user, "role");
    return role && (*role == u"owner" || *role == u"admin");
}

QString dateLabel(const QVariant& value, bool arabic) {
    static const QString kNone = QString(QChar(0x2014));
    // Decides by stored type, not by whether a conversion would work: the text "1700000000000"
    // gives the dash, although QVariant could turn it into a number.
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Long:
        case QMetaType::ULong:
            break;
        default:
            return kNone;
    }
    const double ms = value.toDouble();
    // Written as !(ms > 0) so that NaN, which fails every comparison, is turned away along with
    // zero and negatives. The upper limit also catches infinity and keeps the cast to qint64 below
    // in range. Whole milliseconds up to that limit are exact in a double.
    if (!(ms > 0) || ms > kMaxDateMs)
        return kNone;
    // The value is read as UTC and then moved to the local zone: 1700000000000 is 22:13:20 on 14
    // November 2023 in UTC, and shows as "14 Nov 2023 · 22:13" where local time is UTC.
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::trunc(ms)), Qt::UTC).toLocalTime();
    if (!local.isValid())
        return kNone;
    // Digits are written by hand: the Arabic locale would give Arabic-Indic digits.
    const QDate d = local.date();
    const QTime t = local.time();
    // Only the month name comes from the locale. The day is not padded but hours and minutes are,
    // and seconds are cut off, not rounded.
    return QString::number(d.day()) + QLatin1Char(' ') +
           localeFor(arabic).monthName(d.month(), QLocale::ShortFormat) + QLatin1Char(' ') +
           QString::number(d.year()) + QStringLiteral(" \u00B7 ") + twoDigits(t.hour()) +
           QLatin1Char(':') + twoDigits(t.minute());
}

QString dateOnlyLabel(const QDateTime& dateTime, bool arabic) {
    // Converted before the date is taken, because the day can change: 23:30 UTC falls on the next
    // day in a zone two hours ahead.
    const QDate d = dateTime.toLocalTime().date();
    return QString::number(d.day()) + QLatin1Char(' ') +
           localeFor(arabic).monthName(d.month(), QLocale::LongFormat) + QLatin1Char(' ') +
           QString::number(d.year());
}

// Number and unit are joined with nothing between them, so the blank in "1.5 KB" has to be part of
// the catalogue's unit text.
QString fileSize(qint64 bytes, const AppLocalizations& l10n) {
    constexpr qint64 kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
    // Below one kilobyte the count is exact and has no decimals; a negative count also ends here.
    if (bytes < kKb)
        return QString::number(bytes) + l10n.unitBytes();
    double value;
    QString unit;
    // The largest unit is tested first, since a size in gigabytes would pass the megabyte test
    // too. The unit is settled before rounding, so 1048575 bytes reads as 1024 in kilobytes.
    if (bytes >= kGb) {
        value = double(bytes) / double(kGb);
        unit = l10n.unitGigabytes();
    } else if (bytes >= kMb) {
        value = double(bytes) / double(kMb);
        unit = l10n.unitMegabytes();
    } else {
        value = double(bytes) / double(kKb);
        unit = l10n.unitKilobytes();
    }
    QString number;
    if (value < 100) {
        // One decimal below 100: 1536 bytes is 1.5. A whole result loses its ".0", so 10.0 becomes
        // "10", and 99.96 rounds to 100.0 and shows as "100". QString::number writes a point in
        // any locale, which the ".0" test relies on.
        number = QString::number(std::round(value * 10) / 10, 'f', 1);
        if (number.endsWith(QStringLiteral(".0")))
            number.chop(2);
    } else {
        number = QString::number(static_cast<qint64>(std::round(value)));
    }
    return number + unit;
}

QString formatCode(const QString& code) {
    QString compact = code;
    // Removing old blanks first means a code that is already grouped comes out the same. Other
    // characters, such as hyphens or tabs, stay and count towards the groups.
    compact.remove(QLatin1Char(' '));
    QString out;
    for (qsizetype i = 0; i < compact.size(); i += 3) {
        // The blank goes before each group but the first, so none is left at the end. A last group
        // may be short: "1234567" gives "123 456 7", and an empty code stays empty.
        if (i)
            out += QLatin1Char(' ');
        out += compact.mid(i, 3);
    }
    return out;
}

}  // namespace kelvo::app
