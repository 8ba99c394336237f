#pragma once

#include <QLatin1StringView>
#include <QRegularExpression>
#include <QString>

namespace kelvo::app {

// Agent (MCP) tokens: this fixed prefix and 43 base64url characters (32 random bytes, unpadded).
// The server issues exactly this form and the token check refuses anything else before sending
// it. Header-only, so the test server issues tokens of the same form from the same text.
inline constexpr QLatin1StringView kAgentTokenPrefix{"kelvo_agent_"};
inline constexpr int kAgentTokenRandomLength = 43;

inline bool isAgentTokenForm(const QString& token) {
    static const QRegularExpression form(QStringLiteral("\\A%1[A-Za-z0-9_-]{%2}\\z")
                                             .arg(QRegularExpression::escape(kAgentTokenPrefix))
                                             .arg(kAgentTokenRandomLength));
    return form.match(token).hasMatch();
}

}  // namespace kelvo::app
