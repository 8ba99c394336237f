/*
 * Runs one timer per start: the interval is read when the wait begins, so changing it later
 * affects only the next start.
 */
#include "app/core/widgets/kit_delay.h"

#include "app/core/widgets/kit_rules.h"

namespace kelvo::app {

void KitDelay::setInterval(int ms) {
    if (interval_ == ms)
        return;
    interval_ = ms;
    emit changed();
}

void KitDelay::setRunning(bool running) {
    if (running_ == running)
        return;
    running_ = running;
    timer_.cancel();
    if (running_)
        timer_ = kit::clock().singleShot(interval_, [this]() {
            // Cleared before the signals, so a handler that sets running again starts a new wait
            // instead of being ignored as no change.
            running_ = false;
            emit changed();
            emit triggered();
        });
    emit changed();
}

}  // namespace kelvo::app
