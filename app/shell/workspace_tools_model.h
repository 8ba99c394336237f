#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <optional>

#include "toolkit/future.h"

namespace kelvo::app {

class Workspace;

// One row of the all-tools palette.
struct WorkspaceToolRow {
    QString tool;  // the WorkspaceTool's name: "join", "devices", ... "downloads"
    QString section;
    QString icon;
    QString title;
    QString description;
};

// What the palette's rows depend on besides the texts.
struct ToolRowContext {
    bool signedIn = false;
    bool viewer = false;
    bool canOpenTeam = false;
    // Whether the row's target exists in this build (a page or a dialog is registered): a row
    // that would lead nowhere is left out, as the navigation leaves out unregistered pages.
    std::function<bool(const QString& tool)> reachable;
};

// The rows the state allows, in the palette's order, in the language given.
QList<WorkspaceToolRow> workspaceToolRows(const ToolRowContext& state, bool arabic);
// Whether a row matches the query (already trimmed and lower-cased): its title and description,
// joined by one blank and lower-cased, contain it.
bool workspaceToolMatches(const WorkspaceToolRow& row, const QString& query);

// The all-tools palette: the rows the user can reach, grouped in three sections and filtered by
// the search. Its answer is the chosen tool's name, or none when it is closed.
class WorkspaceToolsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the shell")
    Q_PROPERTY(QString query READ query NOTIFY changed)
    // One map per section with a visible row: title, rows (tool, icon, title, description).
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
    Q_PROPERTY(bool nothingMatches READ nothingMatches NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    WorkspaceToolsModel(Workspace& workspace, QObject* parent = nullptr);

    // The search as the field holds it; kept trimmed and lower-cased.
    Q_INVOKABLE void setSearch(const QString& text);
    const QString& query() const { return query_; }
    QVariantList sections() const;
    bool nothingMatches() const { return visibleRows().isEmpty(); }
    bool arabic() const { return arabic_; }
    bool closed() const { return closed_; }

    QList<WorkspaceToolRow> visibleRows() const;
    QStringList visibleTools() const;
    QStringList visibleSections() const;

    Q_INVOKABLE void choose(const QString& tool);
    Q_INVOKABLE void dismiss();

    Future<std::optional<QString>> result() const { return answer_.future(); }

signals:
    void changed();
    void finished();

private:
    void finish(std::optional<QString> tool);

    QList<WorkspaceToolRow> rows_;
    bool arabic_;
    QString query_;
    bool closed_ = false;
    Promise<std::optional<QString>> answer_;
};

}  // namespace kelvo::app
