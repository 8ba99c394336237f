/*
 * Represents native media tracks and streams as C++ objects and turns operations on them into
 * native method calls. The capture functions send constraints, check the answer and build a stream
 * with its tracks from it. The objects hold ids and the last known state only: destroying one
 * releases nothing natively, which takes an explicit stop() or dispose(). A track keeps the
 * connection id it was built with and sends it along when it is enabled, disabled or asked for a
 * frame.
 */
#include "app/media_bridge/media_stream_native.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/media_bridge/web_rtc.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

// Owner tag and connection id of streams captured on this device; their tracks send it back as
// peerConnectionId.
const QString kLocal = QString::fromLatin1("local");

QString text(const QVariantMap& m, const char* key) {
    return m.value(QString::fromLatin1(key)).toString();
}

// A missing list reads as empty, so the stream just has no tracks of that kind.
QList<MediaStreamTrackPtr> tracksOf(const QVariant& list, const QString& peerConnectionId) {
    QList<MediaStreamTrackPtr> out;
    for (const QVariant& v : list.toList())
        out.append(MediaStreamTrackNative::fromMap(v.toMap(), peerConnectionId));
    return out;
}

// A native failure becomes "Unable to <what>: <message>"; anything else passes as it is.
QCoro::Task<QVariant> mappedCall(QString what, QString method, QVariantMap arguments) {
    QVariant answer;
    std::optional<QString> failure;
    try {
        answer = co_await WebRTC::invokeMethod(method, arguments);
    } catch (const PlatformError& e) {
        // With "getUserMedia" and the message "denied" this gives "Unable to getUserMedia:
        // denied". The two-argument arg() fills both places in one pass, so a "%1" inside the
        // message stays as it is.
        failure = QString::fromLatin1("Unable to %1: %2").arg(what, e.message());
    }
    if (failure)
        throw Refusal(*failure);
    co_return answer;
}

}  // namespace

MediaStreamTrackNative::MediaStreamTrackNative(QString id, QString label, QString kind,
                                               bool enabled, QVariantMap settings,
                                               QString peerConnectionId)
    : id_(std::move(id)),
      label_(std::move(label)),
      kind_(std::move(kind)),
      enabled_(enabled),
      settings_(std::move(settings)),
      peer_connection_id_(std::move(peerConnectionId)) {}

// A missing "enabled" reads as false, and missing texts read as empty.
MediaStreamTrackPtr MediaStreamTrackNative::fromMap(const QVariantMap& m,
                                                    const QString& peerConnectionId) {
    return std::make_shared<MediaStreamTrackNative>(
        text(m, "id"), text(m, "label"), text(m, "kind"),
        m.value(QString::fromLatin1("enabled")).toBool(),
        m.value(QString::fromLatin1("settings")).toMap(), peerConnectionId);
}

// The fields change at once, before the native side has answered. If the call fails, enabled()
// still reports the requested value and the failure only shows in the log.
void MediaStreamTrackNative::setEnabled(bool enabled) {
    const QVariantMap arguments{{QString::fromLatin1("trackId"), id_},
                                {QString::fromLatin1("enabled"), enabled},
                                {QString::fromLatin1("peerConnectionId"), peer_connection_id_}};
    // Started now, not awaited: the call is queued on the channel in the order of the changes.
    [](QVariantMap a) -> QCoro::Task<> {
        // The map comes in as a parameter, not a capture: the coroutine keeps its own copy of
        // parameters, while captures would die with the temporary lambda at the end of the
        // statement. Nobody awaits the task, so a failure has to be handled here.
        try {
            const QString method = QString::fromLatin1("mediaStreamTrackSetEnable");
            co_await WebRTC::invokeMethod(method, a);
        } catch (const KelvoException& e) {
            qWarning("mediaStreamTrackSetEnable: %s", qPrintable(e.text()));
        }
    }(arguments);
    enabled_ = enabled;
    // Only audio has a mute state: disabling a microphone track makes muted() true, while for a
    // video track it stays false.
    if (kind_ == QLatin1String("audio"))
        muted_ = !enabled;
}

// Releases the track natively; this object keeps its fields and stays in the lists of any stream
// that holds it.
QCoro::Task<> MediaStreamTrackNative::stop() {
    const QString method = QString::fromLatin1("trackDispose");
    const QVariantMap arguments{{QString::fromLatin1("trackId"), id_}};
    co_await WebRTC::invokeMethod(method, arguments);
}

QCoro::Task<QByteArray> MediaStreamTrackNative::captureFrame() {
    // Owned by the frame: whatever happens below, the folder and its file are removed.
    QTemporaryDir folder(QDir::tempPath() + QString::fromLatin1("/webrtc-frame-XXXXXX"));
    if (!folder.isValid())
        throw Refusal(QString::fromLatin1("captureFrame: no temporary folder: ") +
                      folder.errorString());
    // A fixed file name is enough, since each call has a uniquely named folder to itself and
    // captures running together cannot collide.
    const QString path = folder.path() + QString::fromLatin1("/frame.png");
    const QVariantMap arguments{{QString::fromLatin1("trackId"), id_},
                                {QString::fromLatin1("peerConnectionId"), peer_connection_id_},
                                {QString::fromLatin1("path"), path}};
    const QString method = QString::fromLatin1("captureFrame");
    co_await WebRTC::invokeMethod(method, arguments);
    // The call's own answer is not used; the picture comes from the file, and a file that cannot
    // be opened ends in a Refusal. Being declared after the folder, the file is closed before the
    // folder is deleted, which matters on systems that do not delete open files.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Refusal(QString::fromLatin1("captureFrame: ") + file.errorString());
    co_return file.readAll();
}

MediaStreamNative::MediaStreamNative(QString streamId, QString ownerTag)
    : stream_id_(std::move(streamId)), owner_tag_(std::move(ownerTag)) {}

MediaStreamPtr MediaStreamNative::fromMap(const QVariantMap& m) {
    auto stream = std::make_shared<MediaStreamNative>(text(m, "streamId"), text(m, "ownerTag"));
    // The tag is read back from the stream because the constructor has already taken it over; the
    // tracks need it as their connection id.
    stream->readTracks(m, stream->owner_tag_);
    return stream;
}

// Replaces both lists, so tracks put in earlier with addTrack() are dropped.
void MediaStreamNative::readTracks(const QVariantMap& m, const QString& peerConnectionId) {
    audio_ = tracksOf(m.value(QString::fromLatin1("audioTracks")), peerConnectionId);
    video_ = tracksOf(m.value(QString::fromLatin1("videoTracks")), peerConnectionId);
}

QCoro::Task<> MediaStreamNative::addTrack(MediaStreamTrackPtr track, bool addToNative) {
    // Copied first, because the track pointer is moved into a list before the native call needs
    // the id.
    const QString trackId = track->id();
    // The local list changes before the native call, so a failing call leaves the track listed
    // here. Any kind other than "audio" counts as video.
    if (track->kind() == QLatin1String("audio"))
        audio_.append(std::move(track));
    else
        video_.append(std::move(track));
    if (!addToNative)
        co_return;
    const QString method = QString::fromLatin1("mediaStreamAddTrack");
    const QVariantMap arguments{{QString::fromLatin1("streamId"), stream_id_},
                                {QString::fromLatin1("trackId"), trackId}};
    co_await WebRTC::invokeMethod(method, arguments);
}

// Only the native stream is released: the local track lists stay filled, and no stop() is sent for
// the tracks.
QCoro::Task<> MediaStreamNative::dispose() {
    const QString method = QString::fromLatin1("streamDispose");
    const QVariantMap arguments{{QString::fromLatin1("streamId"), stream_id_}};
    co_await WebRTC::invokeMethod(method, arguments);
}

MediaDeviceNative::MediaDeviceNative() = default;

MediaDeviceNative& MediaDeviceNative::instance() {
    static MediaDeviceNative devices;
    return devices;
}

NavigatorNative& NavigatorNative::instance() {
    static NavigatorNative navigator;
    return navigator;
}

// Works on a copy, so the caller's map is unchanged. {"video": true} becomes {"video": {"cursor":
// "always"}}, a video map that already has a cursor keeps it, and a false or missing video is
// passed on as it is.
QVariantMap MediaDeviceNative::displayConstraints(const QVariantMap& constraints) {
    QVariantMap out = constraints;
    const QVariant video = constraints.value(QString::fromLatin1("video"));
    if (video.typeId() == QMetaType::QVariantMap) {
        QVariantMap v = video.toMap();
        if (!v.contains(QString::fromLatin1("cursor")))
            v.insert(QString::fromLatin1("cursor"), QString::fromLatin1("always"));
        out.insert(QString::fromLatin1("video"), v);
    } else if (video.typeId() == QMetaType::Bool && video.toBool()) {
        out.insert(QString::fromLatin1("video"),
                   QVariantMap{{QString::fromLatin1("cursor"), QString::fromLatin1("always")}});
    }
    return out;
}

QCoro::Task<MediaStreamPtr> MediaDeviceNative::getUserMedia(QVariantMap constraints) {
    const QString method = QString::fromLatin1("getUserMedia");
    const QVariantMap arguments{{QString::fromLatin1("constraints"), constraints}};
    // The name is passed twice, once as the wording for the failure text and once as the method to
    // call.
    const QVariant answer = co_await mappedCall(method, method, arguments);
    if (!answer.isValid() || answer.isNull())
        throw Refusal(QString::fromLatin1("getUserMedia return null, something wrong"));
    const QVariantMap m = answer.toMap();
    // The owner tag is set here and not read from the answer, unlike in fromMap().
    auto stream = std::make_shared<MediaStreamNative>(text(m, "streamId"), kLocal);
    stream->readTracks(m, kLocal);
    co_return stream;
}

QCoro::Task<MediaStreamPtr> MediaDeviceNative::getDisplayMedia(QVariantMap constraints) {
    const QString method = QString::fromLatin1("getDisplayMedia");
    const QVariantMap arguments{
        {QString::fromLatin1("constraints"), displayConstraints(constraints)}};
    const QVariant answer = co_await mappedCall(method, method, arguments);
    if (!answer.isValid() || answer.isNull())
        throw Refusal(QString::fromLatin1("getDisplayMedia return null, something wrong"));
    const QVariantMap m = answer.toMap();
    // Checked before anything is built, because the readers below are lenient: a missing id would
    // become an empty string and a missing track list an empty one. Lists that are present but
    // empty do pass.
    if (m.value(QString::fromLatin1("streamId")).typeId() != QMetaType::QString)
        throw std::runtime_error("the display stream has no streamId text");
    if (m.value(QString::fromLatin1("audioTracks")).typeId() != QMetaType::QVariantList ||
        m.value(QString::fromLatin1("videoTracks")).typeId() != QMetaType::QVariantList)
        throw std::runtime_error("the display stream has no track lists");
    auto stream = std::make_shared<MediaStreamNative>(text(m, "streamId"), kLocal);
    stream->readTracks(m, kLocal);
    co_return stream;
}

// The label is not sent to the native side; it becomes the owner tag of a stream that starts
// without tracks. A PlatformError passes through unchanged, as mappedCall() is not used.
QCoro::Task<MediaStreamPtr> createLocalMediaStream(QString label) {
    const QString method = QString::fromLatin1("createLocalMediaStream");
    const QVariant answer = co_await WebRTC::invokeMethod(method);
    if (!answer.isValid() || answer.isNull())
        throw Refusal(QString::fromLatin1("createLocalMediaStream return null, something wrong"));
    co_return std::make_shared<MediaStreamNative>(text(answer.toMap(), "streamId"), label);
}

QCoro::Task<> setMicrophoneMute(bool mute, MediaStreamTrackPtr track) {
    const QString what = QString::fromLatin1("MediaStreamTrack::setMicrophoneMute");
    const QString method = QString::fromLatin1("setMicrophoneMute");
    const QVariantMap arguments{{QString::fromLatin1("trackId"), track->id()},
                                {QString::fromLatin1("mute"), mute}};
    co_await mappedCall(what, method, arguments);
    // Reached only when the native side accepted the change, so a failure leaves enabled() and
    // muted() as they were. With mute true this calls setEnabled(false), which sends a second
    // native call and sets muted() on an audio track.
    track->setEnabled(!mute);
}

}  // namespace kelvo::app
