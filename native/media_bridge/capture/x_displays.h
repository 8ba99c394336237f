#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>
#include <optional>
#include <vector>

namespace kelvo::native {

// What one X server shows right now: its RandR monitors (the screens a user can share) and the
// top-level windows its window manager lists. Each call opens its own connection, so it is safe
// on any thread; an unreachable display answers nothing.
struct XMonitor {
    QString id;  // the monitor's first RandR output, in decimal (its name atom when it has none)
    QString name;
    QRect geometry;
    bool primary = false;
};

struct XTopLevelWindow {
    QString id;  // the window id in decimal
    QString name;
    QRect geometry;
};

// The display the bridge captures from: $DISPLAY.
QByteArray defaultDisplayName();

std::optional<std::vector<XMonitor>> listMonitors(const QByteArray& displayName);
std::vector<XTopLevelWindow> listTopLevelWindows(const QByteArray& displayName);

// The pixels of a region of the root window (or of a window), copied; null when unreachable.
QImage grabRegion(const QByteArray& displayName, const QRect& region, qulonglong window = 0);

// A thumbnail that covers 320 x 180: scaled by the larger factor, centred, overflow cut off.
QImage fitThumbnail(const QImage& image, const QSize& box = QSize(320, 180));

// The monitor sharing starts from when none was chosen: the primary one, else the first.
std::optional<XMonitor> mainMonitor(const std::vector<XMonitor>& monitors);
// The area of that monitor on a display; empty when the display is unreachable or lists none.
QRect mainMonitorArea(const QByteArray& displayName);

}  // namespace kelvo::native
