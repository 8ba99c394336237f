#pragma once

#include <QDateTime>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <optional>

namespace kelvo::app {

class RemoteSession;

// One file received in the session and waiting to be saved.
struct SavableFile {
    QString id;
    QString name;
    bool operator==(const SavableFile&) const = default;
};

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

    // The connection and the displays, as the connection watch follows them.
    bool connected = false;
    bool canSendInput = false;
    std::optional<int> selectedDisplay;
    std::optional<qint64> displayRevision;
    QStringList displayNames;
    int inputResetCount = 0;
    // The viewer asked the host to hold modifier keys, and whether it still may.
    bool hostModifierHolds = false;
    bool holdsSupported = false;

    // The ticker's reasons: a reconnect countdown, a code's expiry.
    bool reconnecting = false;
    bool codeExpires = false;

    // The end: what happened and for how long.
    QString status;
    bool verificationFailed = false;
    std::optional<QDateTime> connectedAt;
    std::optional<QDateTime> endedAt;
    bool recordedBytes = false;
    QList<SavableFile> savableFiles;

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

// What the connection watch remembers of the session between two of its changes.
struct ConnectionMemory {
    bool connected = false;
    bool canSendInput = false;
    std::optional<int> display;
    std::optional<qint64> displayRevision;
    QStringList displayNames;
    int inputResetCount = 0;

    // The first reading when the screen is made; the input reset count starts from 0 so a reset
    // the host made before the screen existed still clears the screen's own input state once.
    static ConnectionMemory first(const SessionSnapshot& s);
    bool operator==(const ConnectionMemory&) const = default;
};

// What one change of the session asks of the screen, decided from the memory alone so two quick
// changes are two steps.
struct ConnectionStep {
    bool displaySwitched = false;
    bool layoutLost = false;
    bool viewMoves = false;
    // Layout lost: every remembered view and fill choice goes.
    bool forgetViews = false;
    // The view moves without a lost layout: the display being left, to remember.
    std::optional<int> rememberDisplay;
    bool inputReset = false;
    bool controlLost = false;
    // The stage drops its focus reveal and gestures; the keyboard strips drop their state.
    bool resetStage = false;
    // The connection went: key-ups and a release go to the host.
    bool releaseInput = false;
    // Otherwise the local input state is only cleared.
    bool clearInputState = false;
    bool closeKeyboard = false;
    bool closeHoldStrip = false;
    bool rebuild = false;
    // The view moves: the current display's view comes back from memory (none: no display).
    bool restoreView = false;
    std::optional<int> restoreDisplay;
    ConnectionMemory next;
};

ConnectionStep watchConnection(const ConnectionMemory& last, const SessionSnapshot& now,
                               bool keyboardOpen, bool holdStripOpen);

// Whether the screen's 1 s ticker has anything to refresh: a reconnect countdown, or a code's
// expiry before the session is approved.
bool tickerRebuilds(const SessionSnapshot& s);

// The phone layout: a narrow window, or a short one once a touch was seen on the stage.
bool phoneLayout(QSizeF window, bool touchSeen);

// How a terminal session ended, the first matching reason.
enum class EndOutcome { CodesMismatch, Declined, TimeLimit, CodeExpired, ConnectionLost, Closed };
EndOutcome endOutcome(const SessionSnapshot& s);

// How long the session lasted (up to now while it has no end time); none when it never
// connected.
std::optional<QString> durationLabel(const SessionSnapshot& s, const QDateTime& now);

// The time since a start as the session screen shows it: whole seconds, a negative duration as
// 0; MM:SS under an hour, H:MM:SS from an hour on.
QString formatElapsed(qint64 milliseconds);

}  // namespace kelvo::app
