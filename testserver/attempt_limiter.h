#pragma once

#include <QHash>
#include <QString>

namespace kelvo::testserver {

// Failed attempts per key (an address, a code) within a window: once `maxFailures` failed
// within `windowMs` of the first, the key is limited until that window passes. Keeps at most
// `maxKeys` keys, so a caller inventing keys cannot grow it without end (the oldest windows go).
class AttemptLimiter {
public:
    AttemptLimiter(int maxFailures, qint64 windowMs, qsizetype maxKeys = 10'000)
        : maxFailures_(maxFailures), windowMs_(windowMs), maxKeys_(maxKeys) {}

    bool limited(const QString& key, qint64 nowMs);
    void fail(const QString& key, qint64 nowMs);
    void clear(const QString& key) { windows_.remove(key); }

private:
    struct Window {
        qint64 startedAtMs = 0;
        int failures = 0;
    };
    int maxFailures_;
    qint64 windowMs_;
    qsizetype maxKeys_;
    QHash<QString, Window> windows_;
};

}  // namespace kelvo::testserver
