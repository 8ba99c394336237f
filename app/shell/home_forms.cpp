/*
 * Holds what is typed into the home page's connect and help forms, cleans it on the way in and
 * checks it on request. Setters filter the text and notify; the validate methods then fill the
 * error texts and return whether the form may go on. The free functions do the digit work for
 * both.
 */
#include "app/shell/home_forms.h"

#include <QRegularExpression>

#include "app/core/l10n/l10n.h"

namespace kelvo::app {

QString homeDigits(const QString& text) {
    QString out = text;
    // Maps both Arabic digit ranges to ASCII by their offset: U+0665 is 5 past U+0660 and becomes
    // '5'. Other characters stay.
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u >= 0x0660 && u <= 0x0669)
            c = QChar(u'0' + (u - 0x0660));
        else if (u >= 0x06F0 && u <= 0x06F9)
            c = QChar(u'0' + (u - 0x06F0));
    }
    return out;
}

QString filterCodeInput(const QString& text) {
    QString out;
    // Spaces survive so a code can be typed in groups; cleanCode() removes them later. The length
    // is cut after filtering, so refused characters take up no room.
    for (const QChar c : homeDigits(text)) {
        if ((c >= u'0' && c <= u'9') || c == u' ')
            out.append(c);
    }
    return out.left(HomeForms::kCodeLength);
}

QString filterPasscodeInput(const QString& text) {
    QString out;
    for (const QChar c : homeDigits(text)) {
        if (c >= u'0' && c <= u'9')
            out.append(c);
    }
    return out.left(HomeForms::kPasscodeLength);
}

QString cleanCode(const QString& text) {
    QString compact = text;
    // "123 456 789" gives "123456789"; eight digits give an empty text, which callers read as
    // invalid.
    compact.remove(QRegularExpression(QStringLiteral("\\s")));
    static const QRegularExpression nine(QStringLiteral("^[0-9]{9}$"));
    return nine.match(compact).hasMatch() ? compact : QString();
}

bool validPasscode(const QString& text) {
    static const QRegularExpression six(QStringLiteral("^[0-9]{6}$"));
    return six.match(text).hasMatch();
}

namespace {
// Tells whether the value changed, so setters notify just then.
template <typename T>
bool assign(T& field, const T& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}
}  // namespace

void HomeForms::setCode(const QString& text) {
    // Always notify: the field must drop what the filter refused even when nothing changed.
    code_ = filterCodeInput(text);
    emit changed();
}
void HomeForms::setPasscode(const QString& text) {
    passcode_ = filterPasscodeInput(text);
    emit changed();
}
void HomeForms::setGuest(const QString& text) {
    guest_ = text.left(kNameLength);
    emit changed();
}
void HomeForms::setHelpCode(const QString& text) {
    helpCode_ = filterCodeInput(text);
    emit changed();
}
void HomeForms::setHelpName(const QString& text) {
    helpName_ = text.left(kNameLength);
    emit changed();
}
void HomeForms::setShowPasscode(bool shown) {
    if (assign(showPasscode_, shown))
        emit changed();
}
void HomeForms::setConnectFormShown(bool shown) {
    if (assign(connectFormShown_, shown))
        emit changed();
}
void HomeForms::setHelpFormShown(bool shown) {
    if (assign(helpFormShown_, shown))
        emit changed();
}
void HomeForms::pageShown(QObject* page) {
    // The latest page shown owns the forms. If B appears before A is gone, A's pageGone() is
    // ignored and the forms stay open.
    formsPage_ = page;
    setHelpFormShown(true);
}
void HomeForms::pageGone(QObject* page) {
    if (formsPage_ && formsPage_ != page)
        return;
    formsPage_.clear();
    // Uses | and not ||, which would skip the second assignment whenever the first one changed
    // something.
    const bool hidden = assign(helpFormShown_, false) | assign(connectFormShown_, false);
    if (hidden)
        emit changed();
}
void HomeForms::setArabic(bool arabic) {
    if (assign(arabic_, arabic))
        emit changed();
}

bool HomeForms::validateHelp() {
    // A hidden form fails without touching its error text.
    if (!helpFormShown_)
        return false;
    const auto& t = l10nFor(arabic_);
    helpCodeError_ = cleanCode(helpCode_).isEmpty() ? t.homeEnterCode() : QString();
    emit changed();
    return helpCodeError_.isEmpty();
}

bool HomeForms::validateConnect(const QString& accountName) {
    if (!connectFormShown_)
        return false;
    const auto& t = l10nFor(arabic_);
    // Checks all three fields before returning, so their errors appear together.
    codeError_ = cleanCode(code_).isEmpty() ? t.homeEnterSessionCode() : QString();
    passcodeError_ = validPasscode(passcode_) ? QString() : t.homeEnterPasscode();
    // A name of just spaces counts as none; the account's name can stand in for it.
    const bool noName = guest_.trimmed().isEmpty() && accountName.trimmed().isEmpty();
    guestError_ = noName ? t.homeEnterName() : QString();
    emit changed();
    return codeError_.isEmpty() && passcodeError_.isEmpty() && guestError_.isEmpty();
}

// Leaves the language and which forms are shown as they are.
void HomeForms::clear() {
    code_.clear();
    passcode_.clear();
    guest_.clear();
    helpCode_.clear();
    helpName_.clear();
    showPasscode_ = false;
    helpCodeError_.clear();
    codeError_.clear();
    passcodeError_.clear();
    guestError_.clear();
    emit changed();
}

// Keeps the guest name and the help form.
void HomeForms::clearCodeAndPasscode() {
    code_.clear();
    passcode_.clear();
    codeError_.clear();
    passcodeError_.clear();
    emit changed();
}

}  // namespace kelvo::app
