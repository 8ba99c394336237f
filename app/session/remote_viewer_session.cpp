/*
 * Presents a remote session and its video renderer through the viewer interface, passing their
 * change signals on as its own and answering each query from their state at that moment.
 */
#include "app/session/remote_viewer_session.h"

#include "app/media_bridge/rtc_video_renderer.h"

namespace kelvo::app {

RemoteViewerSession::RemoteViewerSession(RemoteSession* session, QObject* parent)
    : ViewerSession(parent), session_(session) {
    if (!session)
        return;
    connect(session, &Observable::changed, this, &ViewerSession::changed);
    if (RTCVideoRenderer* r = session->renderer()) {
        connect(r, &RTCVideoRenderer::changed, this, &ViewerSession::changed);
        connect(r, &RTCVideoRenderer::srcObjectChanged, this, &ViewerSession::changed);
    }
}

bool RemoteViewerSession::rendererReady() const {
    if (!session_ || !session_->rendererReady() || !session_->renderer())
        return false;
    const RTCVideoRenderer& r = *session_->renderer();
    // An attached stream is not enough: at 0 by 720 the answer is still false.
    return r.srcObject() && r.value().width >= 1 && r.value().height >= 1;
}

QString RemoteViewerSession::rendererStreamId() const {
    if (!session_ || !session_->renderer() || !session_->renderer()->srcObject())
        return {};
    return session_->renderer()->srcObject()->streamId();
}

QCoro::Task<QByteArray> RemoteViewerSession::captureThumbnailFrame() {
    // The checks and the call share this guarded copy, and after the wait the frame reads only the
    // result, not the session or this object.
    QPointer<RemoteSession> session = session_;
    if (!session || !session->renderer())
        co_return QByteArray();
    const std::optional<QByteArray> png = co_await session->renderer()->captureThumbnailFrame();
    co_return png.value_or(QByteArray());
}

}  // namespace kelvo::app
