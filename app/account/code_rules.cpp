/*
 * Checks and reshapes what a user types on the sign-in screens, and turns server answers into the
 * resend countdown and the provider buttons. Each field check returns an empty string for a pass
 * and otherwise a message in the chosen language. The code checks run the text through
 * normalizeCode first, so local digits and stray spaces are accepted; they return only a verdict,
 * so a caller that sends the code has to normalise it as well.
 */
#include "app/account/code_rules.h"

#include <QRegularExpression>
#include <QUrl>

#include "app/core/l10n/l10n.h"

namespace kelvo::app {

QString normalizeCode(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // The offset within the digit block is the digit's value: U+0663 - U+0660 = 3, which gives
        // '3'.
        if (u >= 0x0660 && u <= 0x0669)
            out.append(QChar(u'0' + (u - 0x0660)));
        else if (u >= 0x06F0 && u <= 0x06F9)
            out.append(QChar(u'0' + (u - 0x06F0)));
        else if (!c.isSpace())
            out.append(c);
    }
    return out;
}

QString emailCodeInput(const QString& typed) {
    QString digits;
    for (const QChar c : normalizeCode(typed)) {
        // The limit counts kept digits, not typed characters, so pasting "12-34 5678" yields
        // "123456".
        if (c >= u'0' && c <= u'9' && digits.size() < field_limit::kEmailCode)
            digits.append(c);
    }
    return digits;
}

QString nameProblem(const QString& text, bool arabic) {
    return text.trimmed().isEmpty() ? l10nFor(arabic).authEnterName() : QString();
}

QString emailProblem(const QString& text, bool arabic) {
    static const QRegularExpression rule(QStringLiteral(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)"));
    return rule.match(text.trimmed()).hasMatch() ? QString()
                                                 : l10nFor(arabic).authEnterValidEmail();
}

QString passwordProblem(const QString& text, bool login, bool arabic) {
    if (login)
        return text.isEmpty() ? l10nFor(arabic).authEnterPassword() : QString();
    // The length is in UTF-16 units and nothing is trimmed, so spaces count: 11 is refused, 12
    // passes.
    return text.size() < 12 ? l10nFor(arabic).authUseTwelve() : QString();
}

bool isSixDigitCode(const QString& text) {
    // The pattern relies on normalizeCode having removed line breaks, since $ would also match
    // before a final newline.
    static const QRegularExpression rule(QStringLiteral(R"(^[0-9]{6}$)"));
    return rule.match(normalizeCode(text)).hasMatch();
}

bool isAuthenticatorCode(const QString& text) {
    static const QRegularExpression rule(QStringLiteral(R"(^(?:[0-9]{6}|[0-9a-fA-F]{24})$)"));
    return rule.match(normalizeCode(text)).hasMatch();
}

QString emailCodeProblem(const QString& text, bool arabic) {
    return isSixDigitCode(text) ? QString() : l10nFor(arabic).authEnterSixDigits();
}

QString authenticatorCodeProblem(const QString& text, bool arabic) {
    return isAuthenticatorCode(text) ? QString() : l10nFor(arabic).authEnterValidCode();
}

QString resendLabel(int seconds, bool arabic) {
    const AppLocalizations& l = l10nFor(arabic);
    if (seconds < 1)
        return l.authSendAgain();
    if (!arabic)
        return l.authSendAgainIn(seconds);
    // The Arabic plural categories: one, two, few (3-10 in the last two digits), other.
    const int lastTwo = seconds % 100;
    if (seconds == 1)
        return l.authSendAgainInOne();
    if (seconds == 2)
        return l.authSendAgainInTwo();
    // 3 to 10 and 103 to 110 take this form; 11, 60 and 102 fall through to the general one.
    if (lastTwo >= 3 && lastTwo <= 10)
        return l.authSendAgainInFew(seconds);
    return l.authSendAgainIn(seconds);
}

int resendAfterSeconds(const std::optional<Json>& challenge) {
    if (!challenge)
        return 60;
    // Zero and negative values are passed on as they are; resendLabel shows the plain label for
    // anything below 1.
    const auto value = getNumber(*challenge, "resendAfter");
    if (!value)
        return 60;
    // A fraction is cut off, towards zero.
    return int(*value);
}

QString otpauthAddress(const QString& setupKey, const QString& account) {
    // URI-component encoding: the unreserved marks "!*'()" stay as they are.
    const auto encode = [](const QString& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
    };
    const QString issuer = encode(QStringLiteral("Kelvo Remote"));
    const QString who = encode(account.isEmpty() ? QStringLiteral("Kelvo") : account);
    // The issuer is both the label's prefix and a parameter, taken from one encoded string so that
    // the two agree; its space becomes %20.
    return QStringLiteral("otpauth://totp/") + issuer + QLatin1Char(':') + who +
           QStringLiteral("?secret=") + setupKey + QStringLiteral("&issuer=") + issuer +
           QStringLiteral("&algorithm=SHA1&digits=6&period=30");
}

std::vector<ProviderButton> providerButtons(const Json& authOptions) {
    std::vector<ProviderButton> buttons;
    const Json* list = getArray(authOptions, "providers");
    if (!list)
        return buttons;
    for (const Json& entry : *list) {
        // An entry that is not a string costs only its own button; repeated names are kept.
        if (!entry.is_string())
            continue;
        const QString name = toQString(entry.get<std::string>());
        const QString kind = name == QLatin1String("apple") || name == QLatin1String("google")
                                 ? name
                                 : QStringLiteral("microsoft");
        buttons.push_back({kind, name});
    }
    return buttons;
}

}  // namespace kelvo::app
