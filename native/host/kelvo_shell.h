#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QWindow>
#include <functional>

namespace kelvo::platform {
struct Platform;
}

namespace kelvo::native {

// The application shell around the main window while this computer may be shared: the status
// item and its menu, the notifications App asks for, the emergency key while the screen is
// shared, idle inhibition meanwhile, and the window's close behaviour while resident (a host
// session is live or anytime access is on: closing only hides the window). It holds no policy:
// App decides through "shell.update" what is shown and supplies every text.
class KelvoShell : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kActivityReason = "Sharing this screen";

    KelvoShell(QWindow* window, platform::Platform& platform, QObject* parent = nullptr);
    ~KelvoShell() override;

    // The one shell of the process, or null once it is gone.
    static KelvoShell* shared();

    // Run by the status menu's Stop and by the emergency key; set by the host bridge.
    std::function<void()> onStop;
    std::function<void()> onPanic;
    // Ends the application; Quit in the status menu runs it after leaving the resident state.
    std::function<void()> onQuit;

    // "shell.update": replaces the whole state; answers {"hotkey", "tray": true}.
    QVariantMap update(const QVariantMap& args);
    // "shell.notify": one notification; without a notification service, an attention request
    // and the title in the status item's tooltip instead.
    void notify(const QString& title, const QString& body);
    // "shell.title": a non-empty title becomes the window's.
    void setTitle(const QString& title);

    bool resident() const { return resident_; }
    bool active() const { return active_; }
    bool hotKeyHeld() const { return hotKeyHeld_; }
    bool hiddenByClose() const { return hiddenByClose_; }

    // Asked when the user closes the window: while resident the window only hides (and the
    // notice is posted once per resident period) and the answer is false.
    bool windowShouldClose();
    // Brings the window back, in front and active.
    void showWindow();

    // The status menu's actions.
    void stopChosen();
    void openChosen();
    void quitChosen();

signals:
    void hiddenWindowNotice();

private:
    void refreshStatusItem(bool visible);

    QPointer<QWindow> window_;
    platform::Platform& platform_;
    bool resident_ = false;
    bool active_ = false;
    bool rtl_ = false;
    QString status_;
    QString stopLabel_;
    QString openLabel_;
    QString quitLabel_;
    QString hiddenTitle_;
    QString hiddenBody_;
    bool hiddenTold_ = false;
    bool hiddenByClose_ = false;
    bool hotKeyHeld_ = true;
};

}  // namespace kelvo::native
