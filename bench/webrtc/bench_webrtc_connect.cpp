// Time from createPeerConnection to "connected" through the bridge, beside a bare webrtcbin pair.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "native/media_bridge/gst_runtime.h"
#include "raw_webrtc_pair.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;

namespace {

// Times ten connects through the bridge, then ten of a bare webrtcbin pair, in one process inside
// a private network namespace. main skips with exit code 0 if namespaces are unavailable;
// otherwise run builds a new pair for each round and gives up with 1 at the first failure.
// printFigures prints nothing for an empty list and reads the first run's time before it sorts its
// own copy, since afterwards the first element is the minimum.
void printFigures(const char* what, QList<qint64> ms) {
    if (ms.isEmpty())
        return;
    const qint64 first = ms.first();
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s runs %2lld  first %5lld ms  median %5lld ms  min %5lld ms  max %5lld ms\n",
                what, static_cast<long long>(ms.size()), static_cast<long long>(first),
                static_cast<long long>(ms[ms.size() / 2]), static_cast<long long>(ms.first()),
                static_cast<long long>(ms.last()));
}

int run() {
    constexpr int kRuns = 10;
    QList<qint64> bridge, raw;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        test::PeerPair p;
        if (!p.create())
            return 1;
        // The channel has to exist before negotiate: an offer with neither media nor a data
        // channel describes no transport, so there would be nothing to connect.
        p.host.client->call(
            "createDataChannel",
            test::PeerPair::withPc(
                p.host, {{"label", "kelvo"},
                         {"dataChannelDict", QVariantMap{{"ordered", true}, {"id", 0}}}}));
        if (!p.negotiate() || !p.bothConnected(20000)) {
            std::printf("bridge run %d did not connect\n", i);
            return 1;
        }
        bridge.append(t.elapsed());
    }
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        // Started before the pair is constructed, as in the bridge loop, so both figures include
        // building the peers. Teardown comes after elapsed() is read and is not counted.
        t.start();
        bench::RawWebrtcPair pair;
        if (!pair.connect(20000)) {
            std::printf("raw run %d did not connect\n", i);
            return 1;
        }
        raw.append(t.elapsed());
    }
    std::printf("connect, both peers in one process, veth inside a private namespace\n");
    printFigures("bridge: createPeerConnection -> connected", bridge);
    printFigures("raw webrtcbin: new -> data channel open", raw);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QString why;
    if (!test::NetworkNamespace::available(&why)) {
        std::printf("bench_webrtc_connect: skipped (%s)\n", qPrintable(why));
        return 0;
    }
    return test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        return run();
    });
}
