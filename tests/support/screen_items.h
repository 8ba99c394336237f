#pragma once

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QtTest>
#include <functional>

#include "app/core/design/kelvo_theme.h"
#include "tests/support/bridge_client.h"

namespace kelvo::test {

// The first item called `name` at or below `root`, depth first. Items inside loaded pages and the
// popups in a window's overlay are only reached through the item tree, not the object tree.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// Visible on the screen: the item and every item above it.
inline bool shown(QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible())
            return false;
    return item != nullptr;
}

// The item's middle in window coordinates, where a real click lands.
inline QPoint centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Spins the event loop until `done` holds or the time is up; answers `done()`.
inline bool until(const std::function<bool()>& done, int timeoutMs = 10000) {
    return spinUntil(done, timeoutMs);
}

// A theme change has finished in the view: the kit's colours and the root view's background (where
// the view has one) have faded all the way to `theme`'s. A picture taken on the way shows colours
// of neither theme.
inline bool themeSettled(QQuickView* view, const app::KelvoTheme& theme) {
    if (!view || !view->rootObject())
        return false;
    auto* style = view->engine()->singletonInstance<app::KelvoStyle*>(
        qmlTypeId("Kelvo.Core", 1, 0, "KelvoStyle"));
    if (!style || !(style->theme() == theme) ||
        !(style->colors() == app::kelvoColorsOf(style->theme())))
        return false;
    QQuickItem* background = findItem(view->contentItem(), QStringLiteral("rootBackground"));
    return !background || background->property("color").value<QColor>() == theme.background;
}

// Where the screenshots go for review (made when missing).
inline QString screensDir() {
    const QString dir = qEnvironmentVariable("KELVO_SCREENS_DIR", QStringLiteral("screens"));
    QDir().mkpath(dir);
    return dir;
}

// The rows of a screen in both languages and both themes, as the columns "arabic" and "dark".
inline void addLanguageAndThemeRows() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::newRow("en light") << false << false;
    QTest::newRow("ar light") << true << false;
    QTest::newRow("en dark") << false << true;
    QTest::newRow("ar dark") << true << true;
}

// The rows of a screen in both languages and all four themes, as the columns "arabic", "dark"
// and "highContrast".
inline void addLanguageAndEveryThemeRows() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("highContrast");
    for (bool highContrast : {false, true})
        for (bool dark : {false, true})
            for (bool arabic : {false, true})
                QTest::addRow("%s %s%s", arabic ? "ar" : "en", highContrast ? "hc " : "",
                              dark ? "dark" : "light")
                    << arabic << dark << highContrast;
}

// A theme's part of a screenshot's name: "light", "dark", "hc-light", "hc-dark".
inline QString themeName(bool dark, bool highContrast) {
    return QLatin1String(highContrast ? "hc-" : "") + QLatin1String(dark ? "dark" : "light");
}

}  // namespace kelvo::test
