// The MCP client configuration texts, exactly, and the agent token form.
#include <QtTest>

#include "app/network/agent_token.h"
#include "app/network/mcp_client_config.h"

using namespace kelvo::app;

namespace {

// Compares generated configuration texts with whole expected texts, character for character, and
// runs a table of candidate tokens through the form check. Two helpers build the expected text for
// each client from a bridge folder and a server literal, so a row needs to give only the folder
// typed and the folder expected. Both clients are checked for every row, and an unusable folder
// must give no configuration for either.
const QString kServer = QStringLiteral("https://kelvo.example");

// The bridge lands inside quotes and must arrive already escaped, while the server brings its own
// quotes. Passing both to one arg() call fills the places in a single pass, so a "%2" within the
// folder would not be replaced.
QString codex(const QString& bridge,
              const QString& server = QStringLiteral("\"https://kelvo.example\"")) {
    return QStringLiteral(
               "[mcp_servers.kelvo]\n"
               "command = \"node\"\n"
               "args = [\"%1/node_modules/tsx/dist/cli.mjs\",\"%1/src/mcp.ts\"]\n"
               "env_vars = [\"KELVO_AGENT_TOKEN\"]\n"
               "\n"
               "[mcp_servers.kelvo.env]\n"
               "KELVO_SERVER = %2")
        .arg(bridge, server);
}

// Same contract as codex(). The text holds only a reference to the KELVO_AGENT_TOKEN variable,
// never a token itself.
QString claude(const QString& bridge,
               const QString& server = QStringLiteral("\"https://kelvo.example\"")) {
    return QStringLiteral(
               "{\n"
               "  \"mcpServers\": {\n"
               "    \"kelvo\": {\n"
               "      \"type\": \"stdio\",\n"
               "      \"command\": \"node\",\n"
               "      \"args\": [\n"
               "        \"%1/node_modules/tsx/dist/cli.mjs\",\n"
               "        \"%1/src/mcp.ts\"\n"
               "      ],\n"
               "      \"env\": {\n"
               "        \"KELVO_SERVER\": %2,\n"
               "        \"KELVO_AGENT_TOKEN\": \"${KELVO_AGENT_TOKEN}\"\n"
               "      }\n"
               "    }\n"
               "  }\n"
               "}")
        .arg(bridge, server);
}

}  // namespace

class TstMcpConfig : public QObject {
    Q_OBJECT

private slots:
    void folders_data();
    void folders();
    void serverAddressIsEscapedInBoth();
    void tokenForm_data();
    void tokenForm();
};

void TstMcpConfig::folders_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("bridge");  // empty: no configuration

    const QString src = QStringLiteral("/Users/zaz/src/apps/agent-bridge");
    // Trailing slashes go before "/apps/agent-bridge" is added, otherwise the result would hold a
    // double slash.
    QTest::newRow("trailing slash") << "/Users/zaz/src/" << src;
    QTest::newRow("many trailing slashes") << "/Users/zaz/src////" << src;
    QTest::newRow("blanks around") << "  /Users/zaz/src \t" << src;
    // After a drive letter backslashes count as separators and become slashes, so nothing is left
    // to escape.
    QTest::newRow("drive letter, backslashes") << "C:\\Projects\\kelvo"
                                               << "C:/Projects/kelvo/apps/agent-bridge";
    QTest::newRow("drive letter, trailing backslash") << "d:\\kelvo\\"
                                                      << "d:/kelvo/apps/agent-bridge";
    // The two leading separators of a UNC path must both survive, as they mark the server name.
    QTest::newRow("UNC") << "\\\\srv\\share\\kelvo"
                         << "//srv/share/kelvo/apps/agent-bridge";
    // Here the trailing slash is the whole path: dropping it must still give an absolute folder
    // and not be taken for empty input.
    QTest::newRow("slash alone") << "/"
                                 << "/apps/agent-bridge";
    // In a path that starts with a slash, a backslash is an ordinary character. The folder
    // /tmp/a\b keeps it, and the quoted text shows it doubled as /tmp/a\\b.
    QTest::newRow("backslash in a POSIX path stays") << "/tmp/a\\b"
                                                     << "/tmp/a\\\\b/apps/agent-bridge";
    QTest::newRow("non-ASCII stays raw") << "/home/نور/kelvo"
                                         << "/home/نور/kelvo/apps/agent-bridge";
    QTest::newRow("relative") << "src"
                              << "";
    // On Windows this form is relative to the current folder of drive C, so it is refused like any
    // relative path.
    QTest::newRow("drive without slash") << "C:kelvo"
                                         << "";
    QTest::newRow("blanks only") << "   "
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
    // The escape ends at "r", which is no hex digit, so the folder holds the character U+0001
    // followed by "rc".
    QTest::newRow("control character") << "/Users/zaz/s\x01rc"
                                       << "";
    QTest::newRow("delete character") << QStringLiteral("/Users/zaz/src") + QChar(127) << "";
    QTest::newRow("line feed inside") << "/Users/zaz\n/src"
                                      << "";
}

void TstMcpConfig::folders() {
    QFETCH(QString, folder);
    QFETCH(QString, bridge);
    const auto toml = mcpClientConfig(McpClient::codex, folder, kServer);
    const auto json = mcpClientConfig(McpClient::claudeCode, folder, kServer);
    // An empty expectation means no value at all, not an empty text.
    if (bridge.isEmpty()) {
        QVERIFY(!toml);
        QVERIFY(!json);
        return;
    }
    // The optionals are checked first because the comparisons below dereference them.
    QVERIFY(toml);
    QVERIFY(json);
    QCOMPARE(*toml, codex(bridge));
    QCOMPARE(*json, claude(bridge));
    QVERIFY(!toml->contains(QStringLiteral("\\/")));
}

void TstMcpConfig::serverAddressIsEscapedInBoth() {
    const QString server = QStringLiteral("http://localhost:8080/a\"b\\c/ü");
    // The quote and the backslash each gain a backslash, while the slash and the "ü" stay as they
    // are.
    const QString literal = QStringLiteral("\"http://localhost:8080/a\\\"b\\\\c/ü\"");
    QCOMPARE(*mcpClientConfig(McpClient::codex, QStringLiteral("/k"), server),
             codex(QStringLiteral("/k/apps/agent-bridge"), literal));
    QCOMPARE(*mcpClientConfig(McpClient::claudeCode, QStringLiteral("/k"), server),
             claude(QStringLiteral("/k/apps/agent-bridge"), literal));
    // Tab has a short escape; U+0001 has none and takes the four-digit form.
    QCOMPARE(jsonStringLiteral(QStringLiteral("a\tb\x01")), QStringLiteral("\"a\\tb\\u0001\""));
}

void TstMcpConfig::tokenForm_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("valid");
    const QString body43 = QStringLiteral("abcdefghijABCDEFGHIJ0123456789_-abcdefghijk");
    // Guards the rows below, which derive their lengths of 42 and 44 from this body.
    QCOMPARE(body43.size(), 43);
    const QString prefix(kAgentTokenPrefix);
    QTest::newRow("43") << prefix + body43 << true;
    QTest::newRow("42") << prefix + body43.left(42) << false;
    QTest::newRow("44") << prefix + body43 + QLatin1Char('a') << false;
    // 42 good characters plus one bad make 43 again, so only the character can be the reason for
    // refusal.
    QTest::newRow("bad character") << prefix + body43.left(42) + QLatin1Char('=') << false;
    QTest::newRow("plus") << prefix + body43.left(42) + QLatin1Char('+') << false;
    QTest::newRow("no prefix") << body43 << false;
    QTest::newRow("other prefix") << QStringLiteral("kelvo_pat_") + body43 << false;
    // Catches a pattern whose end anchor also matches just before a final line feed.
    QTest::newRow("line feed after") << prefix + body43 + QLatin1Char('\n') << false;
    QTest::newRow("empty") << QString() << false;
}

void TstMcpConfig::tokenForm() {
    QFETCH(QString, token);
    QFETCH(bool, valid);
    QCOMPARE(isAgentTokenForm(token), valid);
}

// No application object is created, as these tests need no event loop.
QTEST_APPLESS_MAIN(TstMcpConfig)
#include "tst_mcp_config.moc"
