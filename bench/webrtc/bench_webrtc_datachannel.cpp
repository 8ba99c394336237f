// Data-channel throughput with 64 KiB messages and its CPU cost: through the bridge (App's calls
// and events included) and with a bare webrtcbin pair, side by side in one run. Per-thread CPU
// shows where the time goes.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "raw_pair_measure.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"
#include "thread_cpu.h"

using namespace kelvo;

namespace {

constexpr int kMessage = 64 * 1024;
constexpr int kCount = 768;  // 48 MiB
constexpr quint64 kHigh = 4u << 20;
constexpr quint64 kLow = 1u << 20;

void report(const char* what, double seconds, double cpu, const QMap<QString, double>& threads,
            int count = kCount, int size = kMessage, int topThreads = 7) {
    const double mb = double(count) * size / 1e6;
    std::printf(
        "%-14s %6.1f MB in %5.2f s = %6.1f MB/s  CPU %5.2f s = %4.2f cores  (%.3f core-s per MB)\n",
        what, mb, seconds, mb / seconds, cpu, cpu / seconds, cpu / mb);
    QList<QPair<double, QString>> top;
    for (auto it = threads.cbegin(); it != threads.cend(); ++it)
        if (it.value() > 0.005)
            top.append({it.value(), it.key()});
    std::sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (int i = 0; i < std::min<qsizetype>(topThreads, top.size()); ++i)
        std::printf("    thread %-16s %5.2f s (%4.0f %% of a core)\n", qPrintable(top[i].second),
                    top[i].first, 100.0 * top[i].first / seconds);
}

// Waits for `done` asleep in the event loop, looking every millisecond: test::spinUntil polls
// without sleeping, and its busy loop would be counted as the bridge's main-thread CPU.
bool sleepUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

bool bridgeRun() {
    test::PeerPair p;
    if (!p.create())
        return false;
    const QVariantMap dc =
        p.host.client
            ->value("createDataChannel",
                    test::PeerPair::withPc(
                        p.host,
                        {{"label", "bulk"}, {"dataChannelDict", QVariantMap{{"ordered", true}}}}))
            .toMap();
    const QString channel = dc.value("velmoId").toString();
    auto* hostEvents =
        p.host.client->listen("VelmoWebRTC/dataChannelEvent" + p.host.pcId + channel);
    if (!p.negotiate() || !p.bothConnected(20000))
        return false;
    if (!test::spinUntil(
            [&] {
                return p.viewer.events->has("didOpenDataChannel") &&
                       hostEvents->has("dataChannelStateChanged", "state", "open");
            },
            10000))
        return false;
    const QString viewerChannel =
        p.viewer.events->named("didOpenDataChannel").first().toMap().value("velmoId").toString();
    auto* viewerEvents =
        p.viewer.client->listen("VelmoWebRTC/dataChannelEvent" + p.viewer.pcId + viewerChannel);
    quint64 received = 0;
    viewerEvents->onEvent = [&](const QVariantMap& e) {
        received += quint64(e.value("data").toByteArray().size());
        viewerEvents->events.clear();
    };
    const QByteArray chunk(kMessage, 'b');
    const QVariantMap send = test::PeerPair::withPc(
        p.host, {{"dataChannelId", channel}, {"type", "binary"}, {"data", chunk}});
    const QVariantMap query = test::PeerPair::withPc(p.host, {{"dataChannelId", channel}});
    const auto cpu0 = bench::processCpuSeconds();
    const auto threads0 = bench::threadCpuSeconds();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kCount; ++i) {
        p.host.client->call("dataChannelSend", send);
        if (i % 8 == 7) {
            // App-side backpressure, as the file transfer does it: pause above 4 MiB until 1 MiB.
            quint64 buffered = quint64(p.host.client->value("dataChannelGetBufferedAmount", query)
                                           .toMap()
                                           .value("bufferedAmount")
                                           .toLongLong());
            if (buffered > kHigh) {
                sleepUntil(
                    [&] {
                        buffered =
                            quint64(p.host.client->value("dataChannelGetBufferedAmount", query)
                                        .toMap()
                                        .value("bufferedAmount")
                                        .toLongLong());
                        return buffered < kLow;
                    },
                    30000);
            }
        }
    }
    const bool all = sleepUntil([&] { return received >= quint64(kCount) * kMessage; }, 60000);
    const double seconds = double(t.elapsed()) / 1000.0;
    report("bridge", seconds, bench::processCpuSeconds() - cpu0,
           bench::minus(bench::threadCpuSeconds(), threads0));
    return all;
}

bool rawRun(const char* what, int count, int size, quint64 high, int topThreads) {
    const bench::RawPairMeasure m = bench::measureRawPair(count, size, high, 60000);
    if (!m.connected)
        return false;
    report(what, m.seconds, m.cpuSeconds, m.threadCpu, count, size, topThreads);
    return m.complete;
}

}  // namespace

int main(int argc, char** argv) {
    QString why;
    if (!test::NetworkNamespace::available(&why)) {
        std::printf("bench_webrtc_datachannel: skipped (%s)\n", qPrintable(why));
        return 0;
    }
    return test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        std::printf(
            "data channel, %d messages of 64 KiB, ordered and reliable, both peers in one "
            "process\n",
            kCount);
        const bool raw = rawRun("raw webrtcbin", kCount, kMessage, kHigh, 7);
        const bool bridge = bridgeRun();
        if (!raw || !bridge)
            std::printf("a transfer did not complete (raw %d, bridge %d)\n", raw, bridge);
        // What limits it: no thread is saturated above, so vary the window-related knobs.
        std::printf("what limits the bare pair (figures only):\n");
        rawRun("raw, 1 MiB high water", kCount, kMessage, 1u << 20, 0);
        rawRun("raw, 16 MiB high water", kCount, kMessage, 16u << 20, 0);
        rawRun("raw, 16 KiB messages", kCount * 4, 16 * 1024, kHigh, 0);

        return 0;
    });
}
