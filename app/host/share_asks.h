#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class Api;
class RemoteSession;
class Workspace;

// The texts of share asks in one language.
struct ShareAskWords {
    bool arabic = false;
    QString askTitle(const QString& name) const;
    QString askBody() const;
    QString askBodyOtherAccount(const QString& workspace) const;
    QString expired() const;
    static ShareAskWords of(bool arabic) { return ShareAskWords{arabic}; }
};

// What the inbox needs of the signed-in workspace. The real one is the Workspace itself; the
// presence events arrive through `source`'s presenceEvents(QVariantMap) signal.
struct ShareAskWorkspace {
    Api* api = nullptr;
    std::function<std::optional<QString>()> deviceId;
    std::function<void()> resumePresence;
    QObject* source = nullptr;  // emits presenceEvents(const QVariantMap&)

    static ShareAskWorkspace of(Workspace& workspace);
};

// The asked device's end of share asks: one dialog per ask announced over presence, the answer
// sent once, and an allowed ask's host session handed to the main shell.
class ShareAskInbox : public QObject {
    Q_OBJECT
public:
    // Shows the ask; true for Allow, false for Decline, none when `closed` settles first.
    using AskDialog =
        std::function<QCoro::Task<std::optional<bool>>(QVariantMap event, Future<void> closed)>;

    ShareAskInbox(ShareAskWorkspace workspace, std::function<ShareAskWords()> words, AskDialog ask,
                  std::function<bool()> isBusy, std::function<void(QString)> notice,
                  std::function<void(std::unique_ptr<RemoteSession>)> onSession,
                  Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~ShareAskInbox() override;

    void start();
    QCoro::Task<> answerAsk(QString askId, bool allow);
    void dispose();

    bool disposed() const { return disposed_; }
    int pendingCount() const { return static_cast<int>(pending_.size()); }

private Q_SLOTS:
    void onPresence(const QVariantMap& event);

private:
    void heard(const QVariantMap& event);
    QCoro::Task<> showAsk(QString askId, QVariantMap event, Future<void> closed);

    LifetimeGuard lifetime_;
    ShareAskWorkspace workspace_;
    std::function<ShareAskWords()> words_;
    AskDialog ask_;
    std::function<bool()> isBusy_;
    std::function<void(QString)> notice_;
    std::function<void(std::unique_ptr<RemoteSession>)> onSession_;
    Clock& clock_;
    QHash<QString, Promise<void>> pending_;
    QSet<QString> answered_;
    QMetaObject::Connection subscription_;
    QMetaObject::Connection lifecycle_;
    bool disposed_ = false;
};

// The asking side's failures: the ask expired, was withdrawn or came back without a ticket; or
// the asked device declined.
class ShareAskExpired : public std::exception {
public:
    const char* what() const noexcept override { return "ShareAskExpired"; }
};
class ShareAskDeclined : public std::exception {
public:
    const char* what() const noexcept override { return "ShareAskDeclined"; }
};

namespace share_ask {
inline constexpr qint64 kDeadlineMs = 125'000;
inline constexpr qint64 kPollMs = 1'000;
// Transient poll failures are tried again this many times in a row before the ask is given up.
inline constexpr int kPollRetries = 3;
}  // namespace share_ask

// Asks the device to share its screen and returns the viewer session once it allowed.
QCoro::Task<std::unique_ptr<RemoteSession>> askToShare(Api& api, QString deviceId,
                                                       std::function<bool()> isCancelled,
                                                       Clock& clock = Clock::system());

}  // namespace kelvo::app
