#pragma once

#include <QString>
#include <optional>

namespace kelvo::app {

class RemoteSession;

// One reading of what the session screen decides from, taken on every change of the session so
// the decisions are pure functions over values (and testable without a session).
struct SessionSnapshot {
    bool isHost = false;
    bool preview = false;
    bool terminal = false;
    // The session's renderer has a stream attached.
    bool hasStream = false;
    // The host said whether its desktop can be shown; none until it has said.
    std::optional<bool> desktopAvailable;
    bool consentPending = false;
    bool approved = false;

    static SessionSnapshot of(const RemoteSession& session);
};

// What fills the whole screen.
enum class ScreenRegion { HostPreview, Stage, Frame };
// The frame's body, the first row that matches; None only outside the frame.
enum class ScreenBody { None, EndSummary, ViewerWaiting, Consent, Invitation, Choose, HostSharing };

ScreenRegion screenRegion(const SessionSnapshot& s);
ScreenBody screenBody(const SessionSnapshot& s);
// The names the view's QML picks its region files by (README: "Regions").
QString regionName(ScreenRegion region);
QString bodyName(ScreenBody body);

}  // namespace kelvo::app
