#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <memory>

#include <qcoro/qcorotask.h>

#include "toolkit/binary_messenger.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace kelvo::app {

inline constexpr const char* kWebRtcMethodChannel = "VelmoWebRTC.Method";
inline constexpr const char* kWebRtcEventChannel = "VelmoWebRTC.Event";
inline constexpr const char* kPeerConnectionEventPrefix = "VelmoWebRTC/peerConnectionEvent";
inline constexpr const char* kDataChannelEventPrefix = "VelmoWebRTC/dataChannelEvent";

// The call wrapper every media-bridge proxy uses: one process-wide link to the native side,
// and the one "initialize" that must be answered before any other call.
class WebRTC {
public:
    // App's end of the native channels; set once when App starts.
    static void setMessenger(BinaryMessenger* messenger);
    static BinaryMessenger* messenger();

    // Ensures the logs listener, waits for an "initialize" with {"logSeverity": "none"}, then
    // sends the call and answers the native answer unchanged (failures pass as they are).
    static QCoro::Task<QVariant> invokeMethod(QString name, QVariant arguments = {});
    // Sends "initialize" with these options unless a first one was already answered.
    static QCoro::Task<> initialize(QVariantMap options);
    static bool initialized();

    // Tests only: forgets the flag and the singletons so a run can start over.
    static void resetForTesting();
};

// Re-publishes every event of "VelmoWebRTC.Event" as {name: event}, delivered to its listeners
// one at a time after the current event's handling has finished.
class MediaBridgeEventChannel : public QObject {
    Q_OBJECT
public:
    static MediaBridgeEventChannel& instance();
    qsizetype received() const { return received_; }

Q_SIGNALS:
    void event(const QVariantMap& named);

private:
    MediaBridgeEventChannel();
    std::unique_ptr<EventSubscription> subscription_;
    qsizetype received_ = 0;
    friend class WebRTC;
};

// Listens to the global stream so the engine's log lines have a listener; it keeps none of them.
class NativeLogsListener : public QObject {
    Q_OBJECT
public:
    static NativeLogsListener& instance();

private:
    NativeLogsListener();
    friend class WebRTC;
};

// The text a mapped proxy failure carries: the class and operation, then the native message.
QString unableText(const QString& klass, const QString& operation, const PlatformError& error);

}  // namespace kelvo::app
