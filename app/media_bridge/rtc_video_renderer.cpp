/*
 * Creates a native texture through WebRTC::invokeMethod, attaches a stream to it and turns the
 * texture's events into an observable size and rotation. initialize must have produced a texture
 * before setSrcObject is accepted; from then on handleEvent replaces the immutable value_ through
 * setValue, which emits changed. The renderer may be destroyed while a coroutine is suspended, so
 * coroutines that use it afterwards hold a lifetime token and test it first. Thumbnails take a
 * separate path, from a frame captured from the first video track.
 */
#include "app/media_bridge/rtc_video_renderer.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "app/media_bridge/web_rtc.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

constexpr int kThumbnailSide = 240;

RTCVideoValuePtr copyOf(const RTCVideoValue& v) {
    return std::make_shared<const RTCVideoValue>(v);
}

}  // namespace

// A video without a size yet counts as square, which also avoids dividing by zero. A quarter turn
// swaps the sides: 1280x720 gives about 1.78 at rotation 0 and 0.5625 at 90.
double RTCVideoValue::aspectRatio() const {
    if (width == 0 || height == 0)
        return 1.0;
    if (rotation == 90 || rotation == 270)
        return height / width;
    return width / height;
}

// One shared instance serves all callers, so setValue sees the same pointer and stays silent when
// an already empty value is emptied again.
RTCVideoValuePtr RTCVideoValue::empty() {
    static const RTCVideoValuePtr value = std::make_shared<const RTCVideoValue>();
    return value;
}

RTCVideoRenderer::RTCVideoRenderer(QObject* parent) : QObject(parent) {}

RTCVideoRenderer::~RTCVideoRenderer() {
    // Makes outstanding tokens test false, so a coroutine resumed later leaves this object alone.
    lifetime_.end();
}

// Compares pointers, not contents: an equal value in a new object still emits changed.
void RTCVideoRenderer::setValue(RTCVideoValuePtr value) {
    if (value == value_)
        return;
    value_ = std::move(value);
    Q_EMIT changed();
}

QCoro::Task<> RTCVideoRenderer::initialize() {
    auto token = lifetime_.token();
    // A creation already begun, finished or not, is never repeated: later calls take its future
    // and share its outcome.
    if (creation_) {
        Future<void> first = creation_->future();
        co_await first;
        co_return;
    }
    // Set before the first suspension, so a call arriving during the native request finds it and
    // waits.
    creation_.emplace();
    // A local copy, because creation_ is gone if the renderer is destroyed during the await, while
    // the waiting calls must still get an answer.
    Promise<void> done = *creation_;
    const QString method = QString::fromLatin1("createVideoRenderer");
    const QVariantMap arguments;
    QVariant answer;
    try {
        answer = co_await WebRTC::invokeMethod(method, arguments);
    } catch (...) {
        // The waiting calls fail with the first one's failure.
        done.reject(std::current_exception());
        throw;
    }
    // No member may be touched past this point if the renderer is gone. The waiting calls are
    // refused; this first call just ends.
    if (!token) {
        done.rejectWith(Refusal(QString::fromLatin1("The video renderer is gone.")));
        co_return;
    }
    // An answer without an id still completes the initialization, but texture_id_ stays empty and
    // setSrcObject goes on refusing.
    const QVariant id = answer.toMap().value(QString::fromLatin1("textureId"));
    if (id.isValid() && !id.isNull()) {
        texture_id_ = id.toLongLong();
        EventChannel::Listener listener;
        listener.onEvent = [this](const QVariant& e) { handleEvent(e.toMap()); };
        listener.onError = [](const PlatformError& e) {
            qWarning("video renderer events: %s", qPrintable(e.text()));
        };
        subscription_ =
            EventChannel(WebRTC::messenger(),
                         QString::fromLatin1("VelmoWebRTC/Texture") + QString::number(*texture_id_))
                .listen(std::move(listener));
        // Emitted after the event subscription exists and before the waiting calls are released.
        Q_EMIT textureIdChanged();
    }
    done.resolve();
}

void RTCVideoRenderer::handleEvent(const QVariantMap& event) {
    if (disposed_)
        return;
    const QString name = event.value(QStringLiteral("event")).toString();
    if (name == QLatin1String("didTextureChangeVideoSize")) {
        const QVariant w = event.value(QStringLiteral("width"));
        const QVariant h = event.value(QStringLiteral("height"));
        const auto isNumber = [](const QVariant& v) {
            return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::LongLong ||
                   v.typeId() == QMetaType::Int;
        };
        if (!isNumber(w) || !isNumber(h)) {
            qWarning("didTextureChangeVideoSize without a numeric size: dropped");
            return;
        }
        // The shared value is const and others may hold it, so a copy is changed and then swapped
        // in.
        RTCVideoValue next = *value_;
        next.width = w.toDouble();
        next.height = h.toDouble();
        setValue(copyOf(next));
    } else if (name == QLatin1String("didTextureChangeRotation")) {
        RTCVideoValue next = *value_;
        const QVariant r = event.value(QStringLiteral("rotation"));
        // Without a rotation in the event the old one is kept, yet changed is still emitted
        // because the copy is a new object.
        if (r.isValid() && !r.isNull())
            next.rotation = static_cast<int>(r.toLongLong());
        setValue(copyOf(next));
    } else if (name == QLatin1String("didFirstFrameRendered")) {
        // Nothing in the value differs; the fresh copy exists only to make setValue emit changed
        // for the first frame.
        setValue(copyOf(*value_));
    }
}

// Updates src_object_ at once, then tells the native side in a detached coroutine. A null stream
// detaches: both the stream id and the owner tag go out as empty strings. Setting the same stream
// again repeats the native call but does not emit srcObjectChanged.
void RTCVideoRenderer::setSrcObject(MediaStreamPtr stream) {
    if (disposed_)
        throw Refusal(QStringLiteral("Can't set srcObject: The RTCVideoRenderer is disposed"));
    if (!texture_id_)
        throw Refusal(QStringLiteral("Call initialize before setting the stream"));
    const bool replaced = src_object_ != stream;
    src_object_ = stream;
    if (replaced)
        Q_EMIT srcObjectChanged();
    const QVariantMap arguments{
        {QStringLiteral("textureId"), *texture_id_},
        {QStringLiteral("streamId"), stream ? stream->streamId() : QString()},
        {QStringLiteral("ownerTag"), stream ? stream->ownerTag() : QString()}};
    // The lambda captures nothing and gets everything as parameters, because captures live in the
    // temporary lambda object, which is destroyed while the coroutine is still suspended.
    const bool none = !stream;
    // Not awaited by the caller; the answer updates the value when it comes.
    [](RTCVideoRenderer* self, LifetimeToken token, QVariantMap a, bool detach) -> QCoro::Task<> {
        const QString method = QString::fromLatin1("videoRendererSetSrcObject");
        bool ok = false;
        try {
            co_await WebRTC::invokeMethod(method, a);
            ok = true;
        } catch (const PlatformError& e) {
            qWarning("Got exception for RTCVideoRenderer::setSrcObject: %s",
                     qPrintable(e.message()));
        } catch (const KelvoException& e) {
            qWarning("RTCVideoRenderer::setSrcObject: %s", qPrintable(e.text()));
        }
        // The token is tested before self is dereferenced; swapping the two would read a destroyed
        // renderer.
        if (!ok || !token || self->disposed_)
            co_return;
        // Detaching resets size and rotation; attaching keeps them and only notifies, leaving new
        // figures to the events.
        self->setValue(detach ? RTCVideoValue::empty() : copyOf(*self->value_));
    }(this, lifetime_.token(), arguments, none);
}

// Acts on the first audio track of a stream owned by "local" and refuses otherwise. The native
// call is not awaited, and a KelvoException from it ends up in the log rather than with the
// caller.
void RTCVideoRenderer::setMuted(bool muted) {
    if (disposed_)
        throw Refusal(QStringLiteral("Can't be muted: The RTCVideoRenderer is disposed"));
    if (!src_object_)
        throw Refusal(QStringLiteral("Can't be muted: The MediaStream is null"));
    if (src_object_->ownerTag() != QLatin1String("local"))
        throw Refusal(
            QStringLiteral("You're trying to mute a remote track, this is not supported"));
    if (src_object_->audioTracks().isEmpty())
        throw Refusal(QStringLiteral("Can't be muted: The MediaStreamTrack(audio) is empty"));
    [](bool mute, MediaStreamTrackPtr track) -> QCoro::Task<> {
        try {
            co_await setMicrophoneMute(mute, track);
        } catch (const KelvoException& e) {
            qWarning("RTCVideoRenderer::muted: %s", qPrintable(e.text()));
        }
    }(muted, src_object_->audioTracks().first());
}

// Works out the target size before decoding, so the reader delivers the image already scaled.
// Smaller pictures are never enlarged.
QByteArray RTCVideoRenderer::thumbnailOf(const QByteArray& png) {
    QByteArray bytes = png;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid())
        throw Refusal(QStringLiteral("The frame is no picture: ") + reader.errorString());
    QSize target = size;
    // The longer side becomes 240 and the other follows: 1280x720 gives 240x135, 720x1280 gives
    // 135x240. The lower bound of 1 matters for extreme shapes: 4000x5 would round to a height of
    // 0.
    if (size.width() >= size.height()) {
        if (size.width() > kThumbnailSide)
            target = QSize(kThumbnailSide,
                           qMax(1, qRound(double(size.height()) * kThumbnailSide / size.width())));
    } else if (size.height() > kThumbnailSide) {
        target = QSize(qMax(1, qRound(double(size.width()) * kThumbnailSide / size.height())),
                       kThumbnailSide);
    }
    reader.setScaledSize(target);
    const QImage image = reader.read();
    if (image.isNull())
        throw Refusal(QStringLiteral("The frame could not be decoded: ") + reader.errorString());
    QByteArray out;
    QBuffer outBuffer(&out);
    outBuffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&outBuffer, "png");
    writer.write(image);
    return out;
}

QCoro::Task<std::optional<QByteArray>> RTCVideoRenderer::captureThumbnailFrame() {
    auto token = lifetime_.token();
    if (!src_object_ || src_object_->videoTracks().isEmpty())
        co_return std::nullopt;
    // Held by the coroutine, so the track outlives a stream change during the capture.
    const MediaStreamTrackPtr track = src_object_->videoTracks().first();
    const QByteArray png = co_await track->captureFrame();
    if (!token)
        co_return std::nullopt;
    // Throws a Refusal when the bytes are no readable picture; an empty encoding becomes nullopt
    // just below.
    QByteArray thumbnail = thumbnailOf(png);
    if (thumbnail.isEmpty())
        co_return std::nullopt;
    co_return thumbnail;
}

// Marks the renderer disposed only after the native side has released the texture. A second call
// after that returns at once.
QCoro::Task<> RTCVideoRenderer::dispose() {
    auto token = lifetime_.token();
    if (disposed_)
        co_return;
    if (subscription_)
        subscription_->cancel();
    if (texture_id_) {
        const QString method = QString::fromLatin1("videoRendererDispose");
        const QVariantMap arguments{{QString::fromLatin1("textureId"), *texture_id_}};
        std::optional<QString> failure;
        try {
            co_await WebRTC::invokeMethod(method, arguments);
        } catch (const PlatformError& e) {
            failure = QString::fromLatin1("Failed to RTCVideoRenderer::dispose: ") + e.message();
        }
        // Thrown before the state below changes: texture_id_ and disposed_ stay as they were, so
        // another dispose sends the request again.
        if (failure)
            throw Refusal(*failure);
        if (!token)
            co_return;
        texture_id_.reset();
        // Set before the signal, so that a view reading disposed() in its slot already sees true.
        disposed_ = true;
        // The last notice: views let the texture go.
        Q_EMIT textureIdChanged();
    }
    // No listener hears this renderer again.
    disconnect(this, &RTCVideoRenderer::changed, nullptr, nullptr);
    // Only these three signals are cut; connections to destroyed remain and still fire.
    disconnect(this, &RTCVideoRenderer::textureIdChanged, nullptr, nullptr);
    disconnect(this, &RTCVideoRenderer::srcObjectChanged, nullptr, nullptr);
}

}  // namespace kelvo::app
