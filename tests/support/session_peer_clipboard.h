#pragma once

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/json.h"

namespace kelvo::app {
class RemoteSession;
}

namespace kelvo::test {

// The session's clipboard commands in kelvo-session-peer (session_peer_clipboard.cpp); none for
// any other command.
std::optional<QCoro::Task<Json>> clipboardCommand(app::RemoteSession& session, const QString& cmd,
                                                  const Json& m);
// Before the application exists: --x-clipboard puts the process on $DISPLAY's X server.
void clipboardPlatform(int argc, char** argv);

}  // namespace kelvo::test
