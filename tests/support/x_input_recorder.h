#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <memory>

class QSocketNotifier;

namespace kelvo::test {

// An ordinary X client window for input that arrives from outside: one solid colour over a
// rectangle of root coordinates (a known picture for a screen capture, the pointer hidden over
// it), recording the button presses it receives with their root positions and the text its key
// presses type. There is no window manager on the test servers, so the window takes the
// keyboard focus itself and raises itself when another window covers it; the server's key
// repeat is turned off, so what arrives is what was pressed. Events are read as
// the caller's event loop runs and whenever an accessor is called.
class XInputRecorder {
public:
    struct Press {
        unsigned button = 0;
        QPoint root;
    };
    struct Key {
        unsigned keycode = 0;  // the X key code the server delivered
        unsigned keysym = 0;   // with the event's modifiers applied
        QString text;
    };

    XInputRecorder(const QByteArray& displayName, const QRect& area, const QColor& colour);
    ~XInputRecorder();
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    QRect area() const { return area_; }
    QColor colour() const { return colour_; }

    // Gives the window the keyboard focus, and keeps taking it back from then on.
    void takeFocus();
    QList<Press> presses();
    QList<Key> keys();
    // What the key presses typed, in order.
    QString typed();
    void clear();
    // The key code of the key that types `character` unshifted on this server's keyboard (0
    // when there is none).
    unsigned keycodeOf(QChar character) const;

private:
    void drain();

    void* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned long blankCursor_ = 0;
    QRect area_;
    QColor colour_;
    bool keepFocus_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    QList<Press> presses_;
    QList<Key> keys_;
};

}  // namespace kelvo::test
