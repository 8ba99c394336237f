#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/widgets/notice_host.h"
#include "app/session/remote_session.h"
#include "app/session_screen/session_snapshot.h"
#include "toolkit/clock.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// The time since a start as the session screen shows it: whole seconds, a negative duration as
// 0; MM:SS under an hour, H:MM:SS from an hour on.
QString formatElapsed(qint64 milliseconds);

// The session screen's state as far as its frame goes: the header (title, status with the
// elapsed time, End session or Close) and the boundary the main shell builds it with. The
// shell gives the inputs through the setters when the screen is made; the body regions of the
// screen add their own state beside these fields.
class SessionViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic WRITE setArabic NOTIFY changed)
    Q_PROPERTY(int key READ key WRITE setKey NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(bool terminal READ terminal NOTIFY changed)
    Q_PROPERTY(bool showEndButton READ showEndButton NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)
    Q_PROPERTY(bool ending READ ending NOTIFY changed)
    Q_PROPERTY(bool appFullscreen READ appFullscreen NOTIFY changed)
    // What fills the screen ("hostPreview", "stage", "frame") and the frame's body ("endSummary",
    // "viewerWaiting", "consent", "invitation", "choose", "hostSharing"; empty outside the frame).
    Q_PROPERTY(QString region READ region NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    // The short notice at the bottom of the window (`notice`, `act`'s failures).
    Q_PROPERTY(kelvo::app::NoticeHost* notices READ notices CONSTANT)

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
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }
    void setAppFullscreen(bool on);
    bool appFullscreen() const { return inputs_.appFullscreen; }

    QString title() const;
    QString statusLine() const;
    bool terminal() const;
    bool showEndButton() const;
    QString endLabel() const;
    bool ending() const { return ending_; }
    QString region() const { return regionName(region_); }
    QString body() const { return bodyName(body_); }
    ScreenRegion screenRegionNow() const { return region_; }
    ScreenBody screenBodyNow() const { return body_; }
    const SessionSnapshot& snapshot() const { return snapshot_; }
    NoticeHost* notices() { return &notices_; }

    // Runs one of the user's actions; a failure shows as a notice in the user's language. The
    // action may outlive the screen: the notice is then dropped.
    void act(std::function<QCoro::Task<>()> action);
    // Shows a short notice at the bottom of the window while the screen is shown.
    Q_INVOKABLE void notice(const QString& text);

    // Closes whatever control of the screen is open; false when nothing was open. The body's
    // regions (menus, keyboard, side panel) add their steps here as they come.
    Q_INVOKABLE bool dismissControls();
    // End session on a live session; the shell's close step on an ended one.
    QCoro::Task<> endOrClose();
    Q_INVOKABLE void endOrCloseNow() { endOrClose(); }

signals:
    void changed();
    // What the connection watch decided for the stage: forget every display's view and fill
    // choice; remember the view of the display being left; restore the view of the display now
    // shown (a display below 0 is none); release the remote input with messages to the host;
    // clear the local input state without any.
    void forgetViews();
    void rememberView(int display);
    void restoreView(int display);
    void releaseInputRequested();
    void clearInputStateRequested();

private:
    void follow();
    void tick();
    QCoro::Task<> runAct(std::function<QCoro::Task<>()> action);

    LifetimeGuard life_;
    Clock& clock_;
    QPointer<RemoteSession> session_;
    QMetaObject::Connection listener_;
    QMetaObject::Connection streamListener_;
    SessionSnapshot snapshot_;
    ScreenRegion region_ = ScreenRegion::Frame;
    ScreenBody body_ = ScreenBody::None;
    NoticeHost notices_;
    Inputs inputs_;
    bool arabic_ = false;
    int key_ = 0;
    bool ending_ = false;
    Timer ticker_;
};

}  // namespace kelvo::app
