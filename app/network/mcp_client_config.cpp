/*
 * Turns a typed source folder and a server address into configuration text for one of two clients.
 * The folder is normalised first, and an unusable one ends the work with no text. The script paths
 * are then built from it and quoted together with the server address by jsonStringLiteral, whose
 * output fits both the TOML and the JSON form.
 */
#include "app/network/mcp_client_config.h"

#include <QRegularExpression>
#include <QStringList>

namespace kelvo::app {

std::optional<QString> mcpSourceFolder(const QString& folder) {
    QString text = folder.trimmed();
    // Backslashes are converted only when the text starts like a Windows path, since elsewhere a
    // backslash may be part of a file name. "C:\src\kelvo\" becomes "C:/src/kelvo/", and a network
    // path "\\host\share" becomes "//host/share", which then passes the absolute test by its
    // leading slash.
    static const QRegularExpression windows(QStringLiteral(R"(^[a-zA-Z]:[\\/]|^\\\\)"));
    if (windows.match(text).hasMatch())
        text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression absolute(QStringLiteral("^(?:[a-zA-Z]:/|/)"));
    if (!absolute.match(text).hasMatch())
        return std::nullopt;
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return std::nullopt;
    // A bare root loses its slash too: "/" becomes an empty but present value and "C:/" becomes
    // "C:". Callers therefore have to append a path that begins with a slash, as mcpClientConfig
    // does.
    static const QRegularExpression trailing(QStringLiteral("/+$"));
    text.remove(trailing);
    return text;
}

QString jsonStringLiteral(const QString& text) {
    QString out;
    // Room for the text and its two quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '"':
                out += QLatin1String("\\\"");
                break;
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '\b':
                out += QLatin1String("\\b");
                break;
            case '\f':
                out += QLatin1String("\\f");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            case '\t':
                out += QLatin1String("\\t");
                break;
            default:
                if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                    out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
                else
                    out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

std::optional<QString> mcpClientConfig(McpClient client, const QString& folder,
                                       const QString& server) {
    const std::optional<QString> source = mcpSourceFolder(folder);
    if (!source)
        return std::nullopt;
    const QString bridge = *source + QLatin1String("/apps/agent-bridge");
    // Quoting comes after joining, so a quote in the folder name is escaped as part of the whole
    // path.
    const QString cli = jsonStringLiteral(bridge + QLatin1String("/node_modules/tsx/dist/cli.mjs"));
    const QString entry = jsonStringLiteral(bridge + QLatin1String("/src/mcp.ts"));
    const QString address = jsonStringLiteral(server);
    // The TOML form names the token variable in env_vars, while the JSON form below refers to it
    // as ${KELVO_AGENT_TOKEN}; neither holds its value.
    if (client == McpClient::codex) {
        return QStringList{
            QStringLiteral("[mcp_servers.kelvo]"),
            QStringLiteral("command = \"node\""),
            QStringLiteral("args = [") + cli + QLatin1Char(',') + entry + QLatin1Char(']'),
            QStringLiteral("env_vars = [\"KELVO_AGENT_TOKEN\"]"),
            QString(),
            QStringLiteral("[mcp_servers.kelvo.env]"),
            QStringLiteral("KELVO_SERVER = ") + address,
        }
            .join(QLatin1Char('\n'));
    }
    // Written by hand: the key order is part of the text, and two blanks per level.
    return QStringList{
        QStringLiteral("{"),
        QStringLiteral("  \"mcpServers\": {"),
        QStringLiteral("    \"kelvo\": {"),
        QStringLiteral("      \"type\": \"stdio\","),
        QStringLiteral("      \"command\": \"node\","),
        QStringLiteral("      \"args\": ["),
        QStringLiteral("        ") + cli + QLatin1Char(','),
        QStringLiteral("        ") + entry,
        QStringLiteral("      ],"),
        QStringLiteral("      \"env\": {"),
        QStringLiteral("        \"KELVO_SERVER\": ") + address + QLatin1Char(','),
        QStringLiteral("        \"KELVO_AGENT_TOKEN\": \"${KELVO_AGENT_TOKEN}\""),
        QStringLiteral("      }"),
        QStringLiteral("    }"),
        QStringLiteral("  }"),
        QStringLiteral("}"),
    }
        .join(QLatin1Char('\n'));
}

}  // namespace kelvo::app
