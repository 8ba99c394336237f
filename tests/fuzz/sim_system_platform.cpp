// The fuzz build has no X11 platform: "this computer's platform" is the sim one there, so the
// host's system constructor links (the target itself always passes the sim platform in).
#include "native/platform/platform.h"
#include "native/platform/sim/sim_platform.h"

namespace kelvo::platform {

std::unique_ptr<Platform> createSystemPlatform(Clock&, const QByteArray&) {
    return sim::createSimPlatform().platform;
}

}  // namespace kelvo::platform
