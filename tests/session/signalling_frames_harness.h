#pragma once

#include <QString>
#include <memory>
#include <string_view>

namespace kelvo::test {

// Feeds arbitrary signalling frames to a real RemoteSession, one per line of the input, and
// checks after each that the session is in a state its rules allow. The first byte picks the
// session: a host sharing by code, a host that accepted a share ask, a viewer, an anytime-access
// host, a viewer's preview.
class SignallingFramesHarness {
public:
    SignallingFramesHarness();
    ~SignallingFramesHarness();
    // Empty when every invariant held, else what broke.
    QString run(std::string_view input);

private:
    struct Bed;
    std::unique_ptr<Bed> bed_;
};

}  // namespace kelvo::test
