#pragma once

#include <QHash>
#include <QQuickView>
#include <memory>

#include "toolkit/binary_messenger.h"

namespace kelvo {
class Clock;
}
namespace kelvo::app {
class KelvoAppState;
}

namespace kelvo::native {

class KelvoHost;

// The main window: it hosts the engine view that runs App, registers the platform plug-ins and
// owns the one host bridge, which lives exactly as long as the window.
class MainWindow : public QQuickView {
    Q_OBJECT
public:
    explicit MainWindow(Clock* clock = nullptr, QWindow* parent = nullptr);
    ~MainWindow() override;

    // Runs once: installs the engine view content, plug-ins and the host bridge, then starts App.
    void start();

    KelvoHost* host() const { return host_.get(); }
    app::KelvoAppState* appState() const { return appState_; }
    QObject* plugin(const QString& key) const { return plugins_.value(key); }
    BinaryMessenger* appMessenger() { return link_.appEnd(); }

protected:
    bool event(QEvent* event) override;

private:
    void registerPlugins();

    Clock* clock_;
    // Declared before the host so the messenger outlives it and can still answer "CLOSED".
    MessengerLink link_;
    QHash<QString, QObject*> plugins_;
    std::unique_ptr<KelvoHost> host_;
    app::KelvoAppState* appState_ = nullptr;
    bool started_ = false;
};

}  // namespace kelvo::native
