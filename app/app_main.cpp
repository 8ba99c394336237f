#include "app/app_main.h"

#include <QQmlEngine>
#include <QQuickView>

#include "app/core/kelvo_app_state.h"
#include "app/core/fonts.h"
#include "app/media_bridge/web_rtc.h"
#include "app/core/native/native_host.h"
#include "app/host/host_shell.h"
#include "app/shell/devices_page_model.h"
#include "toolkit/clock.h"

namespace kelvo::app {

const char* rootViewUrl() { return "qrc:/Kelvo/App/KelvoApp.qml"; }

KelvoAppState* startApp(QQuickView& view, const AppEnvironment& environment) {
    registerInterfaceFont();
    registerDevicesPage();
    Clock& clock = environment.clock ? *environment.clock : Clock::system();
    WebRTC::setMessenger(environment.messenger);
    NativeHost::bind(environment.messenger);
    auto* state = new KelvoAppState(clock, environment.messenger, &view);
    loadRootView(view, state);
    state->start();
    return state;
}

void loadRootView(QQuickView& view, KelvoAppState* state) {
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(state)}});
    view.setSource(QUrl(QString::fromLatin1(rootViewUrl())));
    // The frame's title is the window's title; the host shell keeps the native title, the
    // status menu and the notices in the frame's language, from the first build on (it sends
    // nothing when the language did not change).
    view.setTitle(state->title());
    HostShell::instance().setLanguage(state->workspace()->arabic());
    QObject::connect(state, &KelvoAppState::frameChanged, &view, [&view, state]() {
        view.setTitle(state->title());
        HostShell::instance().setLanguage(state->workspace()->arabic());
    });
}

}  // namespace kelvo::app
