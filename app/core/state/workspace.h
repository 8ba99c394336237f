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
#include "app/core/state/workspace_context.h"
#include "app/core/state/workspace_thumbnails.h"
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
class DeviceRegistration;
class Preferences;
class PresenceSocket;
class SecureVault;
class ViewerSession;
class WorkspaceContext;
class WorkspaceLists;
class WorkspacePresence;
class WorkspaceSettings;
class WorkspaceSignIn;

// The signed-in user's state and settings. One per process, owned by the root view. A facade:
// each concern is a part with its own fields (settings, sign-in, lists, this device's
// registration, presence, thumbnails), all sharing one WorkspaceContext, which holds who is
// signed in where and the one rule by which late results are dropped.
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
    Api& api() const;
    const std::optional<Json>& user() const { return ctx_->user(); }
    const QString& workspaceName() const { return ctx_->workspaceName(); }
    const std::optional<QString>& workspaceId() const { return ctx_->workspaceId(); }
    const std::optional<QString>& homeWorkspaceId() const { return ctx_->homeWorkspaceId(); }
    const std::optional<QString>& userId() const { return ctx_->userId(); }
    const std::optional<QString>& deviceId() const;
    const QSet<QString>& permissions() const { return ctx_->permissions(); }
    const std::vector<Json>& devices() const;
    const std::vector<Json>& sessions() const;
    const std::vector<Json>& members() const;
    const std::vector<Json>& auditEvents() const;
    const std::vector<Json>& recentConnections() const;
    const std::optional<QString>& lastError() const { return ctx_->lastError(); }
    const std::optional<QString>& startupError() const { return startupError_; }
    const std::optional<Json>& pendingAuthentication() const;
    const Json& authOptions() const;
    bool busy() const { return busy_; }
    bool arabic() const;
    bool dark() const;
    bool followSystemTheme() const;
    bool initialized() const { return initialized_; }
    bool touchpadMode() const;
    std::optional<bool> fillPortrait() const;
    std::optional<bool> fillLandscape() const;
    bool autoRemoteKeyboard() const;
    int pageIndex() const;
    void setPageIndex(int index);
    bool twoStepNoticeDismissed() const;
    void setTwoStepNoticeDismissed(bool dismissed);
    // When two-step sign-in becomes mandatory, in ms since the epoch.
    std::optional<qint64> twoStepDueAtMs() const;
    // The same instant as a local date-time.
    std::optional<QDateTime> twoStepDueAt() const;
    bool switching() const;
    bool signedIn() const { return ctx_->user().has_value(); }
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
    // Forgets the pending challenge (and an enrolment's token) without notifying: the sign-in
    // dialog's Cancel and "Back to sign in".
    void dropPendingAuthentication();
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
    bool canReadTeam() const;
    bool canInviteTeam() const;
    bool canReadAudit() const;
    bool canExportAudit() const;
    bool canReadIdentity() const;
    bool canManageSessions() const;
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
    std::optional<bool> wakeEnabled() const;
    std::optional<bool> wakeRelay() const;
    bool wakeRelayEnabled() const;
    // False (nothing stored) when this computer's hardware address cannot be read or the
    // device changed meanwhile.
    QCoro::Task<bool> setWakeEnabled(bool on);
    QCoro::Task<> setWakeRelayEnabled(bool on);

    // --- presence ---

    // Called when the application returns to the foreground.
    void resumePresence();
    bool presenceOpen() const;
    PresenceSocket& presence() const;

    // --- viewer sessions and device thumbnails ---

    std::vector<Json> openViewerSessions() const;
    QCoro::Task<> endPreviousViewerSession(QString id);
    DeviceThumbnails& thumbnails();
    std::optional<DeviceThumbnail> deviceThumbnail(const QString& deviceId) const;
    // The cache key of another device of this user, or none when no picture may be kept.
    std::optional<QString> thumbnailKey(const QString& deviceId) const;
    // Captures one picture of the device once the session's video is ready.
    void watchDeviceThumbnail(const QString& deviceId, ViewerSession* session);
    static constexpr qint64 kThumbnailCaptureLimitMs = WorkspaceThumbnails::kCaptureLimitMs;
    // Whether the application is in the foreground; unset until the shell reports it.
    void setApplicationActive(bool active);

    void notifyListeners() { notify(); }
    void dispose() override;

    Clock& clock() const;
    BinaryMessenger* messenger() const;
    Preferences& preferences() const;
    SecureVault& vault() const;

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

    QString lastErrorText() const { return lastError().value_or(QString()); }
    QString startupErrorText() const { return startupError_.value_or(QString()); }
    QVariant userValue() const;
    QVariant pendingAuthenticationValue() const;
    QVariant authOptionsValue() const { return jsonToVariant(authOptions()); }
    QString deviceIdText() const { return deviceId().value_or(QString()); }

    // The shared context first: every part holds a reference to it.
    std::unique_ptr<WorkspaceContext> ctx_;
    std::unique_ptr<WorkspaceSettings> settings_;
    std::unique_ptr<WorkspaceSignIn> signIn_;
    std::unique_ptr<WorkspaceLists> lists_;
    std::unique_ptr<DeviceRegistration> registration_;
    std::unique_ptr<WorkspacePresence> presence_;
    std::unique_ptr<WorkspaceThumbnails> thumbnails_;

    // The start-up and the long operations of the screens.
    std::optional<Future<void>> initRun_;
    bool initialized_ = false;
    bool busy_ = false;
    std::optional<QString> startupError_;
};

}  // namespace kelvo::app
