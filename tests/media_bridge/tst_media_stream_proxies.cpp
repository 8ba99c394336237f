// Stream, track, sender, microphone and recorder proxies against a scripted native end.
#include <QDir>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_recorder.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/media_bridge/rtc_rtp_sender_native.h"
#include "app/media_bridge/web_rtc.h"
#include "tests/media_bridge/scripted_native.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::failureOf;
using kelvo::test::ScriptedNative;

namespace {

// Checks the app side of the media bridge by answering its method calls from a script, then
// comparing both the objects it builds and the arguments it sends. A test installs an answer when
// it needs a particular reply, runs proxy calls to their end with QCoro::waitFor or failureOf, and
// looks up the recorded calls by method name. init() puts a fresh native end in place for each
// data row, so index 0 of a recorded list is the first such call of that row. The helpers here
// build a track answer and list the frame folders in the temp directory.
QVariantMap trackMap(const QString& id, const QString& kind) {
    return {{"id", id},        {"label", id + "-label"}, {"kind", kind},
            {"enabled", true}, {"remote", false},        {"readyState", "live"}};
}

QDir tempRoot() {
    return QDir(QDir::tempPath());
}

// Names of the folders that carry the frame prefix right now. captureFrameLeavesNothingBehind
// takes the list before and after a capture, so folders that were already there don't matter,
// while one that appears in between does.
QStringList frameFolders() {
    return tempRoot().entryList({"webrtc-frame-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

}  // namespace

// Qt Test calls init() before each test function and, where a _data partner exists, before each of
// its rows. A slot ending in _data only fills the table that the slot of the same name reads with
// QFETCH, so column names and types must agree between the two.
class TestMediaStreamProxies : public QObject {
    Q_OBJECT
private slots:
    void init();
    void displayConstraints_data();
    void displayConstraints();
    void userMediaAnswers_data();
    void userMediaAnswers();
    void captureFailuresAreMapped_data();
    void captureFailuresAreMapped();
    void localStreamAndItsTracks();
    void enabledChangesAreSentInOrder();
    void captureFrameLeavesNothingBehind_data();
    void captureFrameLeavesNothingBehind();
    void encodingReadAndWrite_data();
    void encodingReadAndWrite();
    void parametersMapForm();
    void sendersFromTheConnection();
    void senderOperations_data();
    void senderOperations();
    void microphoneMute_data();
    void microphoneMute();
    void recorderStartAndStop_data();
    void recorderStartAndStop();

private:
    // Owns the native end of the current row. Some answers capture locals of the test body by
    // reference and stay installed until init() replaces this object, so a test must finish its
    // bridge calls before its body returns.
    std::unique_ptr<ScriptedNative> native_;
};

void TestMediaStreamProxies::init() {
    // The messenger is set through static functions and so outlives a single test; resetting first
    // keeps state of the previous row out of this one.
    WebRTC::resetForTesting();
    native_ = std::make_unique<ScriptedNative>();
    WebRTC::setMessenger(native_->link.appEnd());
}

// given is what the caller passes and sent is what must reach the native side. A cursor is filled
// in only when video is on and names none itself: true becomes a map with cursor always, and a map
// keeps its deviceId and gains the key. A cursor of never and video false pass unchanged.
void TestMediaStreamProxies::displayConstraints_data() {
    QTest::addColumn<QVariantMap>("given");
    QTest::addColumn<QVariantMap>("sent");
    QTest::newRow("true shows the cursor")
        << QVariantMap{{"video", true}, {"audio", false}}
        << QVariantMap{{"video", QVariantMap{{"cursor", "always"}}}, {"audio", false}};
    QTest::newRow("a map gets the cursor")
        << QVariantMap{{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "1"}}}}}}
        << QVariantMap{{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "1"}}},
                                             {"cursor", "always"}}}};
    QTest::newRow("the caller's cursor stays")
        << QVariantMap{{"video", QVariantMap{{"cursor", "never"}}}}
        << QVariantMap{{"video", QVariantMap{{"cursor", "never"}}}};
    QTest::newRow("false stays") << QVariantMap{{"video", false}} << QVariantMap{{"video", false}};
}

void TestMediaStreamProxies::displayConstraints() {
    QFETCH(QVariantMap, given);
    QFETCH(QVariantMap, sent);
    // This reply has no ownerTag, so the local tag expected on the stream below has to come from
    // the app side.
    native_->answer = [](const MethodCall&, MethodResult r) {
        r.success(QVariantMap{{"streamId", "S1"},
                              {"audioTracks", QVariantList{}},
                              {"videoTracks", QVariantList{trackMap("V1", "video")}}});
    };
    // Adding the cursor must happen in another map than the caller's. The copy taken here would
    // differ from given afterwards if the call had changed its argument.
    const QVariantMap before = given;
    auto stream = QCoro::waitFor(navigator().mediaDevices().getDisplayMedia(given));
    QCOMPARE(given, before);
    const auto calls = native_->named("getDisplayMedia");
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].arguments.toMap().value("constraints").toMap(), sent);
    QCOMPARE(stream->streamId(), QString("S1"));
    QCOMPARE(stream->ownerTag(), QString("local"));
    QCOMPARE(stream->videoTracks().size(), 1);
    // trackMap holds no connection id, so the track must have taken over the owner tag of its
    // stream.
    QCOMPARE(stream->videoTracks()[0]->peerConnectionId(), QString("local"));
    QCOMPARE(stream->videoTracks()[0]->label(), QString("V1-label"));
}

// failure is the complete expected text, and an empty one marks a row that must succeed. An answer
// without an audioTracks list counts as a stream with no audio, whereas an answer without any
// value is an error.
void TestMediaStreamProxies::userMediaAnswers_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<int>("audio");
    QTest::addColumn<QString>("failure");
    QTest::newRow("audio track") << QVariant(QVariantMap{
                                        {"streamId", "S2"},
                                        {"audioTracks", QVariantList{trackMap("A1", "audio")}}})
                                 << 1 << "";
    QTest::newRow("no audio list is no failure")
        << QVariant(QVariantMap{{"streamId", "S2"}}) << 0 << "";
    QTest::newRow("no answer") << QVariant() << 0 << "getUserMedia return null, something wrong";
}

void TestMediaStreamProxies::userMediaAnswers() {
    QFETCH(QVariant, answer);
    QFETCH(int, audio);
    QFETCH(QString, failure);
    native_->answer = [answer](const MethodCall&, MethodResult r) { r.success(answer); };
    const QVariantMap constraints{{"audio", true}, {"video", false}};
    if (!failure.isEmpty()) {
        QCOMPARE(failureOf(navigator().mediaDevices().getUserMedia(constraints)), failure);
        return;
    }
    auto stream = QCoro::waitFor(navigator().mediaDevices().getUserMedia(constraints));
    // User media constraints go out exactly as given, unlike those for display capture, which may
    // gain a cursor.
    QCOMPARE(native_->named("getUserMedia")[0].arguments.toMap().value("constraints").toMap(),
             constraints);
    QCOMPARE(stream->audioTracks().size(), audio);
    QVERIFY(stream->videoTracks().isEmpty());
    // Neither answer has a videoTracks list, so the video part is empty and getTracks() has as
    // many entries as the audio list: 1 in the first row, 0 in the second.
    QCOMPARE(stream->getTracks().size(), audio);
}

// method picks both the proxy call and the reply. nullDisplay, noIdDisplay and missing are not
// method names but variants of the reply, and they all go through getDisplayMedia().
void TestMediaStreamProxies::captureFailuresAreMapped_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("expected");
    // The error code, getDisplayMediaFailed in this row, does not show up in the text. Only the
    // message is kept, behind a prefix that names the call.
    QTest::newRow("display") << "getDisplayMedia"
                             << "Unable to getDisplayMedia: No source found for id: 7";
    QTest::newRow("user") << "getUserMedia"
                          << "Unable to getUserMedia: No source found for id: 7";
    QTest::newRow("display without an answer") << "nullDisplay"
                                               << "getDisplayMedia return null, something wrong";
    // The reply is a map with both track lists, though empty, so the absent streamId alone must
    // make the call fail.
    QTest::newRow("display without a stream id") << "noIdDisplay"
                                                 << "other:the display stream has no streamId text";
    QTest::newRow("local stream without an answer")
        << "createLocalMediaStream"
        << "createLocalMediaStream return null, something wrong";
    QTest::newRow("not implemented passes unchanged") << "missing"
                                                      << "MISSING";
}

void TestMediaStreamProxies::captureFailuresAreMapped() {
    QFETCH(QString, method);
    QFETCH(QString, expected);
    native_->answer = [method](const MethodCall& c, MethodResult r) {
        if (method == "nullDisplay" || method == "createLocalMediaStream")
            r.success();
        else if (method == "noIdDisplay")
            r.success(
                QVariantMap{{"audioTracks", QVariantList{}}, {"videoTracks", QVariantList{}}});
        else if (method == "missing")
            r.notImplemented();
        else
            r.error(c.method + "Failed", "No source found for id: 7");
    };
    const QVariantMap constraints{{"video", true}};
    QString got;
    if (method == "getUserMedia")
        got = failureOf(navigator().mediaDevices().getUserMedia(constraints));
    else if (method == "createLocalMediaStream")
        got = failureOf(createLocalMediaStream("kelvo-media-leg"));
    else
        got = failureOf(navigator().mediaDevices().getDisplayMedia(constraints));
    // MISSING is a marker of the table and not a text from the bridge. A reply of not implemented
    // gets no "Unable to" prefix, and just the telling part of its text is compared.
    if (expected == "MISSING")
        QVERIFY2(got.contains("No implementation found"), qPrintable(got));
    else
        QCOMPARE(got, expected);
}

void TestMediaStreamProxies::localStreamAndItsTracks() {
    // Creating the stream yields nothing but an id, from which a stream without tracks must
    // result. Adding, stopping and disposing need no value in their replies.
    native_->answer = [](const MethodCall& c, MethodResult r) {
        if (c.method == "createLocalMediaStream")
            r.success(QVariantMap{{"streamId", "S3"}});
        else
            r.success();
    };
    auto stream = QCoro::waitFor(createLocalMediaStream("kelvo-media-leg"));
    QCOMPARE(stream->ownerTag(), QString("kelvo-media-leg"));
    QVERIFY(stream->getTracks().isEmpty());
    auto video = MediaStreamTrackNative::fromMap(trackMap("V2", "video"), "local");
    auto audio = MediaStreamTrackNative::fromMap(trackMap("A2", "audio"), "local");
    // Without a second argument addTrack() also tells the native side; with false, as for the
    // audio track, it changes the app's own lists only. That is why getTracks() has two entries
    // below but mediaStreamAddTrack was recorded once, for V2.
    QCoro::waitFor(stream->addTrack(video));
    QCoro::waitFor(stream->addTrack(audio, false));
    // Audio first, then video, whatever the order of adding.
    QCOMPARE(stream->getTracks(), (QList<MediaStreamTrackPtr>{audio, video}));
    const auto adds = native_->named("mediaStreamAddTrack");
    QCOMPARE(adds.size(), 1);
    QCOMPARE(adds[0].arguments.toMap(), (QVariantMap{{"streamId", "S3"}, {"trackId", "V2"}}));
    // Stopping a track arrives at the native side as trackDispose with the track id, and disposing
    // of the stream as streamDispose with the stream id. Each is the first call of its kind here,
    // hence index 0 in both checks.
    QCoro::waitFor(video->stop());
    QCoro::waitFor(stream->dispose());
    QCOMPARE(native_->named("trackDispose")[0].arguments.toMap(), (QVariantMap{{"trackId", "V2"}}));
    QCOMPARE(native_->named("streamDispose")[0].arguments.toMap(),
             (QVariantMap{{"streamId", "S3"}}));

    // A stream read from a map brings its own ownerTag, and the tracks built from its lists take
    // that over as their peerConnectionId, PC-9 in this case.
    const auto remote =
        MediaStreamNative::fromMap({{"streamId", "R1"},
                                    {"ownerTag", "PC-9"},
                                    {"audioTracks", QVariantList{}},
                                    {"videoTracks", QVariantList{trackMap("RV", "video")}}});
    QCOMPARE(remote->videoTracks()[0]->peerConnectionId(), QString("PC-9"));
    // trackMap has no settings entry, which must read as an empty map and not as an error.
    QVERIFY(remote->videoTracks()[0]->getSettings().isEmpty());
}

// setEnabled() gives the caller nothing to await, so the three changes are made in a row and the
// recorded calls are waited for afterwards. They must arrive in the order of the changes, A3 off,
// A3 on, V3 off, since swapping the first two would leave the native track disabled while the app
// believes it enabled.
void TestMediaStreamProxies::enabledChangesAreSentInOrder() {
    auto audio = MediaStreamTrackNative::fromMap(trackMap("A3", "audio"), "local");
    auto video = MediaStreamTrackNative::fromMap(trackMap("V3", "video"), "PC-1");
    QVERIFY(!audio->muted());
    audio->setEnabled(false);
    QVERIFY(audio->muted());
    audio->setEnabled(true);
    QVERIFY(!audio->muted());
    video->setEnabled(false);
    // muted() speaks for audio only: this video track is disabled and still not muted.
    QVERIFY(!video->muted());
    QVERIFY(!video->enabled());
    QVERIFY(kelvo::test::spinUntil(
        [&] { return native_->named("mediaStreamTrackSetEnable").size() == 3; }, 5000));
    const auto sets = native_->named("mediaStreamTrackSetEnable");
    QCOMPARE(sets[0].arguments.toMap(),
             (QVariantMap{{"trackId", "A3"}, {"enabled", false}, {"peerConnectionId", "local"}}));
    QCOMPARE(sets[1].arguments.toMap().value("enabled").toBool(), true);
    QCOMPARE(sets[2].arguments.toMap(),
             (QVariantMap{{"trackId", "V3"}, {"enabled", false}, {"peerConnectionId", "PC-1"}}));
}

// writes says whether the native side creates the file, and failure is the error code it replies
// with, empty for success. The last row reports success without writing anything, which
// captureFrame() must still turn into a failure.
void TestMediaStreamProxies::captureFrameLeavesNothingBehind_data() {
    QTest::addColumn<bool>("writes");
    QTest::addColumn<QString>("failure");
    QTest::newRow("frame written") << true << "";
    QTest::newRow("native failure") << false << "captureFrameFailed";
    QTest::newRow("nothing written") << false << "";
}

void TestMediaStreamProxies::captureFrameLeavesNothingBehind() {
    QFETCH(bool, writes);
    QFETCH(QString, failure);
    const QStringList before = frameFolders();
    QString seenPath;
    // The path is chosen on the app side and sent along, and the native side only fills that file.
    // seenPath keeps the path so that its form and its removal can be checked after the call.
    native_->answer = [&](const MethodCall& c, MethodResult r) {
        seenPath = c.arguments.toMap().value("path").toString();
        if (writes) {
            QFile f(seenPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The hex escape ends before the P, which is no hex digit, so this writes the byte
            // 0x89 followed by PNG-bytes. It need not be a real image, because captureFrame() must
            // return the bytes just as they were written.
            f.write("\x89PNG-bytes");
        }
        if (!failure.isEmpty())
            r.error(failure, "Error: track not found!");
        else
            r.success();
    };
    auto track = MediaStreamTrackNative::fromMap(trackMap("V4", "video"), "PC-4");
    if (writes) {
        const QByteArray bytes = QCoro::waitFor(track->captureFrame());
        QCOMPARE(bytes, QByteArray("\x89PNG-bytes"));
    } else {
        const QString got = failureOf(track->captureFrame());
        QVERIFY(!got.isEmpty());
        // The refused call keeps code and message in its text, unlike getDisplayMedia and
        // getUserMedia, which drop the code. When the file is simply absent, any non-empty failure
        // text will do.
        if (!failure.isEmpty())
            QCOMPARE(got, QString("PlatformError(captureFrameFailed, Error: track not found!)"));
    }
    const QVariantMap args = native_->named("captureFrame")[0].arguments.toMap();
    QCOMPARE(args.value("trackId").toString(), QString("V4"));
    QCOMPARE(args.value("peerConnectionId").toString(), QString("PC-4"));
    QVERIFY(seenPath.endsWith("/frame.png"));
    QVERIFY(QFileInfo(seenPath).dir().dirName().startsWith("webrtc-frame-"));
    QVERIFY(QFileInfo(seenPath).dir().absolutePath().startsWith(QDir::tempPath()));
    // File and folder must be gone in every row, after a failure as much as after a success.
    // Comparing the complete folder list then also catches a folder that was created but whose
    // path was never sent.
    QVERIFY(!QFileInfo::exists(seenPath));
    QVERIFY(!QFileInfo::exists(QFileInfo(seenPath).absolutePath()));
    QCOMPARE(frameFolders(), before);
}

// A priority that is absent or unknown, like urgent, is read as low and written back as low. Other
// values appear in the output only if the input had them, so the first row goes in with two keys
// and comes out with three, while the last keeps its six.
void TestMediaStreamProxies::encodingReadAndWrite_data() {
    QTest::addColumn<QVariantMap>("given");
    QTest::addColumn<QVariantMap>("written");
    QTest::newRow("no priority reads as low")
        << QVariantMap{{"active", true}, {"maxBitrate", 2500000}}
        << QVariantMap{{"active", true}, {"maxBitrate", 2500000LL}, {"priority", "low"}};
    QTest::newRow("unknown priority reads as low")
        << QVariantMap{{"active", false}, {"priority", "urgent"}}
        << QVariantMap{{"active", false}, {"priority", "low"}};
    QTest::newRow("every value kept")
        << QVariantMap{{"active", true},     {"rid", "h"},
                       {"maxFramerate", 30}, {"scaleResolutionDownBy", 2.0},
                       {"priority", "high"}, {"networkPriority", "medium"}}
        << QVariantMap{{"active", true},       {"rid", "h"},
                       {"maxFramerate", 30LL}, {"scaleResolutionDownBy", 2.0},
                       {"priority", "high"},   {"networkPriority", "medium"}};
}

void TestMediaStreamProxies::encodingReadAndWrite() {
    QFETCH(QVariantMap, given);
    QFETCH(QVariantMap, written);
    const RTCRtpEncoding e = RTCRtpEncoding::fromMap(given);
    // None of the rows has a minBitrate, and a value not given must stay unset rather than turn
    // into 0.
    QVERIFY(!e.minBitrate);
    QCOMPARE(e.toMap(), written);
}

void TestMediaStreamProxies::parametersMapForm() {
    // Two entries are incomplete or unknown so that defaults come into play: the codec has no
    // channel count, and sometimes is not an accepted preference. They become 1 and balanced.
    const QVariantMap given{
        {"transactionId", "t1"},
        {"rtcp", QVariantMap{{"cname", "c"}, {"reducedSize", true}}},
        {"headerExtensions", QVariantList{QVariantMap{{"uri", "urn:x"}, {"id", 3}}}},
        {"encodings", QVariantList{QVariantMap{{"active", true}}, QVariantMap{{"active", false}}}},
        {"codecs", QVariantList{QVariantMap{{"payloadType", 96}, {"name", "VP8"}}}},
        {"degradationPreference", "sometimes"}};
    const RTCRtpParameters p = RTCRtpParameters::fromMap(given);
    QCOMPARE(p.degradationPreference, QString("balanced"));
    QCOMPARE(p.codecs[0].numChannels, 1);
    const QVariantMap m = p.toMap();
    // Six top-level entries go in and six come out, so no section is dropped and none is added.
    QCOMPARE(m.keys().size(), 6);
    QCOMPARE(m.value("transactionId").toString(), QString("t1"));
    QCOMPARE(m.value("rtcp").toMap().value("reducedSize").toBool(), true);
    const QVariantList encodings = m.value("encodings").toList();
    QCOMPARE(encodings.size(), 2);
    QCOMPARE(encodings[1].toMap().value("active").toBool(), false);
    QCOMPARE(m.value("headerExtensions").toList()[0].toMap().value("id").toLongLong(), 3);
    QCOMPARE(m.value("codecs").toList()[0].toMap().value("name").toString(), QString("VP8"));
    // The round trip starts from m and not from given, because m already contains the defaults
    // that were filled in. Reading and writing it once more must therefore change nothing.
    QCOMPARE(RTCRtpParameters::fromMap(m).toMap(), m);
}

void TestMediaStreamProxies::sendersFromTheConnection() {
    const QVariantMap withTrack{{"senderId", "s1"},
                                {"ownsTrack", true},
                                {"rtpParameters", QVariantMap{{"encodings", QVariantList{}}}},
                                {"track", trackMap("V5", "video")},
                                {"dtmfSender", QVariantMap{}}};
    // The track entry is present but empty, which must be read as a sender without a track:
    // senders[1]->track() is null further down, and no track with an empty id is made up.
    const QVariantMap withoutTrack{{"senderId", "s2"},
                                   {"ownsTrack", false},
                                   {"rtpParameters", QVariantMap{}},
                                   {"track", QVariantMap{}},
                                   {"dtmfSender", QVariantMap{}}};
    // getStats has no branch of its own and so falls through to the error reply. Its expected text
    // below contains the message but not the code.
    native_->answer = [&](const MethodCall& c, MethodResult r) {
        if (c.method == "addTrack")
            r.success(withTrack);
        else if (c.method == "getSenders")
            r.success(QVariantMap{{"senders", QVariantList{withTrack, withoutTrack}}});
        else if (c.method == "removeTrack")
            r.success(QVariantMap{{"result", true}});
        else
            r.error("getSendersFailed", "Error: peerConnection not found!");
    };
    RTCPeerConnectionNative pc("PC-5");
    auto stream = std::make_shared<MediaStreamNative>("S5", "local");
    auto track = MediaStreamTrackNative::fromMap(trackMap("V5", "video"), "local");
    auto sender = QCoro::waitFor(pc.addTrack(track, stream));
    QCOMPARE(
        native_->named("addTrack")[0].arguments.toMap(),
        (QVariantMap{
            {"trackId", "V5"}, {"streamIds", QVariantList{"S5"}}, {"peerConnectionId", "PC-5"}}));
    QCOMPARE(sender->senderId(), QString("s1"));
    QVERIFY(sender->track());
    // The track handed to addTrack() was tagged local, yet the one on the sender has to carry the
    // id of the connection, here PC-5.
    QCOMPARE(sender->track()->peerConnectionId(), QString("PC-5"));
    const auto senders = QCoro::waitFor(pc.getSenders());
    QCOMPARE(senders.size(), 2);
    QCOMPARE(senders[1]->senderId(), QString("s2"));
    QVERIFY(!senders[1]->track());
    QVERIFY(QCoro::waitFor(pc.removeTrack(senders[0])));
    QCOMPARE(native_->named("removeTrack")[0].arguments.toMap().value("senderId").toString(),
             QString("s1"));
    QCOMPARE(failureOf(pc.getStats()),
             QString("Unable to RTCPeerConnection::getStats: Error: peerConnection not found!"));
    // An answer without its list is a wrong shape, not an empty list.
    native_->answer = [&](const MethodCall&, MethodResult r) { r.success(QVariantMap{}); };
    QCOMPARE(failureOf(pc.getSenders()),
             QString("other:the getSenders answer has no senders list"));
}

// operation selects the call to make. replaceNone runs replaceTrack() with a null track, and fails
// makes the native side refuse whatever is asked.
void TestMediaStreamProxies::senderOperations_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("expected");
    QTest::newRow("replace") << "replaceTrack" << false << "";
    QTest::newRow("replace with none") << "replaceNone" << false << "";
    QTest::newRow("replace refused")
        << "replaceTrack" << true
        << "Unable to RTCRtpSenderNative::replaceTrack: Error: sender not found!";
    QTest::newRow("parameters") << "setParameters" << false << "";
    QTest::newRow("parameters refused")
        << "setParameters" << true
        << "Unable to RTCRtpSenderNative::setParameters: Error: sender not found!";
}

void TestMediaStreamProxies::senderOperations() {
    QFETCH(QString, operation);
    QFETCH(bool, fails);
    QFETCH(QString, expected);
    // Setting parameters is answered with a result flag, and setParameters() must then yield true.
    // Replacing a track succeeds without any value in the reply.
    native_->answer = [fails](const MethodCall& c, MethodResult r) {
        if (fails)
            r.error(c.method + "Failed", "Error: sender not found!");
        else if (c.method == "rtpSenderSetParameters")
            r.success(QVariantMap{{"result", true}});
        else
            r.success();
    };
    auto old = MediaStreamTrackNative::fromMap(trackMap("V6", "video"), "PC-6");
    RTCRtpSenderNative sender("PC-6", "s6", old, RTCRtpParameters{});
    if (operation == "setParameters") {
        RTCRtpParameters p;
        RTCRtpEncoding e;
        e.maxBitrate = 800000;
        e.scaleResolutionDownBy = 1.5;
        p.encodings.append(e);
        p.degradationPreference = "maintain-framerate";
        if (fails)
            QCOMPARE(failureOf(sender.setParameters(p)), expected);
        else
            QVERIFY(QCoro::waitFor(sender.setParameters(p)));
        // Kept whether or not the native side took them.
        QCOMPARE(sender.parameters().toMap(), p.toMap());
        const QVariantMap args = native_->named("rtpSenderSetParameters")[0].arguments.toMap();
        QCOMPARE(args.value("rtpSenderId").toString(), QString("s6"));
        QCOMPARE(args.value("peerConnectionId").toString(), QString("PC-6"));
        QCOMPARE(args.value("parameters").toMap(), p.toMap());
        return;
    }
    MediaStreamTrackPtr next;
    if (operation == "replaceTrack")
        next = MediaStreamTrackNative::fromMap(trackMap("V7", "video"), "local");
    if (fails) {
        QCOMPARE(failureOf(sender.replaceTrack(next)), expected);
        // A refused replacement must leave the old track in place, whereas the parameters above
        // are kept even when refused.
        QCOMPARE(sender.track(), old);
    } else {
        QCoro::waitFor(sender.replaceTrack(next));
        QCOMPARE(sender.track(), next);
    }
    // The call is recorded whether or not it was refused, so this check holds for the failing row
    // too. Without a new track the trackId key is still sent, with an empty string.
    QCOMPARE(native_->named("rtpSenderReplaceTrack")[0].arguments.toMap(),
             (QVariantMap{{"peerConnectionId", "PC-6"},
                          {"rtpSenderId", "s6"},
                          {"trackId", next ? QString("V7") : QString()}}));
}

void TestMediaStreamProxies::microphoneMute_data() {
    QTest::addColumn<bool>("mute");
    QTest::addColumn<bool>("fails");
    QTest::newRow("mute") << true << false;
    QTest::newRow("unmute") << false << false;
    QTest::newRow("refused") << true << true;
}

void TestMediaStreamProxies::microphoneMute() {
    QFETCH(bool, mute);
    QFETCH(bool, fails);
    native_->answer = [fails](const MethodCall& c, MethodResult r) {
        if (fails)
            r.error(c.method + "Failed", "no microphone");
        else
            r.success();
    };
    auto track = MediaStreamTrackNative::fromMap(trackMap("A8", "audio"), "local");
    track->setEnabled(mute);  // starts in the opposite state
    if (fails) {
        QCOMPARE(failureOf(setMicrophoneMute(mute, track)),
                 QString("Unable to MediaStreamTrack::setMicrophoneMute: no microphone"));
        // After a refusal the track stays as it was set up, so it doesn't report a mute that the
        // microphone never took.
        QCOMPARE(track->enabled(), mute);
        return;
    }
    QCoro::waitFor(setMicrophoneMute(mute, track));
    QCOMPARE(native_->named("setMicrophoneMute")[0].arguments.toMap(),
             (QVariantMap{{"trackId", "A8"}, {"mute", mute}}));
    // The track began with enabled equal to mute, so this passes only if the call flipped it:
    // muting goes from true to false, unmuting from false to true.
    QCOMPARE(track->enabled(), !mute);
    QCOMPARE(track->muted(), mute);
}

void TestMediaStreamProxies::recorderStartAndStop_data() {
    QTest::addColumn<bool>("startFails");
    QTest::newRow("started") << false;
    QTest::newRow("start refused") << true;
}

void TestMediaStreamProxies::recorderStartAndStop() {
    QFETCH(bool, startFails);
    int stops = 0;
    // The counter moves for stopRecordToFile alone, because the && skips the increment for other
    // methods. The first stop gives 1 > 1 and succeeds, the second gives 2 > 1 and is refused.
    native_->answer = [&](const MethodCall& c, MethodResult r) {
        if (c.method == "startRecordToFile" && startFails)
            r.error("RECORDING_BUSY", "Finish the current local recording first.");
        else if (c.method == "stopRecordToFile" && ++stops > 1)
            r.error("RECORDING_MISSING", "The local recording is unavailable.");
        else
            r.success();
    };
    MediaRecorder recorder;
    // The upper bound is one below the largest signed 32-bit integer, so the id fits that type and
    // is never negative.
    QVERIFY(recorder.recorderId() >= 0 && recorder.recorderId() <= 2147483646);
    // The recorder itself refuses a stop without a start, and the empty call list shows that the
    // native side was not asked.
    QCOMPARE(failureOf(recorder.stop()), QString("Media recorder not started!"));
    QVERIFY(native_->named("stopRecordToFile").isEmpty());
    auto track = MediaStreamTrackNative::fromMap(trackMap("V9", "video"), "local");
    // The path only travels as an argument and the scripted end writes nothing, so neither the
    // folder nor the file has to exist.
    const QString path = QDir::tempPath() + "/kelvo-recording-x/session.mp4";
    if (startFails) {
        QCOMPARE(
            failureOf(recorder.start(path, track)),
            QString("PlatformError(RECORDING_BUSY, Finish the current local recording first.)"));
        // A refused start must not count as a start: stop() fails just as it did before, again
        // without a native call.
        QCOMPARE(failureOf(recorder.stop()), QString("Media recorder not started!"));
        QVERIFY(native_->named("stopRecordToFile").isEmpty());
        return;
    }
    QCoro::waitFor(recorder.start(path, track));
    QCOMPARE(native_->named("startRecordToFile")[0].arguments.toMap(),
             (QVariantMap{{"path", path},
                          {"videoTrackId", "V9"},
                          {"recorderId", recorder.recorderId()},
                          {"peerConnectionId", "local"}}));
    QCoro::waitFor(recorder.stop());
    const QVariantMap stopArgs = native_->named("stopRecordToFile")[0].arguments.toMap();
    QCOMPARE(stopArgs.value("recorderId").toLongLong(), recorder.recorderId());
    // value() returns a null variant for an absent key as well, so contains() is needed to prove
    // that albumName is sent with a null value instead of being left out.
    QVERIFY(stopArgs.contains("albumName"));
    QVERIFY(stopArgs.value("albumName").isNull());
    // One successful stop does not put the recorder back to "not started". The second stop() still
    // goes out and brings back the native error, which makes two recorded calls.
    QCOMPARE(failureOf(recorder.stop()),
             QString("PlatformError(RECORDING_MISSING, The local recording is unavailable.)"));
    QCOMPARE(native_->named("stopRecordToFile").size(), 2);
}

// Guiless means a QCoreApplication: the tests get an event loop for coroutines and timers but need
// no display. The moc include below belongs to the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestMediaStreamProxies)
#include "tst_media_stream_proxies.moc"
