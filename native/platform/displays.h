#pragma once

#include <QList>
#include <QRectF>
#include <QString>
#include <optional>

namespace kelvo::platform {

struct DisplayInfo {
    quint32 id = 0;
    // Stable across runs for the same output and monitor: 36 upper-case hexadecimal characters
    // with hyphens. Empty when the platform cannot name the display.
    QString uuid;
    // Global display coordinates: origin at the top left of the main display, y downwards.
    QRectF bounds;
    bool active = false;
    bool asleep = false;
};

// The displays of this computer, read afresh on every call (outputs come and go between calls).
class Displays {
public:
    virtual ~Displays() = default;

    // The main display's id; 0 when there is no display at all.
    virtual quint32 mainDisplayId() = 0;
    // Any known display, active or not; none for an id that names nothing.
    virtual std::optional<DisplayInfo> display(quint32 id) = 0;
    virtual QList<DisplayInfo> displays() = 0;
};

}  // namespace kelvo::platform
