/*
 * Turns the state of a running session into what the stage shows over the remote screen: a list of
 * notices, an optional cover, and the places they take. `NoticeFacts::of` copies that state out of
 * the session once, and the text functions then work from the copy and a language flag without
 * going back to the session. A countdown or status therefore moves on only when a fresh copy is
 * taken. Name tables turn actions and kinds into strings and back, and the layout functions at the
 * end are plain arithmetic on sizes.
 */
#include "app/session_screen/stage_notices.h"

#include <algorithm>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/remote_session.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session/session_recovery.h"
#include "app/session_services/session_transfers.h"
#include "app/session_services/session_verification.h"

namespace kelvo::app {

namespace {

// Counted in UTF-16 units, with the ellipsis that `noticeName` adds to a cut name included.
constexpr qsizetype kNameLimit = 40;

// Matches the lower-case names exactly, so an empty or unknown platform counts as no desktop.
// `peerScreenCover` then still shows its suspended cover for such a peer.
bool desktopPlatform(const QString& platform) {
    return platform == QLatin1String("windows") || platform == QLatin1String("macos") ||
           platform == QLatin1String("linux");
}

// The name inside a sentence: the stage's fallback is lower case wherever it stands.
QString stageName(const NoticeFacts& f, bool arabic) {
    // The fallback is chosen after cleaning, so a name made only of spaces or control characters
    // also becomes "the other person" and leaves no gap in the sentence.
    const QString name = noticeName(f.peerName);
    return name.isEmpty() ? l10nFor(arabic).noticeOtherPerson() : name;
}

// The call texts' and the banners' fallback begins a sentence.
QString sentenceName(const QString& peerName, bool arabic) {
    const QString name = noticeName(peerName);
    return name.isEmpty() ? l10nFor(arabic).theOtherPerson() : name;
}

}  // namespace

// The input, verification, renderer, displays, control and recovery parts may each be null, and
// the facts read from a null part keep their defaults. `drawing` is not filled here, so it keeps
// its default unless the caller sets it.
NoticeFacts NoticeFacts::of(RemoteSession& session) {
    NoticeFacts f;
    f.isHost = session.isHost();
    f.terminal = session.terminal();
    f.peerName = session.peerName();
    if (const SessionInput* input = session.input())
        f.peerPlatform = input->peerPlatform();
    f.status = session.status();
    f.connected = session.connected();
    f.control = session.control();
    f.controlRequestPending = session.controlRequestPending();
    if (const SessionVerification* v = session.verification())
        f.verificationCode = v->code();
    // A width of 0 stands for no picture yet, and without a renderer the default stays.
    // `stageNotices` uses it to decide whether the security code is still needed.
    if (const RTCVideoRenderer* r = session.renderer())
        f.videoWidth = r->videoWidth();
    f.hasReceivedClipboardItem = session.hasReceivedClipboardItem();
    f.callPhase = session.callPhase();
    f.micMuted = session.micMuted();
    f.peerMicMuted = session.peerMicMuted();
    f.callNotice = session.callNotice();
    // Only incoming transfers still in the offered state count, so an offer that was answered
    // drops out with the next copy. The file name is kept raw here and cleaned when the notice is
    // built.
    for (const auto& t : session.transfers())
        if (t && t->incoming && t->state == transfer_state::kOffered)
            f.offers.append({t->id, t->name, t->size});
    if (const SessionDisplays* d = session.displays()) {
        f.displayRequestDenied = d->displayRequestDenied();
        f.viewerNotice = d->viewerNotice();
    }
    if (const SessionControl* c = session.controlPart()) {
        f.controlDenied = c->controlDenied();
        f.desktopAvailable = c->desktopAvailable();
        f.recoveringControl = c->recoveringControl();
        f.inputIssue = c->inputIssue();
        f.canRetryNativeInput = c->canRetryNativeInput();
    }
    f.error = session.error();
    // Having a deadline is what counts as reconnecting, even if it has already passed. The time
    // left is read separately and may then be zero or less, which `reconnectTime` copes with.
    if (const SessionRecovery* r = session.recovery())
        f.reconnecting = r->reconnectDeadline().has_value();
    f.reconnectTimeLeft = session.reconnectTimeLeft();
    f.locksOnEnd = session.locksOnEnd();
    f.recordingRequested = session.recordingRequested();
    f.peerRecording = session.peerRecording();
    f.recordedBytes = session.hasRecordedBytes();
    f.peerGuideVisible = session.peerGuideVisible();
    f.peerScreen = session.peerScreen();
    return f;
}

// Makes a name that came from the other side fit to stand inside a sentence: first drops unwanted
// characters, then trims, then cuts to the limit. Dropped characters leave no space behind, so
// "A", tab, "B" becomes "AB". The result may be empty, and callers that need a word supply a
// fallback.
QString noticeName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        // Direction marks, embeddings, overrides and isolates. Left in a name, one of them could
        // reorder the words around it, in Arabic and English sentences alike. They all fit in one
        // UTF-16 unit, so testing unit by unit is enough and surrogate pairs pass through whole.
        const bool bidi = u == 0x061C || u == 0x200E || u == 0x200F ||
                          (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        // Control characters up to 0x1F and from 0x7F to 0x9F, line breaks and tabs among them,
        // which would split a one-line notice.
        const bool control = u <= 0x1F || (u >= 0x7F && u <= 0x9F);
        if (bidi || control)
            continue;
        out.append(c);
    }
    // Has to come after the filter: a space behind a dropped mark only reaches the edge of the
    // name once the mark is gone.
    out = out.trimmed();
    if (out.size() <= kNameLimit)
        return out;
    // Leaves one unit for the ellipsis: a name of 40 units stays whole, while one of 41 keeps 39
    // and ends at 40 with the ellipsis. If the 39th unit opens a surrogate pair, 38 are kept.
    qsizetype cut = kNameLimit - 1;
    // Never half a surrogate pair.
    if (out.at(cut - 1).isHighSurrogate())
        --cut;
    // The second trim removes a space that the cut may have left just before the ellipsis.
    return out.left(cut).trimmed() + QChar(0x2026);
}

// Formats minutes and two-digit seconds, with negative times shown as 0:00. Minutes are not turned
// into hours, so 3600000 ms gives "60:00".
QString reconnectTime(qint64 milliseconds) {
    const qint64 ms = std::max<qint64>(0, milliseconds);
    // Rounds up, so 0:00 appears only when no time is left: 1 ms gives "0:01" and 61001 ms gives
    // 62 s, "1:02".
    const qint64 s = (ms + 999) / 1000;
    return QString::number(s / 60) + QLatin1Char(':') +
           QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The first line is always present and carries the countdown; the others are added only when they
// apply, so the list has one to three lines.
QStringList reconnectLines(const NoticeFacts& f, bool arabic) {
    const auto& t = l10nFor(arabic);
    const QString time = reconnectTime(f.reconnectTimeLeft);
    QStringList lines;
    lines << (f.connected ? t.reconnectServiceLine(time) : t.reconnectDroppedLine(time));
    // Control counts as paused while it is being recovered, or when it was held and the connection
    // itself has dropped. With the connection up and no recovery running, holding control adds no
    // line.
    if (f.recoveringControl || (!f.connected && f.control))
        lines << t.reconnectControlPaused();
    if (f.locksOnEnd)
        lines << t.reconnectLocksItself();
    return lines;
}

QString callNoticeText(CallNotice notice, const QString& peerName, bool arabic) {
    const auto& t = l10nFor(arabic);
    switch (notice) {
        case CallNotice::declined:
            return t.callNoticeDeclined(sentenceName(peerName, arabic));
        case CallNotice::noAnswer:
            return t.callNoticeNoAnswer();
        case CallNotice::microphone:
            return t.callNoticeMicrophone();
        // Leaves the switch for the shared return below, which also gives the ended text to any
        // value without a case of its own.
        case CallNotice::ended:
            break;
    }
    return t.callNoticeEnded();
}

// Any phase other than calling is worded as a call in progress, so callers must check first that
// there is a call, as `stageNotices` does.
QString callLineText(const NoticeFacts& f, bool arabic) {
    const auto& t = l10nFor(arabic);
    const QString name = sentenceName(f.peerName, arabic);
    if (f.callPhase == CallPhase::calling)
        return t.noticeCalling(name);
    if (f.peerMicMuted)
        return t.noticeOnCallPeerMuted(name);
    return t.noticeOnCallWith(name);
}

namespace {

struct ActionName {
    NoticeAction action;
    const char* name;
};
// Serves both directions of the lookup. A new action needs a row here, or its name comes out empty
// and the reverse lookup finds nothing.
constexpr ActionName kActionNames[] = {
    {NoticeAction::OpenClipboard, "openClipboard"},
    {NoticeAction::DeclineCall, "declineCall"},
    {NoticeAction::AnswerCall, "answerCall"},
    {NoticeAction::RetryNow, "retryNow"},
    {NoticeAction::RetryNativeInput, "retryNativeInput"},
    {NoticeAction::DeclineRecording, "declineRecording"},
    {NoticeAction::AllowRecording, "allowRecording"},
    {NoticeAction::StopRecording, "stopRecording"},
    {NoticeAction::DismissError, "dismissError"},
    {NoticeAction::DismissCallNotice, "dismissCallNotice"},
    {NoticeAction::SaveRecording, "saveRecording"},
};

struct KindName {
    NoticeKind kind;
    const char* name;
};
// The same two-way arrangement for kinds: a kind without a row has an empty name and cannot be
// found by name.
constexpr KindName kKindNames[] = {
    {NoticeKind::Clipboard, "clipboard"},
    {NoticeKind::IncomingCall, "incomingCall"},
    {NoticeKind::CallPill, "callPill"},
    {NoticeKind::CallNotice, "callNotice"},
    {NoticeKind::SecurityCode, "securityCode"},
    {NoticeKind::FileOffer, "fileOffer"},
    {NoticeKind::DisplaysDenied, "displaysDenied"},
    {NoticeKind::ControlDenied, "controlDenied"},
    {NoticeKind::Error, "error"},
    {NoticeKind::Reconnecting, "reconnecting"},
    {NoticeKind::InputStatus, "inputStatus"},
    {NoticeKind::SessionStatus, "sessionStatus"},
    {NoticeKind::ViewerNotice, "viewerNotice"},
    {NoticeKind::RecordingRequest, "recordingRequest"},
    {NoticeKind::PeerRecording, "peerRecording"},
    {NoticeKind::Drawing, "drawing"},
};

}  // namespace

QString noticeActionName(NoticeAction action) {
    for (const auto& a : kActionNames)
        if (a.action == action)
            return QString::fromLatin1(a.name);
    return {};
}

// The match is exact, including case, and any string not in the table gives no action, so callers
// must handle an empty result.
std::optional<NoticeAction> noticeActionFromName(const QString& name) {
    for (const auto& a : kActionNames)
        if (name == QLatin1String(a.name))
            return a.action;
    return std::nullopt;
}

QString noticeKindName(NoticeKind kind) {
    for (const auto& k : kKindNames)
        if (k.kind == kind)
            return QString::fromLatin1(k.name);
    return {};
}

std::optional<NoticeKind> noticeKindFromName(const QString& name) {
    for (const auto& k : kKindNames)
        if (name == QLatin1String(k.name))
            return k.kind;
    return std::nullopt;
}

// The order of the blocks is the order of the returned list. The blocks are independent, so
// several notices can stand together, except in step 10, whose branches exclude each other. With
// nothing to tell, the list is empty.
QList<StageNotice> stageNotices(const NoticeFacts& f, bool arabic) {
    const auto& t = l10nFor(arabic);
    const QString name = stageName(f, arabic);
    QList<StageNotice> out;
    // The reference points into `out` and may dangle after the next append, so each notice must be
    // filled in completely before `add` is called again.
    const auto add = [&out](NoticeKind kind, QString text) -> StageNotice& {
        StageNotice n;
        n.kind = kind;
        n.text = std::move(text);
        out.append(n);
        return out.last();
    };

    // 1.
    if (f.hasReceivedClipboardItem) {
        // The notice's own text is also the label of its only button, which takes the place of a
        // bubble.
        StageNotice& n = add(NoticeKind::Clipboard, t.noticeClipboardReceived());
        n.bubble = false;
        n.centred = true;
        n.buttons = {{NoticeAction::OpenClipboard, t.noticeClipboardReceived(), false}};
    }
    // 2.
    if (f.callPhase == CallPhase::ringing) {
        StageNotice& n = add(NoticeKind::IncomingCall, t.noticeCallRinging(name));
        n.live = true;
        n.buttons = {{NoticeAction::DeclineCall, t.notNow(), false},
                     {NoticeAction::AnswerCall, t.noticeAnswer(), true}};
    }
    // 3.
    if (f.callPhase == CallPhase::calling || f.callPhase == CallPhase::active) {
        // The user's own mute comes before everything else in the pill: while it is on, neither
        // the calling text nor the peer's mute is shown.
        StageNotice& n =
            add(NoticeKind::CallPill, f.micMuted ? t.noticeYouAreMuted() : callLineText(f, arabic));
        n.bubble = false;
        n.centred = true;
    }
    // 4.
    if (f.callNotice) {
        StageNotice& n =
            add(NoticeKind::CallNotice, callNoticeText(*f.callNotice, f.peerName, arabic));
        n.closable = true;
    }
    // 5.
    if (f.verificationCode && !f.verificationCode->isEmpty() &&
        (f.controlRequestPending || (f.connected && f.videoWidth == 0))) {
        // The code stays up while a control request waits for an answer, or while the session is
        // connected but has no picture. Once the first picture has a width and no request is
        // pending, it goes away.
        StageNotice& n = add(NoticeKind::SecurityCode, t.noticeReadCode(name));
        n.code = *f.verificationCode;
        n.centred = true;
    }
    // 6.
    for (const OfferedFile& offer : f.offers) {
        // Each offer gets its own notice, and the transfer id tells which file it belongs to. The
        // file name comes from the peer and is cleaned and shortened like a person's name.
        StageNotice& n =
            add(NoticeKind::FileOffer, t.noticeFileOffer(name, noticeName(offer.name)));
        n.transferId = offer.id;
        n.lines = {fileSize(offer.size, t)};
    }
    // 7, 8, 9.
    if (f.displayRequestDenied)
        add(NoticeKind::DisplaysDenied, t.noticeDisplaysDenied(name)).closable = true;
    if (f.controlDenied)
        add(NoticeKind::ControlDenied, t.noticeControlDenied(name)).closable = true;
    if (f.error)
        add(NoticeKind::Error, errorText(*f.error, arabic)).closable = true;
    // 10: at most one of reconnecting, input status, session status.
    if (f.reconnecting) {
        // Reconnecting comes first because an input problem or a plain "not connected" status
        // would only repeat part of it. The countdown sits in the extra lines and the main text
        // stays the same.
        StageNotice& n = add(NoticeKind::Reconnecting, t.noticeReconnecting());
        n.lines = reconnectLines(f, arabic);
        n.live = true;
        n.buttons = {{NoticeAction::RetryNow, t.noticeTryNow(), false}};
    } else if (f.desktopAvailable != false && (f.recoveringControl || f.inputIssue)) {
        // Skipped when `desktopAvailable` equals false, because `peerScreenCover` then explains
        // the pause over the whole screen. A session that is also not connected still falls
        // through to its status below.
        StageNotice& n =
            add(NoticeKind::InputStatus, inputStatusSentence(f.inputIssue, f.peerPlatform, arabic));
        // The native retry wins when both reasons hold. Recovery alone offers the general retry,
        // and an input issue with neither shows its sentence without a button.
        if (f.recoveringControl || f.canRetryNativeInput)
            n.buttons = {
                {f.canRetryNativeInput ? NoticeAction::RetryNativeInput : NoticeAction::RetryNow,
                 t.noticeTryNow(), false}};
    } else if (!f.connected) {
        add(NoticeKind::SessionStatus, localizedState(f.status, arabic)).centred = true;
    }
    // 11.
    if (f.viewerNotice)
        add(NoticeKind::ViewerNotice, errorText(*f.viewerNotice, arabic)).live = true;
    // 12.
    if (f.recordingRequested) {
        StageNotice& n = add(NoticeKind::RecordingRequest, t.noticeRecordingAsk());
        n.buttons = {{NoticeAction::DeclineRecording, t.noticeDeclineRecording(), false},
                     {NoticeAction::AllowRecording, t.noticeAllowRecording(), true}};
    }
    // 13.
    if (f.peerRecording) {
        StageNotice& n = add(NoticeKind::PeerRecording, t.noticeBeingRecorded());
        n.buttons = {{NoticeAction::StopRecording, t.noticeStopRecording(), false}};
    }
    // 14.
    if (f.drawing || f.peerGuideVisible) {
        // One notice serves both cases. The peer's guide replaces the drawing text when both are
        // on, and any platform other than "ios", an empty one included, gets the general device
        // wording.
        QString text = t.noticeDrawingOn();
        if (f.peerGuideVisible)
            text = f.peerPlatform == QLatin1String("ios") ? t.noticeGuideIphone()
                                                          : t.noticeGuideDevice();
        add(NoticeKind::Drawing, text).centred = true;
    }
    return out;
}

// Gives the text that covers the remote screen when there is no live picture to show, or nothing
// when the picture should stay visible. The paused desktop is tested first, so it wins whatever
// `peerScreen` says.
std::optional<PeerScreenCover> peerScreenCover(const NoticeFacts& f, bool arabic) {
    const auto& t = l10nFor(arabic);
    if (f.desktopAvailable == false) {
        if (f.peerPlatform == QLatin1String("windows"))
            return PeerScreenCover{QStringLiteral("shield"), t.coverWindowsPausedTitle(),
                                   t.coverWindowsPausedText()};
        return PeerScreenCover{QStringLiteral("shield"), t.coverDesktopPausedTitle(),
                               t.coverDesktopPausedText()};
    }
    // No report about the peer's screen is treated like a shared one: the picture stays uncovered
    // until something else is known. This check also makes it valid to read `peerScreen` below.
    if (!f.peerScreen || *f.peerScreen == ShareProofState::Sharing)
        return std::nullopt;
    // A computer sends a keep-alive picture on a still screen and has no broadcast that the
    // system pauses: a picture that stopped changing there is no paused host.
    if (*f.peerScreen == ShareProofState::Suspended && desktopPlatform(f.peerPlatform))
        return std::nullopt;
    const bool ios = f.peerPlatform == QLatin1String("ios");
    const QString name = stageName(f, arabic);
    switch (*f.peerScreen) {
        case ShareProofState::Stopped:
            return PeerScreenCover{QStringLiteral("stopped"), t.coverStoppedTitle(name),
                                   ios ? t.coverStoppedIos() : t.coverStoppedDevice()};
        case ShareProofState::Suspended:
            return PeerScreenCover{QStringLiteral("pause"), t.coverSuspendedTitle(name),
                                   ios ? t.coverSuspendedIos() : t.coverSuspendedDevice()};
        // Sharing has already returned above and is listed only so that the switch names it.
        // Waiting leaves the switch and takes the hourglass cover below.
        case ShareProofState::Waiting:
        case ShareProofState::Sharing:
            break;
    }
    return PeerScreenCover{QStringLiteral("hourglass"), t.coverWaitingTitle(name),
                           ios ? t.coverWaitingIos() : t.coverWaitingDevice()};
}

// Exact lower-case names only; anything else gives no edge and leaves the choice of a default to
// the caller.
std::optional<GripEdge> gripEdgeFromName(const QString& name) {
    if (name == QLatin1String("left"))
        return GripEdge::Left;
    if (name == QLatin1String("right"))
        return GripEdge::Right;
    if (name == QLatin1String("top"))
        return GripEdge::Top;
    if (name == QLatin1String("bottom"))
        return GripEdge::Bottom;
    return std::nullopt;
}

// Places the controls and notices for one window state. Each layout sets only the fields it uses
// and the rest keep their defaults: the phone layout puts notices at the top, the other one 10
// above the bottom.
OverlayLayout overlayLayout(const OverlayInputs& in) {
    OverlayLayout out;
    if (in.phone) {
        out.controlButton = !in.control && !in.composerShown;
        // A grip on the bottom edge lifts the control button from 18 to 52 to make room. In the
        // same way, a grip on the top edge pushes the notices down from 8 to 44.
        out.controlBottom = in.gripEdge == GripEdge::Bottom ? 52 : 18;
        out.grip = !in.sidePanelOpen;
        out.noticesAtTop = true;
        out.noticesTop = in.gripEdge == GripEdge::Top ? 44 : 8;
    } else {
        out.noticesBottom = 10;
    }
    const double width = std::max(0.0, in.area.width());
    // Leaves 12 on each side up to a width of 520, then stays centred: an area 360 wide gives 336
    // at x 12, and one 800 wide gives 520 at x 140. Areas narrower than 24 give width 0, not a
    // negative one.
    out.noticesWidth = std::max(0.0, std::min(520.0, width - 24));
    out.noticesX = (width - out.noticesWidth) / 2;
    return out;
}

// The column for the cover's content keeps 24 free on each side, 72 above and 96 below, and is at
// most 440 wide. An area of 390 by 844 gives 342 by 676 at x 24. In an area too small for the
// margins the size becomes 0 while the top stays at 72.
QRectF coverColumn(QSizeF area) {
    const double w = std::max(0.0, std::min(440.0, area.width() - 48));
    const double h = std::max(0.0, area.height() - 72 - 96);
    return QRectF((area.width() - w) / 2, 72, w, h);
}

}  // namespace kelvo::app
