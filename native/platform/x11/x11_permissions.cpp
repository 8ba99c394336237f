/*
 * Answers from the state of the X connection alone: capture needs a connection, injection also
 * needs XTest on it, and a capture request calls back before it returns, with no prompt in
 * between.
 */
#include "native/platform/x11/x11_permissions.h"

#include "native/platform/x11/x11_connection.h"

namespace kelvo::platform::x11 {

X11Permissions::X11Permissions(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

bool X11Permissions::accessibilityTrusted() {
    return connection_ && connection_->hasXTest();
}
bool X11Permissions::screenCaptureAllowed() {
    return connection_ != nullptr;
}
bool X11Permissions::eventPostingAllowed() {
    return accessibilityTrusted();
}

void X11Permissions::requestScreenCapture(std::function<void(std::optional<bool>)> done) {
    done(screenCaptureAllowed());
}

}  // namespace kelvo::platform::x11
