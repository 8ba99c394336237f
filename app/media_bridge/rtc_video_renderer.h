#pragma once

#include <QByteArray>
#include <QObject>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "toolkit/event_channel.h"
#include "toolkit/future.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// The size and rotation of the video a renderer shows. Values are compared by identity: every
// event makes a new one, so every event notifies.
struct RTCVideoValue {
    double width = 0;
    double height = 0;
    int rotation = 0;
    double aspectRatio() const;
    static std::shared_ptr<const RTCVideoValue> empty();
};

using RTCVideoValuePtr = std::shared_ptr<const RTCVideoValue>;

// App's handle on one native texture that draws a stream's first video track, and the
// observable description of that video.
class RTCVideoRenderer : public QObject {
    Q_OBJECT
    // For QML bindings; -1 while there is no texture.
    Q_PROPERTY(qint64 textureId READ textureIdOrNone NOTIFY textureIdChanged)
    Q_PROPERTY(int videoWidth READ videoWidth NOTIFY changed)
    Q_PROPERTY(int videoHeight READ videoHeight NOTIFY changed)
public:
    explicit RTCVideoRenderer(QObject* parent = nullptr);
    ~RTCVideoRenderer() override;

    const RTCVideoValue& value() const { return *value_; }
    RTCVideoValuePtr valuePtr() const { return value_; }
    std::optional<qint64> textureId() const { return texture_id_; }
    qint64 textureIdOrNone() const { return texture_id_.value_or(-1); }
    const MediaStreamPtr& srcObject() const { return src_object_; }
    bool disposed() const { return disposed_; }
    int videoWidth() const { return static_cast<int>(value_->width); }
    int videoHeight() const { return static_cast<int>(value_->height); }

    // Creates the texture once; calls made meanwhile wait for the first.
    QCoro::Task<> initialize();
    // Throws the refusal texts when disposed or not initialised; the native call is not awaited.
    void setSrcObject(MediaStreamPtr stream);
    void setMuted(bool muted);
    // A PNG of the shown video, at most 240 pixels on its longer side; empty when no video.
    QCoro::Task<std::optional<QByteArray>> captureThumbnailFrame();
    QCoro::Task<> dispose();

    // Decodes PNG bytes scaled to fit 240 pixels on the longer side and encodes them as PNG.
    static QByteArray thumbnailOf(const QByteArray& png);

Q_SIGNALS:
    // The value was assigned (every event and answer makes a new one).
    void changed();
    // The texture was created or released; the stream shown was replaced. Views follow these
    // besides `changed`, which stays the value's own notice.
    void textureIdChanged();
    void srcObjectChanged();

private:
    void setValue(RTCVideoValuePtr value);
    void handleEvent(const QVariantMap& event);

    RTCVideoValuePtr value_ = RTCVideoValue::empty();
    std::optional<qint64> texture_id_;
    MediaStreamPtr src_object_;
    bool disposed_ = false;
    std::optional<Promise<void>> creation_;
    std::unique_ptr<EventSubscription> subscription_;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::app
