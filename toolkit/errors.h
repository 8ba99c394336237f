#pragma once

#include <QString>
#include <QVariant>
#include <exception>

namespace kelvo {

// Base of the failures that travel through co_await. what() is the UTF-8 form of text().
class KelvoException : public std::exception {
public:
    const char* what() const noexcept override { return what_.constData(); }
    virtual QString text() const = 0;

protected:
    void setWhat(const QString& s) { what_ = s.toUtf8(); }

private:
    QByteArray what_;
};

// A failure of a server call. Status 0 means no answer arrived; 400, 409 or 502 are checks the
// client makes itself. Its text is exactly its message, so it can be shown as it stands.
class ApiException : public KelvoException {
public:
    explicit ApiException(QString message, int status = 0, QString code = {});
    const QString& message() const { return message_; }
    int status() const { return status_; }
    const QString& code() const { return code_; }
    QString text() const override { return message_; }

private:
    QString message_;
    int status_;
    QString code_;
};

// A failure answered by a native handler: a code, an English message and optional details.
class PlatformError : public KelvoException {
public:
    PlatformError(QString code, QString message = {}, QVariant details = {});
    const QString& code() const { return code_; }
    const QString& message() const { return message_; }
    const QVariant& details() const { return details_; }
    QString text() const override;

private:
    QString code_;
    QString message_;
    QVariant details_;
};

// No handler answered the call (the channel has no handler or the handler does not know the
// method).
class MissingPluginException : public KelvoException {
public:
    explicit MissingPluginException(QString message);
    const QString& message() const { return message_; }
    QString text() const override;

private:
    QString message_;
};

// A plain refusal: its message is the English sentence to show to the user.
class Refusal : public KelvoException {
public:
    explicit Refusal(QString message);
    const QString& message() const { return message_; }
    QString text() const override { return message_; }

private:
    QString message_;
};

// The text form of any exception caught as std::exception_ptr; unknown kinds give a generic line.
QString exceptionText(const std::exception_ptr& error);

}  // namespace kelvo
