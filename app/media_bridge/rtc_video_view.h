#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <atomic>
#include <memory>

#include "app/media_bridge/rtc_video_renderer.h"
#include "toolkit/texture_registry.h"

namespace kelvo {

// Shows what one `RTCVideoRenderer` shows: its texture, fitted inside the item ("contain",
// never mirrored), in a box whose proportions come from the renderer's value (rotation
// included), centred. Nothing is drawn until the renderer has both a texture and a stream.
//
// The frame itself is taken from the process-wide texture registry when the item is drawn (the
// native renderer publishes it upright); the renderer's thread only asks for an update. Where the
// scene graph runs shaders, the frame's I420 planes are drawn by a `YuvVideoNode` (no conversion
// on the CPU); with the software scene graph a plain QSGImageNode draws the renderer's 32-bit
// picture.
class RTCVideoView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(kelvo::app::RTCVideoRenderer* renderer READ renderer WRITE setRenderer NOTIFY
                   rendererChanged)
    Q_PROPERTY(FilterQuality filterQuality READ filterQuality WRITE setFilterQuality NOTIFY
                   filterQualityChanged)
    Q_PROPERTY(QRectF contentRect READ contentRect NOTIFY contentRectChanged)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged)
public:
    // How the texture is sampled when it is scaled: low picks the nearest texel (cheapest, for
    // small previews), medium interpolates linearly, high adds mipmaps where the scene graph has
    // them (the software scene graph has none, so there it equals medium).
    enum class FilterQuality { Low, Medium, High };
    Q_ENUM(FilterQuality)

    explicit RTCVideoView(QQuickItem* parent = nullptr);
    ~RTCVideoView() override;

    app::RTCVideoRenderer* renderer() const { return renderer_.data(); }
    void setRenderer(app::RTCVideoRenderer* renderer);
    FilterQuality filterQuality() const { return filter_quality_; }
    void setFilterQuality(FilterQuality quality);
    // Where the video is drawn, in item coordinates; empty when nothing is shown.
    QRectF contentRect() const { return content_rect_; }
    QSize frameSize() const { return frame_size_; }
    // Frames drawn so far (for tests and diagnostics).
    int framesDrawn() const { return frames_drawn_.load(); }
    // Of those, the frames drawn from their I420 planes by the shader node.
    int framesDrawnFromPlanes() const { return planes_drawn_.load(); }

    // The box the content takes inside `box` for a video of `aspectRatio` (width / height):
    // as tall as the box, as wide as that height times the ratio, then scaled down to fit the
    // box and centred.
    static QRectF fittedBox(const QSizeF& box, double aspectRatio);

    // Makes the types known to QML as Kelvo.Media 1.0 (RTCVideoView, and RTCVideoRenderer as a
    // value to bind; renderers are made by the code that owns them).
    static void registerQmlType();

Q_SIGNALS:
    void rendererChanged();
    void filterQualityChanged();
    void contentRectChanged();
    void frameSizeChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    // Re-reads the renderer (texture, stream, value) and lays the content out again.
    void follow();
    void listen(qint64 texture);
    void unlisten();

    QPointer<app::RTCVideoRenderer> renderer_;
    FilterQuality filter_quality_ = FilterQuality::Medium;
    // What the next paint shows: the texture id (-1 for nothing) and where.
    qint64 shown_texture_ = -1;
    QRectF content_rect_;
    // The texture the registry listener is on.
    qint64 listened_texture_ = -1;
    int listen_token_ = 0;
    qint64 frame_texture_ = -1;
    QImage frame_;
    YuvPicture yuv_;  // the planes drawn by the shader node, when that path is taken
    QSize frame_size_;
    bool yuv_node_ = false;
    bool texture_dirty_ = false;
    // Written on the scene graph's thread, read on the GUI thread.
    std::atomic<int> frames_drawn_{0};
    std::atomic<int> planes_drawn_{0};
};

}  // namespace kelvo
