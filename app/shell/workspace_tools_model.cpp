/*
 * Builds the searchable list of tools a user may open and delivers the one chosen. The constructor
 * filters a fixed table by the workspace's state and by what is registered, and keeps the result.
 * Each query then filters those rows again by the search text, so the names, sections and grouped
 * maps agree with each other. Choosing or dismissing ends the model once, through a single answer
 * and a signal.
 */
#include "app/shell/workspace_tools_model.h"

#include "app/core/l10n/l10n.h"
#include "app/core/state/workspace.h"
#include "app/shell/shell_pages.h"

namespace kelvo::app {

// Returns the rows in table order. Rows of one section must stay next to each other in the table,
// because sections() starts a new group whenever the section changes.
QList<WorkspaceToolRow> workspaceToolRows(const ToolRowContext& s, bool arabic) {
    const auto& t = l10nFor(arabic);
    const QString connections = t.toolsSectionConnections();
    const QString workspace = t.toolsSectionWorkspace();
    const QString device = t.toolsSectionDevice();
    // A signed-in user who is not a viewer; the ai and tokens rows need this.
    const bool member = s.signedIn && !s.viewer;
    // Pairs a row with its condition, so each rule stands beside the row it governs.
    struct Entry {
        WorkspaceToolRow row;
        bool shown;
    };
    const Entry table[] = {
        {{QStringLiteral("join"), connections, QStringLiteral("dialpad"), t.toolsJoinTitle(),
          t.toolsJoinDescription()},
         true},
        {{QStringLiteral("devices"), connections, QStringLiteral("devices"), t.toolsDevicesTitle(),
          t.toolsDevicesDescription()},
         s.signedIn},
        {{QStringLiteral("history"), connections, QStringLiteral("history"), t.shellSessions(),
          t.toolsHistoryDescription()},
         s.signedIn},
        {{QStringLiteral("support"), connections, QStringLiteral("supportAgent"),
          t.toolsSupportTitle(), t.toolsSupportDescription()},
         s.signedIn},
        {{QStringLiteral("workspaces"), workspace, QStringLiteral("workspaces"),
          t.toolsWorkspacesTitle(), t.toolsWorkspacesDescription()},
         s.signedIn},
        {{QStringLiteral("team"), workspace, QStringLiteral("people"), t.shellTeam(),
          t.toolsTeamDescription()},
         s.signedIn && s.canOpenTeam},
        {{QStringLiteral("plan"), workspace, QStringLiteral("receipt"), t.planTitle(),
          t.toolsPlanDescription()},
         s.signedIn},
        {{QStringLiteral("ai"), workspace, QStringLiteral("robot"), t.toolsAiTitle(),
          t.toolsAiDescription()},
         member},
        {{QStringLiteral("tokens"), workspace, QStringLiteral("key"), t.toolsTokensTitle(),
          t.toolsTokensDescription()},
         member},
        {{QStringLiteral("connection"), device, QStringLiteral("heartMonitor"), t.checkTitle(),
          t.checkDescription()},
         true},
        {{QStringLiteral("downloads"), device, QStringLiteral("download"), t.toolsDownloadsTitle(),
          t.toolsDownloadsDescription()},
         true},
    };
    QList<WorkspaceToolRow> out;
    // Both tests must pass. An empty reachable function counts as no restriction, so the rows are
    // then filtered by shown alone.
    for (const Entry& e : table)
        if (e.shown && (!s.reachable || s.reachable(e.row.tool)))
            out.append(e.row);
    return out;
}

// The query must already be in lower case, as setSearch leaves it; only the row's text is lowered
// here. An empty query matches every row. Title and description are searched as one text, so a
// match may run from the end of one into the start of the other.
bool workspaceToolMatches(const WorkspaceToolRow& row, const QString& query) {
    return (row.title + QLatin1Char(' ') + row.description).toLower().contains(query);
}

namespace {

// Where each tool leads in this build: the home page's join form and the browser are always
// there; a page or a dialog only once it is registered.
bool reachableHere(const QString& tool) {
    if (tool == QLatin1String("join") || tool == QLatin1String("downloads"))
        return true;
    if (tool == QLatin1String("devices"))
        return ShellPages::instance().has(shell_page::kDevices);
    // The tool's name differs from its page: history opens the sessions page.
    if (tool == QLatin1String("history"))
        return ShellPages::instance().has(shell_page::kSessions);
    if (tool == QLatin1String("team"))
        return ShellPages::instance().has(shell_page::kTeam);
    // Every other tool is looked up by its own name among the openers, so one with no registered
    // opener gets no row.
    return ShellOpeners::instance().has(tool);
}

}  // namespace

// The state is read once. Signing in, a new role or a page registered later does not change the
// rows of an existing model.
WorkspaceToolsModel::WorkspaceToolsModel(Workspace& workspace, QObject* parent)
    : QObject(parent), arabic_(workspace.arabic()) {
    ToolRowContext state;
    state.signedIn = workspace.signedIn();
    state.viewer = workspace.role() == QLatin1String("viewer");
    state.canOpenTeam = workspace.canOpenTeam();
    state.reachable = reachableHere;
    rows_ = workspaceToolRows(state, arabic_);
}

void WorkspaceToolsModel::setSearch(const QString& text) {
    // Trimmed and lowered before comparing, so going from "team" to " Team " changes nothing and
    // sends no signal.
    const QString query = text.trimmed().toLower();
    if (query == query_)
        return;
    query_ = query;
    emit changed();
}

// Computed afresh on each call, in the order of rows_; the other lists and choose() build on it.
QList<WorkspaceToolRow> WorkspaceToolsModel::visibleRows() const {
    QList<WorkspaceToolRow> out;
    for (const WorkspaceToolRow& row : rows_)
        if (workspaceToolMatches(row, query_))
            out.append(row);
    return out;
}

QStringList WorkspaceToolsModel::visibleTools() const {
    QStringList out;
    for (const WorkspaceToolRow& row : visibleRows())
        out << row.tool;
    return out;
}

// Each section appears once, in the order its first visible row comes; a section whose rows are
// all filtered out is absent.
QStringList WorkspaceToolsModel::visibleSections() const {
    QStringList out;
    for (const WorkspaceToolRow& row : visibleRows())
        if (!out.contains(row.section))
            out << row.section;
    return out;
}

// Groups the visible rows into maps with a title and rows. For sections A, A, B the first row sets
// A, the third closes the group of two and opens B, and the last flush closes B.
QVariantList WorkspaceToolsModel::sections() const {
    QVariantList out;
    QString current;
    QVariantList rows;
    // Does nothing without rows, which covers both the first section change, before anything is
    // collected, and a search with no match.
    const auto flush = [&]() {
        if (!rows.isEmpty())
            out.append(
                QVariantMap{{QStringLiteral("title"), current}, {QStringLiteral("rows"), rows}});
        rows.clear();
    };
    // The rows come in section order, so a section is the run of rows that name it.
    for (const WorkspaceToolRow& row : visibleRows()) {
        if (row.section != current) {
            flush();
            current = row.section;
        }
        rows.append(QVariantMap{{QStringLiteral("tool"), row.tool},
                                {QStringLiteral("icon"), row.icon},
                                {QStringLiteral("title"), row.title},
                                {QStringLiteral("description"), row.description}});
    }
    // The last group has no section change after it, so it must be closed here.
    flush();
    return out;
}

// Accepts only a tool that is visible under the current search; for another name nothing happens
// and the model stays open.
void WorkspaceToolsModel::choose(const QString& tool) {
    for (const WorkspaceToolRow& row : visibleRows())
        if (row.tool == tool)
            return finish(tool);
}

// Answers with no value, which tells leaving without a choice apart from a chosen tool.
void WorkspaceToolsModel::dismiss() {
    finish(std::nullopt);
}

void WorkspaceToolsModel::finish(std::optional<QString> tool) {
    if (closed_)
        return;
    // Set before the answer is resolved, so a second choose or dismiss, even one made in reaction
    // to the answer, is ignored. The first answer stands and finished is sent once, after it.
    closed_ = true;
    answer_.resolve(std::move(tool));
    emit finished();
}

}  // namespace kelvo::app
