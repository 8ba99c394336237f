#pragma once

#include <QQuickItem>
#include <QSize>
#include <QString>

#include "app/core/state/workspace.h"
#include "app/shell/workspace_view_model.h"
#include "tests/account/app_window_fixture.h"

namespace kelvo::test {

// The application's window on the test server at `base`, in one language and theme, as the
// screen tests open it; answers the main shell's view model, null where the window did not open
// or holds none (QVERIFY-style).
inline app::WorkspaceViewModel* openShellWindow(AppWindowFixture& win, const QString& base,
                                                QSize size, bool arabic, bool dark,
                                                bool highContrast = false) {
    if (!win.open(base, size))
        return nullptr;
    win.workspace->setArabic(arabic);
    win.setTheme(dark, highContrast);
    return win.view->rootObject()->findChild<app::WorkspaceViewModel*>();
}

}  // namespace kelvo::test
