#pragma once

#include <QHash>
#include <QString>

namespace kelvo::native {

// The 81 keys injected input may press: the W3C UI Events `code` name of the physical key to
// the bridge's virtual key code (the layout-independent ANSI key positions). Keys outside this
// table (Caps Lock, the keypad, F13 and above, Insert, international keys) are refused.
QHash<QString, quint16> buildKeyTable();

// The modifier mask a held modifier key contributes; 0 for every other key.
quint64 modifierFlags(quint16 virtualKey);
inline bool isModifier(quint16 virtualKey) {
    return modifierFlags(virtualKey) != 0;
}

}  // namespace kelvo::native
