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
//   {"cmd": "offerFile", "path", "ignoreWindow"?}  result: the transfer's id; with ignoreWindow
//     a hostile sender: once the file channel is open the whole file goes onto it in pieces
//     without waiting for one acknowledgement, then "done" (the session's own sender sends
//     nothing)
//   {"cmd": "acceptFile", "id", "path", "holdWrites"?}  the offer goes to a file at path; with
//     holdWrites its writes wait, as on a stalled disk, until
//   {"cmd": "releaseWrites", "id"}
//   {"cmd": "cancelFile", "id"}   {"cmd": "closeFileChannel", "id"}  its channel closes here
//   {"cmd": "publishFolder", "path"?}   {"cmd": "requestFolder", "token", "download", "page"}
// None for any other command.
std::optional<QCoro::Task<Json>> filesCommand(app::RemoteSession& session, const QString& cmd,
                                              const Json& m);
// "transfers": [{"id", "name", "size", "incoming", "state", "done", "sha256", and while a
// receiver exists "received" and "queuedPeak", the most it held in memory}], "folderAccess".
void addFilesSnapshot(Json& state, app::RemoteSession& session);

}  // namespace kelvo::test
