/*
 * Counts failures per key in a window that opens at the first failure and does not slide. The
 * caller asks before an attempt and reports a wrong one afterwards. The time comes in as an
 * argument, so both calls need the same clock.
 */
#include "testserver/attempt_limiter.h"

namespace kelvo::testserver {

bool AttemptLimiter::limited(const QString& key, qint64 nowMs) {
    const auto it = windows_.find(key);
    if (it == windows_.end())
        return false;
    if (nowMs - it->startedAtMs > windowMs_) {
        windows_.erase(it);
        return false;
    }
    return it->failures >= maxFailures_;
}

void AttemptLimiter::fail(const QString& key, qint64 nowMs) {
    if (!windows_.contains(key) && windows_.size() >= maxKeys_) {
        // Full: windows that passed go first, else the one that began longest ago.
        for (auto it = windows_.begin(); it != windows_.end();)
            it = nowMs - it->startedAtMs > windowMs_ ? windows_.erase(it) : std::next(it);
        if (windows_.size() >= maxKeys_) {
            auto oldest = windows_.begin();
            for (auto it = windows_.begin(); it != windows_.end(); ++it)
                if (it->startedAtMs < oldest->startedAtMs)
                    oldest = it;
            windows_.erase(oldest);
        }
    }
    Window& w = windows_[key];
    // A key just inserted has zero failures, so it opens its window here like one whose window has
    // passed.
    if (w.failures == 0 || nowMs - w.startedAtMs > windowMs_) {
        w.startedAtMs = nowMs;
        w.failures = 0;
    }
    ++w.failures;
}

}  // namespace kelvo::testserver
