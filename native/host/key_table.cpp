/*
 * Holds the fixed mapping from key names to virtual key codes and works out the modifier mask for
 * a code. The two share only the code numbers, so a modifier row changed in the table needs the
 * matching case changed in the switch.
 */
#include "native/host/key_table.h"

namespace kelvo::native {

namespace {

struct Row {
    const char* name;
    quint16 virtualKey;
};

// Code 0 is a real key, KeyA. A QHash lookup with value() also gives 0 for an unknown name, so
// callers must test for presence and not for zero.
constexpr Row kRows[] = {
    {"KeyA", 0},         {"KeyS", 1},          {"KeyD", 2},         {"KeyF", 3},
    {"KeyH", 4},         {"KeyG", 5},          {"KeyZ", 6},         {"KeyX", 7},
    {"KeyC", 8},         {"KeyV", 9},          {"KeyB", 11},        {"KeyQ", 12},
    {"KeyW", 13},        {"KeyE", 14},         {"KeyR", 15},        {"KeyY", 16},
    {"KeyT", 17},        {"Digit1", 18},       {"Digit2", 19},      {"Digit3", 20},
    {"Digit4", 21},      {"Digit6", 22},       {"Digit5", 23},      {"Equal", 24},
    {"Digit9", 25},      {"Digit7", 26},       {"Minus", 27},       {"Digit8", 28},
    {"Digit0", 29},      {"BracketRight", 30}, {"KeyO", 31},        {"KeyU", 32},
    {"BracketLeft", 33}, {"KeyI", 34},         {"KeyP", 35},        {"Enter", 36},
    {"KeyL", 37},        {"KeyJ", 38},         {"Quote", 39},       {"KeyK", 40},
    {"Semicolon", 41},   {"Backslash", 42},    {"Comma", 43},       {"Slash", 44},
    {"KeyN", 45},        {"KeyM", 46},         {"Period", 47},      {"Tab", 48},
    {"Space", 49},       {"Backquote", 50},    {"Backspace", 51},   {"Escape", 53},
    {"MetaLeft", 55},    {"MetaRight", 54},    {"ShiftLeft", 56},   {"AltLeft", 58},
    {"ControlLeft", 59}, {"ShiftRight", 60},   {"AltRight", 61},    {"ControlRight", 62},
    {"F1", 122},         {"F2", 120},          {"F3", 99},          {"F4", 118},
    {"F5", 96},          {"F6", 97},           {"F7", 98},          {"F8", 100},
    {"F9", 101},         {"F10", 109},         {"F11", 103},        {"F12", 111},
    {"Home", 115},       {"End", 119},         {"PageUp", 116},     {"PageDown", 121},
    {"Delete", 117},     {"ArrowLeft", 123},   {"ArrowRight", 124}, {"ArrowDown", 125},
    {"ArrowUp", 126},
};

}  // namespace

QHash<QString, quint16> buildKeyTable() {
    QHash<QString, quint16> table;
    for (const Row& r : kRows)
        table.insert(QString::fromLatin1(r.name), r.virtualKey);
    return table;
}

// Masks of held keys are meant to be combined with OR. Both Shifts give 0x20002 | 0x20004 =
// 0x20006; after the left one is released, the mask built from the remaining key is 0x20004.
// Clearing the left key's bits from 0x20006 would leave 0x4 and lose the generic flag.
quint64 modifierFlags(quint16 virtualKey) {
    // Each modifier sets the generic flag of its kind and the device bit of its side, so
    // releasing one Shift key leaves the flags of the other.
    switch (virtualKey) {
        // Meta is the one pair whose right key has the lower code.
        case 54:
            return 0x100010;  // right Meta
        case 55:
            return 0x100008;  // left Meta
        case 56:
            return 0x20002;  // left Shift
        case 58:
            return 0x80020;  // left Alt
        case 59:
            return 0x40001;  // left Control
        case 60:
            return 0x20004;  // right Shift
        case 61:
            return 0x80040;  // right Alt
        // The side bit here is 0x2000, outside the low byte that the other modifiers use.
        case 62:
            return 0x42000;  // right Control
        default:
            return 0;
    }
}

}  // namespace kelvo::native
