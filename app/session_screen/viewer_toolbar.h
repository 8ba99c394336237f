#pragma once

#include <QtQml/qqmlregistration.h>
#include <QMarginsF>
#include <QObject>

#include "toolkit/clock.h"

namespace kelvo::app {

// The desktop toolbar's own state: shown or only its handle, pinned, the pending hide, and the
// open state of its two menus ("More session tools" and the keyboard palette's). It hides 4 s
// after the pointer leaves it unless pinned; the timer starts once when it is made, so a toolbar
// nobody points at goes away by itself. A menu of it that is open holds it like the pointer.
class ViewerToolbar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The session screen makes its toolbar.")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool pinned READ pinned NOTIFY changed)
    Q_PROPERTY(bool moreOpen READ moreOpen WRITE setMoreOpen NOTIFY changed)
    Q_PROPERTY(bool keyboardMenuOpen READ keyboardMenuOpen WRITE setKeyboardMenuOpen NOTIFY changed)

public:
    static constexpr qint64 kHideAfterMs = 4000;
    static constexpr int kFadeMs = 160;

    explicit ViewerToolbar(Clock& clock, QObject* parent = nullptr);
    ~ViewerToolbar() override;

    bool shown() const { return shown_; }
    bool pinned() const { return pinned_; }
    bool moreOpen() const { return moreOpen_; }
    void setMoreOpen(bool open);
    bool keyboardMenuOpen() const { return keyboardMenuOpen_; }
    void setKeyboardMenuOpen(bool open);
    // Whether a hide is pending. Not a notified property: the pointer's coming and going (also
    // when the stage goes under it) rebuilds nothing.
    bool hidePending() const { return timer_.isActive(); }
    // The band the stage keeps for the bar: tall while the toolbar is shown or pinned.
    bool tall() const { return shown_ || pinned_; }

    // The pointer came onto the toolbar or its handle: the pending hide is dropped. Each element
    // reports its own entering and leaving.
    Q_INVOKABLE void pointerEntered();
    // The pointer left it: the hide is scheduled again.
    Q_INVOKABLE void pointerLeft();
    // Cancels the pending hide and, unless pinned, hides in 4 s.
    Q_INVOKABLE void scheduleHide();
    // "Show toolbar": the toolbar comes back, and hides again 4 s later unless pointed at.
    Q_INVOKABLE void reveal();
    Q_INVOKABLE void togglePin();
    // The screen is going: nothing fires any more.
    void stop();

signals:
    void changed();

private:
    void fire();

    Clock& clock_;
    Timer timer_;
    bool shown_ = true;
    bool pinned_ = false;
    bool moreOpen_ = false;
    bool keyboardMenuOpen_ = false;
    // How many of the toolbar's elements (the bar, the handle) have the pointer over them.
    int pointerInside_ = 0;
    bool stopped_ = false;
};

// Where the toolbar or its handle sits in the band at the top of the stage.
struct ToolbarPlacement {
    double start = 8;
    double top = 6;
    double end = 8;
    double height = 0;

    bool operator==(const ToolbarPlacement&) const = default;
};

// 8 from the start edge, 6 from the band's top, 348 in from the end while the side panel (340)
// is open, else 8; as high as the band less 6.
ToolbarPlacement toolbarPlacement(double bandHeight, bool sidePanelOpen);
// The compact toolbar: its tools in "More session tools" below 1050 wide.
bool compactToolbar(double windowWidth);

// The quick tools grip's insets: on each side the system gesture inset less the safe area's,
// never below 0.
QMarginsF gripInsets(const QMarginsF& gesture, const QMarginsF& safeArea);

// The phone menu style of the toolbar's "More session tools" menu.
struct MenuStyle {
    double minWidth = 0;
    double minHeight = 0;
    double maxWidth = 0;
    double maxHeight = 0;
    double radius = 0;
    double verticalMargin = 0;

    bool operator==(const MenuStyle&) const = default;
};

// 208..272 wide, up to clamp(0.42 × available height, 96, 280) high, where the available height
// is the window's less its bottom inset and its vertical safe-area insets.
MenuStyle phoneMenuStyle(double windowHeight, double bottomInset = 0, double safeTop = 0,
                         double safeBottom = 0);

}  // namespace kelvo::app
