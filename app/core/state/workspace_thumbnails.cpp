// The viewer sessions this user still holds open, and the one-picture capture of the user's
// other devices for the devices page.
#include <QUrl>

#include "app/core/state/workspace_thumbnails.h"

#include "app/core/api/api.h"
#include "app/core/state/device_registration.h"
#include "app/core/state/viewer_session.h"
#include "app/core/state/workspace_lists.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/observable.h"

namespace kelvo::app {

WorkspaceThumbnails::WorkspaceThumbnails(WorkspaceContext& context)
    : ctx_(context), cache_(context.clock()) {}

// Joins two lists: a session counts as open only when this user controls it in the selected
// workspace, its status is one of the three accepted below, and its id also stands among the
// recent connections. Without a token, a user or a workspace, or during a switch, the answer is
// empty.
std::vector<Json> WorkspaceThumbnails::openViewerSessions() const {
    std::vector<Json> open;
    const std::optional<QString> userId = ctx_.recordUserId();
    const std::optional<QString>& workspaceId = ctx_.workspaceId();
    if (!ctx_.api().token() || !userId || !workspaceId || ctx_.lists->switching())
        return open;
    for (const Json& session : ctx_.lists->sessions()) {
        const auto id = getString(session, "id");
        // A missing status becomes the empty text, which matches none of the statuses below, so
        // such a session is left out.
        const auto status = getString(session, "status").value_or(QString());
        if (!id || getString(session, "controller") != *userId ||
            getString(session, "org") != *workspaceId)
            continue;
        if (status != QLatin1String("approved") && status != QLatin1String("negotiating") &&
            status != QLatin1String("connected"))
            continue;
        bool recent = false;
        for (const Json& c : ctx_.lists->recentConnections())
            recent = recent || getString(c, "id") == *id;
        if (recent)
            open.push_back(session);
    }
    return open;
}

// Ends the session on the server first and drops it from the list only after the wait. An id that
// openViewerSessions does not report returns early without a request.
QCoro::Task<> WorkspaceThumbnails::endPreviousViewerSession(QString id) {
    const auto stamp = ctx_.stamp();
    bool open = false;
    for (const Json& s : openViewerSessions())
        open = open || getString(s, "id") == id;
    if (!open)
        co_return;
    const std::optional<QString> header = ctx_.api().workspaceId();
    // The id is percent-encoded so that it stays one path segment: "a/b" goes out as "a%2Fb".
    co_await ctx_.api().requestInWorkspace(header, QStringLiteral("POST"),
                                           QStringLiteral("/api/sessions/") +
                                               QString::fromLatin1(QUrl::toPercentEncoding(id)) +
                                               QStringLiteral("/end"));
    // The selection may have changed during the request; the lists are then left as they are.
    if (!stamp.current(Scope::Selection))
        co_return;
    ctx_.lists->removeSession(id);
    ctx_.notify();
}

// Doubles as the eligibility check: there is a key only for a listed device this user owns, other
// than the registered one, and none for the viewer role or during a switch. Reading, watching and
// capturing all go through it, so a device that stops qualifies for none of them.
std::optional<QString> WorkspaceThumbnails::thumbnailKey(const QString& deviceId) const {
    const std::optional<QString> userId = ctx_.recordUserId();
    const std::optional<QString>& workspaceId = ctx_.workspaceId();
    if (!userId || !workspaceId || ctx_.lists->switching() ||
        ctx_.role() == QLatin1String("viewer") || ctx_.registration->deviceId() == deviceId)
        return std::nullopt;
    for (const Json& device : ctx_.lists->devices())
        if (getString(device, "id") == deviceId && getString(device, "owner") == *userId)
            return DeviceThumbnails::keyFor(ctx_.api().base(), *workspaceId, *userId, deviceId);
    return std::nullopt;
}

std::optional<DeviceThumbnail> WorkspaceThumbnails::deviceThumbnail(const QString& deviceId) const {
    const auto key = thumbnailKey(deviceId);
    return key ? cache_.get(*key) : std::nullopt;
}

// Works the key out anew rather than relying on the kept one: a switch that begins or a device
// that leaves the list gives no key, which never equals the kept one.
bool WorkspaceThumbnails::watchCurrent(const QString& deviceId, const QString& key, int generation,
                                       const ViewerSession* session) const {
    return !ctx_.disposing() && cache_.generation() == generation &&
           thumbnailKey(deviceId) == key && session && !session->terminal();
}

// Captures at most one picture per call. The check runs on each change of the session or the
// workspace and keeps waiting only while the watch is current but the session is not ready; a
// watch that is no longer current ends without a capture.
void WorkspaceThumbnails::watchDeviceThumbnail(const QString& deviceId, ViewerSession* session) {
    const auto key = thumbnailKey(deviceId);
    if (!key || !session || session->isHost())
        return;
    const int generation = cache_.generation();
    Observable* owner = &ctx_.owner();
    // One watch: a context object that ends with the workspace, the session or the check that
    // stops waiting, whichever comes first.
    auto* watch = new QObject(session);
    QObject::connect(owner, &QObject::destroyed, watch, &QObject::deleteLater);
    const QPointer<ViewerSession> guarded(session);
    // Shared because each connection below holds its own copy of the check; a plain flag would be
    // set in one copy only.
    auto finished = std::make_shared<bool>(false);
    auto check = [this, owner, watch, deviceId, key = *key, generation, guarded, finished]() {
        if (!guarded || *finished)
            return;
        const bool current = watchCurrent(deviceId, key, generation, guarded);
        const bool ready =
            guarded->connected() && !guarded->peerPrivacyOn() && guarded->rendererReady();
        if (current && !ready)
            return;
        // One check that is not waiting ends the watch.
        *finished = true;
        QObject::disconnect(guarded, nullptr, watch, nullptr);
        QObject::disconnect(owner, nullptr, watch, nullptr);
        // Deleted later, not at once, because the check may be running as a slot with this object
        // as its context.
        watch->deleteLater();
        // The stream id is taken now so that the capture can tell whether the renderer moved to
        // another stream meanwhile.
        if (current)
            capture(deviceId, key, generation, guarded, guarded->rendererStreamId());
    };
    QObject::connect(session, &ViewerSession::changed, watch, check);
    QObject::connect(owner, &Observable::changed, watch, check);
    // The session may be ready already, and then no further change need come to start the capture.
    check();
}

QCoro::Task<> WorkspaceThumbnails::capture(QString deviceId, QString key, int generation,
                                           QPointer<ViewerSession> session, QString streamId) {
    const auto stamp = ctx_.stamp();
    // Taken before the wait, so the picture carries the time it was asked for, not the time it
    // arrived.
    const qint64 capturedAt = ctx_.clock().nowMs();
    // The frame, or none after the 4 s limit; the timer and the promise live in this frame.
    Promise<std::optional<QByteArray>> frame;
    Future<std::optional<QByteArray>> answered = frame.future();
    Timer limit = ctx_.clock().singleShot(kCaptureLimitMs,
                                          [frame]() mutable { frame.resolve(std::nullopt); });
    // The lambda captures nothing and takes its state as parameters: those are copied into the
    // coroutine's own frame, while captures would end with the temporary lambda at its first
    // suspension.
    [](QPointer<ViewerSession> s, Promise<std::optional<QByteArray>> p) -> QCoro::Task<> {
        try {
            if (!s) {
                p.resolve(std::nullopt);
                co_return;
            }
            p.resolve(co_await s->captureThumbnailFrame());
        } catch (...) {
            // A capture that throws counts as no picture, so the wait below still ends.
            p.resolve(std::nullopt);
        }
    }(session, frame);
    const std::optional<QByteArray> image = co_await answered;
    // Comes before any use of a member, since the workspace may have ended during the wait; the
    // stamp is a local and can still be asked.
    if (!stamp.current(Scope::Alive))
        co_return;
    limit.cancel();
    if (!image || !session || !watchCurrent(deviceId, key, generation, session))
        co_return;
    // The conditions that started the capture are checked again, because privacy, the connection
    // or the stream may have changed while the frame was on its way.
    if (!session->connected() || session->peerPrivacyOn() ||
        session->rendererStreamId() != streamId || !applicationActive_.value_or(true))
        co_return;
    if (image->isEmpty() || image->size() > DeviceThumbnails::kMaxImageBytes)
        co_return;
    cache_.save(key, DeviceThumbnail{*image, capturedAt});
    ctx_.notify();
}

}  // namespace kelvo::app
