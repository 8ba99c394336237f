/*
 * Lets a test use an asynchronous message bridge as if it were synchronous. A call is sent and the
 * event loop is run until the answer or the time limit comes, while events on other channels are
 * collected in recorders that the client owns.
 */
#include "tests/support/bridge_client.h"
#include "tests/support/await.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace kelvo::test {

// done() runs again and again, so it should be cheap and free of side effects. The last call
// counts a condition that came true during the final wait.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    return done();
}

BridgeClient::BridgeClient(BinaryMessenger* appEnd)
    : messenger_(appEnd), channel_(appEnd, QStringLiteral("VelmoWebRTC.Method")) {}

MethodResponse BridgeClient::call(const QString& method, const QVariantMap& arguments,
                                  int timeoutMs) {
    // Shared with the callback, because an answer can arrive after the time limit, when this
    // function's locals are gone.
    auto response = std::make_shared<std::optional<MethodResponse>>();
    channel_.invokeMethod(method, arguments,
                          [response](const MethodResponse& r) { *response = r; });
    if (!spinUntil([&] { return response->has_value(); }, timeoutMs)) {
        MethodResponse r;
        r.kind = MethodResponse::Kind::Error;
        r.code = QStringLiteral("UNANSWERED");
        return r;
    }
    return **response;
}

QVariant BridgeClient::value(const QString& method, const QVariantMap& arguments) {
    const MethodResponse r = call(method, arguments);
    if (r.kind != MethodResponse::Kind::Value)
        qWarning("%s failed: %s %s", qPrintable(method), qPrintable(r.code), qPrintable(r.message));
    return r.value;
}

QVariantList BridgeClient::Recorder::named(const QString& event) const {
    QVariantList out;
    for (const QVariant& e : events)
        if (e.toMap().value(QStringLiteral("event")).toString() == event)
            out.append(e);
    return out;
}

bool BridgeClient::Recorder::has(const QString& event, const QString& key,
                                 const QVariant& value) const {
    // With an empty key the event's name alone is enough.
    for (const QVariant& e : named(event))
        if (key.isEmpty() || e.toMap().value(key) == value)
            return true;
    return false;
}

BridgeClient::Recorder* BridgeClient::listen(const QString& channel) {
    auto recorder = std::make_unique<Recorder>();
    Recorder* r = recorder.get();
    EventChannel::Listener listener;
    // The raw pointer stays valid as recorders_ grows, since only the owning pointers move. The
    // event is stored before onEvent runs, so that callback finds it in events.
    listener.onEvent = [r](const QVariant& e) {
        r->events.append(e);
        if (r->onEvent)
            r->onEvent(e.toMap());
    };
    r->subscription = EventChannel(messenger_, channel).listen(std::move(listener));
    recorders_.push_back(std::move(recorder));
    return r;
}

}  // namespace kelvo::test
