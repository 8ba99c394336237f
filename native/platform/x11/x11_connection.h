#pragma once

#include <QByteArray>
#include <memory>

// Xlib's headers define macros (None, Bool, Status, KeyPress ...) that clash with Qt: include
// them only in .cpp files, after every Qt header.
struct _XDisplay;

namespace kelvo::platform::x11 {

// The bridge's own connection to the X server, separate from Qt's, used on the main thread
// only. Errors of requests made on it are trapped and counted instead of ending the process.
class X11Connection {
public:
    // Null when no display can be opened (no DISPLAY, or the server refuses us).
    static std::shared_ptr<X11Connection> open(const QByteArray& displayName = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }
    unsigned long root() const { return root_; }
    bool hasXTest() const { return xtest_; }
    bool hasRandr() const { return randr_; }

    // Flushes and waits for the server; answers whether any request since the last call failed.
    bool syncFailed();

private:
    explicit X11Connection(_XDisplay* display);
    _XDisplay* display_;
    unsigned long root_ = 0;
    bool xtest_ = false;
    bool randr_ = false;
};

}  // namespace kelvo::platform::x11
