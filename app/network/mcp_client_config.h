#pragma once

#include <QString>
#include <optional>

namespace kelvo::app {

// The AI clients the setup writes a configuration for, in the order they are offered.
enum class McpClient { codex, claudeCode };

// The source folder as the configuration uses it: trimmed, a Windows path with forward slashes,
// no slash at its end; none unless it is absolute (a drive letter and slash, or a slash) and
// free of control characters.
std::optional<QString> mcpSourceFolder(const QString& folder);

// The configuration text that starts the local bridge from the source folder and points it at
// the server; the agent token itself is never part of it (the client reads it from its
// environment). None when the folder is not usable.
std::optional<QString> mcpClientConfig(McpClient client, const QString& folder,
                                       const QString& server);

// A JSON string literal in double quotes: quote, backslash and control characters escaped, the
// slash and every other character written as they are (UTF-8 when encoded), so the same text
// is valid in TOML.
QString jsonStringLiteral(const QString& text);

}  // namespace kelvo::app
