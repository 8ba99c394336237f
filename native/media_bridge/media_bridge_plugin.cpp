/*
 * Serves App's media calls over a method channel by turning each call into work on peer
 * connections, tracks, data channels and the GStreamer engine, then answering through a result
 * object. Connections live in a map under a generated id that App sends back with later calls, and
 * the handlers find them there before acting. News travels the other way as global events, which
 * go out only while App listens. Callbacks from device watching and engine logging pass through a
 * relay, which the destructor detaches before it tears down the members they use.
 */
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/variant_kinds.h"

#include <gst/gst.h>

#include <QDebug>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "native/media_bridge/capture/desktop_sources.h"
#include "native/media_bridge/capture/device_watch.h"
#include "native/media_bridge/capture/local_media.h"
#include "native/media_bridge/crypto/cryptor_methods.h"
#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/output/local_recorder.h"
#include "native/media_bridge/output/platform_view.h"
#include "native/media_bridge/output/video_renderer.h"
#include "native/media_bridge/peer/data_channel.h"
#include "native/media_bridge/peer/peer_connection.h"
#include "native/media_bridge/peer/rtc_configuration.h"
#include "native/media_bridge/peer/rtp_parameters.h"
#include "native/media_bridge/peer/stats_mapper.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// Builds the error code of most handlers: "addTransceiver" becomes "addTransceiverFailed".
QString nameCode(const QString& method) {
    return method + QStringLiteral("Failed");
}
// The microphone mute calls use this spelling with a space, as in "setMicrophoneMuted failed". The
// two forms are distinct codes to a caller that compares them, so they can't be swapped.
QString spacedCode(const QString& method) {
    return method + QStringLiteral(" failed");
}

const QString kPcNotFound = QStringLiteral("Error: peerConnection not found!");

// The engine log reaches App as "onLogData" events. GStreamer logs on any thread and calls its
// log functions without a lock, and removing one frees its entry while another thread may still
// be inside it. So one function is added once and never removed; it finds the live taps in a
// registry under a mutex, and a plug-in leaves the registry when it goes. The registry is never
// destroyed: engine threads can still log while the process exits.
struct LogTap {
    // Shared ownership keeps the relay alive for a log line that has already picked this tap while
    // the plug-in leaves the registry.
    RelayPtr relay;
    // Not owned. It is dereferenced only inside a posted task, which a detached relay drops.
    MediaBridgePlugin* owner;
    GstDebugLevel threshold = GST_LEVEL_NONE;
};

// The mutex guards the map and function_added. The widest threshold is atomic as well, so that the
// log function can turn a line away without taking the lock.
struct LogTaps {
    std::mutex mutex;
    std::map<MediaBridgePlugin*, LogTap> taps;
    // The most verbose threshold among the taps, or GST_LEVEL_NONE when nobody wants lines. Only
    // applyEngineThresholds writes it.
    std::atomic<int> widest{GST_LEVEL_NONE};
    bool function_added = false;
};

// A function-local static is initialised once even when several threads arrive together. The
// object is held by pointer, so no destructor runs for it at exit.
LogTaps& logTaps() {
    static auto* taps = new LogTaps;
    return *taps;
}

// Maps the numbers from str2LogSeverity to GStreamer levels. The two scales run in opposite
// directions: severity 0 is the most talkative here, while in GStreamer a higher level means more
// detail, with ERROR at 1 and LOG at 6. Severity 4 and other values turn logging off.
GstDebugLevel gstLevel(int severity) {
    switch (severity) {
        case 0:
            return GST_LEVEL_LOG;
        case 1:
            return GST_LEVEL_INFO;
        case 2:
            return GST_LEVEL_WARNING;
        case 3:
            return GST_LEVEL_ERROR;
        default:
            return GST_LEVEL_NONE;
    }
}

// Runs on whichever thread logged. It filters, copies the interested plug-ins out under the lock,
// formats the line once and posts it to each of them.
void engineLogLine(GstDebugCategory* category, GstDebugLevel level, const gchar*,
                   const gchar* function, gint line, GObject*, GstDebugMessage* message,
                   gpointer) {
    LogTaps& registry = logTaps();
    const int widest = registry.widest.load();
    // GStreamer calls this for every line that passes a category's own threshold, including
    // categories this code never touched, so the common case has to end here without locking.
    if (widest == GST_LEVEL_NONE || level > widest)
        return;
    // Posting happens from this copy after the mutex is released, so the relay never runs code
    // under the registry lock. Each entry holds its own reference to the relay.
    std::vector<std::pair<RelayPtr, MediaBridgePlugin*>> targets;
    {
        std::lock_guard lock(registry.mutex);
        // Each tap is checked again, because the categories log at the widest level. With taps at
        // WARNING (2) and INFO (4), a line at INFO passes the check above but reaches only the
        // second plug-in.
        for (const auto& [owner, tap] : registry.taps)
            if (tap.threshold != GST_LEVEL_NONE && level <= tap.threshold)
                targets.emplace_back(tap.relay, owner);
    }
    if (targets.empty())
        return;
    // The text is built here, on the logging thread, because the category and message pointers
    // belong to GStreamer and the message can't be used after this call returns.
    const QString text = QStringLiteral("(%1) %2:%3 %4")
                             .arg(QString::fromUtf8(gst_debug_category_get_name(category)),
                                  QString::fromUtf8(function))
                             .arg(line)
                             .arg(QString::fromUtf8(gst_debug_message_get(message)));
    // A detached relay drops the post, so a plug-in that went meanwhile is never reached.
    for (const auto& [relay, owner] : targets)
        relay->post([o = owner, text] {
            o->postGlobalEvent({{QStringLiteral("event"), QStringLiteral("onLogData")},
                                {QStringLiteral("data"), text}});
        });
}

// The engine's own categories log at the widest level any live plug-in asked for; the rest of
// GStreamer is untouched, and once nobody asks the categories go back to their defaults.
// Called with the registry's mutex held.
void applyEngineThresholds(LogTaps& registry) {
    // Takes the maximum because higher GStreamer levels are more verbose: taps at ERROR (1) and
    // INFO (4) give 4, and engineLogLine then holds the first tap to errors.
    int widest = GST_LEVEL_NONE;
    for (const auto& [owner, tap] : registry.taps)
        if (tap.threshold != GST_LEVEL_NONE)
            widest = std::max<int>(widest, tap.threshold);
    registry.widest.store(widest);
    // Thresholds are set by name pattern, which GStreamer also applies to categories registered
    // later, so it doesn't matter whether the plug-ins behind these names are loaded yet.
    for (const char* pattern : {"webrtc*", "dtls*", "sctp*", "nice*"}) {
        if (widest != GST_LEVEL_NONE)
            gst_debug_set_threshold_for_name(pattern, static_cast<GstDebugLevel>(widest));
        else
            gst_debug_unset_threshold_for_name(pattern);
    }
}

// Answers a capability query for "audio" or "video". Any other kind gets the same map with an
// empty codec list rather than an error, and the other two lists are empty for every kind.
QVariantMap capabilities(const QString& kind) {
    QVariantList codecs;
    if (kind == QLatin1String("video") || kind == QLatin1String("audio"))
        codecs = rtp::raiseH264Level(PeerConnection::codecCapabilities(kind));
    return {{QStringLiteral("codecs"), codecs},
            {QStringLiteral("headerExtensions"), QVariantList{}},
            {QStringLiteral("fecMechanisms"), QVariantList{}}};
}

}  // namespace

// Wires the channels to the plug-in and starts the helpers. The relay and local media exist before
// the body runs, since the callbacks set up here capture or use them.
MediaBridgePlugin::MediaBridgePlugin(BinaryMessenger* messenger, QObject* parent, Clock* clock)
    : QObject(parent),
      messenger_(messenger),
      clock_(clock ? *clock : Clock::system()),
      channel_(messenger, QString::fromLatin1(kMediaBridgeMethodChannel)),
      global_events_(std::make_shared<EventEmitter>(false)),
      relay_(std::make_shared<MainThreadRelay>(this)),
      local_media_(std::make_unique<LocalMedia>(*this)) {
    event_channel_.emplace(messenger, QString::fromLatin1(kMediaBridgeEventChannel));
    event_channel_->setStreamHandler(global_events_);
    // Device watching starts with the first listener, not at construction. A later listen finds
    // the watch in place and returns, so there is never a second one.
    global_events_->onListened = [this] {
        if (device_watch_)
            return;
        device_watch_ = std::make_unique<DeviceWatch>();
        // The callback holds its own reference to the relay and does its work in a posted task,
        // because log and the emitter are used without a lock.
        RelayPtr relay = relay_;
        device_watch_->start([relay, this] {
            relay->post([this] {
                log(QStringLiteral("audioDeviceModule did update devices"));
                // Only while App listens; never queued.
                if (global_events_->hasListener())
                    global_events_->post(
                        QVariantMap{{QStringLiteral("event"), QStringLiteral("onDeviceChange")}});
            });
        });
    };
    channel_.setMethodCallHandler(
        [this](const MethodCall& call, MethodResult result) { handle(call, result); });
    // The desktop sources get no pointer to the plug-in's members, only a way to post an event and
    // a way to ask whether anybody listens.
    desktop_sources_ = std::make_unique<DesktopSources>(
        relay_, [this](const QVariantMap& e) { postGlobalEvent(e); },
        [this] { return global_events_->hasListener(); });
    view_factories_[QString::fromLatin1(kPlatformViewType)] =
        std::make_unique<VideoPlatformViewFactory>(messenger);
    cryptors_ = std::make_unique<CryptorMethods>(*this, messenger);
    // The first DTLS certificate costs up to a second; make it while the window starts.
    prewarmDtlsCertificate();
}

// The order matters. New calls are cut off first, then the relay is detached so that tasks already
// posted can't reach members being destroyed. Producers and consumers of media go next, and
// connections are closed after them.
MediaBridgePlugin::~MediaBridgePlugin() {
    channel_.setMethodCallHandler({});
    relay_->detach();
    device_watch_.reset();
    desktop_sources_.reset();
    local_media_.reset();
    // Each grab registered a sink on a frame source that may outlive the plug-in, so the sink is
    // taken off by its id.
    for (auto& [id, grab] : grabs_)
        grab->frames->removeSink(grab->sinkId);
    renderers_.clear();
    recorders_.clear();
    finishing_recorders_.clear();
    // Only a plug-in that called initLoggerCallback has a registry entry. Recomputing the
    // thresholds after the erase lowers the engine's log level if this plug-in was the one asking
    // for the most.
    if (logger_installed_) {
        LogTaps& registry = logTaps();
        std::lock_guard lock(registry.mutex);
        registry.taps.erase(this);
        applyEngineThresholds(registry);
    }
    // Every connection is closed while all of them still exist, and only then are they destroyed.
    for (auto& [id, pc] : peer_connections_)
        pc->close();
    peer_connections_.clear();
    if (event_channel_)
        event_channel_->setStreamHandler(nullptr);
}

// The access object is shared with the caller and replaces the one local media held before.
void MediaBridgePlugin::setMediaAccess(std::shared_ptr<MediaAccess> access) {
    local_media_->access = std::move(access);
}

void MediaBridgePlugin::setMediaDevices(std::shared_ptr<MediaDevices> devices) {
    local_media_->devices = std::move(devices);
}

QString MediaBridgePlugin::selectedAudioInput() const {
    return local_media_->audioInputId;
}

QString MediaBridgePlugin::selectedAudioOutput() const {
    return local_media_->audioOutputId;
}

// The match is exact and case-sensitive. Any other text, "none" included, gives 4, which gstLevel
// turns into no logging.
int MediaBridgePlugin::str2LogSeverity(const QString& text) {
    if (text == QLatin1String("verbose"))
        return 0;
    if (text == QLatin1String("info"))
        return 1;
    if (text == QLatin1String("warning"))
        return 2;
    if (text == QLatin1String("error"))
        return 3;
    return 4;
}

// Returns a borrowed pointer that the plug-in keeps owning, or null for a type that was never
// registered.
VideoPlatformViewFactory* MediaBridgePlugin::platformViewFactory(const QString& viewType) const {
    auto it = view_factories_.find(viewType);
    return it == view_factories_.end() ? nullptr : it->second.get();
}

// Returns a borrowed pointer, or null for an unknown id. It is valid until peerConnectionDispose
// erases the entry or the plug-in goes, so don't keep it across calls.
PeerConnection* MediaBridgePlugin::peerConnection(const QString& id) const {
    auto it = peer_connections_.find(id);
    return it == peer_connections_.end() ? nullptr : it->second.get();
}

// Keeps the newest 200 lines: the 201st append drops the oldest. The list has no lock, so code on
// other threads must come through the relay, as the device watch does.
void MediaBridgePlugin::log(const QString& line) {
    bridge_log_.append(line);
    if (bridge_log_.size() > 200)
        bridge_log_.removeFirst();
    qDebug().noquote() << "media bridge:" << line;
}

// Without a listener the event is dropped and only a log line remains. Callers that don't want
// that line check hasListener themselves first.
void MediaBridgePlugin::postGlobalEvent(const QVariantMap& event) {
    if (!global_events_->hasListener()) {
        log(QStringLiteral("postEvent: sink is nil, skipping event dispatch"));
        return;
    }
    global_events_->post(event);
}

// May be called again to change the level: the process-wide log function is added once, and this
// plug-in's existing entry only gets a new threshold. GStreamer is brought up before the lock is
// taken, because engineLogLine locks the same mutex and std::mutex can't be taken twice by one
// thread.
void MediaBridgePlugin::initLoggerCallback(int severity) {
    ensureGstreamer();
    LogTaps& registry = logTaps();
    std::lock_guard lock(registry.mutex);
    if (!registry.function_added) {
        registry.function_added = true;
        gst_debug_add_log_function(engineLogLine, nullptr, nullptr);
    }
    logger_installed_ = true;
    log_severity_ = severity;
    // An existing entry is left as it is by try_emplace, so the relay and owner are set on the
    // first call and only the threshold changes later.
    LogTap& tap = registry.taps.try_emplace(this, LogTap{relay_, this}).first->second;
    tap.threshold = gstLevel(severity);
    applyEngineThresholds(registry);
}

// The log severity applies on every call. Everything below the engine_created_ check is taken from
// the first call only, so later options have no effect on WARP, playout delay or the network mask.
void MediaBridgePlugin::initialize(const QVariantMap& options) {
    const QVariant severityValue = options.value(QStringLiteral("logSeverity"));
    // A value that isn't text counts as "none", which switches this plug-in's log lines off.
    const int severity =
        str2LogSeverity(severityValue.typeId() == QMetaType::QString ? severityValue.toString()
                                                                     : QStringLiteral("none"));
    initLoggerCallback(severity);
    if (engine_created_)
        return;
    // A missing key or a value that isNumber rejects reads as false, and a number counts as true
    // unless it is zero.
    auto flag = [&](const char* key) {
        const QVariant v = options.value(QLatin1String(key));
        return isNumber(v) && v.toDouble() != 0.0;
    };
    // Only a real bool is accepted here. Anything else leaves the current setting alone instead of
    // resetting it to false.
    if (options.value(QStringLiteral("bypassVoiceProcessing")).typeId() == QMetaType::Bool)
        bypass_voice_processing_ = options.value(QStringLiteral("bypassVoiceProcessing")).toBool();
    enable_warp_ = flag("enableWARP");
    zero_playout_delay_ = flag("zeroPlayoutDelay");
    static const QStringList known = {"adapterTypeEthernet", "adapterTypeWifi",
                                      "adapterTypeCellular", "adapterTypeVpn",
                                      "adapterTypeLoopback"};
    // Builds a list of known adapter types without duplicates. "adapterTypeAny" is expanded and
    // never stored itself: "adapterTypeWifi" followed by "adapterTypeAny" gives wifi, ethernet,
    // cellular, vpn, loopback. Unknown names are skipped.
    network_ignore_mask_.clear();
    for (const QVariant& v : options.value(QStringLiteral("networkIgnoreMask")).toList()) {
        const QString t = v.toString();
        if (t == QLatin1String("adapterTypeAny")) {
            for (const QString& k : known)
                if (!network_ignore_mask_.contains(k))
                    network_ignore_mask_.append(k);
        } else if (known.contains(t) && !network_ignore_mask_.contains(t)) {
            network_ignore_mask_.append(t);
        }
    }
    ensureGstreamer();
    prewarmDtlsCertificate();
    // A missing element is logged and doesn't stop initialization. The caller learns of an
    // unusable engine later, when createPeerConnection finds the new connection invalid.
    QString missing;
    if (!webrtcElementsAvailable(&missing))
        log(QStringLiteral("the WebRTC engine lacks the element ") + missing);
    // Set last, and from here on initialize does nothing but update the log severity.
    engine_created_ = true;
    ++engine_creations_;
}

// On a miss this has already sent the error, so the caller must return on null without answering
// again. Handlers that want another answer for an unknown id call peerConnection directly.
PeerConnection* MediaBridgePlugin::lookup(const QVariantMap& args, const QString& method,
                                          const MethodResult& result) const {
    PeerConnection* pc = peerConnection(args.value(QStringLiteral("peerConnectionId")).toString());
    if (!pc)
        result.error(nameCode(method), kPcNotFound);
    return pc;
}

void MediaBridgePlugin::initializeCall(const Call& in, const MethodResult& result) {
    // The macro supplies the locals the handlers use without declaring them: args for the
    // arguments, m for the method name and pcId for the connection id.
    KELVO_CALL_LOCALS(in);
    initialize(args.value(QStringLiteral("options")).toMap());
    result.success(QString());
}

void MediaBridgePlugin::createPeerConnection(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    // A call before "initialize" still gets an engine: App never sends one, and refusing
    // would leave such a caller without a connection for no gain.
    if (!engine_created_)
        initialize({});
    // The conversion collects remarks about the configuration here, and they go to the bridge log
    // rather than to the caller.
    QStringList notes;
    EngineConfiguration config =
        toEngineConfiguration(args.value(QStringLiteral("configuration")), enable_warp_, &notes);
    for (const QString& n : notes)
        log(n);
    const QString id = randomUuid(true);
    auto pc = std::make_unique<PeerConnection>(id, std::move(config), messenger_, clock_, this);
    // The connection gets a function, not the id, so it sees the output selected at the time it
    // asks, even if that changed after creation.
    pc->setAudioOutput([this] { return selectedAudioOutput(); });
    pc->setLogger([this](const QString& line) { log(line); });
    // An invalid connection was not yet registered, so returning destroys it and leaves no id
    // behind.
    if (!pc->isValid()) {
        result.error(nameCode(m), QStringLiteral("Error: the WebRTC engine is not available!"));
        return;
    }
    // The map owns the connection, while registration_order_ records the order of creation that
    // the map doesn't keep. Both must change together, as they do in peerConnectionDispose.
    peer_connections_.emplace(id, std::move(pc));
    registration_order_.append(id);
    result.success(QVariantMap{{QStringLiteral("peerConnectionId"), id}});
}

void MediaBridgePlugin::requestCapturePermission(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    // X11 grants screen capture to every client; answered on the next turn like the system's.
    QMetaObject::invokeMethod(
        this, [result] { result.success(true); }, Qt::QueuedConnection);
}

// Serves both methods, told apart by the method name. The answer goes out from the callback, which
// holds its own copy of the result object.
void MediaBridgePlugin::createOfferOrAnswer(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    // The engine's failure code starts with a capital, "CreateOfferFailed", while an unknown
    // connection gives "createOfferFailed" from lookup. Callers can tell the two apart only by
    // that letter.
    const QString engineCode = m == QLatin1String("createOffer")
                                   ? QStringLiteral("CreateOfferFailed")
                                   : QStringLiteral("CreateAnswerFailed");
    auto done = [result, engineCode](const EngineResult& r) {
        if (r.ok)
            result.success(r.value);
        else
            result.error(engineCode, QStringLiteral("Error ") + r.error);
    };
    if (m == QLatin1String("createOffer"))
        pc->createOffer(args.value(QStringLiteral("constraints")), done);
    else
        pc->createAnswer(args.value(QStringLiteral("constraints")), done);
}

// Serves addStream and removeStream. An unknown connection and an unknown stream share one error,
// so lookup isn't used here.
void MediaBridgePlugin::addOrRemoveStream(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    const QString streamId = args.value(QStringLiteral("streamId")).toString();
    auto stream = local_streams_.find(streamId);
    if (!pc || stream == local_streams_.end()) {
        result.error(nameCode(m),
                     QStringLiteral("Error: peerConnection or mediaStream not found!"));
        return;
    }
    // A track id that no longer resolves is skipped. The first track the connection refuses ends
    // the call with its error, and tracks added before it stay on their senders.
    if (m == QLatin1String("addStream")) {
        // The stream's tracks, each on its own sender that names the stream.
        for (const QString& tid : stream->second.trackIds) {
            QString error;
            if (TrackPtr t = findTrack(tid, QString()))
                if (pc->addTrack(t, {streamId}, &error).isEmpty()) {
                    result.error(nameCode(m), error);
                    return;
                }
        }
        result.success(QString());
        return;
    }
    // Removal goes by the senders that name the stream, not by the stream's present track list.
    // The stream itself stays in local_streams_.
    for (const QString& senderId : pc->senderIdsOfStream(streamId))
        pc->removeTrack(senderId);
    result.success();
}

// Serves the local and the remote variant. A missing type or sdp becomes an empty string and is
// passed on, so judging it is left to the connection, whose error comes back through the callback.
void MediaBridgePlugin::setDescription(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    const QVariantMap d = args.value(QStringLiteral("description")).toMap();
    const bool local = m == QLatin1String("setLocalDescription");
    const QString engineCode = local ? QStringLiteral("SetLocalDescriptionFailed")
                                     : QStringLiteral("SetRemoteDescriptionFailed");
    auto done = [result, engineCode](const EngineResult& r) {
        if (r.ok)
            result.success();
        else
            result.error(engineCode, QStringLiteral("Error ") + r.error);
    };
    const QString type = d.value(QStringLiteral("type")).toString();
    const QString sdp = d.value(QStringLiteral("sdp")).toString();
    if (local)
        pc->setLocalDescription(type, sdp, done);
    else
        pc->setRemoteDescription(type, sdp, done);
}

void MediaBridgePlugin::sendDtmf(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    if (!lookup(args, m, result))
        return;
    // The engine has no DTMF sender: no tone is ever played, so the caller hears so rather than
    // a success for a tone that never went out.
    result.error(nameCode(m), QStringLiteral("Error: DTMF is not supported on this engine"));
}

void MediaBridgePlugin::addCandidate(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    const QVariantMap c = args.value(QStringLiteral("candidate")).toMap();
    const QVariant index = c.value(QStringLiteral("sdpMLineIndex"));
    // An absent or null index means the first media section, 0.
    const int mline = index.isValid() && !index.isNull() ? static_cast<int>(index.toLongLong()) : 0;
    QString error;
    if (pc->addCandidate(c.value(QStringLiteral("candidate")).toString(), mline, &error))
        result.success();
    else
        result.error(QStringLiteral("AddIceCandidateFailed"), QStringLiteral("Error ") + error);
}

void MediaBridgePlugin::getStats(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    const QVariant track = args.value(QStringLiteral("trackId"));
    const bool text = track.typeId() == QMetaType::QString;
    const QString trackId = text ? track.toString() : QString();
    // Only a track this connection sends or receives has reports; any other id (a local track
    // on no sender, another connection's track, nothing, a value that is not text) fails
    // without details.
    if ((!text && track.isValid() && !track.isNull()) ||
        (!trackId.isEmpty() && !pc->carriesTrack(trackId))) {
        result.error(QStringLiteral("GetStatsFailed"), QStringLiteral("Error "));
        return;
    }
    // Without a track id the caller gets the full report list. With one, the same list is fetched
    // and then narrowed to that track by selectTrackStats.
    pc->getStats([result, trackId](const EngineResult& r) {
        if (!r.ok)
            result.error(QStringLiteral("GetStatsFailed"), QStringLiteral("Error ") + r.error);
        else
            result.success(
                QVariantMap{{QStringLiteral("stats"),
                             trackId.isEmpty() ? r.value.toList()
                                               : selectTrackStats(r.value.toList(), trackId)}});
    });
}

void MediaBridgePlugin::createDataChannel(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    const DataChannelOptions options =
        toDataChannelOptions(args.value(QStringLiteral("dataChannelDict")));
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    QString error;
    const QString label = args.value(QStringLiteral("label")).toString();
    BridgeDataChannel* channel = pc->createDataChannel(label, options, &error);
    if (!channel) {
        result.error(nameCode(m), error);
        return;
    }
    result.success(QVariantMap{{QStringLiteral("label"), label},
                               {QStringLiteral("id"), channel->streamId()},
                               {QStringLiteral("velmoId"), channel->velmoId()}});
}

// Looks the connection up directly, so an unknown connection is treated like an unknown channel
// and answers success.
void MediaBridgePlugin::dataChannelSend(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    BridgeDataChannel* channel =
        pc ? pc->dataChannel(args.value(QStringLiteral("dataChannelId")).toString()) : nullptr;
    if (!channel) {
        // Nothing is registered under the id (closed or never made): nothing to send.
        result.success();
        return;
    }
    QString error;
    // Any type other than exactly "binary", a missing one included, is sent as text.
    const bool binary = args.value(QStringLiteral("type")).toString() == QLatin1String("binary");
    // A refused send (too large, channel not open) is a failure, not a silent success.
    if (channel->send(binary, args.value(QStringLiteral("data")), &error))
        result.success();
    else
        result.error(nameCode(m), QStringLiteral("Error: ") + error);
}

void MediaBridgePlugin::dataChannelGetBufferedAmount(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    BridgeDataChannel* channel =
        pc ? pc->dataChannel(args.value(QStringLiteral("dataChannelId")).toString()) : nullptr;
    // Unlike a send, this query fails for a missing channel, since there is no amount to report. A
    // channel that is still connecting or already closing fails the same way.
    if (!channel || channel->state() != QLatin1String("open")) {
        result.error(nameCode(m), QStringLiteral("Error: dataChannel not found or not opened!"));
        return;
    }
    result.success(QVariantMap{
        {QStringLiteral("bufferedAmount"), static_cast<qint64>(channel->bufferedAmount())}});
}

// Closing succeeds whether or not the connection exists, so a repeated close does no harm.
void MediaBridgePlugin::dataChannelClose(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    if (PeerConnection* pc = peerConnection(pcId))
        pc->closeDataChannel(args.value(QStringLiteral("dataChannelId")).toString());
    result.success();
}

void MediaBridgePlugin::setVolume(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    // Only a number changes the volume; an id that names nothing, or a video track, still
    // answers success as the engine's own call does.
    const QVariant volume = args.value(QStringLiteral("volume"));
    // The types are listed because QVariant would also convert a bool or the text "0.5" to a
    // number, and those must not change the volume.
    const bool number = volume.typeId() == QMetaType::Double || volume.typeId() == QMetaType::Int ||
                        volume.typeId() == QMetaType::LongLong ||
                        volume.typeId() == QMetaType::UInt ||
                        volume.typeId() == QMetaType::ULongLong;
    if (number)
        if (TrackPtr t = findTrack(args.value(QStringLiteral("trackId")).toString(), pcId);
            t && t->kind() == QLatin1String("audio"))
            t->setVolume(volume.toDouble());
    result.success();
}

void MediaBridgePlugin::restartIce(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = peerConnection(pcId);
    if (!pc) {
        // Here the whole message is the error code, with no separate description.
        result.error(QStringLiteral("restartIce: peerConnection is nil"));
        return;
    }
    pc->restartIce();
    result.success();
}

// A closed connection stays in the map, so its id still resolves in later calls. Only
// peerConnectionDispose removes it.
void MediaBridgePlugin::peerConnectionClose(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    if (PeerConnection* pc = peerConnection(pcId))
        pc->close();
    result.success();
}

// Closes, detaches the event channels and then erases, which destroys the connection, so nothing
// may use it afterwards. A second dispose finds no entry and still answers success.
void MediaBridgePlugin::peerConnectionDispose(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    auto it = peer_connections_.find(pcId);
    if (it != peer_connections_.end()) {
        it->second->close();
        it->second->detachEventChannels();
        peer_connections_.erase(it);
        registration_order_.removeAll(pcId);
    }
    result.success();
}

void MediaBridgePlugin::getDescription(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    const auto d = m == QLatin1String("getLocalDescription") ? pc->localDescription()
                                                             : pc->remoteDescription();
    // With no description set yet, the call succeeds without a value rather than failing.
    if (d)
        result.success(d->toMap());
    else
        result.success();
}

void MediaBridgePlugin::setConfiguration(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    QStringList notes;
    // The WARP choice made in initialize is applied again here, so a new configuration can't lose
    // it.
    pc->setConfiguration(
        toEngineConfiguration(args.value(QStringLiteral("configuration")), enable_warp_, &notes));
    for (const QString& n : notes)
        log(n);
    result.success();
}

// Serves the calls that change what a sender carries. The sender is checked first, so a bad sender
// id is reported before a bad track id.
void MediaBridgePlugin::senderTrackOrStreams(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    const QString senderId = args.value(QStringLiteral("rtpSenderId")).toString();
    if (!pc->hasSender(senderId)) {
        result.error(nameCode(m), QStringLiteral("Error: sender not found!"));
        return;
    }
    if (m == QLatin1String("rtpSenderSetStreams")) {
        QStringList ids;
        for (const QVariant& v : args.value(QStringLiteral("streamIds")).toList())
            ids.append(v.toString());
        pc->setSenderStreams(senderId, ids);
        result.success();
        return;
    }
    // An empty id takes the track off the sender.
    const QString trackId = args.value(QStringLiteral("trackId")).toString();
    // Stays null for an empty id, and that null is what tells replaceSenderTrack to clear the
    // sender. An id that is given but not found is an error and leaves the sender unchanged.
    TrackPtr track;
    if (!trackId.isEmpty()) {
        track = findTrack(trackId, QString());
        if (!track) {
            result.error(nameCode(m), QStringLiteral("Error: track not found!"));
            return;
        }
    }
    QString error;
    if (pc->replaceSenderTrack(senderId, track, &error))
        result.success();
    else
        result.error(nameCode(m), error);
}

// Makes a transceiver from a track or from a media type. When both arguments are present the track
// wins and mediaType is ignored.
void MediaBridgePlugin::addTransceiver(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    if (!args.contains(QStringLiteral("trackId")) && !args.contains(QStringLiteral("mediaType"))) {
        result.error(nameCode(m), QStringLiteral("Error: Incomplete parameters!"));
        return;
    }
    const QVariantMap init = args.value(QStringLiteral("transceiverInit")).toMap();
    const QString direction = init.contains(QStringLiteral("direction"))
                                  ? init.value(QStringLiteral("direction")).toString()
                                  : QStringLiteral("sendrecv");
    QVariantMap transceiver;
    if (args.contains(QStringLiteral("trackId"))) {
        QStringList streamIds;
        for (const QVariant& v : init.value(QStringLiteral("streamIds")).toList())
            streamIds.append(v.toString());
        QString error;
        const TrackPtr track =
            findTrack(args.value(QStringLiteral("trackId")).toString(), QString());
        // Adding the track yields only a sender id, so the transceiver is found by searching the
        // connection's transceiver maps for the one with that sender.
        const QString senderId = track ? pc->addTrack(track, streamIds, &error) : QString();
        if (!senderId.isEmpty())
            for (const QVariant& t : pc->transceiverMaps())
                if (t.toMap()
                        .value(QStringLiteral("sender"))
                        .toMap()
                        .value(QStringLiteral("senderId")) == senderId) {
                    transceiver = t.toMap();
                    pc->setTransceiverDirection(transceiver.value(QStringLiteral("mid")).toString(),
                                                direction);
                    // The map was copied before the direction changed, so the copy is corrected to
                    // make the reply show the requested direction.
                    transceiver.insert(QStringLiteral("direction"), direction);
                }
    } else {
        // Any media type other than "video" is treated as audio.
        const QString kind = args.value(QStringLiteral("mediaType")).toString();
        transceiver = pc->addTransceiver(
            kind == QLatin1String("video") ? kind : QStringLiteral("audio"), direction);
    }
    // An empty map stands for every failure above: an unknown track, a track the connection
    // refused, or no transceiver for the new sender.
    if (transceiver.isEmpty()) {
        result.error(nameCode(m), QStringLiteral("Error: can't addTransceiver!"));
        return;
    }
    result.success(transceiver);
}

void MediaBridgePlugin::transceiverCall(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    const QString mid = args.value(QStringLiteral("transceiverId")).toString();
    if (!pc->hasTransceiver(mid)) {
        result.error(nameCode(m), QStringLiteral("Error: transcevier not found!"));
        return;
    }
    if (m == QLatin1String("rtpTransceiverSetDirection")) {
        pc->setTransceiverDirection(mid, args.value(QStringLiteral("direction")).toString());
        result.success();
    } else if (m == QLatin1String("rtpTransceiverGetCurrentDirection")) {
        // The current direction is optional, and when there is none the reply succeeds without a
        // value. The plain direction below always has a result entry.
        if (const auto d = pc->transceiverCurrentDirection(mid))
            result.success(QVariantMap{{QStringLiteral("result"), *d}});
        else
            result.success();
    } else if (m == QLatin1String("rtpTransceiverGetDirection")) {
        result.success(QVariantMap{{QStringLiteral("result"), pc->transceiverDirection(mid)}});
    } else {
        // Reached for any method name not matched above, so a new method routed here needs its own
        // branch or it will stop the transceiver.
        pc->stopTransceiver(mid);
        result.success();
    }
}

void MediaBridgePlugin::rtpCapabilities(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    result.success(capabilities(args.value(QStringLiteral("kind")).toString()));
}

void MediaBridgePlugin::connectionStateCall(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    PeerConnection* pc = lookup(args, m, result);
    if (!pc)
        return;
    // The last branch is the default: a method name that matches none of the three gets the
    // connection state.
    const QString state = m == QLatin1String("getSignalingState")       ? pc->signalingState()
                          : m == QLatin1String("getIceGatheringState")  ? pc->iceGatheringState()
                          : m == QLatin1String("getIceConnectionState") ? pc->iceConnectionState()
                                                                        : pc->connectionState();
    result.success(QVariantMap{{QStringLiteral("state"), state}});
}

void MediaBridgePlugin::setLogSeverity(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    // The value is converted to text first, so a number 1 becomes "1", matches no name and turns
    // logging off rather than selecting info.
    initLoggerCallback(str2LogSeverity(args.value(QStringLiteral("severity")).toString()));
    result.success();
}

void MediaBridgePlugin::deviceModuleNoop(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    result.success();
}

void MediaBridgePlugin::deviceModuleFlag(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    // The answer is a fixed false that doesn't depend on the arguments or on any state.
    result.success(false);
}

void MediaBridgePlugin::getMicrophoneMuteMode(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    result.success(QStringLiteral("unknown"));
}

void MediaBridgePlugin::setMicrophoneMuteMode(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    const QString mode = args.value(QStringLiteral("mode")).toString();
    // The mode is checked against the three accepted names and then not stored, so
    // getMicrophoneMuteMode keeps answering "unknown" afterwards.
    if (mode != QLatin1String("voiceProcessing") && mode != QLatin1String("restartEngine") &&
        mode != QLatin1String("inputMixer")) {
        result.error(spacedCode(m), QStringLiteral("Error: invalid mute mode: ") + mode);
        return;
    }
    result.success();
}

void MediaBridgePlugin::setMicrophoneMuted(const Call& in, const MethodResult& result) {
    KELVO_CALL_LOCALS(in);
    // Only the presence and type of the value are checked. The value itself isn't read, and
    // success doesn't mean that a capture track changed.
    if (!isNumber(args.value(QStringLiteral("muted")))) {
        result.error(spacedCode(m), QStringLiteral("Error: muted is required"));
        return;
    }
    result.success();
}

}  // namespace kelvo::native
