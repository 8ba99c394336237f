#pragma once

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/host/host_access_model.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class Workspace;

// Anytime access as the signed-in user sees it in the current workspace: the computers that
// offer it (hosts), who may reach which of them until when (grants) and, for this computer, the
// members it could be granted to. The devices page owns one per page state; this computer's
// settings pane reads it and asks it to load again after each save.
class DeviceAccess : public HostAccessModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the devices page")
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool withMembers READ withMembers CONSTANT)
    Q_PROPERTY(QVariantList hosts READ hostsValue NOTIFY changed)
    Q_PROPERTY(QVariantList grants READ grantsValue NOTIFY changed)
    Q_PROPERTY(QVariantList members READ membersValue NOTIFY changed)

public:
    DeviceAccess(Workspace& workspace, bool withMembers, QObject* parent = nullptr);
    ~DeviceAccess() override;

    Workspace& workspace() const { return *ws_; }
    bool withMembers() const { return withMembers_; }
    const std::vector<Json>& hosts() const { return hosts_; }
    const std::vector<Json>& grants() const override { return grants_; }
    const std::vector<Json>& members() const override { return members_; }
    // True from construction until the first load ends.
    bool loading() const { return loading_; }
    bool loaded() const override { return loaded_; }
    const std::optional<QString>& error() const override { return error_; }

    // GET the hosts and grants, then, with members wanted and this device registered, the
    // members of this device. Never fails to its caller; a failure becomes `error` and keeps
    // the lists as they were. Only the latest of overlapping loads stores what it got.
    QCoro::Task<> load() override;
    Q_INVOKABLE void reload() { load(); }

    // The signed-in user's grant for the device, counted only while its "expires" is an integer
    // later than now; nullptr otherwise.
    const Json* myGrant(const QString& deviceId) const;
    const Json* host(const QString& deviceId) const;
    // The host entry of this computer (Workspace.deviceId).
    const Json* localHost() const override;

    void dispose() override;

private:
    QString errorText() const { return error_.value_or(QString()); }
    QVariantList hostsValue() const;
    QVariantList grantsValue() const;
    QVariantList membersValue() const;

    LifetimeGuard life_;
    QPointer<Workspace> ws_;
    bool withMembers_ = false;
    std::vector<Json> hosts_;
    std::vector<Json> grants_;
    std::vector<Json> members_;
    bool loading_ = true;
    bool loaded_ = false;
    std::optional<QString> error_;
    quint64 generation_ = 0;
};

}  // namespace kelvo::app
