#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace.h"
#include "app/shell/device_access.h"
#include "app/shell/workspace_view_model.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class UnattendedAgent;

// The actions a device row may carry, in the row's order.
enum class DeviceAction {
    Preview,
    Wake,
    AskToShare,
    Connect,
    Restart,
    Favorite,
    Rename,
    Archive,
    Menu,
};
inline constexpr int kDeviceActionCount = 9;

struct ActionState {
    bool shown = false;
    bool enabled = false;
    bool operator==(const ActionState&) const = default;
};
using DeviceActions = std::array<ActionState, kDeviceActionCount>;

// What one row works out from its entry, the anytime-access model and the user.
struct DeviceRowFacts {
    QString id;
    std::optional<Json> host;
    std::optional<Json> grant;  // the user's live grant; none for this device and archived ones
    bool online = false;
    bool thisDevice = false;
    bool archived = false;
    bool reachable = false;
    bool mayManage = false;
    bool waking = false;
    bool remoteOnly = false;
    QString group;  // the entry's "group_name" as text
};

// The devices page's state without its layout: the full list (the workspace's devices, then the
// computers the user may reach through anytime access that the workspace does not list), each
// row's facts and actions, the filter and search, the page's states and the wake settings. It
// owns the page's DeviceAccess. The page is made anew per workspace and user, and so is this.
class DevicesPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::Workspace* workspace READ workspace WRITE setWorkspace NOTIFY changed)
    Q_PROPERTY(kelvo::app::WorkspaceViewModel* shell READ shell WRITE setShell NOTIFY changed)
    Q_PROPERTY(kelvo::app::DeviceAccess* access READ accessObject NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool hasAgent READ hasAgent NOTIFY changed)
    Q_PROPERTY(QObject* agentObject READ agentObject NOTIFY changed)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY changed)
    Q_PROPERTY(bool filterBarShown READ filterBarShown NOTIFY changed)
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString listState READ listState NOTIFY changed)
    Q_PROPERTY(QString footer READ footer NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool signInAgain READ signInAgain NOTIFY changed)
    Q_PROPERTY(bool localSection READ localSection NOTIFY changed)
    Q_PROPERTY(QString paneKey READ paneKey NOTIFY changed)
    Q_PROPERTY(bool wakePane READ wakePane NOTIFY changed)
    Q_PROPERTY(bool wakeThisOn READ wakeThisOn NOTIFY changed)
    Q_PROPERTY(bool wakeRelayOn READ wakeRelayOn NOTIFY changed)
    Q_PROPERTY(bool wakeBusy READ wakeBusy NOTIFY changed)
    Q_PROPERTY(QString wakeError READ wakeError NOTIFY changed)

public:
    explicit DevicesPageModel(QObject* parent = nullptr);
    // Without a shell (tests): the page of this workspace, with this device's agent or none.
    DevicesPageModel(Workspace& workspace, UnattendedAgent* agent, QObject* parent = nullptr);
    ~DevicesPageModel() override;

    Workspace* workspace() const { return ws_; }
    void setWorkspace(Workspace* workspace);
    WorkspaceViewModel* shell() const { return shell_; }
    void setShell(WorkspaceViewModel* shell);
    UnattendedAgent* agent() const;
    bool hasAgent() const { return agent() != nullptr; }
    QObject* agentObject() const;

    // Listens and, with a user signed in, starts the first load of the anytime-access model.
    Q_INVOKABLE void start();
    // Made on first use, with members exactly when the page has an agent.
    DeviceAccess& access();
    DeviceAccess* accessObject() { return access_.get(); }

    // --- the list ---
    std::vector<Json> allDevices();
    DeviceRowFacts facts(const Json& entry);
    DeviceActions actions(const Json& entry, const DeviceRowFacts& facts) const;
    // The full list with the filter and then the search applied.
    std::vector<Json> visibleDevices();
    // The small lines under a row's title, in order.
    QStringList details(const Json& entry, const DeviceRowFacts& facts) const;
    // The status pill: "Waking…", "Online" or "Offline".
    QString statusText(const DeviceRowFacts& facts) const;
    QVariantList rows();

    const QString& search() const { return search_; }
    void setSearch(const QString& text);
    const QString& filter() const { return filter_; }
    void setFilter(const QString& filter);
    // The empty state's "Clear": both the search and the chip back to the start.
    Q_INVOKABLE void clearFilters();
    bool filterBarShown();
    // "rows", "loading", "nothing" (no match) or "empty" (no devices at all).
    QString listState();
    // Under the list: "error" (the model's first load failed, no agent), "hint" or "".
    QString footer();

    // --- the page's state ---
    bool signedIn() const;
    bool refreshEnabled();
    Q_INVOKABLE void refresh() { runRefresh(); }
    QCoro::Task<> runRefresh();
    bool busy() const { return busy_; }
    QString notice() const { return notice_.value_or(QString()); }
    bool signInAgain() const { return signInAgain_; }
    // Sets the page notice; with signInAgain it asks the user to sign in again.
    void setNotice(std::optional<QString> text, bool signInAgain = false);
    Q_INVOKABLE void signInAgainPressed();
    // A wake was requested for the device: waking until the deadline or until it is online.
    void markWaking(const QString& deviceId, qint64 deadlineMs);
    const std::optional<QString>& previewDeviceId() const { return previewDeviceId_; }
    void setPreviewDeviceId(std::optional<QString> id);

    // --- this device ---
    bool localSection() const;
    QString paneKey() const;
    bool wakePane() const;
    bool wakeThisOn() const;
    bool wakeRelayOn() const;
    bool wakeBusy() const { return wakeBusy_; }
    QString wakeError() const { return wakeError_.value_or(QString()); }
    Q_INVOKABLE void setWake(bool on, bool relay) { changeWake(on, relay); }
    QCoro::Task<> changeWake(bool on, bool relay);

signals:
    void changed();

private:
    void attach();
    void closePreview();
    bool arabic() const;
    bool favorite(const Json& entry) const;

    LifetimeGuard life_;
    QPointer<Workspace> ws_;
    QPointer<WorkspaceViewModel> shell_;
    UnattendedAgent* fixedAgent_ = nullptr;
    bool useFixedAgent_ = false;
    std::unique_ptr<DeviceAccess> access_;
    QMetaObject::Connection wsListener_;
    bool started_ = false;

    QString search_;
    QString filter_ = QStringLiteral("all");
    bool busy_ = false;
    std::optional<QString> notice_;
    bool signInAgain_ = false;
    QHash<QString, qint64> waking_;
    bool wakeBusy_ = false;
    std::optional<QString> wakeError_;
    std::optional<QString> previewDeviceId_;
};

// Makes the devices page the shell's page 1.
void registerDevicesPage();

}  // namespace kelvo::app
