#include "app/shell/workspace_view_model.h"

#include <QDesktopServices>
#include <QJSValue>
#include <QUrl>

#include "app/account/app_lock.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/core/native/native_helpers.h"
#include "app/core/state/preferences.h"
#include "app/core/state/sign_in_dialogs.h"
#include "app/core/state/workspace.h"
#include "app/host/host_shell.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/host/share_asks.h"
#include "app/host/unattended_agent.h"
#include "app/host/unattended_requests.h"
#include "app/session/remote_session.h"
#include "app/session/remote_viewer_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {
const QString kLoading = QStringLiteral("loading");
const QString kOnboarding = QStringLiteral("onboarding");
const QString kSession = QStringLiteral("session");
const QString kPages = QStringLiteral("pages");

QCoro::Task<> nothing() {
    co_return;
}

QCoro::Task<std::optional<bool>> noAnswer() {
    co_return std::nullopt;
}

QString trimmedString(const Json& object, std::string_view key) {
    return getString(object, key).value_or(QString()).trimmed();
}
}  // namespace

WorkspaceViewModel::WorkspaceViewModel(QObject* parent)
    : QObject(parent), forms_(std::make_unique<HomeForms>()) {}

WorkspaceViewModel::WorkspaceViewModel(Workspace& workspace, QObject* parent)
    : WorkspaceViewModel(parent) {
    attach(&workspace);
}

WorkspaceViewModel::~WorkspaceViewModel() {
    life_.end();
    teardown();
}

void WorkspaceViewModel::teardown() {
    QObject::disconnect(wsListener_);
    afterFrameSupport_.cancel();
    agentClose_.cancel();
    // Every question still on screen answers nothing.
    const auto open = dialogs_.keys();
    for (int id : open)
        withdraw(id);
    if (inbox_) {
        inbox_->dispose();
        inbox_.reset();
    }
    if (agent_) {
        agent_->dispose();
        agent_.reset();
    }
    forms_->clear();
    if (holdsSession()) {
        HostShell::instance().attach(nullptr);
        AppLock::instance().setInSession(false);
    }
    QObject::disconnect(agentSessionListener_);
    // At the end of the shell the session goes at once: its server client may not outlive us.
    if (session_) {
        session_->dispose();
        session_.reset();
    }
    if (agentSession_) {
        agentSession_->dispose();
        agentSession_.reset();
    }
}

void WorkspaceViewModel::setApp(KelvoAppState* app) {
    if (app_ == app)
        return;
    app_ = app;
    attach(app ? app->workspace() : nullptr);
    emit appChanged();
}

void WorkspaceViewModel::attach(Workspace* workspace) {
    if (ws_ == workspace)
        return;
    QObject::disconnect(wsListener_);
    ws_ = workspace;
    if (!ws_)
        return;
    forms_->setArabic(ws_->arabic());
    // Start: the agent first, then the inbox; both again on every notification.
    syncHostAgent();
    syncShareAsks();
    wsListener_ = connect(ws_, &Workspace::changed, this, [this]() {
        syncHostAgent();
        syncShareAsks();
        forms_->setArabic(ws_->arabic());
        rebuild();
    });
    rebuild();
}

bool WorkspaceViewModel::arabic() const {
    return ws_ && ws_->arabic();
}

std::optional<QString> WorkspaceViewModel::accountName() const {
    if (!ws_ || !ws_->user())
        return std::nullopt;
    const QString name = trimmedString(*ws_->user(), "name");
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// --- what fills the window ---

RemoteSession* WorkspaceViewModel::session() const {
    if (session_)
        return session_.get();
    return agentSession_ ? agentSession_->remoteSession() : nullptr;
}

bool WorkspaceViewModel::holdsSession() const {
    return session_ || agentSession_;
}

void WorkspaceViewModel::rebuild() {
    evaluate();
    emit changed();
}

void WorkspaceViewModel::evaluate() {
    if (!ws_)
        return;
    // 1. The host shell and the app lock follow the held session; anytime access its agent.
    if (shellView_ && HostShell::instance().session() != shellView_)
        HostShell::instance().attach(shellView_);
    else if (!shellView_ && HostShell::instance().session() && !holdsSession())
        HostShell::instance().attach(nullptr);
    AppLock::instance().setInSession(holdsSession());
    HostShell::instance().setUnattendedEnabled(agent_ && agent_->enabled());

    // 2. Nothing but the loading screen before the restore has finished.
    if (!ws_->initialized()) {
        fill_ = kLoading;
        return;
    }
    // 3. A give-help that waited for onboarding.
    if (pendingSupport_ && !ws_->signedIn())
        pendingSupport_ = false;
    if (pendingSupport_ && !ws_->needsOnboarding() && !holdsSession()) {
        pendingSupport_ = false;
        auto token = life_.token();
        afterFrameSupport_ = ws_->clock().singleShot(0, [this, token]() {
            if (token)
                startSupport();
        });
    }
    // 5. A pending sign-in challenge reopening the dialog after the frame is the sign-in
    // screens' own rule (they know whether their dialog is open); this shell's openings go
    // through authDialog, one at a time.
    // 6. Every new session gets a fresh session screen.
    const void* held = session() ? static_cast<const void*>(session())
                                 : static_cast<const void*>(agentSession_.get());
    if (held != keyedSession_) {
        keyedSession_ = held;
        ++sessionViewKey_;
    }
    // 4, 7, 8.
    if (ws_->needsOnboarding())
        fill_ = kOnboarding;
    else if (holdsSession())
        fill_ = kSession;
    else
        fill_ = kPages;
}

int WorkspaceViewModel::pageIndex() const {
    return ws_ ? ws_->pageIndex() : 0;
}

void WorkspaceViewModel::setPageIndex(int index) {
    if (!ws_ || ws_->pageIndex() == index)
        return;
    ws_->setPageIndex(index);
    rebuild();
}

int WorkspaceViewModel::shownPage() const {
    const int index = pageIndex();
    return ShellPages::instance().has(index) ? index : shell_page::kHome;
}

QString WorkspaceViewModel::pageComponent() const {
    return ShellPages::instance().component(shownPage());
}

QList<ShellNavEntry> WorkspaceViewModel::navigationEntries() const {
    if (!ws_)
        return {};
    return ShellPages::instance().navigation(ws_->signedIn(), ws_->canOpenTeam(), arabic());
}

QVariantList WorkspaceViewModel::navigation() const {
    QVariantList out;
    for (const auto& e : navigationEntries()) {
        out.append(QVariantMap{{QStringLiteral("index"), e.index},
                               {QStringLiteral("icon"), e.icon},
                               {QStringLiteral("label"), e.label}});
    }
    return out;
}

int WorkspaceViewModel::navigationPosition() const {
    const auto entries = navigationEntries();
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].index == pageIndex())
            return i;
    }
    return 0;
}

bool WorkspaceViewModel::hasWorkspaceList() const {
    return ShellOpeners::instance().has(QStringLiteral("workspaces"));
}
bool WorkspaceViewModel::hasTools() const {
    return ShellOpeners::instance().has(QStringLiteral("tools"));
}
bool WorkspaceViewModel::hasDevicesPage() const {
    return ShellPages::instance().has(shell_page::kDevices);
}

// --- banners ---

QString WorkspaceViewModel::startupBanner() const {
    if (!ws_ || ws_->signedIn() || !ws_->startupError())
        return {};
    return errorText(*ws_->startupError(), arabic());
}

QString WorkspaceViewModel::twoStepBanner() const {
    if (!ws_ || !ws_->signedIn() || ws_->twoStepNoticeDismissed())
        return {};
    const auto due = ws_->twoStepDueAt();
    if (!due)
        return {};
    return l10nFor(arabic()).shellTwoStepDue(dateOnlyLabel(*due, arabic()));
}

Json WorkspaceViewModel::openSessionRow() const {
    if (!ws_ || ws_->switching())
        return Json();
    const auto open = ws_->openViewerSessions();
    return open.empty() ? Json() : open.front();
}

Json WorkspaceViewModel::recentConnectionFor(const QString& id) const {
    for (const Json& r : ws_->recentConnections()) {
        if (getString(r, "id") == id)
            return r;
    }
    return Json();
}

QString WorkspaceViewModel::openSessionBanner() const {
    const Json row = openSessionRow();
    if (!row.is_object())
        return {};
    const Json recent = recentConnectionFor(getString(row, "id").value_or(QString()));
    const QString name = trimmedString(recent, "name");
    const auto& t = l10nFor(arabic());
    return name.isEmpty() ? t.shellSessionStillOpen()
                          : t.shellSessionStillOpenOn(getString(recent, "name").value_or(name));
}

bool WorkspaceViewModel::openSessionCanReconnect() const {
    const Json row = openSessionRow();
    if (!row.is_object())
        return false;
    const Json recent = recentConnectionFor(getString(row, "id").value_or(QString()));
    const QString mode = getString(recent, "mode").value_or(QString());
    return getString(recent, "deviceId").has_value() &&
           (mode == QLatin1String("anytime") || mode == QLatin1String("ask"));
}

QString WorkspaceViewModel::userName() const {
    return ws_ && ws_->user() ? getString(*ws_->user(), "name").value_or(QString()) : QString();
}

QString WorkspaceViewModel::userEmail() const {
    return ws_ && ws_->user() ? getString(*ws_->user(), "email").value_or(QString()) : QString();
}

QString WorkspaceViewModel::workspaceIdText() const {
    return ws_ ? ws_->workspaceId().value_or(QString()) : QString();
}

QString WorkspaceViewModel::teamName() const {
    return ws_ && ws_->signedIn() ? ws_->teamName() : QString();
}

bool WorkspaceViewModel::teamButtonEnabled() const {
    return ws_ && ws_->workspaceId().has_value() && !ws_->busy() && hasWorkspaceList();
}

void WorkspaceViewModel::dismissStartupError() {
    if (ws_)
        ws_->clearStartupError();
    rebuild();
}

void WorkspaceViewModel::later() {
    if (ws_)
        ws_->setTwoStepNoticeDismissed(true);
    rebuild();
}

void WorkspaceViewModel::setUpTwoStep() {
    // The set-up signs out with alreadyRevoked itself after a true answer.
    if (!app_ || !app_->signInDialogs())
        return;
    if (auto* screens = dynamic_cast<QObject*>(app_->signInDialogs()))
        QMetaObject::invokeMethod(screens, "openTwoStepSetup");
}

void WorkspaceViewModel::endOpenSession() {
    const Json row = openSessionRow();
    if (!row.is_object() || !ws_)
        return;
    const QString id = getString(row, "id").value_or(QString());
    Workspace* ws = ws_;
    action([ws, id]() { return ws->endPreviousViewerSession(id); });
}

void WorkspaceViewModel::reconnectOpenSession() {
    const Json row = openSessionRow();
    if (!row.is_object() || !openSessionCanReconnect())
        return;
    reconnect(recentConnectionFor(getString(row, "id").value_or(QString())));
}

// --- the home page ---

QString WorkspaceViewModel::recentActionLabel(const QString& mode, bool arabic) {
    const auto& t = l10nFor(arabic);
    if (mode == QLatin1String("code"))
        return t.homeEnterNewCode();
    if (mode == QLatin1String("support"))
        return t.homeStartNewSupport();
    if (mode == QLatin1String("anytime") || mode == QLatin1String("ask"))
        return t.shellReconnect();
    // A mode this build does not know offers no action rather than a button that does nothing.
    return {};
}

QString WorkspaceViewModel::platformIcon(const QString& platform) {
    if (platform == QLatin1String("android") || platform == QLatin1String("ios"))
        return QStringLiteral("phone");
    if (platform == QLatin1String("web"))
        return QStringLiteral("globe");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("laptop");
    return QStringLiteral("desktop");
}

QVariantList WorkspaceViewModel::recentRows() const {
    QVariantList out;
    if (!ws_)
        return out;
    const bool ar = arabic();
    const auto& t = l10nFor(ar);
    for (const Json& r : ws_->recentConnections()) {
        QVariantMap row;
        row.insert(QStringLiteral("id"), getString(r, "id").value_or(QString()));
        const QString name = getString(r, "name").value_or(QString());
        row.insert(QStringLiteral("title"), name.isEmpty() ? t.homeRemoteDevice() : name);
        row.insert(QStringLiteral("date"), dateLabel(jsonToVariant(r.value("connectedAt", Json())), ar));
        const auto deviceId = getString(r, "deviceId");
        const Json* device = nullptr;
        if (deviceId) {
            for (const Json& d : ws_->devices()) {
                if (getString(d, "id") == deviceId) {
                    device = &d;
                    break;
                }
            }
        }
        row.insert(QStringLiteral("hasDevice"), device != nullptr);
        row.insert(QStringLiteral("icon"),
                   device ? platformIcon(getString(*device, "platform").value_or(QString()))
                          : QStringLiteral("history"));
        row.insert(QStringLiteral("online"), device && getBool(*device, "online") == true);
        QString preview, image;
        if (device) {
            if (const auto thumb = ws_->deviceThumbnail(*deviceId)) {
                preview = t.homeLastPreview(dateLabel(QVariant(thumb->capturedAt), ar));
                image = QStringLiteral("data:image/png;base64,") +
                        QString::fromLatin1(thumb->image.toBase64());
            }
        }
        row.insert(QStringLiteral("preview"), preview);
        row.insert(QStringLiteral("previewImage"), image);
        row.insert(QStringLiteral("action"),
                   recentActionLabel(getString(r, "mode").value_or(QString()), ar));
        row.insert(QStringLiteral("record"), jsonToVariant(r));
        out.append(row);
    }
    return out;
}

bool WorkspaceViewModel::showDevicesShortcut() const {
    return ws_ && ws_->signedIn() && !ws_->devices().empty() && hasDevicesPage();
}

QString WorkspaceViewModel::devicesLine() const {
    if (!showDevicesShortcut())
        return {};
    int online = 0;
    for (const Json& d : ws_->devices()) {
        if (getBool(d, "online") == true)
            ++online;
    }
    return l10nFor(arabic()).homeOnlineCount(online, int(ws_->devices().size()));
}

QString WorkspaceViewModel::guestHint() const {
    const auto& t = l10nFor(arabic());
    if (ws_ && ws_->signedIn())
        return t.homeVerifiedAs(userName());
    return t.homeUnverifiedGuest();
}

void WorkspaceViewModel::openRecentConnection(const QVariantMap& record) {
    const QString mode = record.value(QStringLiteral("mode")).toString();
    if (mode == QLatin1String("code")) {
        forms_->clearCodeAndPasscode();
        emit joinFormRequested();
        notice(l10nFor(arabic()).homeAskHostNewCode());
    } else if (mode == QLatin1String("support")) {
        startSupport();
    } else if (mode == QLatin1String("anytime") || mode == QLatin1String("ask")) {
        reconnect(variantToJson(record));
    }
}

// --- the shell's operations ---

void WorkspaceViewModel::notice(const QString& text) {
    if (life_.ended() || text.isEmpty())
        return;
    emit noticeRequested(errorText(text, arabic()));
}

QCoro::Task<bool> WorkspaceViewModel::action(std::function<QCoro::Task<>()> operation) {
    auto token = life_.token();
    if (!ws_)
        co_return false;
    Workspace* ws = ws_;
    auto running = ws->run(std::move(operation));
    const bool ok = co_await std::move(running);
    if (!token)
        co_return ok;
    if (!ok && ws_->lastError())
        notice(*ws_->lastError());
    co_return ok;
}

QCoro::Task<> WorkspaceViewModel::authDialog(bool registerStep) {
    auto token = life_.token();
    SignInDialogs* dialogs =
        signInDialogs_ ? signInDialogs_ : app_ ? app_->signInDialogs() : nullptr;
    if (signInOpen_ || !dialogs)
        co_return;
    signInOpen_ = true;
    emit changed();
    auto awaited1 = dialogs->authDialog(registerStep);
    co_await std::move(awaited1);
    if (!token)
        co_return;
    signInOpen_ = false;
    rebuild();
}

void WorkspaceViewModel::openAuthDialog(bool registerStep) {
    authDialog(registerStep);
}

QCoro::Task<> WorkspaceViewModel::openDevices() {
    auto token = life_.token();
    if (!ws_)
        co_return;
    if (!ws_->signedIn()) {
        auto awaited2 = authDialog(false);
        co_await std::move(awaited2);
        if (!token)
            co_return;
    }
    if (ws_->signedIn() && !holdsSession())
        setPageIndex(shell_page::kDevices);
}

void WorkspaceViewModel::openDevicesPage() {
    openDevices();
}

QCoro::Task<> WorkspaceViewModel::showWorkspaceTools(std::function<void()> joinAction) {
    auto token = life_.token();
    if (!ws_ || !hasTools())
        co_return;
    auto opener = ShellOpeners::instance().get(QStringLiteral("tools"));
    auto awaited3 = opener(*ws_);
    const QString tool = co_await std::move(awaited3);
    if (!token || tool.isEmpty() || holdsSession())
        co_return;
    ToolContext context;
    context.signedIn = ws_->signedIn();
    context.viewer = ws_->role() == QLatin1String("viewer");
    context.canOpenTeam = ws_->canOpenTeam();
    switch (toolAction(tool, context)) {
    case ToolAction::None:
        break;
    case ToolAction::JoinForm:
        if (joinAction)
            joinAction();
        break;
    case ToolAction::Devices:
        co_await openDevices();
        break;
    case ToolAction::Sessions:
        setPageIndex(shell_page::kSessions);
        break;
    case ToolAction::Workspaces:
        co_await showWorkspaceList();
        break;
    case ToolAction::Team:
        setPageIndex(shell_page::kTeam);
        break;
    case ToolAction::Downloads: {
        const QUrl address(downloadsAddress(ws_->api().base(), arabic()));
        if (!QDesktopServices::openUrl(address) && token)
            notice(l10nFor(arabic()).shellPageCouldNotOpen());
        break;
    }
    case ToolAction::Dialog:
        if (ShellOpeners::instance().has(tool)) {
            auto dialog = ShellOpeners::instance().get(tool);
            auto awaited4 = dialog(*ws_);
            co_await std::move(awaited4);
        }
        break;
    }
}

void WorkspaceViewModel::openTools(const QJSValue& joinAction) {
    QJSValue join = joinAction;
    showWorkspaceTools([join]() mutable {
        if (join.isCallable())
            join.call();
    });
}

void WorkspaceViewModel::showWorkspaces() {
    showWorkspaceList();
}

QCoro::Task<> WorkspaceViewModel::showWorkspaceList() {
    auto token = life_.token();
    if (!ws_ || ws_->busy() || !hasWorkspaceList())
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    auto opener = ShellOpeners::instance().get(QStringLiteral("workspaces"));
    auto awaited5 = opener(*ws_);
    co_await std::move(awaited5);
}

QCoro::Task<> WorkspaceViewModel::signOut() {
    auto token = life_.token();
    if (!ws_)
        co_return;
    if (agent_ && agent_->enabled()) {
        const auto& t = l10nFor(arabic());
        QVariantMap spec{{QStringLiteral("title"), t.shellSignOutQuestion()},
                         {QStringLiteral("message"), t.shellSignOutMessage()},
                         {QStringLiteral("confirmLabel"), t.signOut()},
                         {QStringLiteral("cancelLabel"), t.cancel()},
                         {QStringLiteral("destructive"), true}};
        auto answer = ask(QStringLiteral("confirm"), spec);
        const std::optional<bool> confirmed = co_await answer;
        if (!token || confirmed != true)
            co_return;
    }
    Workspace* ws = ws_;
    std::function<QCoro::Task<>()> leave = [ws]() { return ws->signOut(); };
    auto awaited6 = action(leave);
    co_await std::move(awaited6);
}

void WorkspaceViewModel::requestSignOut() {
    signOut();
}

void WorkspaceViewModel::accountMenu(const QString& value) {
    if (value == QLatin1String("workspaces"))
        showWorkspaceList();
    else if (value == QLatin1String("logout"))
        signOut();
    // Anything else is not a choice of this menu: nothing happens.
}

void WorkspaceViewModel::switchTheme() {
    if (ws_)
        ws_->setDark(!(app_ ? app_->theme().dark : ws_->dark()));
}

void WorkspaceViewModel::switchLanguage() {
    if (ws_)
        ws_->setArabic(!ws_->arabic());
}

// --- launching and closing ---

std::unique_ptr<RemoteSession> WorkspaceViewModel::newSession(bool isHost) {
    if (makeSession_)
        return makeSession_(isHost);
    return std::make_unique<RemoteSession>(ws_->api(), isHost, RemoteSession::Options{},
                                           ws_->clock());
}

void WorkspaceViewModel::discard(std::unique_ptr<RemoteSession> session) {
    if (!session)
        return;
    session->dispose();
    session.release()->deleteLater();
}

void WorkspaceViewModel::hold(std::unique_ptr<RemoteSession> session) {
    ++heldGeneration_;
    session_ = std::move(session);
    shellView_ = new RemoteSessionShellView(*session_);
    shellView_->setParent(session_.get());
    rebuild();
}

void WorkspaceViewModel::releaseHeld() {
    ++heldGeneration_;
    agentClose_.cancel();
    QObject::disconnect(agentSessionListener_);
    shellView_ = nullptr;
    HostShell::instance().attach(nullptr);
    if (session_)
        discard(std::move(session_));
    if (agentSession_) {
        agentSession_->dispose();
        agentSession_.release()->deleteLater();
    }
}

QCoro::Task<> WorkspaceViewModel::launch(bool isHost,
                                         std::function<QCoro::Task<>(RemoteSession&)> start,
                                         std::function<void()> onSuccess) {
    auto token = life_.token();
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    std::unique_ptr<RemoteSession> fresh = newSession(isHost);
    RemoteSession* raw = fresh.get();
    std::function<QCoro::Task<>()> operation = [raw, start]() { return start(*raw); };
    Workspace* ws = ws_;
    auto awaited7 = ws->run(operation);
    const bool ok = co_await std::move(awaited7);
    if (!token) {
        discard(std::move(fresh));
        co_return;
    }
    if (ok && !holdsSession()) {
        if (onSuccess)
            onSuccess();
        hold(std::move(fresh));
        co_return;
    }
    // A refused or failed start leaves nothing behind: the half-made session is disposed.
    discard(std::move(fresh));
    if (ws_->lastError())
        notice(*ws_->lastError());
}

QCoro::Task<> WorkspaceViewModel::startHost() {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    if (!ws_->deviceId()) {
        notice(l10nFor(arabic()).launchViewersCantShare());
        co_return;
    }
    const QString device = *ws_->deviceId();
    // The start is built in named locals: this compiler destroys a lambda inside an awaited
    // expression twice.
    std::function<QCoro::Task<>(RemoteSession&)> start = [device](RemoteSession& s) {
        return s.startHost(device);
    };
    std::function<void()> onSuccess;
    auto awaited8 = launch(true, start, onSuccess);
    co_await std::move(awaited8);
}

QCoro::Task<> WorkspaceViewModel::joinSession() {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    const QString account = accountName().value_or(QString());
    const QString refused = l10nFor(arabic()).launchEnterCodePasscodeName();
    if (!forms_->validateConnect(account)) {
        notice(refused);
        co_return;
    }
    QString name = forms_->guest().trimmed();
    if (name.isEmpty())
        name = account;
    const QString code = cleanCode(forms_->code());
    const QString passcode = forms_->passcode();
    if (code.isEmpty() || !validPasscode(passcode) || name.isEmpty()) {
        notice(refused);
        co_return;
    }
    HomeForms* forms = forms_.get();
    std::function<QCoro::Task<>(RemoteSession&)> start = [code, passcode, name](RemoteSession& s) {
        return s.join(code, passcode, name);
    };
    std::function<void()> onSuccess = [forms]() { forms->setPasscode(QString()); };
    auto awaited9 = launch(false, start, onSuccess);
    co_await std::move(awaited9);
}

QCoro::Task<> WorkspaceViewModel::getHelp(bool validate) {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    if (validate && !forms_->validateHelp())
        co_return;
    QString name = forms_->helpName().trimmed();
    if (name.isEmpty())
        name = accountName().value_or(l10nFor(arabic()).launchGuest());
    QString code = forms_->helpCode();
    code.remove(QLatin1Char(' '));
    HomeForms* forms = forms_.get();
    std::function<QCoro::Task<>(RemoteSession&)> start = [code, name](RemoteSession& s) {
        return s.claimSupport(code, name);
    };
    std::function<void()> onSuccess = [forms]() { forms->setHelpCode(QString()); };
    auto awaited10 = launch(true, start, onSuccess);
    co_await std::move(awaited10);
}

QCoro::Task<> WorkspaceViewModel::startSupport() {
    auto token = life_.token();
    if (!ws_)
        co_return;
    if (!ws_->signedIn()) {
        auto awaited11 = authDialog(false);
        co_await std::move(awaited11);
        if (!token || !ws_->signedIn())
            co_return;
    }
    if (ws_->needsOnboarding()) {
        pendingSupport_ = true;
        co_return;
    }
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    if (!ws_->deviceId()) {
        notice(l10nFor(arabic()).launchViewersCantHelp());
        co_return;
    }
    const QString device = *ws_->deviceId();
    std::function<QCoro::Task<>(RemoteSession&)> start = [device](RemoteSession& s) {
        return s.startSupport(device);
    };
    std::function<void()> onSuccess;
    auto awaited12 = launch(false, start, onSuccess);
    co_await std::move(awaited12);
}

void WorkspaceViewModel::reconnectTo(const QVariantMap& recentConnection) {
    reconnect(variantToJson(recentConnection));
}

QCoro::Task<> WorkspaceViewModel::reconnect(Json connection) {
    if (!ws_)
        co_return;
    if (holdsSession()) {
        notice(l10nFor(arabic()).launchEndCurrentFirst());
        co_return;
    }
    // The whole reconnection is one operation: the busy line shows and a failure is a notice.
    std::function<QCoro::Task<>()> operation = [this, connection]() {
        return reconnectSteps(connection);
    };
    auto awaited13 = action(operation);
    co_await std::move(awaited13);
}

QCoro::Task<> WorkspaceViewModel::reconnectSteps(Json connection) {
    auto token = life_.token();
    Workspace* ws = ws_;
    // 1. What the reconnection started in; a change of any of them cancels it.
    const std::optional<QString> userId = ws->userId();
    const std::optional<QString> workspaceHeader = ws->api().workspaceId();
    const QString server = ws->api().base();
    const QString device = getString(connection, "deviceId").value_or(QString());
    const QString id = getString(connection, "id").value_or(QString());
    const bool anytime = getString(connection, "mode") == QStringLiteral("anytime");
    const bool arabicNow = arabic();
    std::function<bool()> cancelled = [this, token, ws, userId, workspaceHeader, server]() {
        return !token || holdsSession() || ws->switching() || ws->api().base() != server ||
               ws->api().workspaceId() != workspaceHeader || ws->userId() != userId;
    };
    // 3. Anytime access asks the local identity first.
    if (anytime) {
        auto confirm = AppLock::instance().confirm(l10nFor(arabicNow).launchConfirmConnect());
        const bool confirmed = co_await confirm;
        if (!confirmed)
            co_return;
    }
    if (cancelled())
        co_return;
    // 5. The session still open on the server for this device is ended first.
    for (const Json& open : ws->openViewerSessions()) {
        if (getString(open, "id") == id && getString(open, "device") == device) {
            auto awaited14 = ws->endPreviousViewerSession(id);
            co_await std::move(awaited14);
            if (cancelled())
                co_return;
            break;
        }
    }
    std::unique_ptr<RemoteSession> fresh;
    if (anytime) {
        std::function<void()> onRecovering = [this, token, arabicNow]() {
            if (token)
                notice(l10nFor(arabicNow).launchReconnecting());
        };
        auto connect = connectUnattended(ws->api(), device, cancelled, onRecovering, ws->clock());
        fresh = co_await std::move(connect);
        if (!fresh)
            co_return;
    } else {
        if (token)
            notice(l10nFor(arabicNow).launchAskedWaiting(getString(connection, "name").value_or(
                QString())));
        const auto& t = l10nFor(arabicNow);
        std::optional<QString> refusal;
        try {
            auto asking = askToShare(ws->api(), device, cancelled, ws->clock());
            fresh = co_await std::move(asking);
        } catch (const ShareAskDeclined&) {
            refusal = t.launchHostDeclined();
        } catch (const ShareAskExpired&) {
            refusal = t.launchHostNoReply();
        }
        if (refusal)
            throw ApiException(*refusal, 409);
    }
    // 8. Still wanted: the shell holds it; otherwise it is ended and disposed.
    if (cancelled()) {
        co_await fresh->end();
        discard(std::move(fresh));
        co_return;
    }
    RemoteSession* raw = fresh.get();
    hold(std::move(fresh));
    auto* watched = new RemoteViewerSession(raw, raw);
    ws->watchDeviceThumbnail(device, watched);
}

void WorkspaceViewModel::takeSession(std::unique_ptr<RemoteSession> session) {
    if (!session)
        return;
    if (life_.ended() || holdsSession()) {
        discard(std::move(session));
        return;
    }
    hold(std::move(session));
}

void WorkspaceViewModel::takeInboxSession(std::unique_ptr<RemoteSession> session) {
    if (!session)
        return;
    if (life_.ended() || holdsSession() || (ws_ && ws_->switching())) {
        discard(std::move(session));
        return;
    }
    hold(std::move(session));
}

void WorkspaceViewModel::takeAgentSession(std::unique_ptr<UnattendedHostSession> session) {
    if (!session)
        return;
    if (life_.ended() || holdsSession() || (ws_ && ws_->switching())) {
        session->dispose();
        session.release()->deleteLater();
        return;
    }
    ++heldGeneration_;
    agentSession_ = std::move(session);
    if (RemoteSession* remote = agentSession_->remoteSession()) {
        shellView_ = new RemoteSessionShellView(*remote);
        shellView_->setParent(remote);
        HostShell::instance().attach(shellView_);
    }
    agentSessionListener_ = connect(agentSession_.get(), &UnattendedHostSession::changed, this,
                                    [this]() { watchAgentSession(); });
    rebuild();
    watchAgentSession();
}

void WorkspaceViewModel::watchAgentSession() {
    // An anytime-access session closes by itself once it ended, unless a recording runs or waits.
    if (!agentSession_ || !agentSession_->terminal() || agentClose_.isActive())
        return;
    if (RemoteSession* remote = agentSession_->remoteSession()) {
        if (remote->recording() || remote->hasRecordedBytes())
            return;
    }
    const quint64 generation = heldGeneration_;
    auto token = life_.token();
    agentClose_ = ws_->clock().singleShot(0, [this, token, generation]() {
        if (token && generation == heldGeneration_ && agentSession_)
            closeSession();
    });
}

QCoro::Task<> WorkspaceViewModel::closeSession() {
    auto token = life_.token();
    if (!holdsSession())
        co_return;
    const quint64 generation = heldGeneration_;
    QPointer<RemoteSession> remote = session();
    // 2. End (an ended session changes nothing).
    try {
        if (agentSession_) {
            auto ending = agentSession_->end();
            co_await std::move(ending);
        } else if (remote) {
            co_await remote->end();
        }
    } catch (...) {
        // Ending reaches a terminal local state even when the server was not told.
    }
    if (!token || generation != heldGeneration_)
        co_return;
    const auto& t = l10nFor(arabic());
    // 4. A finished recording that was not saved.
    if (remote && remote->hasRecordedBytes()) {
        QVariantMap spec{{QStringLiteral("title"), t.launchKeepRecording()},
                         {QStringLiteral("message"), t.launchSaveOrDiscard()},
                         {QStringLiteral("cancelLabel"), t.launchGoBack()},
                         {QStringLiteral("confirmLabel"), t.launchDiscardAndClose()},
                         {QStringLiteral("destructive"), true}};
        auto answer = ask(QStringLiteral("recording"), spec);
        const std::optional<bool> discardIt = co_await answer;
        if (!token || generation != heldGeneration_ || discardIt != true)
            co_return;
    }
    // Received files that wait to be saved would be lost with the session: ask first.
    if (remote) {
        QStringList waiting;
        for (const auto& transfer : remote->transfers()) {
            if (transfer && transfer->incoming &&
                transfer->state == transfer_state::kReadyToSave)
                waiting.append(transfer->name);
        }
        if (!waiting.isEmpty()) {
            QVariantMap spec{
                {QStringLiteral("title"), t.launchSaveReceivedFiles()},
                {QStringLiteral("message"),
                 t.launchReceivedFilesLost(waiting.join(arabic() ? QStringLiteral("، ")
                                                                 : QStringLiteral(", ")))},
                {QStringLiteral("names"), waiting},
                {QStringLiteral("cancelLabel"), t.launchGoBack()},
                {QStringLiteral("confirmLabel"), t.launchDiscardAndClose()},
                {QStringLiteral("destructive"), true}};
            auto answer = ask(QStringLiteral("files"), spec);
            const std::optional<bool> discardThem = co_await answer;
            if (!token || generation != heldGeneration_ || discardThem != true)
                co_return;
        }
    }
    // 5. Leave the full screen the session screen asked for.
    if (appFullscreen_) {
        try {
            auto awaited15 = app::setAppFullscreen(false);
            co_await std::move(awaited15);
        } catch (...) {
        }
        if (!token)
            co_return;
        appFullscreen_ = false;
    }
    // 6. The pages return.
    if (generation != heldGeneration_)
        co_return;
    releaseHeld();
    rebuild();
    if (ws_->signedIn()) {
        auto refreshing = ws_->refresh();
        Q_UNUSED(refreshing);
    }
}

QCoro::Task<> WorkspaceViewModel::backFromSession() {
    auto token = life_.token();
    if (!holdsSession())
        co_return;
    // 1. An open control of the screen closes first.
    if (sessionView_ && sessionView_->dismissControls())
        co_return;
    RemoteSession* remote = session();
    const bool terminal = agentSession_ ? agentSession_->terminal() : remote->terminal();
    // 2. An ended session closes.
    if (terminal) {
        co_await closeSession();
        co_return;
    }
    if (!remote)
        co_return;
    // 3. A pending consent is declined.
    if (remote->consentPending()) {
        remote->respondConsent(false);
        co_return;
    }
    // 4. Ask in a sheet.
    const auto& t = l10nFor(arabic());
    const bool sharing = remote->isHost() && remote->renderer() && remote->renderer()->srcObject();
    QVariantMap spec{
        {QStringLiteral("title"),
         sharing ? t.launchStopSharingQuestion() : t.launchEndThisSession()},
        {QStringLiteral("message"), sharing            ? t.launchNoLongerSeeYours()
                                    : remote->isHost() ? t.launchToldEnded()
                                                       : t.launchStopSeeing()},
        {QStringLiteral("confirmLabel"), sharing ? t.launchStopSharing() : t.endSession()},
        {QStringLiteral("cancelLabel"), t.launchStayInSession()},
        {QStringLiteral("destructive"), true}};
    const quint64 generation = heldGeneration_;
    QPointer<RemoteSession> asked = remote;
    auto answer = ask(QStringLiteral("sheet"), spec);
    const std::optional<bool> endIt = co_await answer;
    if (!token || endIt != true || generation != heldGeneration_ || !asked)
        co_return;
    try {
        co_await asked->end();
    } catch (...) {
    }
}

bool WorkspaceViewModel::back() {
    if (!ws_ || fill_ == kLoading || fill_ == kOnboarding)
        return false;
    if (holdsSession()) {
        backFromSession();
        return true;
    }
    if (pageIndex() != shell_page::kHome) {
        setPageIndex(shell_page::kHome);
        return true;
    }
    return false;
}

void WorkspaceViewModel::bindSessionView(SessionViewState* state) {
    sessionView_ = state;
    if (!state || !ws_)
        return;
    auto token = life_.token();
    Workspace* ws = ws_;
    SessionViewState::Inputs in;
    in.onClose = [this, token]() -> QCoro::Task<> {
        // The lambda only forwards; the close step keeps its own token.
        return token ? closeSession() : nothing();
    };
    in.onFullscreen = [this, token](bool on) {
        if (token)
            setAppFullscreen(on);
    };
    in.appFullscreen = appFullscreen_;
    in.touchpadMode = ws->touchpadMode();
    in.setTouchpadMode = [ws](bool on) { ws->setTouchpadMode(on); };
    in.fillPortrait = ws->fillPortrait();
    in.fillLandscape = ws->fillLandscape();
    in.setSessionFit = [ws](bool landscape, bool fill) { ws->setSessionFit(landscape, fill); };
    in.autoRemoteKeyboard = ws->autoRemoteKeyboard();
    in.setAutoRemoteKeyboard = [ws](bool on) { ws->setAutoRemoteKeyboard(on); };
    state->setInputs(std::move(in));
}

void WorkspaceViewModel::setAppFullscreen(bool on) {
    appFullscreen_ = on;
    if (sessionView_)
        sessionView_->setAppFullscreen(on);
    rebuild();
}

// --- host services ---

bool WorkspaceViewModel::busyForServices() const {
    return holdsSession() || (ws_ && ws_->switching());
}

std::unique_ptr<UnattendedAgent> WorkspaceViewModel::newAgent(const QString& deviceId) {
    auto token = life_.token();
    std::function<bool()> busy = [this, token]() { return !token || busyForServices(); };
    std::function<void(std::unique_ptr<UnattendedHostSession>)> handOver =
        [this, token](std::unique_ptr<UnattendedHostSession> s) {
            if (!token) {
                if (s) {
                    s->dispose();
                    s.release()->deleteLater();
                }
                return;
            }
            takeAgentSession(std::move(s));
        };
    if (makeAgent_)
        return makeAgent_(deviceId, busy, handOver, ws_->api().base());
    UnattendedAgent::Dependencies deps;
    deps.clock = &ws_->clock();
    deps.preferences = &ws_->preferences();
    return std::make_unique<UnattendedAgent>(deviceId, busy, handOver, ws_->api().base(),
                                             std::move(deps));
}

void WorkspaceViewModel::syncHostAgent() {
    if (!ws_)
        return;
    const bool due = ws_->initialized() && ws_->signedIn() &&
                     ws_->role() != QLatin1String("viewer") && ws_->deviceId().has_value();
    const std::optional<QString> wanted =
        due ? std::optional<QString>(ws_->api().base() + QLatin1Char(':') + *ws_->deviceId())
            : std::nullopt;
    if (wanted == agentKey_)
        return;
    if (agent_) {
        agent_->dispose();
        agent_.reset();
    }
    agentKey_ = wanted;
    if (!due)
        return;
    agent_ = newAgent(*ws_->deviceId());
    auto starting = agent_->initialize();
    Q_UNUSED(starting);
}

void WorkspaceViewModel::syncShareAsks() {
    if (!ws_)
        return;
    const bool due = ws_->initialized() && ws_->signedIn() && ws_->deviceId().has_value();
    const std::optional<QString> wanted =
        due ? std::optional<QString>(ws_->api().base() + QLatin1Char(':') + *ws_->deviceId())
            : std::nullopt;
    if (wanted == inboxKey_)
        return;
    if (inbox_) {
        inbox_->dispose();
        inbox_.reset();
    }
    inboxKey_ = wanted;
    if (!due)
        return;
    auto token = life_.token();
    Workspace* ws = ws_;
    ShareAskInbox::AskDialog dialog = [this, token](QVariantMap event, Future<void> closed) {
        return token ? askToShareDialog(std::move(event), std::move(closed)) : noAnswer();
    };
    inbox_ = std::make_unique<ShareAskInbox>(
        ShareAskWorkspace::of(*ws), [ws]() { return ShareAskWords::of(ws->arabic()); }, dialog,
        [this, token]() { return !token || busyForServices(); },
        [this, token](QString text) {
            if (token)
                notice(text);
        },
        [this, token](std::unique_ptr<RemoteSession> s) {
            if (!token) {
                discard(std::move(s));
                return;
            }
            takeInboxSession(std::move(s));
        },
        ws->clock());
    inbox_->start();
}

QCoro::Task<std::optional<bool>> WorkspaceViewModel::askToShareDialog(QVariantMap event,
                                                                      Future<void> closed) {
    auto token = life_.token();
    if (!token)
        co_return std::nullopt;
    const auto& t = l10nFor(arabic());
    QVariantMap spec{{QStringLiteral("title"), event.value(QStringLiteral("title"))},
                     {QStringLiteral("message"), event.value(QStringLiteral("body"))},
                     {QStringLiteral("cancelLabel"), t.shellDecline()},
                     {QStringLiteral("confirmLabel"), t.shellAllow()},
                     {QStringLiteral("destructive"), false}};
    const int id = nextDialog_;
    auto answer = ask(QStringLiteral("shareAsk"), spec);
    // Answered elsewhere, closed by the server or the inbox disposed: the dialog goes away.
    closed.then([this, token, id]() {
        if (token)
            withdraw(id);
    });
    const std::optional<bool> chosen = co_await answer;
    co_return chosen;
}

// --- questions on screen ---

Future<std::optional<bool>> WorkspaceViewModel::ask(const QString& kind, QVariantMap spec) {
    const int id = nextDialog_++;
    Promise<std::optional<bool>> promise;
    auto future = promise.future();
    dialogs_.insert(id, std::move(promise));
    emit dialogRequested(id, kind, spec);
    return future;
}

void WorkspaceViewModel::answerDialog(int id, const QVariant& answer) {
    auto it = dialogs_.find(id);
    if (it == dialogs_.end())
        return;
    Promise<std::optional<bool>> promise = std::move(it.value());
    dialogs_.erase(it);
    std::optional<bool> value;
    if (answer.isValid() && !answer.isNull())
        value = answer.toBool();
    promise.resolve(value);
}

void WorkspaceViewModel::withdraw(int id) {
    auto it = dialogs_.find(id);
    if (it == dialogs_.end())
        return;
    Promise<std::optional<bool>> promise = std::move(it.value());
    dialogs_.erase(it);
    emit dialogWithdrawn(id);
    promise.resolve(std::optional<bool>());
}

}  // namespace kelvo::app
