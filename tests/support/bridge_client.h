#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>
#include <vector>

#include "toolkit/binary_messenger.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

// App's end of the media bridge as a test drives it: calls on "VelmoWebRTC.Method" awaited by
// spinning the event loop, and event streams recorded in order.
class BridgeClient {
public:
    explicit BridgeClient(BinaryMessenger* appEnd);

    // Waits for the answer (up to timeoutMs); a missing answer gives an "UNANSWERED" response.
    MethodResponse call(const QString& method, const QVariantMap& arguments = {},
                        int timeoutMs = 10000);
    QVariant value(const QString& method,
                   const QVariantMap& arguments = {});  // QTest-fails on error

    struct Recorder {
        QVariantList events;
        std::function<void(const QVariantMap&)> onEvent;
        std::unique_ptr<EventSubscription> subscription;
        QVariantList named(const QString& event) const;
        bool has(const QString& event, const QString& key = {}, const QVariant& value = {}) const;
    };
    // Starts listening on an event channel; the recorder lives as long as the client.
    Recorder* listen(const QString& channel);

    BinaryMessenger* messenger() const { return messenger_; }

private:
    BinaryMessenger* messenger_;
    MethodChannel channel_;
    std::vector<std::unique_ptr<Recorder>> recorders_;
};

// Spins the event loop until `done` holds or the time is up; answers `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs);

}  // namespace kelvo::test
