/*
 * Draws a renderer's current video frame as a Qt Quick item. Renderer signals and size changes run
 * follow(), which works out the texture id and rectangle to show and requests a repaint; a
 * registry listener requests one for new frames. updatePaintNode then pulls the latest picture
 * from the TextureRegistry and puts it in a node for I420 planes or for a 32-bit image. The GUI
 * side writes shown_texture_ and content_rect_, and the paint side only reads them.
 */
#include "app/media_bridge/rtc_video_view.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRendererInterface>
#include <QtQml>

#include "app/media_bridge/yuv_video_node.h"
#include "toolkit/texture_registry.h"

namespace kelvo {

RTCVideoView::RTCVideoView(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag Qt Quick never calls updatePaintNode.
    setFlag(ItemHasContents, true);
}

RTCVideoView::~RTCVideoView() {
    unlisten();
}

void RTCVideoView::registerQmlType() {
    qmlRegisterType<RTCVideoView>("Kelvo.Media", 1, 0, "RTCVideoView");
    qmlRegisterUncreatableType<app::RTCVideoRenderer>(
        "Kelvo.Media", 1, 0, "RTCVideoRenderer",
        QStringLiteral("A video renderer is made and initialised by the code that owns it"));
}

// A 400x300 box with ratio 16:9 starts as about 533x300, shrinks to 400x225 and sits at (0, 37.5).
// With ratio 0.5 the content is 150x300 at (125, 0).
QRectF RTCVideoView::fittedBox(const QSizeF& box, double aspectRatio) {
    // Written as a negated comparison so that a NaN ratio is rejected too.
    if (box.width() <= 0 || box.height() <= 0 || !(aspectRatio > 0))
        return {};
    const QSizeF content =
        QSizeF(box.height() * aspectRatio, box.height()).scaled(box, Qt::KeepAspectRatio);
    return QRectF((box.width() - content.width()) / 2, (box.height() - content.height()) / 2,
                  content.width(), content.height());
}

void RTCVideoView::setRenderer(app::RTCVideoRenderer* renderer) {
    if (renderer == renderer_)
        return;
    // Drops every connection from the old renderer to this view, including the one to destroyed,
    // before the new one is connected.
    if (renderer_)
        disconnect(renderer_, nullptr, this, nullptr);
    renderer_ = renderer;
    if (renderer_) {
        connect(renderer_, &app::RTCVideoRenderer::changed, this, &RTCVideoView::follow);
        connect(renderer_, &app::RTCVideoRenderer::textureIdChanged, this, &RTCVideoView::follow);
        connect(renderer_, &app::RTCVideoRenderer::srcObjectChanged, this, &RTCVideoView::follow);
        // A renderer that goes away shows nothing any more.
        connect(renderer_, &QObject::destroyed, this, [this] {
            // The QPointer is already cleared when destroyed is emitted, so follow() finds no
            // renderer, stops listening and empties the rectangle.
            follow();
            Q_EMIT rendererChanged();
        });
    }
    follow();
    Q_EMIT rendererChanged();
}

void RTCVideoView::setFilterQuality(FilterQuality quality) {
    if (quality == filter_quality_)
        return;
    filter_quality_ = quality;
    Q_EMIT filterQualityChanged();
    update();
}

void RTCVideoView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A mere move changes nothing here, since the content rectangle is in item coordinates.
    if (newGeometry.size() != oldGeometry.size())
        follow();
}

void RTCVideoView::follow() {
    app::RTCVideoRenderer* r = renderer_.data();
    const bool showing = r && !r->disposed() && r->textureId() && r->srcObject();
    const qint64 texture = showing ? *r->textureId() : -1;
    const QRectF rect = showing ? fittedBox(size(), r->value().aspectRatio()) : QRectF();
    // The registry listener follows the texture even while no stream is set, so the first frame
    // of a stream set later is not missed.
    const qint64 listened = r && !r->disposed() && r->textureId() ? *r->textureId() : -1;
    // Re-registers only when the id changes, as follow() also runs for each size or rotation
    // event. An id of -1 just removes the old listener.
    if (listened != listened_texture_)
        listen(listened);
    const bool moved = rect != content_rect_;
    // Both members are stored before the signal, so its handlers read the new rectangle.
    shown_texture_ = texture;
    content_rect_ = rect;
    if (moved)
        Q_EMIT contentRectChanged();
    update();
}

// Keeps at most one registration: the old one is removed first, and a negative id leaves none.
void RTCVideoView::listen(qint64 texture) {
    unlisten();
    listened_texture_ = texture;
    if (texture < 0)
        return;
    QPointer<RTCVideoView> self(this);
    // Called on the renderer's thread: only a queued update request crosses over.
    listen_token_ = TextureRegistry::instance().listen(texture, [self] {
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
    // Needs the old id together with its token, so both are cleared only afterwards; a repeated
    // call does nothing.
    if (listened_texture_ >= 0 && listen_token_)
        TextureRegistry::instance().unlisten(listened_texture_, listen_token_);
    listened_texture_ = -1;
    listen_token_ = 0;
}

QSGNode* RTCVideoView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    // Runs while the GUI thread waits, so the members set by follow() are stable here.
    if (shown_texture_ != frame_texture_) {
        // Another texture (or none): the previous picture is not this one's.
        frame_ = QImage();
        // Both cached pictures are dropped, because the null checks below would otherwise keep
        // showing the old texture's frame.
        yuv_ = YuvPicture();
        frame_texture_ = shown_texture_;
    }
    // Scene graphs that run shaders draw the I420 planes themselves; the software one (and a
    // texture that has no planes to give) gets the renderer's 32-bit picture.
    const bool shaders =
        window()->rendererInterface()->graphicsApi() != QSGRendererInterface::Software;
    QSize size;
    bool yuvDirty = false;
    if (shown_texture_ >= 0) {
        bool fresh = false;
        if (shaders) {
            YuvPicture latest = TextureRegistry::instance().copyYuvPicture(shown_texture_, &fresh);
            // A picture is taken when it is new or when none is cached. A null answer leaves the
            // cached one in place, so a repaint without a new frame still has something to draw.
            if ((fresh || yuv_.isNull()) && !latest.isNull()) {
                yuv_ = std::move(latest);
                frame_ = QImage();
                yuvDirty = true;
                ++frames_drawn_;
                ++planes_drawn_;
            }
        }
        // Reached with the software scene graph, or when the texture has given no planes so far.
        // Once planes are cached, this path stays closed until the texture changes.
        if (yuv_.isNull()) {
            QImage latest = TextureRegistry::instance().copyPixelBuffer(shown_texture_, &fresh);
            if ((fresh || frame_.isNull()) && !latest.isNull()) {
                frame_ = std::move(latest);
                texture_dirty_ = true;
                ++frames_drawn_;
            }
        }
        size = !yuv_.isNull() ? QSize(yuv_.width, yuv_.height) : frame_.size();
    }
    if (size != frame_size_) {
        frame_size_ = size;
        // Queued because painting may run on the render thread, while the signal belongs on the
        // thread of this item.
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT frameSizeChanged(); }, Qt::QueuedConnection);
    }
    // The local variable size is the frame's size and hides the item's, hence this->size().
    const QRectF target = content_rect_.intersected(QRectF(QPointF(0, 0), this->size()));
    if (shown_texture_ < 0 || size.isEmpty() || target.isEmpty()) {
        // The item owns the old node here, so returning null without deleting it would leak it.
        delete old;
        yuv_node_ = false;
        return nullptr;
    }
    const bool linear = filter_quality_ != FilterQuality::Low;
    if (!yuv_.isNull()) {
        // yuv_node_ records the type of the old node, which makes the cast valid. If the scene
        // graph has discarded the node, old is null and a new one is made whatever the flag says.
        auto* node = yuv_node_ ? static_cast<YuvVideoNode*>(old) : nullptr;
        if (!node) {
            delete old;
            node = new YuvVideoNode;
            yuv_node_ = true;
            // A new node holds no picture, so the cached planes must be handed over even when no
            // fresh frame came.
            yuvDirty = true;
        }
        if (yuvDirty)
            node->setPicture(window(), yuv_);
        node->setRect(target);
        node->setFiltering(linear);
        return node;
    }
    const bool mipmaps = filter_quality_ == FilterQuality::High;
    // A planes node cannot be reused as an image node; it counts as missing and is deleted below.
    auto* node = yuv_node_ ? nullptr : static_cast<QSGImageNode*>(old);
    if (!node) {
        delete old;
        yuv_node_ = false;
        node = window()->createImageNode();
        // The node deletes its texture when a new one is set or when it is destroyed itself;
        // without this each frame would leak one.
        node->setOwnsTexture(true);
        texture_dirty_ = true;
    }
    // Mipmaps are chosen when a texture is created, so switching to or from High needs a new
    // texture even for an unchanged frame. The node's current mipmap filtering tells which kind
    // was set last.
    if (texture_dirty_ ||
        node->mipmapFiltering() != (mipmaps ? QSGTexture::Linear : QSGTexture::None)) {
        node->setTexture(window()->createTextureFromImage(
            frame_,
            mipmaps ? QQuickWindow::TextureHasMipmaps : QQuickWindow::CreateTextureOptions{}));
        texture_dirty_ = false;
    }
    node->setRect(target);
    node->setSourceRect(QRectF(QPointF(0, 0), frame_.size()));
    node->setTextureCoordinatesTransform(QSGImageNode::NoTransform);
    node->setFiltering(linear ? QSGTexture::Linear : QSGTexture::Nearest);
    node->setMipmapFiltering(mipmaps ? QSGTexture::Linear : QSGTexture::None);
    return node;
}

}  // namespace kelvo
