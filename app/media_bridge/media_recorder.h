#pragma once

#include <QString>
#include <QVariant>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// One local recording of a video track into a file the native side writes.
class MediaRecorderNative {
public:
    MediaRecorderNative();
    // Drawn from an ordinary pseudo-random generator: it only tells recordings apart.
    qint64 recorderId() const { return recorder_id_; }
    bool started() const { return started_; }

    QCoro::Task<> start(QString path, MediaStreamTrackPtr videoTrack);
    // Fails with "Media recorder not started!" before a successful start, without a call.
    QCoro::Task<QVariant> stop();

private:
    qint64 recorder_id_;
    bool started_ = false;
    std::optional<QString> album_name_;
    LifetimeGuard lifetime_;
};

class MediaRecorder {
public:
    qint64 recorderId() const { return native_.recorderId(); }
    bool started() const { return native_.started(); }
    QCoro::Task<> start(QString path, MediaStreamTrackPtr videoTrack) {
        return native_.start(std::move(path), std::move(videoTrack));
    }
    QCoro::Task<QVariant> stop() { return native_.stop(); }

private:
    MediaRecorderNative native_;
};

}  // namespace kelvo::app
