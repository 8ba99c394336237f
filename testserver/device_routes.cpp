// Devices: registration (the same user and enrolment secret give the same device), the list,
// changes, and wake requests relayed to an online device over its presence socket.
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUuid>
#include <QTimer>

#include "testserver/access.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "testserver/socket_hub.h"

namespace kelvo::testserver {
namespace {

// A relay that does not answer within this time leaves the request unconfirmed.
constexpr int kWakeAnswerMs = 5000;

// The fixed fields are written first and d.listed is laid over them, so a key in both, such as
// "online", ends with the value from d.listed. Without a hub the device shows as offline.
Json deviceJson(const ServerState& st, const Device& d, const QString& workspaceId) {
    Json entry{{"id", toStd(d.id)},
               {"name", toStd(d.name)},
               {"platform", toStd(d.platform)},
               {"owner", toStd(d.owner)},
               {"org", toStd(workspaceId)},
               {"online", st.hub && st.hub->online(d.id)},
               {"wakeable", !d.mac.isEmpty()},
               {"relay", d.relay}};
    if (d.listed.is_object())
        for (auto it = d.listed.begin(); it != d.listed.end(); ++it)
            entry[it.key()] = it.value();
    return entry;
}

// Finds the device named by the route's {id} and checks that it belongs to this workspace. On null
// the 404 has been sent already, so the caller must return without answering. An unknown id and a
// device of another workspace give the same 404.
Device* listedDevice(ServerState& st, const Request& req, const Responder& r,
                     const QString& workspaceId) {
    const auto it = st.devices.find(req.params.value(0));
    if (it == st.devices.end() || !it->workspaces.contains(workspaceId)) {
        r.error(404, QStringLiteral("Device not found."));
        return nullptr;
    }
    return &it.value();
}

}  // namespace

// Registers the four device routes. The handlers keep a reference to st, so it must outlive the
// router.
void registerDeviceRoutes(Router& router, ServerState& st) {
    router.add(QStringLiteral("GET"), QStringLiteral("/api/devices"),
               signedIn(st, Hit::Counted,
                        [&st](const Request& req, const Responder& r, [[maybe_unused]] Account* a,
                              const QString& workspaceId) {
                            Json list = Json::array();
                            for (const Device& d : st.devices)
                                if (d.workspaces.contains(workspaceId))
                                    list.push_back(deviceJson(st, d, workspaceId));
                            answer(st, req, r, 200, Json{{"devices", list}});
                        }));

    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/devices"),
        signedIn(
            st, Hit::Counted,
            [&st](const Request& req, const Responder& r, Account* a, const QString& workspaceId) {
                if (st.roleIn(*a, workspaceId) == QLatin1String("viewer"))
                    return r.error(403, QStringLiteral("Viewers do not register devices."));
                const Json body = req.json.value_or(Json::object());
                // A missing secret becomes an empty string, which fails the pattern below and gets
                // the same 400 as a malformed one.
                const QString secret = getString(body, "enrollment").value_or(QString());
                const auto name = boundedText(body, "name");
                static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{22}$"));
                if (!form.match(secret).hasMatch())
                    return r.error(400, QStringLiteral("Give a valid enrolment secret."));
                // The device keeps this digest and not the secret; a later registration is matched
                // by hashing the secret again.
                const QByteArray digest =
                    QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256);
                Device* d = st.deviceFor(a->id, digest);
                if (!d) {
                    Device fresh;
                    // Device ids are lower-case UUIDs, as the device key requires.
                    fresh.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                    fresh.owner = a->id;
                    fresh.enrollmentDigest = digest;
                    // d must point at the stored copy: the lines below fill in name, platform and
                    // workspace, and on fresh those changes would be lost.
                    d = &st.devices.insert(fresh.id, fresh).value();
                }
                // These two lines run for a known device as well, so registering again overwrites
                // both. With no usable name it becomes "Computer", with no platform an empty
                // string.
                d->name = name.value_or(QStringLiteral("Computer"));
                d->platform = getString(body, "platform").value_or(QString());
                // The workspace is added and the audit entry written on the first registration
                // there; a repeat does neither. One device can belong to several workspaces this
                // way.
                if (!d->workspaces.contains(workspaceId)) {
                    d->workspaces.append(workspaceId);
                    st.audit(workspaceId, QStringLiteral("device.enrolled"), *a,
                             Json{{"device", toStd(d->id)}});
                }
                r.json(200, Json{{"device", deviceJson(st, *d, workspaceId)}});
            }));

    router.add(
        QStringLiteral("PATCH"), QStringLiteral("/api/devices/{id}"),
        signedIn(
            st, Hit::NotCounted,
            [&st](const Request& req, const Responder& r, Account* a, const QString& workspaceId) {
                Device* d = listedDevice(st, req, r, workspaceId);
                if (!d)
                    return;
                // The owner may change the device without further rights; another member needs
                // devices.manage in this workspace.
                if (d->owner != a->id &&
                    !holds(st, *a, workspaceId, QStringLiteral("devices.manage")))
                    return r.error(403, QStringLiteral("You can’t change this device."));
                const Json body = req.json.value_or(Json::object());
                // A missing or blank name leaves the old one, and the request still succeeds. "
                // Laptop " is stored as "Laptop".
                if (const auto name = boundedText(body, "name"); name && !name->trimmed().isEmpty())
                    d->name = name->trimmed();
                r.json(200, Json{{"device", deviceJson(st, *d, workspaceId)}});
            }));

    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/devices/{id}/wake"),
        signedIn(st, Hit::NotCounted,
                 [&st](const Request& req, const Responder& r, [[maybe_unused]] Account* a,
                       const QString& workspaceId) {
                     Device* d = listedDevice(st, req, r, workspaceId);
                     if (!d)
                         return;
                     // A wake needs a device that is offline, has a MAC address and has a relay
                     // online; failing one of these gives 409, with the message telling which.
                     if (st.hub->online(d->id))
                         return r.error(409, QStringLiteral("This device is already online."));
                     if (d->mac.isEmpty())
                         return r.error(409,
                                        QStringLiteral("This device is not set up to be woken."));
                     const auto relay = st.hub->relayFor(workspaceId, d->id);
                     if (!relay)
                         return r.error(
                             409, QStringLiteral("No device on its network is online to wake it."));
                     // Copied now, since the answer may come seconds later and names the relay in
                     // both outcomes.
                     const QString relayName = st.devices.value(relay->deviceId).name;
                     const QString request = st.newId(QStringLiteral("wake-"));
                     // Answered by the relay's "wake.result", or unconfirmed after a while.
                     auto timer = std::make_shared<QTimer>();
                     // The timer and the relay's callback race to answer. The Responder takes the
                     // first answer and ignores the second, so a result arriving after the
                     // time-out changes nothing.
                     timer->setSingleShot(true);
                     QObject::connect(timer.get(), &QTimer::timeout, [r, relayName]() {
                         r.json(200, Json{{"confirmed", false}, {"relay", toStd(relayName)}});
                     });
                     timer->start(kWakeAnswerMs);
                     // The callback holds the shared timer, which keeps it running after this
                     // handler has returned.
                     st.hub->sendWake(
                         relay->deviceId, d->mac, request, [r, relayName, timer](bool sent) {
                             timer->stop();
                             // A relay that reports failure gives 502, unlike a silent one, which
                             // gives 200 with "confirmed" false.
                             if (!sent)
                                 return r.error(502, QStringLiteral("A connected device could not "
                                                                    "send the wake packet."));
                             r.json(200, Json{{"confirmed", true}, {"relay", toStd(relayName)}});
                         });
                 }));
}

}  // namespace kelvo::testserver
