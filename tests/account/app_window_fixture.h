#pragma once

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>
#include <functional>
#include <memory>

#include "app/app_main.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/system_appearance.h"
#include "tests/account/account_fixture.h"
#include "tests/support/screen_items.h"

namespace kelvo::test {

// The application's real root view over a workspace on a fake clock against the test server, for
// the screen tests: opened in a window of the given size, settled, and saved under the screens
// folder as "<prefix><name>-en.png" or "-ar.png".
struct AppWindowFixture {
    std::unique_ptr<WorkspaceFixture> fx;
    std::unique_ptr<QQuickView> view;
    app::KelvoAppState* state = nullptr;
    app::Workspace* workspace = nullptr;
    // The system's appearance the state follows: high contrast comes from here.
    app::FixedAppearance* appearance = nullptr;

    // QVERIFY-style: call through QVERIFY(window.open(...)).
    bool open(const QString& base, QSize size) {
        fx = std::make_unique<WorkspaceFixture>();
        fx->make(base);
        workspace = fx->ws.get();
        view = std::make_unique<QQuickView>();
        view->resize(size);
        auto fixed = std::make_unique<app::FixedAppearance>(false, false);
        appearance = fixed.get();
        state = new app::KelvoAppState(
            fx->clock, nullptr, app::KelvoAppState::Options{std::move(fx->ws), std::move(fixed)},
            view.get());
        app::loadRootView(*view, state);
        view->show();
        return QTest::qWaitForWindowExposed(view.get()) && view->rootObject();
    }

    void close() {
        view.reset();  // the state and its workspace go with the view
        fx.reset();
        state = nullptr;
        workspace = nullptr;
        appearance = nullptr;
    }

    // One of the four themes: light or dark as the person's choice, high contrast as the
    // system's setting.
    void setTheme(bool dark, bool highContrast) {
        workspace->setDark(dark);
        appearance->set(dark, highContrast);
    }

    // The theme's change has finished fading in.
    bool themeSettled() const { return view && test::themeSettled(view.get(), state->theme()); }

    // Spins until `done` (or the time-out), then lets a few frames render.
    bool settle(const std::function<bool()>& done, int timeoutMs = 8000, int framesMs = 150) {
        const bool ok = spinUntil(fx->clock, done, 0, timeoutMs);
        fx->clock.flush();
        QTest::qWait(framesMs);
        return ok;
    }

    // The window's item called `name` (null while no window is open or none is called so).
    QQuickItem* item(const QString& name) const {
        return view ? findItem(view->contentItem(), name) : nullptr;
    }
    bool visible(const QString& name) const {
        QQuickItem* i = item(name);
        return i && i->isVisible();
    }
    bool enabled(const QString& name) const {
        QQuickItem* i = item(name);
        return i && i->isEnabled();
    }
    // The item's text; a missing item reads "(no <name>)", so no expected text can match it.
    QString text(const QString& name) const {
        QQuickItem* i = item(name);
        return i ? i->property("text").toString() : QStringLiteral("(no %1)").arg(name);
    }

    // QVERIFY-style. Only once a theme change has finished fading: a picture taken on the way
    // shows colours of neither theme.
    bool shot(const QString& prefix, const QString& name) const {
        if (!spinUntil([this]() { return themeSettled(); }, 10000))
            return false;
        const QImage image = view->grabWindow();
        return !image.isNull() && image.save(screensDir() + QLatin1Char('/') + prefix + name +
                                             (workspace->arabic() ? QStringLiteral("-ar.png")
                                                                  : QStringLiteral("-en.png")));
    }
};

}  // namespace kelvo::test
