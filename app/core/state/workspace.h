#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/state/device_thumbnails.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"
#include "toolkit/observable.h"

namespace kelvo {
class Clock;
class BinaryMessenger;
}  // namespace kelvo

namespace kelvo::app {

class Api;
class Preferences;
class PresenceSocket;
class SecureVault;
class ViewerSession;

// The signed-in user's state and settings. One per process, owned by the root view. Every
// operation that waits re-checks, after each wait, that the workspace is alive and that the
// signed-in state it started from (server, sign-in generation) is still the current one, and
// drops its result otherwise.
class Workspace : public Observable {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The workspace is owned by the root view")
    Q_PROPERTY(bool arabic READ arabic NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(bool followSystemTheme READ followSystemTheme NOTIFY changed)
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)
    Q_PROPERTY(QString startupError READ startupErrorText NOTIFY changed)
    Q_PROPERTY(QString workspaceName READ workspaceName NOTIFY changed)
    Q_PROPERTY(QVariant user READ userValue NOTIFY changed)
    Q_PROPERTY(QVariant pendingAuthentication READ pendingAuthenticationValue NOTIFY changed)
    Q_PROPERTY(QVariant authOptions READ authOptionsValue NOTIFY changed)
    Q_PROPERTY(bool needsOnboarding READ needsOnboarding NOTIFY changed)
    Q_PROPERTY(bool switching READ switching NOTIFY changed)
    Q_PROPERTY(QString teamName READ teamName NOTIFY changed)
    Q_PROPERTY(QString deviceId READ deviceIdText NOTIFY changed)
    Q_PROPERTY(bool workspaceAdministrator READ workspaceAdministrator NOTIFY changed)
    Q_PROPERTY(bool canOpenTeam READ canOpenTeam NOTIFY changed)
    Q_PROPERTY(bool wakeRelayEnabled READ wakeRelayEnabled NOTIFY changed)

public:
    struct Dependencies {
        Clock* clock = nullptr;
        BinaryMessenger* messenger = nullptr;
        std::shared_ptr<Preferences> preferences;  // null: the real settings store
        // The system's language; null reads the system locale.
        std::optional<bool> systemLocaleArabic;
        // The secret store for the bearer token; null: an in-memory one (nothing survives the
        // run) until the native vault is available.
        std::shared_ptr<SecureVault> vault;
        // This computer's hardware address; null: read from the network interfaces.
        std::function<std::optional<QString>()> localMacAddress;
        // Sends a Wake-on-LAN packet for the address; null: broadcast on the local network.
        std::function<QCoro::Task<bool>(QString mac)> sendWakePacket;
        // This computer's host name; null: the system's.
        std::function<QString()> localHostName;
    };

    explicit Workspace(Dependencies deps, QObject* parent = nullptr);
    ~Workspace() override;

    // --- state ---
    Api& api() const { return *api_; }
    const std::optional<Json>& user() const { return user_; }
    const QString& workspaceName() const { return workspaceName_; }
    const std::optional<QString>& workspaceId() const { return workspaceId_; }
    const std::optional<QString>& homeWorkspaceId() const { return homeWorkspaceId_; }
    const std::optional<QString>& userId() const { return userId_; }
    const std::optional<QString>& deviceId() const { return deviceId_; }
    const QSet<QString>& permissions() const { return permissions_; }
    const std::vector<Json>& devices() const { return devices_; }
    const std::vector<Json>& sessions() const { return sessions_; }
    const std::vector<Json>& members() const { return members_; }
    const std::vector<Json>& auditEvents() const { return auditEvents_; }
    const std::vector<Json>& recentConnections() const { return recentConnections_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    const std::optional<QString>& startupError() const { return startupError_; }
    const std::optional<Json>& pendingAuthentication() const { return pendingAuthentication_; }
    const Json& authOptions() const { return authOptions_; }
    bool busy() const { return busy_; }
    bool arabic() const { return arabic_; }
    bool dark() const { return dark_; }
    bool followSystemTheme() const { return followSystemTheme_; }
    bool initialized() const { return initialized_; }
    bool touchpadMode() const { return touchpadMode_; }
    std::optional<bool> fillPortrait() const { return fillPortrait_; }
    std::optional<bool> fillLandscape() const { return fillLandscape_; }
    bool autoRemoteKeyboard() const { return autoRemoteKeyboard_; }
    int pageIndex() const { return pageIndex_; }
    void setPageIndex(int index) { pageIndex_ = index; }
    bool twoStepNoticeDismissed() const { return twoStepNoticeDismissed_; }
    void setTwoStepNoticeDismissed(bool dismissed) { twoStepNoticeDismissed_ = dismissed; }
    // When two-step sign-in becomes mandatory, in ms since the epoch.
    std::optional<qint64> twoStepDueAtMs() const { return twoStepDueAtMs_; }
    // The same instant as a local date-time.
    std::optional<QDateTime> twoStepDueAt() const;
    bool switching() const { return switching_; }
    bool signedIn() const { return user_.has_value(); }
    // The onboarding is pending while the user record's "onboarding_complete" is the number 0.
    bool needsOnboarding() const;
    // "ar" or "en", sent with the requests that produce texts for the user.
    QString locale() const;

    // --- start-up, long operations, settings ---

    // Restores the stored state once; later calls share the first run.
    QCoro::Task<> initialize();
    // Runs one long operation for a screen: answers false at once while another runs; stores a
    // failure's text in lastError and answers false; never lets a failure escape.
    QCoro::Task<bool> run(std::function<QCoro::Task<>()> action);

    struct SettingsChange {
        std::optional<bool> arabic;
        std::optional<bool> dark;
        bool followSystem = false;
        std::optional<QString> server;
    };
    // Fails with an ApiException for a server address that is not acceptable; the theme and
    // language of the same call are applied (and notified) all the same.
    QCoro::Task<> settings(SettingsChange change);
    // The accepted form of a server address (trimmed, trailing "/" removed), or none.
    static std::optional<QString> acceptedServerAddress(const QString& text);

    Q_INVOKABLE void setArabic(bool arabic);
    // An explicit theme stops following the system.
    Q_INVOKABLE void setDark(bool dark);
    // Following the system again forgets the explicit choice.
    Q_INVOKABLE void setFollowSystemTheme();
    Q_INVOKABLE void clearStartupError();
    // Session defaults; stored, not notified (the session screen keeps its own view state).
    void setTouchpadMode(bool on);
    void setSessionFit(bool landscape, bool fill);
    void setAutoRemoteKeyboard(bool on);

    // --- sign-in and account flows ---

    struct SignInRequest {
        QString email;
        QString password;
        std::optional<QString> name;        // set: register a new account
        std::optional<QString> invitation;  // sent only when not empty
    };
    QCoro::Task<> signIn(SignInRequest request);
    QCoro::Task<> verifyAuthenticator(QString code);
    QCoro::Task<> verifyEmail(QString code);
    QCoro::Task<> resendCode();
    QCoro::Task<> forgotPassword(QString email);
    QCoro::Task<> resetPassword(QString code, QString password);
    // Answers the provider request ("authorizationUrl", "pollId", "pollSecret" ...) after
    // checking that its address belongs to this server.
    QCoro::Task<Json> startProvider(QString provider, QString invitation = {});
    // False while the browser step is still pending; true once signed in.
    QCoro::Task<bool> pollProvider(Json request);
    // Never fails.
    QCoro::Task<> cancelProvider(Json request);
    // Never fails.
    QCoro::Task<> loadAuthOptions();
    void cancelEnrollment();
    // Completes locally even when the server cannot be told.
    QCoro::Task<> signOut(bool alreadyRevoked = false);
    struct OnboardingDetails {
        QString deviceName;
        QString name;
        QString workspace;
    };
    QCoro::Task<> completeOnboarding(OnboardingDetails details);
    // Takes a sign-in answer: a challenge to keep, or a token and user that end in the restore
    // of the signed-in workspace.
    QCoro::Task<> acceptAuthentication(Json answer);

    // --- workspaces, lists and permissions ---

    // Reloads the lists. Only the newest of several running refreshes applies its answers.
    QCoro::Task<> refresh();
    QCoro::Task<> switchWorkspace(QString id);
    QCoro::Task<std::vector<Json>> loadWorkspaces();
    QCoro::Task<Json> acceptWorkspaceInvite(QString code);
    QString teamName() const;
    // The role of the user record in the selected workspace, or empty.
    QString role() const;
    bool workspaceAdministrator() const;
    bool canReadTeam() const { return allows(QStringLiteral("team.read")); }
    bool canInviteTeam() const { return allows(QStringLiteral("team.invite")); }
    bool canReadAudit() const { return allows(QStringLiteral("audit.read")); }
    bool canExportAudit() const { return allows(QStringLiteral("audit.export")); }
    bool canReadIdentity() const { return allows(QStringLiteral("identity.read")); }
    bool canManageSessions() const { return allows(QStringLiteral("sessions.manage")); }
    bool canOpenTeam() const;

    // --- this device: registration and wake settings ---

    // Registers this device when needed, then connects presence and refreshes the lists.
    QCoro::Task<> enroll();
    QString defaultDeviceName() const;
    QCoro::Task<> updateDevice(QString id, Json body);
    struct WakeAnswer {
        bool confirmed = false;
        QString relay;  // the relaying device's name; empty when the answer names none
    };
    QCoro::Task<WakeAnswer> wakeDevice(QString id);
    std::optional<bool> wakeEnabled() const { return wakeEnabled_; }
    std::optional<bool> wakeRelay() const { return wakeRelay_; }
    bool wakeRelayEnabled() const;
    // False (nothing stored) when this computer's hardware address cannot be read or the
    // device changed meanwhile.
    QCoro::Task<bool> setWakeEnabled(bool on);
    QCoro::Task<> setWakeRelayEnabled(bool on);

    // --- presence ---

    // Called when the application returns to the foreground.
    void resumePresence();
    bool presenceOpen() const;
    PresenceSocket& presence() const { return *presence_; }

    // --- viewer sessions and device thumbnails ---

    std::vector<Json> openViewerSessions() const;
    QCoro::Task<> endPreviousViewerSession(QString id);
    DeviceThumbnails& thumbnails() { return thumbnails_; }
    std::optional<DeviceThumbnail> deviceThumbnail(const QString& deviceId) const;
    // The cache key of another device of this user, or none when no picture may be kept.
    std::optional<QString> thumbnailKey(const QString& deviceId) const;
    // Captures one picture of the device once the session's video is ready.
    void watchDeviceThumbnail(const QString& deviceId, ViewerSession* session);
    static constexpr qint64 kThumbnailCaptureLimitMs = 4'000;
    // Whether the application is in the foreground; unset until the shell reports it.
    void setApplicationActive(bool active) { applicationActive_ = active; }

    void notifyListeners() { notify(); }
    void dispose() override;

    Clock& clock() const { return *clock_; }
    BinaryMessenger* messenger() const { return messenger_; }
    Preferences& preferences() const { return *preferences_; }
    SecureVault& vault() const { return *vault_; }

    // Stored keys, with the server address they belong to.
    static QString signedOutKey(const QString& server);
    static QString tokenKey(const QString& server);
    static QString workspaceKey(const QString& server, const QString& userId);
    static QString deviceKey(const QString& server, const QString& userId);

signals:
    // The presence socket's "share.ask" and "share.ask.closed" messages, whole.
    void presenceEvents(const QVariantMap& message);

private:
    QCoro::Task<> runInitialize(Promise<void> done);
    QCoro::Task<> restoreAtStartup();
    // Answers false when a sign-out or a server change overtook it (nothing applied since).
    QCoro::Task<bool> restoreSignedIn();
    struct Profile {
        std::optional<Json> user;
        QString name;
        std::optional<QString> id;
        QSet<QString> permissions;
    };
    // Checks a "/api/me" answer whole; fails before anything is applied.
    static Profile parseProfile(const Json& me);
    void applyProfile(const Json& me);
    void applyProfile(Profile profile);
    std::optional<QString> recordUserId() const;
    bool allows(const QString& permission) const;
    QCoro::Task<> loadTwoStepDeadline(std::optional<QString> workspaceId);
    QCoro::Task<> switchSteps(QString id);
    QCoro::Task<> connectPresence();
    void disconnectPresence();
    void buildPresence();
    QString wakeKey() const;
    void clearLists();
    QCoro::Task<> captureThumbnail(QString deviceId, QString key, int generation,
                                   QPointer<ViewerSession> session, QString streamId);
    bool thumbnailWatchCurrent(const QString& deviceId, const QString& key, int generation,
                               const ViewerSession* session) const;
    void clearSignedInState();
    Json challengeBody(bool withCode, const QString& code = {}) const;
    bool current(const LifetimeToken& alive, quint64 generation) const;

    QString lastErrorText() const { return lastError_.value_or(QString()); }
    QString startupErrorText() const { return startupError_.value_or(QString()); }
    QVariant userValue() const;
    QVariant pendingAuthenticationValue() const;
    QVariant authOptionsValue() const { return jsonToVariant(authOptions_); }
    QString deviceIdText() const { return deviceId_.value_or(QString()); }

    LifetimeGuard lifetime_;
    Clock* clock_;
    BinaryMessenger* messenger_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<SecureVault> vault_;
    std::unique_ptr<Api> api_;
    std::function<std::optional<QString>()> localMacAddress_;
    std::function<QCoro::Task<bool>(QString)> sendWakePacket_;
    std::function<QString()> localHostName_;
    std::unique_ptr<PresenceSocket> presence_;
    DeviceThumbnails thumbnails_;
    std::optional<bool> applicationActive_;
    // Raised by every refresh: an older one still running drops its answers.
    quint64 refreshSequence_ = 0;
    bool switching_ = false;
    std::optional<bool> wakeEnabled_;
    std::optional<bool> wakeRelay_;
    std::optional<Future<void>> initRun_;
    bool systemArabic_ = false;
    // Raised by every sign-out, server change and disposal: work that began before it drops
    // its result.
    quint64 generation_ = 0;
    bool disposing_ = false;

    std::optional<Json> user_;
    QString workspaceName_;
    std::optional<QString> workspaceId_;
    std::optional<QString> homeWorkspaceId_;
    std::optional<QString> userId_;
    std::optional<QString> deviceId_;
    QSet<QString> permissions_;
    std::vector<Json> devices_;
    std::vector<Json> sessions_;
    std::vector<Json> members_;
    std::vector<Json> auditEvents_;
    std::vector<Json> recentConnections_;
    std::optional<QString> lastError_;
    std::optional<QString> startupError_;
    std::optional<Json> pendingAuthentication_;
    Json authOptions_ = Json::object();
    std::optional<qint64> twoStepDueAtMs_;
    bool twoStepNoticeDismissed_ = false;
    int pageIndex_ = 0;
    bool busy_ = false;
    bool arabic_ = false;
    bool dark_ = false;
    bool followSystemTheme_ = false;
    bool initialized_ = false;
    bool touchpadMode_ = false;
    std::optional<bool> fillPortrait_;
    std::optional<bool> fillLandscape_;
    bool autoRemoteKeyboard_ = true;
};

}  // namespace kelvo::app
