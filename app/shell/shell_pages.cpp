/*
 * Decides what the shell may open: which pages are listed, which dialogs have an opener and what a
 * chosen tool leads to. ShellPages and ShellOpeners are process-wide registries filled at run
 * time, while toolAction and downloadsAddress depend on their arguments alone. A page reaches the
 * navigation only when the user's rights and its registration both allow it; Home needs neither.
 */
#include "app/shell/shell_pages.h"

#include <QJSEngine>

#include "app/core/l10n/l10n.h"

namespace kelvo::app {

ShellPages& ShellPages::instance() {
    // Never deleted, so no destructor runs at exit while QML might still refer to it.
    static ShellPages* pages = new ShellPages();
    return *pages;
}

ShellPages* ShellPages::create(QQmlEngine*, QJSEngine*) {
    ShellPages* pages = &instance();
    // Without this the QML engine would own the singleton and delete it with itself, though
    // instance() keeps handing it out.
    QJSEngine::setObjectOwnership(pages, QJSEngine::CppOwnership);
    return pages;
}

void ShellPages::registerPage(int index, const QString& componentUrl) {
    if (index == shell_page::kHome)
        return;  // Home is the shell's own page
    pages_.insert(index, componentUrl);
    emit changed();
}

void ShellPages::unregisterPage(int index) {
    if (pages_.remove(index) > 0)
        emit changed();
}

bool ShellPages::has(int index) const {
    return index == shell_page::kHome || pages_.contains(index);
}

QString ShellPages::component(int index) const {
    // Empty for Home too, although has() is true for it, because registerPage refuses that index.
    return pages_.value(index);
}

QList<ShellNavEntry> ShellPages::navigation(bool signedIn, bool canOpenTeam, bool arabic) const {
    const auto& t = l10nFor(arabic);
    const ShellNavEntry table[] = {
        {shell_page::kHome, QStringLiteral("home"), t.shellHome()},
        {shell_page::kDevices, QStringLiteral("devices"), t.shellDevices()},
        {shell_page::kSessions, QStringLiteral("history"), t.shellSessions()},
        {shell_page::kTeam, QStringLiteral("people"), t.shellTeam()},
        {shell_page::kSettings, QStringLiteral("tune"), t.shellSettings()},
    };
    QList<ShellNavEntry> out;
    for (const auto& e : table) {
        bool listed = true;
        if (e.index == shell_page::kDevices || e.index == shell_page::kSessions)
            listed = signedIn;
        else if (e.index == shell_page::kTeam)
            listed = canOpenTeam;
        // Signed in without canOpenTeam and with only Devices and Settings registered, the list is
        // Home, Devices, Settings.
        if (listed && has(e.index))
            out.append(e);
    }
    return out;
}

ShellOpeners& ShellOpeners::instance() {
    static ShellOpeners openers;
    return openers;
}

void ShellOpeners::set(const QString& name, Opener opener) {
    openers_.insert(name, std::move(opener));
}

void ShellOpeners::remove(const QString& name) {
    openers_.remove(name);
}

ToolAction toolAction(const QString& tool, const ToolContext& c) {
    if (tool == QLatin1String("join"))
        return ToolAction::JoinForm;
    if (tool == QLatin1String("devices"))
        return ToolAction::Devices;
    // Unlike devices, which is passed on even when signed out, history needs a sign-in.
    if (tool == QLatin1String("history"))
        return c.signedIn ? ToolAction::Sessions : ToolAction::None;
    if (tool == QLatin1String("workspaces"))
        return ToolAction::Workspaces;
    if (tool == QLatin1String("team"))
        return c.canOpenTeam ? ToolAction::Team : ToolAction::None;
    if (tool == QLatin1String("downloads"))
        return ToolAction::Downloads;
    if (tool == QLatin1String("support") || tool == QLatin1String("plan"))
        return c.signedIn ? ToolAction::Dialog : ToolAction::None;
    // A signed-in viewer gets nothing here, though support and plan above remain open to that
    // role.
    if (tool == QLatin1String("ai") || tool == QLatin1String("tokens"))
        return c.signedIn && !c.viewer ? ToolAction::Dialog : ToolAction::None;
    if (tool == QLatin1String("connection"))
        return ToolAction::Dialog;
    return ToolAction::None;
}

QString downloadsAddress(const QString& server, bool arabic) {
    return server + (arabic ? QStringLiteral("/downloads") : QStringLiteral("/en/downloads"));
}

}  // namespace kelvo::app
