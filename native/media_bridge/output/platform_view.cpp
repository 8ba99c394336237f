/*
 * Shows a track's frames in an embedded view and reports size, rotation and first-frame changes on
 * an event channel. The controller's sink runs on the frame thread, compares each frame with the
 * current State, posts events through the relay and stores the frame in the view, which converts
 * it only when painting. On the main thread deliver() drops events of a replaced track by their
 * generation. The factory owns the controllers by view id, and the plugin's method handler
 * attaches tracks to them or disposes them.
 */
#include "native/media_bridge/output/platform_view.h"

#include <QPainter>
#include <vector>

#include "native/media_bridge/media_bridge_plugin.h"
#include "toolkit/standard_codec.h"

namespace kelvo::native {

VideoPlatformView::VideoPlatformView(const QRect& frame) : frame_(frame) {}

QRect VideoPlatformView::frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

void VideoPlatformView::setFrame(const QRect& frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

void VideoPlatformView::renderFrame(const VideoFrame& frame) {
    // A rejected frame leaves the previous picture and rotation in place.
    if (!frame.isValid() || frame.format == VideoFrame::Format::Audio)
        return;
    {
        // Only the reference is kept here; the picture is converted when it is drawn.
        std::lock_guard lock(mutex_);
        latest_ = frame;
    }
    // Atomic, so lastVideoRotation() reads it without the lock; it may change a moment after the
    // picture does.
    last_video_rotation_.store(frame.rotation);
}

bool VideoPlatformView::hasFrame() const {
    std::lock_guard lock(mutex_);
    return latest_.isValid();
}

QImage VideoPlatformView::latestImage() const {
    // Only the reference is copied under the lock. The conversion runs outside it, so a slow one
    // doesn't hold up the frame thread.
    VideoFrame frame;
    {
        std::lock_guard lock(mutex_);
        frame = latest_;
    }
    return frame.toImage();
}

void VideoPlatformView::paint(QPainter& painter, const QRectF& target) const {
    const QImage image = latestImage();
    if (image.isNull() || target.isEmpty())
        return;
    // Aspect-fill: scale until both sides cover the target, then crop the centre.
    const double scale = std::max(target.width() / image.width(), target.height() / image.height());
    // The visible part in image pixels. A 1280x720 image on a 400x400 target has scale max(0.3125,
    // 0.556) = 0.556, so 720x720 pixels are shown, starting at x = (1280 - 720) / 2 = 280 and y =
    // 0.
    const QSizeF shown(target.width() / scale, target.height() / scale);
    const QRectF source((image.width() - shown.width()) / 2.0,
                        (image.height() - shown.height()) / 2.0, shown.width(), shown.height());
    painter.drawImage(target, image, source);
}

QImage VideoPlatformView::snapshot() const {
    // frame() releases the mutex before paint() takes it again through latestImage(); it isn't
    // recursive, so the two must not be nested.
    const QSize size = frame().size();
    if (size.isEmpty())
        return {};
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and paint() draws nothing when there is no picture.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paint(painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    return out;
}

// What the frame thread reads and writes for one attached track; a new track gets a new one,
// so a frame of the old track still in flight changes nothing the new one relies on.
struct VideoPlatformViewController::State {
    std::shared_ptr<VideoPlatformView> view;
    RelayPtr relay;
    VideoPlatformViewController* owner = nullptr;  // touched only inside relayed closures
    // The same flag is shared by every State of a controller, so a listener stays known when the
    // track changes.
    std::shared_ptr<std::atomic<bool>> listening;
    qint64 viewId = 0;
    // Copied from the controller when the State is made and not changed afterwards, so the frame
    // thread reads it without the lock.
    quint64 generation = 0;
    // Guards the three fields below, which the frame thread writes and the controller's getters
    // read.
    mutable std::mutex mutex;
    bool firstFrameRendered = false;
    QSize renderSize{0, 0};
    int rotation = -1;
};

// The controller is the stream handler of its channel: it keeps the listener's sink.
class VideoPlatformViewController::Handler : public StreamHandler {
public:
    explicit Handler(VideoPlatformViewController* owner) : owner_(owner) {}
    // The handler is shared with the channel and may outlive the controller; once detached, both
    // callbacks do nothing.
    void detach() { owner_ = nullptr; }

    std::optional<PlatformError> onListen(const QVariant&, EventSink sink) override {
        if (owner_) {
            owner_->sink_ = std::move(sink);
            owner_->listening_->store(true);
        }
        return std::nullopt;
    }
    void onCancel(const QVariant&) override {
        if (owner_) {
            owner_->sink_ = EventSink();
            owner_->listening_->store(false);
        }
    }

private:
    VideoPlatformViewController* owner_;
};

VideoPlatformViewController::VideoPlatformViewController(BinaryMessenger* messenger, qint64 viewId,
                                                         const QRect& frame, QObject* parent)
    : QObject(parent),
      messenger_(messenger),
      view_id_(viewId),
      view_(std::make_shared<VideoPlatformView>(frame)),
      relay_(std::make_shared<MainThreadRelay>(this)),
      handler_(std::make_shared<Handler>(this)) {
    channel_.emplace(messenger_, eventChannelName());
    channel_->setStreamHandler(handler_);
    // Makes the first State even without a track, so the getters can dereference state_ without a
    // check.
    setVideoTrack(nullptr);
}

VideoPlatformViewController::~VideoPlatformViewController() {
    dispose();
}

QString VideoPlatformViewController::eventChannelName() const {
    return QString::fromLatin1(kPlatformViewEventPrefix) + QString::number(view_id_);
}

// Can run twice, as the factory calls it and the destructor calls it again. The second pass finds
// no channel and no track.
void VideoPlatformViewController::dispose() {
    if (channel_) {
        handler_->detach();
        channel_->setStreamHandler(nullptr);
        channel_.reset();
    }
    sink_ = EventSink();
    listening_->store(false);
    // Goes through setVideoTrack() to remove the sink and raise the generation, so events already
    // queued are dropped.
    if (track_)
        setVideoTrack(nullptr);
    relay_->detach();
}

void VideoPlatformViewController::setVideoTrack(TrackPtr track) {
    // The check of state_ lets the constructor's call through, where both tracks are null but no
    // State exists yet.
    if (state_ && track == track_)
        return;
    if (track_ && track_->frames() && sink_id_)
        track_->frames()->removeSink(sink_id_);
    sink_id_ = 0;
    track_ = std::move(track);
    // Events posted for the previous track carry the old number and fail the comparison in
    // deliver().
    ++generation_;
    // Starting afresh means the getters return false, 0x0 and -1 until the new track's first
    // frame, which is then announced like any other first frame.
    auto state = std::make_shared<State>();
    state->view = view_;
    state->relay = relay_;
    state->owner = this;
    state->listening = listening_;
    state->viewId = view_id_;
    state->generation = generation_;
    state_ = state;
    if (!track_ || !track_->frames())
        return;
    // The sink holds the State and not the controller, so a frame in flight during removal still
    // has valid data to work on.
    sink_id_ =
        track_->frames()->addSink([state](const VideoFrame& frame) { renderFrame(state, frame); });
}

bool VideoPlatformViewController::isFirstFrameRendered() const {
    std::lock_guard lock(state_->mutex);
    return state_->firstFrameRendered;
}

QSize VideoPlatformViewController::renderSize() const {
    std::lock_guard lock(state_->mutex);
    return state_->renderSize;
}

int VideoPlatformViewController::rotation() const {
    std::lock_guard lock(state_->mutex);
    return state_->rotation;
}

void VideoPlatformViewController::renderFrame(const std::shared_ptr<State>& state,
                                              const VideoFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0 || frame.format == VideoFrame::Format::Audio)
        return;
    // Whether App listens is decided now, as the frame is handled: an event for a frame that
    // nobody heard is not kept for later.
    const bool listening = state->listening->load();
    // Events are gathered under the lock and posted after it is released, so the relay is never
    // called with the mutex held.
    std::vector<QVariantMap> events;
    {
        std::lock_guard lock(state->mutex);
        // With a listener, a first 640x480 frame at rotation 0 yields three events: size,
        // rotation, first frame. An identical second frame yields none, and a 480x640 frame at
        // rotation 90 then yields size and rotation.
        const bool first = !state->firstFrameRendered;
        if (first || frame.width != state->renderSize.width() ||
            frame.height != state->renderSize.height()) {
            if (listening)
                events.push_back(
                    {{QStringLiteral("event"), QStringLiteral("didPlatformViewChangeVideoSize")},
                     {QStringLiteral("id"), state->viewId},
                     {QStringLiteral("width"), frame.width},
                     {QStringLiteral("height"), frame.height}});
            // Recorded even when nobody listens, so a late listener hears only of later changes
            // and not of the current size.
            state->renderSize = QSize(frame.width, frame.height);
        }
        if (first || frame.rotation != state->rotation) {
            if (listening)
                events.push_back(
                    {{QStringLiteral("event"), QStringLiteral("didPlatformViewChangeRotation")},
                     {QStringLiteral("id"), state->viewId},
                     {QStringLiteral("rotation"), frame.rotation}});
            state->rotation = frame.rotation;
            if (first) {
                if (listening)
                    events.push_back(
                        {{QStringLiteral("event"), QStringLiteral("didFirstFrameRendered")}});
                state->firstFrameRendered = true;
            }
        }
    }
    // The owner pointer is only copied here; it is used when the closure runs.
    for (QVariantMap& event : events)
        state->relay->post([owner = state->owner, generation = state->generation,
                            event = std::move(event)] { owner->deliver(generation, event); });
    state->view->renderFrame(frame);
}

void VideoPlatformViewController::deliver(quint64 generation, const QVariantMap& event) {
    // If track A was attached as generation 2 and track B as 3, an event of A that is still queued
    // arrives with 2 and is dropped.
    if (generation != generation_)
        return;
    // The listener may have cancelled between the posting of the event and its delivery.
    if (sink_.isActive())
        sink_.success(event);
}

VideoPlatformViewFactory::~VideoPlatformViewFactory() {
    // Closes the channels and removes the sinks before the map destroys the controllers.
    for (auto& [id, controller] : renders_)
        controller->dispose();
}

VideoPlatformViewFactory::ArgsCodec VideoPlatformViewFactory::createArgsCodec() {
    return {&StandardCodec::encode, &StandardCodec::decode};
}

VideoPlatformView* VideoPlatformViewFactory::createWithViewIdentifier(qint64 viewId,
                                                                      const QVariant&) {
    // A view id is used once by the toolkit; should it come again, the old controller goes
    // first so its channel name is free.
    dispose(viewId);
    // The view starts with an empty rectangle, so snapshot() returns a null image until setFrame()
    // gives it a size.
    auto controller = std::make_unique<VideoPlatformViewController>(messenger_, viewId, QRect());
    // The pointer returned belongs to the controller's shared view, so the caller must not delete
    // it or count on it after dispose() for this id.
    VideoPlatformView* view = controller->view();
    renders_[viewId] = std::move(controller);
    return view;
}

VideoPlatformViewController* VideoPlatformViewFactory::controller(qint64 viewId) const {
    auto it = renders_.find(viewId);
    return it == renders_.end() ? nullptr : it->second.get();
}

void VideoPlatformViewFactory::dispose(qint64 viewId) {
    auto it = renders_.find(viewId);
    if (it == renders_.end())
        return;
    it->second->dispose();
    renders_.erase(it);
}

// Returns false only for methods it doesn't handle, leaving result unanswered. In the other cases
// it answers exactly once and returns true.
bool MediaBridgePlugin::handlePlatformViewCall(const MethodCall& call, const MethodResult& result) {
    const QString& m = call.method;
    if (m != QLatin1String("videoPlatformViewRendererSetSrcObject") &&
        m != QLatin1String("videoPlatformViewRendererDispose"))
        return false;
    const QVariantMap args = call.arguments.toMap();
    VideoPlatformViewFactory* factory = platformViewFactory(QString::fromLatin1(kPlatformViewType));
    const qint64 viewId = args.value(QStringLiteral("viewId")).toLongLong();
    if (m == QLatin1String("videoPlatformViewRendererDispose")) {
        // An unknown id, or a missing factory, still counts as success, so disposing twice is no
        // error for the caller.
        if (factory)
            factory->dispose(viewId);
        result.success();
        return true;
    }
    VideoPlatformViewController* controller =
        factory && args.contains(QStringLiteral("viewId")) ? factory->controller(viewId) : nullptr;
    if (!controller) {
        result.error(QStringLiteral("videoRendererSetSrcObject: render is nil"));
        return true;
    }
    // A null track detaches the current one; the same track again leaves everything as it is.
    controller->setVideoTrack(rendererTrackFor(args));
    result.success();
    return true;
}

}  // namespace kelvo::native
