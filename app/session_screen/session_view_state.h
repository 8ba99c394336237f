#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/widgets/notice_host.h"
#include "app/session/remote_session.h"
#include "app/session_screen/option_picker.h"
#include "app/session_screen/session_sheets.h"
#include "app/session_screen/session_snapshot.h"
#include "app/session_screen/viewer_toolbar.h"
#include "toolkit/clock.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class ConnectionDetails;

// A label followed by the time since a start, ticking every second while it has a start
// (`SessionElapsed.qml` shows it; the header and the toolbar use it).
class SessionElapsedText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY changed)
    // Invalid: the label alone.
    Q_PROPERTY(QDateTime since READ since WRITE setSince NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    explicit SessionElapsedText(QObject* parent = nullptr);
    SessionElapsedText(Clock& clock, QObject* parent = nullptr);
    ~SessionElapsedText() override;

    QString label() const { return label_; }
    void setLabel(const QString& label);
    QDateTime since() const { return since_; }
    void setSince(const QDateTime& since);
    QString text() const;
    bool ticking() const { return timer_.isActive(); }

    Q_INVOKABLE static QString format(qint64 milliseconds) { return formatElapsed(milliseconds); }

signals:
    void changed();

private:
    Clock& clock_;
    QString label_;
    QDateTime since_;
    Timer timer_;
};

// The session screen's state as far as its frame goes: the header (title, status, End session or
// Close), the dispatch, the connection watch, the window's lifecycle and the boundary the main
// shell builds it with. The shell gives the inputs through the setters when the screen is made;
// the body regions add their own state in objects of their own and follow the signals below.
class SessionViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic WRITE setArabic NOTIFY changed)
    Q_PROPERTY(int key READ key WRITE setKey NOTIFY changed)
    // The window the screen is shown in: its visibility and focus drive the lifecycle, its size
    // the phone layout.
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // The localized status; `connectedSince` is the start of the time shown after it (invalid
    // before the connection and once the session is terminal).
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QDateTime connectedSince READ connectedSince NOTIFY changed)
    Q_PROPERTY(bool terminal READ terminal NOTIFY changed)
    Q_PROPERTY(bool showEndButton READ showEndButton NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)
    Q_PROPERTY(bool ending READ ending NOTIFY changed)
    Q_PROPERTY(bool appFullscreen READ appFullscreen NOTIFY changed)
    // The chat and files panel: shown over the viewer's stage, and its tab (0 chat, 1 files).
    Q_PROPERTY(bool sidePanelOpen READ sidePanelOpen WRITE setSidePanelOpen NOTIFY changed)
    Q_PROPERTY(int panelTab READ panelTab WRITE setPanelTab NOTIFY changed)
    // What fills the screen ("hostPreview", "stage", "frame") and the frame's body ("endSummary",
    // "viewerWaiting", "consent", "invitation", "choose", "hostSharing"; empty outside the frame).
    Q_PROPERTY(QString region READ region NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    // The short notice at the bottom of the window (`notice`, `act`'s failures).
    Q_PROPERTY(kelvo::app::NoticeHost* notices READ notices CONSTANT)
    // The question `pickOption` asks (`OptionPicker.qml` shows it).
    Q_PROPERTY(kelvo::app::OptionPicker* picker READ picker CONSTANT)
    // Raised whenever a gesture in progress on the stage must be dropped.
    Q_PROPERTY(int stageEpoch READ stageEpoch NOTIFY changed)
    // Raised whenever the keyboard strips must drop their local state.
    Q_PROPERTY(int keyboardReset READ keyboardReset NOTIFY changed)
    // The on-screen keyboard and the host hold strip are shown.
    Q_PROPERTY(bool keyboardOpen READ keyboardOpen WRITE setKeyboardOpen NOTIFY changed)
    Q_PROPERTY(bool holdStripOpen READ holdStripOpen WRITE setHoldStripOpen NOTIFY changed)
    // A touch gesture was seen on the stage (the stage sets it).
    Q_PROPERTY(bool touchSeen READ touchSeen WRITE setTouchSeen NOTIFY changed)
    Q_PROPERTY(bool phone READ phone NOTIFY changed)
    // The open "Connection details" dialog, or null.
    Q_PROPERTY(
        kelvo::app::ConnectionDetails* connectionDetails READ connectionDetails NOTIFY changed)
    Q_MOC_INCLUDE("app/session_screen/connection_details.h")
    // The desktop toolbar's shown, pinned and menu state (its hide timer starts with the screen).
    Q_PROPERTY(kelvo::app::ViewerToolbar* toolbar READ toolbar CONSTANT)
    // The sheets and dialogs the tools open, registered by name by the parts that own them.
    Q_PROPERTY(kelvo::app::SessionSheets* sheets READ sheets CONSTANT)

public:
    struct Inputs {
        std::function<QCoro::Task<>()> onClose;
        std::function<void(bool)> onFullscreen;
        bool appFullscreen = false;
        bool touchpadMode = false;
        std::function<void(bool)> setTouchpadMode;
        std::optional<bool> fillPortrait;
        std::optional<bool> fillLandscape;
        std::function<void(bool landscape, bool fill)> setSessionFit;
        bool autoRemoteKeyboard = false;
        std::function<void(bool)> setAutoRemoteKeyboard;
    };

    explicit SessionViewState(QObject* parent = nullptr);
    SessionViewState(Clock& clock, QObject* parent = nullptr);
    ~SessionViewState() override;

    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);
    bool arabic() const { return arabic_; }
    void setArabic(bool arabic);
    int key() const { return key_; }
    void setKey(int key);
    QWindow* window() const { return window_; }
    void setWindow(QWindow* window);
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }
    void setAppFullscreen(bool on);
    bool appFullscreen() const { return inputs_.appFullscreen; }
    bool sidePanelOpen() const { return sidePanelOpen_; }
    void setSidePanelOpen(bool open);
    int panelTab() const { return panelTab_; }
    void setPanelTab(int tab);
    ViewerToolbar* toolbar() { return &toolbar_; }
    SessionSheets* sheets() { return &sheets_; }
    Clock& clock() const { return clock_; }
    // Lets the person pick a file and offers it to the other person (session_panel.cpp); the
    // file tab's button and the clipboard tools call it.
    Q_INVOKABLE void sendFile();

    QString title() const;
    QString statusLine() const;
    QDateTime connectedSince() const;
    bool terminal() const;
    bool showEndButton() const;
    QString endLabel() const;
    bool ending() const { return ending_; }
    QString region() const { return regionName(region_); }
    QString body() const { return bodyName(body_); }
    ScreenRegion screenRegionNow() const { return region_; }
    ScreenBody screenBodyNow() const { return body_; }
    const SessionSnapshot& snapshot() const { return snapshot_; }
    const ConnectionMemory& connectionMemory() const { return memory_; }
    NoticeHost* notices() { return &notices_; }
    OptionPicker* picker() { return &picker_; }
    // A modal choice among labelled values: the chosen value, or none when dismissed (or when
    // the screen went meanwhile; the caller checks the screen's lifetime after it).
    template <typename T>
    QCoro::Task<std::optional<T>> pickOption(QString title,
                                             std::vector<std::pair<T, QString>> options, T current,
                                             std::map<T, QString> hints = {}) {
        return app::pickOption(picker_, std::move(title), std::move(options), std::move(current),
                               std::move(hints));
    }

    int stageEpoch() const { return stageEpoch_; }
    int keyboardReset() const { return keyboardReset_; }
    bool keyboardOpen() const { return keyboardOpen_; }
    void setKeyboardOpen(bool open);
    // The keyboard strips drop their local state.
    void bumpKeyboardReset() {
        ++keyboardReset_;
        emit changed();
    }
    bool holdStripOpen() const { return holdStripOpen_; }
    void setHoldStripOpen(bool open);
    bool touchSeen() const { return touchSeen_; }
    void setTouchSeen(bool seen);
    // The stage tells its pan mode, which the back action turns off.
    void setStagePanShown(bool on) { stagePan_ = on; }
    bool phone() const;
    // The screen was removed (or is about to be): nothing of it runs any more.
    bool gone() const { return gone_; }

    // Runs one of the user's actions; a failure shows as a notice in the user's language. The
    // action may outlive the screen: the notice is then dropped.
    void act(std::function<QCoro::Task<>()> action);
    // Shows a short notice at the bottom of the window while the screen is shown.
    Q_INVOKABLE void notice(const QString& text);
    // The screen's one copy step, inside `act`: every copy button goes through it. A write the
    // clipboard refused shows its notice; a good one shows `copiedNotice` when there is one.
    Q_INVOKABLE void copyText(const QString& text, const QString& copiedNotice = QString());
    // For tests: the writer the copy step uses (null: the system clipboard).
    using ClipboardWriter = std::function<bool(const QString&)>;
    static void setClipboardWriter(ClipboardWriter writer);

    // "Connection details" inside `act`: input released, the session's diagnostics read (a
    // failure opens nothing and shows its notice), then the dialog until it closes.
    Q_INVOKABLE void showDiagnostics();
    QCoro::Task<> showDiagnosticsNow();
    ConnectionDetails* connectionDetails() const;

    // Before a tool, chooser, sheet, menu or dialog takes the pointer or the keys: a touch-focus
    // change, every held input let go of on the host, and a new stage epoch so a gesture in
    // progress is dropped.
    Q_INVOKABLE void pauseStage();
    // The back or Escape action: closes the first of the toolbar's "More session tools" menu,
    // the keyboard palette's menu, then the side panel and stage pan; false when nothing was
    // open. (The keyboard strips' step comes with them, between the menus and the panel.)
    Q_INVOKABLE bool dismissControls();
    // End session on a live session; the shell's close step on an ended one. A failure shows as
    // a notice, and the button comes back.
    QCoro::Task<> endOrClose();
    Q_INVOKABLE void endOrCloseNow() { endOrClose(); }

    // The user stepped away from the screen (the window hidden, minimised, or unfocused while
    // the host holds modifier keys for the viewer): input is let go of and the stage reset.
    void away();
    // The window came back: a reconnect waiting for its next try tries now and the session's
    // capabilities are read again.
    void resumed();
    // The application is quitting: a viewer tells the other side the session is over.
    void quitting();
    // The screen is being removed: timers, the lifecycle and the session listener go, input is
    // let go of. The session keeps running; the shell decides about it.
    Q_INVOKABLE void screenGoing();

signals:
    void changed();
    // The connection watch's and the lifecycle's asks of the stage and the keyboard strips.
    void forgetViews();
    void rememberView(int display);
    // -1: no display is selected; the stage takes its defaults.
    void restoreView(int display);
    void touchFocusChanged();
    // Key-ups for every key still held and a release go to the host.
    void releaseInputRequested();
    // The local input state is dropped without a word to the host.
    void clearInputStateRequested();
    // Stage pan mode goes off (the stage keeps it).
    void stagePanOffRequested();

private:
    void follow();
    void apply(const ConnectionStep& step);
    void tick();
    void windowVisibility(QWindow::Visibility visibility);
    void windowActive(bool active);
    QCoro::Task<> runAct(std::function<QCoro::Task<>()> action);

    LifetimeGuard life_;
    Clock& clock_;
    QPointer<RemoteSession> session_;
    QPointer<QWindow> window_;
    QMetaObject::Connection listener_;
    QMetaObject::Connection streamListener_;
    QList<QMetaObject::Connection> lifecycle_;
    QMetaObject::Connection quitListener_;
    SessionSnapshot snapshot_;
    ConnectionMemory memory_;
    bool remembered_ = false;
    ScreenRegion region_ = ScreenRegion::Frame;
    ScreenBody body_ = ScreenBody::None;
    NoticeHost notices_;
    OptionPicker picker_;
    Inputs inputs_;
    bool arabic_ = false;
    int key_ = 0;
    bool ending_ = false;
    bool gone_ = false;
    bool closed_ = false;
    int stageEpoch_ = 0;
    int keyboardReset_ = 0;
    bool keyboardOpen_ = false;
    bool holdStripOpen_ = false;
    bool touchSeen_ = false;
    QPointer<ConnectionDetails> details_;
    bool sidePanelOpen_ = false;
    int panelTab_ = 0;
    // Whether the stage is in pan mode, as the stage reports it.
    bool stagePan_ = false;
    ViewerToolbar toolbar_;
    SessionSheets sheets_;
    // The window was hidden, minimised or unfocused; its coming back resumes the session.
    bool windowLeft_ = false;
    Timer ticker_;
};

}  // namespace kelvo::app
