#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "toolkit/clock.h"

namespace kelvo::app {

// A one-shot wait for the kit's views (a tool tip's delay), on the kit's clock so tests run it
// on a FakeClock: `running` starts it, `triggered` fires once `interval` ms later, unless
// `running` went false first.
class KitDelay : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY changed)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY changed)

public:
    explicit KitDelay(QObject* parent = nullptr) : QObject(parent) {}
    int interval() const { return interval_; }
    void setInterval(int ms);
    bool running() const { return running_; }
    void setRunning(bool running);

signals:
    void changed();
    void triggered();

private:
    int interval_ = 0;
    bool running_ = false;
    Timer timer_;
};

}  // namespace kelvo::app
