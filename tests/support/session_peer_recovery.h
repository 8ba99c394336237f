#pragma once

#include <qcoro/qcorotask.h>

namespace kelvo::app {
class RemoteSession;
}

namespace kelvo::test {

// Closes the session's main channel while the connection stays up, as a viewer does when its
// control path went quiet; fails when there is no main channel.
QCoro::Task<> closeMainChannel(app::RemoteSession& session);

}  // namespace kelvo::test
