#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"
#include "toolkit/observable.h"

namespace kelvo::app {

class Api;
class Preferences;
class RemoteSession;

// One local screen: its media-bridge source id and its name.
struct HostDisplay {
    QString id;
    QString name;
    bool operator==(const HostDisplay&) const = default;
};

// The screens this computer can share, in the media bridge's order.
QCoro::Task<QList<HostDisplay>> enumerateHostDisplays();

// The host session an accepted request becomes, as the agent drives it. The real one owns a
// RemoteSession and the server client it runs on.
class UnattendedHostSession : public Observable {
    Q_OBJECT
public:
    using Observable::Observable;
    virtual QCoro::Task<> attachUnattended(Json grant) = 0;
    virtual QCoro::Task<> share(QString source, int fps, std::function<bool()> allowCapture) = 0;
    virtual QCoro::Task<> setControl(bool on) = 0;
    virtual QCoro::Task<> end() = 0;
    virtual bool connected() const = 0;
    virtual bool terminal() const = 0;
    virtual bool everConnected() const = 0;  // a viewer connected at some point
    // Connected with the main data channel open: what offering screens needs.
    virtual bool ready() const { return false; }
    // Made to use the clipboard while control is on.
    virtual bool unattendedClipboard() const { return false; }
    // Turns the session clipboard on (it carries text only while control is on).
    virtual void allowClipboard() {}
    // Lets the viewer switch among the saved screens (source id -> identity; none: every
    // identified screen) for as long as the policy does not answer false.
    virtual QCoro::Task<> offerDisplays(std::optional<QHash<QString, QString>> /*saved*/,
                                        std::function<std::optional<bool>()> /*policyIsCurrent*/) {
        co_return;
    }
    // The RemoteSession behind it (none for a stand-in).
    virtual RemoteSession* remoteSession() const { return nullptr; }
};

// A real host session on a server client of its own: same server, no bearer token, so the
// session's own calls keep working however long the agent that made it lives.
class RemoteHostSession final : public UnattendedHostSession {
    Q_OBJECT
public:
    RemoteHostSession(Clock& clock, const QString& base, bool lockOnEnd, bool clipboard);
    ~RemoteHostSession() override;

    QCoro::Task<> attachUnattended(Json grant) override;
    QCoro::Task<> share(QString source, int fps, std::function<bool()> allowCapture) override;
    QCoro::Task<> setControl(bool on) override;
    QCoro::Task<> end() override;
    bool connected() const override;
    bool terminal() const override;
    bool everConnected() const override;
    bool ready() const override;
    bool unattendedClipboard() const override;
    void allowClipboard() override;
    QCoro::Task<> offerDisplays(std::optional<QHash<QString, QString>> saved,
                                std::function<std::optional<bool>()> policyIsCurrent) override;
    RemoteSession* remoteSession() const override { return session_.get(); }
    void dispose() override;

private:
    LifetimeGuard lifetime_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<RemoteSession> session_;
};

// The host end of anytime access: polls the service every 10 s with signed calls, accepts the
// first queued request, shares the approved screen and hands the session to the main shell.
class UnattendedAgent : public Observable {
    Q_OBJECT
public:
    static constexpr qint64 kPollIntervalMs = 10'000;
    static constexpr qint64 kDefaultViewerWindowMs = 90'000;
    static constexpr int kPreviewFps = 10;
    static constexpr int kSessionFps = 60;
    // Requests that keep failing before the accept are refused after this many polls in a row,
    // so the viewer hears an answer instead of waiting for its deadline.
    static constexpr int kRefuseAfterFailures = 3;

    using SessionFactory =
        std::function<std::unique_ptr<UnattendedHostSession>(bool lockOnEnd, bool clipboard)>;
    using Approved = std::shared_ptr<const QHash<QString, QString>>;

    struct Dependencies {
        Clock* clock = nullptr;
        Preferences* preferences = nullptr;
        // Null: real host sessions on a server client of their own.
        SessionFactory makeSession;
        // Null: enumerateHostDisplays.
        std::function<QCoro::Task<QList<HostDisplay>>()> listScreens;
    };

    UnattendedAgent(QString deviceId, std::function<bool()> isBusy,
                    std::function<void(std::unique_ptr<UnattendedHostSession>)> onSession,
                    QString base, Dependencies deps, QObject* parent = nullptr);
    ~UnattendedAgent() override;

    QCoro::Task<> initialize();
    QCoro::Task<> configure(bool enabled, std::optional<QString> display,
                            std::optional<QHash<QString, QString>> approvedDisplays,
                            std::optional<bool> lockOnEnd, bool clipboard);
    QCoro::Task<> poll();
    QCoro::Task<Json> proof(QString purpose, Json payload);
    // Ends every host session this agent handed over that is still there and not over (the
    // shell holds the one it took; the rest it disposed already), so turning anytime access off
    // really ends the connections it promised to end.
    QCoro::Task<> endHandedSessions();
    void watchViewer(UnattendedHostSession* session, qint64 durationMs);
    void dispose() override;

    const QString& deviceId() const { return deviceId_; }
    Api& api() const { return *api_; }
    bool enabled() const { return enabled_; }
    const std::optional<QString>& display() const { return display_; }
    const Approved& approved() const { return approved_; }
    bool lockOnEnd() const { return lockOnEnd_; }
    bool clipboard() const { return clipboard_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    bool polling() const { return polling_; }
    bool isDisposed() const { return disposed_; }

    // The preference key prefix of this server and device.
    QString key() const;

private:
    struct Captured {
        Approved approved;
        std::optional<QString> display;
    };
    QCoro::Task<bool> stillApproved(Captured captured, QString source);
    bool policyIsCurrent(const Captured& captured) const;
    void arm(QPointer<UnattendedHostSession> session, std::shared_ptr<bool> armed);
    void offerScreens(UnattendedHostSession* session, const Captured& captured);
    void loadSettings();
    // Counts a poll whose request failed before the accept; true when it is to be refused now.
    bool failedBeforeAccept(const QString& requestId);

    LifetimeGuard lifetime_;
    QString deviceId_;
    std::function<bool()> isBusy_;
    std::function<void(std::unique_ptr<UnattendedHostSession>)> onSession_;
    QString base_;
    Clock& clock_;
    Preferences& prefs_;
    SessionFactory makeSession_;
    std::function<QCoro::Task<QList<HostDisplay>>()> listScreens_;
    std::unique_ptr<Api> api_;

    bool enabled_ = false;
    std::optional<QString> display_;
    Approved approved_;
    bool lockOnEnd_ = true;
    bool clipboard_ = false;
    std::optional<QString> lastError_;
    bool polling_ = false;
    bool disposed_ = false;
    Timer pollTimer_;
    Timer viewerTimer_;
    // Polls in a row in which a request failed before the accept, by request id.
    QHash<QString, int> preAcceptFailures_;
    // The host sessions handed to the shell; whoever owns one may delete it meanwhile.
    QList<QPointer<UnattendedHostSession>> handedOver_;
};

}  // namespace kelvo::app
