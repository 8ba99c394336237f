#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/session/remote_session.h"
#include "app/session_screen/stage_input.h"
#include "tests/session/scripted_bridge.h"
#include "tests/session_screen/viewer_session.h"
#include "toolkit/fake_clock.h"

namespace kelvo::test {

// The viewer's stage in a real window on the suite's X screen, for the suites that drive it
// with real window events: the stage's input item over the whole window and one more item that
// can take the focus from it, a FakeClock gating the stage's moves, and the session's media
// bridge end scripted (every frame a session writes is seen). Which session the stage is given
// is each suite's own.
struct StageWindowFixture {
    FakeClock clock;
    std::unique_ptr<app::Api> api;
    std::unique_ptr<ScriptedBridge> bridge;
    std::unique_ptr<app::RemoteSession> session;
    std::unique_ptr<QQuickWindow> window;
    app::StageInput* stage = nullptr;
    QQuickItem* other = nullptr;

    // Once for the suite: the sessions' API, pointed where nothing answers.
    void start() { api = std::make_unique<app::Api>(clock, QStringLiteral("http://127.0.0.1:9")); }

    // Before each test: the bridge scripted and the window shown; QVERIFY-style (whether the
    // window was exposed). It is not activated yet.
    bool open(QSize size, double aspect) {
        bridge = std::make_unique<ScriptedBridge>();
        StageWindow shown = showStageWindow(size, aspect, clock);
        window = std::move(shown.window);
        stage = shown.stage;
        other = shown.other;
        return QTest::qWaitForWindowExposed(window.get());
    }

    // After each test: the window (and the stage with it), then the session, then the bridge.
    void close() {
        stage = nullptr;
        other = nullptr;
        window.reset();
        if (session)
            session->dispose();
        session.reset();
        bridge.reset();
    }
};

}  // namespace kelvo::test
