#pragma once

#include <QObject>

namespace kelvo::native {

// The application's answers about its lifetime: quit when the last window closes unless the shell
// is resident, and show the window again when the application is reopened.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The application's delegate, or null when there is none (tests without one).
    static AppDelegate* shared();

    bool applicationShouldTerminateAfterLastWindowClosed() const;
    // Reopening with no visible window shows the main window; always answers true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

private:
    void lastWindowClosed();
};

}  // namespace kelvo::native
