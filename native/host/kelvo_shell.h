#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>


namespace kelvo::native {

// The application shell: the main window's close behaviour while the computer stays reachable
// (resident), and showing the window again. The status item, notifications and the hot key join
// it later.
class KelvoShell : public QObject {
    Q_OBJECT
public:
    explicit KelvoShell(QWindow* window, QObject* parent = nullptr);
    ~KelvoShell() override;

    // The one shell of the process, or null once it is gone.
    static KelvoShell* shared();

    bool resident() const { return resident_; }
    // Resident while a host session is live or anytime access is on. Leaving the resident state
    // ends the period in which the hidden-window notice has been shown.
    void setResident(bool resident);

    // Asked when the user closes the window: while resident the window only hides (and the
    // notice is posted once per resident period) and the answer is false.
    bool windowShouldClose();

    // Brings the window back, in front and active.
    void showWindow();

signals:
    void hiddenWindowNotice();

private:
    QPointer<QWindow> window_;
    bool resident_ = false;
    bool noticePosted_ = false;
};

}  // namespace kelvo::native
