#include "app/session_services/connection_pin.h"

#include <QRegularExpression>
#include <QSet>

#include "app/session_services/verification_texts.h"

namespace kelvo::app {

QString sdpFingerprint(const QString& sdp) {
    // A whole line: "a=fingerprint:" then the algorithm, white space, the value and nothing but
    // trailing white space. SDP lines end in CRLF; the CR is trailing white space.
    static const QRegularExpression line(
        QStringLiteral(R"(^a=fingerprint:(\S+)[ \t]+(\S+)[ \t\r]*$)"),
        QRegularExpression::MultilineOption);
    QSet<QString> found;
    auto it = line.globalMatch(sdp);
    while (it.hasNext()) {
        const auto m = it.next();
        found.insert(m.captured(1).toLower() + QLatin1Char(' ') + m.captured(2).toUpper());
    }
    if (found.size() != 1)
        throw VerificationFailure(verification_text::kNotIdentified);
    return *found.begin();
}

QString ConnectionPin::pin(std::optional<QString>& slot, const QString& sdp) {
    const QString fingerprint = sdpFingerprint(sdp);
    if (slot && *slot != fingerprint)
        throw VerificationFailure(verification_text::kKeysChanged);
    slot = fingerprint;
    return fingerprint;
}

}  // namespace kelvo::app
