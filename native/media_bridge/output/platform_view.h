#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "native/media_bridge/main_thread_relay.h"
#include "native/media_bridge/tracks/video_track.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/event_channel.h"

class QPainter;

namespace kelvo::native {

inline constexpr const char* kPlatformViewType = "rtc_video_platform_view";
inline constexpr const char* kPlatformViewEventPrefix = "VelmoWebRTC/PlatformViewId";

// The embedded view of one video track: it keeps the latest frame (a reference, converted only
// when drawn) and draws it upright with aspect-fill, so the picture fills the view and what
// overflows is cropped. Frames arrive on the track's streaming thread; drawing happens on the
// thread that paints. The view is never opaque: where no picture is, what lies below shows.
class VideoPlatformView {
public:
    explicit VideoPlatformView(const QRect& frame);

    bool isOpaque() const { return false; }
    QRect frame() const;
    // Layout: the picture area follows the view's bounds.
    void setFrame(const QRect& frame);
    // The view takes its size from the layout, not from the video.
    void setSize(const QSize&) {}

    // Frame thread. A frame without a positive size is dropped.
    void renderFrame(const VideoFrame& frame);
    int lastVideoRotation() const { return last_video_rotation_.load(); }
    bool hasFrame() const;
    // The latest picture, upright (null before the first).
    QImage latestImage() const;
    // Draws the latest picture into `target` with aspect-fill; draws nothing before the first.
    void paint(QPainter& painter, const QRectF& target) const;
    // The view as it looks now, at its bounds' size (transparent where no picture is).
    QImage snapshot() const;

private:
    mutable std::mutex mutex_;
    QRect frame_;
    VideoFrame latest_;
    std::atomic<int> last_video_rotation_{0};
};

// Drives one platform view from a track and tells App about it on "VelmoWebRTC/PlatformViewId"
// + view id: "didPlatformViewChangeVideoSize", "didPlatformViewChangeRotation" and
// "didFirstFrameRendered". Events are sent only while App listens; a first frame that nobody
// heard is not announced later (unlike the texture renderer). Main thread, except renderFrame.
class VideoPlatformViewController : public QObject {
    Q_OBJECT
public:
    VideoPlatformViewController(BinaryMessenger* messenger, qint64 viewId, const QRect& frame,
                                QObject* parent = nullptr);
    ~VideoPlatformViewController() override;

    VideoPlatformView* view() const { return view_.get(); }
    qint64 viewId() const { return view_id_; }
    QString eventChannelName() const;

    void setVideoTrack(TrackPtr track);
    const TrackPtr& videoTrack() const { return track_; }
    void setSize(const QSize& size) { view_->setSize(size); }
    void dispose();

    // What the frame thread saw last (for inspection).
    bool isFirstFrameRendered() const;
    QSize renderSize() const;
    int rotation() const;

    // The frame path, as the track's sink calls it (frame thread).
    struct State;
    static void renderFrame(const std::shared_ptr<State>& state, const VideoFrame& frame);

private:
    class Handler;
    void deliver(quint64 generation, const QVariantMap& event);

    BinaryMessenger* messenger_;
    const qint64 view_id_;
    std::shared_ptr<VideoPlatformView> view_;
    RelayPtr relay_;
    std::optional<EventChannel> channel_;
    std::shared_ptr<Handler> handler_;
    EventSink sink_;
    TrackPtr track_;
    int sink_id_ = 0;
    std::shared_ptr<State> state_;
    quint64 generation_ = 0;
    std::shared_ptr<std::atomic<bool>> listening_ = std::make_shared<std::atomic<bool>>(false);
};

// Makes the platform views of view type "rtc_video_platform_view" and keeps their controllers
// by view id until they are disposed.
class VideoPlatformViewFactory {
public:
    explicit VideoPlatformViewFactory(BinaryMessenger* messenger) : messenger_(messenger) {}
    ~VideoPlatformViewFactory();

    // The creation arguments travel in the toolkit's standard codec.
    struct ArgsCodec {
        QByteArray (*encode)(const QVariant&);
        QVariant (*decode)(const QByteArray&);
    };
    static ArgsCodec createArgsCodec();

    // A controller for the view id (replacing one of the same id); the arguments are not used.
    VideoPlatformView* createWithViewIdentifier(qint64 viewId, const QVariant& arguments);
    VideoPlatformViewController* controller(qint64 viewId) const;
    // Disposes the controller and forgets it; an unknown id does nothing.
    void dispose(qint64 viewId);
    int count() const { return static_cast<int>(renders_.size()); }

private:
    BinaryMessenger* messenger_;
    std::map<qint64, std::unique_ptr<VideoPlatformViewController>> renders_;
};

}  // namespace kelvo::native
