#include "app/session_screen/session_snapshot.h"

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/remote_session.h"
#include "app/session/session_control.h"

namespace kelvo::app {

SessionSnapshot SessionSnapshot::of(const RemoteSession& session) {
    SessionSnapshot s;
    s.isHost = session.isHost();
    s.preview = session.preview();
    s.terminal = session.terminal();
    s.hasStream = session.renderer() && session.renderer()->srcObject() != nullptr;
    if (const SessionControl* control = session.controlPart())
        s.desktopAvailable = control->desktopAvailable();
    s.consentPending = session.consentPending();
    s.approved = session.approved();
    return s;
}

ScreenRegion screenRegion(const SessionSnapshot& s) {
    if (s.isHost && s.preview)
        return ScreenRegion::HostPreview;
    // A host that said its desktop cannot be shown still gets the stage (its notices explain);
    // a host that has not said yet does not.
    if (!s.isHost && !s.terminal && (s.hasStream || s.desktopAvailable == false))
        return ScreenRegion::Stage;
    return ScreenRegion::Frame;
}

ScreenBody screenBody(const SessionSnapshot& s) {
    if (screenRegion(s) != ScreenRegion::Frame)
        return ScreenBody::None;
    if (s.terminal)
        return ScreenBody::EndSummary;
    if (!s.isHost)
        return ScreenBody::ViewerWaiting;
    if (s.consentPending)
        return ScreenBody::Consent;
    if (!s.approved)
        return ScreenBody::Invitation;
    if (!s.hasStream)
        return ScreenBody::Choose;
    return ScreenBody::HostSharing;
}

QString regionName(ScreenRegion region) {
    switch (region) {
        case ScreenRegion::HostPreview:
            return QStringLiteral("hostPreview");
        case ScreenRegion::Stage:
            return QStringLiteral("stage");
        case ScreenRegion::Frame:
            break;
    }
    return QStringLiteral("frame");
}

QString bodyName(ScreenBody body) {
    switch (body) {
        case ScreenBody::EndSummary:
            return QStringLiteral("endSummary");
        case ScreenBody::ViewerWaiting:
            return QStringLiteral("viewerWaiting");
        case ScreenBody::Consent:
            return QStringLiteral("consent");
        case ScreenBody::Invitation:
            return QStringLiteral("invitation");
        case ScreenBody::Choose:
            return QStringLiteral("choose");
        case ScreenBody::HostSharing:
            return QStringLiteral("hostSharing");
        case ScreenBody::None:
            break;
    }
    return {};
}

}  // namespace kelvo::app
