/*
 * Turns an arrived answer into a JSON object or an ApiException, with no state and no network
 * access. The body is first decoded to text and parsed; then the status decides whether the object
 * is the result or describes a failure. Requests and downloads share these steps but differ when
 * the body is not a JSON object.
 */
#include "app/core/api/api_answer.h"

#include <QList>
#include <QStringDecoder>
#include <optional>

#include "app/core/api/api_texts.h"

namespace kelvo::app {
namespace {

// The answer's text, decoded by the charset its Content-Type names, parsed as JSON; none when
// the text does not decode or is not JSON.
std::optional<Json> decodeAnswer(const QByteArray& body, const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray type = parts.value(0).trimmed().toLower();
    QByteArray charset;
    // Part 0 is the media type, so parameters start at 1. For example, charset="utf-8" is cut
    // after its eight-character prefix, then loses its quotes.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts[i].trimmed();
        if (p.toLower().startsWith("charset=")) {
            charset = p.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    QString text;
    // Latin-1 gives every byte a character, so this branch cannot fail; JSON without a charset is
    // read as UTF-8 instead.
    if (charset.isEmpty() && type != "application/json") {
        text = QString::fromLatin1(body);
    } else {
        QStringDecoder decoder = charset.isEmpty() ? QStringDecoder(QStringDecoder::Utf8)
                                                   : QStringDecoder(charset.constData());
        if (!decoder.isValid())
            return std::nullopt;
        text = decoder(body);
        if (decoder.hasError())
            return std::nullopt;
    }
    return parseJson(text.toUtf8());
}

ApiException errorFromObject(const Json& object, int status) {
    QString message;
    if (const auto it = object.find("error"); it != object.end() && !it->is_null())
        message = it->is_string() ? toQString(it->get<std::string>()) : toQString(dumpJson(*it));
    // An empty or blank "error" would show the user an empty sentence.
    if (message.trimmed().isEmpty())
        message = api_text::unableToComplete();
    // Stays empty when absent or null; Api compares it with the step-up code.
    QString code;
    if (const auto it = object.find("code"); it != object.end() && !it->is_null())
        code = it->is_string() ? toQString(it->get<std::string>()) : toQString(dumpJson(*it));
    return ApiException(message, status, code);
}

}  // namespace

ApiException unexpectedAnswer(int status) {
    // A 200 with a malformed body becomes 502, while a 404 stays 404.
    return ApiException(api_text::unexpectedResponse(), status < 400 ? 502 : status);
}

Json readAnswer(int status, const QByteArray& contentType, const QByteArray& body) {
    const std::optional<Json> value =
        body.size() > kMaxAnswerBytes ? std::nullopt : decodeAnswer(body, contentType);
    // Checked before the status, so a 500 with an HTML page gets the unexpected-response text and
    // keeps its 500.
    if (!value || !value->is_object())
        throw unexpectedAnswer(status);
    if (status >= 400)
        throw errorFromObject(*value, status);
    return *value;
}

ApiException readDownloadFailure(int status, const QByteArray& contentType,
                                 const QByteArray& body) {
    const std::optional<Json> value =
        body.size() > kMaxAnswerBytes ? std::nullopt : decodeAnswer(body, contentType);
    if (value && value->is_object())
        return errorFromObject(*value, status);
    // The server did answer: an error page that is not JSON keeps its status.
    return ApiException(api_text::unableToComplete(), status);
}

}  // namespace kelvo::app
