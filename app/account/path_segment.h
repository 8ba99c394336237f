#pragma once

#include <QString>

#include "toolkit/json.h"

namespace kelvo::app {

// One path segment made from a server-supplied id: every character outside the unreserved set
// is percent-encoded, and a segment of only dots is encoded too, so an id can never reach
// another resource ("a/b", "?x", "..").
QString pathSegment(const QString& id);
// An id as the server sent it: a text as it is, an integral number without a fraction ("12",
// never "12.0"); anything else is empty.
QString idText(const Json& value);

}  // namespace kelvo::app
