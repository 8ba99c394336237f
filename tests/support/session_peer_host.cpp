// The kelvo-session-peer commands of anytime access. The host side runs the real native host on
// this computer's X display (device key in the session's secret store, notifications to the
// session bus's notification service) under the application's agent and shell; the viewer side
// asks for the computer with `connectUnattended`.
//   {"seq", "cmd": "agentEnable", "token", "deviceId"}  the key made and registered as the
//        settings page saves it, the agent configured on; result {"lastError"}
//   {"seq", "cmd": "agentPoll"}  one poll now; result {"session", "lastError"}
//   {"seq", "cmd": "agentState"}  result {"enabled", "lastError", "session", "connected",
//        "control", "armed"}
//   {"seq", "cmd": "connectUnattended", "token", "deviceId"}  answers at once; the request runs on
//   {"seq", "cmd": "viewerState"}  result {"pending", "error", "connected", "control",
//        "rendererReady", "videoWidth", "videoHeight"}
//   {"seq", "cmd": "hostEnd"}  both sides' sessions ended and let go
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/core/state/preferences.h"
#include "app/host/host_shell.h"
#include "app/host/unattended_agent.h"
#include "app/host/unattended_requests.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/remote_session.h"
#include "native/host/host_context.h"
#include "native/host/kelvo_host.h"
#include "native/platform/platform.h"
#include "native/platform/sim/sim_platform.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"
#include "toolkit/json.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

namespace {

using app::RemoteSession;

// Everything one peer process holds of anytime access; made on first use, for the process's life.
struct AnytimeSide {
    MessengerLink hostLink;
    std::unique_ptr<native::KelvoHost> host;
    app::MemoryPreferences prefs;
    std::unique_ptr<app::UnattendedAgent> agent;
    std::unique_ptr<app::UnattendedHostSession> hostSession;

    std::unique_ptr<app::Api> viewerApi;
    std::unique_ptr<RemoteSession> viewer;
    bool viewerPending = false;
    std::optional<QString> viewerError;
};

AnytimeSide& side() {
    static AnytimeSide* s = new AnytimeSide;  // lives until the process ends
    return *s;
}

QString text(const Json& j, const char* key) {
    return getString(j, key).value_or(QString());
}

Json optionalText(const std::optional<QString>& s) {
    return s ? Json(toStd(*s)) : Json();
}

// The native host of this computer as App's host channel. The process has no desktop status
// area, so the status item is the stand-in; the rest is the X11 platform.
void startNativeHost(AnytimeSide& s) {
    if (s.host)
        return;
    std::unique_ptr<platform::Platform> p = platform::createSystemPlatform(Clock::system());
    p->statusItem = std::move(platform::sim::createSimPlatform().platform->statusItem);
    s.host = std::make_unique<native::KelvoHost>(s.hostLink.nativeEnd(), nullptr, std::move(p));
    app::NativeHost::bind(s.hostLink.appEnd());
}

QCoro::Task<QVariant> hostCall(AnytimeSide* s, QString method, QVariantMap args) {
    MethodChannel channel(s->hostLink.appEnd(), QString::fromLatin1(app::NativeHost::kChannel));
    QVariant answer = co_await channel.call(method, args);
    co_return answer;
}

QCoro::Task<Json> agentEnable(QString base, QString token, QString deviceId) {
    AnytimeSide& s = side();
    if (s.agent)
        throw Refusal(QStringLiteral("The agent is already on."));
    startNativeHost(s);
    const QString method = QStringLiteral("host.publicKey");
    const QVariantMap keyArgs{{QStringLiteral("deviceId"), deviceId}};
    const QVariant key = co_await hostCall(&s, method, keyArgs);
    const Json jwk = variantToJson(key);
    if (!jwk.is_object())
        throw Refusal(QStringLiteral("The native host gave no device key."));
    // What the settings page sends when the owner turns anytime access on.
    app::Api owner(Clock::system(), base);
    owner.setToken(token);
    const Json settings{
        {"enabled", true}, {"control", true}, {"reboot", false}, {"publicKey", jwk}};
    const QString verb = QStringLiteral("PUT");
    const QString path = QStringLiteral("/api/unattended/") + deviceId;
    co_await owner.request(verb, path, settings);

    app::HostShell& shell = app::HostShell::instance();
    shell.setLanguage(false);
    app::UnattendedAgent::Dependencies deps;
    deps.preferences = &s.prefs;
    s.agent = std::make_unique<app::UnattendedAgent>(
        deviceId, [&s]() { return s.hostSession != nullptr; },
        [&s](std::unique_ptr<app::UnattendedHostSession> session) {
            s.hostSession = std::move(session);
            if (RemoteSession* r = s.hostSession->remoteSession())
                app::HostShell::instance().attach(new app::RemoteSessionShellView(*r));
        },
        base, deps);
    co_await s.agent->configure(true, std::nullopt, std::nullopt, false, false);
    co_return Json{{"lastError", optionalText(s.agent->lastError())}};
}

QCoro::Task<Json> agentPoll() {
    AnytimeSide& s = side();
    if (!s.agent)
        throw Refusal(QStringLiteral("The agent is off."));
    co_await s.agent->poll();
    co_return Json{{"session", s.hostSession != nullptr},
                   {"lastError", optionalText(s.agent->lastError())}};
}

Json agentState() {
    AnytimeSide& s = side();
    RemoteSession* r = s.hostSession ? s.hostSession->remoteSession() : nullptr;
    return Json{{"enabled", s.agent && s.agent->enabled()},
                {"lastError", s.agent ? optionalText(s.agent->lastError()) : Json()},
                {"session", s.hostSession != nullptr},
                {"connected", r && r->connected()},
                {"control", r && r->control()},
                // The native side's own word: injected input from the viewer is let through.
                {"armed", s.host && s.host->control().armed}};
}

QCoro::Task<> runConnect(AnytimeSide* s, QString deviceId) {
    const std::function<bool()> neverCancelled;
    const std::function<void()> noRecoveryNotice;
    try {
        std::unique_ptr<RemoteSession> session = co_await app::connectUnattended(
            *s->viewerApi, deviceId, neverCancelled, noRecoveryNotice);
        s->viewer = std::move(session);
        if (!s->viewer)
            s->viewerError = QStringLiteral("No session.");
    } catch (...) {
        s->viewerError = exceptionText(std::current_exception());
    }
    s->viewerPending = false;
}

QCoro::Task<Json> connectUnattended(QString base, QString token, QString deviceId) {
    AnytimeSide& s = side();
    if (s.viewerPending || s.viewer)
        throw Refusal(QStringLiteral("A request is already under way."));
    s.viewerApi = std::make_unique<app::Api>(Clock::system(), base);
    s.viewerApi->setToken(token);
    s.viewerPending = true;
    s.viewerError.reset();
    runConnect(&s, deviceId);  // runs on; its outcome is read through "viewerState"
    co_return Json::object();
}

Json viewerState() {
    AnytimeSide& s = side();
    RemoteSession* v = s.viewer.get();
    return Json{{"pending", s.viewerPending},
                {"error", optionalText(s.viewerError)},
                {"connected", v && v->connected()},
                {"control", v && v->control()},
                {"rendererReady", v && v->rendererReady()},
                {"videoWidth", v && v->renderer() ? v->renderer()->videoWidth() : 0},
                {"videoHeight", v && v->renderer() ? v->renderer()->videoHeight() : 0}};
}

QCoro::Task<Json> hostEnd() {
    AnytimeSide& s = side();
    if (s.viewer) {
        co_await s.viewer->end();
        s.viewer->dispose();
        s.viewer.reset();
    }
    if (s.hostSession) {
        app::HostShell::instance().attach(nullptr);
        s.hostSession.reset();
    }
    if (s.agent) {
        s.agent->dispose();
        s.agent.reset();
    }
    co_return Json::object();
}

QCoro::Task<Json> now(Json j) {
    co_return j;
}

}  // namespace

std::optional<QCoro::Task<Json>> hostCommand(const QString& cmd, const Json& m,
                                             const QString& base) {
    if (cmd == QLatin1String("agentEnable"))
        return agentEnable(base, text(m, "token"), text(m, "deviceId"));
    if (cmd == QLatin1String("agentPoll"))
        return agentPoll();
    if (cmd == QLatin1String("agentState"))
        return now(agentState());
    if (cmd == QLatin1String("connectUnattended"))
        return connectUnattended(base, text(m, "token"), text(m, "deviceId"));
    if (cmd == QLatin1String("viewerState"))
        return now(viewerState());
    if (cmd == QLatin1String("hostEnd"))
        return hostEnd();
    return std::nullopt;
}

}  // namespace kelvo::test
