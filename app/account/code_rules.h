#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "toolkit/json.h"

namespace kelvo::app {

// Arabic-Indic (U+0660-U+0669) and extended Arabic-Indic (U+06F0-U+06F9) digits become ASCII
// digits and every white-space character goes; nothing else changes. Every typed one-time code
// passes through it before it is checked and before it is sent.
QString normalizeCode(const QString& text);

// What the e-mailed code field keeps of an edit: the normalised text's ASCII digits, at most six.
QString emailCodeInput(const QString& typed);

// Input limits, in characters as typed.
namespace field_limit {
constexpr int kName = 100;
constexpr int kEmail = 254;
constexpr int kPassword = 256;
constexpr int kTeamCode = 100;
constexpr int kEmailCode = 6;
constexpr int kAuthenticatorCode = 24;
constexpr int kOnboarding = 100;
}  // namespace field_limit

// The field checks of the sign-in screens: empty when the text passes, else the message to
// show under the field.
QString nameProblem(const QString& text, bool arabic);
QString emailProblem(const QString& text, bool arabic);
// login: any non-empty password; otherwise at least 12 characters as typed.
QString passwordProblem(const QString& text, bool login, bool arabic);
QString emailCodeProblem(const QString& text, bool arabic);
QString authenticatorCodeProblem(const QString& text, bool arabic);

// Six digits, or a recovery code of 24 hexadecimal digits in either case (after normalising).
bool isAuthenticatorCode(const QString& text);
// Exactly six ASCII digits (after normalising).
bool isSixDigitCode(const QString& text);

// The resend button's label for the seconds left: "Send the code again" below 1, else the
// countdown with the Arabic plural forms.
QString resendLabel(int seconds, bool arabic);
// A challenge's "resendAfter" cut to an integer; 60 when missing or not a number.
int resendAfterSeconds(const std::optional<Json>& challenge);

// The authenticator enrolment address shown as a QR code; account empty gives "Kelvo".
QString otpauthAddress(const QString& setupKey, const QString& account);

// The provider buttons for the "providers" list, in its order: "apple" and "google" are their
// own, every other name the fallback button (whose start sends the name as it is).
struct ProviderButton {
    QString kind;  // "apple", "google" or "microsoft"
    QString name;  // sent with the start
};
std::vector<ProviderButton> providerButtons(const Json& authOptions);

}  // namespace kelvo::app
