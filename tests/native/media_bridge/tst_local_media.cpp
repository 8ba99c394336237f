// Local media over the bridge's real method channel: the microphone and scripted cameras behind
// a scripted permission, empty streams, device lists and choice, and the camera controls.
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/native/media_bridge/tone_microphone.h"

#include "native/media_bridge/local_tracks.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/native/media_bridge/scripted_media.h"
#include "tests/support/bridge_client.h"

using namespace kelvo;
using namespace kelvo::test;
using namespace kelvo::native;

namespace {

// Arguments go straight into the CameraFormat aggregate, so their order must follow its fields:
// width, height, pixel format, frame rate ranges. Each range is a {minimum, maximum} pair, and a
// discrete rate is written with both ends equal.
CameraFormat format(int w, int h, const QString& pixel, std::vector<FrameRateRange> rates) {
    return CameraFormat{w, h, pixel, std::move(rates)};
}

// A camera like a USB webcam's: a few sizes, raw formats, discrete and ranged rates.
CameraDevice webcam(const QString& id, CameraPosition position = CameraPosition::Unspecified,
                    bool torch = false) {
    // The id doubles as the tail of the name, so webcam("usb") is called "Camera usb";
    // sourcesInTheirOrder relies on that for its labels.
    CameraDevice c;
    c.uniqueId = id;
    c.name = "Camera " + id;
    c.position = position;
    c.hasTorch = torch;
    // The tests below depend on these numbers and on their order. The smallest size stands first
    // and answers requests for 0x0, the 1280x720 format has rates above 30 so that the request is
    // the cap, and 1920x1080 runs at 5 at most so that the format is the cap. Changing an entry
    // shifts the expected values in cameraChoiceAndFormat and formatChoice.
    c.formats = {format(320, 240, "YUY2", {{30, 30}}), format(640, 480, "YUY2", {{5, 30}}),
                 format(1280, 720, "NV12", {{15, 15}, {60, 60}}),
                 format(1920, 1080, "YUY2", {{5, 5}})};
    return c;
}

// A small, quick capture: 320 x 240 at 30 frames per second.
QVariantMap small(QVariantMap extra = {}) {
    // insert() replaces a key that is already there, so extra can add things like deviceId or
    // facingMode but cannot choose another size or rate.
    extra.insert("width", 320);
    extra.insert("height", 240);
    extra.insert("frameRate", 30);
    return extra;
}

// Accepts a version 4 UUID in upper case without braces: the third group starts with 4 and the
// fourth with 8, 9, A or B. The same id in lower case is rejected.
bool isUuid(const QString& s) {
    // Static, so the pattern is compiled on the first call and reused afterwards. Both ends are
    // anchored, so an id with extra text around it does not match.
    static const QRegularExpression re(
        "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    return re.match(s).hasMatch();
}

}  // namespace

// Drives the plugin through a client on the other end of an in-process messenger link, with
// permission and devices scripted and the microphone real. Qt Test runs the slots in the order
// they are declared and calls a test once for each row of the slot with the same name plus
// "_data". init() and cleanup() surround each row, so no track, log line or request count carries
// over; the sound source started in initTestCase() is shared by all tests.
class TestLocalMedia : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void microphoneWithoutSoundServerIsNotFound();

    void audioTrackMapAndSettings_data();
    void audioTrackMapAndSettings();
    void refusedAccess_data();
    void refusedAccess();
    void emptyStreamIsStored();
    void cameraRequestWithoutCamera_data();
    void cameraRequestWithoutCamera();
    void cameraChoiceAndFormat_data();
    void cameraChoiceAndFormat();
    void cameraThatCannotStartStillAnswersItsTrack();
    void switchWithoutCameraCapturer();
    void cameraFramesReachAFrameGrab();
    void cameraFramesPassTheTracksProcessors();
    void secondCameraRequestStopsTheFirst();
    void switchCameraRestartsOnTheOtherSide();
    void cameraControls_data();
    void cameraControls();
    void torch();
    void sourcesInTheirOrder();
    void audioDeviceChoice_data();
    void audioDeviceChoice();
    void localStreamIsUsableAtOnce();

    // From here on the slots call the choosing and parsing functions directly, so a failure here
    // points at the rule itself and not at the channel or a capture.
    void constrainInt_data();
    void constrainInt();
    void formatChoice_data();
    void formatChoice();
    void rateChoice_data();
    void rateChoice();
    void formatsFromCameraCaps();
    void cameraSourceDescription_data();
    void cameraSourceDescription();

private:
    // Lives as long as the test object, unlike the members below, which init() builds anew for
    // each row.
    ToneMicrophone microphone_;
    // Declared before the plugin and the client because both are built on its two ends. Members
    // are destroyed in reverse order, so the link outlives them even without cleanup().
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<MediaBridgePlugin> plugin_;
    std::unique_ptr<BridgeClient> client_;
    // Shared with the plugin, so a test can change an answer or read a counter through this
    // pointer while the bridge is using the same object. The same holds for devices_.
    std::shared_ptr<ScriptedMediaAccess> access_;
    std::shared_ptr<ScriptedMediaDevices> devices_;

    // toMap() turns a value that is not a map into an empty one, so a refused request shows up in
    // the caller as missing ids and track lists, not as a crash.
    QVariantMap userMedia(const QVariantMap& constraints) {
        return client_->value("getUserMedia", {{"constraints", constraints}}).toMap();
    }
    // value(0) on an empty list gives an invalid QVariant, where first() would assert. Without a
    // video track the caller therefore gets an empty map and an empty id.
    QVariantMap firstVideoTrack(const QVariantMap& constraints) {
        return userMedia(constraints).value("videoTracks").toList().value(0).toMap();
    }
    // Reads the running count of frames delivered on the track. An id the plugin does not know
    // also gives 0, so a count that stands still proves something only while the track is still
    // listed.
    quint64 framesOf(const QString& trackId) {
        TrackPtr t = plugin_->localTrack(trackId);
        return t ? t->frames()->framesDelivered() : 0;
    }
    // Measures from the count at the moment of the call, so frames from earlier do not help. With
    // 10 frames delivered before, it waits for the count to reach 13, and gives up after 5
    // seconds.
    bool framesFlow(const QString& trackId) {
        const quint64 before = framesOf(trackId);
        return spinUntil([&] { return framesOf(trackId) > before + 2; }, 5000);
    }
    // The centre colour of a captured frame of the track.
    QColor centreOf(const QString& trackId) {
        // The directory and the picture in it are deleted when this function returns, so the image
        // has to be loaded before then. The colour is returned by value and outlives the file.
        QTemporaryDir dir;
        const QString path = dir.filePath("frame.png");
        const MethodResponse r =
            client_->call("captureFrame", {{"trackId", trackId}, {"path", path}});
        // A failed capture gives an invalid colour. Its components are all 0, so the callers'
        // tests for a strong red or blue fail as they should, without a separate check.
        if (r.kind != MethodResponse::Kind::Value)
            return {};
        // An unreadable or missing file leaves a null image, which is caught before pixelColor()
        // is asked for a point outside it.
        const QImage image(path);
        return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
    }
    // Compares whole entries, not parts of them: the expected text must equal a log line from its
    // first character to its last.
    bool logged(const QString& line) const { return plugin_->bridgeLog().contains(line); }
};

// Runs once before the first test. If it fails, Qt Test runs none of the test functions, so a
// missing sound setup is reported here with its reason and not as a string of audio failures.
void TestLocalMedia::initTestCase() {
    QString why;
    QVERIFY2(microphone_.start(&why), qPrintable(why));
}

// Paired with initTestCase(): the source stops after the last test, when cleanup() has already
// taken down the last plugin that could be reading from it.
void TestLocalMedia::cleanupTestCase() {
    microphone_.stop();
}

// Hides the sound server for one request by changing the process environment, and expects the
// bridge to notice at that moment.
void TestLocalMedia::microphoneWithoutSoundServerIsNotFound() {
    // No sound server reachable: no microphone, so the request fails instead of answering a
    // live track that carries no sound of the room.
    const QByteArray server = qgetenv("PULSE_SERVER");
    // Saved as well because a PulseAudio client without PULSE_SERVER looks for its socket below
    // the runtime directory. Unsetting the first variable alone could still lead it to a running
    // server, so the second is pointed at an empty directory.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir empty;
    qunsetenv("PULSE_SERVER");
    qputenv("XDG_RUNTIME_DIR", empty.path().toUtf8());
    const MethodResponse r = client_->call(
        "getUserMedia", {{"constraints", QVariantMap{{"audio", true}, {"video", false}}}});
    // Both variables are restored before the first check. QCOMPARE returns from the function when
    // it fails, and a restore placed after it would then leave the following tests without sound.
    qputenv("PULSE_SERVER", server);
    // qgetenv() gives an empty array for a variable that was not set, so that case is restored by
    // unsetting it, not by setting an empty path.
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", runtime);
    QCOMPARE(r.kind, MethodResponse::Kind::Error);
    QCOMPARE(r.code, QString("Error DOMException"));
    QCOMPARE(r.message, QString("NotFoundError"));
    QCOMPARE(plugin_->localTrackCount(), 0);
    // The missing microphone is found before permission is asked: the user gets no prompt for a
    // device that is not there. cameraRequestWithoutCamera holds the camera to the same rule.
    QCOMPARE(access_->requests.load(), 0);
}

// Runs before each test and each data row. The link comes first because the plugin and the client
// are built on its ends, and both scripted parts are in place before a test can make its first
// call.
void TestLocalMedia::init() {
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<MediaBridgePlugin>(link_->nativeEnd());
    client_ = std::make_unique<BridgeClient>(link_->appEnd());
    // A new object for each row resets the request counter to 0, which the exact counts in the
    // tests rely on.
    access_ = std::make_shared<ScriptedMediaAccess>();
    devices_ = std::make_shared<ScriptedMediaDevices>();
    plugin_->setMediaAccess(access_);
    plugin_->setMediaDevices(devices_);
}

// Takes things down in the reverse order of init(), so neither the client nor the plugin is left
// holding an end of a link that is gone. Qt Test also calls this after a failed test, so the
// checks may return early.
void TestLocalMedia::cleanup() {
    client_.reset();
    plugin_.reset();
    link_.reset();
}

void TestLocalMedia::audioTrackMapAndSettings_data() {
    QTest::addColumn<QVariant>("audio");
    QTest::addColumn<bool>("onWorker");
    QTest::addColumn<QString>("deviceId");
    QTest::newRow("true") << QVariant(true) << false << "";
    // Same request and same expected answer as the row before, but the permission answer arrives
    // on a worker thread, so the bridge has to finish the request from there.
    QTest::newRow("answer from another thread") << QVariant(true) << true << "";
    QTest::newRow("deviceId") << QVariant(QVariantMap{{"deviceId", "mic-7"}}) << false << "mic-7";
    // Two entries name a source, with an unrelated constraint between them. The last one wins, so
    // "b" is expected and not "a".
    QTest::newRow("last optional sourceId")
        << QVariant(QVariantMap{{"optional", QVariantList{QVariantMap{{"sourceId", "a"}},
                                                          QVariantMap{{"echoCancellation", "true"}},
                                                          QVariantMap{{"sourceId", "b"}}}}})
        << false << "b";
}

void TestLocalMedia::audioTrackMapAndSettings() {
    QFETCH(QVariant, audio);
    QFETCH(bool, onWorker);
    QFETCH(QString, deviceId);
    // Must be set before the request, since the permission is asked for while userMedia() runs.
    access_->answerOnWorker = onWorker;
    const QVariantMap media = userMedia({{"audio", audio}, {"video", false}});
    QVERIFY(isUuid(media.value("streamId").toString()));
    QCOMPARE(media.value("videoTracks").toList().size(), 0);
    const QVariantList audioTracks = media.value("audioTracks").toList();
    QCOMPARE(audioTracks.size(), 1);
    const QVariantMap track = audioTracks.first().toMap();
    QCOMPARE(track.value("kind").toString(), QString("audio"));
    // The track has no readable name of its own: its label repeats its id. Video tracks are held
    // to the same in cameraChoiceAndFormat.
    QCOMPARE(track.value("label").toString(), track.value("id").toString());
    // The expected map says remote = true although the track is a local one. This value is part of
    // the map's fixed content, so changing it in the bridge breaks this check.
    QCOMPARE(track.value("remote").toBool(), true);
    QCOMPARE(track.value("enabled").toBool(), true);
    QCOMPARE(track.value("readyState").toString(), QString("live"));
    const QVariantMap settings = track.value("settings").toMap();
    QCOMPARE(settings.value("deviceId").toString(), deviceId);
    QCOMPARE(settings.value("kind").toString(), QString("audioinput"));
    // These three are reported as on in all rows, including those whose constraints do not mention
    // them.
    for (const char* key : {"autoGainControl", "echoCancellation", "noiseSuppression"})
        QCOMPARE(settings.value(key).toBool(), true);
    QCOMPARE(settings.value("channelCount").toInt(), 1);
    QCOMPARE(settings.value("latency").toInt(), 0);
    QCOMPARE(access_->requests.load(), 1);
    // The wrapper is the microphone's, and its audio flows.
    const QString id = track.value("id").toString();
    // The cast gives null for a track of another class, so this checks the kind of the wrapper and
    // not just that the id is known.
    QVERIFY(std::dynamic_pointer_cast<LocalAudioTrack>(plugin_->localTrack(id)));
    QVERIFY(framesFlow(id));
    // Asks again by stream id: the stream must be stored with the same track, not merely described
    // in the first answer.
    const QVariantMap listed =
        client_->value("mediaStreamGetTracks", {{"streamId", media.value("streamId")}}).toMap();
    QCOMPARE(listed.value("audioTracks").toList().value(0).toMap().value("id").toString(), id);
}

// The two flags are the scripted answers, and false is a refusal. The last column counts how often
// permission is asked. In the third row it is 2: the microphone is asked for first and granted,
// then the camera is refused.
void TestLocalMedia::refusedAccess_data() {
    QTest::addColumn<QVariantMap>("constraints");
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<bool>("camera");
    QTest::addColumn<int>("requests");
    QTest::newRow("microphone") << QVariantMap{{"audio", true}} << false << true << 1;
    QTest::newRow("camera") << QVariantMap{{"video", true}} << true << false << 1;
    QTest::newRow("camera after a granted microphone")
        << QVariantMap{{"audio", true}, {"video", QVariantMap{}}} << true << false << 2;
}

void TestLocalMedia::refusedAccess() {
    QFETCH(QVariantMap, constraints);
    QFETCH(bool, microphone);
    QFETCH(bool, camera);
    QFETCH(int, requests);
    // A camera has to be listed here. Without one a video request ends in NotFoundError before
    // permission is asked, and the refusal would not be reached.
    devices_->set({{webcam("cam0")}, {}, {}});
    access_->microphone = microphone;
    access_->camera = camera;
    const MethodResponse r = client_->call("getUserMedia", {{"constraints", constraints}});
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(r.code, QString("Error DOMException"));
    QCOMPARE(r.message, QString("NotAllowedError"));
    QCOMPARE(access_->requests.load(), requests);
    // Nothing of the refused request stays open: not even the microphone granted before.
    QCOMPARE(plugin_->localTrackCount(), 0);
}

// A request for neither audio nor video is not an error: it answers a new stream with two empty
// lists and asks for no permission.
void TestLocalMedia::emptyStreamIsStored() {
    const QVariantMap media = userMedia({{"audio", false}, {"video", false}});
    QVERIFY(isUuid(media.value("streamId").toString()));
    QCOMPARE(media.value("audioTracks").toList().size(), 0);
    QCOMPARE(media.value("videoTracks").toList().size(), 0);
    QCOMPARE(access_->requests.load(), 0);
    const MethodResponse listed =
        client_->call("mediaStreamGetTracks", {{"streamId", media.value("streamId")}});
    QVERIFY(listed.value.toMap().contains("audioTracks"));  // null would mean "no such stream"
}

void TestLocalMedia::cameraRequestWithoutCamera_data() {
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("requests");
    QTest::newRow("none listed") << false << "Error DOMException"
                                 << "NotFoundError" << 0;
    // Listed when asked, but none to be found by id, position or as the default any more.
    QTest::newRow("none to use") << true << "Error OverconstrainedError"
                                 << "" << 1;
}

// Two stages can fail. With no camera listed the request stops before the prompt, so the count is
// 0; with one listed but no default to open, permission is asked once and the choice of a device
// fails after it.
void TestLocalMedia::cameraRequestWithoutCamera() {
    QFETCH(bool, listed);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(int, requests);
    if (listed) {
        devices_->set({{webcam("cam0")}, {}, {}});
        // The camera stays in the list but is no longer handed out as the default. As video = true
        // names neither an id nor a side, nothing is left to choose.
        devices_->noDefault = true;
    }
    const MethodResponse r =
        client_->call("getUserMedia", {{"constraints", QVariantMap{{"video", true}}}});
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
    QCOMPARE(access_->requests.load(), requests);  // no prompt for a camera that is not there
    QCOMPARE(plugin_->localTrackCount(), 0);
}

void TestLocalMedia::cameraChoiceAndFormat_data() {
    QTest::addColumn<QVariant>("video");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("facingMode");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("frameRate");
    QTest::addColumn<QString>("logLine");
    // Default constraints: 1280 x 720 at 30; the 720p format runs at most 60, so 30.
    QTest::newRow("true") << QVariant(true) << "front"
                          << "user" << 1280 << 720 << 30
                          << "target format 1280x720, targetFps: 30, selected format: 1280x720, "
                             "selected fps 30";
    // A numeric ideal reads as 0, as constrainInt shows, and height and rate are absent and count
    // as 0 too. The target is then 0x0 and the nearest format is the smallest, 320x240; the rate
    // is the lower of 0 and the format's 30. The 1280x720 default does not step in once video is a
    // map.
    QTest::newRow("numeric ideal is 0")
        << QVariant(QVariantMap{{"width", QVariantMap{{"ideal", 1280}}}}) << "front"
        << "user" << 320 << 240 << 0
        << "target format 0x0, targetFps: 0, selected format: 320x240, selected fps 0";
    // Size comes from the mandatory minimum, 640x480, in place of the 1920 and 1080 asked for
    // beside it. The rate has no mandatory entry, so "30" stays, and the 5 to 30 range of that
    // format allows it.
    QTest::newRow("text ideal, mandatory minimum wins")
        << QVariant(
               QVariantMap{{"width", QVariantMap{{"ideal", "1920"}}},
                           {"height", 1080},
                           {"frameRate", "30"},
                           {"mandatory", QVariantMap{{"minWidth", "640"}, {"minHeight", 480}}}})
        << "front"
        << "user" << 640 << 480 << 30
        << "target format 640x480, targetFps: 30, selected format: 640x480, selected fps 30";
    // The size matches exactly, but that format runs at 5 at most, so the lower of 30 and 5 is
    // reported. Size is settled first; the rate does not push the choice to a faster format.
    QTest::newRow("rate above the format's")
        << QVariant(QVariantMap{{"width", 1920}, {"height", 1080}, {"frameRate", 30}}) << "front"
        << "user" << 1920 << 1080 << 5
        << "target format 1920x1080, targetFps: 30, selected format: 1920x1080, selected fps 5";
    // With width 320 and no height the target is 320x0. The 320x240 format is 0 + 240 = 240 away
    // and 640x480 is 320 + 480 = 800 away, so the first is taken.
    QTest::newRow("deviceId") << QVariant(QVariantMap{{"deviceId", "back"}, {"width", 320}})
                              << "back"
                              << "environment" << 320 << 240 << 0 << "";
    // The last of the optional entries decides, as for audio. The chosen camera has no known side,
    // which the settings report as "unspecified".
    QTest::newRow("optional sourceId")
        << QVariant(QVariantMap{{"optional", QVariantList{QVariantMap{{"sourceId", "nope"}},
                                                          QVariantMap{{"sourceId", "side"}}}}})
        << "side"
        << "unspecified" << 320 << 240 << 0 << "";
    QTest::newRow("facingMode environment")
        << QVariant(QVariantMap{{"facingMode", "environment"}}) << "back"
        << "environment" << 320 << 240 << 0 << "";
    // No camera has a "left" side, so the default one opens. The settings still repeat the text of
    // the request and not the side of the camera in use.
    QTest::newRow("facingMode text kept")
        << QVariant(QVariantMap{{"facingMode", "left"}}) << "front"
        << "left" << 320 << 240 << 0 << "";
    // The default camera opens, and its side shows in facingMode, yet deviceId repeats the id that
    // was asked for. The id in the settings is therefore no proof of which camera is running.
    QTest::newRow("unknown deviceId falls back to the default")
        << QVariant(QVariantMap{{"deviceId", "gone"}}) << "gone"
        << "user" << 320 << 240 << 0 << "";
}

void TestLocalMedia::cameraChoiceAndFormat() {
    QFETCH(QVariant, video);
    QFETCH(QString, deviceId);
    QFETCH(QString, facingMode);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, frameRate);
    QFETCH(QString, logLine);
    // The first camera is the default one.
    devices_->set({{webcam("front", CameraPosition::Front), webcam("back", CameraPosition::Back),
                    webcam("side")},
                   {},
                   {}});
    const QVariantMap track = firstVideoTrack({{"video", video}});
    QCOMPARE(track.value("kind").toString(), QString("video"));
    QCOMPARE(track.value("label").toString(), track.value("id").toString());
    const QVariantMap settings = track.value("settings").toMap();
    QCOMPARE(settings.value("kind").toString(), QString("videoinput"));
    QCOMPARE(settings.value("deviceId").toString(), deviceId);
    QCOMPARE(settings.value("facingMode").toString(), facingMode);
    QCOMPARE(settings.value("width").toInt(), width);
    QCOMPARE(settings.value("height").toInt(), height);
    QCOMPARE(settings.value("frameRate").toInt(), frameRate);
    // Rows can leave logLine empty to skip this check. On a failure the whole log is printed, as
    // the line has to match exactly.
    if (!logLine.isEmpty())
        QVERIFY2(logged(logLine), qPrintable(plugin_->bridgeLog().join('\n')));
    // A camera track must be of the local video class and have its processing stage from the
    // start, since cameraFramesPassTheTracksProcessors adds processors to it later.
    auto wrapper = std::dynamic_pointer_cast<LocalVideoTrack>(
        plugin_->localTrack(track.value("id").toString()));
    QVERIFY(wrapper);
    QVERIFY(wrapper->processing());
}

// A capture that fails to start does not fail the request. The caller still gets a track for the
// camera, with width and rate 0, and the reason appears in the log alone.
void TestLocalMedia::cameraThatCannotStartStillAnswersItsTrack() {
    CameraDevice bare;
    bare.uniqueId = "bare";
    bare.name = "No formats";
    devices_->set({{bare}, {}, {}});
    const QVariantMap settings = firstVideoTrack({{"video", true}}).value("settings").toMap();
    QCOMPARE(settings.value("deviceId").toString(), QString("bare"));
    QCOMPARE(settings.value("width").toInt(), 0);
    QCOMPARE(settings.value("frameRate").toInt(), 0);
    QVERIFY(logged("Start capture error: The camera cannot be opened in this format"));
    QVERIFY(logged("target format 1280x720, targetFps: 30, selected format: 0x0, selected fps 0"));
}

void TestLocalMedia::switchWithoutCameraCapturer() {
    // Screen capture is the way to get a local video track with no camera capturer behind it, and
    // it needs an X display. Without one the test is skipped, not failed.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display for a video track that is not a camera's");
    const QVariantMap screen =
        client_->value("getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}).toMap();
    const QString id = screen.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!id.isEmpty());
    // The track exists and is a video track, so the call gets past the track checks and fails at
    // the missing capturer. Asking about a torch on the same track is no error and answers false;
    // setting it is one.
    const MethodResponse r = client_->call("mediaStreamTrackSwitchCamera", {{"trackId", id}});
    QCOMPARE(r.code, QString("mediaStreamTrackSwitchCameraFailed"));
    QCOMPARE(r.message, QString("Video capturer is null"));
    QVERIFY(logged("Video capturer is null. Can't switch camera"));
    QCOMPARE(client_->value("mediaStreamTrackHasTorch", {{"trackId", id}}).toBool(), false);
    const MethodResponse torch =
        client_->call("mediaStreamTrackSetTorch", {{"trackId", id}, {"torch", true}});
    QCOMPARE(torch.message, QString("device is nil"));
    QVERIFY(logged("Video capturer is null. Can't set torch"));
}

// Follows a frame from the scripted camera through the track to a picture on disk. The bounds are
// loose on purpose of conversion: a strong red passes even if its components are not exactly 255,
// 0 and 0.
void TestLocalMedia::cameraFramesReachAFrameGrab() {
    devices_->set({{webcam("cam0")}, {}, {}});
    devices_->setPattern("cam0", "red");
    const QString id = firstVideoTrack({{"video", small()}}).value("id").toString();
    const QColor c = centreOf(id);
    QVERIFY2(c.red() > 200 && c.green() < 60 && c.blue() < 60, qPrintable(c.name()));
    // Read after the grab: a valid colour means that at least one frame has passed, so the last
    // width and height are set.
    TrackPtr t = plugin_->localTrack(id);
    QCOMPARE(t->frames()->lastWidth(), 320);
    QCOMPARE(t->frames()->lastHeight(), 240);
}

namespace {
// Counts the frames it sees; passes them on, or answers none (the frame is dropped).
class CountingProcessor : public VideoFrameProcessor {
public:
    explicit CountingProcessor(bool pass) : pass_(pass) {}
    // Counts before deciding, so dropped frames are counted too. The test needs this to know that
    // frames still arrive while none get through.
    VideoFrame onFrame(const VideoFrame& frame) override {
        ++seen;
        return pass_ ? frame : VideoFrame{};
    }
    // Atomic because the test polls it while the capture keeps delivering frames.
    std::atomic<int> seen{0};

private:
    bool pass_;
};
}  // namespace

void TestLocalMedia::cameraFramesPassTheTracksProcessors() {
    devices_->set({{webcam("cam0")}, {}, {}});
    const QString id = firstVideoTrack({{"video", small()}}).value("id").toString();
    auto track = std::dynamic_pointer_cast<LocalVideoTrack>(plugin_->localTrack(id));
    QVERIFY(track);
    // The counter passes frames on, so both must hold: it sees frames, and the track goes on
    // delivering them.
    auto counter = std::make_shared<CountingProcessor>(true);
    QVERIFY(track->addProcessing(counter));
    QVERIFY(spinUntil([&] { return counter->seen.load() > 3; }, 5000));
    QVERIFY(framesFlow(id));
    auto dropper = std::make_shared<CountingProcessor>(false);
    QVERIFY(track->addProcessing(dropper));
    // Wait for the first dropped frame before reading the delivered count. A frame that had passed
    // the processors before the dropper was added could otherwise still raise the count after it
    // was read.
    QVERIFY(spinUntil([&] { return dropper->seen.load() > 0; }, 5000));
    const quint64 held = framesOf(id);
    // With 1 frame seen here, the next line waits until 5 have been seen. Those further frames are
    // what makes an unchanged delivered count mean something; a stalled camera would leave it
    // unchanged as well.
    const int seenBefore = dropper->seen.load();
    QVERIFY(spinUntil([&] { return dropper->seen.load() > seenBefore + 3; }, 5000));
    QCOMPARE(framesOf(id), held);  // every frame met the dropper on its way
    // Processors are removed by the same pointer they were added with. With none left, frames must
    // flow again, so dropping leaves no lasting effect on the track.
    track->removeProcessing(dropper);
    track->removeProcessing(counter);
    QCOMPARE(track->processing()->processorCount(), 0);
    QVERIFY(framesFlow(id));
}

// One camera capture runs at a time: a second request takes over, even for the same camera. The
// first track is not removed by this; it merely stops receiving frames.
void TestLocalMedia::secondCameraRequestStopsTheFirst() {
    devices_->set({{webcam("cam0")}, {}, {}});
    const QString first = firstVideoTrack({{"video", small()}}).value("id").toString();
    QVERIFY(framesFlow(first));
    const QString second = firstVideoTrack({{"video", small()}}).value("id").toString();
    QVERIFY(first != second);
    QVERIFY(framesFlow(second));
    // The first track is still listed and live, but its capturer is gone.
    QVERIFY(plugin_->localTrack(first));
    // At 30 frames per second about 9 frames would arrive during the 300 ms, so an equal count
    // shows that the capture has stopped.
    const quint64 stopped = framesOf(first);
    QTest::qWait(300);
    QCOMPARE(framesOf(first), stopped);
    // Disposing of the first track leaves the second capture running.
    QVERIFY(client_->call("trackDispose", {{"trackId", first}}).kind ==
            MethodResponse::Kind::Value);
    QVERIFY(logged("Stop video capturer, trackID " + first));
    QVERIFY(framesFlow(second));
    // Keep a reference before disposing. The plugin forgets the track, after which framesOf()
    // would answer 0 for its id and could not tell whether frames still arrive.
    TrackPtr held = plugin_->localTrack(second);
    QVERIFY(client_->call("trackDispose", {{"trackId", second}}).kind ==
            MethodResponse::Kind::Value);
    QVERIFY(!plugin_->localTrack(second));
    const quint64 ended = held->frames()->framesDelivered();
    QTest::qWait(300);
    QCOMPARE(held->frames()->framesDelivered(), ended);
}

// Each camera sends its own colour, so the picture tells which one is really running, independent
// of what the call answers. The track id stays the same through both switches.
void TestLocalMedia::switchCameraRestartsOnTheOtherSide() {
    devices_->set(
        {{webcam("back", CameraPosition::Back), webcam("front", CameraPosition::Front)}, {}, {}});
    devices_->setPattern("back", "red");
    devices_->setPattern("front", "blue");
    // The front camera is not the default here, and the request names the back one by side, so the
    // starting point does not hang on the list order alone.
    const QString id =
        firstVideoTrack({{"video", small({{"facingMode", "environment"}})}}).value("id").toString();
    QColor c = centreOf(id);
    QVERIFY2(c.red() > 200 && c.blue() < 60, qPrintable(c.name()));
    MethodResponse r = client_->call("mediaStreamTrackSwitchCamera", {{"trackId", id}});
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Value));
    QCOMPARE(r.value.toBool(), true);  // now on the front camera
    c = centreOf(id);
    QVERIFY2(c.blue() > 200 && c.red() < 60, qPrintable(c.name()));
    // The answer tells whether the front camera is now in use, so false here is a successful
    // switch to the back and not a failure. The red picture below confirms it.
    r = client_->call("mediaStreamTrackSwitchCamera", {{"trackId", id}});
    QCOMPARE(r.value.toBool(), false);
    c = centreOf(id);
    QVERIFY2(c.red() > 200 && c.blue() < 60, qPrintable(c.name()));
    // Once the cameras are gone, the switch fails without details.
    devices_->set({});
    r = client_->call("mediaStreamTrackSwitchCamera", {{"trackId", id}});
    QCOMPARE(r.code, QString("Error while switching camera"));
    QCOMPARE(r.message, QString("Error while switching camera"));
}

// Three kinds of refusal: controls that are not supported on this platform, a call without its
// value, and a track of the wrong kind or no track. In the last two the explanation is in the
// code, not in the message.
void TestLocalMedia::cameraControls_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("track");  // "camera", "audio" or "none"
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logLine");
    const QString ns = "Not supported on linux";
    QTest::newRow("zoom") << "mediaStreamTrackSetZoom" << QVariantMap{{"zoomLevel", 2.0}}
                          << "camera"
                          << "mediaStreamTrackSetZoomFailed" << ns
                          << "Not supported on linux. Can't set zoom";
    QTest::newRow("focus mode") << "mediaStreamTrackSetFocusMode"
                                << QVariantMap{{"focusMode", "auto"}} << "camera"
                                << "mediaStreamTrackSetFocusModeFailed" << ns
                                << "Not supported on linux. Can't focusMode";
    // The point has x but no y, and the exposure point below has y but no x. Half a point is
    // enough to get past the check for a missing value and reach the "not supported" answer.
    QTest::newRow("focus point") << "mediaStreamTrackSetFocusPoint"
                                 << QVariantMap{{"focusPoint", QVariantMap{{"x", 0.5}}}} << "camera"
                                 << "mediaStreamTrackSetFocusPointFailed" << ns
                                 << "Not supported on linux. Can't focusPoint";
    QTest::newRow("exposure mode")
        << "mediaStreamTrackSetExposureMode" << QVariantMap{{"exposureMode", "locked"}} << "camera"
        << "mediaStreamTrackSetExposureModeFailed" << ns
        << "Not supported on linux. Can't exposureMode";
    QTest::newRow("exposure point")
        << "mediaStreamTrackSetExposurePoint"
        << QVariantMap{{"exposurePoint", QVariantMap{{"y", 0.1}}}} << "camera"
        << "mediaStreamTrackSetExposurePointFailed" << ns
        << "Not supported on linux. Can't exposurePoint";
    QTest::newRow("missing value") << "mediaStreamTrackSetFocusMode" << QVariantMap{} << "camera"
                                   << "Track is class of LocalVideoTrack"
                                   << ""
                                   << "";
    // Asks an audio track for a torch. Unlike the screen track in switchWithoutCameraCapturer,
    // which answers false, a track of the wrong class is an error.
    QTest::newRow("audio track") << "mediaStreamTrackHasTorch" << QVariantMap{} << "audio"
                                 << "Track is class of LocalAudioTrack"
                                 << ""
                                 << "";
    QTest::newRow("no track") << "mediaStreamTrackSwitchCamera" << QVariantMap{} << "none"
                              << "Track is nil"
                              << ""
                              << "";
}

void TestLocalMedia::cameraControls() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(QString, track);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, logLine);
    devices_->set({{webcam("cam0")}, {}, {}});
    // Used as it stands by rows whose track is "none": it has the form of a track id, but no
    // request in this test has answered it.
    QString id = "7D1C8AF0-0000-4000-8000-000000000000";
    if (track == "camera")
        id = firstVideoTrack({{"video", small()}}).value("id").toString();
    else if (track == "audio")
        id = userMedia({{"audio", true}})
                 .value("audioTracks")
                 .toList()
                 .value(0)
                 .toMap()
                 .value("id")
                 .toString();
    // Rows leave trackId out because the id is known only after the track has been made here.
    args.insert("trackId", id);
    const MethodResponse r = client_->call(method, args);
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
    if (!logLine.isEmpty())
        QVERIFY(logged(logLine));
}

// Walks through a camera without a torch, one with a torch, a refused lock and a stopped capture.
// The order matters, because the last part needs the first track's capture to have been replaced.
void TestLocalMedia::torch() {
    devices_->set({{webcam("plain"), webcam("lamp", CameraPosition::Back, true)}, {}, {}});
    const QString plain =
        firstVideoTrack({{"video", small({{"deviceId", "plain"}})}}).value("id").toString();
    QCOMPARE(client_->value("mediaStreamTrackHasTorch", {{"trackId", plain}}).toBool(), false);
    MethodResponse r =
        client_->call("mediaStreamTrackSetTorch", {{"trackId", plain}, {"torch", true}});
    QCOMPARE(r.code, QString("mediaStreamTrackSetTorchFailed"));
    QCOMPARE(r.message, QString("device does not support torch"));
    QVERIFY(logged("Current capture device does not support torch. Can't set torch"));

    // This second request stops the capture of the "plain" track, which stays listed. The last
    // checks of this test use it in that state.
    const QString lamp =
        firstVideoTrack({{"video", small({{"deviceId", "lamp"}})}}).value("id").toString();
    QCOMPARE(client_->value("mediaStreamTrackHasTorch", {{"trackId", lamp}}).toBool(), true);
    r = client_->call("mediaStreamTrackSetTorch", {{"trackId", lamp}, {"torch", true}});
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Value));
    QCOMPARE(devices_->torch.load(), true);
    // From here on the device refuses its configuration lock, so switching the torch off has to
    // fail with the device's own message.
    devices_->refuseLock = true;
    r = client_->call("mediaStreamTrackSetTorch", {{"trackId", lamp}, {"torch", false}});
    QCOMPARE(r.code, QString("mediaStreamTrackSetTorchFailed"));
    QCOMPARE(r.message, QString("The camera is in use by another application"));
    QVERIFY(
        logged("Failed to aquire configuration lock. The camera is in use by another application"));
    // Still on: a refused change must leave the torch as it was.
    QCOMPARE(devices_->torch.load(), true);

    // A stopped capturer has no input any more.
    QVERIFY(client_->call("trackDispose", {{"trackId", lamp}}).kind == MethodResponse::Kind::Value);
    QCOMPARE(client_->value("mediaStreamTrackHasTorch", {{"trackId", plain}}).toBool(), false);
    r = client_->call("mediaStreamTrackSetTorch", {{"trackId", plain}, {"torch", true}});
    // The short message is the same as for the screen track without a capturer. The log tells the
    // two apart: here there is a capturer, but its input is gone.
    QCOMPARE(r.message, QString("device is nil"));
    QVERIFY(logged("Video capturer is missing an input. Can't set torch"));
}

// Cameras come first, then audio inputs, then outputs, each group in the order the devices were
// listed. No constraint or permission is involved.
void TestLocalMedia::sourcesInTheirOrder() {
    devices_->set({{webcam("usb", CameraPosition::Unspecified),
                    webcam("rear", CameraPosition::Back), webcam("selfie", CameraPosition::Front)},
                   {{"alsa_input.usb", "USB Microphone"}},
                   {{"alsa_output.hdmi", "HDMI"}, {"alsa_output.jack", "Headphones"}}});
    const QVariantList sources = client_->value("getSources").toMap().value("sources").toList();
    // The lists are compared whole, so an additional key fails as well. Cameras carry "facing";
    // audio devices must not have that key at all.
    const QVariantList expected{
        QVariantMap{{"facing", "unspecified"},
                    {"deviceId", "usb"},
                    {"label", "Camera usb"},
                    {"kind", "videoinput"}},
        QVariantMap{{"facing", "back"},
                    {"deviceId", "rear"},
                    {"label", "Camera rear"},
                    {"kind", "videoinput"}},
        QVariantMap{{"facing", "front"},
                    {"deviceId", "selfie"},
                    {"label", "Camera selfie"},
                    {"kind", "videoinput"}},
        QVariantMap{
            {"deviceId", "alsa_input.usb"}, {"label", "USB Microphone"}, {"kind", "audioinput"}},
        QVariantMap{{"deviceId", "alsa_output.hdmi"}, {"label", "HDMI"}, {"kind", "audiooutput"}},
        QVariantMap{
            {"deviceId", "alsa_output.jack"}, {"label", "Headphones"}, {"kind", "audiooutput"}}};
    QCOMPARE(sources, expected);
}

// An id is looked up among the devices of its own direction. The rows that offer an output as
// input, and an input as output, use ids that do exist, so a search through all devices would
// wrongly accept them.
void TestLocalMedia::audioDeviceChoice_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("code");
    QTest::newRow("input") << "selectAudioInput"
                           << "in.usb"
                           << "";
    QTest::newRow("unknown input") << "selectAudioInput"
                                   << "nope"
                                   << "selectAudioInputFailed";
    QTest::newRow("an output is no input") << "selectAudioInput"
                                           << "out.jack"
                                           << "selectAudioInputFailed";
    QTest::newRow("output") << "selectAudioOutput"
                            << "out.jack"
                            << "";
    QTest::newRow("unknown output") << "selectAudioOutput"
                                    << "in.usb"
                                    << "selectAudioOutputFailed";
}

void TestLocalMedia::audioDeviceChoice() {
    QFETCH(QString, method);
    QFETCH(QString, deviceId);
    QFETCH(QString, code);
    devices_->set({{}, {{"in.usb", "USB Microphone"}}, {{"out.jack", "Headphones"}}});
    const MethodResponse r = client_->call(method, {{"deviceId", deviceId}});
    // Read from the plugin after the call, since the answer itself carries no device id.
    const QString chosen = method == "selectAudioInput" ? plugin_->selectedAudioInput()
                                                        : plugin_->selectedAudioOutput();
    // An empty code in the row stands for a call that should succeed. It then answers no value,
    // and the plugin remembers the chosen id.
    if (code.isEmpty()) {
        QCOMPARE(int(r.kind), int(MethodResponse::Kind::Value));
        QVERIFY(r.value.isNull() || !r.value.isValid());
        QCOMPARE(chosen, deviceId);
    } else {
        QCOMPARE(r.code, code);
        QCOMPARE(r.message, QString("Error: deviceId not found!"));
        // A refused choice leaves nothing selected: the unknown id must not be stored before it is
        // checked.
        QCOMPARE(chosen, QString());
    }
}

// A stream made without tracks can be filled afterwards. Each call makes a new stream, hence the
// two different ids.
void TestLocalMedia::localStreamIsUsableAtOnce() {
    const QString streamId =
        client_->value("createLocalMediaStream").toMap().value("streamId").toString();
    QVERIFY(isUuid(streamId));
    QVERIFY(client_->value("createLocalMediaStream").toMap().value("streamId").toString() !=
            streamId);
    // This track comes from a getUserMedia stream of its own and is then added to the other one by
    // id, so adding is not limited to tracks made for that stream.
    const QString mic = userMedia({{"audio", true}})
                            .value("audioTracks")
                            .toList()
                            .value(0)
                            .toMap()
                            .value("id")
                            .toString();
    QCOMPARE(
        int(client_->call("mediaStreamAddTrack", {{"streamId", streamId}, {"trackId", mic}}).kind),
        int(MethodResponse::Kind::Value));
    const QVariantMap listed =
        client_->value("mediaStreamGetTracks", {{"streamId", streamId}}).toMap();
    QCOMPARE(listed.value("audioTracks").toList().size(), 1);
    QCOMPARE(listed.value("videoTracks").toList().size(), 0);
}

// Expected readings of one constraint value. 0 stands for "not given" and also for a form that is
// not read, so a caller cannot tell these apart.
void TestLocalMedia::constrainInt_data() {
    QTest::addColumn<QVariant>("constraints");
    QTest::addColumn<int>("value");
    QTest::newRow("number") << QVariant(QVariantMap{{"k", 1280}}) << 1280;
    // The fraction is cut, not rounded: 29.97 gives 29.
    QTest::newRow("fraction") << QVariant(QVariantMap{{"k", 29.97}}) << 29;
    QTest::newRow("text") << QVariant(QVariantMap{{"k", "720"}}) << 720;
    QTest::newRow("text ideal") << QVariant(QVariantMap{{"k", QVariantMap{{"ideal", "640"}}}})
                                << 640;
    // Inside a map the ideal is read when it is text, as in the row above, while the same number
    // gives 0. cameraChoiceAndFormat shows what follows from this for a whole request.
    QTest::newRow("numeric ideal")
        << QVariant(QVariantMap{{"k", QVariantMap{{"ideal", 640}}}}) << 0;
    QTest::newRow("exact only") << QVariant(QVariantMap{{"k", QVariantMap{{"exact", "640"}}}}) << 0;
    QTest::newRow("list") << QVariant(QVariantMap{{"k", QVariantList{1}}}) << 0;
    QTest::newRow("absent") << QVariant(QVariantMap{}) << 0;
    // video = true arrives here as a plain bool. It holds no keys, so the result is 0 and not an
    // error.
    QTest::newRow("not a map") << QVariant(true) << 0;
}

void TestLocalMedia::constrainInt() {
    QFETCH(QVariant, constraints);
    QFETCH(int, value);
    QCOMPARE(getConstrainInt(constraints, "k"), value);
}

// The distance of a format is its difference in width plus its difference in height, and the
// smallest distance wins. The pixel format matters only between formats at the same distance.
void TestLocalMedia::formatChoice_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("preferred");
    QTest::addColumn<int>("chosenWidth");
    QTest::addColumn<QString>("chosenPixel");
    QTest::newRow("exact") << 1280 << 720 << "NV12" << 1280 << "NV12";
    // 640x480 is 160 + 120 = 280 away, 1280x720 is 480 + 120 = 600 and 320x240 is 480 + 360 = 840.
    // The preferred NV12 exists at 1280x720 but does not make up for the distance.
    QTest::newRow("nearest by width plus height") << 800 << 600 << "NV12" << 640 << "YUY2";
    QTest::newRow("tie keeps the first") << 480 << 360 << "NV12" << 320 << "YUY2";
    // Same tie as above, but now one of the tied formats has the preferred pixel format. It wins
    // although it stands behind the other two in the list.
    QTest::newRow("tie goes to the preferred pixel format")
        << 480 << 360 << "MJPG" << 640 << "MJPG";
    // For 0x0 the distance is simply width plus height: 560 for 320x240, the lowest in the list.
    QTest::newRow("zero") << 0 << 0 << "NV12" << 320 << "YUY2";
}

void TestLocalMedia::formatChoice() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, preferred);
    QFETCH(int, chosenWidth);
    QFETCH(QString, chosenPixel);
    CameraDevice c = webcam("c");
    // 320x240 and 640x480 are both 280 away from 480x360.
    c.formats.insert(c.formats.begin() + 2, format(640, 480, "MJPG", {{30, 30}}));
    const auto chosen = selectFormatForDevice(c, width, height, preferred);
    QVERIFY(chosen);
    QCOMPARE(chosen->width, chosenWidth);
    QCOMPARE(chosen->pixelFormat, chosenPixel);
    // A device without formats gives no result at all, not a format of size 0.
    // cameraThatCannotStartStillAnswersItsTrack shows how a request deals with that.
    QVERIFY(!selectFormatForDevice(CameraDevice{}, width, height, preferred));
}

// The result is the lower of the rate asked for and the highest maximum among the format's ranges,
// cut to a whole number.
void TestLocalMedia::rateChoice_data() {
    QTest::addColumn<QVariantList>("maxima");
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("rate");
    // The highest maximum counts, not the first: 24 of 15 and 24, which is below the 30 asked for.
    QTest::newRow("capped by the format") << QVariantList{15.0, 24.0} << 30 << 24;
    QTest::newRow("capped by the request") << QVariantList{60.0} << 30 << 30;
    QTest::newRow("fraction cut") << QVariantList{29.97} << 60 << 29;
    // Without ranges there is no maximum to allow anything, so the rate is 0 whatever is asked.
    QTest::newRow("no ranges") << QVariantList{} << 30 << 0;
}

void TestLocalMedia::rateChoice() {
    QFETCH(QVariantList, maxima);
    QFETCH(int, asked);
    QFETCH(int, rate);
    CameraFormat f{640, 480, "YUY2", {}};
    for (const QVariant& m : maxima)
        f.frameRates.push_back({1, m.toDouble()});
    QCOMPARE(selectFpsForFormat(f, asked), rate);
}

void TestLocalMedia::formatsFromCameraCaps() {
    // As a UVC webcam's v4l2 device reports them.
    const std::vector<CameraFormat> formats = cameraFormatsFromCaps(
        "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, "
        "framerate=(fraction){ 30/1, 15/1 }; "
        "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30000/1001; "
        "video/x-raw, format=(string)NV12, width=(int)320, height=(int)240, "
        "framerate=(fraction)[ 1/1, 60/1 ]; "
        "video/x-h264, width=(int)1920, height=(int)1080, framerate=(fraction)30/1; "
        "video/x-raw, format=(string)YUY2, width=(int)[ 16, 4096 ], height=(int)[ 16, 2160 ]");
    // Five structures go in and three formats come out. The H.264 entry is left out, and so is the
    // last raw one, whose width and height are ranges and not one fixed size.
    QCOMPARE(int(formats.size()), 3);
    QCOMPARE(formats[0].pixelFormat, QString("YUY2"));
    QCOMPARE(formats[0].width, 640);
    // The list { 30/1, 15/1 } becomes two entries, one for each rate; its highest, 30, caps the 60
    // asked for on the next line.
    QCOMPARE(int(formats[0].frameRates.size()), 2);
    QCOMPARE(selectFpsForFormat(formats[0], 60), 30);
    // image/jpeg has no format field in the caps; it is given the name MJPG, which
    // cameraSourceDescription uses for the way back.
    QCOMPARE(formats[1].pixelFormat, QString("MJPG"));
    QCOMPARE(formats[1].height, 720);
    // 30000/1001 is about 29.97, cut to 29.
    QCOMPARE(selectFpsForFormat(formats[1], 60), 29);
    QCOMPARE(formats[2].pixelFormat, QString("NV12"));
    // A range keeps both of its ends in one entry: 1 as the minimum, and 60 as the maximum, which
    // caps the 90 asked for below.
    QCOMPARE(formats[2].frameRates.front().minRate, 1.0);
    QCOMPARE(selectFpsForFormat(formats[2], 90), 60);
}

void TestLocalMedia::cameraSourceDescription_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("pixel");
    QTest::addColumn<double>("discrete");
    QTest::addColumn<int>("fps");
    QTest::addColumn<QString>("description");
    QTest::newRow("raw") << "/dev/video0"
                         << "YUY2" << 30.0 << 30
                         << "v4l2src device=/dev/video0 ! "
                            "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1";
    // The whole-number rate is 29, but the caps must name the camera's own 30000/1001. A camera
    // that offers just that fraction would not agree on 29/1. JPEG frames also need a decoder
    // behind the source, while raw ones do not.
    QTest::newRow("jpeg at its exact rate")
        << "/dev/video2"
        << "MJPG" << 30000.0 / 1001 << 29
        << "v4l2src device=/dev/video2 ! image/jpeg,width=640,height=480,framerate=30000/1001 ! "
           "jpegdec";
    // In GStreamer's launch syntax " ! " links to a further element, so this id pasted in
    // unchanged would add a file writer to the pipeline.
    QTest::newRow("a device path cannot add elements") << "/dev/video0 ! filesink location=/tmp/x"
                                                       << "YUY2" << 30.0 << 30 << "";
    QTest::newRow("nor a pixel format") << "/dev/video0"
                                        << "YUY2 ! fakesink" << 30.0 << 30 << "";
}

void TestLocalMedia::cameraSourceDescription() {
    QFETCH(QString, device);
    QFETCH(QString, pixel);
    QFETCH(double, discrete);
    QFETCH(int, fps);
    QFETCH(QString, description);
    CameraDevice camera;
    camera.uniqueId = device;
    // Minimum and maximum are the same number, which makes it a discrete rate like those a webcam
    // lists.
    const CameraFormat f{640, 480, pixel, {{discrete, discrete}}};
    QCOMPARE(GstMediaDevices().cameraSource(camera, f, fps), description);
}

// Provides an application object without a GUI, so the test runs without a display; QImage needs
// none for loading a picture. The moc include below has to stay in this file because the class
// with Q_OBJECT is defined here and not in a header.
QTEST_GUILESS_MAIN(TestLocalMedia)
#include "tst_local_media.moc"
