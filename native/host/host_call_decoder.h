#pragma once

#include <QByteArray>
#include <optional>

#include "toolkit/standard_codec.h"

namespace kelvo::native {

// Decodes one host-channel call. The standard codec refuses a map whose keys are not all texts,
// but on this channel such an argument is the caller's mistake to be answered by the method:
// the argument-less methods ignore it and the others refuse it as "not an object". So a map with
// other keys decodes here to a value that is not a QVariantMap (a QCborValue), at any depth; a
// method reading it finds a value of another type, which counts as missing. Anything else the
// standard codec cannot carry still fails to decode.
std::optional<MethodCall> decodeHostCall(const QByteArray& bytes);

}  // namespace kelvo::native
