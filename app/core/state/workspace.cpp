#include "app/core/state/workspace.h"

#include <QHostInfo>
#include <QLocale>
#include <QUrl>

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/native/secure_vault.h"
#include "app/core/state/preferences.h"
#include "app/core/state/presence_socket.h"
#include "app/core/state/workspace_texts.h"
#include "app/network/wake_on_lan.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

const QString kServer = QStringLiteral("server");
const QString kDark = QStringLiteral("dark");
const QString kArabic = QStringLiteral("arabic");
const QString kTouchpad = QStringLiteral("session.touchpad");
const QString kFillLandscape = QStringLiteral("session.fill.landscape");
const QString kFillPortrait = QStringLiteral("session.fill.portrait");
const QString kAutoKeyboard = QStringLiteral("session.keyboard.auto");
constexpr qsizetype kMaxServerAddressLength = 250;

ApiException malformedAnswer() {
    return ApiException(api_text::unexpectedResponse(), 502);
}

bool systemLocaleIsArabic() {
    // QLocale maps deprecated language codes to their current form.
    return QLocale::system().language() == QLocale::Arabic;
}

}  // namespace

Workspace::Workspace(Dependencies deps, QObject* parent)
    : Observable(parent),
      clock_(deps.clock ? deps.clock : &Clock::system()),
      messenger_(deps.messenger),
      preferences_(deps.preferences ? std::move(deps.preferences)
                                    : std::make_shared<SettingsPreferences>()),
      vault_(deps.vault ? std::move(deps.vault) : std::make_shared<MemorySecureVault>()),
      api_(std::make_unique<Api>(*clock_)),
      localMacAddress_(deps.localMacAddress ? std::move(deps.localMacAddress)
                                            : [] { return app::localMacAddress(); }),
      sendWakePacket_(
          deps.sendWakePacket
              ? std::move(deps.sendWakePacket)
              : std::function<QCoro::Task<bool>(QString)>([clock = clock_](QString mac) {
                    return app::sendWakePacket(std::move(mac), *clock);
                })),
      localHostName_(deps.localHostName ? std::move(deps.localHostName)
                                        : [] { return QHostInfo::localHostName(); }),
      thumbnails_(*clock_),
      systemArabic_(deps.systemLocaleArabic.value_or(systemLocaleIsArabic())),
      workspaceName_(workspace_text::defaultWorkspaceName()) {
    // Until the stored settings are read the language follows the system, so the first frame
    // already speaks it.
    arabic_ = systemArabic_;
    buildPresence();
}

Workspace::~Workspace() {
    lifetime_.end();
    presence_->dispose();
}

QString Workspace::signedOutKey(const QString& server) {
    return QStringLiteral("signed-out.") + server;
}
QString Workspace::tokenKey(const QString& server) {
    return QStringLiteral("kelvo.token.") + server;
}
QString Workspace::workspaceKey(const QString& server, const QString& userId) {
    return QStringLiteral("workspace.") + server + QLatin1Char('.') + userId;
}
QString Workspace::deviceKey(const QString& server, const QString& userId) {
    return QStringLiteral("device.") + server + QLatin1Char('.') + userId;
}

bool Workspace::needsOnboarding() const {
    if (!user_ || !user_->is_object())
        return false;
    const auto it = user_->find("onboarding_complete");
    return it != user_->end() && it->is_number() && it->get<double>() == 0.0;
}

QString Workspace::locale() const {
    return arabic_ ? QStringLiteral("ar") : QStringLiteral("en");
}

QVariant Workspace::userValue() const {
    return user_ ? jsonToVariant(*user_) : QVariant();
}
QVariant Workspace::pendingAuthenticationValue() const {
    return pendingAuthentication_ ? jsonToVariant(*pendingAuthentication_) : QVariant();
}

bool Workspace::current(const LifetimeToken& alive, quint64 generation) const {
    return alive && !disposing_ && generation == generation_;
}

// --- start-up -------------------------------------------------------------------------------

QCoro::Task<> Workspace::initialize() {
    if (!initRun_) {
        Promise<void> done;
        initRun_ = done.future();
        runInitialize(done);
    }
    Future<void> run = *initRun_;
    co_await run;
}

QCoro::Task<> Workspace::runInitialize(Promise<void> done) {
    const LifetimeToken alive = lifetime_.token();
    arabic_ = systemArabic_;
    touchpadMode_ = preferences_->boolValue(kTouchpad).value_or(false);
    fillLandscape_ = preferences_->boolValue(kFillLandscape);
    fillPortrait_ = preferences_->boolValue(kFillPortrait);
    autoRemoteKeyboard_ = preferences_->boolValue(kAutoKeyboard).value_or(true);
    thumbnails_.load(preferences_.get());

    // A stored address that would not be accepted now (plain http to another host, say) would
    // send the token in clear: fall back to the built-in address, signed out.
    bool storedServerUsable = true;
    if (const auto stored = preferences_->stringValue(kServer)) {
        if (acceptedServerAddress(*stored)) {
            api_->setBase(*stored);
        } else {
            storedServerUsable = false;
            preferences_->remove(kServer);
            api_->setBase(Api::defaultBase());
        }
    } else if (preferences_->contains(kServer)) {
        storedServerUsable = false;
        preferences_->remove(kServer);
    }

    if (const auto stored = preferences_->boolValue(kDark)) {
        followSystemTheme_ = false;
        dark_ = *stored;
    } else {
        followSystemTheme_ = true;
        dark_ = false;
    }
    arabic_ = preferences_->boolValue(kArabic).value_or(systemArabic_);

    const QString base = api_->base();
    if (storedServerUsable && !preferences_->boolValue(signedOutKey(base)).value_or(false)) {
        std::optional<QString> token;
        try {
            token = co_await vault_->read(tokenKey(base));
        } catch (...) {
            token.reset();  // an unreadable vault starts signed out, without a banner
        }
        if (!alive || disposing_)
            co_return;
        if (token && !token->isEmpty())
            api_->setToken(*token);
    }
    if (api_->token()) {
        co_await restoreAtStartup();
        if (!alive || disposing_)
            co_return;
    }
    // No wait of our own here: a frame left suspended on a timer when the process ends would
    // never be freed.
    initialized_ = true;
    notify();
    // A listener may have ended the workspace; the waiters resume last, inside resolve().
    if (!alive || disposing_)
        co_return;
    loadAuthOptions();
    done.resolve();
}

QCoro::Task<> Workspace::restoreAtStartup() {
    const LifetimeToken alive = lifetime_.token();
    if (disposing_)
        co_return;
    const quint64 generation = generation_;
    std::optional<QString> banner;
    try {
        co_await restoreSignedIn();
        co_return;
    } catch (const ApiException& e) {
        // An expired or revoked token starts quietly signed out.
        if (e.status() != 401 && e.status() != 403)
            banner = e.message();
    } catch (...) {
    }
    if (!current(alive, generation))
        co_return;
    if (banner)
        startupError_ = banner;
    // The vault item and the signed-out flag stay: the next start tries the same token again.
    clearSignedInState();
}

QCoro::Task<bool> Workspace::restoreSignedIn() {
    const LifetimeToken alive = lifetime_.token();
    const quint64 generation = generation_;
    const QString base = api_->base();
    api_->setWorkspaceId(std::nullopt);
    const Json me = co_await api_->request(QStringLiteral("GET"), QStringLiteral("/api/me"));
    if (!current(alive, generation))
        co_return false;
    applyProfile(me);
    homeWorkspaceId_ = workspaceId_;
    userId_.reset();
    if (user_) {
        const auto id = user_->find("id");
        if (id != user_->end() && !id->is_null()) {
            if (!id->is_string())
                throw malformedAnswer();
            userId_ = toQString(id->get<std::string>());
        }
    }

    if (userId_) {
        const QString key = workspaceKey(base, *userId_);
        const auto stored = preferences_->stringValue(key);
        if (stored && homeWorkspaceId_ && *stored != *homeWorkspaceId_) {
            std::optional<Json> profile;
            bool gone = false;
            try {
                profile = co_await api_->workspaceProfile(*stored);
            } catch (const ApiException& e) {
                // The user no longer belongs there: forget it and keep the home workspace.
                if (e.status() != 403 && e.status() != 404)
                    throw;
                gone = true;
            }
            if (!current(alive, generation))
                co_return false;
            if (gone) {
                preferences_->remove(key);
            } else if (const Json* ws = getObject(*profile, "workspace");
                       ws && getString(*ws, "id") == *stored) {
                applyProfile(*profile);
                api_->setWorkspaceId(*stored);
            }
        }
    }
    notify();
    co_await refresh();
    if (!current(alive, generation))
        co_return false;
    co_await enroll();
    if (!current(alive, generation))
        co_return false;
    co_return true;
}

Workspace::Profile Workspace::parseProfile(const Json& me) {
    std::optional<Json> user;
    if (const auto it = me.find("user"); it != me.end() && !it->is_null()) {
        if (!it->is_object())
            throw malformedAnswer();
        user = *it;
    }
    const Json* ws = getObject(me, "workspace");
    if (!ws)
        throw malformedAnswer();
    const auto name = getString(*ws, "name");
    if (!name)
        throw malformedAnswer();
    std::optional<QString> id;
    if (const auto it = ws->find("id"); it != ws->end() && !it->is_null()) {
        if (!it->is_string())
            throw malformedAnswer();
        id = toQString(it->get<std::string>());
    }
    QSet<QString> permissions;
    if (const Json* list = getArray(me, "permissions"))
        for (const Json& p : *list)
            if (p.is_string())
                permissions.insert(toQString(p.get<std::string>()));

    return Profile{std::move(user), *name, std::move(id), std::move(permissions)};
}

void Workspace::applyProfile(const Json& me) {
    // Checked whole before anything is applied.
    applyProfile(parseProfile(me));
}

void Workspace::applyProfile(Profile profile) {
    user_ = std::move(profile.user);
    workspaceName_ = std::move(profile.name);
    workspaceId_ = std::move(profile.id);
    permissions_ = std::move(profile.permissions);
}

void Workspace::clearLists() {
    devices_.clear();
    sessions_.clear();
    recentConnections_.clear();
    members_.clear();
    auditEvents_.clear();
}

void Workspace::clearSignedInState() {
    // Nothing of the old sign-in may stay present on the server.
    disconnectPresence();
    api_->setToken(std::nullopt);
    api_->setWorkspaceId(std::nullopt);
    user_.reset();
    workspaceId_.reset();
    homeWorkspaceId_.reset();
    userId_.reset();
    deviceId_.reset();
    permissions_.clear();
    clearLists();
}

// --- long operations ------------------------------------------------------------------------

QCoro::Task<bool> Workspace::run(std::function<QCoro::Task<>()> action) {
    const LifetimeToken alive = lifetime_.token();
    if (busy_)
        co_return false;
    busy_ = true;
    lastError_.reset();
    notify();
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!alive)
        co_return false;
    busy_ = false;
    if (failure)
        lastError_ = failure;
    notify();
    co_return !failure;
}

// --- settings -------------------------------------------------------------------------------

std::optional<QString> Workspace::acceptedServerAddress(const QString& text) {
    if (text.size() > kMaxServerAddressLength)
        return std::nullopt;
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    if (url.host().isEmpty())
        return std::nullopt;
    if (!url.userInfo().isEmpty() || url.authority().contains(QLatin1Char('@')))
        return std::nullopt;
    if (url.hasQuery() || url.hasFragment())
        return std::nullopt;
    if (scheme == QLatin1String("http") && !Api::isLoopbackHost(url.host()))
        return std::nullopt;
    QString accepted = trimmed;
    while (accepted.endsWith(QLatin1Char('/')))
        accepted.chop(1);
    return accepted;
}

QCoro::Task<> Workspace::settings(SettingsChange change) {
    const LifetimeToken alive = lifetime_.token();
    if (change.followSystem) {
        followSystemTheme_ = true;
        preferences_->remove(kDark);
    } else if (change.dark) {
        dark_ = *change.dark;
        followSystemTheme_ = false;
        preferences_->setValue(kDark, dark_);
    }
    if (change.arabic) {
        arabic_ = *change.arabic;
        preferences_->setValue(kArabic, arabic_);
    }
    if (!change.server) {
        notify();
        co_return;
    }
    const auto accepted = acceptedServerAddress(*change.server);
    if (!accepted) {
        // The theme and language above are applied: show them even though the address fails.
        notify();
        throw ApiException(workspace_text::badServerAddress(), 400);
    }
    co_await signOut();
    if (!alive || disposing_)
        co_return;
    ++generation_;
    api_->setBase(*accepted);
    preferences_->setValue(kServer, *accepted);
    authOptions_ = Json::object();
    loadAuthOptions();
    notify();
}

void Workspace::setArabic(bool arabic) {
    preferences_->setValue(kArabic, arabic);
    if (arabic_ == arabic)
        return;
    arabic_ = arabic;
    notify();
}

void Workspace::setDark(bool dark) {
    preferences_->setValue(kDark, dark);
    dark_ = dark;
    followSystemTheme_ = false;
    notify();
}

void Workspace::setFollowSystemTheme() {
    preferences_->remove(kDark);
    followSystemTheme_ = true;
    notify();
}

void Workspace::clearStartupError() {
    if (!startupError_)
        return;
    startupError_.reset();
    notify();
}

void Workspace::setTouchpadMode(bool on) {
    touchpadMode_ = on;
    preferences_->setValue(kTouchpad, on);
}

void Workspace::setSessionFit(bool landscape, bool fill) {
    (landscape ? fillLandscape_ : fillPortrait_) = fill;
    preferences_->setValue(landscape ? kFillLandscape : kFillPortrait, fill);
}

void Workspace::setAutoRemoteKeyboard(bool on) {
    autoRemoteKeyboard_ = on;
    preferences_->setValue(kAutoKeyboard, on);
}

void Workspace::dispose() {
    disposing_ = true;
    ++generation_;
    // Every waiting continuation sees the end before the aborted requests resume it.
    lifetime_.end();
    presence_->dispose();
    api_->close();
    Observable::dispose();
}

}  // namespace kelvo::app
