// The local-media rows of the method table: microphone and camera behind the access request,
// empty local streams, the device list and choice, and the camera controls.
#include "native/media_bridge/local_media.h"
#include "native/media_bridge/variant_kinds.h"

#include <QPointer>

#include "native/media_bridge/audio_capture.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// This build's platform, in the texts of the controls it does not have.
const QString kPlatform = QStringLiteral("linux");

// Tests the stored type, not whether the value converts, so a hash or text never counts as a
// constraint map.
bool isMap(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantMap;
}

// A "mandatory" minimum given as text or number; 0 when absent or not a number.
int minimumOf(const QVariantMap& mandatory, const QString& key) {
    // A missing key gives an invalid QVariant, which is no map and goes on to getConstrainInt.
    // Callers read the resulting 0 as "no minimum" and keep the value they already have.
    const QVariant v = mandatory.value(key);
    // getConstrainInt reads text and numbers alike; a map here is not a minimum.
    return isMap(v) ? 0 : getConstrainInt(mandatory, key);
}

// Stops the camera capturer a track was made with, if that one still exists, when the track
// goes; a newer camera request may already have replaced and released it.
class CameraStopHandler : public TrackCapture {
public:
    // Holds the capturer weakly so that a track kept by somebody else does not keep the camera
    // object alive; the plug-in's videoCapturer is the strong reference.
    CameraStopHandler(std::weak_ptr<CameraCapture> capturer, QString trackId,
                      std::function<void(const QString&)> log)
        : capturer_(std::move(capturer)), track_id_(std::move(trackId)), log_(std::move(log)) {}
    void stop() override {
        log_(QStringLiteral("Stop video capturer, trackID ") + track_id_);
        // lock() gives null once the capturer has been released, and then only the log line above
        // remains of the stop. switchCamera restarts the same capturer object, so after a switch
        // this still stops the camera in use.
        if (auto c = capturer_.lock())
            c->stop();
    }

private:
    std::weak_ptr<CameraCapture> capturer_;
    QString track_id_;
    // Called without a check in stop(), so it must hold a function; calling an empty std::function
    // throws.
    std::function<void(const QString&)> log_;
};

// The methods that handle() passes to cameraControl. That function tests for the others by name
// and treats what is left as mediaStreamTrackSwitchCamera, so a name added here without its own
// branch there would switch the camera.
const QStringList kCameraControls = {QStringLiteral("mediaStreamTrackHasTorch"),
                                     QStringLiteral("mediaStreamTrackSetTorch"),
                                     QStringLiteral("mediaStreamTrackSetZoom"),
                                     QStringLiteral("mediaStreamTrackSetFocusMode"),
                                     QStringLiteral("mediaStreamTrackSetFocusPoint"),
                                     QStringLiteral("mediaStreamTrackSetExposureMode"),
                                     QStringLiteral("mediaStreamTrackSetExposurePoint"),
                                     QStringLiteral("mediaStreamTrackSwitchCamera")};

}  // namespace

MediaBridgePlugin::LocalMedia::LocalMedia(MediaBridgePlugin& owner) : plugin(owner) {
    // The process's audio hooks exist before the first microphone opens.
    AudioManager::sharedInstance();
    // One thread keeps device listings from overlapping and lets getSources calls be answered in
    // the order they came.
    devicesQueue.setMaxThreadCount(1);
}

MediaBridgePlugin::LocalMedia::~LocalMedia() {
    // Waits for queued and running listings before the members go. The jobs hold their own
    // references to the device list, the relay and the result, and use nothing else of this
    // object.
    devicesQueue.waitForDone();
    if (videoCapturer)
        videoCapturer->stop();
}

// Returns true when the method belongs to this group, even if its answer is an error or comes
// later from another thread. On false, `result` has not been touched, so the caller can offer the
// call elsewhere. Arguments that are not a map become an empty one, and each lookup below then
// yields an invalid value or its default.
bool MediaBridgePlugin::LocalMedia::handle(const MethodCall& call, const MethodResult& result) {
    const QString& m = call.method;
    const QVariantMap args = call.arguments.toMap();
    if (m == QLatin1String("getUserMedia")) {
        getUserMedia(args.value(QStringLiteral("constraints")).toMap(), result);
        return true;
    }
    if (m == QLatin1String("createLocalMediaStream")) {
        const QString id = randomUuid(true);
        // The stream starts without tracks; mediaStreamAddTrack fills it later by this id, so it
        // must be in the table before the caller learns the id.
        plugin.local_streams_[id] = LocalStream{id, {}};
        result.success(QVariantMap{{QStringLiteral("streamId"), id}});
        return true;
    }
    if (m == QLatin1String("getSources")) {
        getSources(result);
        return true;
    }
    // Both directions share one path; the flag picks the list to search and the id to set.
    if (m == QLatin1String("selectAudioInput") || m == QLatin1String("selectAudioOutput")) {
        selectAudioDevice(m == QLatin1String("selectAudioInput"),
                          args.value(QStringLiteral("deviceId")).toString(), result);
        return true;
    }
    if (kCameraControls.contains(m)) {
        cameraControl(m, args, result);
        return true;
    }
    return false;
}

// --- getUserMedia ---------------------------------------------------------------------------

void MediaBridgePlugin::LocalMedia::getUserMedia(const QVariantMap& constraints,
                                                 const MethodResult& result) {
    // Shared because the request outlives this call: the access callbacks and posted closures each
    // hold it while it collects tracks over several passes.
    auto request = std::make_shared<Request>(constraints, result);
    request->streamId = randomUuid(true);
    pass(request);
}

// Runs the request one step at a time and is called again after each track is made. An empty list
// means that kind is still to be done. With audio and video both true, the first pass asks for the
// microphone, the second finds one audio track and asks for the camera, and the third finds both
// lists filled and succeeds.
void MediaBridgePlugin::LocalMedia::pass(const RequestPtr& request) {
    const QVariant audio = request->constraints.value(QStringLiteral("audio"));
    const QVariant video = request->constraints.value(QStringLiteral("video"));
    // A map counts as a wish for audio even when it has no entries; false or a missing key skips
    // the kind. The microphone comes first, so a request for both that is refused there never asks
    // for the camera.
    if (request->audio.empty() && (isMap(audio) || isTrue(audio))) {
        requestAccess(MediaAccess::Kind::Microphone, request);
        return;
    }
    if (request->video.empty() && (isMap(video) || isTrue(video))) {
        requestAccess(MediaAccess::Kind::Camera, request);
        return;
    }
    // Also reached at once when neither kind was asked for, which yields a stream with no tracks.
    succeed(request);
}

void MediaBridgePlugin::LocalMedia::requestAccess(MediaAccess::Kind kind,
                                                  const RequestPtr& request) {
    // A copy of the shared pointer, so the access callback can post through it without reading a
    // member from another thread.
    RelayPtr relay = plugin.relay_;
    // Without a sound server there is no microphone to open: the request fails as for a missing
    // camera, never with a stand-in sound reported as a live microphone.
    if ((kind == MediaAccess::Kind::Camera && devices->cameras().empty()) ||
        (kind == MediaAccess::Kind::Microphone && !AudioCapture::soundServerAvailable())) {
        // Posted rather than called directly, so the failure reaches the caller after this
        // function has returned, just as an answer to the access question does.
        relay->post([this, request] {
            fail(request, QStringLiteral("DOMException"), QStringLiteral("NotFoundError"));
        });
        return;
    }
    // The answer may come on any thread: every later step runs on the main thread.
    access->requestAccess(kind, [this, relay, kind, request](bool granted) {
        // Members are used only inside this closure. The relay drops it after detach(), so a late
        // answer does not run against a plug-in that has gone.
        relay->post([this, kind, request, granted] {
            if (!granted) {
                fail(request, QStringLiteral("DOMException"), QStringLiteral("NotAllowedError"));
                return;
            }
            if (kind == MediaAccess::Kind::Microphone)
                getUserAudio(request);
            else
                getUserVideo(request);
        });
    });
}

// Opens the microphone for one request, adds the track to it and hands it back to pass(). The
// device id is looked up first at the top level, then in the "optional" list.
void MediaBridgePlugin::LocalMedia::getUserAudio(const RequestPtr& request) {
    const QVariant audio = request->constraints.value(QStringLiteral("audio"));
    // Stays an empty string when the constraints name no device, so the settings always carry text
    // or the caller's own value.
    QVariant deviceId = QString();
    if (isMap(audio)) {
        const QVariantMap a = audio.toMap();
        if (a.contains(QStringLiteral("deviceId"))) {
            deviceId = a.value(QStringLiteral("deviceId"));
        } else {
            // There is no break, so the last entry with a sourceId wins. With sourceId "a" and
            // then "b", the settings report "b".
            for (const QVariant& o : a.value(QStringLiteral("optional")).toList())
                if (isMap(o) && o.toMap().contains(QStringLiteral("sourceId")))
                    deviceId = o.toMap().value(QStringLiteral("sourceId"));
        }
    }
    // The sound server's source takes no processing constraints (the capture hooks are where
    // processing goes), and the device id only goes into the settings: the microphone opened is
    // the chosen input ("selectAudioInput"), else the server's default.

    auto track = std::make_shared<LocalAudioTrack>(randomUuid(true));
    auto capture = std::make_shared<AudioCapture>();
    QString error;
    // Started before the track is given its capture or entered in any table, so a failed start
    // leaves nothing to undo for this track.
    if (!capture->start(track->frames(), track->enabledFlag(), &error, audioInputId)) {
        // Only a broken GStreamer install gets here; no track is answered as live.
        plugin.log(QStringLiteral("getUserMedia: ") + error);
        fail(request, QStringLiteral("DOMException"), QStringLiteral("NotFoundError"));
        return;
    }
    track->setCapture(capture);
    QVariantMap settings{{QStringLiteral("deviceId"), deviceId},
                         {QStringLiteral("kind"), QStringLiteral("audioinput")},
                         {QStringLiteral("autoGainControl"), true},
                         {QStringLiteral("echoCancellation"), true},
                         {QStringLiteral("noiseSuppression"), true},
                         {QStringLiteral("channelCount"), 1},
                         {QStringLiteral("latency"), 0}};
    // Must come before pass(): a list that was still empty would make pass() ask for the
    // microphone again.
    request->audio.push_back({track, settings});
    // Makes the track reachable by id for the other methods. If the camera step fails later,
    // fail() takes it out again.
    plugin.local_tracks_[track->id()] = track;
    pass(request);
}

// Chooses a camera, works out the size and rate, replaces the running capturer and hands the
// request back to pass(). The camera is sought by deviceId, then by the optional sourceIds, then
// by facingMode, and last comes the default one. When video is just true, `v` is empty and the
// default camera is taken.
void MediaBridgePlugin::LocalMedia::getUserVideo(const RequestPtr& request) {
    const QVariant video = request->constraints.value(QStringLiteral("video"));
    const QVariantMap v = video.toMap();
    const std::vector<CameraDevice> cameras = devices->cameras();
    std::optional<CameraDevice> camera;
    QString requestedId;
    std::optional<QString> facing;
    // An id that no camera has does not fail the request; the search goes on with the next
    // criterion.
    if (isMap(video) && v.contains(QStringLiteral("deviceId"))) {
        requestedId = v.value(QStringLiteral("deviceId")).toString();
        for (const CameraDevice& c : cameras)
            if (c.uniqueId == requestedId)
                camera = c;
    }
    // Unlike the audio lookup, the first entry that names a present camera wins. With "x" and then
    // "y" listed and only "y" attached, "x" is passed over and "y" is taken.
    if (!camera && v.value(QStringLiteral("optional")).typeId() == QMetaType::QVariantList) {
        for (const QVariant& o : v.value(QStringLiteral("optional")).toList()) {
            if (!isMap(o) || !o.toMap().contains(QStringLiteral("sourceId")))
                continue;
            const QString sourceId = o.toMap().value(QStringLiteral("sourceId")).toString();
            for (const CameraDevice& c : cameras)
                if (c.uniqueId == sourceId)
                    camera = c;
            if (camera) {
                requestedId = sourceId;
                break;
            }
        }
    }
    // Only plain text is read as a facing mode; a map such as {"exact": "user"} is passed over
    // here and leads to the default camera.
    if (!camera && v.value(QStringLiteral("facingMode")).typeId() == QMetaType::QString) {
        const QString mode = v.value(QStringLiteral("facingMode")).toString();
        CameraPosition position = CameraPosition::Unspecified;
        // switchCamera flips this flag, so it has to match the mode asked for: after "user" it is
        // true and the first switch goes to the back camera. Requests that choose by device id
        // leave it as it was.
        usingFrontCamera = false;
        if (mode == QLatin1String("environment")) {
            position = CameraPosition::Back;
        } else if (mode == QLatin1String("user")) {
            position = CameraPosition::Front;
            usingFrontCamera = true;
        }
        // The mode is reported in the settings only when a camera was found for it; otherwise the
        // position of the camera finally used is reported.
        camera = findDeviceForPosition(*devices, position);
        if (camera)
            facing = mode;
    }
    if (!camera)
        camera = devices->defaultCamera();

    // A plain true is turned into the same shape a caller's map has, so the code below has one
    // path: it ends up asking for 1280x720 at 30 frames per second.
    const QVariant constraints =
        isMap(video) ? video
                     : QVariant(QVariantMap{
                           {QStringLiteral("mandatory"),
                            QVariantMap{{QStringLiteral("minWidth"), QStringLiteral("1280")},
                                        {QStringLiteral("minHeight"), QStringLiteral("720")},
                                        {QStringLiteral("minFrameRate"), QStringLiteral("30")}}}});
    qint64 width = getConstrainInt(constraints, QStringLiteral("width"));
    qint64 height = getConstrainInt(constraints, QStringLiteral("height"));
    qint64 fps = getConstrainInt(constraints, QStringLiteral("frameRate"));
    const QVariant mandatory = constraints.toMap().value(QStringLiteral("mandatory"));
    // A mandatory minimum replaces the plain value, and a 0 from minimumOf leaves it alone. A
    // width of 640 with minWidth "1280" becomes 1280; with a minWidth that is no number it stays
    // 640.
    if (isMap(mandatory)) {
        const QVariantMap man = mandatory.toMap();
        if (const int w = minimumOf(man, QStringLiteral("minWidth")))
            width = w;
        if (const int h = minimumOf(man, QStringLiteral("minHeight")))
            height = h;
        if (const int r = minimumOf(man, QStringLiteral("minFrameRate")))
            fps = r;
    }
    // Tested before the running capturer is stopped, so a request that finds no camera leaves an
    // existing capture going. The cameras were counted before the access question, and the list
    // can have changed by the time it is answered.
    if (!camera) {
        fail(request, QStringLiteral("OverconstrainedError"), QString());
        return;
    }

    // One camera capturer at a time: this request stops the previous one.
    if (videoCapturer)
        videoCapturer->stop();
    const QString trackId = randomUuid(true);
    // Frames go from the capturer into the adapter, which runs the processors, and on to the
    // source that the track reads. The capturer shares the track's enabled flag, so the track must
    // exist before it.
    auto source = std::make_shared<VideoFrameSource>();
    auto adapter = std::make_shared<VideoProcessingAdapter>(source);
    auto track = std::make_shared<LocalVideoTrack>(trackId, adapter);
    // Drops the plug-in's reference to the previous capturer, which was stopped above; the older
    // track's stop handler holds that one only weakly.
    videoCapturer = std::make_shared<CameraCapture>(adapter, track->enabledFlag());

    const std::optional<CameraFormat> format =
        selectFormatForDevice(*camera, width, height, devices->preferredPixelFormat());
    // Without a usable format the rate is 0, and so are the width and height reported in the
    // settings.
    const int rate = format ? selectFpsForFormat(*format, fps) : 0;
    // switchCamera chooses its format from these. They keep the size that was asked for, not the
    // size of the selected format, but the rate that was selected, not the one requested.
    lastTargetFps = rate;
    lastTargetWidth = width;
    lastTargetHeight = height;
    plugin.log(QStringLiteral("target format %1x%2, targetFps: %3, selected format: %4x%5, "
                              "selected fps %6")
                   .arg(width)
                   .arg(height)
                   .arg(fps)
                   .arg(format ? format->width : 0)
                   .arg(format ? format->height : 0)
                   .arg(rate));
    // The caps ask the camera for exactly this rate, which fixes its frame duration.
    QString error;
    if (!videoCapturer->start(
            *camera, format ? devices->cameraSource(*camera, *format, rate) : QString(), &error))
        plugin.log(QStringLiteral("Start capture error: ") + error);

    track->setCapture(std::make_shared<CameraStopHandler>(
        videoCapturer, trackId, [p = QPointer<MediaBridgePlugin>(&plugin)](const QString& line) {
            // A track may outlive the plug-in in another holder's hands.
            if (p)
                p->log(line);
        }));
    // Size and rate are those of the selected format, which can differ from what the constraints
    // asked for.
    QVariantMap settings{
        {QStringLiteral("deviceId"), requestedId.isEmpty() ? camera->uniqueId : requestedId},
        {QStringLiteral("kind"), QStringLiteral("videoinput")},
        {QStringLiteral("width"), format ? format->width : 0},
        {QStringLiteral("height"), format ? format->height : 0},
        {QStringLiteral("frameRate"), rate},
        {QStringLiteral("facingMode"), facing.value_or(facingModeOf(camera->position))}};
    // As with audio, the track has to be in the request before pass() runs, or the camera would be
    // requested a second time.
    request->video.push_back({track, settings});
    plugin.local_tracks_[trackId] = track;
    pass(request);
}

// Turns the collected tracks into one local stream and answers the call. Audio ids come before
// video ids in the stream, whatever order the constraints had.
void MediaBridgePlugin::LocalMedia::succeed(const RequestPtr& request) {
    QVariantList audioTracks, videoTracks;
    LocalStream stream{request->streamId, {}};
    for (auto* list : {&request->audio, &request->video})
        for (const MadeTrack& t : *list) {
            // The settings live only in the request, so they are merged into the track's map for
            // this one answer.
            QVariantMap map = t.track->toMap();
            map.insert(QStringLiteral("settings"), t.settings);
            (list == &request->audio ? audioTracks : videoTracks).append(map);
            stream.trackIds.append(t.track->id());
        }
    // Entered before the answer goes out, so a caller can use the stream id as soon as it has it.
    plugin.local_streams_[request->streamId] = stream;
    request->result.success(QVariantMap{{QStringLiteral("streamId"), request->streamId},
                                        {QStringLiteral("audioTracks"), audioTracks},
                                        {QStringLiteral("videoTracks"), videoTracks}});
}

void MediaBridgePlugin::LocalMedia::fail(const RequestPtr& request, const QString& name,
                                         const QString& message) {
    // The caller never learns the ids of tracks made by earlier passes, so they are closed here
    // instead of leaving a microphone or camera open that nobody can stop.
    for (auto* list : {&request->audio, &request->video})
        for (const MadeTrack& t : *list) {
            // The microphone is made first, so this loop has work to do when the camera step fails
            // after the microphone step succeeded. The device is stopped before the track is
            // marked as ended and forgotten.
            t.track->stopCapture();
            t.track->end();
            plugin.local_tracks_.erase(t.track->id());
        }
    request->audio.clear();
    request->video.clear();
    // The name becomes part of the code and the reason is the message: a refused microphone
    // arrives as "Error DOMException" with "NotAllowedError".
    request->result.error(QStringLiteral("Error ") + name, message);
}

// --- devices ----------------------------------------------------------------------------------

void MediaBridgePlugin::LocalMedia::getSources(const MethodResult& result) {
    // Local copies let the job run without `this`; it needs only the list, the relay and the
    // result.
    std::shared_ptr<MediaDevices> list = devices;
    RelayPtr relay = plugin.relay_;
    // The device list is read on the queue's thread, so a slow listing does not hold up the
    // calling thread. The answer goes back through the relay, with cameras first, then audio
    // inputs, then outputs.
    devicesQueue.start([list, relay, result] {
        const DeviceLists lists = list->list();
        QVariantList sources;
        for (const CameraDevice& c : lists.cameras)
            sources.append(
                QVariantMap{{QStringLiteral("facing"),
                             c.position == CameraPosition::Back    ? QStringLiteral("back")
                             : c.position == CameraPosition::Front ? QStringLiteral("front")
                                                                   : QStringLiteral("unspecified")},
                            {QStringLiteral("deviceId"), c.uniqueId},
                            {QStringLiteral("label"), c.name},
                            {QStringLiteral("kind"), QStringLiteral("videoinput")}});
        for (const AudioDevice& d : lists.inputs)
            sources.append(QVariantMap{{QStringLiteral("deviceId"), d.deviceId},
                                       {QStringLiteral("label"), d.name},
                                       {QStringLiteral("kind"), QStringLiteral("audioinput")}});
        for (const AudioDevice& d : lists.outputs)
            sources.append(QVariantMap{{QStringLiteral("deviceId"), d.deviceId},
                                       {QStringLiteral("label"), d.name},
                                       {QStringLiteral("kind"), QStringLiteral("audiooutput")}});
        relay->post([result, sources] {
            result.success(QVariantMap{{QStringLiteral("sources"), sources}});
        });
    });
}

void MediaBridgePlugin::LocalMedia::selectAudioDevice(bool input, const QString& deviceId,
                                                      const MethodResult& result) {
    // Read on the calling thread, so the choice is checked against the list as it is now. It needs
    // a name because the loop below refers into it. An id that is not in the list leaves the
    // earlier choice in place.
    const DeviceLists lists = devices->list();
    for (const AudioDevice& d : input ? lists.inputs : lists.outputs) {
        if (d.deviceId != deviceId)
            continue;
        // The input opens with every later microphone capture, the output with every later
        // remote audio track; a stream already playing stays where it is.
        (input ? audioInputId : audioOutputId) = deviceId;
        result.success();
        return;
    }
    result.error(input ? QStringLiteral("selectAudioInputFailed")
                       : QStringLiteral("selectAudioOutputFailed"),
                 QStringLiteral("Error: deviceId not found!"));
}

// --- camera controls --------------------------------------------------------------------------

void MediaBridgePlugin::LocalMedia::cameraControl(const QString& m, const QVariantMap& args,
                                                  const MethodResult& result) {
    // The track id only decides whether the call is accepted: it must name a local video track.
    // The torch and switch branches then act on videoCapturer, the one camera capturer the plug-in
    // keeps.
    TrackPtr track = plugin.localTrack(args.value(QStringLiteral("trackId")).toString());
    if (!track) {
        result.error(QStringLiteral("Track is nil"));
        return;
    }
    const QString className = track->kind() == QLatin1String("video")
                                  ? QStringLiteral("LocalVideoTrack")
                                  : QStringLiteral("LocalAudioTrack");
    if (track->kind() != QLatin1String("video")) {
        result.error(QStringLiteral("Track is class of ") + className);
        return;
    }
    // Maps each focus and exposure method to the argument it must carry. The argument is checked
    // first, so a call without it gets a different error from one that is complete but not
    // supported here.
    static const std::map<QString, QString> valueOf = {
        {QStringLiteral("mediaStreamTrackSetFocusMode"), QStringLiteral("focusMode")},
        {QStringLiteral("mediaStreamTrackSetFocusPoint"), QStringLiteral("focusPoint")},
        {QStringLiteral("mediaStreamTrackSetExposureMode"), QStringLiteral("exposureMode")},
        {QStringLiteral("mediaStreamTrackSetExposurePoint"), QStringLiteral("exposurePoint")}};
    if (auto it = valueOf.find(m); it != valueOf.end()) {
        const QVariant value = args.value(it->second);
        if (!value.isValid() || value.isNull()) {
            result.error(QStringLiteral("Track is class of ") + className);
            return;
        }
        plugin.log(QStringLiteral("Not supported on %1. Can't %2").arg(kPlatform, it->second));
        result.error(m + QStringLiteral("Failed"), QStringLiteral("Not supported on ") + kPlatform);
        return;
    }
    if (m == QLatin1String("mediaStreamTrackSetZoom")) {
        plugin.log(QStringLiteral("Not supported on %1. Can't set zoom").arg(kPlatform));
        result.error(QStringLiteral("mediaStreamTrackSetZoomFailed"),
                     QStringLiteral("Not supported on ") + kPlatform);
        return;
    }
    if (m == QLatin1String("mediaStreamTrackHasTorch")) {
        // With no capturer, or one without an input, the answer is false and not an error.
        result.success(videoCapturer && videoCapturer->input() && videoCapturer->input()->hasTorch);
        return;
    }
    if (m == QLatin1String("mediaStreamTrackSetTorch")) {
        const QString code = QStringLiteral("mediaStreamTrackSetTorchFailed");
        // The three checks go from the outside in, since each one needs the one before: a
        // capturer, its input device, and that device's torch. The first two share one answer to
        // the caller and differ only in the log.
        if (!videoCapturer) {
            plugin.log(QStringLiteral("Video capturer is null. Can't set torch"));
            result.error(code, QStringLiteral("device is nil"));
            return;
        }
        if (!videoCapturer->input()) {
            plugin.log(QStringLiteral("Video capturer is missing an input. Can't set torch"));
            result.error(code, QStringLiteral("device is nil"));
            return;
        }
        if (!videoCapturer->input()->hasTorch) {
            plugin.log(
                QStringLiteral("Current capture device does not support torch. Can't set torch"));
            result.error(code, QStringLiteral("device does not support torch"));
            return;
        }
        QString error;
        // A missing "torch" argument reads as false and so asks for the torch to be turned off.
        if (!devices->setTorch(*videoCapturer->input(),
                               args.value(QStringLiteral("torch")).toBool(), &error)) {
            plugin.log(QStringLiteral("Failed to aquire configuration lock. ") + error);
            result.error(code, error);
            return;
        }
        result.success();
        return;
    }
    // By now only mediaStreamTrackSwitchCamera is left of the names in kCameraControls.
    switchCamera(result);
}

// Restarts the existing capturer on the camera facing the other way. The track, its adapter and
// its stop handler stay as they are, so renderers need not be attached again.
void MediaBridgePlugin::LocalMedia::switchCamera(const MethodResult& result) {
    if (!videoCapturer) {
        plugin.log(QStringLiteral("Video capturer is null. Can't switch camera"));
        result.error(QStringLiteral("mediaStreamTrackSwitchCameraFailed"),
                     QStringLiteral("Video capturer is null"));
        return;
    }
    usingFrontCamera = !usingFrontCamera;
    const std::optional<CameraDevice> camera = findDeviceForPosition(
        *devices, usingFrontCamera ? CameraPosition::Front : CameraPosition::Back);
    // Selects anew from the last requested size, because the other camera may offer different
    // formats.
    const std::optional<CameraFormat> format =
        camera ? selectFormatForDevice(*camera, lastTargetWidth, lastTargetHeight,
                                       devices->preferredPixelFormat())
               : std::nullopt;
    const int rate = format ? selectFpsForFormat(*format, lastTargetFps) : 0;
    QString error;
    // The order of the tests matters: `camera` and `format` are dereferenced only once both are
    // known to hold a value.
    if (!camera || !format ||
        !videoCapturer->start(*camera, devices->cameraSource(*camera, *format, rate), &error)) {
        result.error(QStringLiteral("Error while switching camera"),
                     QStringLiteral("Error while switching camera"));
        return;
    }
    // True when the front camera is now in use, false for the back one.
    result.success(usingFrontCamera);
}

}  // namespace kelvo::native
