#pragma once

#include <QImage>
#include <QQuickItem>

namespace kelvo {

// Draws the latest frame of one video renderer (by its texture id) as a texture: a plain
// QSGImageNode, so it works with the software scene graph as well as with OpenGL. The frame is
// taken from the process-wide texture registry when the item is drawn; the renderer's thread
// only asks for an update. Fit "contain" keeps the aspect ratio; "cover" fills and crops.
class RTCVideoView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(qint64 textureId READ textureId WRITE setTextureId NOTIFY textureIdChanged)
    Q_PROPERTY(QString objectFit READ objectFit WRITE setObjectFit NOTIFY objectFitChanged)
    Q_PROPERTY(bool mirror READ mirror WRITE setMirror NOTIFY mirrorChanged)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged)
public:
    explicit RTCVideoView(QQuickItem* parent = nullptr);
    ~RTCVideoView() override;

    qint64 textureId() const { return texture_id_; }
    void setTextureId(qint64 id);
    QString objectFit() const { return object_fit_; }
    void setObjectFit(const QString& fit);
    bool mirror() const { return mirror_; }
    void setMirror(bool on);
    QSize frameSize() const { return frame_.size(); }
    // Frames drawn so far (for tests and diagnostics).
    int framesDrawn() const { return frames_drawn_; }

    // Makes the type known to QML as Kelvo.Media 1.0 RTCVideoView.
    static void registerQmlType();

Q_SIGNALS:
    void textureIdChanged();
    void objectFitChanged();
    void mirrorChanged();
    void frameSizeChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

private:
    void listen();
    void unlisten();

    qint64 texture_id_ = -1;
    int listen_token_ = 0;
    QString object_fit_ = QStringLiteral("contain");
    bool mirror_ = false;
    QImage frame_;
    bool texture_dirty_ = false;
    int frames_drawn_ = 0;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kelvo
