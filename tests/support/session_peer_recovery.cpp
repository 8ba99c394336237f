/*
 * Closes only the data channel that the session's peer holds at the moment of the call, and waits
 * until that close has completed.
 */
#include "tests/support/session_peer_recovery.h"

#include "app/session/remote_session.h"
#include "app/session/session_peer.h"
#include "toolkit/errors.h"

namespace kelvo::test {

QCoro::Task<> closeMainChannel(app::RemoteSession& session) {
    const std::shared_ptr<app::RTCDataChannelNative> channel = session.peer()->dataChannel();
    if (!channel)
        throw Refusal(QStringLiteral("No main channel."));
    co_await channel->close();
}

}  // namespace kelvo::test
