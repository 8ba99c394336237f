#include "native/platform/x11/loginctl_screen_lock.h"

namespace kelvo::platform::x11 {

void LoginctlScreenLock::lock(std::function<void(bool)> done) {
    runner_->run(QString::fromLatin1(kProgram), {QString::fromLatin1(kArgument)}, std::move(done));
}

}  // namespace kelvo::platform::x11
