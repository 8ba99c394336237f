// The local recording: the file's size limits at the end and while it grows, the temporary files
// after every stop, and on two sessions the consent messages, the 30 s wait for the answer, the
// 120 s limit meeting the viewer's stop, and a finished recording that blocks a new request.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "app/session_services/session_recording.h"
#include "tests/session/tst_session_call_pair.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Writes the file the way a recorder would: a size at every growth step, the final size when
// stopped; stopping takes a moment, as finishing an MP4 does.
class ScriptedRecorder : public LocalRecording::Recorder {
public:
    struct Script {
        qint64 finalBytes = 1000;
        bool failStart = false;
        bool failStop = false;
        qint64 stopTakesMs = 0;
        QString path;
        int stops = 0;
    };
    ScriptedRecorder(Clock& clock, std::shared_ptr<Script> script)
        : clock_(clock), script_(std::move(script)) {}

    QCoro::Task<> start(QString path, MediaStreamTrackPtr) override {
        if (script_->failStart)
            throw PlatformError(QStringLiteral("RECORDING_INPUT"),
                                QStringLiteral("Choose an active screen track."));
        script_->path = path;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        co_return;
    }
    QCoro::Task<> stop() override {
        ++script_->stops;
        if (script_->stopTakesMs > 0)
            co_await clock_.sleep(script_->stopTakesMs);
        if (script_->failStop)
            throw PlatformError(QStringLiteral("RECORDING_FAILED"),
                                QStringLiteral("No playable video frames were produced."));
        QFile f(script_->path);
        f.open(QIODevice::ReadWrite);
        f.resize(script_->finalBytes);
    }

private:
    Clock& clock_;
    std::shared_ptr<Script> script_;
};

MediaStreamPtr screenStream() {
    auto s = std::make_shared<MediaStreamNative>(QStringLiteral("CAP"), QStringLiteral("local"));
    s->readTracks(QVariantMap{{"audioTracks", QVariantList{}},
                              {"videoTracks", QVariantList{trackMap("V1", "video")}}},
                  QStringLiteral("local"));
    return s;
}

template <typename T>
QString failureOf(const Future<T>& f) {
    try {
        f.get();
    } catch (...) {
        return exceptionText(std::current_exception());
    }
    return {};
}

QStringList recordTypes(const QList<Json>& sent) {
    QStringList out;
    for (const QString& t : SessionPair::types(sent))
        if (t.startsWith(QLatin1String("record.")))
            out.append(t);
    return out;
}

}  // namespace

class TestSessionRecording : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        // Everything a recording leaves behind would show up here.
        qputenv("TMPDIR", tmp_.path().toLocal8Bit());
        QCOMPARE(QDir::tempPath(), tmp_.path());
    }
    void cleanup() { QCOMPARE(leftovers(), QStringList()); }

    void sizeAtTheEnd_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("message");
        QTest::newRow("7 bytes") << qint64(7) << false << recording_text::kTooShort;
        QTest::newRow("8 bytes") << qint64(8) << true << QString();
        QTest::newRow("64 MiB") << qint64(64) * 1024 * 1024 << true << QString();
        QTest::newRow("68 MiB") << LocalRecording::kMaxBytes << true << QString();
        // Past the ceiling the consented recording still reaches the person; the ceiling is said.
        QTest::newRow("68 MiB + 1")
            << LocalRecording::kMaxBytes + 1 << true << recording_text::kTooLarge;
    }
    void sizeAtTheEnd() {
        QFETCH(qint64, bytes);
        QFETCH(bool, kept);
        QFETCH(QString, message);
        FakeClock clock;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        script->finalBytes = bytes;
        LocalRecording local(clock,
                             [&] { return std::make_unique<ScriptedRecorder>(clock, script); });
        QVERIFY(waitUntilReady(startTask(local.start(screenStream(), [] {}))));
        QVERIFY(local.active());
        QVERIFY(QFileInfo(script->path).fileName() == LocalRecording::kFileName);
        QVERIFY(QFileInfo(script->path).dir().dirName().startsWith(LocalRecording::kFolderPrefix));
        auto stop = startTask(local.stop());
        QVERIFY(waitUntilReady(stop));
        QCOMPARE(failureOf(stop), kept ? QString() : message);
        if (kept) {
            QCOMPARE(qint64(stop.get().bytes.size()), bytes);
            QCOMPARE(stop.get().warning.value_or(QString()), message);
        }
        QVERIFY(!local.folder());
        QCOMPARE(leftovers(), QStringList());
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
        std::optional<Future<LocalRecording::Finished>> stop;
        {
            LocalRecording local(clock,
                                 [&] { return std::make_unique<ScriptedRecorder>(clock, script); });
            QVERIFY(waitUntilReady(startTask(local.start(screenStream(), [] {}))));
            QVERIFY(QFileInfo::exists(script->path));
            if (stopping) {
                stop = startTask(local.stop());
                QCOMPARE(script->stops, 1);
                QVERIFY(!stop->isReady());
            }
            QVERIFY(!leftovers().isEmpty());
        }
        QCOMPARE(leftovers(), QStringList());
        // The stop that was under way ends without bringing the file back.
        clock.advance(script->stopTakesMs);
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
        script->failStop = !failStart;
        LocalRecording local(clock,
                             [&] { return std::make_unique<ScriptedRecorder>(clock, script); });
        auto start = startTask(local.start(screenStream(), [] {}));
        QVERIFY(waitUntilReady(start));
        if (failStart) {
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

    // The size check every 2 s: at 64 MiB, and before it when the last interval's growth would
    // carry the file past 64 MiB by the next check.
    void sizeCheck_data() {
        QTest::addColumn<qint64>("stepBytes");  // growth per 2 s
        QTest::addColumn<int>("checks");        // checks until the limit is called
        constexpr qint64 MiB = 1024 * 1024;
        // 16 MiB a check: 16, 32, 48 and 48 + 16 reaches 64 at the third check.
        QTest::newRow("fast writer stops a check early") << 16 * MiB << 3;
        // 1 MiB a check never gets near 64 MiB in 20 checks.
        QTest::newRow("slow writer goes on") << 1 * MiB << 0;
        QTest::newRow("one jump to 64 MiB") << 64 * MiB << 1;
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
        for (int i = 1; i <= 20; ++i) {
            QFile f(script->path);
            f.open(QIODevice::ReadWrite);
            f.resize(qMin(stepBytes * i, LocalRecording::kStopAtBytes));
            f.close();
            clock.advance(LocalRecording::kSizeCheckMs);
            if (limits > 0 && firstLimitAt == 0)
                firstLimitAt = i;
        }
        QCOMPARE(firstLimitAt, checks);
        // Until the stop the check keeps asking.
        if (checks > 0)
            QVERIFY(limits > 1);
        const int before = limits;
        QVERIFY(waitUntilReady(startTask(local.stop())));
        clock.advance(10 * LocalRecording::kSizeCheckMs);
        QCOMPARE(limits, before);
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
        QVERIFY(p.host->recordedBytes());
        QCOMPARE(p.host->recordedBytes()->size(), 1000);
        QVERIFY(!p.viewer->peerRecording());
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
        p.advance(SessionRecording::kAnswerWaitMs);
        QVERIFY(!p.host->recordingRequestPending());
        QVERIFY(!p.viewer->recordingRequested());
        QCOMPARE(recordTypes(p.hostSent), (QStringList{"record.request", "record.cancel"}));
        // An answer after the expiry starts nothing.
        p.host->channel()->receiveMessage(
            QStringLiteral(R"({"type":"record.answer","allow":true})"));
        p.settle();
        QVERIFY(!p.host->recording());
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
        p.advance(SessionRecording::kAnswerWaitMs);
        QCOMPARE(recordTypes(p.hostSent), QStringList{"record.request"});
    }

    void lengthLimitMeetsTheViewersStop() {
        SessionPair p;
        auto script = std::make_shared<ScriptedRecorder::Script>();
        script->stopTakesMs = 2000;
        use(p, script);
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(p.host->recording());
        p.advance(SessionRecording::kLengthMs);
        // The limit's stop is finishing the file when the viewer's stop arrives.
        p.viewer->send(Json{{"type", "record.stop"}});
        p.settle();
        auto screenStop = startTask(p.host->stopRecording());
        p.advance(2000);
        QVERIFY(waitUntilReady(screenStop));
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
        QCOMPARE(recordTypes(p.hostSent), QStringList{"record.request"});
    }

    void viewerIsNotAskedAgainWhileTheHostRecords() {
        SessionPair p;
        p.viewer->channel()->receiveMessage(
            QStringLiteral(R"({"type":"record.state","active":true})"));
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
        QVERIFY(p.host->recordedBytes());
        QCOMPARE(script->stops, 1);
    }

private:
    void use(SessionPair& p, const std::shared_ptr<ScriptedRecorder::Script>& script) {
        Clock* clock = &p.clock;
        p.host->recordingPart()->localRecording().setRecorderFactory(
            [clock, script] { return std::make_unique<ScriptedRecorder>(*clock, script); });
        p.host->peer()->setCaptureStream(screenStream());
    }
    QStringList leftovers() const {
        return QDir(tmp_.path())
            .entryList({LocalRecording::kFolderPrefix + "*"},
                       QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    QTemporaryDir tmp_;
};

QTEST_GUILESS_MAIN(TestSessionRecording)
#include "tst_session_recording.moc"
