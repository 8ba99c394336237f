#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

// One track known to the native side. Shared between the stream that lists it and the senders
// that carry it, so a change of `enabled` is seen by all of them.
class MediaStreamTrackNative {
public:
    MediaStreamTrackNative(QString id, QString label, QString kind, bool enabled,
                           QVariantMap settings, QString peerConnectionId);
    // {"id", "label", "kind", "enabled", "settings"}; the other keys are not read.
    static std::shared_ptr<MediaStreamTrackNative> fromMap(const QVariantMap& map,
                                                           const QString& peerConnectionId);

    const QString& id() const { return id_; }
    const QString& label() const { return label_; }
    const QString& kind() const { return kind_; }
    bool enabled() const { return enabled_; }
    bool muted() const { return muted_; }
    const QString& peerConnectionId() const { return peer_connection_id_; }

    // Sent without waiting, so quick changes reach the native side in the order they were made.
    void setEnabled(bool enabled);
    QCoro::Task<> stop();
    QVariantMap getSettings() const { return settings_; }
    // The track's next frame as PNG bytes, through a temporary file that never stays behind.
    QCoro::Task<QByteArray> captureFrame();

private:
    QString id_;
    QString label_;
    QString kind_;
    bool enabled_;
    QVariantMap settings_;
    bool muted_ = false;
    QString peer_connection_id_;
};

using MediaStreamTrackPtr = std::shared_ptr<MediaStreamTrackNative>;

class MediaStreamNative {
public:
    MediaStreamNative(QString streamId, QString ownerTag);
    // {"streamId", "ownerTag", "audioTracks", "videoTracks"}; every track gets the owner tag as
    // its connection id.
    static std::shared_ptr<MediaStreamNative> fromMap(const QVariantMap& map);

    const QString& streamId() const { return stream_id_; }
    const QString& ownerTag() const { return owner_tag_; }
    const QList<MediaStreamTrackPtr>& audioTracks() const { return audio_; }
    const QList<MediaStreamTrackPtr>& videoTracks() const { return video_; }
    QList<MediaStreamTrackPtr> getTracks() const { return audio_ + video_; }

    QCoro::Task<> addTrack(MediaStreamTrackPtr track, bool addToNative = true);
    QCoro::Task<> dispose();

    // Local builder: the lists are read from a getUserMedia/getDisplayMedia answer.
    void readTracks(const QVariantMap& answer, const QString& peerConnectionId);

private:
    QString stream_id_;
    QString owner_tag_;
    QList<MediaStreamTrackPtr> audio_;
    QList<MediaStreamTrackPtr> video_;
};

using MediaStreamPtr = std::shared_ptr<MediaStreamNative>;

// The microphone and display capture of this device.
class MediaDeviceNative {
public:
    static MediaDeviceNative& instance();
    QCoro::Task<MediaStreamPtr> getUserMedia(QVariantMap constraints);
    QCoro::Task<MediaStreamPtr> getDisplayMedia(QVariantMap constraints);
    // The map sent for getDisplayMedia: the cursor is shown unless the caller said otherwise.
    static QVariantMap displayConstraints(const QVariantMap& constraints);

private:
    MediaDeviceNative();
};

class NavigatorNative {
public:
    static NavigatorNative& instance();
    MediaDeviceNative& mediaDevices() { return MediaDeviceNative::instance(); }
};

inline NavigatorNative& navigator() {
    return NavigatorNative::instance();
}

QCoro::Task<MediaStreamPtr> createLocalMediaStream(QString label);

// Mutes or unmutes a local microphone track; the track's `enabled` follows once answered.
QCoro::Task<> setMicrophoneMute(bool mute, MediaStreamTrackPtr track);

}  // namespace kelvo::app
