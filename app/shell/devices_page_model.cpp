/*
 * Turns the workspace's devices and the anytime-access lists into what the devices page shows:
 * rows, their actions, the page's states and the wake switches. start() attaches to the workspace
 * and makes the DeviceAccess; a change in either is passed on as the one changed signal, after
 * which the view reads its properties again. Those reads build everything afresh: allDevices()
 * merges the two sources, visibleDevices() narrows the result, and rows() runs facts() and then
 * actions() on each entry. Coroutines take a lifetime token before they first wait and check it
 * before touching members again.
 */
#include "app/shell/devices_page_model.h"

#include "app/account/path_segment.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/core/state/workspace.h"
#include "app/host/unattended_agent.h"
#include "app/shell/workspace_view_model.h"
#include "toolkit/clock.h"

namespace kelvo::app {
namespace {

// A missing text reads as empty, so callers test for emptiness and need no separate case for an
// absent key.
QString text(const Json& entry, std::string_view key) {
    return getString(entry, key).value_or(QString());
}

// "id" as the server sent it (a text, or an integral number written without a fraction).
QString entryId(const Json& entry) {
    // An entry that is no object, or has no "id", gets an empty id.
    if (!entry.is_object())
        return {};
    const auto it = entry.find("id");
    return it == entry.end() ? QString() : idText(*it);
}

QVariantMap actionMap(const ActionState& a) {
    return QVariantMap{{QStringLiteral("shown"), a.shown}, {QStringLiteral("enabled"), a.enabled}};
}

}  // namespace

DevicesPageModel::DevicesPageModel(QObject* parent) : QObject(parent) {}

// useFixedAgent_ is kept apart from the pointer because a null agent is a valid choice here: it
// means none, and agent() must not go on to ask the shell.
DevicesPageModel::DevicesPageModel(Workspace& workspace, UnattendedAgent* agent, QObject* parent)
    : QObject(parent), ws_(&workspace), fixedAgent_(agent), useFixedAgent_(true) {}

DevicesPageModel::~DevicesPageModel() {
    // Ends the lifetime first, so a coroutine still waiting finds its token dead and leaves the
    // members alone. The model is then disconnected before dispose(), so nothing it emits on the
    // way out reaches a page being destroyed.
    life_.end();
    QObject::disconnect(wsListener_);
    if (access_) {
        QObject::disconnect(access_.get(), nullptr, this, nullptr);
        access_->dispose();
    }
}

void DevicesPageModel::setWorkspace(Workspace* workspace) {
    if (ws_ == workspace)
        return;
    ws_ = workspace;
    // Before start() the workspace is just remembered; start() does the attaching.
    if (started_)
        attach();
    emit changed();
}

void DevicesPageModel::setShell(WorkspaceViewModel* shell) {
    if (shell_ == shell)
        return;
    shell_ = shell;
    // A workspace that was set directly wins; the shell's own one just fills the gap.
    if (!ws_ && shell)
        ws_ = shell->workspace();
    emit changed();
}

UnattendedAgent* DevicesPageModel::agent() const {
    if (useFixedAgent_)
        return fixedAgent_;
    return shell_ ? shell_->agent() : nullptr;
}

QObject* DevicesPageModel::agentObject() const {
    return agent();
}

void DevicesPageModel::start() {
    if (started_)
        return;
    started_ = true;
    attach();
}

void DevicesPageModel::attach() {
    // Drops the listener of the previous workspace first; otherwise each attach would add another
    // and a replaced workspace could still trigger changed.
    QObject::disconnect(wsListener_);
    if (!ws_)
        return;
    wsListener_ = connect(ws_, &Observable::changed, this, &DevicesPageModel::changed);
    DeviceAccess& model = access();
    // The model is made even when signed out, so the view has an object to bind to; just the load
    // needs a user.
    if (ws_->signedIn())
        model.load();
}

DeviceAccess& DevicesPageModel::access() {
    // Callers make sure a workspace is given first (the view's bindings may ask earlier).
    Q_ASSERT(ws_);
    if (!access_) {
        // Whether members are wanted is settled here and stays so for the model's life. The shell,
        // which supplies the agent, therefore has to be set before start().
        access_ = std::make_unique<DeviceAccess>(*ws_, agent() != nullptr);
        connect(access_.get(), &Observable::changed, this, &DevicesPageModel::changed);
    }
    return *access_;
}

bool DevicesPageModel::arabic() const {
    return ws_ && ws_->arabic();
}

bool DevicesPageModel::signedIn() const {
    return ws_ && ws_->signedIn();
}

// ------------------------------------------------------------------------- the list

std::vector<Json> DevicesPageModel::allDevices() {
    // Workspace entries go in first and unconditionally. A host is added only with a device id,
    // not yet listed, and with a live grant. If the workspace lists 7 and the user holds grants
    // for hosts 7 and 9, the result is 7 from the workspace followed by 9 as a remote-only entry.
    std::vector<Json> all;
    if (!ws_)
        return all;
    QSet<QString> listed;
    for (const Json& d : ws_->devices()) {
        all.push_back(d);
        listed.insert(entryId(d));
    }
    // Returns what there is instead of calling access(), so reading a property does not create the
    // model as a side effect.
    if (!access_)
        return all;
    DeviceAccess& model = *access_;
    for (const Json& h : model.hosts()) {
        const QString device = text(h, "device");
        if (device.isEmpty() || listed.contains(device) || !model.myGrant(device))
            continue;
        // Recorded at once, so a second host entry for the same device is skipped.
        listed.insert(device);
        // Shapes the host like a workspace entry so the later steps can treat both alike. It
        // carries no "favorite" and no "can_wake", so it fails the favorites filter and offers no
        // Wake.
        Json entry = Json::object();
        entry["id"] = toStd(device);
        entry["owner"] = h.value("owner", Json());
        entry["name"] = h.value("name", Json());
        entry["online"] = h.value("online", Json());
        entry["last_seen"] = h.value("last_seen", Json());
        // A host that does not say what it runs is shown as the most common computer.
        const std::optional<QString> platform = getString(h, "platform");
        entry["platform"] = toStd(platform.value_or(QStringLiteral("windows")));
        entry["group_name"] = "";
        // Read back by facts(), which then leaves mayManage false; that hides Favorite, Rename,
        // Archive and Menu.
        entry["remote_only"] = true;
        all.push_back(std::move(entry));
    }
    return all;
}

DeviceRowFacts DevicesPageModel::facts(const Json& entry) {
    DeviceRowFacts f;
    f.id = entryId(entry);
    // Without a workspace or model just the id is filled in and the other facts keep their
    // defaults, which grant nothing.
    if (!ws_ || !access_)
        return f;
    DeviceAccess& model = *access_;
    if (const Json* h = model.host(f.id))
        f.host = *h;
    // getBool gives an optional, so comparing with true makes a missing value count as offline.
    const bool hostOnline = f.host && getBool(*f.host, "online") == true;
    f.online = getBool(entry, "online") == true || hostOnline;
    f.thisDevice = ws_ && ws_->deviceId() && f.id == *ws_->deviceId();
    f.group = text(entry, "group_name");
    f.archived = f.group.trimmed().toLower() == QLatin1String("archived");
    f.remoteOnly = getBool(entry, "remote_only") == true;
    // Leaving the grant out here is what hides Preview, Connect and Restart for this computer and
    // for archived devices, since actions() asks for a grant first.
    if (!f.thisDevice && !f.archived)
        if (const Json* g = model.myGrant(f.id))
            f.grant = *g;
    if (!f.archived) {
        // The host's own word decides whether it can be reached, when it has one.
        const bool hostSays =
            f.host && f.host->contains("online") && !(*f.host)["online"].is_null();
        // Can differ from online: if the workspace entry says online but the host says it is not,
        // online is true and reachable false, so the row reads as online while Connect is shown
        // disabled.
        f.reachable = hostSays ? hostOnline : f.online;
    }
    // Managing takes either rights on the entry itself or the workspace-wide permission.
    if (!f.remoteOnly && ws_) {
        const std::optional<Json>& user = ws_->user();
        f.mayManage = canManage(entry, user ? &*user : nullptr) ||
                      ws_->permissions().contains(QStringLiteral("devices.manage"));
    }
    f.waking = waking_.contains(f.id) && !f.online;
    return f;
}

bool DevicesPageModel::favorite(const Json& entry) const {
    return getInt(entry, "favorite") == 1;
}

DeviceActions DevicesPageModel::actions(const Json& entry, const DeviceRowFacts& f) const {
    DeviceActions a;
    const bool wsBusy = ws_ && ws_->busy();
    // Ties the two flags together: an action that is not shown is not enabled either, whatever its
    // second condition says.
    auto set = [&a](DeviceAction action, bool shown, bool enabled) {
        a[size_t(action)] = ActionState{shown, shown && enabled};
    };
    // With a grant but an unreachable host, Connect stays visible and disabled while Preview
    // disappears, because reachability is part of Preview's shown condition. A preview already
    // open on some device disables Preview on the other rows too.
    const bool grant = f.grant.has_value();
    set(DeviceAction::Preview,
        grant && f.host && getBool(*f.host, "preview") == true && f.reachable,
        !busy_ && !previewDeviceId_);
    set(DeviceAction::Wake,
        !f.online && !f.thisDevice && !f.archived && getBool(entry, "can_wake") == true,
        !busy_ && !f.waking);
    set(DeviceAction::AskToShare,
        f.online && !f.thisDevice && !f.archived && text(entry, "platform") == u"android" &&
            f.mayManage,
        !busy_);
    set(DeviceAction::Connect, grant, !busy_ && f.reachable);
    set(DeviceAction::Restart, grant && getInt(*f.grant, "reboot") == 1, !busy_ && f.reachable);
    set(DeviceAction::Favorite, f.mayManage, !wsBusy);
    set(DeviceAction::Rename, f.mayManage, !wsBusy);
    set(DeviceAction::Archive, f.mayManage, !wsBusy && !busy_);
    set(DeviceAction::Menu, f.mayManage && !f.thisDevice, !wsBusy && !busy_);
    return a;
}

std::vector<Json> DevicesPageModel::visibleDevices() {
    std::vector<Json> out;
    const QString query = search_.trimmed().toLower();
    const bool ar = arabic();
    // The loop works on its own fresh copy of the list, which is why entries that pass can be
    // moved out below.
    for (Json& entry : allDevices()) {
        if (filter_ == u"online" && getBool(entry, "online") != true)
            continue;
        if (filter_ == u"favorites" && !favorite(entry))
            continue;
        if (!query.isEmpty()) {
            // The parts are joined by spaces and searched as one text, so a query may span two of
            // them: name "Office PC" in group "Sales" is found by "pc sales". The platform is
            // matched by its displayed name in the current language.
            const QString haystack =
                (text(entry, "name") + QLatin1Char(' ') + text(entry, "group_name") +
                 QLatin1Char(' ') + platformName(text(entry, "platform"), ar))
                    .toLower();
            if (!haystack.contains(query))
                continue;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

QStringList DevicesPageModel::details(const Json& entry, const DeviceRowFacts& f) const {
    const auto& t = l10nFor(arabic());
    QStringList summary;
    if (f.thisDevice)
        summary << t.thisDevice();
    summary << platformName(text(entry, "platform"), arabic());
    if (!f.group.isEmpty()) {
        if (f.archived)
            summary << t.devArchived();
        else if (f.group == u"Personal")
            summary << t.devPersonal();
        else
            summary << f.group;
    }
    // The summary becomes the first line; the hint and the dates follow as lines of their own.
    QStringList lines{summary.join(QStringLiteral(" · "))};
    if (f.archived)
        lines << t.devRestoreHint();
    if (!f.online)
        lines << t.devLastSeen(
            dateLabel(jsonToVariant(entry.value("last_seen", Json())), arabic()));
    if (ws_ && !f.thisDevice)
        if (const auto thumb = ws_->deviceThumbnail(f.id))
            lines << t.devLastPreview(dateLabel(QVariant(thumb->capturedAt), arabic()));
    return lines;
}

QString DevicesPageModel::statusText(const DeviceRowFacts& f) const {
    const auto& t = l10nFor(arabic());
    if (f.waking)
        return t.devWaking();
    return f.online ? t.devOnline() : t.devOffline();
}

QVariantList DevicesPageModel::rows() {
    QVariantList out;
    if (!ws_)
        return out;
    const auto& t = l10nFor(arabic());
    for (const Json& entry : visibleDevices()) {
        // Worked out once per row and handed to actions(), details() and statusText(), so they all
        // judge the row by the same facts.
        const DeviceRowFacts f = facts(entry);
        const DeviceActions a = actions(entry, f);
        QVariantMap row;
        row.insert(QStringLiteral("id"), f.id);
        row.insert(QStringLiteral("name"), text(entry, "name"));
        row.insert(QStringLiteral("icon"),
                   WorkspaceViewModel::platformIcon(text(entry, "platform")));
        row.insert(QStringLiteral("thisDevice"), f.thisDevice);
        QString image;
        // The picture travels inside the row as a data URL, so the view needs no file or image
        // provider. An empty text means there is none, as for this computer.
        if (!f.thisDevice)
            if (const auto thumb = ws_->deviceThumbnail(f.id))
                image = QStringLiteral("data:image/png;base64,") +
                        QString::fromLatin1(thumb->image.toBase64());
        row.insert(QStringLiteral("image"), image);
        row.insert(QStringLiteral("details"), details(entry, f));
        row.insert(QStringLiteral("status"), statusText(f));
        row.insert(QStringLiteral("online"), f.online);
        row.insert(QStringLiteral("waking"), f.waking);
        row.insert(QStringLiteral("favorite"), favorite(entry));
        row.insert(QStringLiteral("archived"), f.archived);
        row.insert(QStringLiteral("remoteOnly"), f.remoteOnly);
        row.insert(QStringLiteral("wakeLabel"), f.waking ? t.devWaking() : t.devWake());
        row.insert(QStringLiteral("archiveLabel"), f.archived ? t.devRestore() : t.devArchive());
        row.insert(QStringLiteral("preview"), actionMap(a[size_t(DeviceAction::Preview)]));
        row.insert(QStringLiteral("wake"), actionMap(a[size_t(DeviceAction::Wake)]));
        row.insert(QStringLiteral("askToShare"), actionMap(a[size_t(DeviceAction::AskToShare)]));
        row.insert(QStringLiteral("connect"), actionMap(a[size_t(DeviceAction::Connect)]));
        row.insert(QStringLiteral("restart"), actionMap(a[size_t(DeviceAction::Restart)]));
        row.insert(QStringLiteral("favoriteAction"), actionMap(a[size_t(DeviceAction::Favorite)]));
        row.insert(QStringLiteral("rename"), actionMap(a[size_t(DeviceAction::Rename)]));
        row.insert(QStringLiteral("archive"), actionMap(a[size_t(DeviceAction::Archive)]));
        row.insert(QStringLiteral("menu"), actionMap(a[size_t(DeviceAction::Menu)]));
        out.append(row);
    }
    return out;
}

void DevicesPageModel::setSearch(const QString& value) {
    if (search_ == value)
        return;
    // closePreview() does not notify by itself; the emit below covers both changes.
    closePreview();
    search_ = value;
    emit changed();
}

void DevicesPageModel::setFilter(const QString& value) {
    if (filter_ == value)
        return;
    // An unknown filter name is ignored and the current one stays.
    if (value != u"all" && value != u"online" && value != u"favorites")
        return;
    closePreview();
    filter_ = value;
    emit changed();
}

void DevicesPageModel::clearFilters() {
    closePreview();
    search_.clear();
    filter_ = QStringLiteral("all");
    emit changed();
}

bool DevicesPageModel::filterBarShown() {
    // Counts the full list, not the visible one, so a filter cannot hide its own bar: with four
    // devices and no match, 4 > 3 still holds.
    return allDevices().size() > 3;
}

QString DevicesPageModel::listState() {
    // Until the page starts, its model is not made: loading, as right after it is.
    if (!ws_ || !access_)
        return QStringLiteral("loading");
    // Checked before loading, so devices that are already known stay on screen while the model
    // loads.
    if (!visibleDevices().empty())
        return QStringLiteral("rows");
    DeviceAccess& model = access();
    if (model.loading() && !model.loaded())
        return QStringLiteral("loading");
    // Nothing is visible at this point: either there are no devices, or the filter and search
    // removed them all.
    return allDevices().empty() ? QStringLiteral("empty") : QStringLiteral("nothing");
}

QString DevicesPageModel::footer() {
    if (!ws_ || !access_)
        return {};
    DeviceAccess& model = access();
    if (model.error() && !model.loaded() && !agent())
        return QStringLiteral("error");
    if (!model.loaded())
        return {};
    const std::vector<Json> all = allDevices();
    if (all.empty())
        return {};
    const std::optional<QString> self = ws_ ? ws_->deviceId() : std::nullopt;
    // One live grant for another device is enough to drop the hint. This computer is passed over,
    // since a grant for it does not let the user reach anything else.
    for (const Json& entry : all) {
        const QString id = entryId(entry);
        if (self && id == *self)
            continue;
        if (model.myGrant(id))
            return {};
    }
    return QStringLiteral("hint");
}

// ------------------------------------------------------------------------- the page's state

bool DevicesPageModel::refreshEnabled() {
    // Off while either side is working, so a refresh is not started on top of a running one.
    return ws_ && access_ && !ws_->busy() && !access_->loading();
}

QCoro::Task<> DevicesPageModel::runRefresh() {
    LifetimeToken alive = life_.token();
    if (!ws_)
        co_return;
    QPointer<Workspace> ws = ws_;
    // A failed list refresh is not this page's notice; the anytime-access model loads anyway.
    std::function<QCoro::Task<>()> refreshLists = [ws]() { return ws->refresh(); };
    auto refreshing = ws->run(refreshLists);
    co_await std::move(refreshing);
    // The page may have been destroyed during the wait, so this comes before any use of its
    // members.
    if (!alive)
        co_return;
    auto loading = access().load();
    co_await std::move(loading);
}

void DevicesPageModel::setNotice(std::optional<QString> value, bool signInAgain) {
    notice_ = std::move(value);
    // The flag cannot outlive its notice: clearing the notice clears it as well.
    signInAgain_ = notice_ && signInAgain;
    emit changed();
}

void DevicesPageModel::signInAgainPressed() {
    if (!shell_)
        return;
    // Everything is passed as a parameter, not captured. Parameters are copied into the
    // coroutine's frame, whereas captures live in the lambda object, which is gone once this
    // function returns while the dialog is still open.
    auto opened = [](QPointer<DevicesPageModel> self, QPointer<WorkspaceViewModel> shell,
                     LifetimeToken alive) -> QCoro::Task<> {
        co_await shell->authDialog(false);
        if (!alive || !self)
            co_return;
        self->setNotice(std::nullopt);
    };
    opened(this, shell_, life_.token());
}

void DevicesPageModel::markWaking(const QString& deviceId, qint64 deadlineMs) {
    waking_.insert(deviceId, deadlineMs);
    emit changed();
}

void DevicesPageModel::setPreviewDeviceId(std::optional<QString> id) {
    previewDeviceId_ = std::move(id);
    emit changed();
}

void DevicesPageModel::closePreview() {
    previewDeviceId_.reset();
}

// ------------------------------------------------------------------------- this device

bool DevicesPageModel::localSection() const {
    return agent() || (ws_ && ws_->deviceId());
}

QString DevicesPageModel::paneKey() const {
    if (!ws_ || !agent())
        return {};
    // A different server, device or user gives a different key. For device d1 and user u2 it is
    // "host.", the server base, then ".d1.u2"; a missing id leaves its place empty.
    return QStringLiteral("host.") + ws_->api().base() + QLatin1Char('.') +
           ws_->deviceId().value_or(QString()) + QLatin1Char('.') +
           ws_->userId().value_or(QString());
}

bool DevicesPageModel::wakePane() const {
    return ws_ && ws_->deviceId().has_value();
}

bool DevicesPageModel::wakeThisOn() const {
    // The setting may be unknown; that counts as off.
    return ws_ && ws_->wakeEnabled() == true;
}

bool DevicesPageModel::wakeRelayOn() const {
    if (!ws_)
        return false;
    const std::optional<bool> relay = ws_->wakeRelay();
    // The relay follows the wake setting until it has a value of its own: unset with wake on gives
    // on, while an explicit false gives off even with wake on.
    return relay ? *relay : ws_->wakeEnabled() == true;
}

QCoro::Task<> DevicesPageModel::changeWake(bool on, bool relay) {
    LifetimeToken alive = life_.token();
    if (!ws_ || wakeBusy_)
        co_return;
    QPointer<Workspace> ws = ws_;
    // Set before the first wait, so a second call meanwhile returns at once and both switches
    // share one request at a time.
    wakeBusy_ = true;
    wakeError_.reset();
    emit changed();
    // Outcomes are held in locals until the page is known to be alive. answered stays unset for
    // the relay and after an exception, so the address message below appears just when
    // setWakeEnabled() itself returned false.
    std::optional<bool> answered;
    std::optional<QString> failure;
    try {
        if (relay) {
            co_await ws->setWakeRelayEnabled(on);
        } else {
            const bool ok = co_await ws->setWakeEnabled(on);
            answered = ok;
        }
    } catch (...) {
        // The workspace may have gone during the wait; the text is then not in Arabic.
        failure = errorText(std::current_exception(), ws && ws->arabic());
    }
    if (!alive)
        co_return;
    wakeBusy_ = false;
    if (failure)
        wakeError_ = failure;
    else if (answered == false)
        wakeError_ = l10nFor(arabic()).devNoNetworkAddress();
    emit changed();
}

void registerDevicesPage() {
    ShellPages::instance().registerPage(shell_page::kDevices,
                                        QStringLiteral("qrc:/Kelvo/Shell/DevicesPage.qml"));
}

}  // namespace kelvo::app
