#include "app/core/api/api.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <algorithm>

#include <qcoro/qcoronetworkreply.h>

#include "app/core/api/api_answer.h"
#include "app/core/api/api_texts.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

// Until the service's own address is built in, the default is a name that can never resolve,
// so a fresh start reaches no host anyone owns.
const char kDefaultBase[] = "https://remote.kelvo.invalid";

ApiException noAnswer() {
    return ApiException(api_text::cannotReach(), 0);
}

// Names in the reserved "invalid" domain never resolve; asking a resolver about them would only
// send the question onto the network.
bool neverResolves(const QUrl& url) {
    const QString host = url.host().toLower();
    return host == QLatin1String("invalid") || host.endsWith(QLatin1String(".invalid"));
}

// The reply is deleted on the event loop, never inside one of its own signals (QCoro resumes
// the awaiting frame from the finished signal).
class ReplyHolder {
public:
    ReplyHolder(QNetworkReply* reply, std::function<void(QNetworkReply*)> forget)
        : reply_(reply), raw_(reply), forget_(std::move(forget)) {}
    ~ReplyHolder() {
        forget_(raw_);
        if (reply_)
            reply_->deleteLater();
    }
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;
    QNetworkReply* get() const { return reply_; }

private:
    QPointer<QNetworkReply> reply_;
    QNetworkReply* raw_;
    std::function<void(QNetworkReply*)> forget_;
};

// Failures below the HTTP layer (connection, name, TLS, abort, proxy): no answer arrived.
bool isTransportFailure(QNetworkReply::NetworkError e) {
    return e != QNetworkReply::NoError && int(e) < 200;
}

int httpStatus(QNetworkReply* reply) {
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
}

// Reads a reply's body as it arrives and keeps at most the limit of it. A longer body (or a
// declared length beyond the limit) marks the reply oversized and aborts it; Qt's own buffer
// is capped too, so nothing beyond the limit and one chunk is ever held.
class BoundedBody {
public:
    static constexpr qint64 kChunk = 64 * 1024;

    BoundedBody(QNetworkReply* reply, std::function<qint64(int status)> limitFor)
        : reply_(reply), limitFor_(std::move(limitFor)) {
        reply->setReadBufferSize(kChunk);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &watch_, [this]() {
            limit_ = limitFor_(httpStatus(reply_));
            const QVariant declared = reply_->header(QNetworkRequest::ContentLengthHeader);
            if (declared.isValid() && declared.toLongLong() > limit_)
                refuse();
        });
        QObject::connect(reply, &QIODevice::readyRead, &watch_, [this]() { drain(); });
    }

    // Takes what is still buffered; call once the reply finished.
    QByteArray take() {
        drain();
        return oversized_ ? QByteArray() : std::move(data_);
    }
    bool oversized() const { return oversized_; }

private:
    void drain() {
        if (!reply_ || oversized_)
            return;
        if (limit_ < 0)
            limit_ = limitFor_(httpStatus(reply_));
        while (reply_->bytesAvailable() > 0) {
            const qint64 room = limit_ - data_.size();
            const QByteArray chunk = reply_->read(std::min(reply_->bytesAvailable(), room + 1));
            if (chunk.isEmpty())
                return;
            if (chunk.size() > room) {
                refuse();
                return;
            }
            data_ += chunk;
        }
    }

    void refuse() {
        oversized_ = true;
        data_.clear();
        data_.squeeze();
        // Not inside the reply's own signal: the awaiting frame resumes from its finished().
        QMetaObject::invokeMethod(
            reply_, [reply = reply_]() { reply->abort(); }, Qt::QueuedConnection);
    }

    QPointer<QNetworkReply> reply_;
    std::function<qint64(int)> limitFor_;
    qint64 limit_ = -1;
    QByteArray data_;
    bool oversized_ = false;
    QObject watch_;  // dies with the frame, and its connections with it
};

// Aborts the reply once the limit passes and records that it did. The timer lives in the
// awaiting frame, so it never outlives the flag it sets.
Timer abortAfter(Clock& clock, qint64 ms, QNetworkReply* reply, bool& timedOut) {
    return clock.singleShot(ms, [reply = QPointer(reply), &timedOut]() {
        timedOut = true;
        if (reply)
            reply->abort();
    });
}
}  // namespace

Api::Api(Clock& clock, std::optional<QString> base)
    : clock_(clock),
      base_(base.value_or(defaultBase())),
      http_(std::make_unique<QNetworkAccessManager>()) {}

Api::~Api() {
    lifetime_.end();
    close();
}

QString Api::defaultBase() {
    return QString::fromLatin1(kDefaultBase);
}

bool Api::isLoopbackHost(const QString& host) {
    const QString h = host.toLower();
    return h == QLatin1String("localhost") || h == QLatin1String("127.0.0.1") ||
           h == QLatin1String("::1");
}

bool Api::transportAllowed(const QUrl& url) {
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

void Api::checkTransport() const {
    if (!transportAllowed(QUrl(base_)))
        throw ApiException(api_text::useHttps(), 400);
}

QUrl Api::socketUri() const {
    QUrl url(base_);
    url.setScheme(url.scheme().toLower() == QLatin1String("https") ? QStringLiteral("wss")
                                                                   : QStringLiteral("ws"));
    url.setPath(QStringLiteral("/ws"));
    return url;
}

std::vector<Json> Api::rows(const Json& value, std::string_view key) {
    std::vector<Json> out;
    if (!value.is_object())
        return out;
    const auto it = value.find(std::string(key));
    if (it == value.end() || it->is_null())
        return out;
    if (!it->is_array())
        throw ApiException(api_text::unexpectedResponse(), 502);
    for (const Json& entry : *it)
        if (entry.is_object())
            out.push_back(entry);
    return out;
}

std::optional<QString> Api::dispositionFileName(const QString& header) {
    static const QRegularExpression rx(QStringLiteral(R"re(filename="([^"/\\]+)")re"));
    const auto m = rx.match(header);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1);
}

Json Api::answerValue(int status, const QByteArray& contentType, const QByteArray& body) {
    return readAnswer(status, contentType, body);
}

ApiException Api::downloadFailure(int status, const QByteArray& contentType,
                                  const QByteArray& body) {
    return readDownloadFailure(status, contentType, body);
}

void Api::close() {
    // New requests fail from here on, including any that a resumed caller starts while the
    // ones in flight are being aborted.
    std::unique_ptr<QNetworkAccessManager> http = std::move(http_);
    const std::vector<QNetworkReply*> replies = inFlight_;
    for (QNetworkReply* r : replies)
        if (std::find(inFlight_.begin(), inFlight_.end(), r) != inFlight_.end())
            r->abort();
    inFlight_.clear();
    http.reset();
}

QNetworkReply* Api::track(QNetworkReply* reply) {
    inFlight_.push_back(reply);
    return reply;
}

void Api::untrack(QNetworkReply* reply) {
    inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), reply), inFlight_.end());
}

void Api::applyHeaders(QNetworkRequest& request, const std::optional<QString>& workspaceId,
                       const std::optional<QString>& agentToken) const {
    if (agentToken) {
        request.setRawHeader("Authorization", "Bearer " + agentToken->toUtf8());
        return;
    }
    // The workspace header never travels without the token it belongs to.
    if (!token_)
        return;
    request.setRawHeader("Authorization", "Bearer " + token_->toUtf8());
    if (workspaceId)
        request.setRawHeader("X-Kelvo-Workspace", workspaceId->toUtf8());
}

QCoro::Task<Json> Api::request(QString method, QString path, std::optional<Json> body) {
    return requestInWorkspace(workspaceId_, std::move(method), std::move(path), std::move(body));
}

QCoro::Task<Json> Api::workspaceProfile(QString workspaceId) {
    return requestInWorkspace(std::move(workspaceId), QStringLiteral("GET"),
                              QStringLiteral("/api/me"));
}

QCoro::Task<Json> Api::checkAgentToken(QString agentToken) {
    return send(Attempt{std::nullopt, QStringLiteral("GET"), QStringLiteral("/api/agent/v1/me"),
                        std::nullopt, std::move(agentToken)});
}

QCoro::Task<Json> Api::requestInWorkspace(std::optional<QString> workspaceId, QString method,
                                          QString path, std::optional<Json> body) {
    const LifetimeToken alive = lifetime_.token();
    const Attempt attempt{std::move(workspaceId), std::move(method), std::move(path),
                          std::move(body), std::nullopt};
    std::exception_ptr first;
    try {
        QCoro::Task<Json> sent = send(attempt);
        Json answer = co_await std::move(sent);
        co_return answer;
    } catch (const ApiException& e) {
        if (!alive || e.code() != api_text::stepUpRequiredCode() || !onStepUp)
            throw;
        first = std::current_exception();
    }
    const bool confirmed = co_await confirmIdentity();
    if (!alive || !confirmed)
        std::rethrow_exception(first);
    // Once only: a second refusal fails as it stands, without another prompt.
    QCoro::Task<Json> again = send(attempt);
    Json answer = co_await std::move(again);
    co_return answer;
}

QCoro::Task<ApiFile> Api::download(QString path, QString fallbackName) {
    const LifetimeToken alive = lifetime_.token();
    const std::optional<QString> workspaceId = workspaceId_;
    std::exception_ptr first;
    try {
        QCoro::Task<ApiFile> fetched = fetch(path, fallbackName, workspaceId);
        ApiFile file = co_await std::move(fetched);
        co_return file;
    } catch (const ApiException& e) {
        if (!alive || e.code() != api_text::stepUpRequiredCode() || !onStepUp)
            throw;
        first = std::current_exception();
    }
    const bool confirmed = co_await confirmIdentity();
    if (!alive || !confirmed)
        std::rethrow_exception(first);
    QCoro::Task<ApiFile> again = fetch(path, fallbackName, workspaceId);
    ApiFile file = co_await std::move(again);
    co_return file;
}

QCoro::Task<bool> Api::confirmIdentity() {
    std::optional<Future<bool>> prompt = stepUp_;
    if (!prompt) {
        try {
            prompt = onStepUp();
        } catch (...) {
            Promise<bool> refused;
            refused.resolve(false);
            prompt = refused.future();
        }
        stepUp_ = prompt;
        const quint64 generation = ++stepUpGeneration_;
        // Cleared on completion, so a later refusal opens a new prompt.
        prompt->then([this, alive = lifetime_.token(), generation]() {
            if (alive && stepUpGeneration_ == generation)
                stepUp_.reset();
        });
    }
    Future<bool> shared = *prompt;
    bool confirmed = false;
    try {
        confirmed = co_await shared;
    } catch (...) {
    }
    co_return confirmed;
}

namespace {
// A redirect must obey the same transport rule as the request, or the token could leave in clear.
void followOnlyAllowedRedirects(QNetworkReply* reply) {
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        if (Api::transportAllowed(target))
            emit reply->redirectAllowed();
        else
            reply->abort();
    });
}
}  // namespace

QCoro::Task<Json> Api::send(Attempt attempt) {
    const LifetimeToken alive = lifetime_.token();
    const QUrl url(base_ + attempt.path);
    if (!transportAllowed(url))
        throw ApiException(api_text::useHttps(), 400);
    if (!http_ || neverResolves(url))
        throw noAnswer();

    QNetworkRequest req(url);
    applyHeaders(req, attempt.workspaceId, attempt.agentToken);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     attempt.agentToken ? QNetworkRequest::ManualRedirectPolicy
                                        : QNetworkRequest::UserVerifiedRedirectPolicy);
    QByteArray data;
    if (attempt.body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        data = toJsonBytes(*attempt.body);
    }
    ReplyHolder holder(track(http_->sendCustomRequest(req, attempt.method.toLatin1(), data)),
                       [this, alive](QNetworkReply* r) {
                           if (alive)
                               untrack(r);
                       });
    QNetworkReply* reply = holder.get();
    followOnlyAllowedRedirects(reply);

    // One limit over sending and reading the whole answer.
    bool timedOut = false;
    Timer limit = abortAfter(clock_, kRequestLimitMs, reply, timedOut);
    BoundedBody body(reply, [](int) { return kMaxAnswerBytes; });
    co_await reply;
    limit.cancel();
    if (!alive || !holder.get())
        throw noAnswer();

    const int status = httpStatus(reply);
    if (body.oversized() && status > 0)
        throw unexpectedAnswer(status);
    if (timedOut || status == 0 || isTransportFailure(reply->error()))
        throw noAnswer();
    co_return answerValue(status, reply->rawHeader("Content-Type"), body.take());
}

QCoro::Task<ApiFile> Api::fetch(QString path, QString fallbackName,
                                std::optional<QString> workspaceId) {
    const LifetimeToken alive = lifetime_.token();
    const QUrl url(base_ + path);
    // Downloads carry the token too, so they obey the requests' transport rule.
    if (!transportAllowed(url))
        throw ApiException(api_text::useHttps(), 400);
    if (!http_ || neverResolves(url))
        throw noAnswer();

    QNetworkRequest req(url);
    applyHeaders(req, workspaceId, std::nullopt);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::UserVerifiedRedirectPolicy);
    ReplyHolder holder(track(http_->get(req)), [this, alive](QNetworkReply* r) {
        if (alive)
            untrack(r);
    });
    QNetworkReply* reply = holder.get();
    followOnlyAllowedRedirects(reply);

    // Only the head is limited: a large file may take as long as it needs.
    bool timedOut = false;
    Timer limit = abortAfter(clock_, kDownloadHeadLimitMs, reply, timedOut);
    QObject headWatch;  // dies with the frame, and its connection with it
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &headWatch,
                     [&limit]() { limit.cancel(); });
    // A file may be large; an error answer is JSON and bounded as a request's answer is.
    BoundedBody body(
        reply, [](int status) { return status >= 400 ? kMaxAnswerBytes : kMaxDownloadBytes; });
    co_await reply;
    limit.cancel();
    if (!alive || !holder.get())
        throw noAnswer();

    const int status = httpStatus(reply);
    if (body.oversized() && status > 0 && status < 400)
        throw unexpectedAnswer(status);
    if (body.oversized() && status >= 400)
        throw downloadFailure(status, {}, {});
    if (timedOut || status == 0 || isTransportFailure(reply->error()))
        throw noAnswer();
    const QByteArray bytes = body.take();
    if (status < 400) {
        const QString disposition = QString::fromLatin1(reply->rawHeader("Content-Disposition"));
        co_return ApiFile{dispositionFileName(disposition).value_or(fallbackName), bytes};
    }
    throw downloadFailure(status, reply->rawHeader("Content-Type"), bytes);
}

}  // namespace kelvo::app
