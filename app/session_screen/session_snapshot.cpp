/*
 * Reads a live session once into a plain value and turns that value into what the session screen
 * shows and does. SessionSnapshot::of() is the one function here that touches the session; the
 * others work on their arguments alone. screenRegion() decides first, and screenBody() picks a
 * body just for the frame. watchConnection() compares a new snapshot with the memory of the
 * previous one and returns the actions to take, together with the memory the caller must keep for
 * the next call.
 */
#include "app/session_screen/session_snapshot.h"

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/remote_session.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session/session_recovery.h"
#include "app/session/session_texts.h"
#include "app/session_services/session_modifier_holds.h"
#include "app/session_services/session_transfers.h"

#include <algorithm>

namespace kelvo::app {

// The parts reached through pointers may be absent, and their fields then keep the defaults.
// Without a control part desktopAvailable stays empty, which means "not said yet" and differs from
// false.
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

    s.connected = session.connected();
    if (const SessionInput* input = session.input())
        s.canSendInput = input->canSendInput();
    if (const SessionDisplays* displays = session.displays()) {
        s.selectedDisplay = displays->selectedDisplay();
        s.displayRevision = displays->peerDisplayRevision();
        s.displayNames = displays->displayNames();
    }
    s.inputResetCount = session.inputResetCount();
    s.hostModifierHolds = session.hasHostModifierHolds();
    if (const SessionModifierHolds* holds = session.modifierHolds())
        s.holdsSupported = holds->viewerSupported();

    if (const SessionRecovery* recovery = session.recovery())
        s.reconnecting = recovery->reconnectDeadline().has_value();
    s.codeExpires = session.codeExpires().has_value();

    s.status = session.status();
    s.verificationFailed = session.verificationFailed();
    s.connectedAt = session.connectedAt();
    s.endedAt = session.endedAt();
    s.recordedBytes = session.hasRecordedBytes();
    for (const auto& transfer : session.transfers())
        if (transfer && transfer->state == transfer_state::kReadyToSave)
            s.savableFiles.append({transfer->id, transfer->name});
    return s;
}

// For a viewer without a stream, an available desktop is not enough: with desktopAvailable true
// the result is still Frame until the stream is attached.
ScreenRegion screenRegion(const SessionSnapshot& s) {
    if (s.isHost && s.preview)
        return ScreenRegion::HostPreview;
    // A host that said its desktop cannot be shown still gets the stage (its notices explain);
    // a host that has not said yet does not.
    if (!s.isHost && !s.terminal && (s.hasStream || s.desktopAvailable == false))
        return ScreenRegion::Stage;
    return ScreenRegion::Frame;
}

// The order of the tests is the priority. A host with consent pending gets Consent even while
// approved is false, and Choose is reached only by an approved host that has no stream yet.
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

ConnectionMemory ConnectionMemory::first(const SessionSnapshot& s) {
    ConnectionMemory m;
    m.connected = s.connected;
    m.canSendInput = s.canSendInput;
    m.display = s.selectedDisplay;
    m.displayRevision = s.displayRevision;
    m.displayNames = s.displayNames;
    return m;
}

ConnectionStep watchConnection(const ConnectionMemory& last, const SessionSnapshot& now,
                               bool keyboardOpen, bool holdStripOpen) {
    ConnectionStep step;
    const std::optional<int> current = now.selectedDisplay;
    // Going from display 1 to 2, or from 1 to none, is a switch; going from none to 1 is not,
    // because no view is being left.
    step.displaySwitched = last.display.has_value() && last.display != current;
    const bool listChanged =
        now.displayRevision != last.displayRevision || now.displayNames != last.displayNames;
    const bool connectionLost = last.connected && !now.connected;
    step.layoutLost = listChanged || connectionLost;
    // A changed list moves the view only if a display was selected before. When the first list
    // arrives along with display 0, layoutLost is true but viewMoves stays false, so nothing is
    // restored.
    step.viewMoves = step.displaySwitched || (step.layoutLost && last.display.has_value());

    if (step.layoutLost)
        step.forgetViews = true;
    else if (step.viewMoves)
        step.rememberDisplay = last.display;

    // The caller has to store next: calling again with the old memory would report the same change
    // a second time.
    step.next = last;
    step.next.displayNames = now.displayNames;
    step.next.displayRevision = now.displayRevision;
    step.next.display = current;

    step.inputReset = now.inputResetCount != last.inputResetCount;
    step.next.inputResetCount = now.inputResetCount;
    step.controlLost = last.canSendInput && !now.canSendInput;

    const bool disturbed = step.viewMoves || step.inputReset || step.controlLost;
    step.resetStage = disturbed;
    // Losing the connection asks for a release even when nothing else was disturbed, and it
    // excludes the local clearing, so at most one of the two flags is set.
    if (connectionLost)
        step.releaseInput = true;
    else if (disturbed)
        step.clearInputState = true;

    step.next.connected = now.connected;
    step.next.canSendInput = now.canSendInput;

    // This tests the present state, not the transition controlLost looks for, so a keyboard that
    // is open while input is not allowed closes on the next change whatever caused it.
    step.closeKeyboard = keyboardOpen && (now.terminal || !now.canSendInput || step.viewMoves);
    step.closeHoldStrip = holdStripOpen && (step.viewMoves || !now.holdsSupported || now.terminal);

    step.rebuild = step.viewMoves || step.inputReset || step.closeKeyboard || step.closeHoldStrip;
    if (step.viewMoves) {
        step.restoreView = true;
        step.restoreDisplay = current;
    }
    return step;
}

bool tickerRebuilds(const SessionSnapshot& s) {
    return s.reconnecting || (s.codeExpires && !s.approved);
}

// Both limits are exclusive: a width of 699 is a phone by itself, 700 is not. After a touch, 900 x
// 599 counts as a phone and 900 x 600 does not.
bool phoneLayout(QSizeF window, bool touchSeen) {
    if (window.width() < 700)
        return true;
    return touchSeen && std::min(window.width(), window.height()) < 600;
}

// A failed verification wins over any status. The expired status has two meanings, told apart by
// connectedAt: with a connection the session's time ran out, without one the code did.
EndOutcome endOutcome(const SessionSnapshot& s) {
    if (s.verificationFailed)
        return EndOutcome::CodesMismatch;
    if (s.status == session_text::kDenied)
        return EndOutcome::Declined;
    if (s.status == session_text::kExpired)
        return s.connectedAt ? EndOutcome::TimeLimit : EndOutcome::CodeExpired;
    if (s.status == session_text::kInterrupted)
        return EndOutcome::ConnectionLost;
    return EndOutcome::Closed;
}

std::optional<QString> durationLabel(const SessionSnapshot& s, const QDateTime& now) {
    if (!s.connectedAt)
        return std::nullopt;
    const QDateTime end = s.endedAt.value_or(now);
    return formatElapsed(s.connectedAt->msecsTo(end));
}

// Fractions of a second are cut off, not rounded: 59,999 ms gives 00:59. For 3,725,000 ms the
// total is 3725 s, so h = 1, m = 125 / 60 = 2 and sec = 5, shown as 1:02:05.
QString formatElapsed(qint64 milliseconds) {
    const qint64 total = milliseconds > 0 ? milliseconds / 1000 : 0;
    const qint64 h = total / 3600, m = (total % 3600) / 60, sec = total % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(two(m), two(sec));
    return two(m) + QLatin1Char(':') + two(sec);
}

}  // namespace kelvo::app
