/*
 * Times one transfer over a newly connected pair and takes CPU use as the difference between
 * readings before and after it, so the cost of connecting stays out.
 */
#include "raw_pair_measure.h"

#include <QElapsedTimer>

#include "raw_webrtc_pair.h"
#include "thread_cpu.h"

namespace bench {

RawPairMeasure measureRawPair(int count, int size, quint64 highWater, int timeoutMs) {
    RawPairMeasure m;
    RawWebrtcPair pair;
    // On failure the caller gets both flags false and every figure zero.
    if (!pair.connect(20000))
        return m;
    m.connected = true;
    const auto cpu0 = processCpuSeconds();
    const auto threads0 = threadCpuSeconds();
    QElapsedTimer t;
    t.start();
    m.complete = pair.transfer(count, size, highWater, timeoutMs);
    m.seconds = double(t.elapsed()) / 1000.0;
    m.cpuSeconds = processCpuSeconds() - cpu0;
    m.threadCpu = minus(threadCpuSeconds(), threads0);
    return m;
}

}  // namespace bench
