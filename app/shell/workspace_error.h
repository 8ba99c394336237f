#pragma once

#include <QString>
#include <exception>

#include <qcoro/qcorotask.h>

#include "toolkit/errors.h"

namespace kelvo::app {

// The user text for a failed workspace switch or join: the server's four workspace codes have
// their own sentences (in the language given), every other failure is `errorText`.
QString workspaceError(const std::exception_ptr& failure, bool arabic);
QString workspaceError(const ApiException& failure, bool arabic);

class Workspace;
// `Workspace::switchWorkspace` whose server refusal is told with `workspaceError` (in the
// language of the moment it failed), keeping the refusal's status and code.
QCoro::Task<> switchWorkspaceMapped(Workspace& workspace, QString id);

}  // namespace kelvo::app
