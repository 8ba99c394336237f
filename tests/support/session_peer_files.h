#pragma once

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/json.h"

namespace kelvo::app {
class RemoteSession;
}

namespace kelvo::test {

// The session's files and shared folder in kelvo-session-peer:
//   {"cmd": "offerFile", "path"}  result: the transfer's id
//   {"cmd": "acceptFile", "id", "path"}  the offer goes to a file at path
//   {"cmd": "cancelFile", "id"}   {"cmd": "closeFileChannel", "id"}  its channel closes here
//   {"cmd": "publishFolder", "path"?}   {"cmd": "requestFolder", "token", "download", "page"}
// None for any other command.
std::optional<QCoro::Task<Json>> filesCommand(app::RemoteSession& session, const QString& cmd,
                                              const Json& m);
// "transfers": [{"id", "name", "size", "incoming", "state", "done", "sha256"}], "folderAccess".
void addFilesSnapshot(Json& state, app::RemoteSession& session);

}  // namespace kelvo::test
