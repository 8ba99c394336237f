// The viewer sessions this user still holds open, and the one-picture capture of the user's
// other devices for the devices page.
#include <QUrl>

#include "app/core/api/api.h"
#include "app/core/state/viewer_session.h"
#include "app/core/state/workspace.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"

namespace kelvo::app {

std::vector<Json> Workspace::openViewerSessions() const {
    std::vector<Json> open;
    const std::optional<QString> userId = recordUserId();
    if (!api_->token() || !userId || !workspaceId_ || switching_)
        return open;
    for (const Json& session : sessions_) {
        const auto id = getString(session, "id");
        const auto status = getString(session, "status").value_or(QString());
        if (!id || getString(session, "controller") != *userId ||
            getString(session, "org") != *workspaceId_)
            continue;
        if (status != QLatin1String("approved") && status != QLatin1String("negotiating") &&
            status != QLatin1String("connected"))
            continue;
        bool recent = false;
        for (const Json& c : recentConnections_)
            recent = recent || getString(c, "id") == *id;
        if (recent)
            open.push_back(session);
    }
    return open;
}

QCoro::Task<> Workspace::endPreviousViewerSession(QString id) {
    const LifetimeToken alive = lifetime_.token();
    bool open = false;
    for (const Json& s : openViewerSessions())
        open = open || getString(s, "id") == id;
    if (!open)
        co_return;
    const std::optional<QString> userId = recordUserId();
    const std::optional<QString> workspaceId = workspaceId_;
    const QString base = api_->base();
    const std::optional<QString> header = api_->workspaceId();
    co_await api_->requestInWorkspace(header, QStringLiteral("POST"),
                                      QStringLiteral("/api/sessions/") +
                                          QString::fromLatin1(QUrl::toPercentEncoding(id)) +
                                          QStringLiteral("/end"));
    if (!alive || disposing_ || recordUserId() != userId || workspaceId_ != workspaceId ||
        api_->base() != base)
        co_return;
    std::erase_if(sessions_, [&](const Json& s) { return getString(s, "id") == id; });
    notify();
}

std::optional<QString> Workspace::thumbnailKey(const QString& deviceId) const {
    const std::optional<QString> userId = recordUserId();
    if (!userId || !workspaceId_ || switching_ || role() == QLatin1String("viewer") ||
        deviceId_ == deviceId)
        return std::nullopt;
    for (const Json& device : devices_)
        if (getString(device, "id") == deviceId && getString(device, "owner") == *userId)
            return DeviceThumbnails::keyFor(api_->base(), *workspaceId_, *userId, deviceId);
    return std::nullopt;
}

std::optional<DeviceThumbnail> Workspace::deviceThumbnail(const QString& deviceId) const {
    const auto key = thumbnailKey(deviceId);
    return key ? thumbnails_.get(*key) : std::nullopt;
}

bool Workspace::thumbnailWatchCurrent(const QString& deviceId, const QString& key, int generation,
                                      const ViewerSession* session) const {
    return !disposing_ && thumbnails_.generation() == generation && thumbnailKey(deviceId) == key &&
           session && !session->terminal();
}

void Workspace::watchDeviceThumbnail(const QString& deviceId, ViewerSession* session) {
    const auto key = thumbnailKey(deviceId);
    if (!key || !session || session->isHost())
        return;
    const int generation = thumbnails_.generation();
    // One watch: a context object that ends with the workspace, the session or the check that
    // stops waiting, whichever comes first.
    auto* watch = new QObject(session);
    QObject::connect(this, &QObject::destroyed, watch, &QObject::deleteLater);
    const QPointer<ViewerSession> guarded(session);
    auto finished = std::make_shared<bool>(false);
    auto check = [this, watch, deviceId, key = *key, generation, guarded, finished]() {
        if (!guarded || *finished)
            return;
        const bool current = thumbnailWatchCurrent(deviceId, key, generation, guarded);
        const bool ready =
            guarded->connected() && !guarded->peerPrivacyOn() && guarded->rendererReady();
        if (current && !ready)
            return;
        // One check that is not waiting ends the watch.
        *finished = true;
        QObject::disconnect(guarded, nullptr, watch, nullptr);
        QObject::disconnect(this, nullptr, watch, nullptr);
        watch->deleteLater();
        if (current)
            captureThumbnail(deviceId, key, generation, guarded, guarded->rendererStreamId());
    };
    QObject::connect(session, &ViewerSession::changed, watch, check);
    QObject::connect(this, &Observable::changed, watch, check);
    check();
}

QCoro::Task<> Workspace::captureThumbnail(QString deviceId, QString key, int generation,
                                          QPointer<ViewerSession> session, QString streamId) {
    const LifetimeToken alive = lifetime_.token();
    const qint64 capturedAt = clock_->nowMs();
    // The frame, or none after the 4 s limit; the timer and the promise live in this frame.
    Promise<std::optional<QByteArray>> frame;
    Future<std::optional<QByteArray>> answered = frame.future();
    Timer limit = clock_->singleShot(kThumbnailCaptureLimitMs,
                                     [frame]() mutable { frame.resolve(std::nullopt); });
    [](QPointer<ViewerSession> s, Promise<std::optional<QByteArray>> p) -> QCoro::Task<> {
        try {
            if (!s) {
                p.resolve(std::nullopt);
                co_return;
            }
            p.resolve(co_await s->captureThumbnailFrame());
        } catch (...) {
            p.resolve(std::nullopt);
        }
    }(session, frame);
    const std::optional<QByteArray> image = co_await answered;
    if (!alive)
        co_return;
    limit.cancel();
    if (!image || !session || !thumbnailWatchCurrent(deviceId, key, generation, session))
        co_return;
    if (!session->connected() || session->peerPrivacyOn() ||
        session->rendererStreamId() != streamId || !applicationActive_.value_or(true))
        co_return;
    if (image->isEmpty() || image->size() > DeviceThumbnails::kMaxImageBytes)
        co_return;
    thumbnails_.save(key, DeviceThumbnail{*image, capturedAt});
    notify();
}

}  // namespace kelvo::app
