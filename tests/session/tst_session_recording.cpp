// The local recording: the file's size at the end and the real size while it grows, the
// finished recording kept as its file and saved in pieces (the same bytes at the destination; a
// destination that cannot take it leaves the recording as it was), the temporary files after
// every stop and discard, and on two sessions the consent messages, the 30 s wait for the
// answer, the 120 s and 64 MiB limits meeting the viewer's stop, and a finished recording that
// blocks a new request.
#include <sys/mount.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "app/session_services/file_transfer.h"
#include "app/session_services/session_recording.h"
#include "tests/session/tst_session_call_pair.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Writes the file the way a recorder would: a size at every growth step, the final size when
// stopped; stopping takes a moment, as finishing an MP4 does.
class ScriptedRecorder : public LocalRecording::Recorder {
public:
    // Shared between a test and the recorder the recording owns: the test can change a value after
    // the start, as sizeCheck does with finalBytes just before the stop, and can still read path
    // and stops once the recorder is gone.
    struct Script {
        // The stop grows or cuts the file to this size. The default of 1000 is above the 8 bytes a
        // recording needs to be kept, so tests that don't care about size get a finished
        // recording.
        qint64 finalBytes = 1000;
        // Written at the stop instead, when given.
        std::optional<QByteArray> content;
        // Thrown before path is set, so after a refused start path is still empty and no file was
        // created.
        bool failStart = false;
        bool failStop = false;
        // Milliseconds of the test's clock, not real time: with a value above 0 the stop stays
        // unfinished until the test advances the clock that far.
        qint64 stopTakesMs = 0;
        QString path;
        // Counted on entry, before the wait, so a second stop shows up even while the first is
        // still finishing.
        int stops = 0;
    };
    ScriptedRecorder(Clock& clock, std::shared_ptr<Script> script)
        : clock_(clock), script_(std::move(script)) {}

    QCoro::Task<> start(QString path, MediaStreamTrackPtr) override {
        if (script_->failStart)
            throw PlatformError(QStringLiteral("RECORDING_INPUT"),
                                QStringLiteral("Choose an active screen track."));
        script_->path = path;
        // The file starts empty and is closed again when f goes out of scope. From then on the
        // test itself can play the writer by resizing the file at script->path.
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        co_return;
    }
    QCoro::Task<> stop() override {
        ++script_->stops;
        if (script_->stopTakesMs > 0)
            co_await clock_.sleep(script_->stopTakesMs);
        // Comes after the wait, so a failing stop can take time too, and the file is left as it
        // was for the recording to clear away.
        if (script_->failStop)
            throw PlatformError(QStringLiteral("RECORDING_FAILED"),
                                QStringLiteral("No playable video frames were produced."));
        QFile f(script_->path);
        // ReadWrite does not truncate, so whatever a test has grown the file to is still there for
        // resize. It creates a missing file but not a missing folder, so a stop that finishes
        // after the folder was removed cannot bring the recording back.
        f.open(QIODevice::ReadWrite);
        if (script_->content)
            f.write(*script_->content);
        else
            f.resize(script_->finalBytes);
    }

private:
    Clock& clock_;
    std::shared_ptr<Script> script_;
};

// A local screen capture with one video track and no audio, enough for a recording to accept it as
// its source.
MediaStreamPtr screenStream() {
    auto s = std::make_shared<MediaStreamNative>(QStringLiteral("CAP"), QStringLiteral("local"));
    s->readTracks(QVariantMap{{"audioTracks", QVariantList{}},
                              {"videoTracks", QVariantList{trackMap("V1", "video")}}},
                  QStringLiteral("local"));
    return s;
}

// The text of the failure, or an empty string when the task succeeded, so comparing with QString()
// checks for success and prints the reason when there was one. The callers wait for the future to
// be ready first.
template <typename T>
QString failureOf(const Future<T>& f) {
    try {
        f.get();
    } catch (...) {
        return exceptionText(std::current_exception());
    }
    return {};
}

// Hex digest of the whole file, read through the device rather than loaded at once. A file that
// cannot be opened gives an empty array, which equals no digest, so a missing copy fails the
// comparison.
QByteArray sha256Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

// Set once by main before the tests run. While it is false the test that mounts a small disk is
// skipped, since its mount could otherwise reach the rest of the system.
bool privateMounts = false;

// Keeps the order of sending and drops all other message types, so the expected lists don't depend
// on what else the sessions exchange.
QStringList recordTypes(const QList<Json>& sent) {
    QStringList out;
    for (const QString& t : SessionPair::types(sent))
        if (t.startsWith(QLatin1String("record.")))
            out.append(t);
    return out;
}

}  // namespace

// Works at two levels. Some tests drive a LocalRecording alone on a FakeClock; the others go
// through a SessionPair, where the host records and the viewer consents, with use() installing the
// scripted recorder and record() running the consent. Time moves only when a test advances the
// clock, so the limits are reached without waiting for them.
class TestSessionRecording : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before the first test, which matters because the temporary folder has to
    // be redirected before any recording creates one.
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        // Everything a recording leaves behind would show up here.
        qputenv("TMPDIR", tmp_.path().toLocal8Bit());
        // Proves that Qt follows the redirection. If it did not, leftovers() would look in a
        // folder no recording uses and the checks for leftover files would pass without testing
        // anything.
        QCOMPARE(QDir::tempPath(), tmp_.path());
    }
    // Runs after each data row, when the test's local objects are already destroyed, so it also
    // catches a file that outlives the recording or session that owned it.
    void cleanup() { QCOMPARE(leftovers(), QStringList()); }

    void sizeAtTheEnd_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("kept");
        constexpr qint64 MiB = 1024 * 1024;
        // The cast is needed: a row value must have exactly the column's type, and a plain 7 would
        // be an int. The first two rows are the two sides of the smallest size that is kept.
        QTest::newRow("7 bytes") << qint64(7) << false;
        QTest::newRow("8 bytes") << qint64(8) << true;
        QTest::newRow("64 MiB") << 64 * MiB << true;
        // Past 64 MiB between two checks: the file is still the consented recording, kept whole.
        QTest::newRow("68 MiB + 1") << 68 * MiB + 1 << true;
        QTest::newRow("200 MiB") << 200 * MiB << true;
    }
    void sizeAtTheEnd() {
        QFETCH(qint64, bytes);
        QFETCH(bool, kept);
        FakeClock clock;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        script->finalBytes = bytes;
        // The factory captures clock and script by reference, so both are declared before the
        // recording and outlive it.
        LocalRecording local(clock,
                             [&] { return std::make_unique<ScriptedRecorder>(clock, script); });
        QVERIFY(waitUntilReady(startTask(local.start(screenStream(), [] {}))));
        QVERIFY(local.active());
        // The path the recorder was handed shows the names in use. The folder prefix matters most,
        // because leftovers() finds recordings by it.
        QVERIFY(QFileInfo(script->path).fileName() == LocalRecording::kFileName);
        QVERIFY(QFileInfo(script->path).dir().dirName().startsWith(LocalRecording::kFolderPrefix));
        std::shared_ptr<RecordedFile> recorded;
        {
            // The future holds a reference to the finished file as well. It ends with this block,
            // so recorded is then the last owner and its reset below can delete the file.
            auto stop = startTask(local.stop());
            QVERIFY(waitUntilReady(stop));
            QCOMPARE(failureOf(stop), kept ? QString() : recording_text::kTooShort);
            if (kept)
                recorded = stop.get();
        }
        // After the stop the recording no longer holds the folder: it was either handed over with
        // the finished file or removed with the one that was too short.
        QVERIFY(!local.folder());
        if (kept) {
            // The recording is the recorder's own file, not a copy in memory.
            QVERIFY(recorded);
            QCOMPARE(recorded->size(), bytes);
            QCOMPARE(recorded->path(), script->path);
            QCOMPARE(QFileInfo(script->path).size(), bytes);
            // One entry is the recording's folder, kept alive by recorded. Dropping that last
            // owner removes the folder together with the file.
            QCOMPARE(leftovers().size(), 1);
            recorded.reset();
        }
        QCOMPARE(leftovers(), QStringList());
    }

    // Saved in pieces: the destination has the same bytes, also over a file of that name, and
    // the recording waits until it is discarded.
    void savedCopyHasTheSameBytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("8 bytes") << qint64(8);
        // The edges of the copy loop: an exact piece must end without anything extra, and one byte
        // more must still be copied as a second piece of a single byte.
        QTest::newRow("one piece") << RecordedFile::kCopyPieceBytes;
        QTest::newRow("one piece and one byte") << RecordedFile::kCopyPieceBytes + 1;
        QTest::newRow("five pieces and some") << 5 * RecordedFile::kCopyPieceBytes + 12'345;
    }
    void savedCopyHasTheSameBytes() {
        QFETCH(qint64, bytes);
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        // Random bytes, because a piece that is skipped, repeated or out of order changes their
        // digest, while in a file of zeros swapped pieces would go unnoticed.
        script->content = secureRandomBytes(qsizetype(bytes));
        use(p, script);
        record(p);
        QVERIFY(waitUntilReady(startTask(p.host->stopRecording())));
        QCOMPARE(p.host->recordedBytes(), std::optional<qint64>(bytes));
        const QByteArray digest =
            QCryptographicHash::hash(*script->content, QCryptographicHash::Sha256).toHex();
        QTemporaryDir out;
        const QString destination = out.filePath("kelvo-session.mp4");
        // The old file is three pieces long, longer than the first three rows and shorter than the
        // last. If saving the 8 byte row merely wrote over its start, the remaining 'o' bytes
        // would change the digest.
        QFile old(destination);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(3 * RecordedFile::kCopyPieceBytes, 'o'));
        old.close();
        auto save = startTask(p.host->recordingPart()->saveRecording(destination));
        QVERIFY(waitUntilReady(save, 30000));
        QCOMPARE(failureOf(save), QString());
        QCOMPARE(sha256Of(destination), digest);
        // Hidden files are listed too, so a working file left beside the destination would be seen
        // even if its name began with a dot.
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"kelvo-session.mp4"});
        // Saving does not use up the recording: its size is still reported and its own file still
        // has the same digest, so it could be saved again.
        QVERIFY(p.host->recordedBytes());
        QCOMPARE(sha256Of(p.host->recordingPart()->recordedFile()->path()), digest);
        p.host->discardRecording();
        QVERIFY(!p.host->recordedBytes());
        QCOMPARE(leftovers(), QStringList());
        // Checked once more after the discard, to show that the copy does not depend on the
        // recording's file.
        QCOMPARE(sha256Of(destination), digest);
    }

    // A destination that cannot take the recording: the save fails with the sentence to show,
    // nothing is left there, and the recording still waits, whole, for another place.
    void failedSaveKeepsTheRecording_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("a folder that does not exist") << "missing";
        QTest::newRow("a folder in the way") << "folder";
        QTest::newRow("a disk that fills up") << "full";
    }
    void failedSaveKeepsTheRecording() {
        QFETCH(QString, where);
        if (where == "full" && !privateMounts)
            QSKIP("needs its own mount namespace (run as root)");
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        // 3 MiB, that is 3,145,728 bytes, against the 1 MiB disk of the last row: the copy gets
        // under way there and runs out of space before half of it is written.
        script->content = secureRandomBytes(3 << 20);
        use(p, script);
        record(p);
        QVERIFY(waitUntilReady(startTask(p.host->stopRecording())));
        const QByteArray digest =
            QCryptographicHash::hash(*script->content, QCryptographicHash::Sha256).toHex();
        QTemporaryDir out;
        // The folder whose listing must be the same before and after the save. For the missing
        // folder it is the parent, so a "gone" folder created by the failed save would show up as
        // well.
        QString folder = out.path();
        QString destination;
        if (where == "missing") {
            destination = out.filePath("gone/kelvo-session.mp4");
        } else if (where == "folder") {
            destination = out.filePath("kelvo-session.mp4");
            // A folder already has the destination's name, so no file can be put in its place.
            QVERIFY(QDir().mkdir(destination));
        } else {
            folder = out.filePath("small");
            QVERIFY(QDir().mkdir(folder));
            // Room for the first pieces, not for the whole recording.
            QVERIFY2(::mount("tmpfs", folder.toLocal8Bit().constData(), "tmpfs", 0, "size=1m") == 0,
                     strerror(errno));
            destination = folder + "/kelvo-session.mp4";
        }
        // Taken after the setup, so in the "folder" row it already holds the folder in the way,
        // which must survive the failed save. In the other two rows it is empty.
        const QStringList before =
            QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        auto save = startTask(p.host->recordingPart()->saveRecording(destination));
        QVERIFY(waitUntilReady(save, 30000));
        QCOMPARE(failureOf(save), file_text::kNotSaved);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 before);
        // Only after the listing, which has to look at the small disk itself, and before out is
        // destroyed, because a folder that is still a mount point cannot be removed.
        if (where == "full")
            ::umount(folder.toLocal8Bit().constData());
        QCOMPARE(p.host->recordedBytes(), std::optional<qint64>(3 << 20));
        QCOMPARE(sha256Of(p.host->recordingPart()->recordedFile()->path()), digest);
        // Still the one recording folder: the failed save neither removed it nor left a second
        // one.
        QCOMPARE(leftovers().size(), 1);
        // Another place takes it.
        const QString elsewhere = out.filePath("elsewhere.mp4");
        QVERIFY(
            waitUntilReady(startTask(p.host->recordingPart()->saveRecording(elsewhere)), 30000));
        QCOMPARE(sha256Of(elsewhere), digest);
        p.host->discardRecording();
        QCOMPARE(leftovers(), QStringList());
    }

    // The screen discards right after asking for the save: the copy still gets every byte, and
    // the file goes once the copy is done.
    void discardDuringASave() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        // 16 MiB gives the copy real work, so that the discard that follows at once comes while
        // bytes are still to be copied.
        script->content = secureRandomBytes(16 << 20);
        use(p, script);
        record(p);
        QVERIFY(waitUntilReady(startTask(p.host->stopRecording())));
        QTemporaryDir out;
        const QString destination = out.filePath("kelvo-session.mp4");
        auto save = startTask(p.host->recordingPart()->saveRecording(destination));
        p.host->discardRecording();
        // For the session the recording is gone at once, while its file must last until the copy
        // has read it. That is why leftovers() is checked only after save is ready.
        QVERIFY(!p.host->recordedBytes());
        QVERIFY(waitUntilReady(save, 30000));
        QCOMPARE(failureOf(save), QString());
        QCOMPARE(sha256Of(destination),
                 QCryptographicHash::hash(*script->content, QCryptographicHash::Sha256).toHex());
        QCOMPARE(leftovers(), QStringList());
        // Nothing waits any more.
        auto again = startTask(p.host->recordingPart()->saveRecording(destination));
        QVERIFY(waitUntilReady(again));
        QCOMPARE(failureOf(again), recording_text::kNothingToSave);
    }

    // The recording's owner goes while it records, or while its stop still finishes the file.
    void destroyedRunningRecordingLeavesNothing_data() {
        QTest::addColumn<bool>("stopping");
        QTest::newRow("running") << false;
        QTest::newRow("stop still finishing") << true;
    }
    void destroyedRunningRecordingLeavesNothing() {
        QFETCH(bool, stopping);
        FakeClock clock;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        script->stopTakesMs = 500;
        // Declared outside the block so that the pending stop outlives the recording it was called
        // on.
        std::optional<Future<std::shared_ptr<RecordedFile>>> stop;
        {
            LocalRecording local(clock,
                                 [&] { return std::make_unique<ScriptedRecorder>(clock, script); });
            QVERIFY(waitUntilReady(startTask(local.start(screenStream(), [] {}))));
            QVERIFY(QFileInfo::exists(script->path));
            if (stopping) {
                stop = startTask(local.stop());
                // The recorder's stop has begun, and since the clock has not moved it is still in
                // its 500 ms wait when the recording is destroyed.
                QCOMPARE(script->stops, 1);
                QVERIFY(!stop->isReady());
            }
            // Without this, the empty list after the block would prove nothing.
            QVERIFY(!leftovers().isEmpty());
        }
        QCOMPARE(leftovers(), QStringList());
        // The stop that was under way ends without bringing the file back.
        clock.advance(script->stopTakesMs);
        // Only the "stopping" row has a stop to wait for. It must come to an end although its
        // recording is gone; how it ends is left open.
        if (stop)
            QVERIFY(waitUntilReady(*stop));
        QCOMPARE(leftovers(), QStringList());
    }

    void failedStartAndStopLeaveNothing_data() {
        QTest::addColumn<bool>("failStart");
        QTest::newRow("recorder refuses to start") << true;
        QTest::newRow("recorder fails to finish") << false;
    }
    void failedStartAndStopLeaveNothing() {
        QFETCH(bool, failStart);
        FakeClock clock;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        script->failStart = failStart;
        // One column drives both flags, so exactly one of the two steps fails in each row.
        script->failStop = !failStart;
        LocalRecording local(clock,
                             [&] { return std::make_unique<ScriptedRecorder>(clock, script); });
        auto start = startTask(local.start(screenStream(), [] {}));
        QVERIFY(waitUntilReady(start));
        if (failStart) {
            // The recorder's own sentence arrives unchanged, and the folder made for the file must
            // go although no recorder ever ran.
            QCOMPARE(failureOf(start), QStringLiteral("Choose an active screen track."));
            QVERIFY(!local.active());
        } else {
            auto stop = startTask(local.stop());
            QVERIFY(waitUntilReady(stop));
            QCOMPARE(failureOf(stop), QStringLiteral("No playable video frames were produced."));
        }
        QCOMPARE(leftovers(), QStringList());
        // A stop without a running recorder says so.
        auto again = startTask(local.stop());
        QVERIFY(waitUntilReady(again));
        QCOMPARE(failureOf(again), recording_text::kNotActive);
    }

    // The size check every 2 s looks at the file's real size: the limit is called once the file
    // has reached 64 MiB, never on a guess of what the next interval will add.
    void sizeCheck_data() {
        QTest::addColumn<qint64>("stepBytes");  // growth per 2 s
        QTest::addColumn<int>("checks");        // checks until the limit is called
        constexpr qint64 MiB = 1024 * 1024;
        // 16 MiB a check: 16, 32, 48, 64.
        QTest::newRow("fast writer stops at 64 MiB") << 16 * MiB << 4;
        // The sizes are 20, 40, 60 and 80 MiB. At the third check the file is at 60 and the next
        // step would pass the limit, yet the call must wait for the fourth.
        QTest::newRow("writer passing 64 MiB between checks") << 20 * MiB << 4;
        // 1 MiB a check never gets near 64 MiB in 20 checks.
        QTest::newRow("slow writer goes on") << 1 * MiB << 0;
        QTest::newRow("one jump to 64 MiB") << 64 * MiB << 1;
        // The limit counts from exactly 64 MiB, as the row above shows, so one byte less must not
        // call it in any of the 20 checks.
        QTest::newRow("one byte under 64 MiB") << 64 * MiB - 1 << 0;
    }
    void sizeCheck() {
        QFETCH(qint64, stepBytes);
        QFETCH(int, checks);
        FakeClock clock;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        LocalRecording local(clock,
                             [&] { return std::make_unique<ScriptedRecorder>(clock, script); });
        int limits = 0;
        QVERIFY(waitUntilReady(startTask(local.start(screenStream(), [&] { ++limits; }))));
        int firstLimitAt = 0;
        // The cap on the file's size. In the last row a second step would double the file and pass
        // the limit, so it stays at 64 MiB - 1. The others may reach 80 MiB, which keeps the fast
        // ones above the limit for the remaining checks.
        const qint64 most = stepBytes == LocalRecording::kStopAtBytes - 1 ? stepBytes : 80 << 20;
        // Each round sets the new size before the clock moves one interval, so check i sees the
        // size of step i.
        for (int i = 1; i <= 20; ++i) {
            QFile f(script->path);
            f.open(QIODevice::ReadWrite);
            f.resize(qMin(stepBytes * i, most));
            f.close();
            clock.advance(LocalRecording::kSizeCheckMs);
            // Keeps the number of the first check that called the limit; 0 means that none did.
            if (limits > 0 && firstLimitAt == 0)
                firstLimitAt = i;
        }
        QCOMPARE(firstLimitAt, checks);
        // Until the stop the check keeps asking.
        if (checks > 0)
            QVERIFY(limits > 1);
        // LocalRecording only reports the limit and goes on recording; stopping is up to its
        // caller. After the stop, ten more intervals must not add a single call.
        const int before = limits;
        // Lets the recorder's stop leave the file at the size it has grown to instead of cutting
        // it to the default 1000 bytes.
        script->finalBytes = QFileInfo(script->path).size();
        auto stop = startTask(local.stop());
        QVERIFY(waitUntilReady(stop));
        clock.advance(10 * LocalRecording::kSizeCheckMs);
        QCOMPARE(limits, before);
    }

    // The session stops a recording whose file reached 64 MiB at the next check, and keeps it
    // whole however far past 64 MiB it went.
    void sizeLimitStopsAndKeepsTheRecording_data() {
        // The file's size at the first check, which must let the recording go on, and at the
        // second, which must stop it.
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("bytes");
        constexpr qint64 MiB = 1024 * 1024;
        QTest::newRow("64 MiB") << LocalRecording::kStopAtBytes - 1 << LocalRecording::kStopAtBytes;
        QTest::newRow("100 MiB by the next check") << MiB << 100 * MiB;
    }
    void sizeLimitStopsAndKeepsTheRecording() {
        QFETCH(qint64, before);
        QFETCH(qint64, bytes);
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        // The same size the file has grown to by then; with the default the stop would cut it to
        // 1000 bytes and the recording would not be whole.
        script->finalBytes = bytes;
        use(p, script);
        record(p);
        QFile f(script->path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(before));
        p.advance(LocalRecording::kSizeCheckMs);
        // One interval has passed with the file below the limit, so the check has run and left the
        // recording alone.
        QVERIFY(p.host->recording());
        QVERIFY(f.resize(bytes));
        f.close();
        p.advance(LocalRecording::kSizeCheckMs);
        QVERIFY(!p.host->recording());
        QCOMPARE(p.host->recordedBytes(), std::optional<qint64>(bytes));
        // Reaching the limit is a normal end: the viewer is told that recording is over, but the
        // host is shown no error.
        QCOMPARE(p.host->errorText(), QString());
        QCOMPARE(p.hostSent.last(), (Json{{"type", "record.state"}, {"active", false}}));
        QCOMPARE(script->stops, 1);
        p.host->discardRecording();
    }

    void consentAndStopFromTheViewer() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        use(p, script);
        p.host->requestRecording();
        p.settle();
        QVERIFY(p.host->recordingRequestPending());
        QVERIFY(p.viewer->recordingRequested());
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(p.host->recording());
        QVERIFY(!p.host->recordingRequestPending());
        QVERIFY(p.viewer->peerRecording());
        QVERIFY(!p.viewer->recordingRequested());
        // The viewer's screen sends the stop.
        p.viewer->send(Json{{"type", "record.stop"}});
        p.settle();
        QVERIFY(!p.host->recording());
        // The default size from the script: a stop sent by the viewer keeps the host's recording
        // just as the host's own stop does.
        QCOMPARE(p.host->recordedBytes(), std::optional<qint64>(1000));
        QVERIFY(!p.viewer->peerRecording());
        // The two states are the start and the end. The host announces each once, and the end goes
        // out although the viewer asked for it.
        QCOMPARE(recordTypes(p.hostSent),
                 (QStringList{"record.request", "record.state", "record.state"}));
        // No new request while the bytes wait; after the discard one works.
        p.host->requestRecording();
        QVERIFY(!p.host->recordingRequestPending());
        p.host->discardRecording();
        QVERIFY(!p.host->recordedBytes());
        p.host->requestRecording();
        QVERIFY(p.host->recordingRequestPending());
    }

    void lateAnswerIsIgnored() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        use(p, script);
        p.host->requestRecording();
        p.settle();
        // The full wait and no more: the request must be over at exactly this moment.
        p.advance(SessionRecording::kAnswerWaitMs);
        QVERIFY(!p.host->recordingRequestPending());
        QVERIFY(!p.viewer->recordingRequested());
        QCOMPARE(recordTypes(p.hostSent), (QStringList{"record.request", "record.cancel"}));
        // An answer after the expiry starts nothing.
        p.host->channel()->receiveMessage(
            QStringLiteral(R"({"type":"record.answer","allow":true})"));
        p.settle();
        QVERIFY(!p.host->recording());
        // An empty path means that no recorder was started, which is stronger than a recording
        // that began and ended again.
        QCOMPARE(script->path, QString());
        // And the viewer's late answer is never sent: its question is gone.
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(recordTypes(p.viewerSent).isEmpty());
    }

    void refusalChangesNothing() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        use(p, script);
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(false);
        p.settle();
        QVERIFY(!p.host->recording());
        QVERIFY(!p.host->recordingRequestPending());
        QCOMPARE(recordTypes(p.hostSent), QStringList{"record.request"});
        // The answered request's wait must not fire later: if it were still running, a
        // "record.cancel" would follow the request here.
        p.advance(SessionRecording::kAnswerWaitMs);
        QCOMPARE(recordTypes(p.hostSent), QStringList{"record.request"});
    }

    void lengthLimitMeetsTheViewersStop() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        // Holds the first stop open for 2 s of clock time, long enough for the two other stops to
        // arrive while it is under way.
        script->stopTakesMs = 2000;
        use(p, script);
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(p.host->recording());
        // The scripted file stays empty all this time, so the size checks find nothing and it is
        // the length limit that stops the recording.
        p.advance(SessionRecording::kLengthMs);
        // The limit's stop is finishing the file when the viewer's stop arrives.
        p.viewer->send(Json{{"type", "record.stop"}});
        p.settle();
        auto screenStop = startTask(p.host->stopRecording());
        p.advance(2000);
        QVERIFY(waitUntilReady(screenStop));
        // Three stops came in, from the limit, the viewer and the screen, yet the recorder was
        // stopped once and the end announced once. A second stop of the recorder would have
        // written the file again.
        QCOMPARE(script->stops, 1);
        QCOMPARE(recordTypes(p.hostSent),
                 (QStringList{"record.request", "record.state", "record.state"}));
        QCOMPARE(p.hostSent.last(), (Json{{"type", "record.state"}, {"active", false}}));
        QVERIFY(p.host->recordedBytes());
        QCOMPARE(p.host->errorText(), QString());
    }

    void failedStopStillEndsTheRecording() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        // One byte under the smallest size that is kept, so the recorder finishes normally and it
        // is the recording that turns the file down.
        script->finalBytes = 7;
        use(p, script);
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(waitUntilReady(startTask(p.host->stopRecording())));
        p.settle();
        QVERIFY(!p.host->recording());
        QVERIFY(!p.host->recordedBytes());
        // The failure shows as the host's error text, while the viewer is still told that
        // recording has ended; otherwise it would go on showing a recording that no longer runs.
        QCOMPARE(p.host->errorText(), recording_text::kTooShort);
        QCOMPARE(p.hostSent.last(), (Json{{"type", "record.state"}, {"active", false}}));
        QVERIFY(!p.viewer->peerRecording());
    }

    void refusedStartIsTheSessionsError() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        script->failStart = true;
        use(p, script);
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(!p.host->recording());
        QCOMPARE(p.host->errorText(), QStringLiteral("Choose an active screen track."));
        // No "record.state" was sent, neither active nor inactive: the viewer hears of a recording
        // only once the recorder has really started.
        QCOMPARE(recordTypes(p.hostSent), QStringList{"record.request"});
    }

    void viewerIsNotAskedAgainWhileTheHostRecords() {
        SessionPair p;
        p.viewer->channel()->receiveMessage(
            QStringLiteral(R"({"type":"record.state","active":true})"));
        // The order matters: the state comes first, so the viewer already knows of a running
        // recording when the request arrives and raises no question.
        p.viewer->channel()->receiveMessage(QStringLiteral(R"({"type":"record.request"})"));
        p.settle();
        QVERIFY(p.viewer->peerRecording());
        QVERIFY(!p.viewer->recordingRequested());
    }

    void sessionEndStopsTheRecordingAndKeepsItsBytes() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        use(p, script);
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(p.host->recording());
        QVERIFY(waitUntilReady(p.host->ending()->cleanup()));
        QVERIFY(!p.host->recording());
        // The finished recording outlasts the session's end so that it can still be saved. Its
        // file goes when p is destroyed, which cleanup() checks after the test.
        QVERIFY(p.host->recordedBytes());
        QCOMPARE(script->stops, 1);
    }

private:
    // The host asks, the viewer agrees, the recording runs.
    void record(SessionPair& p) {
        // Needs use() to have been called before, because the recording starts with the factory
        // and the capture stream installed there.
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(p.host->recording());
    }
    void use(SessionPair& p, const std::shared_ptr<ScriptedRecorder::Script>& script) {
        // The factory outlives this call, so it holds a pointer to the pair's clock, valid as long
        // as the pair, and its own reference to the script.
        Clock* clock = &p.clock;
        p.host->recordingPart()->localRecording().setRecorderFactory(
            [clock, script] { return std::make_unique<ScriptedRecorder>(*clock, script); });
        p.host->peer()->setCaptureStream(screenStream());
    }
    // Looks only at the top level and only for the recordings' prefix. One recording therefore
    // counts as one entry, and the tests' own temporary folders, which lie in the same place, are
    // not counted.
    QStringList leftovers() const {
        return QDir(tmp_.path())
            .entryList({LocalRecording::kFolderPrefix + "*"},
                       QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // Lives as long as the test object. As TMPDIR points here, it also holds the folders the tests
    // create for their saved copies, and it removes whatever is left at the end.
    QTemporaryDir tmp_;
};

// The new mount namespace comes first, before anything could start a thread, because threads
// started later inherit it. The private remount is needed as well, since a new namespace can still
// pass mounts on to the old one. If any step fails, or the user is not root, the flag stays false
// and the rest of the tests run as usual.
int main(int argc, char** argv) {
    // Mounts made here stay in this process: its own mount namespace, private from the root.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        privateMounts = true;
    QCoreApplication app(argc, argv);
    TestSessionRecording test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_session_recording.moc"
