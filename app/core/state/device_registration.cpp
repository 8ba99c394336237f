// This device's registration with the server, the device operations of the devices page and
// this device's two wake settings.
#include <QUrl>

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/state/enrollment_secret.h"
#include "app/core/state/preferences.h"
#include "app/core/state/presence_socket.h"
#include "app/core/state/workspace.h"
#include "app/core/state/workspace_texts.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

QString devicePath(const QString& id) {
    return QStringLiteral("/api/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

}  // namespace

QString Workspace::defaultDeviceName() const {
    const QString name = localHostName_().trimmed();
    if (name.isEmpty() || name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return workspace_text::fallbackDeviceName(arabic_);
    return name;
}

QCoro::Task<> Workspace::enroll() {
    const LifetimeToken alive = lifetime_.token();
    if (!user_ || role() == QLatin1String("viewer"))
        co_return;
    const std::optional<QString> userId = recordUserId();
    if (!userId)
        co_return;
    const quint64 generation = generation_;
    const std::optional<QString> workspaceId = workspaceId_;
    const auto stillCurrent = [&]() {
        return current(alive, generation) && recordUserId() == userId &&
               workspaceId_ == workspaceId;
    };
    const QString base = api_->base();
    const QString key = deviceKey(base, *userId);
    const std::optional<QString> stored = preferences_->stringValue(key);
    bool listed = false;
    if (stored)
        for (const Json& device : devices_)
            if (getString(device, "id") == *stored && getString(device, "owner") == *userId)
                listed = true;
    if (listed) {
        deviceId_ = stored;
    } else {
        // The same secret makes the server give back the id this computer had before.
        const QString secretKey = key + QStringLiteral(".enrollment");
        const EnrollmentSecret secret =
            co_await obtainEnrollmentSecret(*vault_, *preferences_, secretKey);
        if (!stillCurrent())
            co_return;
        Json body{{"name", toStd(defaultDeviceName())},
                  {"platform", toStd(workspace_text::platformName())},
                  {"enrollment", toStd(secret.value)}};
        const Json answer =
            co_await api_->request(QStringLiteral("POST"), QStringLiteral("/api/devices"), body);
        if (!alive)
            co_return;
        const Json* device = getObject(answer, "device");
        const std::optional<QString> id = device ? getString(*device, "id") : std::nullopt;
        if (id && !id->isEmpty() && !secret.stored) {
            // The server now knows this computer by the value sent: keep that one, and only
            // then let the clear copy go.
            co_await keepEnrollmentSecret(*vault_, *preferences_, secretKey, secret.value);
            if (!alive)
                co_return;
        }
        if (!stillCurrent())
            co_return;
        if (!id || id->isEmpty())
            throw ApiException(api_text::unexpectedResponse(), 502);
        deviceId_ = id;
        preferences_->setValue(key, *id);
    }
    co_await connectPresence();
    if (!stillCurrent())
        co_return;
    co_await refresh();
}

QCoro::Task<> Workspace::updateDevice(QString id, Json body) {
    const LifetimeToken alive = lifetime_.token();
    co_await api_->request(QStringLiteral("PATCH"), devicePath(id), std::move(body));
    if (!alive || disposing_)
        co_return;
    co_await refresh();
}

QCoro::Task<Workspace::WakeAnswer> Workspace::wakeDevice(QString id) {
    const Json answer = co_await api_->request(
        QStringLiteral("POST"), devicePath(id) + QStringLiteral("/wake"), Json::object());
    WakeAnswer result;
    result.confirmed = getBool(answer, "confirmed").value_or(false);
    if (const auto it = answer.find("relay"); it != answer.end() && !it->is_null())
        result.relay =
            it->is_string() ? toQString(it->get<std::string>()) : toQString(dumpJson(*it));
    co_return result;
}

QString Workspace::wakeKey() const {
    return PresenceSocket::wakeKey(api_->base(), deviceId_.value_or(QString()));
}

bool Workspace::wakeRelayEnabled() const {
    return wakeRelay_ ? *wakeRelay_ : wakeEnabled_.value_or(false);
}

QCoro::Task<bool> Workspace::setWakeEnabled(bool on) {
    const LifetimeToken alive = lifetime_.token();
    // Without a registered device there is no setting to keep.
    if (!deviceId_ || disposing_)
        co_return false;
    const QString key = wakeKey();
    if (on && !localMacAddress_())
        co_return false;
    if (wakeKey() != key || disposing_)
        co_return false;
    // The relay is pinned to what it is now, so it no longer follows the wake setting.
    preferences_->setValue(key + QStringLiteral(".relay"), wakeRelayEnabled());
    preferences_->setValue(key, on);
    wakeEnabled_ = on;
    // The server learns of wake settings only from the presence "auth" message. The setting is
    // stored and applied from here on, whatever happens to the connection.
    co_await connectPresence();
    if (alive && !disposing_)
        notify();
    co_return true;
}

QCoro::Task<> Workspace::setWakeRelayEnabled(bool on) {
    const LifetimeToken alive = lifetime_.token();
    if (!deviceId_ || disposing_)
        co_return;
    const QString key = wakeKey();
    preferences_->setValue(key + QStringLiteral(".relay"), on);
    wakeRelay_ = on;
    co_await connectPresence();
    if (!alive || disposing_)
        co_return;
    notify();
}

}  // namespace kelvo::app
