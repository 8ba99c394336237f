#include "native/host/main_window.h"

#include <QEvent>

#include "app/app_main.h"
#include "native/host/kelvo_host.h"
#include "native/host/kelvo_shell.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/platform/appearance_channel.h"

namespace kelvo::native {

MainWindow::MainWindow(Clock* clock, QWindow* parent) : QQuickView(parent), clock_(clock) {
    setTitle(QStringLiteral("Kelvo Remote"));
    setMinimumSize(QSize(480, 400));
    resize(1100, 720);
}

MainWindow::~MainWindow() {
    // The bridge goes first; the messenger then answers late calls with "CLOSED".
    host_.reset();
}

void MainWindow::start() {
    if (started_) return;
    started_ = true;
    const QRect frame = geometry();
    registerPlugins();
    host_ = std::make_unique<KelvoHost>(link_.nativeEnd(), this);
    app::AppEnvironment env;
    env.messenger = link_.appEnd();
    env.clock = clock_;
    appState_ = app::startApp(*this, env);
    // Loading the root view must not move or resize the window.
    setGeometry(frame);
}

void MainWindow::registerPlugins() {
    // File dialogs, preferences and URL opening are Qt's own facilities on this platform; only
    // the media bridge is a plug-in of ours.
    plugins_.insert(QString::fromLatin1(kMediaBridgePluginKey),
                    new MediaBridgePlugin(link_.nativeEnd(), this));
    // The desktop's high-contrast setting, which Qt does not read.
    plugins_.insert(QString::fromLatin1(platform::AppearanceChannel::kChannel),
                    new platform::AppearanceChannel(link_.nativeEnd(), {}, this));
}

bool MainWindow::event(QEvent* e) {
    if (e->type() == QEvent::Close && host_ && !host_->shell()->windowShouldClose()) {
        e->ignore();
        return true;
    }
    return QQuickView::event(e);
}

}  // namespace kelvo::native
