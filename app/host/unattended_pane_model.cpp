/*
 * Backs the settings pane for unattended access with two copies of the same values: saved_ mirrors
 * the server's host record and the agent, and edited_ takes the user's changes. Notifications from
 * the access model and the agent refill both copies, unless that would overwrite unsaved edits. A
 * save checks permissions and screen, asks for confirmation when access is switched, updates the
 * server, then the agent, and finally reloads. Loading screens, saving and changing people go
 * through run(), which admits one action at a time and turns exceptions into error_. Yes-or-no
 * questions leave as a signal and come back through answerQuestion(), which resumes the waiting
 * coroutine.
 */
#include "app/host/unattended_pane_model.h"

#include "app/account/path_segment.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/core/native/native_host.h"
#include "app/core/state/workspace.h"
#include "app/host/host_access_model.h"
#include "toolkit/errors.h"
#include "toolkit/method_channel.h"

namespace kelvo::app {
namespace {

const QString kScreenPermission =
    QStringLiteral("Allow screen sharing for Kelvo in your system settings first.");
const QString kInputPermission =
    QStringLiteral("Allow control for Kelvo in your system settings first.");
const QString kChooseFirst = QStringLiteral("Choose which screen to share first.");

// Flags in the host record count as on only when they are the integer 1. A null host gives false,
// so a device without a record shows everything as off.
bool isOne(const Json* host, std::string_view key) {
    return host && getInt(*host, key) == 1;
}

// Keeps "no map" apart from "empty map", because the agent reads the first as every screen.
std::optional<QHash<QString, QString>> copyOf(const UnattendedAgent::Approved& approved) {
    if (!approved)
        return std::nullopt;
    return *approved;
}

}  // namespace

UnattendedPaneModel::UnattendedPaneModel(QObject* parent) : QObject(parent) {}

UnattendedPaneModel::UnattendedPaneModel(Workspace& workspace, HostAccessModel& access,
                                         UnattendedAgent& agent, QObject* parent)
    : QObject(parent), ws_(&workspace), access_(&access), agent_(&agent) {
    listen();
}

UnattendedPaneModel::~UnattendedPaneModel() {
    // Ended before the questions are resolved, since resolving can resume a waiting save or
    // removal; it then finds its token dead and returns without using the pane.
    life_.end();
    QObject::disconnect(accessListener_);
    QObject::disconnect(agentListener_);
    // Questions still open are answered "no": their dialogs go with the pane.
    for (auto it = questions_.begin(); it != questions_.end(); ++it)
        it->resolve(false);
}

void UnattendedPaneModel::setWorkspace(Workspace* workspace) {
    // The same pointer again is ignored in all three setters, so a repeated binding does not
    // reconnect the listeners or reread the values.
    if (ws_ == workspace)
        return;
    ws_ = workspace;
    listen();
}

void UnattendedPaneModel::setAccess(HostAccessModel* access) {
    if (access_ == access)
        return;
    access_ = access;
    listen();
}

void UnattendedPaneModel::setAgent(UnattendedAgent* agent) {
    if (agent_ == agent)
        return;
    agent_ = agent;
    listen();
}

QObject* UnattendedPaneModel::agentObject() const {
    return agent_.data();
}

void UnattendedPaneModel::setAgentObject(QObject* agent) {
    // An object of another type casts to null, which detaches the current agent just as passing
    // null does.
    setAgent(qobject_cast<UnattendedAgent*>(agent));
}

void UnattendedPaneModel::listen() {
    // The registration moves to the new model and agent; one re-read once all three are there.
    QObject::disconnect(accessListener_);
    QObject::disconnect(agentListener_);
    if (access_)
        accessListener_ =
            connect(access_, &Observable::changed, this, &UnattendedPaneModel::accessChanged);
    if (agent_)
        agentListener_ =
            connect(agent_, &Observable::changed, this, &UnattendedPaneModel::accessChanged);
    // Values are read only when all three objects are present, whatever order they were set in.
    // Until then observers still get a signal, as the availability of each object affects what
    // they show.
    if (ws_ && access_ && agent_)
        accessChanged();
    else
        emit changed();
}

bool UnattendedPaneModel::arabic() const {
    return ws_ && ws_->arabic();
}

// ------------------------------------------------------------------------- reading

void UnattendedPaneModel::accessChanged() {
    // Values are taken over on the first load or when nothing is unsaved. reload() clears loaded_
    // to force the takeover, so after a save the fresh values replace the edited ones.
    if (!access_ || !agent_ || !access_->loaded() || (loaded_ && unsaved())) {
        // Edits not saved yet survive the agent's notification after every poll.
        emit changed();
        return;
    }
    // The server's record supplies enabled, control and reboot; the lock, clipboard and screen
    // settings exist on this computer and come from the agent.
    const Json* host = access_->localHost();
    Values v;
    v.enabled = isOne(host, "enabled");
    v.control = isOne(host, "control");
    v.reboot = isOne(host, "reboot");
    v.lockOnEnd = agent_->lockOnEnd();
    v.clipboard = agent_->clipboard();
    const UnattendedAgent::Approved& approved = agent_->approved();
    // The scope is derived from the map, not stored: no map is All, zero or one entry is One, and
    // two or more are PreviouslyApproved.
    v.scope = !approved              ? ScreenScope::All
              : approved->size() < 2 ? ScreenScope::One
                                     : ScreenScope::PreviouslyApproved;
    v.display = agent_->display();
    // Both copies get the same values, so unsaved() is false right after a load.
    edited_ = v;
    saved_ = v;
    serviceMode_ = host && getString(*host, "mode") == u"service";
    loaded_ = true;
    emit changed();
}

bool UnattendedPaneModel::unsaved() const {
    const Values& e = edited_;
    const Values& s = saved_;
    if (e.enabled != s.enabled || e.control != s.control || e.reboot != s.reboot)
        return true;
    // In service mode the lock and clipboard values are not saved from here, so differences in
    // them do not count as unsaved.
    if (!serviceMode_ && (e.lockOnEnd != s.lockOnEnd || e.clipboard != s.clipboard))
        return true;
    if (e.scope != s.scope)
        return true;
    // The display matters only while one screen is selected. A display picked under One and
    // followed by a switch back to a saved All leaves nothing to save.
    return e.scope == ScreenScope::One && e.display != s.display;
}

bool UnattendedPaneModel::accessLoaded() const {
    return access_ && access_->loaded();
}

QString UnattendedPaneModel::accessError() const {
    return access_ && access_->error() ? *access_->error() : QString();
}

QString UnattendedPaneModel::agentError() const {
    if (!agent_ || !agent_->lastError())
        return {};
    return app::errorText(*agent_->lastError(), arabic());
}

// ------------------------------------------------------------------------- editing

void UnattendedPaneModel::edit(const std::function<void(Values&)>& change) {
    change(edited_);
    emit changed();
}

void UnattendedPaneModel::setEnabled(bool on) {
    edit([on](Values& v) { v.enabled = on; });
}
void UnattendedPaneModel::setControl(bool on) {
    edit([on](Values& v) { v.control = on; });
}
void UnattendedPaneModel::setClipboard(bool on) {
    edit([on](Values& v) { v.clipboard = on; });
}
void UnattendedPaneModel::setLockOnEnd(bool on) {
    edit([on](Values& v) { v.lockOnEnd = on; });
}
void UnattendedPaneModel::setDisplay(std::optional<QString> display) {
    // An empty id from the interface becomes "no display", so saveSteps() has a single case to
    // refuse.
    if (display && display->isEmpty())
        display.reset();
    edit([&display](Values& v) { v.display = display; });
}

// Choosing One also fetches the screen list, as the user needs it to pick from. Setting the
// current scope again does nothing, and if another action is running, run() drops the fetch.
void UnattendedPaneModel::setScope(ScreenScope scope) {
    if (edited_.scope == scope)
        return;
    edit([scope](Values& v) { v.scope = scope; });
    if (scope == ScreenScope::One)
        chooseDisplay();
}

QString UnattendedPaneModel::scopeName() const {
    switch (edited_.scope) {
        case ScreenScope::All:
            return QStringLiteral("all");
        case ScreenScope::One:
            return QStringLiteral("one");
        case ScreenScope::PreviouslyApproved:
            return QStringLiteral("previous");
    }
    return QStringLiteral("all");
}

// Any unknown name selects All, the same value scopeName() falls back to.
void UnattendedPaneModel::setScopeName(const QString& name) {
    if (name == u"one")
        setScope(ScreenScope::One);
    else if (name == u"previous")
        setScope(ScreenScope::PreviouslyApproved);
    else
        setScope(ScreenScope::All);
}

QVariantList UnattendedPaneModel::scopeOptions() const {
    const auto& t = l10nFor(arabic());
    QVariantList out{
        QVariantMap{{QStringLiteral("value"), QStringLiteral("all")},
                    {QStringLiteral("label"), t.uaAllScreens()}},
        QVariantMap{{QStringLiteral("value"), QStringLiteral("one")},
                    {QStringLiteral("label"), t.uaOneScreen()}},
    };
    // Several approved screens can be kept here but not created, so the option appears only if
    // that is what is saved. Testing saved_ instead of edited_ keeps it on offer after the user
    // tries another scope.
    if (saved_.scope == ScreenScope::PreviouslyApproved)
        out.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("previous")},
                               {QStringLiteral("label"), t.uaPreviousScreens()}});
    return out;
}

QVariantList UnattendedPaneModel::screensValue() const {
    QVariantList out;
    for (const HostDisplay& d : screens_)
        out.append(QVariantMap{{QStringLiteral("id"), d.id}, {QStringLiteral("name"), d.name}});
    return out;
}

QVariantList UnattendedPaneModel::people() const {
    QVariantList out;
    if (!access_ || !ws_ || !ws_->deviceId())
        return out;
    const auto& t = l10nFor(arabic());
    const QString self = *ws_->deviceId();
    for (const Json& g : access_->grants()) {
        // The grants can cover several devices; those of others are skipped.
        if (getString(g, "device") != self)
            continue;
        // Both ids go through idText() before they are compared, so the match is made on text and
        // not on the JSON type.
        const QString userId = idText(g.value("user_id", Json()));
        QString name = t.uaTeamMember();
        for (const Json& m : access_->members())
            if (idText(m.value("id", Json())) == userId) {
                // A matching member without a name, like a user who is not in the member list,
                // keeps the generic team member label.
                name = getString(m, "name").value_or(name);
                break;
            }
        // The date part of the label, before its " · ".
        const QString date = dateLabel(jsonToVariant(g.value("expires", Json())), arabic())
                                 .section(QStringLiteral(" · "), 0, 0);
        const QString subtitle = (getInt(g, "control") == 1 ? t.uaCanControl() : t.uaCanView()) +
                                 QStringLiteral(" · ") + t.uaUntil(date);
        out.append(QVariantMap{{QStringLiteral("userId"), userId},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("subtitle"), subtitle}});
    }
    return out;
}

QVariantList UnattendedPaneModel::membersValue() const {
    QVariantList out;
    if (!access_)
        return out;
    for (const Json& m : access_->members())
        out.append(QVariantMap{{QStringLiteral("id"), idText(m.value("id", Json()))},
                               {QStringLiteral("name"), getString(m, "name").value_or(QString())}});
    return out;
}

bool UnattendedPaneModel::canAddPerson() const {
    return access_ && !access_->members().empty();
}

// Suggests the signed-in user when that user is in the member list, otherwise the first member.
// With no known user the loop matches nobody, even a member whose id text is empty, and the first
// is returned.
QString UnattendedPaneModel::preselectedMember() const {
    if (!access_ || access_->members().empty())
        return {};
    const QString me = ws_ ? ws_->userId().value_or(QString()) : QString();
    for (const Json& m : access_->members())
        if (!me.isEmpty() && idText(m.value("id", Json())) == me)
            return me;
    return idText(access_->members().front().value("id", Json()));
}

// ------------------------------------------------------------------------- actions

QCoro::Task<> UnattendedPaneModel::run(std::function<QCoro::Task<>()> action) {
    LifetimeToken alive = life_.token();
    // A second action started meanwhile is dropped, not queued, and raises no error.
    if (busy_)
        co_return;
    busy_ = true;
    error_.reset();
    emit changed();
    std::optional<QString> failure;
    try {
        // action is a by-value parameter, so the closure stays in this frame until the wait ends.
        // The coroutines passed in are lambdas that read their captures after suspending and
        // depend on that.
        co_await action();
    } catch (...) {
        failure = app::errorText(std::current_exception(), ws_ && ws_->arabic());
    }
    // The pane may have been closed during the action; busy_ and error_ are then gone with it, and
    // there is nobody to notify.
    if (!alive)
        co_return;
    busy_ = false;
    if (failure)
        error_ = failure;
    emit changed();
}

QCoro::Task<> UnattendedPaneModel::reload() {
    LifetimeToken alive = life_.token();
    // Clearing the flag first makes accessChanged() accept the new data even when edits differ
    // from it. The fresh values arrive through the access model's change signal, not from this
    // method.
    loaded_ = false;
    emit changed();
    QPointer<HostAccessModel> access = access_;
    if (access)
        co_await access->load();
}

QCoro::Task<> UnattendedPaneModel::chooseDisplay() {
    LifetimeToken alive = life_.token();
    // Permission is checked before the listing starts, so the user gets a clear instruction
    // instead of a listing made without it. The result goes into screens_ and becomes visible when
    // run() emits its closing signal; the display itself is not chosen here.
    std::function<QCoro::Task<>()> choose = [this, alive]() -> QCoro::Task<> {
        const QVariantMap permissions = co_await NativeHost::permissions();
        if (!alive)
            co_return;
        if (permissions.value(QStringLiteral("screen")) != QVariant(true))
            throw Refusal(kScreenPermission);
        ScreenLister lister = listScreens_;
        if (!lister)
            lister = []() { return enumerateHostDisplays(); };
        auto listing = lister();
        const QList<HostDisplay> screens = co_await std::move(listing);
        if (!alive)
            co_return;
        screens_ = screens;
    };
    auto running = run(choose);
    co_await std::move(running);
}

Future<bool> UnattendedPaneModel::confirm(QVariantMap spec) {
    const int id = nextQuestion_++;
    Promise<bool> p;
    // Stored before the signal is emitted, so that a receiver which answers straight away finds
    // the question. The stored copy and the local promise serve the same future.
    questions_.insert(id, p);
    emit questionRequested(id, spec);
    return p.future();
}

void UnattendedPaneModel::answerQuestion(int id, const QVariant& answer) {
    auto it = questions_.find(id);
    // An id that is unknown or already answered is ignored, so a dialog reporting twice does no
    // harm.
    if (it == questions_.end())
        return;
    // Taken out of the map before it is resolved, because resolving can resume a coroutine that
    // asks another question and changes the map.
    Promise<bool> p = *it;
    questions_.erase(it);
    // Only a real boolean true means yes. A closed dialog's empty value, or the text "true",
    // counts as no.
    p.resolve(answer.typeId() == QMetaType::Bool && answer.toBool());
}

QCoro::Task<> UnattendedPaneModel::save() {
    std::function<QCoro::Task<>()> steps = [this]() { return saveSteps(); };
    auto running = run(steps);
    co_await std::move(running);
}

// Runs in a fixed order: local checks, question, key, server, agent, then key removal and reload.
// Every refusal by the checks or the user therefore comes before anything has been changed.
// Exceptions are left to run(), which shows them.
QCoro::Task<> UnattendedPaneModel::saveSteps() {
    LifetimeToken alive = life_.token();
    if (!ws_ || !agent_ || !access_ || !ws_->deviceId())
        co_return;
    // The workspace and the agent can be replaced or deleted during the waits, so the steps work
    // on these pointers and test them again before use.
    QPointer<Workspace> ws = ws_;
    QPointer<UnattendedAgent> agent = agent_;
    const QString deviceId = *ws_->deviceId();
    // Copied so that edits made during the waits cannot mix into this save halfway through.
    const Values e = edited_;
    const Values s = saved_;
    const bool service = serviceMode_;
    const bool sharing = e.enabled && !service;

    // 1-2: what the agent will be given, checked before anything is asked or sent.
    std::optional<QString> display;
    // Both stay empty for scope All and in service mode, and the agent receives that as no fixed
    // display and no map.
    std::optional<QHash<QString, QString>> approved;
    if (sharing) {
        const QVariantMap permissions = co_await NativeHost::permissions();
        if (!alive)
            co_return;
        if (permissions.value(QStringLiteral("screen")) != QVariant(true))
            throw Refusal(kScreenPermission);
        // Input permission is demanded only when control is wanted; view-only sharing works
        // without it.
        if (e.control && permissions.value(QStringLiteral("input")) != QVariant(true))
            throw Refusal(kInputPermission);
        if (e.scope == ScreenScope::One) {
            if (!e.display)
                throw Refusal(kChooseFirst);
            display = e.display;
            // An unchanged choice keeps the identity approved earlier. Looking it up again would
            // approve whatever screen now answers to that id, and the agent's check for a changed
            // screen would have nothing to catch.
            if (s.scope == ScreenScope::One && e.display == s.display && agent) {
                approved = copyOf(agent->approved());
            } else {
                // A new choice is bound to the identity the screen has at this moment, giving a
                // map with one entry. A screen without an identity is refused, because the agent
                // could not recognise it later.
                const std::optional<QString> identity =
                    co_await NativeHost::displayIdentity(*e.display);
                if (!alive)
                    co_return;
                if (!identity)
                    throw Refusal(kChooseFirst);
                approved = QHash<QString, QString>{{*e.display, *identity}};
            }
        } else if (e.scope == ScreenScope::PreviouslyApproved) {
            approved = agent ? copyOf(agent->approved()) : std::nullopt;
            // Taken from the saved values, since the edited display may hold a pick made while One
            // was selected for a moment.
            display = s.display;
        }
    } else if (!service && agent) {
        // Kept for a later turn-on.
        approved = copyOf(agent->approved());
        display = agent->display();
    }

    // 3: turning on or off is asked first.
    if (e.enabled != s.enabled) {
        const auto& t = l10nFor(arabic());
        QVariantMap spec;
        if (e.enabled) {
            QString message = t.uaTurnOnMessage();
            // The hint is added only for All, where the agent picks the primary display by itself.
            if (!service && e.scope == ScreenScope::All)
                message += QStringLiteral("\n\n") + t.uaPrimaryHint();
            spec = {{QStringLiteral("title"), t.uaTurnOnTitle()},
                    {QStringLiteral("message"), message},
                    {QStringLiteral("confirmLabel"), t.uaTurnOn()},
                    {QStringLiteral("destructive"), false}};
        } else {
            spec = {{QStringLiteral("title"), t.uaTurnOffTitle()},
                    {QStringLiteral("message"), t.uaTurnOffMessage()},
                    {QStringLiteral("confirmLabel"), t.turnOff()},
                    {QStringLiteral("destructive"), true}};
        }
        Future<bool> asked = confirm(spec);
        const bool yes = co_await asked;
        // A "no" ends the save without an error, and the edits stay in the pane.
        if (!alive || !yes)
            co_return;
    }

    // 4: the device key, on every save that shares.
    MethodChannel channel = NativeHost::channel();
    const QVariantMap keyArgs{{QStringLiteral("deviceId"), deviceId}};
    Json publicKey;
    if (sharing) {
        const QString method = QStringLiteral("host.publicKey");
        // Requested after the question, so a declined turn-on does not reach the native key call.
        const QVariant key = co_await channel.invokeMethod(method, keyArgs);
        if (!alive)
            co_return;
        publicKey = variantToJson(key);
    }

    // 5: the server first; a failure here changes nothing local.
    Json body{{"enabled", e.enabled}, {"control", e.control}, {"reboot", e.reboot}};
    if (sharing)
        body["publicKey"] = publicKey;
    if (!ws)
        co_return;
    Api* api = &ws->api();
    const QString put = QStringLiteral("PUT");
    const QString path = QStringLiteral("/api/unattended/") + pathSegment(deviceId);
    co_await api->request(put, path, body);
    if (!alive || !agent)
        co_return;

    // 6: then the agent.
    const std::optional<bool> lock = service ? std::nullopt : std::optional<bool>(e.lockOnEnd);
    // Needs sharing and control too: with control off, a ticked clipboard box is stored as off.
    const bool clipboard = sharing && e.control && e.clipboard;
    // When sharing is on, this also waits for the poll that configure() starts, so the pane stays
    // busy until that poll is over.
    co_await agent->configure(sharing, display, approved, lock, clipboard);
    if (!alive || !agent)
        co_return;

    // Off means every connection it made ends now, before the save is done: the owner was told
    // "Any connection open now will end".
    if (!e.enabled) {
        // Follows configure(), so access is already off and polls started from now on cannot bring
        // in a new session while the old ones are ending.
        co_await agent->endHandedSessions();
        if (!alive)
            co_return;
    }

    // 7: a key that stays behind would sign again later, so a failed deletion is this save's
    // failure.
    if (!e.enabled && !service) {
        const QString method = QStringLiteral("host.deleteKey");
        // Comes after the agent is off because its signed calls use this key. If it throws, run()
        // shows the error and the reload is skipped.
        co_await channel.invokeMethod(method, keyArgs);
        if (!alive)
            co_return;
    }

    // 8
    co_await reload();
}

// Grants are written one per member under this device's path, with a fixed length of 30 days and
// without reboot rights; the caller decides only about control.
QCoro::Task<> UnattendedPaneModel::addPerson(QString memberId, bool control) {
    LifetimeToken alive = life_.token();
    if (memberId.isEmpty())
        co_return;
    std::function<QCoro::Task<>()> adding = [this, alive, memberId, control]() -> QCoro::Task<> {
        if (!ws_ || !ws_->deviceId())
            co_return;
        Api* api = &ws_->api();
        const QString put = QStringLiteral("PUT");
        const QString path = QStringLiteral("/api/unattended/") + pathSegment(*ws_->deviceId()) +
                             QStringLiteral("/grants/") + pathSegment(memberId);
        const Json body{{"control", control}, {"reboot", false}, {"days", 30}};
        co_await api->request(put, path, body);
        if (!alive)
            co_return;
        // Reloading inside the action keeps busy_ set until the new list has been requested and
        // loaded.
        co_await reload();
    };
    auto running = run(adding);
    co_await std::move(running);
}

// The question is asked outside run(), so the pane is not busy while the dialog is open, unlike
// the one in save(). The delete request is started only after a yes.
QCoro::Task<> UnattendedPaneModel::removePerson(QString userId, QString name) {
    LifetimeToken alive = life_.token();
    const auto& t = l10nFor(arabic());
    Future<bool> asked = confirm({{QStringLiteral("title"), t.uaRemoveTitle(name)},
                                  {QStringLiteral("message"), t.uaRemoveMessage(name)},
                                  {QStringLiteral("confirmLabel"), t.uaRemove()},
                                  {QStringLiteral("destructive"), true}});
    const bool yes = co_await asked;
    if (!alive || !yes)
        co_return;
    std::function<QCoro::Task<>()> removing = [this, alive, userId]() -> QCoro::Task<> {
        // Read at this point and not before the question, because the workspace can change or lose
        // its device id while the dialog is open.
        if (!ws_ || !ws_->deviceId())
            co_return;
        Api* api = &ws_->api();
        const QString del = QStringLiteral("DELETE");
        const QString path = QStringLiteral("/api/unattended/") + pathSegment(*ws_->deviceId()) +
                             QStringLiteral("/grants/") + pathSegment(userId);
        co_await api->request(del, path);
        if (!alive)
            co_return;
        co_await reload();
    };
    auto running = run(removing);
    co_await std::move(running);
}

}  // namespace kelvo::app
