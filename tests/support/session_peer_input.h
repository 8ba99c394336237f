#pragma once

#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/json.h"

class QObject;

namespace kelvo {
class BinaryMessenger;
}
namespace kelvo::app {
class RemoteSession;
}

namespace kelvo::test {

// The peer's control, input and display commands; none when `cmd` is not one of them.
std::optional<QCoro::Task<>> handleInputCommand(const QString& cmd, const Json& m,
                                                app::RemoteSession& session);
// The snapshot fields of control, input and displays.
void addInputSnapshot(Json& state, app::RemoteSession& session);
// The real host channel on this process's X display ($DISPLAY), answering on `nativeEnd`.
std::unique_ptr<QObject> startRealHost(BinaryMessenger* nativeEnd);

}  // namespace kelvo::test
