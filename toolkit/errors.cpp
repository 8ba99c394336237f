/*
 * Builds the exceptions' texts and turns a caught exception back into text. Each constructor
 * stores its UTF-8 form through setWhat, so what() can return a pointer without building anything.
 */
#include "toolkit/errors.h"

namespace kelvo {

ApiException::ApiException(QString message, int status, QString code)
    : message_(std::move(message)), status_(status), code_(std::move(code)) {
    // Reads the member, because the parameter has already been moved from.
    setWhat(message_);
}

PlatformError::PlatformError(QString code, QString message, QVariant details)
    : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {
    setWhat(text());
}

// Code "busy" with message "Try later" gives "PlatformError(busy, Try later)"; an empty message
// gives "PlatformError(busy)".
QString PlatformError::text() const {
    QString s = QStringLiteral("PlatformError(") + code_;
    if (!message_.isEmpty()) s += QStringLiteral(", ") + message_;
    return s + QLatin1Char(')');
}

MissingPluginException::MissingPluginException(QString message) : message_(std::move(message)) {
    setWhat(text());
}

QString MissingPluginException::text() const {
    return QStringLiteral("MissingPluginException(") + message_ + QLatin1Char(')');
}

Refusal::Refusal(QString message) : message_(std::move(message)) { setWhat(message_); }

// A null pointer gives an empty string. KelvoException is caught before its base std::exception,
// so its own text() is used.
QString exceptionText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const KelvoException& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace kelvo
