#include "app/session_screen/stage_video.h"

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/rtc_video_view.h"
#include "app/session_screen/session_viewport.h"

namespace kelvo::app {

StageVideo::StageVideo(QQuickItem* parent) : QQuickItem(parent), view_(new RTCVideoView(this)) {
    view_->setFilterQuality(RTCVideoView::FilterQuality::Medium);
}

StageVideo::~StageVideo() {
    QObject::disconnect(rendererLink_);
}

void StageVideo::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    QObject::disconnect(rendererLink_);
    session_ = session;
    RTCVideoRenderer* renderer = session_ ? session_->renderer() : nullptr;
    view_->setRenderer(renderer);
    if (renderer)
        rendererLink_ =
            connect(renderer, &RTCVideoRenderer::changed, this, &StageVideo::videoChanged);
    emit sessionChanged();
    emit videoChanged();
}

double StageVideo::aspect() const {
    const RTCVideoRenderer* renderer = session_ ? session_->renderer() : nullptr;
    if (!renderer)
        return stage_rules::aspect(0, 0, 0, 0, 0);
    const RTCVideoValue& v = renderer->value();
    return stage_rules::aspect(v.width, v.height, v.rotation, renderer->videoWidth(),
                               renderer->videoHeight());
}

int StageVideo::videoWidth() const {
    const RTCVideoRenderer* renderer = session_ ? session_->renderer() : nullptr;
    return renderer ? renderer->videoWidth() : 0;
}

int StageVideo::videoHeight() const {
    const RTCVideoRenderer* renderer = session_ ? session_->renderer() : nullptr;
    return renderer ? renderer->videoHeight() : 0;
}

void StageVideo::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    view_->setSize(newGeometry.size());
}

}  // namespace kelvo::app
