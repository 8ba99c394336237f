// Test hooks that put anytime-access entries and device list fields on the wire exactly as a
// test writes them, so clients meet what a real server could send: hosts without a platform or
// with "online" null, grants whose "expires" is fractional, text, missing or past, favourites
// marked with true instead of 1. Also the settings and grant changes the server received.
#include "testserver/access.h"
#include "testserver/routes.h"
#include "testserver/unattended_store.h"

namespace kelvo::testserver {

void registerUnattendedSeedHooks(Router& router, ServerState& st,
                                 const std::shared_ptr<UnattendedStore>& storePtr) {
    UnattendedStore& store = *storePtr;
    auto hook = [&router, &st](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   testHook(st, std::move(h)));
    };
    // {"workspaceId", "hosts": [...], "grants": [...]}: listed after the real entries of that
    // workspace, as they stand; {"workspaceId", "clear": true} drops what was seeded there.
    hook("POST", "/__test/unattended/seed", [&store](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const QString workspace = getString(body, "workspaceId").value_or(QString());
        if (workspace.isEmpty())
            return r.error(400, QStringLiteral("Give a workspace."));
        if (getBool(body, "clear") == true) {
            std::erase_if(store.seeded, [&](const UnattendedStore::Seeded& s) {
                return s.workspaceId == workspace;
            });
            return r.json(200, Json::object());
        }
        UnattendedStore::Seeded seeded;
        seeded.workspaceId = workspace;
        if (const Json* hosts = getArray(body, "hosts"))
            seeded.hosts = *hosts;
        if (const Json* grants = getArray(body, "grants"))
            seeded.grants = *grants;
        store.seeded.push_back(std::move(seeded));
        r.json(200, Json::object());
    });
    // {"deviceId", "fields": {...}}: fields merged into the device's list entry as they are
    // ("favorite", "group_name", "last_seen", "can_wake", ...); a null field is removed.
    hook("POST", "/__test/devices/listed", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        auto it = st.devices.find(getString(body, "deviceId").value_or(QString()));
        if (it == st.devices.end())
            return r.error(404, QStringLiteral("Device not found."));
        if (const Json* fields = getObject(body, "fields"))
            for (auto f = fields->begin(); f != fields->end(); ++f) {
                if (f.value().is_null())
                    it->listed.erase(f.key());
                else
                    it->listed[f.key()] = f.value();
            }
        r.json(200, Json::object());
    });
    // The settings and grant changes in the order they arrived, bodies (keys included) as sent.
    hook("GET", "/__test/unattended/changes", [&store](const Request&, const Responder& r) {
        Json changes = Json::array();
        for (const Json& c : store.changeLog)
            changes.push_back(c);
        r.json(200, Json{{"changes", changes}});
    });
}

}  // namespace kelvo::testserver
