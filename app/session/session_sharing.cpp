/*
 * Captures a display on the host and puts it in the place of the one shared before. share() lets
 * one run in at a time, and runShare() does the work: it captures the new stream, turns control
 * off if it was on or wanted, selects the display for input, and only then replaces the peer's
 * stream. A failure before that point therefore leaves the earlier stream in place. The old stream
 * is released after the connection and the preview have been given the new one, as stopping it
 * sooner would leave them with ended tracks.
 */
#include "app/session/session_sharing.h"

#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_peer.h"
#include "toolkit/errors.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// Every step swallows its own failure, so a track that will not stop keeps neither the other
// tracks nor the stream from being let go. A null stream is accepted.
QCoro::Task<> release(MediaStreamPtr stream) {
    if (!stream)
        co_return;
    const QList<MediaStreamTrackPtr> tracks = stream->getTracks();
    for (const auto& track : tracks) {
        try {
            co_await track->stop();
        } catch (...) {
        }
    }
    try {
        co_await stream->dispose();
    } catch (...) {
    }
}

}  // namespace

SessionSharing::SessionSharing(SessionContext& ctx) : ctx_(ctx) {
    getDisplayMedia = [](QVariantMap constraints) {
        return navigator().mediaDevices().getDisplayMedia(std::move(constraints));
    };
    selectDisplay = [](std::optional<QString> source) {
        return NativeHost::configureCapture(std::move(source));
    };
}

QCoro::Task<QList<DesktopSourcePtr>> SessionSharing::screens() {
    const QList<SourceType> types{SourceType::Screen};
    const ThumbnailSize thumbnail{kThumbnailWidth, kThumbnailHeight};
    QCoro::Task<QList<DesktopSourcePtr>> listing =
        DesktopCapturerNative::instance().getSources(types, thumbnail);
    QList<DesktopSourcePtr> screens = co_await std::move(listing);
    co_return screens;
}

// The counter rises before the callback, so a listener that reads it sees the new value.
void SessionSharing::layoutChanged() {
    ++layoutCounter_;
    if (onLayoutChanged)
        onLayoutChanged();
}

QCoro::Task<> SessionSharing::share(std::optional<QString> source, int fps, bool audio,
                                    std::function<bool()> allowCapture) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !ctx_.approved || ctx_.over() || shareInProgress_)
        co_return;
    // Set before the first wait, so a second call made while this one is suspended returns at
    // once.
    shareInProgress_ = true;
    // Whatever reads the share's state (the host's input permission, display switching, the
    // screens) hears of its end, also when it failed and the earlier display stays shared.
    const auto finished = [this, &alive] {
        // The session may have gone while the share ran; then neither the flag nor ctx_ may be
        // touched.
        if (!alive)
            return;
        shareInProgress_ = false;
        if (ctx_.notify && !ctx_.over())
            ctx_.notify();
    };
    try {
        co_await runShare(std::move(allowCapture), audio, fps, std::move(source));
    } catch (...) {
        finished();
        throw;
    }
    finished();
}

// allowCapture is asked twice, before the capture and again once the display is selected, because
// its answer can change during the waits in between.
QCoro::Task<> SessionSharing::runShare(std::function<bool()> allowCapture, bool audio, int fps,
                                       std::optional<QString> source) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (recording && recording())
        throw Refusal(kStopRecordingFirst);
    if (allowCapture && !allowCapture())
        throw Refusal(kDisplayChanged);
    ctx_.error.reset();

    QVariantMap constraints{{QStringLiteral("audio"), audio}};
    if (source)
        constraints[QStringLiteral("video")] = QVariantMap{
            {QStringLiteral("deviceId"), QVariantMap{{QStringLiteral("exact"), *source}}},
            {QStringLiteral("mandatory"), QVariantMap{{QStringLiteral("frameRate"), double(fps)}}}};
    else
        constraints[QStringLiteral("video")] = true;
    MediaStreamPtr stream = co_await getDisplayMedia(constraints);
    if (!alive)
        co_return;
    // A stream without video counts as a refusal, but it can still hold an audio track, so it is
    // released before the throw.
    if (!stream || stream->videoTracks().isEmpty()) {
        co_await release(stream);
        throw Refusal(kSharingNotGranted);
    }

    // Kept in a local until the switch is certain; displayControllable_ goes on describing the
    // earlier display if a step below throws.
    bool controllable = false;
    // Carried out of the catch block because C++ allows no co_await inside a handler, and the
    // cleanup has to wait for the release.
    std::exception_ptr failure;
    try {
        if (ctx_.control->control() || ctx_.control->controlWanted()) {
            co_await ctx_.control->setControl(false);
            if (!alive)
                co_return;
        }
        controllable = co_await selectDisplay(source);
        if (!alive)
            co_return;
        if (ctx_.over() || (allowCapture && !allowCapture()))
            throw Refusal(kDisplayChanged);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await release(stream);
        if (!alive)
            co_return;
        // The earlier display stays shared; the host channel is told so again.
        if (!ctx_.over() && ctx_.peer->captureStream()) {
            try {
                // sharedSourceId_ has not been changed yet, so it still names the earlier display.
                // If selecting that fails too, it counts as taking no input, and the caller still
                // gets the first failure.
                displayControllable_ = co_await selectDisplay(sharedSourceId_);
            } catch (...) {
                displayControllable_ = false;
            }
        }
        std::rethrow_exception(failure);
    }

    displayControllable_ = controllable;
    // Taken before the next line replaces it: it tells a switch from a first share and is what
    // gets released at the end.
    const MediaStreamPtr old = ctx_.peer->captureStream();
    ctx_.peer->setCaptureStream(stream);
    sharedSourceId_ = source;
    layoutChanged();
    captureAudio_ = audio;
    captureFrameRate_ = fps;
    ctx_.mediaStarted = true;

    if (ctx_.peer->peerConnection() && old) {
        co_await ctx_.peer->publishCapture(stream);
        if (!alive)
            co_return;
    }
    if (ctx_.renderer && ctx_.rendererReady)
        ctx_.renderer->setSrcObject(stream);
    co_await release(old);
    if (!alive)
        co_return;
    if (!ctx_.peer->peerConnection()) {
        co_await ctx_.peer->offer();
    }
}

}  // namespace kelvo::app
