// Test hooks for the lists, devices and presence ("/__test/..."): set permissions and the
// two-step policy, seed sessions and recent connections, delay one answer, count list calls,
// read and drop a device's presence.
#include "testserver/access.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "testserver/socket_hub.h"

namespace kelvo::testserver {
namespace {

QString queryText(const Request& req, const QString& key) {
    return req.query.queryItemValue(key, QUrl::FullyDecoded);
}

// The account named by "email" and the workspace named by "workspace" (default: its home).
Account* named(ServerState& st, const Json& body, QString& workspaceId) {
    Account* a = st.accountByEmail(getString(body, "email").value_or(QString()));
    if (!a)
        return nullptr;
    workspaceId = getString(body, "workspace").value_or(QString());
    if (workspaceId.isEmpty() && !a->memberships.empty())
        workspaceId = a->memberships.front().workspaceId;
    return a;
}

}  // namespace

void registerPresenceHookRoutes(Router& router, ServerState& st) {
    auto add = [&](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   testHook(st, std::move(h)));
    };

    // {"email", "workspace", "permissions": [...]}
    add("POST", "/__test/permissions", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        QString workspaceId;
        Account* a = named(st, body, workspaceId);
        if (!a)
            return r.error(404, QStringLiteral("No such account."));
        QStringList keys;
        if (const Json* list = getArray(body, "permissions"))
            for (const Json& k : *list)
                if (k.is_string())
                    keys.append(toQString(k.get<std::string>()));
        for (Membership& m : a->memberships)
            if (m.workspaceId == workspaceId)
                m.permissions = keys;
        r.json(200, Json::object());
    });

    // {"email", "required", "enabled", "graceEndsAt" (any value, kept as given)}
    add("POST", "/__test/mfa", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        QString workspaceId;
        Account* a = named(st, body, workspaceId);
        if (!a)
            return r.error(404, QStringLiteral("No such account."));
        a->mfaRequired = getBool(body, "required").value_or(false);
        a->mfaEnabled = getBool(body, "enabled").value_or(false);
        const auto grace = body.find("graceEndsAt");
        a->mfaGraceEndsAt = grace == body.end() ? Json() : *grace;
        r.json(200, Json::object());
    });

    // {"email", "workspace", "sessions": [{"id", "status", "controller" (default: the
    //  account), "org" (default: the workspace)}], "recent": ["session id", ...]}
    add("POST", "/__test/viewer-sessions", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        QString workspaceId;
        Account* a = named(st, body, workspaceId);
        if (!a)
            return r.error(404, QStringLiteral("No such account."));
        if (const Json* list = getArray(body, "sessions"))
            for (const Json& s : *list)
                st.listedSessions.push_back(
                    {getString(s, "id").value_or(st.newId(QStringLiteral("s"))),
                     getString(s, "controller").value_or(a->id),
                     getString(s, "org").value_or(workspaceId),
                     getString(s, "status").value_or(QStringLiteral("connected"))});
        if (const Json* list = getArray(body, "recent"))
            for (const Json& id : *list)
                if (id.is_string())
                    st.recentConnections[a->id + QLatin1Char(' ') + workspaceId].append(
                        toQString(id.get<std::string>()));
        r.json(200, Json::object());
    });

    // {"path", "ms"}: the next answer on that path leaves after the delay.
    add("POST", "/__test/delay", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        st.delays.insert(getString(body, "path").value_or(QString()),
                         int(boundedInt(body, "ms", 0, 3'600'000).value_or(0)));
        r.json(200, Json::object());
    });

    // {"path", "status"}: the next answer on that path is a failure with that status.
    add("POST", "/__test/fail", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        st.failures.insert(getString(body, "path").value_or(QString()),
                           int(boundedInt(body, "status", 0, 599).value_or(500)));
        r.json(200, Json::object());
    });

    // ?email=&call=GET /api/team: how often the account made that call.
    add("GET", "/__test/hits", [&st](const Request& req, const Responder& r) {
        Account* a = st.accountByEmail(queryText(req, QStringLiteral("email")));
        const int hits =
            a ? st.hits.value(a->id + QLatin1Char(' ') + queryText(req, QStringLiteral("call")))
              : 0;
        r.json(200, Json{{"hits", hits}});
    });

    // {"on"}: "/api/me" answers the home workspace whatever its header says.
    add("POST", "/__test/ignore-workspace-header", [&st](const Request& req, const Responder& r) {
        st.ignoreWorkspaceHeader = getBool(req.json.value_or(Json::object()), "on").value_or(false);
        r.json(200, Json::object());
    });

    // ?deviceId=: whether the device is present, how often it authenticated, its last auth.
    add("GET", "/__test/presence", [&st](const Request& req, const Responder& r) {
        const QString id = queryText(req, QStringLiteral("deviceId"));
        const Device d = st.devices.value(id);
        r.json(200, Json{{"online", st.hub->online(id)},
                         {"authentications", st.hub->authentications(id)},
                         {"auth", st.hub->lastAuth(id)},
                         {"mac", toStd(d.mac)},
                         {"relay", d.relay}});
    });

    // {"deviceId"}: breaks the device's presence socket without a close frame.
    add("POST", "/__test/presence/drop", [&st](const Request& req, const Responder& r) {
        const QString id =
            getString(req.json.value_or(Json::object()), "deviceId").value_or(QString());
        if (!st.hub->drop(id))
            return r.error(404, QStringLiteral("The device is not present."));
        r.json(200, Json::object());
    });
}

}  // namespace kelvo::testserver
