// This device's registration with the server, the device operations of the devices page and
// this device's two wake settings.
#include <QUrl>

#include "app/core/state/device_registration.h"

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/state/enrollment_secret.h"
#include "app/core/state/preferences.h"
#include "app/core/state/presence_socket.h"
#include "app/core/state/workspace_lists.h"
#include "app/core/state/workspace_presence.h"
#include "app/core/state/workspace_settings.h"
#include "app/core/state/workspace_texts.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

QString devicePath(const QString& id) {
    return QStringLiteral("/api/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

}  // namespace

QString DeviceRegistration::defaultDeviceName() const {
    const QString name = localHostName_().trimmed();
    if (name.isEmpty() || name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return workspace_text::fallbackDeviceName(ctx_.settings->arabic());
    return name;
}

QCoro::Task<> DeviceRegistration::enroll() {
    if (!ctx_.user() || ctx_.role() == QLatin1String("viewer"))
        co_return;
    const std::optional<QString> userId = ctx_.recordUserId();
    if (!userId)
        co_return;
    const auto stamp = ctx_.stamp();
    const auto stillCurrent = [&]() { return stamp.current(Scope::Selection); };
    Api& api = ctx_.api();
    Preferences& prefs = ctx_.preferences();
    const QString base = api.base();
    const QString key = WorkspaceContext::deviceKey(base, *userId);
    const std::optional<QString> stored = prefs.stringValue(key);
    bool listed = false;
    if (stored)
        for (const Json& device : ctx_.lists->devices())
            if (getString(device, "id") == *stored && getString(device, "owner") == *userId)
                listed = true;
    if (listed) {
        deviceId_ = stored;
    } else {
        // The same secret makes the server give back the id this computer had before.
        const QString secretKey = key + QStringLiteral(".enrollment");
        const EnrollmentSecret secret =
            co_await obtainEnrollmentSecret(ctx_.vault(), prefs, secretKey);
        if (!stillCurrent())
            co_return;
        Json body{{"name", toStd(defaultDeviceName())},
                  {"platform", toStd(workspace_text::platformName())},
                  {"enrollment", toStd(secret.value)}};
        const Json answer =
            co_await api.request(QStringLiteral("POST"), QStringLiteral("/api/devices"), body);
        if (!stamp.current(Scope::Alive))
            co_return;
        const Json* device = getObject(answer, "device");
        const std::optional<QString> id = device ? getString(*device, "id") : std::nullopt;
        if (id && !id->isEmpty() && !secret.stored) {
            // The server now knows this computer by the value sent: keep that one, and only
            // then let the clear copy go.
            co_await keepEnrollmentSecret(ctx_.vault(), prefs, secretKey, secret.value);
            if (!stamp.current(Scope::Alive))
                co_return;
        }
        if (!stillCurrent())
            co_return;
        if (!id || id->isEmpty())
            throw ApiException(api_text::unexpectedResponse(), 502);
        deviceId_ = id;
        prefs.setValue(key, *id);
    }
    co_await ctx_.presence->connect();
    if (!stillCurrent())
        co_return;
    co_await ctx_.lists->refresh();
}

QCoro::Task<> DeviceRegistration::updateDevice(QString id, Json body) {
    const auto stamp = ctx_.stamp();
    co_await ctx_.api().request(QStringLiteral("PATCH"), devicePath(id), std::move(body));
    if (!stamp.current(Scope::Alive))
        co_return;
    co_await ctx_.lists->refresh();
}

QCoro::Task<DeviceRegistration::WakeAnswer> DeviceRegistration::wakeDevice(QString id) {
    const Json answer = co_await ctx_.api().request(
        QStringLiteral("POST"), devicePath(id) + QStringLiteral("/wake"), Json::object());
    WakeAnswer result;
    result.confirmed = getBool(answer, "confirmed").value_or(false);
    if (const auto it = answer.find("relay"); it != answer.end() && !it->is_null())
        result.relay =
            it->is_string() ? toQString(it->get<std::string>()) : toQString(dumpJson(*it));
    co_return result;
}

QString DeviceRegistration::wakeKey() const {
    return PresenceSocket::wakeKey(ctx_.api().base(), deviceId_.value_or(QString()));
}

bool DeviceRegistration::wakeRelayEnabled() const {
    return wakeRelay_ ? *wakeRelay_ : wakeEnabled_.value_or(false);
}

QCoro::Task<bool> DeviceRegistration::setWakeEnabled(bool on) {
    const auto stamp = ctx_.stamp();
    // Without a registered device there is no setting to keep.
    if (!deviceId_ || ctx_.disposing())
        co_return false;
    const QString key = wakeKey();
    if (on && !localMacAddress_())
        co_return false;
    if (wakeKey() != key || ctx_.disposing())
        co_return false;
    // The relay is pinned to what it is now, so it no longer follows the wake setting.
    ctx_.preferences().setValue(key + QStringLiteral(".relay"), wakeRelayEnabled());
    ctx_.preferences().setValue(key, on);
    wakeEnabled_ = on;
    // The server learns of wake settings only from the presence "auth" message. The setting is
    // stored and applied from here on, whatever happens to the connection.
    co_await ctx_.presence->connect();
    if (stamp.current(Scope::Alive))
        ctx_.notify();
    co_return true;
}

QCoro::Task<> DeviceRegistration::setWakeRelayEnabled(bool on) {
    const auto stamp = ctx_.stamp();
    if (!deviceId_ || ctx_.disposing())
        co_return;
    const QString key = wakeKey();
    ctx_.preferences().setValue(key + QStringLiteral(".relay"), on);
    wakeRelay_ = on;
    co_await ctx_.presence->connect();
    if (!stamp.current(Scope::Alive))
        co_return;
    ctx_.notify();
}

}  // namespace kelvo::app
