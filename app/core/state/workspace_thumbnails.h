/*
 * Keeps pictures under a key that exists only while a device qualifies, and uses that same key to
 * read, watch and save, so a picture is found only under the conditions it was taken for. A watch
 * waits on a viewer session until it is ready, then hands over to the capture, which checks
 * everything again after its wait before it saves. Both share the cache's generation, by which a
 * running watch notices that the cache has moved on.
 */
#pragma once

#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/state/device_thumbnails.h"
#include "app/core/state/workspace_context.h"
#include "toolkit/json.h"

namespace kelvo::app {

class ViewerSession;

// The viewer sessions this user still holds open, and the one-picture capture of the user's
// other devices for the devices page, over the thumbnail cache.
class WorkspaceThumbnails {
public:
    static constexpr qint64 kCaptureLimitMs = 4'000;

    explicit WorkspaceThumbnails(WorkspaceContext& context);

    DeviceThumbnails& cache() { return cache_; }
    void load() { cache_.load(&ctx_.preferences()); }
    void clear() { cache_.clear(); }
    void setApplicationActive(bool active) { applicationActive_ = active; }

    std::vector<Json> openViewerSessions() const;
    QCoro::Task<> endPreviousViewerSession(QString id);
    std::optional<DeviceThumbnail> deviceThumbnail(const QString& deviceId) const;
    std::optional<QString> thumbnailKey(const QString& deviceId) const;
    void watchDeviceThumbnail(const QString& deviceId, ViewerSession* session);

private:
    // Takes its arguments by value because the coroutine outlives the call that starts it.
    QCoro::Task<> capture(QString deviceId, QString key, int generation,
                          QPointer<ViewerSession> session, QString streamId);
    bool watchCurrent(const QString& deviceId, const QString& key, int generation,
                      const ViewerSession* session) const;

    WorkspaceContext& ctx_;
    DeviceThumbnails cache_;
    // Unset until the first setApplicationActive; the capture treats unset as active.
    std::optional<bool> applicationActive_;
};

}  // namespace kelvo::app
