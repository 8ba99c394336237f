#pragma once

#include <QMap>
#include <QString>

namespace bench {

// One timed transfer over a bare webrtcbin pair: the baseline a benchmark prints beside its own
// figure from the same run.
struct RawPairMeasure {
    bool connected = false;  // the channel opened on both ends
    bool complete = false;   // the receiver had every message in time
    double seconds = 0;
    double cpuSeconds = 0;            // the whole process's
    QMap<QString, double> threadCpu;  // each thread's, by name
};

// Connects a bare pair (20 s at most), then sends `count` messages of `size` bytes while the
// buffered amount stays under `highWater`, waiting up to `timeoutMs` for the receiver; the time
// and CPU are those of the transfer alone.
RawPairMeasure measureRawPair(int count, int size, quint64 highWater, int timeoutMs);

}  // namespace bench
