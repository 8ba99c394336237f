#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

struct SessionContext;

namespace recording_text {
inline const QString kNotActive = QStringLiteral("Recording is not active.");
inline const QString kTooShort =
    QStringLiteral("The device did not produce a video clip. Try a longer recording.");
inline const QString kTooLarge = QStringLiteral("Recording exceeded its size limit.");
}  // namespace recording_text

// Records the first video track of a stream into "session.mp4" in a fresh "kelvo-recording-"
// folder of the temporary directory, watches the file's size, and when stopped reads the file
// and removes it with its folder, whatever happened.
class LocalRecording {
public:
    static constexpr qint64 kSizeCheckMs = 2000;
    static constexpr qint64 kStopAtBytes = 67'108'864;  // 64 MiB
    static constexpr qint64 kMaxBytes = 71'303'168;     // 68 MiB
    static constexpr qint64 kMinBytes = 8;
    static inline const QString kFolderPrefix = QStringLiteral("kelvo-recording-");
    static inline const QString kFileName = QStringLiteral("session.mp4");

    // What writes the file: the media bridge's recorder, or a test's.
    class Recorder {
    public:
        virtual ~Recorder() = default;
        virtual QCoro::Task<> start(QString path, MediaStreamTrackPtr videoTrack) = 0;
        virtual QCoro::Task<> stop() = 0;
    };
    using RecorderFactory = std::function<std::unique_ptr<Recorder>()>;

    // The bytes of a finished recording; a file past the ceiling keeps its bytes and says so.
    struct Finished {
        QByteArray bytes;
        std::optional<QString> warning;
    };

    explicit LocalRecording(Clock& clock, RecorderFactory makeRecorder = {});
    ~LocalRecording();

    bool active() const { return bool(recorder_); }
    // Tests put a recorder of their own in; the next start uses it.
    void setRecorderFactory(RecorderFactory make) { makeRecorder_ = std::move(make); }
    const std::optional<QString>& folder() const { return folder_; }

    QCoro::Task<> start(MediaStreamPtr stream, std::function<void()> onLimit);
    QCoro::Task<Finished> stop();

private:
    void checkSize();
    void removeFiles();

    Clock& clock_;
    RecorderFactory makeRecorder_;
    std::unique_ptr<Recorder> recorder_;
    std::optional<QString> folder_;
    Timer sizeTimer_;
    std::function<void()> onLimit_;
    qint64 lastSize_ = 0;
    LifetimeGuard lifetime_;
};

// The host records what it shares only after the viewer agreed; the viewer is told while it
// runs and can ask for a stop. The finished recording waits in `recordedBytes` until the host's
// screen saves or discards it.
class SessionRecording {
public:
    static constexpr qint64 kAnswerWaitMs = 30'000;
    static constexpr qint64 kLengthMs = 120'000;

    SessionRecording(SessionContext& ctx, LocalRecording::RecorderFactory makeRecorder = {});

    // Host.
    bool recordingRequestPending() const { return requestPending_; }
    bool recording() const { return recording_; }
    const std::optional<QByteArray>& recordedBytes() const { return recordedBytes_; }
    LocalRecording& localRecording() { return local_; }
    void requestRecording();
    // The stop in progress, shared by every caller until it completes.
    Future<void> stopRecording();
    void discardRecording();
    // Viewer.
    bool recordingRequested() const { return requested_; }
    bool peerRecording() const { return peerRecording_; }
    void answerRecording(bool allow);

    // The five messages of the main channel.
    QCoro::Task<> recordPacket(Json message);
    // The session's clean-up: the request ends, a running recording stops (its bytes stay).
    QCoro::Task<> sessionEnded();

private:
    QCoro::Task<> finishRecording(Promise<void> done);
    QCoro::Task<> answered(Json message);
    void notify();

    SessionContext& ctx_;
    LocalRecording local_;
    bool requestPending_ = false;
    Timer requestTimer_;
    bool recording_ = false;
    Timer recordingTimer_;
    std::optional<Future<void>> recordingStop_;
    std::optional<QByteArray> recordedBytes_;
    bool requested_ = false;
    bool peerRecording_ = false;
};

}  // namespace kelvo::app
