/*
 * Runs both ends of a request to share a device's screen. On the asked device, ShareAskInbox turns
 * a presence event into a dialog through heard() and showAsk(), sends the answer with answerAsk()
 * and hands an allowed ask's host session to onSession_. On the asking side, askToShare() creates
 * the ask, polls its status and returns the viewer session. The inbox tracks an ask in pending_
 * while it is open and in answered_ once an answer is under way; settling the promise in pending_
 * is what tells the dialog to close. Code that resumes after a wait checks its lifetime token
 * before it touches the inbox.
 */
#include "app/host/share_asks.h"

#include <QGuiApplication>
#include <QUrl>

#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/state/workspace.h"
#include "app/session/remote_session.h"
#include "toolkit/errors.h"
#include "toolkit/json.h"

namespace kelvo::app {

namespace {

QString segment(const QString& id) {
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}
QString askPath(const QString& askId) {
    return QStringLiteral("/api/share-asks/") + segment(askId);
}

const QString kUnexpected = QStringLiteral("The server returned an unexpected response.");

// Rethrowing is how the type held by an exception_ptr is read. Only the listed statuses count as
// passing trouble; a 500, or an exception that is not an ApiException, ends the polling at once.
bool transient(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        const int s = e.status();
        return s == 0 || s == 408 || s == 502 || s == 503 || s == 504;
    } catch (...) {
        return false;
    }
}

}  // namespace

QString ShareAskWords::askTitle(const QString& name) const {
    return l10nFor(arabic).askTitle(name);
}
QString ShareAskWords::askBody() const {
    return l10nFor(arabic).askBody();
}
QString ShareAskWords::askBodyOtherAccount(const QString& workspace) const {
    return l10nFor(arabic).askBodyOtherAccount(workspace);
}
QString ShareAskWords::expired() const {
    return l10nFor(arabic).askExpired();
}

// The functions keep a reference to the workspace, so it must outlive the returned value and any
// inbox that holds it.
ShareAskWorkspace ShareAskWorkspace::of(Workspace& workspace) {
    ShareAskWorkspace w;
    w.api = &workspace.api();
    w.deviceId = [&workspace]() { return workspace.deviceId(); };
    w.resumePresence = [&workspace]() { workspace.resumePresence(); };
    w.source = &workspace;
    return w;
}

ShareAskInbox::ShareAskInbox(ShareAskWorkspace workspace, std::function<ShareAskWords()> words,
                             AskDialog ask, std::function<bool()> isBusy,
                             std::function<void(QString)> notice,
                             std::function<void(std::unique_ptr<RemoteSession>)> onSession,
                             Clock& clock, QObject* parent)
    : QObject(parent),
      workspace_(std::move(workspace)),
      words_(std::move(words)),
      ask_(std::move(ask)),
      isBusy_(std::move(isBusy)),
      notice_(std::move(notice)),
      onSession_(std::move(onSession)),
      clock_(clock) {}

// dispose() settles the open dialogs first; ending the lifetime then makes waiting coroutines
// leave before they use the destroyed inbox.
ShareAskInbox::~ShareAskInbox() {
    dispose();
    lifetime_.end();
}

void ShareAskInbox::start() {
    if (disposed_ || subscription_)
        return;
    // source is a plain QObject whose signal is known by its signature alone, so the string form
    // of connect is needed, and with it the slot onPresence().
    if (workspace_.source)
        subscription_ = connect(workspace_.source, SIGNAL(presenceEvents(QVariantMap)), this,
                                SLOT(onPresence(QVariantMap)));
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        lifecycle_ = connect(app, &QGuiApplication::applicationStateChanged, this,
                             [this](Qt::ApplicationState state) {
                                 if (state == Qt::ApplicationActive && workspace_.resumePresence)
                                     workspace_.resumePresence();
                             });
    }
}

void ShareAskInbox::onPresence(const QVariantMap& event) {
    heard(event);
}

void ShareAskInbox::heard(const QVariantMap& event) {
    if (disposed_)
        return;
    const QVariant idValue = event.value(QStringLiteral("askId"));
    if (idValue.typeId() != QMetaType::QString)
        return;
    const QString askId = idValue.toString();
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("share.ask.closed")) {
        auto it = pending_.find(askId);
        if (it != pending_.end()) {
            // The promise is copied out and its entry erased before it settles, so code that runs
            // on settling finds the ask already gone from pending_.
            Promise<void> done = it.value();
            pending_.erase(it);
            done.resolve();
        }
        return;
    }
    if (type != QLatin1String("share.ask"))
        return;
    // An ask already answered, or one with its dialog open, is not asked again.
    if (pending_.contains(askId) || answered_.contains(askId))
        return;
    // An ask that comes while busy is dropped without being recorded, so the same ask announced
    // again later can still be shown.
    if (isBusy_ && isBusy_())
        return;
    Promise<void> closed;
    pending_.insert(askId, closed);
    const ShareAskWords w = words_ ? words_() : ShareAskWords{};
    const QString name = event.value(QStringLiteral("name")).typeId() == QMetaType::QString
                             ? event.value(QStringLiteral("name")).toString()
                             : QString();
    const QString workspace =
        event.value(QStringLiteral("workspace")).typeId() == QMetaType::QString
            ? event.value(QStringLiteral("workspace")).toString()
            : QString();
    // A missing flag counts as another account. With workspace "Studio" and no flag the body names
    // "Studio"; with an empty workspace it is the plain askBody().
    const bool sameAccount = event.value(QStringLiteral("sameAccount")) == QVariant(true);
    QVariantMap shown = event;
    shown.insert(QStringLiteral("title"), w.askTitle(name));
    shown.insert(QStringLiteral("body"), !sameAccount && !workspace.isEmpty()
                                             ? w.askBodyOtherAccount(workspace)
                                             : w.askBody());
    showAsk(askId, shown, closed.future());
}

QCoro::Task<> ShareAskInbox::showAsk(QString askId, QVariantMap event, Future<void> closed) {
    LifetimeToken alive = lifetime_.token();
    if (disposed_ || closed.isReady() || !ask_)
        co_return;
    std::optional<bool> answer;
    try {
        answer = co_await ask_(event, closed);
    } catch (...) {
        // A dialog that fails counts as no answer and not as a decline, so nothing is sent for it.
        answer.reset();
    }
    if (!alive || !answer)
        co_return;
    co_await answerAsk(askId, *answer);
}

QCoro::Task<> ShareAskInbox::answerAsk(QString askId, bool allow) {
    LifetimeToken alive = lifetime_.token();
    if (disposed_ || !workspace_.deviceId)
        co_return;
    const std::optional<QString> deviceId = workspace_.deviceId();
    if (!deviceId)
        co_return;
    if (answered_.contains(askId))
        co_return;
    // Marked before the request goes out, so a second answer for the same ask stops at the check
    // above. The mark stays if the request fails.
    answered_.insert(askId);
    if (auto it = pending_.find(askId); it != pending_.end()) {
        Promise<void> done = it.value();
        pending_.erase(it);
        done.resolve();
    }
    if (!alive || disposed_ || workspace_.deviceId() != deviceId)
        co_return;
    // The device may have become busy while the dialog was open; the ask is then answered with a
    // decline instead of being left open.
    if (allow && isBusy_ && isBusy_())
        allow = false;

    Api* api = workspace_.api;
    std::exception_ptr failure;
    std::unique_ptr<RemoteSession> session;
    try {
        Json body = Json::object();
        body["deviceId"] = toStd(*deviceId);
        body["allow"] = allow;
        const QString post = QStringLiteral("POST");
        const QString path = askPath(askId) + QStringLiteral("/answer");
        const Json reply = co_await api->request(post, path, body);
        if (!alive)
            co_return;
        if (getBool(reply, "allowed") != true)
            co_return;
        session = std::make_unique<RemoteSession>(*api, true, RemoteSession::Options{}, clock_);
        const std::optional<QString> host = deviceId;
        co_await session->attachAsk(reply, host);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        if (session)
            session->dispose();
        // Failures are shown only for an answer sent as allow; a decline that could not be sent
        // stays quiet.
        if (!allow || !notice_)
            co_return;
        const ShareAskWords w = words_ ? words_() : ShareAskWords{};
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException& e) {
            notice_(e.code() == QLatin1String("ask_expired") ? w.expired() : e.message());
        } catch (...) {
            notice_(exceptionText(failure));
        }
        co_return;
    }
    // The device id may have changed while the session was attaching. The session is then ended
    // and not handed over, and a failing end() must not keep dispose() from running.
    if (disposed_ || workspace_.deviceId() != deviceId) {
        try {
            co_await session->end();
        } catch (...) {
        }
        session->dispose();
        co_return;
    }
    if (onSession_)
        onSession_(std::move(session));
}

void ShareAskInbox::dispose() {
    if (disposed_)
        return;
    disposed_ = true;
    if (subscription_)
        disconnect(subscription_);
    if (lifecycle_)
        disconnect(lifecycle_);
    const QList<Promise<void>> open = pending_.values();
    pending_.clear();
    for (Promise<void> p : open)
        p.resolve();
}

// api and clock are references held across waits, so both must outlive the task; api must also
// outlive the withdrawing request, which can run on after the task has failed.
QCoro::Task<std::unique_ptr<RemoteSession>> askToShare(Api& api, QString deviceId,
                                                       std::function<bool()> isCancelled,
                                                       Clock& clock) {
    const QString post = QStringLiteral("POST");
    const QString get = QStringLiteral("GET");
    const QString createPath =
        QStringLiteral("/api/devices/") + segment(deviceId) + QStringLiteral("/ask");
    const Json empty = Json::object();
    const Json created = co_await api.request(post, createPath, empty);
    const std::optional<QString> askId = getString(created, "askId");
    if (!askId || askId->isEmpty())
        throw ApiException(kUnexpected, 502);
    const QString path = askPath(*askId);
    const qint64 deadline = clock.uptimeMs() + share_ask::kDeadlineMs;
    std::exception_ptr failure;
    std::unique_ptr<RemoteSession> session;
    int retries = 0;
    try {
        Json accepted;
        while (true) {
            // Checked before the sleep, so a last poll may land up to a pause late: a round begun
            // 124,999 ms in still polls at about 125,999 ms.
            if (clock.uptimeMs() >= deadline)
                throw ShareAskExpired();
            co_await clock.sleep(share_ask::kPollMs);
            // Cancelling is noticed after a pause, not during it, and reaches the caller as
            // ShareAskExpired, the same as a timeout.
            if (isCancelled && isCancelled())
                throw ShareAskExpired();
            Json state;
            std::exception_ptr pollFailure;
            try {
                state = co_await api.request(get, path);
            } catch (...) {
                pollFailure = std::current_exception();
            }
            // With kPollRetries at 3, three transient failures in a row are passed over and the
            // fourth is rethrown. An answered poll starts the count afresh.
            if (pollFailure) {
                // A lost answer is asked again; anything else ends the ask.
                if (!transient(pollFailure) || ++retries > share_ask::kPollRetries)
                    std::rethrow_exception(pollFailure);
                continue;
            }
            retries = 0;
            const QString status = getString(state, "status").value_or(QString());
            if (status == QLatin1String("accepted")) {
                accepted = std::move(state);
                break;
            }
            if (status == QLatin1String("declined"))
                throw ShareAskDeclined();
            // Any other status, or none, keeps the loop going.
            if (status == QLatin1String("expired"))
                throw ShareAskExpired();
        }
        if (!getString(accepted, "ticket"))
            throw ShareAskExpired();
        session = std::make_unique<RemoteSession>(api, false, RemoteSession::Options{}, clock);
        co_await session->attachAsk(accepted);
        co_return session;
    } catch (...) {
        failure = std::current_exception();
    }
    if (session)
        session->dispose();
    // Every failed ask is withdrawn, so the asked device cannot start a session nobody joins.
    [](Api* a, QString p) -> QCoro::Task<> {
        // Started and not awaited, so the caller gets its failure without waiting for the
        // withdrawal, whose own errors are ignored.
        try {
            const QString del = QStringLiteral("DELETE");
            co_await a->request(del, p);
        } catch (...) {
        }
    }(&api, path);
    std::rethrow_exception(failure);
}

}  // namespace kelvo::app
