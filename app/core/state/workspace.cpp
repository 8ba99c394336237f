// The facade: start-up and restore, the long operations of the screens, disposal, and the public
// face of every part.
#include "app/core/state/workspace.h"

#include <QHostInfo>
#include <QLocale>

#include "app/core/api/api.h"
#include "app/core/native/secure_vault.h"
#include "app/core/state/device_registration.h"
#include "app/core/state/preferences.h"
#include "app/core/state/presence_socket.h"
#include "app/core/state/workspace_lists.h"
#include "app/core/state/workspace_presence.h"
#include "app/core/state/workspace_settings.h"
#include "app/core/state/workspace_sign_in.h"
#include "app/core/state/workspace_thumbnails.h"
#include "app/network/wake_on_lan.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

bool systemLocaleIsArabic() {
    // QLocale maps deprecated language codes to their current form.
    return QLocale::system().language() == QLocale::Arabic;
}

}  // namespace

// Builds the context first, then the parts that take a reference to it, and fills in the context's
// pointers to the parts last. A part's constructor therefore must not reach for another part
// through the context. Dependencies that were left out get a default here, apart from the
// messenger, which is passed on as it is.
Workspace::Workspace(Dependencies deps, QObject* parent) : Observable(parent) {
    Clock& clock = deps.clock ? *deps.clock : Clock::system();
    ctx_ = std::make_unique<WorkspaceContext>(
        clock, deps.messenger,
        deps.preferences ? std::move(deps.preferences) : std::make_shared<SettingsPreferences>(),
        deps.vault ? std::move(deps.vault) : std::make_shared<MemorySecureVault>(), *this);
    // Until the stored settings are read the language follows the system, so the first frame
    // already speaks it.
    settings_ = std::make_unique<WorkspaceSettings>(
        *ctx_, deps.systemLocaleArabic.value_or(systemLocaleIsArabic()));
    signIn_ = std::make_unique<WorkspaceSignIn>(*ctx_);
    lists_ = std::make_unique<WorkspaceLists>(*ctx_);
    // The host name and hardware address are handed over as functions, not as results, so nothing
    // is looked up here; the registration part asks when it needs them.
    registration_ = std::make_unique<DeviceRegistration>(
        *ctx_, deps.localHostName ? std::move(deps.localHostName) : std::function<QString()>([] {
            return QHostInfo::localHostName();
        }),
        deps.localMacAddress
            ? std::move(deps.localMacAddress)
            : std::function<std::optional<QString>()>([] { return app::localMacAddress(); }));
    presence_ = std::make_unique<WorkspacePresence>(
        *ctx_,
        deps.sendWakePacket
            ? std::move(deps.sendWakePacket)
            : std::function<QCoro::Task<bool>(QString)>([clk = &clock](QString mac) {
                  return app::sendWakePacket(std::move(mac), *clk);
              }),
        [this](const QVariantMap& message) { emit presenceEvents(message); });
    thumbnails_ = std::make_unique<WorkspaceThumbnails>(*ctx_);
    // These pointers do not own anything; the unique_ptr members of the workspace do. They let one
    // part call another, so a new part has to be entered here as well as built above.
    ctx_->settings = settings_.get();
    ctx_->signIn = signIn_.get();
    ctx_->lists = lists_.get();
    ctx_->registration = registration_.get();
    ctx_->presence = presence_.get();
    ctx_->thumbnails = thumbnails_.get();
}

Workspace::~Workspace() {
    // The lifetime ends before presence is disposed, the same order PresenceSocket keeps in its
    // own destructor, so that work woken by the disposal can see that the workspace is ending.
    ctx_->endLifetime();
    presence_->dispose();
}

// --- the parts' public face -----------------------------------------------------------------

Api& Workspace::api() const {
    return ctx_->api();
}
const std::optional<QString>& Workspace::deviceId() const {
    return registration_->deviceId();
}
const std::vector<Json>& Workspace::devices() const {
    return lists_->devices();
}
const std::vector<Json>& Workspace::sessions() const {
    return lists_->sessions();
}
const std::vector<Json>& Workspace::members() const {
    return lists_->members();
}
const std::vector<Json>& Workspace::auditEvents() const {
    return lists_->auditEvents();
}
const std::vector<Json>& Workspace::recentConnections() const {
    return lists_->recentConnections();
}
const std::optional<Json>& Workspace::pendingAuthentication() const {
    return signIn_->pendingAuthentication();
}
const Json& Workspace::authOptions() const {
    return signIn_->authOptions();
}
bool Workspace::arabic() const {
    return settings_->arabic();
}
bool Workspace::dark() const {
    return settings_->dark();
}
bool Workspace::followSystemTheme() const {
    return settings_->followSystemTheme();
}
bool Workspace::touchpadMode() const {
    return settings_->touchpadMode();
}
// None stays distinct from false, so a caller can tell a fit that was not chosen from one that was
// turned off.
std::optional<bool> Workspace::fillPortrait() const {
    return settings_->fillPortrait();
}
std::optional<bool> Workspace::fillLandscape() const {
    return settings_->fillLandscape();
}
bool Workspace::autoRemoteKeyboard() const {
    return settings_->autoRemoteKeyboard();
}
int Workspace::pageIndex() const {
    return lists_->pageIndex();
}
void Workspace::setPageIndex(int index) {
    lists_->setPageIndex(index);
}
bool Workspace::twoStepNoticeDismissed() const {
    return lists_->twoStepNoticeDismissed();
}
void Workspace::setTwoStepNoticeDismissed(bool dismissed) {
    lists_->setTwoStepNoticeDismissed(dismissed);
}
std::optional<qint64> Workspace::twoStepDueAtMs() const {
    return lists_->twoStepDueAtMs();
}
std::optional<QDateTime> Workspace::twoStepDueAt() const {
    return lists_->twoStepDueAt();
}
bool Workspace::switching() const {
    return lists_->switching();
}
bool Workspace::needsOnboarding() const {
    return signIn_->needsOnboarding();
}
QString Workspace::locale() const {
    return settings_->locale();
}
QVariant Workspace::userValue() const {
    // Gives an invalid QVariant when there is no user, so callers can test for that instead of
    // receiving an empty map.
    return user() ? jsonToVariant(*user()) : QVariant();
}
QVariant Workspace::pendingAuthenticationValue() const {
    const auto& pending = pendingAuthentication();
    return pending ? jsonToVariant(*pending) : QVariant();
}
Clock& Workspace::clock() const {
    return ctx_->clock();
}
BinaryMessenger* Workspace::messenger() const {
    return ctx_->messenger();
}
Preferences& Workspace::preferences() const {
    return ctx_->preferences();
}
SecureVault& Workspace::vault() const {
    return ctx_->vault();
}

QString Workspace::signedOutKey(const QString& server) {
    return WorkspaceContext::signedOutKey(server);
}
QString Workspace::tokenKey(const QString& server) {
    return WorkspaceContext::tokenKey(server);
}
QString Workspace::workspaceKey(const QString& server, const QString& userId) {
    return WorkspaceContext::workspaceKey(server, userId);
}
QString Workspace::deviceKey(const QString& server, const QString& userId) {
    return WorkspaceContext::deviceKey(server, userId);
}

// Settings.
std::optional<QString> Workspace::acceptedServerAddress(const QString& text) {
    return WorkspaceSettings::acceptedServerAddress(text);
}
QCoro::Task<> Workspace::settings(SettingsChange change) {
    // The fields are passed by position, so their order must match the change type of
    // WorkspaceSettings. Two fields of the same type swapped here would still compile.
    return settings_->change({change.arabic, change.dark, change.followSystem, change.server});
}
void Workspace::setArabic(bool arabic) {
    settings_->setArabic(arabic);
}
void Workspace::setDark(bool dark) {
    settings_->setDark(dark);
}
void Workspace::setFollowSystemTheme() {
    settings_->setFollowSystemTheme();
}
void Workspace::setTouchpadMode(bool on) {
    settings_->setTouchpadMode(on);
}
void Workspace::setSessionFit(bool landscape, bool fill) {
    settings_->setSessionFit(landscape, fill);
}
void Workspace::setAutoRemoteKeyboard(bool on) {
    settings_->setAutoRemoteKeyboard(on);
}

// Sign-in and account flows.
QCoro::Task<> Workspace::signIn(SignInRequest request) {
    // Passed by position as email, password, name and invitation. Keep this order in step with the
    // request type of WorkspaceSignIn, because a mix-up of texts would go unnoticed by the
    // compiler.
    return signIn_->signIn({std::move(request.email), std::move(request.password),
                            std::move(request.name), std::move(request.invitation)});
}
QCoro::Task<> Workspace::verifyAuthenticator(QString code) {
    // Like its neighbours this returns the part's task directly and is no coroutine itself, so no
    // second frame sits between the caller and the work.
    return signIn_->verifyAuthenticator(std::move(code));
}
QCoro::Task<> Workspace::verifyEmail(QString code) {
    return signIn_->verifyEmail(std::move(code));
}
QCoro::Task<> Workspace::resendCode() {
    return signIn_->resendCode();
}
QCoro::Task<> Workspace::forgotPassword(QString email) {
    return signIn_->forgotPassword(std::move(email));
}
QCoro::Task<> Workspace::resetPassword(QString code, QString password) {
    return signIn_->resetPassword(std::move(code), std::move(password));
}
QCoro::Task<Json> Workspace::startProvider(QString provider, QString invitation) {
    return signIn_->startProvider(std::move(provider), std::move(invitation));
}
QCoro::Task<bool> Workspace::pollProvider(Json request) {
    return signIn_->pollProvider(std::move(request));
}
QCoro::Task<> Workspace::cancelProvider(Json request) {
    return signIn_->cancelProvider(std::move(request));
}
QCoro::Task<> Workspace::loadAuthOptions() {
    return signIn_->loadAuthOptions();
}
void Workspace::cancelEnrollment() {
    signIn_->cancelEnrollment();
}
void Workspace::dropPendingAuthentication() {
    signIn_->dropPendingAuthentication();
}
QCoro::Task<> Workspace::signOut(bool alreadyRevoked) {
    return signIn_->signOut(alreadyRevoked);
}
QCoro::Task<> Workspace::completeOnboarding(OnboardingDetails details) {
    // Also matched by position: the device name comes first, then the person's name, then the
    // workspace.
    return signIn_->completeOnboarding(
        {std::move(details.deviceName), std::move(details.name), std::move(details.workspace)});
}
QCoro::Task<> Workspace::acceptAuthentication(Json answer) {
    return signIn_->acceptAuthentication(std::move(answer));
}

// Workspaces, lists and permissions.
QCoro::Task<> Workspace::refresh() {
    return lists_->refresh();
}
QCoro::Task<> Workspace::switchWorkspace(QString id) {
    return lists_->switchWorkspace(std::move(id));
}
QCoro::Task<std::vector<Json>> Workspace::loadWorkspaces() {
    return lists_->loadWorkspaces();
}
QCoro::Task<Json> Workspace::acceptWorkspaceInvite(QString code) {
    return lists_->acceptWorkspaceInvite(std::move(code));
}
QString Workspace::teamName() const {
    return lists_->teamName();
}
QString Workspace::role() const {
    // The role comes from the shared context, while the permission questions below go to the lists
    // part.
    return ctx_->role();
}
bool Workspace::workspaceAdministrator() const {
    return lists_->workspaceAdministrator();
}
bool Workspace::canReadTeam() const {
    return lists_->canReadTeam();
}
bool Workspace::canInviteTeam() const {
    return lists_->canInviteTeam();
}
bool Workspace::canReadAudit() const {
    return lists_->canReadAudit();
}
bool Workspace::canExportAudit() const {
    return lists_->canExportAudit();
}
bool Workspace::canReadIdentity() const {
    return lists_->canReadIdentity();
}
bool Workspace::canManageSessions() const {
    return lists_->canManageSessions();
}
bool Workspace::canOpenTeam() const {
    return lists_->canOpenTeam();
}

// This device.
QCoro::Task<> Workspace::enroll() {
    return registration_->enroll();
}
QString Workspace::defaultDeviceName() const {
    return registration_->defaultDeviceName();
}
QCoro::Task<> Workspace::updateDevice(QString id, Json body) {
    return registration_->updateDevice(std::move(id), std::move(body));
}
QCoro::Task<Workspace::WakeAnswer> Workspace::wakeDevice(QString id) {
    // This one has to wait, because the part's answer is turned into the public WakeAnswer. After
    // the wait it reads only the local answer and no member of the workspace.
    const auto answer = co_await registration_->wakeDevice(std::move(id));
    co_return WakeAnswer{answer.confirmed, answer.relay};
}
std::optional<bool> Workspace::wakeEnabled() const {
    return registration_->wakeEnabled();
}
std::optional<bool> Workspace::wakeRelay() const {
    return registration_->wakeRelay();
}
bool Workspace::wakeRelayEnabled() const {
    return registration_->wakeRelayEnabled();
}
QCoro::Task<bool> Workspace::setWakeEnabled(bool on) {
    return registration_->setWakeEnabled(on);
}
QCoro::Task<> Workspace::setWakeRelayEnabled(bool on) {
    return registration_->setWakeRelayEnabled(on);
}

// Presence.
void Workspace::resumePresence() {
    presence_->resume();
}
bool Workspace::presenceOpen() const {
    return presence_->isOpen();
}
PresenceSocket& Workspace::presence() const {
    return presence_->socket();
}

// Viewer sessions and thumbnails.
std::vector<Json> Workspace::openViewerSessions() const {
    return thumbnails_->openViewerSessions();
}
QCoro::Task<> Workspace::endPreviousViewerSession(QString id) {
    return thumbnails_->endPreviousViewerSession(std::move(id));
}
DeviceThumbnails& Workspace::thumbnails() {
    return thumbnails_->cache();
}
std::optional<DeviceThumbnail> Workspace::deviceThumbnail(const QString& deviceId) const {
    return thumbnails_->deviceThumbnail(deviceId);
}
std::optional<QString> Workspace::thumbnailKey(const QString& deviceId) const {
    return thumbnails_->thumbnailKey(deviceId);
}
void Workspace::watchDeviceThumbnail(const QString& deviceId, ViewerSession* session) {
    thumbnails_->watchDeviceThumbnail(deviceId, session);
}
void Workspace::setApplicationActive(bool active) {
    thumbnails_->setApplicationActive(active);
}

// --- start-up -------------------------------------------------------------------------------

QCoro::Task<> Workspace::initialize() {
    // Start-up runs once. The first call starts it, and calls made during or after it wait on the
    // same future, so a late caller continues at once when the run is done.
    if (!initRun_) {
        Promise<void> done;
        // Stored before runInitialize is called, since that coroutine runs straight away up to its
        // first wait; a call to initialize from within it then finds the run and does not start a
        // second one.
        initRun_ = done.future();
        runInitialize(done);
    }
    // A copy of the future is awaited, so the wait does not depend on the member still being there
    // when it resumes.
    Future<void> run = *initRun_;
    co_await run;
}

QCoro::Task<> Workspace::runInitialize(Promise<void> done) {
    const auto stamp = ctx_->stamp();
    Api& api = ctx_->api();
    Preferences& prefs = ctx_->preferences();
    thumbnails_->load();
    // The settings are loaded before the base address is read, because that address selects both
    // the signed-out flag and the token looked up below.
    const bool storedServerUsable = settings_->load();

    const QString base = api.base();
    // A flag that is missing or is no boolean counts as false, so the vault is asked. Only a
    // stored true, or a stored server that cannot be used, skips the lookup.
    if (storedServerUsable &&
        !prefs.boolValue(WorkspaceContext::signedOutKey(base)).value_or(false)) {
        std::optional<QString> token;
        try {
            token = co_await ctx_->vault().read(WorkspaceContext::tokenKey(base));
        } catch (...) {
            token.reset();  // an unreadable vault starts signed out, without a banner
        }
        // The workspace may have ended during the vault read, and api and prefs are references
        // into its context, so this check comes before either is used again.
        if (!stamp.current(Scope::Alive))
            co_return;
        // An empty vault item is treated like a missing one and leaves the api without a token.
        if (token && !token->isEmpty())
            api.setToken(*token);
    }
    if (api.token()) {
        co_await restoreAtStartup();
        if (!stamp.current(Scope::Alive))
            co_return;
    }
    // No wait of our own here: a frame left suspended on a timer when the process ends would
    // never be freed.
    initialized_ = true;
    // Sent after initialized_ is set, so listeners that ask during this call already see start-up
    // as finished.
    notify();
    // A listener may have ended the workspace; the waiters resume last, inside resolve().
    if (!stamp.current(Scope::Alive))
        co_return;
    // Started but not awaited: those waiting for start-up are not held up by the answer.
    signIn_->loadAuthOptions();
    done.resolve();
}

QCoro::Task<> Workspace::restoreAtStartup() {
    // A workspace being disposed gets no restore attempt, and its stored state is left as it is.
    if (ctx_->disposing())
        co_return;
    const auto stamp = ctx_->stamp();
    std::optional<QString> banner;
    try {
        // Success leaves here at once. A failure is caught below and does not reach runInitialize,
        // which goes on to finish start-up signed out.
        co_await signIn_->restoreSignedIn();
        co_return;
    } catch (const ApiException& e) {
        // An expired or revoked token starts quietly signed out.
        if (e.status() != 401 && e.status() != 403)
            banner = e.message();
    } catch (...) {
    }
    // This asks for more than being alive: if the sign-in changed during the wait, the old failure
    // must not clear the newer state.
    if (!stamp.current(Scope::SignIn))
        co_return;
    // Only an ApiException with another status than 401 or 403 fills the banner: 503 shows its
    // message, while 401 and errors of other types stay quiet.
    if (banner)
        startupError_ = banner;
    // The vault item and the signed-out flag stay: the next start tries the same token again.
    ctx_->clearSignedInState();
}

// --- long operations ------------------------------------------------------------------------

QCoro::Task<bool> Workspace::run(std::function<QCoro::Task<>()> action) {
    const auto stamp = ctx_->stamp();
    // One operation at a time: a call made while another runs returns false without calling its
    // action and without touching the last error. False also stands for a failed action and for a
    // workspace that ended meanwhile.
    if (busy_)
        co_return false;
    busy_ = true;
    // The error of the previous operation is cleared before the notification, so screens drop it
    // as soon as the new one begins.
    ctx_->setLastError(std::nullopt);
    notify();
    std::optional<QString> failure;
    try {
        // The action is a by-value parameter and so lives in this frame until its task is done. A
        // lambda coroutine reads its captures from that object, so taking it by reference could
        // leave them dangling.
        co_await action();
    } catch (...) {
        // The text is only kept locally here; it goes into the context after the check below,
        // since the context may be gone by then.
        failure = exceptionText(std::current_exception());
    }
    if (!stamp.current(Scope::Alive))
        co_return false;
    // Released before the notification, so a listener can start the next operation from within it.
    busy_ = false;
    if (failure)
        ctx_->setLastError(failure);
    notify();
    // Answers from the local value and reads no member, because a listener may have ended the
    // workspace during notify.
    co_return !failure;
}

void Workspace::clearStartupError() {
    // With no error to clear, listeners are not woken.
    if (!startupError_)
        return;
    startupError_.reset();
    notify();
}

void Workspace::dispose() {
    // The context is disposed first, so that disposing() can hold back new work while the rest
    // shuts down. Presence and the api follow, and the Observable base comes last.
    ctx_->dispose();
    presence_->dispose();
    ctx_->api().close();
    Observable::dispose();
}

}  // namespace kelvo::app
