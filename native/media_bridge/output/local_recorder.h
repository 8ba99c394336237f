#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "native/media_bridge/main_thread_relay.h"
#include "native/media_bridge/tracks/video_track.h"
#include "toolkit/clock.h"
#include "toolkit/method_channel.h"

typedef struct _GstElement GstElement;

namespace kelvo::native {

// Records one video track into an H.264 MP4 file:
//   appsrc ! leaky queue ! videoconvert ! videoscale (borders) ! fixed size ! x264enc (4 threads)
//   ! h264parse ! mp4mux (1 s fragments) ! filesink
// The file's size is fixed by the first frame (rounded down to even); later frames of another
// size are scaled into it keeping their aspect ratio. At most two frames wait for the encoder;
// beyond that frames are dropped, so the track's thread never waits. The fragments keep what
// was written playable even when the encoder fails part-way.
class LocalRecorder : public QObject {
    Q_OBJECT
public:
    LocalRecorder(TrackPtr track, QString path, Clock& clock, QObject* parent = nullptr);
    ~LocalRecorder() override;

    const QString& path() const { return path_; }
    // Ends the recording and answers `result` once: null when the file is finished and
    // playable, else "RECORDING_STOPPED" or "RECORDING_FAILED".
    void stop(const MethodResult& result);

    // Stopped and answered: nothing of it is running any more.
    bool isFinished() const { return stopped_ && !pending_; }

    struct Shared;

private:
    void onBusMessage(bool eos, const QString& error);
    void finish(bool ok, const QString& failure);
    void teardown();

    TrackPtr track_;
    QString path_;
    Clock& clock_;
    RelayPtr relay_;
    std::shared_ptr<Shared> shared_;
    int sink_id_ = 0;
    bool stopped_ = false;
    std::optional<MethodResult> pending_;
    Timer finish_timeout_;
};

}  // namespace kelvo::native
