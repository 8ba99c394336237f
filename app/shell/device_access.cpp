/*
 * Loads the unattended-access hosts, grants and, on request, members of this device, and answers
 * lookups on them. load() fetches the rows through the workspace's Api and calls notify() when it
 * starts and when it finishes. Lookups return pointers into the stored rows, so a result must not
 * be kept across a later load.
 */
#include "app/shell/device_access.h"

#include "app/account/path_segment.h"
#include "app/core/api/api.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"
#include "toolkit/clock.h"

namespace kelvo::app {
namespace {

QVariantList variants(const std::vector<Json>& rows) {
    QVariantList out;
    out.reserve(qsizetype(rows.size()));
    for (const Json& row : rows)
        out.append(jsonToVariant(row));
    return out;
}

// The first match wins; null when no row names the device.
const Json* firstWithDevice(const std::vector<Json>& rows, const QString& deviceId) {
    for (const Json& row : rows)
        if (getString(row, "device") == deviceId)
            return &row;
    return nullptr;
}

}  // namespace

DeviceAccess::DeviceAccess(Workspace& workspace, bool withMembers, QObject* parent)
    : HostAccessModel(parent), ws_(&workspace), withMembers_(withMembers) {}

DeviceAccess::~DeviceAccess() {
    // Ends the tokens held by suspended loads, so a late answer does not touch the destroyed
    // object.
    life_.end();
}

QCoro::Task<> DeviceAccess::load() {
    LifetimeToken alive = life_.token();
    // A later load supersedes this one: then nothing this one gets is stored, so the hosts,
    // grants and members shown always come from one load.
    const quint64 generation = ++generation_;
    auto current = [this, alive, generation]() {
        // The token is tested first, because the other two conditions read members that are gone
        // once the object is destroyed.
        return alive && ws_ && generation == generation_;
    };
    loading_ = true;
    error_.reset();
    notify();
    if (!ws_)
        co_return;
    Api* api = &ws_->api();
    // Read before the first wait, since the error branch needs it later.
    const bool arabic = ws_->arabic();
    try {
        const QString get = QStringLiteral("GET");
        const QString path = QStringLiteral("/api/unattended");
        const Json answer = co_await api->request(get, path);
        // A superseded load leaves without clearing loading_, which now belongs to the newer one.
        if (!current())
            co_return;
        // Both lists are extracted before either is stored, so an exception here leaves the former
        // hosts and grants untouched.
        std::vector<Json> hosts = Api::rows(answer, "hosts");
        std::vector<Json> grants = Api::rows(answer, "grants");
        hosts_ = std::move(hosts);
        grants_ = std::move(grants);
        const std::optional<QString> deviceId = ws_->deviceId();
        if (withMembers_ && deviceId && !deviceId->isEmpty()) {
            const QString membersPath = QStringLiteral("/api/unattended/") +
                                        pathSegment(*deviceId) + QStringLiteral("/members");
            const Json membersAnswer = co_await api->request(get, membersPath);
            if (!current())
                co_return;
            members_ = Api::rows(membersAnswer, "members");
        }
        loaded_ = true;
    } catch (...) {
        // The failure of a superseded load is dropped like its data, so it cannot hide the newer
        // result.
        if (!current())
            co_return;
        error_ = app::errorText(std::current_exception(), arabic);
    }
    loading_ = false;
    notify();
}

const Json* DeviceAccess::myGrant(const QString& deviceId) const {
    if (!ws_)
        return nullptr;
    const std::optional<QString> userId = ws_->userId();
    if (!userId)
        return nullptr;
    const qint64 now = ws_->clock().nowMs();
    for (const Json& grant : grants_) {
        if (getString(grant, "device") != deviceId || getString(grant, "user_id") != *userId)
            continue;
        // Only an integer counts: a fractional, text or missing expiry is no grant at all.
        const std::optional<qint64> expires = getInt(grant, "expires");
        // The expiry is exclusive and in milliseconds: at 5000, a grant expiring at 5000 is over
        // and one expiring at 5001 still counts.
        if (expires && *expires > now)
            return &grant;
    }
    return nullptr;
}

const Json* DeviceAccess::host(const QString& deviceId) const {
    return firstWithDevice(hosts_, deviceId);
}

const Json* DeviceAccess::localHost() const {
    // Without a device id there is nothing to match, so the answer is null, as it is for a device
    // that is not listed.
    if (!ws_ || !ws_->deviceId())
        return nullptr;
    return firstWithDevice(hosts_, *ws_->deviceId());
}

void DeviceAccess::dispose() {
    HostAccessModel::dispose();
}

// Builds a new list on each call, so the caller's copy does not follow later loads.
QVariantList DeviceAccess::hostsValue() const {
    return variants(hosts_);
}
QVariantList DeviceAccess::grantsValue() const {
    return variants(grants_);
}
QVariantList DeviceAccess::membersValue() const {
    return variants(members_);
}

}  // namespace kelvo::app
