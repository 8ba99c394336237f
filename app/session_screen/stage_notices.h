#pragma once

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/session/session_control.h"
#include "app/session/session_peer_view.h"
#include "app/session_screen/connection_details.h"
#include "app/session_services/session_call.h"

namespace kelvo::app {

class RemoteSession;

// One incoming file offer that waits for the viewer's answer.
struct OfferedFile {
    QString id;
    QString name;
    qint64 size = 0;
    bool operator==(const OfferedFile&) const = default;
};

// What the stage's notices, the peer screen cover and the banners are decided from: one reading
// of the session (and the few screen fields they depend on), so the decisions are values.
struct NoticeFacts {
    bool isHost = false;
    bool terminal = false;
    QString peerName;
    // The host's platform as it announced it ("windows", "macos", "linux", "android", "ios"), or
    // empty.
    QString peerPlatform;
    QString status;
    bool connected = false;
    bool control = false;
    bool controlRequestPending = false;
    std::optional<QString> verificationCode;
    // The renderer's reported video width, cut to a whole number.
    int videoWidth = 0;

    bool hasReceivedClipboardItem = false;
    CallPhase callPhase = CallPhase::idle;
    bool micMuted = false;
    bool peerMicMuted = false;
    std::optional<CallNotice> callNotice;
    QList<OfferedFile> offers;

    bool displayRequestDenied = false;
    bool controlDenied = false;
    std::optional<QString> error;
    std::optional<QString> viewerNotice;

    bool reconnecting = false;
    qint64 reconnectTimeLeft = 0;
    std::optional<bool> desktopAvailable;
    bool recoveringControl = false;
    std::optional<NativeInputIssue> inputIssue;
    bool canRetryNativeInput = false;
    bool locksOnEnd = false;

    bool recordingRequested = false;
    bool peerRecording = false;
    bool recordedBytes = false;
    bool peerGuideVisible = false;
    std::optional<ShareProofState> peerScreen;

    // The screen's own: the viewer's drawing mode.
    bool drawing = false;

    static NoticeFacts of(RemoteSession& session);
};

// A name from the other side as the notices show it: bidirectional controls (which could turn
// the rest of the sentence around or escape its isolation) and other control characters are
// dropped, blanks at the ends trimmed, and a long name cut to 40 code units with "…". Empty when
// nothing is left.
QString noticeName(const QString& name);

// `_reconnectTime`: the time left rounded up to whole seconds, as minutes ":" two-digit seconds.
QString reconnectTime(qint64 milliseconds);
// `_reconnectLines`, in order: the running or dropped line, the paused control, the lock.
QStringList reconnectLines(const NoticeFacts& f, bool arabic);
// `callNoticeText`; a declined call without a name says "The other person".
QString callNoticeText(CallNotice notice, const QString& peerName, bool arabic);
// The call's one-line state on the stage's pill.
QString callLineText(const NoticeFacts& f, bool arabic);

// What a notice's button does; the screen runs it on the session.
enum class NoticeAction {
    OpenClipboard,
    DeclineCall,
    AnswerCall,
    RetryNow,
    RetryNativeInput,
    DeclineRecording,
    AllowRecording,
    StopRecording,
    DismissError,
    DismissCallNotice,
    SaveRecording,
};
QString noticeActionName(NoticeAction action);
std::optional<NoticeAction> noticeActionFromName(const QString& name);

struct NoticeButton {
    NoticeAction action = NoticeAction::RetryNow;
    QString label;
    // The filled, main button.
    bool filled = false;
    bool operator==(const NoticeButton&) const = default;
};

// The stage's notices, in the column's order (rows 1 to 14).
enum class NoticeKind {
    Clipboard,
    IncomingCall,
    CallPill,
    CallNotice,
    SecurityCode,
    FileOffer,
    DisplaysDenied,
    ControlDenied,
    Error,
    Reconnecting,
    InputStatus,
    SessionStatus,
    ViewerNotice,
    RecordingRequest,
    PeerRecording,
    Drawing,
};
QString noticeKindName(NoticeKind kind);
std::optional<NoticeKind> noticeKindFromName(const QString& name);

struct StageNotice {
    NoticeKind kind = NoticeKind::Clipboard;
    QString text;
    // Reconnecting: the lines under the title.
    QStringList lines;
    // The security code (six digits, a blank after the third).
    QString code;
    // A file offer's transfer.
    QString transferId;
    QList<NoticeButton> buttons;
    // A close button that dismisses the notice (its session field).
    bool closable = false;
    // Not a bubble: the clipboard button and the call pill.
    bool bubble = true;
    bool centred = false;
    // Announced to screen readers as it changes.
    bool live = false;
    bool operator==(const StageNotice&) const = default;
};

QList<StageNotice> stageNotices(const NoticeFacts& f, bool arabic);

// The cover over a host screen that cannot be shown.
struct PeerScreenCover {
    // "shield", "stopped", "pause", "hourglass".
    QString icon;
    QString title;
    QString text;
    bool operator==(const PeerScreenCover&) const = default;
};

// None while the host's screen can be shown. A desktop host's picture never counts as paused:
// only a phone's broadcast can be suspended, so a still desktop (few frames) keeps its screen.
std::optional<PeerScreenCover> peerScreenCover(const NoticeFacts& f, bool arabic);

// The quick tools grip's edge, physical in both languages.
enum class GripEdge { Left, Right, Top, Bottom };
std::optional<GripEdge> gripEdgeFromName(const QString& name);

struct OverlayInputs {
    QSizeF area;
    bool phone = false;
    GripEdge gripEdge = GripEdge::Bottom;
    bool control = false;
    // The composer strip is shown.
    bool composerShown = false;
    bool sidePanelOpen = false;
};

// Where the overlay puts its parts over the stage.
struct OverlayLayout {
    // Phone layout: the control element at the bottom, `controlBottom` above the edge.
    bool controlButton = false;
    double controlBottom = 0;
    // Phone layout: the quick tools grip.
    bool grip = false;
    // The notice column: at most 520 wide, centred with at least 12 on each side; at the top
    // (phone) `noticesTop` below the layer's top, else `noticesBottom` above its bottom.
    double noticesX = 0;
    double noticesWidth = 0;
    bool noticesAtTop = false;
    double noticesTop = 0;
    double noticesBottom = 0;
    bool operator==(const OverlayLayout&) const = default;
};

OverlayLayout overlayLayout(const OverlayInputs& in);

// The cover's centred column: at most 440 wide, 24 from the sides, 72 from the top and 96 from
// the bottom (room for the toolbar and the notices).
QRectF coverColumn(QSizeF area);

}  // namespace kelvo::app
