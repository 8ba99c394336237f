/*
 * Keeps one process-wide state behind static functions: the messenger, the answered flag and two
 * singletons made on first use. A call through invokeMethod() first creates the logs listener,
 * whose constructor creates and subscribes the event channel, then waits for "initialize", and
 * only then sends its own request. The messenger has to be set before any of this, because the
 * channels are built from it.
 */
#include "app/media_bridge/web_rtc.h"

namespace kelvo::app {

namespace {

struct State {
    QPointer<BinaryMessenger> messenger;
    bool initialized = false;
    MediaBridgeEventChannel* events = nullptr;
    NativeLogsListener* logs = nullptr;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void WebRTC::setMessenger(BinaryMessenger* messenger) {
    state().messenger = messenger;
}
BinaryMessenger* WebRTC::messenger() {
    return state().messenger;
}
bool WebRTC::initialized() {
    return state().initialized;
}

// Clears the pointers as well as the objects, so the next instance() call builds and subscribes
// afresh. The messenger stays set.
void WebRTC::resetForTesting() {
    State& s = state();
    delete s.logs;
    delete s.events;
    s.logs = nullptr;
    s.events = nullptr;
    s.initialized = false;
}

// An exception from the awaited call leaves the flag false, so the next caller sends "initialize"
// again.
QCoro::Task<> WebRTC::initialize(QVariantMap options) {
    if (state().initialized)
        co_return;
    MethodChannel channel(state().messenger, QString::fromLatin1(kWebRtcMethodChannel));
    const QString method = QString::fromLatin1("initialize");
    QVariantMap arguments;
    arguments.insert(QString::fromLatin1("options"), options);
    co_await channel.invokeMethod(method, arguments);
    // Only an answered "initialize" counts: a call that began meanwhile sent its own.
    state().initialized = true;
}

QCoro::Task<QVariant> WebRTC::invokeMethod(QString name, QVariant arguments) {
    // Runs before "initialize" so that the event stream already has its subscription when the
    // first native call goes out.
    NativeLogsListener::instance();
    QVariantMap quiet;
    quiet.insert(QString::fromLatin1("logSeverity"), QString::fromLatin1("none"));
    co_await initialize(quiet);
    MethodChannel channel(state().messenger, QString::fromLatin1(kWebRtcMethodChannel));
    QCoro::Task<QVariant> call = channel.invokeMethod(name, arguments);
    QVariant answer = co_await std::move(call);
    co_return answer;
}

MediaBridgeEventChannel& MediaBridgeEventChannel::instance() {
    if (!state().events)
        state().events = new MediaBridgeEventChannel();
    return *state().events;
}

MediaBridgeEventChannel::MediaBridgeEventChannel() {
    EventChannel::Listener listener;
    listener.onEvent = [this](const QVariant& value) {
        const QVariantMap m = value.toMap();
        // Counts arrivals, not deliveries: the signal is queued below, so this can run ahead of
        // what listeners have seen.
        ++received_;
        const QVariantMap named{{m.value(QStringLiteral("event")).toString(), m}};
        // Each listener gets the event once the current handling is done, in order.
        QMetaObject::invokeMethod(
            this, [this, named] { Q_EMIT event(named); }, Qt::QueuedConnection);
    };
    listener.onError = [](const PlatformError& e) {
        qWarning("media bridge event channel: %s", qPrintable(e.text()));
    };
    subscription_ = EventChannel(state().messenger, QString::fromLatin1(kWebRtcEventChannel))
                        .listen(std::move(listener));
}

NativeLogsListener& NativeLogsListener::instance() {
    if (!state().logs)
        state().logs = new NativeLogsListener();
    return *state().logs;
}

NativeLogsListener::NativeLogsListener() {
    // The engine's log lines ("onLogData") are not kept by this application.
    connect(&MediaBridgeEventChannel::instance(), &MediaBridgeEventChannel::event, this,
            [](const QVariantMap&) {});
}

// The three-argument arg() substitutes in one pass, so a "%1" inside the native message stays as
// it is.
QString unableText(const QString& klass, const QString& operation, const PlatformError& error) {
    return QStringLiteral("Unable to %1::%2: %3").arg(klass, operation, error.message());
}

}  // namespace kelvo::app
