#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "app/session_services/serial_worker.h"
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
inline const QString kNothingToSave = QStringLiteral("There is no recording to save.");
}  // namespace recording_text

// A finished recording: its MP4 stays the temporary file the recorder wrote, never read into
// memory, until it has been saved and is discarded. The object owns the file and its
// "kelvo-recording-" folder and removes both when it goes.
class RecordedFile {
public:
    // Pieces a save copies at a time.
    static constexpr qint64 kCopyPieceBytes = 1'048'576;

    RecordedFile(QString folder, QString path, qint64 size);
    ~RecordedFile();
    RecordedFile(const RecordedFile&) = delete;
    RecordedFile& operator=(const RecordedFile&) = delete;

    const QString& folder() const { return folder_; }
    const QString& path() const { return path_; }
    qint64 size() const { return size_; }
    // Copies the recording in pieces, off the event loop, to `destination` (replacing a file of
    // that name): into a temporary file beside it that takes the name only once complete and on
    // the disk. On any failure nothing is left at the destination, the recording stays as it is,
    // and the call fails with the "could not be saved here" sentence.
    QCoro::Task<> saveTo(QString destination);

private:
    QString folder_;
    QString path_;
    qint64 size_;
    std::unique_ptr<SerialWorker> worker_;
};

// Records the first video track of a stream into "session.mp4" in a fresh "kelvo-recording-"
// folder of the temporary directory and watches the file's real size. A good recording is handed
// over as its file; a failed one is removed with its folder.
class LocalRecording {
public:
    static constexpr qint64 kSizeCheckMs = 2000;
    static constexpr qint64 kStopAtBytes = 67'108'864;  // 64 MiB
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

    explicit LocalRecording(Clock& clock, RecorderFactory makeRecorder = {});
    ~LocalRecording();

    bool active() const { return bool(recorder_); }
    // Tests put a recorder of their own in; the next start uses it.
    void setRecorderFactory(RecorderFactory make) { makeRecorder_ = std::move(make); }
    const std::optional<QString>& folder() const { return folder_; }

    // onLimit is called from the size check once the file has reached 64 MiB, at every check
    // until the stop.
    QCoro::Task<> start(MediaStreamPtr stream, std::function<void()> onLimit);
    QCoro::Task<std::shared_ptr<RecordedFile>> stop();

private:
    void checkSize();
    void removeFiles();

    Clock& clock_;
    RecorderFactory makeRecorder_;
    std::unique_ptr<Recorder> recorder_;
    std::optional<QString> folder_;
    Timer sizeTimer_;
    std::function<void()> onLimit_;
    LifetimeGuard lifetime_;
};

// The host records what it shares only after the viewer agreed; the viewer is told while it
// runs and can ask for a stop. The finished recording waits as its file until the host's screen
// saves or discards it.
class SessionRecording {
public:
    static constexpr qint64 kAnswerWaitMs = 30'000;
    static constexpr qint64 kLengthMs = 120'000;

    SessionRecording(SessionContext& ctx, LocalRecording::RecorderFactory makeRecorder = {});

    // Host.
    bool recordingRequestPending() const { return requestPending_; }
    bool recording() const { return recording_; }
    // The finished recording waiting to be saved, and its size.
    const std::shared_ptr<RecordedFile>& recordedFile() const { return recorded_; }
    std::optional<qint64> recordedBytes() const;
    LocalRecording& localRecording() { return local_; }
    void requestRecording();
    // The stop in progress, shared by every caller until it completes.
    Future<void> stopRecording();
    // Copies the waiting recording to `destination`; it still waits afterwards (the screen
    // discards it once saved). Fails with the sentence to show; the recording stays.
    QCoro::Task<> saveRecording(QString destination);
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
    std::shared_ptr<RecordedFile> recorded_;
    bool requested_ = false;
    bool peerRecording_ = false;
};

}  // namespace kelvo::app
