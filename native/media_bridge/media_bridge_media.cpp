// The media rows of the method table: display capture, local tracks and streams, senders,
// desktop sources and frame capture.
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>

#include "native/media_bridge/capture/desktop_sources.h"
#include "native/media_bridge/display_capture.h"
#include "native/media_bridge/local_recorder.h"
#include "native/media_bridge/local_tracks.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/peer_connection.h"
#include "native/media_bridge/video_renderer.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// The id is appended where one is known; constraints that name no usable source are answered with
// the bare prefix.
const QString kNoSource = QStringLiteral("No source found for id: ");

// Builds the error code from the method's name: "addTrack" gives "addTrackFailed".
QString nameCodeOf(const QString& method) {
    return method + QStringLiteral("Failed");
}

}  // namespace

// Looks only at tracks made here, never at received ones. Uses find() so that asking for an
// unknown id does not create an entry.
TrackPtr MediaBridgePlugin::localTrack(const QString& id) const {
    auto it = local_tracks_.find(id);
    return it == local_tracks_.end() ? TrackPtr{} : it->second;
}

// Looks for a local track first, then for a received one. A pcId that names an existing connection
// limits the search to it, and a miss there returns null without trying the others. An empty or
// unknown pcId searches every connection.
TrackPtr MediaBridgePlugin::findTrack(const QString& trackId, const QString& pcId) const {
    if (TrackPtr t = localTrack(trackId))
        return t;
    if (PeerConnection* pc = peerConnection(pcId))
        return pc->remoteTrack(trackId);
    for (const auto& [id, pc] : peer_connections_)
        if (TrackPtr t = pc->remoteTrack(trackId))
            return t;
    return {};
}

// Takes the track off each renderer that shows it. Compares ids, so it works for received tracks
// as well and for several renderers showing the same one.
void MediaBridgePlugin::detachRenderersOf(const QString& trackId) {
    for (auto& [id, r] : renderers_)
        if (r->videoTrack() && r->videoTrack()->id() == trackId)
            r->setVideoTrack(nullptr);
}

// Separates two kinds of "nothing": nullopt means no stream of that id was found, while an empty
// list means a local stream exists but none of its tracks can be found.
std::optional<MediaBridgePlugin::StreamTracks> MediaBridgePlugin::streamForId(
    const QString& streamId, const QString& ownerTag) const {
    if (streamId.isEmpty())
        return std::nullopt;
    // A remote stream of the named connection, or of any connection when no connection is named.
    auto remote = [&](PeerConnection* pc) -> std::optional<StreamTracks> {
        // A connection has no record here of a stream without tracks, so an empty list counts as
        // not found and the search goes on.
        StreamTracks tracks;
        for (const TrackPtr& t : pc->remoteTracksOfStream(streamId))
            tracks.push_back(t);
        return tracks.empty() ? std::nullopt : std::optional<StreamTracks>(tracks);
    };
    // A named connection is the only one asked. If it is unknown or lacks the stream, the search
    // goes straight to the local streams.
    if (!ownerTag.isEmpty()) {
        if (PeerConnection* pc = peerConnection(ownerTag))
            if (auto found = remote(pc))
                return found;
    } else {
        // Goes through the connections in the order they were registered, so when two of them
        // carry the same stream id the earlier one wins each time. Ids that no longer have a
        // connection are skipped.
        for (const QString& id : registration_order_)
            if (PeerConnection* pc = peerConnection(id))
                if (auto found = remote(pc))
                    return found;
    }
    // Then a local stream of that id (the session's own stream of received tracks).
    if (auto s = local_streams_.find(streamId); s != local_streams_.end()) {
        // A local stream may list received tracks, hence findTrack and not localTrack. Ids whose
        // track has gone are left out.
        StreamTracks tracks;
        for (const QString& tid : s->second.trackIds)
            if (TrackPtr t = findTrack(tid, QString()))
                tracks.push_back(t);
        return tracks;
    }
    return std::nullopt;
}

// Picks the video track a renderer should show for a stream. Null means the renderer is to show
// nothing.
TrackPtr MediaBridgePlugin::rendererTrackFor(const QVariantMap& args) {
    const QString streamId = args.value(QStringLiteral("streamId")).toString();
    const QString owner = args.value(QStringLiteral("ownerTag")).toString();
    const QString wanted = args.value(QStringLiteral("trackId")).toString();
    std::optional<StreamTracks> stream;
    if (owner == QLatin1String("local") && local_streams_.count(streamId))
        stream = streamForId(streamId, QString());
    // "local" is not the id of a connection, so it is replaced by an empty tag, which searches the
    // connections and then the local streams.
    if (!stream)
        stream = streamForId(streamId, owner == QLatin1String("local") ? QString() : owner);
    if (!stream)
        return nullptr;
    // The first live video track is taken as a fallback, and a later one replaces it only if it is
    // the wanted one. With live tracks A and B, asking for B ends at B, while asking for an id
    // that is not there, or for none, ends at A.
    TrackPtr candidate;
    for (const TrackPtr& t : *stream)
        if (t->kind() == QLatin1String("video") && t->readyState() == QLatin1String("live") &&
            (!candidate || t->id() == wanted))
            candidate = t;
    if (!candidate)
        log(QStringLiteral("Not found video track for RTCMediaStream: ") + streamId);
    return candidate;
}

void MediaBridgePlugin::setMicrophoneMute(const Call& in, const MethodResult& result) {
    // Supplies the locals the row handlers use without declaring them: call, m (the method's
    // name), args and pcId.
    KELVO_CALL_LOCALS(in);
    // An id that is unknown or names a video track changes nothing, and the call still succeeds.
    if (TrackPtr t = localTrack(args.value(QStringLiteral("trackId")).toString());
        t && t->kind() == QLatin1String("audio"))
        t->setEnabled(!args.value(QStringLiteral("mute")).toBool());
    result.success();
}

void MediaBridgePlugin::startRecording(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    startRecordToFile(call, result);
}

void MediaBridgePlugin::stopRecordToFile(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto it = recorders_.find(args.value(QStringLiteral("recorderId")).toLongLong());
    // A missing recorderId reads as 0 in the lookup above, so without the second test such a call
    // could stop a recording that really has the id 0.
    if (it == recorders_.end() || !args.contains(QStringLiteral("recorderId"))) {
        result.error(QStringLiteral("RECORDING_MISSING"),
                     QStringLiteral("The local recording is unavailable."));
        return;
    }
    // Out of the table first, so a new recording may start while this file is finished.
    std::unique_ptr<LocalRecorder> recorder = std::move(it->second);
    recorders_.erase(it);
    // Clears out recorders that earlier calls left here and that have finished since. It runs only
    // on a stop call, so the last one stays in the list until the next stop.
    std::erase_if(finishing_recorders_, [](const auto& r) { return r->isFinished(); });
    recorder->stop(result);
    // The recorder must outlive this call, because its file may still be in the making after
    // stop() returns. It is kept here until isFinished() says otherwise.
    finishing_recorders_.push_back(std::move(recorder));
}

void MediaBridgePlugin::createVideoRenderer(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto renderer = std::make_unique<TextureVideoRenderer>(messenger_, this);
    // Read before the move below, which leaves `renderer` empty.
    const qint64 id = renderer->textureId();
    renderers_[id] = std::move(renderer);
    result.success(QVariantMap{{QStringLiteral("textureId"), id}});
}

// Disposing an unknown or already disposed texture id succeeds, so a caller may repeat the call.
void MediaBridgePlugin::videoRendererDispose(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto it = renderers_.find(args.value(QStringLiteral("textureId")).toLongLong());
    if (it != renderers_.end()) {
        it->second->dispose();
        renderers_.erase(it);
    }
    result.success();
}

void MediaBridgePlugin::videoRendererSetSrcObject(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto it = renderers_.find(args.value(QStringLiteral("textureId")).toLongLong());
    if (it == renderers_.end()) {
        result.error(QStringLiteral("videoRendererSetSrcObject: render is nil"));
        return;
    }
    // A null track is passed on as well: a stream that is unknown or has no live video clears the
    // renderer and still counts as success.
    it->second->setVideoTrack(rendererTrackFor(args));
    result.success();
}

void MediaBridgePlugin::displayMedia(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    getDisplayMedia(args.value(QStringLiteral("constraints")), result);
}

void MediaBridgePlugin::desktopSources(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    log(m);
    // One handler serves both the full listing and the update; the flag tells list() which was
    // asked for. A display name that is not set falls back to the default display.
    desktop_sources_->list(args, result, m == QLatin1String("updateDesktopSources"),
                           display_name_.isEmpty() ? defaultDisplayName() : display_name_);
}

void MediaBridgePlugin::getDesktopSourceThumbnail(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    log(m);
    desktop_sources_->thumbnail(args.value(QStringLiteral("sourceId")).toString(), result,
                                display_name_.isEmpty() ? defaultDisplayName() : display_name_);
}

void MediaBridgePlugin::mediaStreamGetTracks(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto it = local_streams_.find(args.value(QStringLiteral("streamId")).toString());
    if (it == local_streams_.end()) {
        // An unknown stream is answered with success and no value, so the caller has to tell that
        // apart from a map with two empty lists.
        result.success();
        return;
    }
    QVariantList audio, video;
    for (const QString& tid : it->second.trackIds) {
        // Only local tracks are listed. Received tracks that were added to the stream are left
        // out, as are tracks that have ended.
        TrackPtr t = localTrack(tid);
        if (!t || t->readyState() != QLatin1String("live"))
            continue;
        QVariantMap map = t->toMap();
        map.insert(QStringLiteral("remote"), false);
        (t->kind() == QLatin1String("audio") ? audio : video).append(map);
    }
    result.success(QVariantMap{{QStringLiteral("audioTracks"), audio},
                               {QStringLiteral("videoTracks"), video}});
}

void MediaBridgePlugin::mediaStreamAddOrRemoveTrack(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto it = local_streams_.find(args.value(QStringLiteral("streamId")).toString());
    if (it == local_streams_.end()) {
        result.error(m + QStringLiteral(": Stream is nil"));
        return;
    }
    const QString tid = args.value(QStringLiteral("trackId")).toString();
    // Adding takes any known track (a received one too: the session's media-leg stream carries
    // the peer's tracks); removing only a local one.
    const bool add = m == QLatin1String("mediaStreamAddTrack");
    if (!(add ? findTrack(tid, QString()) : localTrack(tid))) {
        result.error(m + QStringLiteral(": Track is nil"));
        return;
    }
    // Removing first keeps an id from appearing twice. Adding "a" to a stream of "a", "b"
    // therefore gives "b", "a". Removing a known local track that the stream does not contain
    // succeeds without a change.
    it->second.trackIds.removeAll(tid);
    if (add)
        it->second.trackIds.append(tid);
    result.success();
}

void MediaBridgePlugin::streamDispose(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto it = local_streams_.find(args.value(QStringLiteral("streamId")).toString());
    if (it != local_streams_.end()) {
        // Stopping a capture joins its streaming thread, which GStreamer bounds; nothing
        // here waits on a completion that might never come.
        for (const QString& tid : it->second.trackIds) {
            // Renderers let go first, so none is left holding a track that is about to end.
            detachRenderersOf(tid);
            // A received track in this stream is not in the local table: it loses its renderers
            // but is neither stopped nor ended, since it belongs to its connection. The erase
            // below does nothing for it.
            if (TrackPtr t = localTrack(tid)) {
                t->stopCapture();
                t->end();
            }
            local_tracks_.erase(tid);
        }
        local_streams_.erase(it);
    }
    result.success();
}

void MediaBridgePlugin::trackDispose(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    const QString tid = args.value(QStringLiteral("trackId")).toString();
    // Done for any id, so a received track also loses its renderers here, though nothing else
    // happens to it.
    detachRenderersOf(tid);
    if (TrackPtr t = localTrack(tid)) {
        t->stopCapture();
        t->end();
        local_tracks_.erase(tid);
        // The streams themselves stay, even if this was their last track; only the id goes, so
        // that no stream lists a track that no longer exists.
        for (auto& [sid, s] : local_streams_)
            s.trackIds.removeAll(tid);
    }
    result.success();
}

void MediaBridgePlugin::mediaStreamTrackSetEnable(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    // Covers received tracks too, looked up by the call's connection id. An unknown track is
    // passed over and the call succeeds.
    if (TrackPtr t = findTrack(args.value(QStringLiteral("trackId")).toString(), pcId))
        t->setEnabled(args.value(QStringLiteral("enabled")).toBool());
    result.success();
}

void MediaBridgePlugin::frameCapture(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    captureFrame(args, result);
}

void MediaBridgePlugin::addTrack(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    if (!pc) {
        result.error(nameCodeOf(m), QStringLiteral("Error: peerConnection not found!"));
        return;
    }
    // Searched without a connection id, so a track received on one connection can be sent on
    // another.
    TrackPtr t = findTrack(args.value(QStringLiteral("trackId")).toString(), QString());
    if (!t) {
        result.error(nameCodeOf(m), QStringLiteral("Error: track not found!"));
        return;
    }
    QStringList streamIds;
    for (const QVariant& v : args.value(QStringLiteral("streamIds")).toList())
        streamIds.append(v.toString());
    QString error;
    const QString senderId = pc->addTrack(t, streamIds, &error);
    // An empty id is how the connection reports failure; the reason is then in `error`.
    if (senderId.isEmpty()) {
        result.error(nameCodeOf(m), error);
        return;
    }
    // The caller gets the full description of the new sender, found by its id among all senders of
    // the connection.
    for (const QVariant& s : pc->senderMaps())
        if (s.toMap().value(QStringLiteral("senderId")).toString() == senderId)
            result.success(s);
}

void MediaBridgePlugin::removeTrackOrSetParameters(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    if (!pc) {
        result.error(nameCodeOf(m), QStringLiteral("Error: peerConnection not found!"));
        return;
    }
    // The two methods carry the sender's id under different names, "senderId" for removeTrack and
    // "rtpSenderId" for the parameters. Both need the sender to exist, so it is checked once for
    // the two.
    const QString senderId =
        args.value(m == QLatin1String("removeTrack") ? QStringLiteral("senderId")
                                                     : QStringLiteral("rtpSenderId"))
            .toString();
    if (!pc->hasSender(senderId)) {
        result.error(nameCodeOf(m), QStringLiteral("Error: sender not found!"));
        return;
    }
    if (m == QLatin1String("removeTrack")) {
        // The outcome of the removal is passed on as a value, so a removal that returns false is
        // still a successful call.
        result.success(QVariantMap{{QStringLiteral("result"), pc->removeTrack(senderId)}});
        return;
    }
    // A value the engine cannot honour is refused, never reported as applied.
    QString error;
    if (pc->setSenderParameters(senderId, args.value(QStringLiteral("parameters")).toMap(), &error))
        result.success(QVariantMap{{QStringLiteral("result"), true}});
    else
        result.error(nameCodeOf(m), error);
}

void MediaBridgePlugin::setCodecPreferences(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    const QString code = QStringLiteral("transceiverSetCodecPreferencesFailed");
    if (!pc) {
        result.error(code, QStringLiteral("Error: peerConnection not found!"));
        return;
    }
    QString error;
    // Each outcome answers the call exactly once. A refusal has its own error code, which sets it
    // apart from a connection or transceiver that was not found.
    switch (pc->setCodecPreferences(args.value(QStringLiteral("transceiverId")).toString(),
                                    args.value(QStringLiteral("codecs")).toList(), &error)) {
        case PeerConnection::CodecPreferenceResult::Applied:
            result.success();
            break;
        case PeerConnection::CodecPreferenceResult::NoTransceiver:
            result.error(code, QStringLiteral("Error: transcevier not found!"));
            break;
        case PeerConnection::CodecPreferenceResult::Refused:
            result.error(QStringLiteral("SetCodecPreferencesError"), error);
            break;
    }
}

void MediaBridgePlugin::senderLists(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    if (!pc) {
        result.error(nameCodeOf(m), QStringLiteral("Error: peerConnection not found!"));
        return;
    }
    // The two names are tested and any other method routed here gets the transceivers.
    if (m == QLatin1String("getSenders"))
        result.success(QVariantMap{{QStringLiteral("senders"), pc->senderMaps()}});
    else if (m == QLatin1String("getReceivers"))
        result.success(QVariantMap{{QStringLiteral("receivers"), pc->receiverMaps()}});
    else
        result.success(QVariantMap{{QStringLiteral("transceivers"), pc->transceiverMaps()}});
}

// Checks the request in full before a recorder is made. The types come first, then the path, id
// and track together, and last that no other recording is running.
void MediaBridgePlugin::startRecordToFile(const MethodCall& call, const MethodResult& result) {
    const QString input = QStringLiteral("RECORDING_INPUT");
    if (call.arguments.typeId() != QMetaType::QVariantMap) {
        result.error(input, QStringLiteral("Expected a recording object."));
        return;
    }
    const QVariantMap args = call.arguments.toMap();
    const QVariant pathValue = args.value(QStringLiteral("path"));
    const QVariant trackValue = args.value(QStringLiteral("videoTrackId"));
    if (pathValue.typeId() != QMetaType::QString || trackValue.typeId() != QMetaType::QString) {
        result.error(input, QStringLiteral("Expected a recording path and video track."));
        return;
    }
    TrackPtr track =
        findTrack(trackValue.toString(), args.value(QStringLiteral("peerConnectionId")).toString());
    // Links resolved on both sides, so a link cannot lead the file out of the temporary folder.
    const QFileInfo requested(pathValue.toString());
    // The folder is resolved and not the file, because canonicalFilePath() is empty for a path
    // that does not exist and the file must be new. An empty folder therefore means that the
    // folder is missing.
    const QString folder = QFileInfo(requested.absolutePath()).canonicalFilePath();
    const QString resolved = folder.isEmpty() ? QString() : folder + u'/' + requested.fileName();
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    const QVariant recorderId = args.value(QStringLiteral("recorderId"));
    // Only real numbers pass. Text that is no number would convert to 0 below and be filed under
    // that id.
    const bool numeric = recorderId.typeId() == QMetaType::Int ||
                         recorderId.typeId() == QMetaType::LongLong ||
                         recorderId.typeId() == QMetaType::Double;
    // The slash after the temporary folder matters: with /tmp, a path under /tmp2 would otherwise
    // match. /tmp/kelvo-recording-1/session.mp4 passes if its folder exists and the file does not.
    // A link that points nowhere counts as not existing in Qt, hence the separate test for links.
    const bool ok = !resolved.isEmpty() && !temp.isEmpty() && resolved.startsWith(temp + u'/') &&
                    requested.fileName() == QLatin1String("session.mp4") &&
                    QFileInfo(folder).fileName().startsWith(QLatin1String("kelvo-recording-")) &&
                    numeric && track && track->kind() == QLatin1String("video") &&
                    track->readyState() == QLatin1String("live") && !QFileInfo::exists(resolved) &&
                    !QFileInfo(resolved).isSymLink();
    if (!ok) {
        result.error(
            input, QStringLiteral("Choose an active screen track and a new owned recording file."));
        return;
    }
    // One recording at a time. Recorders that are still finishing their file have left this table
    // and do not block a new one.
    if (!recorders_.empty()) {
        result.error(QStringLiteral("RECORDING_BUSY"),
                     QStringLiteral("Finish the current local recording first."));
        return;
    }
    recorders_[recorderId.toLongLong()] =
        std::make_unique<LocalRecorder>(track, resolved, clock_, this);
    result.success();
}

// Reads the constraints on the calling thread, starts the capture on the desktop-sources queue and
// answers from the main thread. Errors in the constraints are answered at once; whatever depends
// on the display is answered later.
void MediaBridgePlugin::getDisplayMedia(const QVariant& constraints, const MethodResult& result) {
    const QString code = nameCodeOf(QStringLiteral("getDisplayMedia"));
    const QVariant video = constraints.toMap().value(QStringLiteral("video"));
    int fps = 30;
    std::optional<QString> sourceId;  // none: the main display
    if (video.typeId() == QMetaType::Bool && video.toBool()) {
        // the main display at 30 frames per second
    } else if (video.typeId() == QMetaType::QVariantMap) {
        const QVariantMap v = video.toMap();
        const QVariant mandatory = v.value(QStringLiteral("mandatory"));
        if (mandatory.typeId() == QMetaType::QVariantMap) {
            // Text is turned down explicitly, as canConvert would accept it: a frameRate of "15"
            // leaves the rate at 30, while the number 15 sets it.
            const QVariant rate = mandatory.toMap().value(QStringLiteral("frameRate"));
            if (rate.canConvert<double>() && rate.typeId() != QMetaType::QString &&
                rate.isValid() && !rate.isNull())
                fps = static_cast<int>(rate.toDouble());
        }
        if (v.contains(QStringLiteral("deviceId"))) {
            const QVariant device = v.value(QStringLiteral("deviceId"));
            // A device id that is not a {"exact": id} map names no source we could check, so
            // it fails instead of sharing a screen nobody chose.
            if (device.typeId() == QMetaType::QVariantMap &&
                !device.toMap().contains(QStringLiteral("exact"))) {
                result.error(code, QStringLiteral("No deviceId.exact found"));
                return;
            }
            if (device.typeId() != QMetaType::QVariantMap) {
                result.error(code,
                             kNoSource + (device.typeId() == QMetaType::QString ? device.toString()
                                                                                : QString()));
                return;
            }
            // From here on a source was named, and the lookup below never falls back to the main
            // display.
            sourceId = device.toMap().value(QStringLiteral("exact")).toString();
        }
    } else {
        // Reached when video is false, missing or of another type.
        result.error(code, kNoSource);
        return;
    }
    // Keeps the rate between 1 and 60: 0 becomes 1 and 120 becomes 60. The cast above has already
    // cut fractions, so 29.97 arrives as 29.
    fps = std::clamp(fps, 1, 60);
    // The pointer setting belongs to the capturer, not the caller: a share always shows where the
    // host points, whatever "cursor" the constraints name.
    const bool showCursor = true;

    const QString trackId = randomUuid(true);
    // The capture delivers through the track's processing adapter; it holds the adapter only
    // weakly, the track owns it.
    auto processing =
        std::make_shared<VideoProcessingAdapter>(std::make_shared<VideoFrameSource>());
    auto track = std::make_shared<LocalVideoTrack>(trackId, processing);
    const std::weak_ptr<VideoProcessingAdapter> delivery = processing;
    const QByteArray display = display_name_.isEmpty() ? defaultDisplayName() : display_name_;
    DesktopSources* listed_sources = desktop_sources_.get();
    // Shared with the capture, so switching the track on or off reaches it without a call between
    // threads.
    std::shared_ptr<std::atomic<bool>> enabled = track->enabledFlag();
    RelayPtr relay = relay_;
    // The lookup and the start run on the desktop-sources queue: after any listing sent before,
    // and off the main thread. The reply comes only once the capture runs.
    desktop_sources_->run([=, this] {
        QString error;
        QRect region;
        qulonglong window = 0;
        QString type = QStringLiteral("screen");
        const auto monitors = listMonitors(display);
        // No value means the display could not be read at all; an empty list is the separate case
        // of a display without a screen.
        if (!monitors) {
            error = QStringLiteral("Error: the display is not reachable");
        } else if (!sourceId) {
            if (auto main = mainMonitor(*monitors))
                region = main->geometry;
            else
                error = QStringLiteral("Error: the display has no screen");
        } else {
            // A named source has to be known from the desktop-sources list. That entry supplies
            // the type, while the position is read afresh from the display.
            const std::optional<DesktopSources::Source> listed = listed_sources->find(*sourceId);
            if (!listed) {
                error = kNoSource + *sourceId;
            } else if (listed->type == QLatin1String("screen")) {
                // The screen must still be there: never another one in its place.
                for (const XMonitor& mon : *monitors)
                    if (mon.id == *sourceId)
                        region = mon.geometry;
                // The region is empty unless a monitor matched, so it doubles as the "not found"
                // mark.
                if (region.isEmpty())
                    error = kNoSource + *sourceId;
            } else {
                type = QStringLiteral("window");
                // Windows use a flag of their own instead of the region, so a window with an empty
                // geometry is not mistaken for a missing one.
                bool present = false;
                for (const XTopLevelWindow& w : listTopLevelWindows(display))
                    if (w.id == *sourceId) {
                        present = true;
                        region = w.geometry;
                    }
                if (!present)
                    error = kNoSource + *sourceId;
                // The id is the window's number written as text. `window` stays 0 for a screen,
                // and then the region alone says what to capture.
                window = sourceId->toULongLong();
            }
        }
        std::shared_ptr<DisplayCapture> capture;
        if (error.isEmpty()) {
            capture = std::make_shared<DisplayCapture>();
            QString why;
            if (!capture->start(display, region, fps, showCursor, delivery, enabled, &why,
                                window)) {
                error = QStringLiteral("Error: ") + why;
                // Released on this thread, so the posted closure carries no capture when there is
                // an error.
                capture.reset();
            }
        }
        // Mutable so that the capture can be moved into the track; captured values are const
        // otherwise. The tables are changed only in here, on the main thread.
        relay->post([this, result, code, error, capture, track, fps, type,
                     source = sourceId.value_or(QString())]() mutable {
            if (!error.isEmpty()) {
                // The track was never entered in a table, so ending it is all the cleaning up
                // there is.
                track->end();
                result.error(code, error);
                return;
            }
            log(QStringLiteral("start desktop capture: sourceId: %1, type: %2, fps: %3")
                    .arg(source, type)
                    .arg(fps));
            // The track owns the capture before it becomes visible in the tables, so a dispose
            // that follows finds something to stop.
            track->setCapture(std::move(capture));
            const QString streamId = randomUuid(true);
            local_tracks_[track->id()] = track;
            local_streams_[streamId] = LocalStream{streamId, {track->id()}};
            result.success(
                QVariantMap{{QStringLiteral("streamId"), streamId},
                            {QStringLiteral("audioTracks"), QVariantList{}},
                            {QStringLiteral("videoTracks"), QVariantList{track->toMap()}}});
        });
    });
}

// Saves one frame of a video track to a file. Two things race for the answer, the first frame and
// a timeout, and the `taken` flag lets exactly one of them win. Both end in finishFrameGrab.
void MediaBridgePlugin::captureFrame(const QVariantMap& args, const MethodResult& result) {
    TrackPtr track = findTrack(args.value(QStringLiteral("trackId")).toString(),
                               args.value(QStringLiteral("peerConnectionId")).toString());
    if (!track) {
        result.error(QStringLiteral("Track is nil"));
        return;
    }
    if (track->kind() != QLatin1String("video")) {
        result.error(QStringLiteral("Track is class of ") + QStringLiteral("AudioTrack"));
        return;
    }
    const QString path = args.value(QStringLiteral("path")).toString();
    const quint64 id = next_grab_++;
    // Keeps the frame source itself, so the sink can be removed later even if the track has been
    // disposed by then.
    auto grab = std::make_unique<FrameGrab>(FrameGrab{result, track->frames(), 0, {}});
    auto taken = std::make_shared<std::atomic<bool>>(false);
    RelayPtr relay = relay_;
    // The first frame is encoded and written on the track's streaming thread; only the answer
    // goes to the main thread. Later frames are ignored.
    grab->sinkId = track->frames()->addSink([taken, relay, path, id, this](const VideoFrame& f) {
        // exchange() returns the old value, so only the first caller sees false. Once a frame has
        // won, the timeout does nothing, however long the writing takes.
        if (taken->exchange(true))
            return;
        const QImage image = f.toImage();
        const QFileInfo info(path);
        // Creates missing parent folders, since the writer does not.
        QDir().mkpath(info.absolutePath());
        // Only the lower-case suffix "jpg" selects JPEG; any other name is written as PNG.
        const bool jpeg = info.suffix() == QLatin1String("jpg");
        QImageWriter writer(path, jpeg ? "jpeg" : "png");
        writer.setQuality(100);
        // A frame that could not be turned into an image is not written, and counts as a failure
        // like a failed write.
        const bool ok = !image.isNull() && writer.write(image);
        if (!ok)
            qWarning("[CaptureFrame] Failed to write file - imageData=%s, path=%s",
                     image.isNull() ? "nil" : "not nil", qPrintable(path));
        // The post is queued, so even a frame that arrives while captureFrame is still running is
        // answered after the grab has been stored in the table.
        relay->post([this, id, ok] {
            finishFrameGrab(id, ok, QStringLiteral("Failed to write image data to file"));
        });
    });
    // A track that delivers nothing fails the call instead of leaving App waiting.
    grab->timeout = clock_.singleShot(capture_frame_timeout_ms_, [this, id, taken] {
        if (taken->exchange(true))
            return;
        finishFrameGrab(id, false, QStringLiteral("No video frame arrived in time"));
    });
    grabs_[id] = std::move(grab);
}

// Ends a grab and answers its call. An id that is no longer in the table is ignored, so a grab
// cannot be answered twice.
void MediaBridgePlugin::finishFrameGrab(quint64 id, bool ok, const QString& why) {
    auto it = grabs_.find(id);
    if (it == grabs_.end())
        return;
    // Taken out of the table but kept alive to the end of the function, because the sink, the
    // timer and the result are still needed. The sink is removed here and not from within its own
    // callback.
    std::unique_ptr<FrameGrab> grab = std::move(it->second);
    grabs_.erase(it);
    grab->frames->removeSink(grab->sinkId);
    grab->timeout.cancel();
    if (ok)
        grab->result.success();
    else
        grab->result.error(QStringLiteral("CaptureFrameFailed"), why);
}

}  // namespace kelvo::native
