#include "app/media_bridge/rtc_video_view.h"

#include <QPointer>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QtQml>

#include "native/media_bridge/textures/video_texture_registry.h"

namespace kelvo {

RTCVideoView::RTCVideoView(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
}

RTCVideoView::~RTCVideoView() {
    unlisten();
}

void RTCVideoView::registerQmlType() {
    qmlRegisterType<RTCVideoView>("Kelvo.Media", 1, 0, "RTCVideoView");
}

void RTCVideoView::setTextureId(qint64 id) {
    if (id == texture_id_)
        return;
    unlisten();
    texture_id_ = id;
    listen();
    Q_EMIT textureIdChanged();
    update();
}

void RTCVideoView::setObjectFit(const QString& fit) {
    if (fit == object_fit_)
        return;
    object_fit_ = fit;
    Q_EMIT objectFitChanged();
    update();
}

void RTCVideoView::setMirror(bool on) {
    if (on == mirror_)
        return;
    mirror_ = on;
    Q_EMIT mirrorChanged();
    update();
}

void RTCVideoView::listen() {
    if (texture_id_ < 0)
        return;
    QPointer<RTCVideoView> self(this);
    // Called on the renderer's thread: only a queued update request crosses over.
    listen_token_ = VideoTextureRegistry::instance().listen(texture_id_, [self] {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self)
                    self->update();
            },
            Qt::QueuedConnection);
    });
}

void RTCVideoView::unlisten() {
    if (texture_id_ >= 0 && listen_token_)
        VideoTextureRegistry::instance().unlisten(texture_id_, listen_token_);
    listen_token_ = 0;
}

QSGNode* RTCVideoView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    bool fresh = false;
    if (texture_id_ >= 0) {
        QImage latest = VideoTextureRegistry::instance().take(texture_id_, &fresh);
        if (fresh && !latest.isNull()) {
            const bool resized = latest.size() != frame_.size();
            frame_ = std::move(latest);
            texture_dirty_ = true;
            ++frames_drawn_;
            if (resized)
                QMetaObject::invokeMethod(
                    this, [this] { Q_EMIT frameSizeChanged(); }, Qt::QueuedConnection);
        }
    }
    if (frame_.isNull() || width() <= 0 || height() <= 0) {
        delete old;
        return nullptr;
    }
    auto* node = static_cast<QSGImageNode*>(old);
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        texture_dirty_ = true;
    }
    if (texture_dirty_) {
        node->setTexture(window()->createTextureFromImage(frame_));
        texture_dirty_ = false;
    }
    const QSizeF box = size();
    const QSizeF picture = frame_.size();
    QSizeF fitted =
        picture.scaled(box, object_fit_ == QLatin1String("cover") ? Qt::KeepAspectRatioByExpanding
                                                                  : Qt::KeepAspectRatio);
    QRectF target((box.width() - fitted.width()) / 2, (box.height() - fitted.height()) / 2,
                  fitted.width(), fitted.height());
    QRectF source(QPointF(0, 0), picture);
    if (object_fit_ == QLatin1String("cover")) {
        // Crop the source instead of drawing outside the item.
        const double sx = picture.width() / fitted.width();
        const double sy = picture.height() / fitted.height();
        source = QRectF(-target.x() * sx, -target.y() * sy, box.width() * sx, box.height() * sy);
        target = QRectF(QPointF(0, 0), box);
    }
    node->setRect(target);
    node->setSourceRect(source);
    node->setTextureCoordinatesTransform(mirror_ ? QSGImageNode::MirrorHorizontally
                                                 : QSGImageNode::NoTransform);
    node->setFiltering(QSGTexture::Linear);
    return node;
}

}  // namespace kelvo
