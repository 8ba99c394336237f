#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

namespace kelvo::app {

// What may be typed into the home page's code fields. Arabic-Indic (U+0660-U+0669) and Extended
// Arabic-Indic (U+06F0-U+06F9) digits become ASCII digits of the same value; nothing else changes.
QString homeDigits(const QString& text);
// A session or support code as typed: digits and blanks only, at most 11 characters (nine digits
// and two separating blanks).
QString filterCodeInput(const QString& text);
// A passcode as typed: digits only, at most 6.
QString filterPasscodeInput(const QString& text);
// The code without blanks when it is nine digits, else none (empty).
QString cleanCode(const QString& text);
bool validPasscode(const QString& text);

// The home page's two forms. The shell owns them, so what the user typed survives a switch of
// page; the page binds its fields to them. Field errors appear only once the shell validates a
// form (Continue, Request connection or Enter), never while typing.
class HomeForms : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the main shell")
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString passcode READ passcode WRITE setPasscode NOTIFY changed)
    Q_PROPERTY(QString guest READ guest WRITE setGuest NOTIFY changed)
    Q_PROPERTY(QString helpCode READ helpCode WRITE setHelpCode NOTIFY changed)
    Q_PROPERTY(QString helpName READ helpName WRITE setHelpName NOTIFY changed)
    Q_PROPERTY(bool showPasscode READ showPasscode WRITE setShowPasscode NOTIFY changed)
    Q_PROPERTY(bool connectFormShown READ connectFormShown WRITE setConnectFormShown NOTIFY changed)
    Q_PROPERTY(bool helpFormShown READ helpFormShown WRITE setHelpFormShown NOTIFY changed)
    Q_PROPERTY(QString helpCodeError READ helpCodeError NOTIFY changed)
    Q_PROPERTY(QString codeError READ codeError NOTIFY changed)
    Q_PROPERTY(QString passcodeError READ passcodeError NOTIFY changed)
    Q_PROPERTY(QString guestError READ guestError NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic WRITE setArabic NOTIFY changed)

public:
    static constexpr int kCodeLength = 11;
    static constexpr int kPasscodeLength = 6;
    static constexpr int kNameLength = 100;

    using QObject::QObject;

    const QString& code() const { return code_; }
    const QString& passcode() const { return passcode_; }
    const QString& guest() const { return guest_; }
    const QString& helpCode() const { return helpCode_; }
    const QString& helpName() const { return helpName_; }
    bool showPasscode() const { return showPasscode_; }
    bool connectFormShown() const { return connectFormShown_; }
    bool helpFormShown() const { return helpFormShown_; }
    const QString& helpCodeError() const { return helpCodeError_; }
    const QString& codeError() const { return codeError_; }
    const QString& passcodeError() const { return passcodeError_; }
    const QString& guestError() const { return guestError_; }
    bool arabic() const { return arabic_; }

    // The setters filter as the field would: what is refused never reaches the form.
    void setCode(const QString& text);
    void setPasscode(const QString& text);
    void setGuest(const QString& text);
    void setHelpCode(const QString& text);
    void setHelpName(const QString& text);
    void setShowPasscode(bool shown);
    Q_INVOKABLE void togglePasscode() { setShowPasscode(!showPasscode_); }
    void setConnectFormShown(bool shown);
    void setHelpFormShown(bool shown);
    // The home page that shows the forms. The shell makes a new page (a sign-in, a workspace
    // change) before the old one is gone, so only the page that showed them last hides them:
    // the old page's going no longer turns the new page's forms off.
    Q_INVOKABLE void pageShown(QObject* page);
    Q_INVOKABLE void pageGone(QObject* page);
    void setArabic(bool arabic);

    // Validates the get-help form: false (with the field's message) when it is not shown or the
    // support code is not nine digits.
    bool validateHelp();
    // Validates the join form; accountName is the signed-in user's name (empty when none).
    bool validateConnect(const QString& accountName);

    // Empties the five fields and masks the passcode again.
    Q_INVOKABLE void clear();
    void clearCodeAndPasscode();

signals:
    void changed();

private:
    QString code_, passcode_, guest_, helpCode_, helpName_;
    QString helpCodeError_, codeError_, passcodeError_, guestError_;
    bool showPasscode_ = false;
    bool connectFormShown_ = false;
    bool helpFormShown_ = false;
    QPointer<QObject> formsPage_;
    bool arabic_ = false;
};

}  // namespace kelvo::app
