/*
 * Injects keys, pointer events, scrolling and text through the XTest extension. The constructor
 * maps virtual key codes to X keycodes and collects the keycodes that carry no symbol. Text is
 * typed with the keyboard's own keys where they offer the character, and otherwise by lending such
 * an empty keycode to it; the destructor empties the lent ones again. Points come in with the main
 * display's top left as origin and are converted to root window coordinates. Requests are sent
 * first and their errors gathered afterwards with syncFailed, which decides the result.
 */
#include "native/platform/x11/x11_input.h"

#include <QByteArray>
#include <QPoint>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "native/platform/x11/x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kelvo::platform::x11 {

namespace {

// The XKB name is tried first because it stands for a position: code 12 is AD01, the key that
// types q on a US layout and a on a French one. The keysym serves when the server gives no such
// name.
struct KeyRow {
    quint16 virtualKey;
    const char* xkbName;
    KeySym usKeysym;
};

// The bridge's virtual key codes with the XKB name of the same physical key.
constexpr KeyRow kKeys[] = {
    {0, "AC01", XK_a},        {1, "AC02", XK_s},          {2, "AC03", XK_d},
    {3, "AC04", XK_f},        {4, "AC06", XK_h},          {5, "AC05", XK_g},
    {6, "AB01", XK_z},        {7, "AB02", XK_x},          {8, "AB03", XK_c},
    {9, "AB04", XK_v},        {11, "AB05", XK_b},         {12, "AD01", XK_q},
    {13, "AD02", XK_w},       {14, "AD03", XK_e},         {15, "AD04", XK_r},
    {16, "AD06", XK_y},       {17, "AD05", XK_t},         {18, "AE01", XK_1},
    {19, "AE02", XK_2},       {20, "AE03", XK_3},         {21, "AE04", XK_4},
    {22, "AE06", XK_6},       {23, "AE05", XK_5},         {24, "AE12", XK_equal},
    {25, "AE09", XK_9},       {26, "AE07", XK_7},         {27, "AE11", XK_minus},
    {28, "AE08", XK_8},       {29, "AE10", XK_0},         {30, "AD12", XK_bracketright},
    {31, "AD09", XK_o},       {32, "AD07", XK_u},         {33, "AD11", XK_bracketleft},
    {34, "AD08", XK_i},       {35, "AD10", XK_p},         {36, "RTRN", XK_Return},
    {37, "AC09", XK_l},       {38, "AC07", XK_j},         {39, "AC11", XK_apostrophe},
    {40, "AC08", XK_k},       {41, "AC10", XK_semicolon}, {42, "BKSL", XK_backslash},
    {43, "AB08", XK_comma},   {44, "AB10", XK_slash},     {45, "AB06", XK_n},
    {46, "AB07", XK_m},       {47, "AB09", XK_period},    {48, "TAB", XK_Tab},
    {49, "SPCE", XK_space},   {50, "TLDE", XK_grave},     {51, "BKSP", XK_BackSpace},
    {53, "ESC", XK_Escape},   {55, "LWIN", XK_Super_L},   {54, "RWIN", XK_Super_R},
    {56, "LFSH", XK_Shift_L}, {58, "LALT", XK_Alt_L},     {59, "LCTL", XK_Control_L},
    {60, "RTSH", XK_Shift_R}, {61, "RALT", XK_Alt_R},     {62, "RCTL", XK_Control_R},
    {122, "FK01", XK_F1},     {120, "FK02", XK_F2},       {99, "FK03", XK_F3},
    {118, "FK04", XK_F4},     {96, "FK05", XK_F5},        {97, "FK06", XK_F6},
    {98, "FK07", XK_F7},      {100, "FK08", XK_F8},       {101, "FK09", XK_F9},
    {109, "FK10", XK_F10},    {103, "FK11", XK_F11},      {111, "FK12", XK_F12},
    {115, "HOME", XK_Home},   {119, "END", XK_End},       {116, "PGUP", XK_Prior},
    {121, "PGDN", XK_Next},   {117, "DELE", XK_Delete},   {123, "LEFT", XK_Left},
    {124, "RGHT", XK_Right},  {125, "DOWN", XK_Down},     {126, "UP", XK_Up},
};

// X numbers the left, middle and right buttons 1, 2 and 3, so 1 becomes 3 and 2 stays; any other
// value counts as the left button.
unsigned xButton(int button) {
    switch (button) {
        case 1:
            return 3;
        case 2:
            return 2;
        default:
            return 1;
    }
}

// For example U+00E9 gives 0xe9, and U+20AC gives 0x010020ac.
KeySym keysymFor(char32_t c) {
    // Latin-1 characters have their own keysyms; every other character has the Unicode one.
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
        return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

}  // namespace

X11Input::X11Input(std::shared_ptr<X11Connection> connection, std::function<QPoint()> mainOrigin)
    : connection_(std::move(connection)), mainOrigin_(std::move(mainOrigin)) {
    loadKeyboard();
}

X11Input::~X11Input() {
    restoreBorrowedCodes();
}

// Fills keycodes_ and spare_ from the keymap as it is at construction. A key found neither by name
// nor by keysym gets no entry, so keycodeFor answers 0 and postKey refuses it.
void X11Input::loadKeyboard() {
    Display* dpy = connection_->display();
    QHash<QByteArray, unsigned> byName;
    if (XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd)) {
        if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
            for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
                const char* n = xkb->names->keys[kc].name;
                // The name field is four bytes wide and has no closing zero when all four are
                // used, as in "AC01"; the bounded length keeps the read inside it.
                const QByteArray name(n, static_cast<qsizetype>(qstrnlen(n, XkbKeyNameLength)));
                // When two keycodes share a name, the lower one is kept.
                if (!name.isEmpty() && !byName.contains(name))
                    byName.insert(name, kc);
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
    }
    for (const KeyRow& row : kKeys) {
        unsigned kc = byName.value(QByteArray(row.xkbName), 0);
        if (!kc)
            kc = XKeysymToKeycode(dpy, row.usKeysym);
        if (kc)
            keycodes_.insert(row.virtualKey, kc);
    }

    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                      &keysymsPerKeycode_);
    if (!map)
        return;
    // A keycode is spare when none of its columns holds a symbol. Its columns lie together: with a
    // lowest code of 8 and 7 columns, code 10 starts at index 14. Counting down puts the highest
    // codes first in spare_.
    for (int kc = maxCode; kc >= minCode; --kc) {
        bool empty = true;
        for (int i = 0; i < keysymsPerKeycode_; ++i)
            if (map[(kc - minCode) * keysymsPerKeycode_ + i] != NoSymbol)
                empty = false;
        if (empty)
            spare_.append(static_cast<unsigned>(kc));
    }
    XFree(map);
}

// Lent codes were empty when loadKeyboard chose them, so writing NoSymbol into all their columns
// puts them back as they were. The closing syncFailed also pushes the requests out to the server.
void X11Input::restoreBorrowedCodes() {
    if (borrowed_.isEmpty() || keysymsPerKeycode_ <= 0)
        return;
    std::vector<KeySym> none(static_cast<size_t>(keysymsPerKeycode_), NoSymbol);
    for (unsigned kc : std::as_const(borrowed_))
        XChangeKeyboardMapping(connection_->display(), static_cast<int>(kc), keysymsPerKeycode_,
                               none.data(), 1);
    borrowed_.clear();
    connection_->syncFailed();
}

unsigned X11Input::keycodeFor(quint16 virtualKey) const {
    return keycodes_.value(virtualKey, 0);
}

bool X11Input::postKey(quint16 virtualKey, bool down, quint64, bool) {
    const unsigned kc = keycodeFor(virtualKey);
    if (!kc || !connection_->hasXTest())
        return false;
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the event is sent without
    // waiting.
    XTestFakeKeyEvent(connection_->display(), kc, down ? True : False, CurrentTime);
    return !connection_->syncFailed();
}

// Sends the motion without checking for errors; postMouse does that once for the motion and the
// button together.
bool X11Input::moveTo(QPointF point) {
    const QPoint origin = mainOrigin_ ? mainOrigin_() : QPoint();
    // Rounds down rather than towards zero, since displays left of the main one have negative
    // coordinates: with the main origin at 1920, -0.5 gives 1919, while cutting off the fraction
    // would give 1920, on the wrong display.
    const int x = static_cast<int>(std::floor(point.x())) + origin.x();
    const int y = static_cast<int>(std::floor(point.y())) + origin.y();
    XTestFakeMotionEvent(connection_->display(), -1, x, y, CurrentTime);
    return true;
}

bool X11Input::postMouse(MouseEvent type, QPointF point, int button, quint64) {
    if (!connection_->hasXTest())
        return false;
    // The pointer moves first for every event type, so that a button acts at the given point.
    // Types other than Down and Up are a plain move.
    moveTo(point);
    if (type == MouseEvent::Down || type == MouseEvent::Up)
        XTestFakeButtonEvent(connection_->display(), xButton(button),
                             type == MouseEvent::Down ? True : False, CurrentTime);
    return !connection_->syncFailed();
}

// Turns pixel deltas into whole wheel clicks and keeps the rest in residual for the next call. If
// a step were 10 pixels, deltas of 7 and 7 would send one click and leave 4.
bool X11Input::clickSteps(int& residual, qint32 delta, unsigned positiveButton,
                          unsigned negativeButton) {
    // A change of direction drops the rest, which would otherwise swallow the first pixels of the
    // way back.
    if ((residual > 0 && delta < 0) || (residual < 0 && delta > 0))
        residual = 0;
    residual += delta;
    while (residual >= kPixelsPerStep || residual <= -kPixelsPerStep) {
        const unsigned b = residual > 0 ? positiveButton : negativeButton;
        XTestFakeButtonEvent(connection_->display(), b, True, CurrentTime);
        XTestFakeButtonEvent(connection_->display(), b, False, CurrentTime);
        residual += residual > 0 ? -kPixelsPerStep : kPixelsPerStep;
    }
    return true;
}

// The two axes keep separate rests. A delta too small for a click sends nothing and still counts
// as success.
bool X11Input::postScroll(qint32 wheel1, std::optional<qint32> wheel2) {
    if (!connection_->hasXTest())
        return false;
    // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
    clickSteps(residualVertical_, wheel1, 4, 5);
    if (wheel2)
        clickSteps(residualHorizontal_, *wheel2, 6, 7);
    return !connection_->syncFailed();
}

QHash<char32_t, X11Input::Stroke> X11Input::keyboardCharacters() const {
    // Read afresh each time: the user may have switched layouts since the last text.
    Display* dpy = connection_->display();
    // Maps a character to the key, and Shift if needed, that types it. Later inserts replace
    // earlier ones, so the order of the loops sets the preference: the plain column runs last and
    // beats the shifted one, and within a column the lowest keycode wins.
    QHash<char32_t, Stroke> out;
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    KeySym* map =
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (!map)
        return out;
    const unsigned shift = keycodeFor(56);
    // The first two columns are the first group's plain and shifted levels.
    for (int column = std::min(perCode, 2) - 1; column >= 0; --column) {
        // Without a keycode for the left Shift, code 56, the shifted characters cannot be typed
        // and are left out.
        if (column == 1 && !shift)
            continue;
        for (int kc = maxCode; kc >= minCode; --kc) {
            const KeySym sym = map[(kc - minCode) * perCode + column];
            if (sym == NoSymbol)
                continue;
            // Stays 0 for keysyms outside the Latin-1 and Unicode ranges, such as Return; those
            // keys are not offered for text.
            char32_t ch = 0;
            if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
                ch = char32_t(sym);
            else if ((sym & 0xff000000) == 0x01000000)
                ch = char32_t(sym & 0x00ffffff);
            if (ch)
                out.insert(ch, Stroke{static_cast<unsigned>(kc), column == 1});
        }
    }
    XFree(map);
    return out;
}

bool X11Input::typeText(const std::vector<char32_t>& scalars) {
    if (!connection_->hasXTest() || keysymsPerKeycode_ <= 0)
        return false;
    if (scalars.empty())
        return true;
    Display* dpy = connection_->display();

    // Characters the keyboard has on its first group are typed with their own keys (with Shift
    // for the second level) while no modifier is down; the others need a borrowed code.
    XkbStateRec state{};
    // A modifier already held would change what a key types, so the keyboard's own keys are then
    // not used at all and each character takes a lent code. Mod2 is not among those tested.
    const bool plain =
        XkbGetState(dpy, XkbUseCoreKbd, &state) == Success && state.group == 0 &&
        (state.mods & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask)) == 0;
    const QHash<char32_t, Stroke> keyboard =
        plain ? keyboardCharacters() : QHash<char32_t, Stroke>();
    // Runs parallel to scalars; an empty entry marks a character that needs a lent code.
    std::vector<std::optional<Stroke>> direct(scalars.size());
    bool needsSpare = false;
    for (size_t i = 0; i < scalars.size(); ++i) {
        const auto it = keyboard.constFind(scalars[i]);
        if (it != keyboard.cend())
            direct[i] = *it;
        else
            needsSpare = true;
    }
    // Refused before anything is typed, rather than leaving half a text behind.
    if (needsSpare && spare_.isEmpty())
        return false;

    const unsigned shift = keycodeFor(56);
    size_t next = 0;
    while (next < scalars.size()) {
        // Give codes to as many characters as there are spare codes, then type up to there; a
        // text with more such characters than that is typed in several rounds.
        QSet<char32_t> round;
        // Own keys and repeated characters use up no code. With two spare codes and four
        // characters α β α γ, none on the keyboard, the first round covers α β α and the second γ.
        // Each round takes at least one character, because spare_ is not empty when a code is
        // needed.
        size_t end = next;
        while (end < scalars.size() &&
               (direct[end] || round.contains(scalars[end]) || round.size() < spare_.size())) {
            if (!direct[end])
                round.insert(scalars[end]);
            ++end;
        }
        for (char32_t c : std::as_const(round)) {
            // The character still has its code from earlier. Moving that code to the end of spare_
            // marks it as just used, since codes are taken from the front.
            if (borrowed_.contains(c)) {
                spare_.removeOne(borrowed_.value(c));
                spare_.append(borrowed_.value(c));
                continue;
            }
            unsigned kc = 0;
            for (unsigned candidate : std::as_const(spare_)) {
                const char32_t holder = borrowed_.key(candidate, 0);
                // A code held by another character of this round must keep its symbol until the
                // round is typed. The round has no more characters than spare_ has codes, so one
                // is left for this character.
                if (holder && round.contains(holder))
                    continue;
                kc = candidate;
                if (holder)
                    borrowed_.remove(holder);
                break;
            }
            if (!kc)
                return false;
            // Every column gets the same keysym, so that a level chosen by a held modifier still
            // finds this character.
            std::vector<KeySym> syms(static_cast<size_t>(keysymsPerKeycode_), keysymFor(c));
            XChangeKeyboardMapping(dpy, static_cast<int>(kc), keysymsPerKeycode_, syms.data(), 1);
            borrowed_.insert(c, kc);
            spare_.removeOne(kc);
            spare_.append(kc);
        }
        // Stops before any key of this round is pressed if a mapping was refused; earlier rounds
        // have been typed by then.
        if (connection_->syncFailed())
            return false;
        for (size_t i = next; i < end; ++i) {
            // Shift is pressed and released around the single character, so it does not carry over
            // to the next one.
            const bool shifted = direct[i] && direct[i]->shift;
            const unsigned kc = direct[i] ? direct[i]->keycode : borrowed_.value(scalars[i]);
            if (shifted)
                XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
            XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
            XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
            if (shifted)
                XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
        }
        if (connection_->syncFailed())
            return false;
        next = end;
    }
    return true;
}

std::optional<QPointF> X11Input::pointerLocation() {
    Display* dpy = connection_->display();
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, connection_->root(), &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                       &mask))
        return std::nullopt;
    // The reverse of the shift in moveTo: root window coordinates minus the main display's origin.
    const QPoint origin = mainOrigin_ ? mainOrigin_() : QPoint();
    return QPointF(rootX - origin.x(), rootY - origin.y());
}

}  // namespace kelvo::platform::x11
