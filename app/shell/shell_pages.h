#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>
#include <functional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

class Workspace;

namespace shell_page {
inline constexpr int kHome = 0;
inline constexpr int kDevices = 1;
inline constexpr int kSessions = 2;
inline constexpr int kTeam = 3;
inline constexpr int kSettings = 4;
}  // namespace shell_page

// One navigation entry: the page index, its icon name and its label.
struct ShellNavEntry {
    int index = 0;
    QString icon;
    QString label;
    bool operator==(const ShellNavEntry&) const = default;
};

// The pages the shell can show besides Home. A page registers its component once (the address
// of its QML file); the shell shows it for its index with two inputs, `workspace` and `shell`
// (the WorkspaceViewModel, which offers the page's operations: authDialog, signOut,
// sessionActive, takeSession, agent). An index without a registration shows Home.
class ShellPages : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static ShellPages& instance();
    static ShellPages* create(QQmlEngine*, QJSEngine*);

    void registerPage(int index, const QString& componentUrl);
    void unregisterPage(int index);
    Q_INVOKABLE bool has(int index) const;
    // The component's address for the index, or empty (the shell then shows Home).
    Q_INVOKABLE QString component(int index) const;

    // The navigation: the fixed table (Home always, Devices and Sessions signed in, Team with
    // canOpenTeam, Settings always) intersected with the registered pages, in index order.
    QList<ShellNavEntry> navigation(bool signedIn, bool canOpenTeam, bool arabic) const;

signals:
    void changed();

private:
    ShellPages() = default;
    QHash<int, QString> pages_;
};

// The shell's openers for what later parts bring: the workspace list ("workspaces"), the
// all-tools palette ("tools") and the palette's dialogs ("support", "plan", "ai", "tokens",
// "connection"). An opener shows its screen and completes with its answer (the palette: the
// chosen tool's name; the list: a workspace id, "" to join one; a dialog: "").
class ShellOpeners {
public:
    using Opener = std::function<QCoro::Task<QString>(Workspace&)>;

    static ShellOpeners& instance();
    void set(const QString& name, Opener opener);
    void remove(const QString& name);
    bool has(const QString& name) const { return openers_.contains(name); }
    Opener get(const QString& name) const { return openers_.value(name); }

private:
    QHash<QString, Opener> openers_;
};

// What the shell does with the palette's answer, before any condition of the moment.
enum class ToolAction {
    None,
    JoinForm,
    Devices,
    Sessions,
    Workspaces,
    Team,
    Downloads,
    Dialog,  // the opener of the tool's own name
};

struct ToolContext {
    bool signedIn = false;
    bool viewer = false;  // the user's role is "viewer"
    bool canOpenTeam = false;
};

// The dispatch of the palette's tools; a tool whose condition does not hold does nothing.
ToolAction toolAction(const QString& tool, const ToolContext& context);

// The downloads page of the server, in the user's language.
QString downloadsAddress(const QString& server, bool arabic);

}  // namespace kelvo::app
