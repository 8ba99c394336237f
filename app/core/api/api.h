#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/api/api_answer.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace kelvo {
class Clock;
}

namespace kelvo::app {

// A file answered by the server.
struct ApiFile {
    QString name;
    QByteArray bytes;
};

// The one client of the server's JSON HTTP API. Every failure is an ApiException whose text is
// the sentence to show. Runs on the main thread; any number of requests may be in flight.
class Api {
public:
    // Answers whether the user confirmed their identity; called at most once at a time for all
    // requests that the server refused with "step_up_required".
    using StepUpPrompt = std::function<Future<bool>()>;

    static constexpr qint64 kRequestLimitMs = 15'000;
    static constexpr qint64 kDownloadHeadLimitMs = 120'000;
    // The most of an answer that is read and kept: a JSON answer (and a download's error
    // answer), and a downloaded file. A longer answer fails as an unexpected response; reading
    // stops there, so no more than the bound is ever held.
    static constexpr qint64 kMaxAnswerBytes = app::kMaxAnswerBytes;
    static constexpr qint64 kMaxDownloadBytes = 256 * 1024 * 1024;

    explicit Api(Clock& clock, std::optional<QString> base = std::nullopt);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // The built-in address of the service, used until a server is chosen.
    static QString defaultBase();

    const QString& base() const { return base_; }
    void setBase(QString base) { base_ = std::move(base); }
    const std::optional<QString>& token() const { return token_; }
    void setToken(std::optional<QString> token) { token_ = std::move(token); }
    const std::optional<QString>& workspaceId() const { return workspaceId_; }
    void setWorkspaceId(std::optional<QString> id) { workspaceId_ = std::move(id); }

    StepUpPrompt onStepUp;
    bool stepUpInFlight() const { return stepUp_.has_value(); }

    // method: "GET", "POST", "PUT", "PATCH" or "DELETE"; path begins with "/".
    QCoro::Task<Json> request(QString method, QString path, std::optional<Json> body = {});
    // workspaceId null: no workspace header.
    QCoro::Task<Json> requestInWorkspace(std::optional<QString> workspaceId, QString method,
                                         QString path, std::optional<Json> body = {});
    // "GET /api/me" as seen from that workspace.
    QCoro::Task<Json> workspaceProfile(QString workspaceId);
    QCoro::Task<ApiFile> download(QString path, QString fallbackName);
    // "GET /api/agent/v1/me" authorised by the agent token alone; redirects are not followed.
    QCoro::Task<Json> checkAgentToken(QString agentToken);

    // The server's WebSocket: wss for an https base, ws otherwise, path "/ws".
    QUrl socketUri() const;
    // Throws the https-or-loopback failure unless the base may carry the token; socket openers
    // call it before connecting, as requests and downloads do.
    void checkTransport() const;

    // The objects listed under key: absent or null gives none, entries that are not objects are
    // dropped, any other value fails as a malformed answer.
    static std::vector<Json> rows(const Json& value, std::string_view key);

    // https passes; http only to "localhost", "127.0.0.1" or "::1".
    static bool transportAllowed(const QUrl& url);
    static bool isLoopbackHost(const QString& host);

    // Aborts every request in flight and closes the HTTP client; later calls fail with the
    // no-answer text.
    void close();

    // The name in a content-disposition value, or none (exposed for tests).
    static std::optional<QString> dispositionFileName(const QString& header);

    // What a request makes of the answer that arrived (HTTP status above 0, its Content-Type
    // and body): the JSON object of an answer below 400, or else the ApiException it stands for,
    // whose text is never empty (exposed for tests).
    static Json answerValue(int status, const QByteArray& contentType, const QByteArray& body);
    // The failure a download's error answer (status 400 or above) stands for.
    static ApiException downloadFailure(int status, const QByteArray& contentType,
                                        const QByteArray& body);

private:
    struct Attempt {
        std::optional<QString> workspaceId;
        QString method;
        QString path;
        std::optional<Json> body;
        std::optional<QString> agentToken;  // set only for the agent-token check
    };

    QCoro::Task<Json> send(Attempt attempt);
    QCoro::Task<ApiFile> fetch(QString path, QString fallbackName,
                               std::optional<QString> workspaceId);
    QCoro::Task<bool> confirmIdentity();
    void applyHeaders(QNetworkRequest& request, const std::optional<QString>& workspaceId,
                      const std::optional<QString>& agentToken) const;
    QNetworkReply* track(QNetworkReply* reply);
    void untrack(QNetworkReply* reply);

    LifetimeGuard lifetime_;
    Clock& clock_;
    QString base_;
    std::optional<QString> token_;
    std::optional<QString> workspaceId_;
    std::unique_ptr<QNetworkAccessManager> http_;
    std::vector<QNetworkReply*> inFlight_;
    std::optional<Future<bool>> stepUp_;
    quint64 stepUpGeneration_ = 0;
};

}  // namespace kelvo::app
