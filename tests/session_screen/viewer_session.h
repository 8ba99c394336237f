#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <memory>

#include "app/core/api/api.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session_screen/stage_input.h"
#include "app/session_services/session_verification.h"
#include "tests/support/await.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::test {

// A real viewer session as the stage meets it: its code confirmed, approved and connected, the
// main data channel open, the host's readiness taken (`control`: whether control was granted
// with it), then the host's `capabilities` message received. The media bridge's native end must
// already be scripted (a ScriptedBridge), so every frame the session writes is seen.
inline std::unique_ptr<app::RemoteSession> connectedViewerSession(app::Api& api, Clock& clock,
                                                                  bool control,
                                                                  const Json& capabilities) {
    auto session =
        std::make_unique<app::RemoteSession>(api, false, app::RemoteSession::Options{}, clock);
    app::SessionContext& ctx = session->context();
    ctx.sessionId = QStringLiteral("rs1");
    ctx.verification = std::make_unique<app::SessionVerification>(false, ctx.sessionId);
    ctx.verification->markConfirmed();
    ctx.approved = true;
    ctx.connected = true;
    session->channel()->bindData(std::make_shared<app::RTCDataChannelNative>(
        QStringLiteral("PC1"), QStringLiteral("kelvo"), QStringLiteral("DC1"),
        app::RTCDataChannelState::Open));
    drainEvents();
    session->controlPart()->takeReady(control);
    session->channel()->receiveMessage(toQString(dumpJson(capabilities)));
    drainEvents();
    return session;
}

// A frameless window whose content is the stage's input item over all of it (its moves gated on
// `clock`) and one more item that can take the focus from the stage. Shown, not yet activated.
struct StageWindow {
    std::unique_ptr<QQuickWindow> window;
    app::StageInput* stage = nullptr;
    QQuickItem* other = nullptr;
};

inline StageWindow showStageWindow(QSize size, double aspect, Clock& clock) {
    StageWindow w;
    w.window = std::make_unique<QQuickWindow>();
    w.window->setFlag(Qt::FramelessWindowHint);
    w.window->resize(size);
    w.stage = new app::StageInput(w.window->contentItem());
    w.stage->setSize(QSizeF(size));
    w.stage->setAspect(aspect);
    w.stage->setClock(&clock);
    w.other = new QQuickItem(w.window->contentItem());
    w.other->setActiveFocusOnTab(true);
    w.window->show();
    return w;
}

}  // namespace kelvo::test
