/*
 * Records the host's shared screen into a temporary folder and keeps the finished file until it is
 * saved or discarded. SessionRecording runs the exchange with the viewer: "record.request",
 * "record.answer", then "record.state" at start and end. LocalRecording owns the recorder, the
 * folder and the size check while recording; its stop() hands folder and file to a RecordedFile,
 * whose destructor removes them. The size limit, the length limit, the peer, the user and the end
 * of the session all stop through stopRecording(), where callers share one future so the file is
 * finished once.
 */
#include "app/session_services/session_recording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include "app/media_bridge/media_recorder.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_peer.h"
#include "app/session_services/file_transfer.h"
#include "toolkit/errors.h"

namespace kelvo::app {

using namespace recording_text;

namespace {

// The media bridge's recorder: the native side writes the MP4 straight to the file.
class BridgeRecorder : public LocalRecording::Recorder {
public:
    QCoro::Task<> start(QString path, MediaStreamTrackPtr videoTrack) override {
        co_await recorder_.start(std::move(path), std::move(videoTrack));
    }
    QCoro::Task<> stop() override { co_await recorder_.stop(); }

private:
    MediaRecorder recorder_;
};

// The recorder's platform errors carry sentences meant for the person ("Finish the current local
// recording first."): the session shows the sentence, not the code.
std::exception_ptr shownFailure(std::exception_ptr failure) {
    // An exception_ptr can be inspected only by throwing it again. Other exceptions, and platform
    // errors without a message, come back unchanged.
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        if (!e.message().isEmpty())
            return std::make_exception_ptr(Refusal(e.message()));
    } catch (...) {
    }
    return failure;
}

// Runs on the recording's worker: the copy never holds more than one piece in memory.
bool copyInPieces(const QString& source, const QString& destination, qint64 size) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // QSaveFile writes beside the destination and replaces it only on commit, so a failed copy
    // leaves a file already there untouched.
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QByteArray piece(qsizetype(RecordedFile::kCopyPieceBytes), Qt::Uninitialized);
    qint64 copied = 0;
    while (true) {
        const qint64 n = in.read(piece.data(), piece.size());
        // A negative count is a read error and zero is the end of the file; a short write, as on a
        // full disk, fails the copy too.
        if (n < 0 || (n > 0 && out.write(piece.constData(), n) != n)) {
            out.cancelWriting();
            return false;
        }
        if (n == 0)
            break;
        copied += n;
    }
    // The file was finished before it was handed over: any other length is a damaged copy.
    if (copied != size) {
        out.cancelWriting();
        return false;
    }
    // Can still fail while flushing or renaming, so its answer decides whether the file counts as
    // saved.
    return out.commit();
}

}  // namespace

// Takes over the folder and the file: from here on this object's destructor is what removes them.
RecordedFile::RecordedFile(QString folder, QString path, qint64 size)
    : folder_(std::move(folder)),
      path_(std::move(path)),
      size_(size),
      worker_(std::make_unique<SerialWorker>()) {}

RecordedFile::~RecordedFile() {
    // A copy under way finishes first; nothing reads the file once it is removed.
    worker_.reset();
    if (QFileInfo::exists(path_))
        QFile::remove(path_);
    QDir dir(folder_);
    // Removes only an empty folder, which is why the file goes first.
    if (dir.exists())
        dir.rmdir(folder_);
}

QCoro::Task<> RecordedFile::saveTo(QString destination) {
    // The worker gets copies of the path and size, so the copy does not reach back into this
    // object.
    Future<bool> copied = worker_->run([source = path_, destination, size = size_] {
        return copyInPieces(source, destination, size);
    });
    bool saved = false;
    try {
        saved = co_await copied;
    } catch (...) {
        saved = false;
    }
    // A failed read, a failed write and an exception all end in the same sentence. The recording
    // itself is kept, so saving can be tried again.
    if (!saved)
        throw Refusal(file_text::kNotSaved);
}

LocalRecording::LocalRecording(Clock& clock, RecorderFactory makeRecorder)
    : clock_(clock), makeRecorder_(std::move(makeRecorder)) {
    if (!makeRecorder_)
        makeRecorder_ = [] { return std::make_unique<BridgeRecorder>(); };
}

LocalRecording::~LocalRecording() {
    // Comes first, so a start() or stop() still suspended finds its token ended and leaves the
    // members alone.
    lifetime_.end();
    sizeTimer_.cancel();
    // A recording still running, or whose stop has not finished, is never handed over now: the
    // writer goes first, then its file and folder, so nothing of it stays in the temporary
    // directory.
    recorder_.reset();
    removeFiles();
}

QCoro::Task<> LocalRecording::start(MediaStreamPtr stream, std::function<void()> onLimit) {
    const LifetimeToken alive = lifetime_.token();
    // folder_ is set before the recorder has started and recorder_ only after, so testing both
    // also refuses a second start during that wait.
    if (recorder_ || folder_)
        throw Refusal(QStringLiteral("Finish the current local recording first."));
    const QList<MediaStreamTrackPtr> video =
        stream ? stream->videoTracks() : QList<MediaStreamTrackPtr>{};
    if (video.isEmpty())
        throw Refusal(QStringLiteral("There is no shared screen to record."));
    QTemporaryDir dir(QDir::temp().filePath(kFolderPrefix + QStringLiteral("XXXXXX")));
    if (!dir.isValid())
        throw Refusal(QStringLiteral("The recording folder could not be created."));
    // The local QTemporaryDir would otherwise delete the folder on leaving this function;
    // removeFiles() or the RecordedFile does it instead.
    dir.setAutoRemove(false);
    folder_ = dir.path();
    std::unique_ptr<Recorder> recorder = makeRecorder_();
    try {
        co_await recorder->start(QDir(*folder_).filePath(kFileName), video.first());
    } catch (...) {
        // With the object gone, its destructor has already removed the files.
        if (alive)
            removeFiles();
        std::rethrow_exception(shownFailure(std::current_exception()));
    }
    if (!alive)
        co_return;
    // Adopted only once it runs; a recorder that failed to start is destroyed with this call.
    recorder_ = std::move(recorder);
    onLimit_ = std::move(onLimit);
    sizeTimer_ = clock_.repeating(kSizeCheckMs, [this]() { checkSize(); });
}

void LocalRecording::checkSize() {
    if (!folder_ || !recorder_)
        return;
    // The size the file really has: nothing is read into memory, so a recording that grew past
    // the limit between two checks is still whole and is kept.
    const QFileInfo file(QDir(*folder_).filePath(kFileName));
    if (file.exists() && file.size() >= kStopAtBytes && onLimit_)
        onLimit_();
}

void LocalRecording::removeFiles() {
    // Cleared before the removal, so a second call does nothing and start() is possible again.
    const std::optional<QString> folder = std::exchange(folder_, std::nullopt);
    if (!folder)
        return;
    QDir dir(*folder);
    const QString path = dir.filePath(kFileName);
    if (QFileInfo::exists(path))
        QFile::remove(path);
    if (dir.exists())
        dir.rmdir(*folder);
}

QCoro::Task<std::shared_ptr<RecordedFile>> LocalRecording::stop() {
    const LifetimeToken alive = lifetime_.token();
    // No size check may ask for another stop while this one is finishing the file.
    sizeTimer_.cancel();
    onLimit_ = nullptr;
    // Taken out before the wait, while folder_ stays set and makes start() refuse until the file
    // is settled.
    std::unique_ptr<Recorder> recorder = std::move(recorder_);
    if (!recorder) {
        removeFiles();
        throw Refusal(kNotActive);
    }
    std::exception_ptr failure;
    try {
        co_await recorder->stop();
    } catch (...) {
        // Kept rather than thrown at once, because the files must be removed first.
        failure = shownFailure(std::current_exception());
    }
    if (!alive)
        co_return std::shared_ptr<RecordedFile>();
    if (!failure && folder_) {
        const QString path = QDir(*folder_).filePath(kFileName);
        const QFileInfo file(path);
        const qint64 size = file.exists() ? file.size() : 0;
        if (size >= kMinBytes) {
            // The file itself is the recording: it leaves with its folder, whatever its size.
            const QString folder = *std::exchange(folder_, std::nullopt);
            // folder_ is empty by now, so removeFiles() can no longer delete what the RecordedFile
            // owns.
            co_return std::make_shared<RecordedFile>(folder, path, size);
        }
        failure = std::make_exception_ptr(Refusal(kTooShort));
    }
    // Reached when the recorder failed, the file was too short or the folder was already gone.
    // Only the last has no failure yet and gets one below.
    removeFiles();
    if (!failure)
        failure = std::make_exception_ptr(Refusal(kNotActive));
    std::rethrow_exception(failure);
}

SessionRecording::SessionRecording(SessionContext& ctx, LocalRecording::RecorderFactory make)
    : ctx_(ctx), local_(ctx.clock, std::move(make)) {}

void SessionRecording::notify() {
    if (ctx_.notify && !ctx_.disposed)
        ctx_.notify();
}

void SessionRecording::requestRecording() {
    // A finished recording that is neither saved nor discarded blocks a new request, so it cannot
    // be replaced unnoticed.
    if (!ctx_.isHost || !ctx_.channel || !ctx_.channel->ready() || recording_ || requestPending_ ||
        recorded_ || ctx_.over())
        return;
    requestPending_ = true;
    ctx_.channel->send(Json{{"type", "record.request"}});
    requestTimer_ = ctx_.clock.singleShot(kAnswerWaitMs, [this]() {
        if (!requestPending_)
            return;
        // Cleared on expiry, so an answer arriving later is ignored by answered().
        requestPending_ = false;
        ctx_.channel->send(Json{{"type", "record.cancel"}});
        notify();
    });
    notify();
}

void SessionRecording::answerRecording(bool allow) {
    if (ctx_.isHost || !requested_)
        return;
    // Cleared before sending, so a second call sends no second answer.
    requested_ = false;
    ctx_.channel->send(Json{{"type", "record.answer"}, {"allow", allow}});
    notify();
}

Future<void> SessionRecording::stopRecording() {
    // A stop already under way is shared: later callers wait for the same file.
    if (recordingStop_)
        return *recordingStop_;
    Promise<void> done;
    // With nothing recording the future is already settled, so callers can await it in any state.
    if (!recording_) {
        done.resolve();
        return done.future();
    }
    recordingStop_ = done.future();
    // Copied because finishRecording() may finish without suspending and empty recordingStop_
    // before the return. For the same reason recordingStop_ is set before that call.
    const Future<void> stop = *recordingStop_;
    finishRecording(done);
    return stop;
}

QCoro::Task<> SessionRecording::finishRecording(Promise<void> done) {
    const LifetimeToken alive = ctx_.lifetime.token();
    recordingTimer_.cancel();
    std::optional<QString> failure;
    try {
        std::shared_ptr<RecordedFile> finished = co_await local_.stop();
        if (alive)
            recorded_ = std::move(finished);
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!alive) {
        // Settled even when the session is gone, or those waiting would never resume.
        done.resolve();
        co_return;
    }
    // Stays true until the file is finished, so no new request can start in between.
    recording_ = false;
    if (failure)
        ctx_.fail(*failure);
    ctx_.channel->send(Json{{"type", "record.state"}, {"active", false}});
    recordingStop_.reset();
    notify();
    // Last, so whoever waited finds the flags, the file and the peer's message already dealt with.
    done.resolve();
}

std::optional<qint64> SessionRecording::recordedBytes() const {
    if (!recorded_)
        return std::nullopt;
    return recorded_->size();
}

QCoro::Task<> SessionRecording::saveRecording(QString destination) {
    // Held for the copy: a discard meanwhile removes the file only once the copy is done.
    const std::shared_ptr<RecordedFile> recorded = recorded_;
    if (!recorded)
        throw Refusal(kNothingToSave);
    co_await recorded->saveTo(std::move(destination));
}

void SessionRecording::discardRecording() {
    // Drops only this reference; a save under way holds its own.
    recorded_.reset();
    notify();
}

QCoro::Task<> SessionRecording::answered(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!requestPending_)
        co_return;  // late: the request expired or was answered
    requestPending_ = false;
    requestTimer_.cancel();
    const MediaStreamPtr stream = ctx_.peer ? ctx_.peer->captureStream() : nullptr;
    // Only an explicit true is consent; a missing "allow" is a refusal. The stream is looked up
    // now because sharing may have ended while the viewer decided.
    if (getBool(message, "allow") != true || !stream || recording_ || recordingStop_) {
        notify();
        co_return;
    }
    std::function<void()> onLimit = [this]() { stopRecording(); };
    // If this throws, recording_ is still false and no "record.state" has gone out; the error
    // passes to the caller of recordPacket().
    co_await local_.start(stream, std::move(onLimit));
    if (!alive)
        co_return;
    recording_ = true;
    recordingTimer_ = ctx_.clock.singleShot(kLengthMs, [this]() { stopRecording(); });
    ctx_.channel->send(Json{{"type", "record.state"}, {"active", true}});
    notify();
}

QCoro::Task<> SessionRecording::recordPacket(Json message) {
    const QString type = getString(message, "type").value_or(QString());
    // Each role takes only the messages meant for it: a host ignores "record.request", a viewer
    // "record.answer".
    if (ctx_.isHost) {
        if (type == QLatin1String("record.answer")) {
            co_await answered(std::move(message));
        } else if (type == QLatin1String("record.stop")) {
            // Not waited for: finishing the file takes seconds and the channel goes on.
            stopRecording();
        }
        co_return;
    }
    if (type == QLatin1String("record.request")) {
        // While the peer already records there is nothing to ask, so the request is not shown.
        if (!peerRecording_)
            requested_ = true;
    } else if (type == QLatin1String("record.cancel")) {
        requested_ = false;
    } else if (type == QLatin1String("record.state")) {
        // A missing "active" counts as not recording. Either state also settles an open request.
        peerRecording_ = getBool(message, "active") == true;
        requested_ = false;
    }
    notify();
}

QCoro::Task<> SessionRecording::sessionEnded() {
    requestTimer_.cancel();
    requestPending_ = false;
    requested_ = false;
    peerRecording_ = false;
    // Also joins a stop begun earlier, so the session's end waits until the file is finished. The
    // recording then stays in recorded_ and can still be saved.
    if (ctx_.isHost && (recording_ || recordingStop_)) {
        Future<void> stop = stopRecording();
        co_await stop;
    }
}

}  // namespace kelvo::app

// RemoteSession's face of the recording.
#include "app/session/remote_session.h"

namespace kelvo::app {

bool RemoteSession::recording() const {
    return recording_->recording();
}
bool RemoteSession::recordingRequestPending() const {
    return recording_->recordingRequestPending();
}
bool RemoteSession::recordingRequested() const {
    return recording_->recordingRequested();
}
bool RemoteSession::peerRecording() const {
    return recording_->peerRecording();
}
std::optional<qint64> RemoteSession::recordedBytes() const {
    return recording_->recordedBytes();
}
void RemoteSession::requestRecording() {
    recording_->requestRecording();
}
QCoro::Task<> RemoteSession::stopRecording() {
    // Held in a local so the future lives across the suspension.
    Future<void> stop = recording_->stopRecording();
    co_await stop;
}
void RemoteSession::discardRecording() {
    recording_->discardRecording();
}
void RemoteSession::answerRecording(bool allow) {
    recording_->answerRecording(allow);
}

}  // namespace kelvo::app
