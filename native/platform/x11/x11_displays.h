#pragma once

#include <QPoint>
#include <memory>

#include "native/platform/displays.h"

namespace kelvo::platform::x11 {

class X11Connection;

// Displays are RandR outputs: the id is the output's XID, active means driven by a CRTC, the main
// display is the primary output (else the active output nearest the root window's origin), and
// global coordinates are the root window's shifted so that the main display's top left is the
// origin. An active display is asleep while the server has the monitors powered down or its
// screen saver on.
class X11Displays final : public Displays {
public:
    explicit X11Displays(std::shared_ptr<X11Connection> connection);

    quint32 mainDisplayId() override;
    std::optional<DisplayInfo> display(quint32 id) override;
    QList<DisplayInfo> displays() override;
    // Where the main display's top left lies in root window coordinates (global display
    // coordinates plus this give the root window's).
    QPoint mainOrigin();

    // A stable identity for an output: its EDID when the monitor reports one, together with the
    // connector's name (two monitors of the same model on different connectors stay apart).
    static QString stableUuid(const QByteArray& outputName, const QByteArray& edid);
    // The monitors are powered down (DPMS) or the screen saver is on.
    bool screenAsleep();

private:
    struct Snapshot;
    Snapshot read();
    std::shared_ptr<X11Connection> connection_;
};

}  // namespace kelvo::platform::x11
