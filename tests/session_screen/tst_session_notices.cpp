// The notices and banners over two real sessions, a host and a viewer whose main channels carry
// each other's messages (the media bridge's end and the recorder scripted, one FakeClock): the
// recording asked, allowed and stopped from the viewer's stage, saved from the host's banner
// through the save dialog (cancelled, failing, twice at once, done); the dismissals through the
// session; the banners after the end; and the main shell's back and close while a recording
// waits.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "app/session/session_context.h"
#include "app/session/session_displays.h"
#include "app/session/session_ending.h"
#include "app/session/session_input.h"
#include "app/session/session_peer_view.h"
#include "app/session_screen/session_banners.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/file_store_native.h"
#include "app/session_services/session_recording.h"
#include "app/shell/workspace_view_model.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/session/tst_session_call_pair.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Writes the recording's file as a recorder would when stopped.
class FileRecorder : public LocalRecording::Recorder {
public:
    explicit FileRecorder(QByteArray content) : content_(std::move(content)) {}
    QCoro::Task<> start(QString path, MediaStreamTrackPtr) override {
        path_ = path;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        co_return;
    }
    QCoro::Task<> stop() override {
        QFile f(path_);
        f.open(QIODevice::WriteOnly);
        f.write(content_);
        co_return;
    }

private:
    QByteArray content_;
    QString path_;
};

MediaStreamPtr screenStream() {
    auto s = std::make_shared<MediaStreamNative>(QStringLiteral("CAP"), QStringLiteral("local"));
    s->readTracks(QVariantMap{{"audioTracks", QVariantList{}},
                              {"videoTracks", QVariantList{trackMap("V1", "video")}}},
                  QStringLiteral("local"));
    return s;
}

QStringList kindsOf(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows)
        out << r.toMap().value(QStringLiteral("kind")).toString();
    return out;
}

QByteArray sha256Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// A session screen and its notices over one side of the pair.
struct Screen {
    explicit Screen(SessionPair& p, RemoteSession* session) : state(p.clock) {
        state.setSession(session);
        notices.setScreen(&state);
    }
    SessionViewState state;
    SessionNoticesState notices;
};

}  // namespace

class TestSessionNotices : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        qputenv("TMPDIR", tmp_.path().toLocal8Bit());
    }
    void cleanup() { setSaveDialog({}); }

    void recordAllowStopAndSave() {
        SessionPair p;
        const QByteArray content = QByteArray("mp4 bytes ").repeated(3000);
        use(p, content);
        Screen host(p, p.host.get());
        Screen viewer(p, p.viewer.get());

        p.host->requestRecording();
        p.settle();
        // The viewer's stage asks; the same question is its banner off the stage.
        QVERIFY(kindsOf(viewer.notices.notices()).contains(QStringLiteral("recordingRequest")));
        QCOMPARE(kindsOf(viewer.notices.banners()), QStringList{"recordingRequest"});
        viewer.notices.run(QStringLiteral("allowRecording"));
        p.settle();
        QVERIFY(p.host->recording());
        QVERIFY(kindsOf(viewer.notices.notices()).contains(QStringLiteral("peerRecording")));
        QVERIFY(!kindsOf(viewer.notices.notices()).contains(QStringLiteral("recordingRequest")));
        // "Stop recording" on the stage stops the host's recording.
        viewer.notices.run(QStringLiteral("stopRecording"));
        p.settle();
        QVERIFY(!p.host->recording());
        QVERIFY(p.host->hasRecordedBytes());
        QVERIFY(!kindsOf(viewer.notices.notices()).contains(QStringLiteral("peerRecording")));
        QCOMPARE(kindsOf(host.notices.banners()), QStringList{"savedRecording"});
        const QString recorded = p.host->recordingPart()->recordedFile()->path();
        QVERIFY(QFile::exists(recorded));

        // A cancelled dialog: nothing shown, the recording and its banner stay.
        QStringList asked;
        std::optional<QString> answer;
        setSaveDialog([&](QString name) -> QCoro::Task<std::optional<QString>> {
            asked << name;
            co_return answer;
        });
        host.notices.run(QStringLiteral("saveRecording"));
        QVERIFY(waitFor([&] { return !host.notices.saving(); }));
        QCOMPARE(asked, QStringList{"kelvo-session.mp4"});
        QVERIFY(p.host->hasRecordedBytes());
        QVERIFY(!host.state.notices()->shown());
        QCOMPARE(kindsOf(host.notices.banners()), QStringList{"savedRecording"});

        // A place that cannot take it: the notice, the recording stays.
        answer = tmp_.filePath(QStringLiteral("missing/folder/kelvo-session.mp4"));
        host.notices.run(QStringLiteral("saveRecording"));
        QVERIFY(waitFor([&] { return host.state.notices()->shown(); }));
        QVERIFY(!host.notices.saving());
        QVERIFY(p.host->hasRecordedBytes());
        QVERIFY(QFile::exists(recorded));
        QCOMPARE(kindsOf(host.notices.banners()), QStringList{"savedRecording"});

        // Two presses while the dialog is open ask once.
        const QString target = tmp_.filePath(QStringLiteral("saved.mp4"));
        answer = target;
        std::optional<Promise<void>> held;
        held.emplace();
        Future<void> open = held->future();
        asked.clear();
        setSaveDialog([&, open](QString name) -> QCoro::Task<std::optional<QString>> {
            asked << name;
            Future<void> waiting = open;
            co_await waiting;
            co_return answer;
        });
        host.notices.run(QStringLiteral("saveRecording"));
        QVERIFY(host.notices.saving());
        host.notices.run(QStringLiteral("saveRecording"));
        held->resolve();
        QVERIFY(waitFor([&] { return !p.host->hasRecordedBytes(); }));
        QCOMPARE(asked.size(), 1);
        // The copy has the recording's bytes; the temporary file went only after it.
        QCOMPARE(sha256Of(target),
                 QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        QVERIFY(!QFile::exists(recorded));
        QVERIFY(host.notices.banners().isEmpty());
    }

    // A host whose picture stops changing for longer than a phone's broadcast may: only a host
    // that is no computer is covered as paused.
    void stillPictureCover_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("icon");
        QTest::newRow("linux") << "linux"
                               << "";
        QTest::newRow("windows") << "windows"
                                 << "";
        QTest::newRow("macos") << "macos"
                               << "";
        QTest::newRow("android") << "android"
                                 << "pause";
    }
    void stillPictureCover() {
        QFETCH(QString, platform);
        QFETCH(QString, icon);
        SessionPair p;
        Screen viewer(p, p.viewer.get());
        // What a host of that platform announces, as it arrives on the viewer's main channel.
        const auto arrives = [&](const Json& m) {
            p.viewer->channel()->receiveMessage(toQString(dumpJson(m)));
            p.settle();
        };
        arrives(Json{{"type", "share.state"}, {"state", "sharing"}, {"background", true}});
        arrives(Json{{"type", "input.capabilities"}, {"platform", platform.toStdString()}});
        QCOMPARE(p.viewer->input()->peerPlatform(), platform);
        // Frames arrive for a second, then the count stands still.
        qint64 frames = 0;
        p.viewer->peerView()->shareFrames = [&frames]() -> QCoro::Task<std::optional<qint64>> {
            co_return frames;
        };
        frames = 30;
        p.advance(1000);
        QCOMPARE(p.viewer->peerScreen(), std::optional(ShareProofState::Sharing));
        QVERIFY(viewer.notices.cover().isEmpty());
        for (int i = 0; i < 6; ++i)
            p.advance(1000);
        QCOMPARE(p.viewer->peerScreen(), std::optional(ShareProofState::Suspended));
        QCOMPARE(viewer.notices.cover().value(QStringLiteral("icon")).toString(), icon);
    }

    void dismissalsGoThroughTheSession() {
        SessionPair p;
        Screen viewer(p, p.viewer.get());
        QSignalSpy changes(p.viewer.get(), &RemoteSession::changed);

        p.host->send(Json{{"type", "display.denied"}});
        p.host->send(Json{{"type", "control.denied"}});
        p.settle();
        p.viewer->context().error = QStringLiteral("Something failed.");
        p.viewer->_notify();
        QStringList kinds = kindsOf(viewer.notices.notices());
        QVERIFY(kinds.contains(QStringLiteral("displaysDenied")));
        QVERIFY(kinds.contains(QStringLiteral("controlDenied")));
        QVERIFY(kinds.contains(QStringLiteral("error")));

        for (const QString& kind : {QStringLiteral("displaysDenied"),
                                    QStringLiteral("controlDenied"), QStringLiteral("error")}) {
            changes.clear();
            viewer.notices.dismiss(kind);
            QVERIFY2(!kindsOf(viewer.notices.notices()).contains(kind), qPrintable(kind));
            QCOMPARE(changes.size(), 1);
            // Dismissing what is gone changes nothing and tells nobody.
            viewer.notices.dismiss(kind);
            QCOMPARE(changes.size(), 1);
        }
        QVERIFY(!p.viewer->error());
        QVERIFY(!p.viewer->controlPart()->controlDenied());
        QVERIFY(!p.viewer->displays()->displayRequestDenied());
        // They come back only when the session sets them again.
        p.host->send(Json{{"type", "control.denied"}});
        p.settle();
        QVERIFY(kindsOf(viewer.notices.notices()).contains(QStringLiteral("controlDenied")));
    }

    void bannersAfterTheEnd() {
        SessionPair p;
        use(p, QByteArray("x").repeated(100));
        Screen host(p, p.host.get());
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(p.host->recording());
        p.host->context().error = QStringLiteral("Something failed.");
        p.host->_notify();
        QCOMPARE(kindsOf(host.notices.banners()), QStringList{"error"});
        // The end stops the recording and keeps it: only its banner is left.
        QVERIFY(waitUntilReady(startTask(p.host->end())));
        p.settle();
        QVERIFY(p.host->terminal());
        QVERIFY(p.host->error());
        QCOMPARE(kindsOf(host.notices.banners()), QStringList{"savedRecording"});
    }

    void shellAsksToKeepAWaitingRecording_data() {
        QTest::addColumn<bool>("stopFirst");
        QTest::addColumn<bool>("throughBack");
        QTest::newRow("stopped, Close") << true << false;
        QTest::newRow("stopped, back") << true << true;
        // Still recording when the shell closes: the end keeps the recording, so it asks.
        QTest::newRow("still recording, Close") << false << false;
    }
    void shellAsksToKeepAWaitingRecording() {
        QFETCH(bool, stopFirst);
        QFETCH(bool, throughBack);
        SessionPair p;
        use(p, QByteArray("y").repeated(100));
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(p.host->recording());
        if (stopFirst) {
            QVERIFY(waitUntilReady(startTask(p.host->stopRecording())));
            QVERIFY(p.host->hasRecordedBytes());
        }

        WorkspaceFixture fx;
        fx.make(QStringLiteral("http://127.0.0.1:9"));
        WorkspaceViewModel vm(*fx.ws);
        QList<std::pair<int, QVariantMap>> questions;
        QStringList kinds;
        connect(&vm, &WorkspaceViewModel::dialogRequested,
                [&](int id, const QString& kind, const QVariantMap& spec) {
                    questions.append({id, spec});
                    kinds << kind;
                });
        RemoteSession* held = p.host.get();
        vm.takeSession(std::move(p.host));
        QVERIFY(vm.holdsSession());
        if (!held->terminal()) {
            QVERIFY(waitUntilReady(startTask(held->end())));
            p.settle();
        }
        QVERIFY(held->terminal());
        const auto closeOnce = [&]() {
            if (throughBack)
                QVERIFY(vm.back());
            else
                vm.close();
        };

        closeOnce();
        QVERIFY(waitFor([&] { return !questions.isEmpty(); }));
        QCOMPARE(kinds, QStringList{"recording"});
        QCOMPARE(questions[0].second.value("title").toString(),
                 QStringLiteral("Keep your recording?"));
        QCOMPARE(questions[0].second.value("message").toString(),
                 QStringLiteral("Save the recording before closing, or discard it."));
        QCOMPARE(questions[0].second.value("cancelLabel").toString(), QStringLiteral("Go back"));
        QCOMPARE(questions[0].second.value("confirmLabel").toString(),
                 QStringLiteral("Discard and close"));
        const QString recorded = held->recordingPart()->recordedFile()->path();
        // "Go back": the ended session stays with its recording, still to be saved.
        vm.answerDialog(questions[0].first, false);
        settle(p);
        QVERIFY(vm.holdsSession());
        QVERIFY(!held->disposed());
        QVERIFY(held->hasRecordedBytes());
        QVERIFY(QFile::exists(recorded));
        // Asked again on the next close; "Discard and close" lets it go with its file.
        closeOnce();
        QVERIFY(waitFor([&] { return questions.size() == 2; }));
        QCOMPARE(kinds.last(), QStringLiteral("recording"));
        vm.answerDialog(questions[1].first, true);
        QVERIFY(waitFor([&] { return !vm.holdsSession(); }));
        // The session goes at the next turn of the loop, and its recording's file with it.
        QVERIFY(waitFor([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !QFile::exists(recorded);
        }));
    }

    void shellClosesWithoutAskingOnceSaved() {
        SessionPair p;
        use(p, QByteArray("z").repeated(100));
        Screen host(p, p.host.get());
        p.host->requestRecording();
        p.settle();
        p.viewer->answerRecording(true);
        p.settle();
        QVERIFY(waitUntilReady(startTask(p.host->stopRecording())));
        const QString target = tmp_.filePath(QStringLiteral("kept.mp4"));
        setSaveDialog(
            [target](QString) -> QCoro::Task<std::optional<QString>> { co_return target; });
        host.notices.run(QStringLiteral("saveRecording"));
        QVERIFY(waitFor([&] { return !p.host->hasRecordedBytes(); }));
        QVERIFY(QFile::exists(target));

        WorkspaceFixture fx;
        fx.make(QStringLiteral("http://127.0.0.1:9"));
        WorkspaceViewModel vm(*fx.ws);
        int questions = 0;
        connect(&vm, &WorkspaceViewModel::dialogRequested, [&]() { ++questions; });
        host.state.screenGoing();
        vm.takeSession(std::move(p.host));
        vm.close();
        QVERIFY(waitFor([&] { return !vm.holdsSession(); }));
        QCOMPARE(questions, 0);
        QVERIFY(QFile::exists(target));
    }

private:
    void use(SessionPair& p, QByteArray content) {
        p.host->recordingPart()->localRecording().setRecorderFactory(
            [content] { return std::make_unique<FileRecorder>(content); });
        p.host->peer()->setCaptureStream(screenStream());
    }
    static void settle(SessionPair& p) {
        for (int i = 0; i < 5; ++i)
            p.settle();
    }
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            10);
        return done();
    }

    QTemporaryDir tmp_;
};

QTEST_GUILESS_MAIN(TestSessionNotices)
#include "tst_session_notices.moc"
