#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QVariant>
#include <memory>

#include "native/host/kelvo_host.h"
#include "native/platform/platform.h"
#include "native/platform/sim/sim_platform.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"
#include "tests/support/await.h"

namespace kelvo::test {

// What one host-channel call answered, and how many times.
struct HostAnswer {
    bool answered = false;
    int answers = 0;
    MethodResponse response;

    bool isValue() const { return response.kind == MethodResponse::Kind::Value; }
    bool isError(const QString& code) const {
        return response.kind == MethodResponse::Kind::Error && response.code == code;
    }
    bool isNotImplemented() const { return response.kind == MethodResponse::Kind::NotImplemented; }
};

// Talks to a real KelvoHost over the real channel; the platform behind it is whatever the test
// gives (the sim one by default).
class HostHarness {
public:
    explicit HostHarness(QWindow* window = nullptr) {
        platform::sim::SimPlatform s = platform::sim::createSimPlatform();
        sim.input = s.input;
        sim.permissions = s.permissions;
        sim.displays = s.displays;
        sim.focus = s.focus;
        sim.keychain = s.keychain;
        sim.deviceKeys = s.deviceKeys;
        sim.screenLock = s.screenLock;
        sim.pasteboard = s.pasteboard;
        sim.statusItem = s.statusItem;
        sim.notifications = s.notifications;
        sim.hotKey = s.hotKey;
        sim.idleInhibitor = s.idleInhibitor;
        host = std::make_unique<native::KelvoHost>(link.nativeEnd(), window, std::move(s.platform),
                                                   &clock);
    }
    HostHarness(std::unique_ptr<platform::Platform> platform, QWindow* window = nullptr) {
        host = std::make_unique<native::KelvoHost>(link.nativeEnd(), window, std::move(platform),
                                                   &clock);
    }

    std::shared_ptr<HostAnswer> send(const QString& method, const QVariant& arguments = {}) {
        auto answer = std::make_shared<HostAnswer>();
        channel.invokeMethod(method, arguments, [answer](const MethodResponse& r) {
            answer->answered = true;
            ++answer->answers;
            answer->response = r;
        });
        return answer;
    }

    // Sends and waits for the answer (and a little longer, to see a second answer if one came).
    HostAnswer call(const QString& method, const QVariant& arguments = {}, int timeoutMs = 5000) {
        auto answer = send(method, arguments);
        QDeadlineTimer deadline(timeoutMs);
        while (!answer->answered && !deadline.hasExpired())
            kelvo::test::waitForEvents(10);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        return *answer;
    }

    FakeClock clock;
    MessengerLink link;
    MethodChannel channel{link.appEnd(), QString::fromLatin1(native::kHostChannel)};
    platform::sim::SimPlatform sim;  // handles into the sim platform, when one is used
    std::unique_ptr<native::KelvoHost> host;
};

}  // namespace kelvo::test
