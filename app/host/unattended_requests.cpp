/*
 * Asks a distant computer, through the server's HTTP API, for an unattended connection, a one-off
 * preview or a restart, and waits for the outcome by polling. The three flows share a shape: a
 * POST creates a request and yields its id, then GETs on that id read a status until it settles or
 * a deadline passes. Connecting alone rides out temporary failures, backing off and reporting
 * recovery, while the other two give up on the first failed call. When a connect or preview is
 * accepted, the answer is handed to a new RemoteSession, which the caller then owns.
 */
#include "app/host/unattended_requests.h"

#include <QUrl>

#include "app/core/api/api.h"
#include "app/session/remote_session.h"
#include "toolkit/errors.h"
#include "toolkit/json.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {

namespace {

// Percent-encodes everything but unreserved characters, slashes included, so an id stays one path
// segment: "a/b" becomes "a%2Fb".
QString segment(const QString& id) {
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString createPath(const QString& deviceId) {
    return QStringLiteral("/api/unattended/") + segment(deviceId) + QStringLiteral("/requests");
}

// Decides whether connectUnattended keeps trying. Only an ApiException with one of these statuses
// counts; another exception type is final. The 502 thrown below for an answer without an id
// therefore leads to another POST rather than an error.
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

bool isApiFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Ends a session and swallows a failure to do so, so the error or cancellation already being
// handled is what the caller sees. The caller keeps ownership and must hold the session until this
// finishes.
QCoro::Task<> endQuietly(RemoteSession* session) {
    try {
        co_await session->end();
    } catch (...) {
    }
}

}  // namespace

QString unattendedRequestPath(const QString& requestId) {
    return QStringLiteral("/api/unattended/requests/") + segment(requestId);
}

// Builds a random version 4 UUID as 32 hex digits grouped 8-4-4-4-12.
QString newConnectAttemptId() {
    QByteArray b = secureRandomBytes(16);
    // Puts the version in the high half of byte 6, so 0xAB becomes 0x4B; the next line sets the
    // top two bits of byte 8 to binary 10, so 0xFF becomes 0xBF.
    b[6] = static_cast<char>((static_cast<quint8>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<quint8>(b[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(b.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

// Returns a connected session, or null when stopped; refusals, lasting failures and a passed
// deadline are thrown. The attempt id is made once and reused by each POST, so repeats name the
// same attempt.
QCoro::Task<std::unique_ptr<RemoteSession>> connectUnattended(Api& api, QString deviceId,
                                                              std::function<bool()> isCancelled,
                                                              std::function<void()> onRecovering,
                                                              Clock& clock) {
    const QString attemptId = newConnectAttemptId();
    const std::optional<QString> workspace = api.workspaceId();
    const QString base = api.base();
    const qint64 deadline = clock.uptimeMs() + unattended::kConnectDeadlineMs;
    bool recovering = false;
    bool retrySetup = false;
    bool created = false;
    int failures = 0;
    std::optional<QString> requestId;
    // A change of server or workspace counts as cancelling, because the request belongs to the
    // pair captured at the start. Checked again after awaits, during which either may change.
    auto stopped = [&]() {
        return (isCancelled && isCancelled()) || api.base() != base ||
               api.workspaceId() != workspace;
    };
    // Calls onRecovering at most once per attempt; the flag also selects the later error text.
    auto recover = [&]() {
        if (!recovering) {
            recovering = true;
            if (onRecovering)
                onRecovering();
        }
    };
    // Every exit but a returned session removes the request, by its id or, when no id arrived,
    // by the attempt id the server knows it under.
    auto cleanUp = [&]() {
        // Nothing to delete before the first POST, and after a change of server the DELETE would
        // go to the wrong one.
        if (!created || api.base() != base)
            return;
        const QString path = unattendedRequestPath(requestId.value_or(attemptId));
        // Runs on without being awaited, so its values are passed as parameters, which are copied
        // into the coroutine frame and outlive this lambda. Only the Api is held by pointer and
        // must still exist.
        [](Api* a, std::optional<QString> ws, QString p) -> QCoro::Task<> {
            try {
                const QString del = QStringLiteral("DELETE");
                co_await a->requestInWorkspace(ws, del, p);
            } catch (...) {
            }
        }(&api, workspace, path);
    };
    const QString post = QStringLiteral("POST");
    const QString get = QStringLiteral("GET");
    std::exception_ptr failure;
    while (!stopped() && clock.uptimeMs() < deadline) {
        bool transientFailure = false;
        try {
            // Skipped once an id is known, so a failed poll resumes polling instead of creating
            // another request.
            if (!requestId) {
                Json body = Json::object();
                body["kind"] = "connect";
                body["attemptId"] = toStd(attemptId);
                const QString path = createPath(deviceId);
                // Set before the await: the POST may reach the server even if its answer is lost,
                // and cleanUp must then delete by attempt id.
                created = true;
                const Json answer = co_await api.requestInWorkspace(workspace, post, path, body);
                const std::optional<QString> id = getString(answer, "requestId");
                if (!id || id->isEmpty())
                    throw ApiException(
                        QStringLiteral("The server returned an unexpected response."), 502);
                requestId = id;
            }
            if (stopped())
                break;
            QString path = unattendedRequestPath(*requestId);
            // Stays on for later polls once an attach has failed with an API error.
            if (retrySetup)
                path += QStringLiteral("?retrySetup=true");
            const Json state = co_await api.requestInWorkspace(workspace, get, path);
            if (stopped())
                break;
            const QString status = getString(state, "status").value_or(QString());
            if (status == QLatin1String("pending")) {
            } else if (status == QLatin1String("joining")) {
                recover();
            } else if (status == QLatin1String("connected")) {
                // Status 409 is not transient, so this leaves the loop at once.
                throw ApiException(unattended::kHostBusy, 409, unattended::kHostBusyCode);
            } else if (status == QLatin1String("refused")) {
                throw Refusal(unattended::kRefused);
            } else if (status == QLatin1String("accepted")) {
                auto session =
                    std::make_unique<RemoteSession>(api, false, RemoteSession::Options{}, clock);
                std::exception_ptr attachFailure;
                try {
                    co_await session->attachUnattended(state, true);
                } catch (...) {
                    // C++ forbids co_await inside a handler, so the exception is kept and the
                    // session is ended after it.
                    attachFailure = std::current_exception();
                }
                if (!attachFailure) {
                    // The caller may have cancelled while attaching; the fresh session is then
                    // closed and null returned. Returning the session skips cleanUp, leaving the
                    // request in place.
                    if (!stopped())
                        co_return session;
                    co_await endQuietly(session.get());
                    session->dispose();
                    break;
                }
                if (isApiFailure(attachFailure))
                    retrySetup = true;
                co_await endQuietly(session.get());
                session->dispose();
                // Goes to the outer handler, which judges it like a failed poll: a 503 leads to
                // another round with retrySetup, while a non-API error ends the attempt.
                std::rethrow_exception(attachFailure);
            } else {
                // Also reached when the status is missing or unknown.
                throw Refusal(recovering ? unattended::kNotRestored : unattended::kExpired);
            }
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            if (!transient(e)) {
                failure = e;
                break;
            }
            transientFailure = true;
        }
        if (transientFailure) {
            // Checked before recover so that a cancelled attempt does not announce recovery.
            if (stopped())
                break;
            recover();
            failures = std::min(failures + 1, 4);
        } else {
            failures = 0;
        }
        // Failures in a row wait 1000, 2000, 4000, then 8000 ms, where the cap of 4 holds it; one
        // good poll returns to kPollMs.
        const qint64 wait = failures == 0 ? unattended::kPollMs : (qint64{1000} << (failures - 1));
        co_await clock.sleep(wait);
    }
    cleanUp();
    // A stored failure wins over a cancellation that arrives at the same time. With neither, the
    // deadline has passed.
    if (failure)
        std::rethrow_exception(failure);
    if (stopped())
        co_return std::unique_ptr<RemoteSession>();
    throw Refusal(recovering ? unattended::kNotRestored : unattended::kNoAnswer);
}

// Returns a view session plus the means to revoke its request, or nullopt when cancelled. The
// workspace comes from the caller, not from the Api's current choice.
QCoro::Task<std::optional<DevicePreview>> requestDevicePreview(Api& api, QString deviceId,
                                                               std::function<bool()> isCancelled,
                                                               std::optional<QString> workspaceId,
                                                               Clock& clock) {
    const QString post = QStringLiteral("POST");
    const QString get = QStringLiteral("GET");
    Json body = Json::object();
    body["kind"] = "preview";
    const QString create = createPath(deviceId);
    const Json created = co_await api.requestInWorkspace(workspaceId, post, create, body);
    const std::optional<QString> id = getString(created, "requestId");
    if (!id || id->isEmpty())
        throw ApiException(QStringLiteral("The server returned an unexpected response."), 502);
    const QString path = unattendedRequestPath(*id);
    Api* apiPtr = &api;
    // The inner lambda takes copies as parameters because a coroutine lambda's captures live in
    // the closure, which may be destroyed before the task ends. The Api must outlive the returned
    // revoke.
    std::function<QCoro::Task<>()> revoke = [apiPtr, workspaceId, path]() -> QCoro::Task<> {
        return [](Api* a, std::optional<QString> ws, QString p) -> QCoro::Task<> {
            try {
                const QString del = QStringLiteral("DELETE");
                co_await a->requestInWorkspace(ws, del, p);
            } catch (...) {
            }
        }(apiPtr, workspaceId, path);
    };
    auto cancelled = [&]() { return isCancelled && isCancelled(); };
    const qint64 deadline = clock.uptimeMs() + unattended::kPreviewDeadlineMs;
    std::exception_ptr failure;
    try {
        while (!cancelled() && clock.uptimeMs() < deadline) {
            co_await clock.sleep(unattended::kPollMs);
            if (cancelled())
                break;
            const Json state = co_await api.requestInWorkspace(workspaceId, get, path);
            if (cancelled())
                break;
            const QString status = getString(state, "status").value_or(QString());
            if (status == QLatin1String("pending"))
                continue;
            // Acceptance alone is not enough: the answer must also be marked as a preview.
            if (status != QLatin1String("accepted") || getBool(state, "preview") != true)
                throw Refusal(unattended::kPreviewFailed);
            auto session =
                std::make_unique<RemoteSession>(api, false, RemoteSession::Options{}, clock);
            std::exception_ptr attachFailure;
            try {
                co_await session->attachUnattended(state, false);
            } catch (...) {
                attachFailure = std::current_exception();
            }
            if (attachFailure) {
                session->dispose();
                std::rethrow_exception(attachFailure);
            }
            if (cancelled()) {
                co_await endQuietly(session.get());
                session->dispose();
                break;
            }
            DevicePreview result;
            result.session = std::move(session);
            // On success the caller receives the duty to revoke, as this return bypasses the call
            // below.
            result.revoke = revoke;
            co_return result;
        }
        // Thrown inside the try so that a timeout also revokes the request.
        if (!cancelled())
            throw Refusal(unattended::kPreviewNoAnswer);
    } catch (...) {
        failure = std::current_exception();
    }
    // Awaited outside the handler, and before the rethrow, so the request is withdrawn first; its
    // own errors are swallowed and cannot replace the stored one.
    co_await revoke();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::nullopt;
}

// Completes normally only once the server reports the restart as scheduled, not when the computer
// has restarted. A failed call passes straight to the caller.
QCoro::Task<> requestUnattendedRestart(Api& api, QString deviceId, Clock& clock) {
    // The workspace is the one the restart was asked in, whatever is chosen meanwhile.
    const std::optional<QString> workspace = api.workspaceId();
    const QString post = QStringLiteral("POST");
    const QString get = QStringLiteral("GET");
    Json body = Json::object();
    body["kind"] = "reboot";
    const QString create = createPath(deviceId);
    const Json created = co_await api.requestInWorkspace(workspace, post, create, body);
    const std::optional<QString> id = getString(created, "requestId");
    if (!id || id->isEmpty())
        throw ApiException(QStringLiteral("The server returned an unexpected response."), 502);
    const QString path = unattendedRequestPath(*id);
    const qint64 deadline = clock.uptimeMs() + unattended::kRestartDeadlineMs;
    while (clock.uptimeMs() < deadline) {
        co_await clock.sleep(unattended::kPollMs);
        const Json state = co_await api.requestInWorkspace(workspace, get, path);
        const QString status = getString(state, "status").value_or(QString());
        if (status == QLatin1String("scheduled"))
            co_return;
        // Here "accepted" is only a step on the way, so polling goes on as for "pending".
        if (status != QLatin1String("pending") && status != QLatin1String("accepted"))
            throw Refusal(unattended::kRestartNotScheduled);
    }
    throw Refusal(unattended::kRestartNoAnswer);
}

}  // namespace kelvo::app
