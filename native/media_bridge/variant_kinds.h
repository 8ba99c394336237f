#pragma once

#include <QVariant>

namespace kelvo::native {

// Whether a channel value counts as a number: the engine's argument rules take booleans as
// numbers too (the codec carries both as plain values).
inline bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            return true;
        default:
            return false;
    }
}

// A number (or boolean) whose value is not zero.
inline bool isTrue(const QVariant& v) {
    return isNumber(v) && v.toDouble() != 0;
}

}  // namespace kelvo::native
