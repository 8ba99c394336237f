// A file between two sessions' transfer services over real data channels of the bridge (both
// peer connections in this process, inside a network namespace over a veth pair), side by side
// in one run with a bare webrtcbin pair sending 64 KiB messages: MB/s and CPU for each, and the
// CPU per MB. The file is read from disk and written to disk on worker threads, hashed on others.
// Figures only; nothing is asserted. Usage: bench_session_file [MiB] (1024 by default).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/session_services/file_store_native.h"
#include "raw_pair_measure.h"
#include "tests/session_services/transfer_pair.h"
#include "tests/support/network_namespace.h"
#include "thread_cpu.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// Serves as both the divisor and the message size of the raw run, so the messages sent add up to
// the byte count asked for.
constexpr int kMessage = 64 * 1024;

// Takes mb in units of 1e6 bytes and cpu as seconds summed over threads, so cores can exceed 1:
// 1024 MiB is 1073.7 MB, and in 4 s with 6 s of CPU it prints 268.4 MB/s and 1.50 cores.
void report(const char* what, double mb, double seconds, double cpu,
            const QMap<QString, double>& threads) {
    std::printf("%-22s %7.1f MB in %6.2f s = %6.1f MB/s  CPU %6.2f s = %4.2f cores  (%.4f core-s "
                "per MB)\n",
                what, mb, seconds, mb / seconds, cpu, cpu / seconds, cpu / mb);
    QList<QPair<double, QString>> top;
    for (auto it = threads.cbegin(); it != threads.cend(); ++it)
        if (it.value() > 0.01)
            top.append({it.value(), it.key()});
    std::sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (int i = 0; i < std::min<qsizetype>(6, top.size()); ++i)
        std::printf("    thread %-20s %6.2f s (%4.0f %% of a core)\n", qPrintable(top[i].second),
                    top[i].first, 100.0 * top[i].first / seconds);
}

// Waits asleep in the event loop, so the waiting is not counted as work.
bool sleepUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // sleeping.
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        // The nested loop keeps delivering the events the transfer depends on; the condition is
        // looked at again about every 2 ms, which limits how finely the end of a run is timed.
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Answers MB/s, or 0 for a pair that did not connect or did not complete; main takes 0 as no
// figure.
double rawRun(qint64 bytes) {
    const int count = int(bytes / kMessage);
    const bench::RawPairMeasure m = bench::measureRawPair(count, kMessage, 4u << 20, 600000);
    if (!m.connected)
        return 0;
    // The cast comes before the product: at 2048 MiB, 32768 messages of 65536 bytes make 2^31, one
    // more than an int holds.
    const double mb = double(count) * kMessage / 1e6;
    report("raw webrtcbin, 64 KiB", mb, m.seconds, m.cpuSeconds, m.threadCpu);
    return m.complete ? mb / m.seconds : 0;
}

double fileRun(const QString& source, qint64 bytes, const QString& digest) {
    test::BridgePair pair;
    if (!pair.connect())
        return 0;
    test::Sides sides(pair);
    QTemporaryDir into;
    const QString target = into.filePath("arrived.bin");
    // Both readings are running totals, so they are taken once the pair is connected and
    // subtracted later; connecting stays out of the figure, while the offer and its acceptance
    // count.
    const auto cpu0 = bench::processCpuSeconds();
    const auto threads0 = bench::threadCpuSeconds();
    QElapsedTimer t;
    t.start();
    const TransferPtr out = sides.a->offerStream(openLocalFile(source));
    // The offer has to reach the other side first; only then does its list have the entry that
    // first() takes below.
    if (!sleepUntil([&] { return !sides.b->transfers().isEmpty(); }, 10000))
        return 0;
    const TransferPtr in = sides.b->transfers().first();
    // Captures the target path by value, so the closure does not depend on this function's local.
    DiskIncoming::Place place = [target](QString partial) {
        return placeOnDisk(std::move(partial), target);
    };
    // waitFor runs an event loop until the task ends, so both peers in this thread keep working
    // meanwhile.
    auto sink = QCoro::waitFor(DiskIncoming::open(target + ".kelvopart", bytes, std::move(place)));
    QCoro::waitFor(sides.b->acceptFile(in, sink));
    // Waits for both ends, since the sender's state alone does not show that the receiver has
    // saved the file.
    const bool all = sleepUntil(
        [&] { return out->state == transfer_state::kSent && in->state == transfer_state::kSaved; },
        1800000);
    const double seconds = double(t.elapsed()) / 1000.0;
    const double mb = double(bytes) / 1e6;
    report("file protocol, disk", mb, seconds, bench::processCpuSeconds() - cpu0,
           bench::minus(bench::threadCpuSeconds(), threads0));
    if (!all) {
        std::printf("    the file did not arrive: %s / %s\n", qPrintable(out->state),
                    qPrintable(in->state));
        return 0;
    }
    // A missing digest also prints DIFFERS; the result is only printed and leaves the returned
    // rate as it is.
    std::printf("    digest %s\n", in->sha256 && *in->sha256 == digest ? "matches" : "DIFFERS");
    return mb / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QString why;
    if (!test::NetworkNamespace::available(&why)) {
        std::printf("bench_session_file: skipped (%s)\n", qPrintable(why));
        return 0;
    }
    return test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        const qint64 mib = c > 1 ? QByteArray(v[1]).toLongLong() : 1024;
        const qint64 bytes = mib << 20;
        QTemporaryDir dir;
        const QString source = dir.filePath("source.bin");
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QCryptographicHash h(QCryptographicHash::Sha256);
        for (qint64 left = bytes; left > 0; left -= 4 << 20) {
            const QByteArray chunk = secureRandomBytes(4 << 20);
            f.write(chunk);
            h.addData(chunk);
        }
        // Closing flushes QFile's buffer, so the transfer, which opens the file by its path, finds
        // the last bytes too.
        f.close();
        const QString digest = QString::fromLatin1(h.result().toHex());
        std::printf("%lld MiB, ordered reliable channels, both peers in one process over veth\n",
                    mib);
        // The runs follow one another because CPU is read for the whole process; overlapping them
        // would charge each with the other's work.
        const double raw = rawRun(bytes);
        const double file = fileRun(source, bytes, digest);
        if (raw > 0 && file > 0)
            std::printf("file protocol / raw channel: %.2fx\n", file / raw);
        return 0;
    });
}
