#pragma once

#include <QString>
#include <string>

#include "toolkit/json.h"

namespace kelvo::app {

// The one text form of a signed agent payload that this device and the service both hash:
// object keys sorted by UTF-16 code unit, no white space, strings escaping only the quote, the
// backslash and control characters.
std::string canonicalHostPayload(const Json& value);

// SHA-256 of the canonical text's UTF-8 bytes, as 64 lower-case hexadecimal digits.
QString hostPayloadHash(const Json& value);

}  // namespace kelvo::app
