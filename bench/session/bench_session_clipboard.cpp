// Shared clipboard images between two sides' clipboard actions over real data channels of the
// bridge (both peer connections in this process, inside a network namespace over a veth pair):
// share-and-apply of 1, 4 and 8 MiB PNGs, from the sharer's read to the receiver's clipboard
// write, including the content checks on both ends and the digest. Beside it, from the same run,
// a bare webrtcbin pair moving the same bytes in 64 KiB messages. Figures only; nothing is
// asserted. Usage: bench_session_clipboard [rounds] (7 by default).
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_clipboard_actions.h"
#include "raw_webrtc_pair.h"
#include "tests/session_services/transfer_pair.h"
#include "tests/support/network_namespace.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

constexpr int kMessage = 64 * 1024;

// Tests the condition before the time limit, so work that is already done succeeds even with a
// timeout of 0. Each pass runs a nested event loop for about 1 ms, which lets queued calls,
// channel events and coroutines go on while the caller waits.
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

// The bitwise, reflected CRC-32 that PNG chunks carry. The quint8 cast keeps a negative char from
// being sign-extended into the upper bits, and 0u - (crc & 1u) is all ones when the low bit is set
// and zero otherwise, which applies the polynomial without a branch.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG stores its integers: 0x00000102 becomes 00 00 01 02.
QByteArray be32(quint32 v) {
    QByteArray out(4, 0);
    for (int i = 0; i < 4; ++i)
        out[i] = char(v >> (24 - 8 * i));
    return out;
}

// A PNG of exactly `size` bytes: a noisy picture, and a private chunk filling up to the size.
QByteArray pngOfSize(qint64 size) {
    QImage image(512, 512, QImage::Format_RGB32);
    // A xorshift generator with a fixed seed draws the same picture each time. Noise hardly
    // compresses, yet 512 x 512 pixels of three bytes are 786,432 bytes, which leaves room below
    // the smallest size of 1 MiB.
    quint32 x = 2463534242u;
    for (int row = 0; row < image.height(); ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int col = 0; col < image.width(); ++col) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            line[col] = 0xFF000000u | (x & 0xFFFFFFu);
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 100);
    // The 12 bytes are the filler chunk's own length, type and CRC fields, four each. A picture
    // encoded to 800,000 bytes would need 1,048,576 - 800,000 - 12 = 248,564 bytes of filling for
    // 1 MiB. When there is no room the result is empty, which main notices by its size.
    const qint64 fill = size - png.size() - 12;
    if (fill < 0)
        return {};
    // The case of the letters carries meaning in PNG: the lowercase first letter marks the chunk
    // as ancillary, so a decoder that does not know it may skip it, and the lowercase second one
    // marks it as private.
    const QByteArray type("kuTy");
    const QByteArray data(int(fill), 'k');
    // The closing IEND chunk is also 12 bytes long and must stay last, so the filler goes in just
    // before it. The length field counts the data alone, while the CRC covers type and data.
    return png.left(png.size() - 12) + be32(quint32(fill)) + type + data +
           be32(crc32(type + data)) + png.right(12);
}

// One device's clipboard in memory.
class MemoryClipboard : public ClipboardPlatform {
public:
    // Empty means nothing is on the clipboard. The benchmark sets it directly on the sharing side
    // and reads it back on the receiving side.
    std::optional<QVariantMap> item;
    QCoro::Task<std::optional<QVariantMap>> focus() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QVariantMap>> readClipboard(QStringList, bool, qint64,
                                                          bool) override {
        const std::optional<QVariantMap> copy = item;  // a member named in co_return is moved
        co_return copy;
    }
    QCoro::Task<QVariantMap> writeClipboardReceipt(QVariantMap written) override {
        item = written;
        co_return QVariantMap{{"ok", true}};
    }
    QCoro::Task<bool> writeClipboard(QVariantMap written) override {
        item = written;
        co_return true;
    }
    QCoro::Task<bool> clipboardShortcut(QString, QVariant, QString) override { co_return false; }
    QCoro::Task<> cancelClipboardRead() override { co_return; }
};

// Reads as empty text and accepts writes without keeping them, so only the image item carries
// content between the sides.
class NoText : public TextClipboard {
public:
    QCoro::Task<std::optional<QString>> readText() override { co_return QString(); }
    QCoro::Task<bool> writeText(QString) override { co_return true; }
};

// Two sides' actions over the pair's real channels; their main-channel messages go straight
// across after a turn of the event loop.
struct Side {
    // The order of the members matters: actions points at sync and platform, and sync at text.
    // Members are destroyed in reverse, so each user goes before what it points at.
    bool isHost = false;
    MemoryClipboard platform;
    NoText text;
    std::unique_ptr<SessionClipboard> sync;
    std::unique_ptr<SessionClipboardActions> actions;
};

class Sides {
public:
    explicit Sides(test::BridgePair& pair) {
        // Has to be set before make(), which copies the flag into the callbacks and the session of
        // each side.
        host.isHost = true;
        make(viewer, host, pair.a);
        make(host, viewer, pair.b);
        for (Side* s : {&viewer, &host}) {
            s->sync->connection(true);
            s->sync->allow(true);
            s->sync->advertiseClipboardItems({kClipboardPng, kClipboardText});
        }
        // Permission messages sent so far were only collected, because the other side's sync did
        // not exist while the first was being made. Now that both are set up, each list is handed
        // to the opposite side. The exchange empties the stored list first, so a message sent
        // during delivery cannot change the list being walked.
        for (Side* s : {&viewer, &host}) {
            Side* other = s == &viewer ? &host : &viewer;
            for (const Json& m : std::exchange(permissions_[s == &host], {}))
                other->sync->peerPermission(m);
        }
    }
    // Declared before the two sides so that it outlives them; both keep its address.
    FakeClock clock;
    Side viewer, host;

private:
    void make(Side& side, Side& other, test::BridgePair::End& end) {
        SessionClipboard::Setup setup;
        setup.clock = &clock;
        setup.clipboard = &side.text;
        const bool fromHost = side.isHost;
        setup.sender = [this, fromHost](const Json& m) { permissions_[fromHost].append(m); };
        side.sync = std::make_unique<SessionClipboard>(std::move(setup));
        SessionClipboardActions::Session s;
        s.clock = &clock;
        s.isHost = side.isHost;
        s.sync = side.sync.get();
        s.platform = &side.platform;
        Side* peer = &other;
        // Holds the peer's Side rather than its actions, which are still null when the viewer is
        // made first; they are looked up when the message is delivered. The queued call carries
        // its own copy of the message and keeps the receiver from running inside the sender's
        // call.
        s.send = [peer](const Json& m) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [peer, m] { peer->actions->receiveShared(m); },
                Qt::QueuedConnection);
        };
        // From here on the answers are fixed: the epochs and the interaction count stay the same
        // and every permission is granted, so no round is held up by a change of state.
        s.wireEpoch = [] { return std::optional<int>(1); };
        s.actionEpoch = [] { return 1; };
        s.interaction = [] { return 0; };
        s.permitted = [] { return true; };
        s.clipboardAllowed = [] { return true; };
        s.sharedAllowed = [] { return true; };
        const QVariantMap caps{{"clipboardAdapter", true},
                               {"clipboardRead", QStringList{kClipboardPng, kClipboardText}},
                               {"clipboardWrite", QStringList{kClipboardPng, kClipboardText}}};
        s.nativeCapabilities = [caps] { return caps; };
        s.hostCapabilities = [caps] { return caps; };
        s.ready = [] { return true; };
        RTCPeerConnectionNative* pc = end.pc.get();
        // The captured connection is used before the coroutine first suspends, and the label is a
        // by-value parameter kept in its frame, so nothing after the co_await depends on the
        // lambda object.
        s.openPort = [pc](QString label) -> QCoro::Task<std::shared_ptr<FilePort>> {
            std::shared_ptr<RTCDataChannelNative> c =
                co_await pc->createDataChannel(label, RTCDataChannelInit{});
            co_return std::make_shared<ChannelFilePort>(std::move(c));
        };
        s.notify = [] {};
        side.actions = std::make_unique<SessionClipboardActions>(std::move(s));
        // The channels the other end opens reach this side's actions.
        SessionClipboardActions* actions = side.actions.get();
        // Despite its name this points at the side's own end, the same one whose connection opens
        // its ports. A channel whose label the actions do not accept is closed.
        test::BridgePair::End* otherEnd = &end;
        otherEnd->onChannel = [actions](std::shared_ptr<RTCDataChannelNative> c) {
            const QString label = c->label();
            if (actions->acceptsChannel(label))
                actions->receiveChannel(label, std::make_shared<ChannelFilePort>(c));
            else {
                auto t = test::quietly(c->close());
                Q_UNUSED(t);
            }
        };
    }
    // Index 0 holds what the viewer sent and index 1 what the host sent.
    QList<Json> permissions_[2];
};

// Sorts its own copy. Seven values give the fourth smallest, an even count gives the upper of the
// middle two, and an empty list gives 0.
double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// One share-and-apply: the viewer shares its clipboard's PNG, the host stages and writes it.
// Answers the milliseconds, or a negative number when it did not arrive whole.
double shareAndApply(Sides& sides, const QByteArray& png) {
    sides.viewer.platform.item = QVariantMap{{"format", kClipboardPng}, {"bytes", png}};
    // Cleared so that the same picture left by an earlier round cannot pass for this round's
    // arrival.
    sides.host.platform.item.reset();
    std::optional<QString> shared, applied;
    QElapsedTimer t;
    t.start();
    auto share = [&]() -> QCoro::Task<> {
        QCoro::Task<QString> sharing = sides.viewer.actions->shareItem();
        shared = co_await std::move(sharing);
        QCoro::Task<QString> applying = sides.host.actions->applyReceived();
        applied = co_await std::move(applying);
    };
    auto running = share();
    // A share that ends in anything but "shared" stops the wait at once instead of using up the 60
    // seconds.
    if (!sleepUntil([&] { return applied.has_value() || (shared && *shared != "shared"); }, 60000))
        return -1;
    // Taken before the bytes are compared, so the comparison is not in the figure. The wait polls
    // about once a millisecond, so the figure may include up to roughly that much idle time.
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (applied != QStringLiteral("copied") || !sides.host.platform.item ||
        sides.host.platform.item->value("bytes").toByteArray() != png)
        return -1;
    return ms;
}

double rawRun(qint64 bytes, int rounds) {
    bench::RawWebrtcPair pair;
    if (!pair.connect(20000))
        return -1;
    QList<double> times;
    // Rounds up to whole messages: 1 MiB makes 16 and 8 MiB makes 128. Connecting happens once,
    // before the timers, so only the transfers are measured.
    const int count = int((bytes + kMessage - 1) / kMessage);
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (!pair.transfer(count, kMessage, 8u << 20, 60000))
            return -1;
        times.append(double(t.nsecsElapsed()) / 1e6);
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    QString why;
    if (!test::NetworkNamespace::available(&why)) {
        std::printf("bench_session_clipboard: skipped (%s)\n", qPrintable(why));
        return 0;
    }
    return test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        // Text that is not a number converts to 0, so "abc", "0" and "-3" all run one round.
        const int rounds = c > 1 ? std::max(1, QByteArray(v[1]).toInt()) : 7;
        std::printf("share-and-apply of one PNG, ordered reliable channels, both peers in one "
                    "process over veth, %d rounds, p50\n",
                    rounds);
        std::printf("%-8s %14s %10s %14s %10s %8s\n", "size", "clipboard ms", "MB/s", "raw ms",
                    "MB/s", "ms/raw");
        // Declared before the sides, whose port openers keep a plain pointer to its connections,
        // so it is destroyed after them. The same connected pair serves all sizes and rounds.
        test::BridgePair pair;
        if (!pair.connect()) {
            std::printf("the bridge pair did not connect\n");
            return 1;
        }
        Sides sides(pair);
        for (const int mib : {1, 4, 8}) {
            const qint64 bytes = qint64(mib) << 20;
            const QByteArray png = pngOfSize(bytes);
            if (png.size() != bytes || !validatedClipboardItem(ClipboardItem::ofPng(png))) {
                std::printf("%d MiB: the test image is not sound\n", mib);
                return 1;
            }
            QList<double> times;
            for (int i = 0; i < rounds; ++i) {
                const double ms = shareAndApply(sides, png);
                if (ms < 0) {
                    std::printf("%d MiB: round %d did not arrive whole\n", mib, i + 1);
                    return 1;
                }
                times.append(ms);
            }
            const double ours = median(times);
            const double raw = rawRun(bytes, rounds);
            // Speeds use decimal megabytes although the sizes are in MiB: 1 MiB in 10 ms is
            // 1.048576 / 10 * 1000 = 104.9 MB/s. A failed raw run shows as -1.0 ms with zero speed
            // and ratio, and the remaining sizes still run.
            const double mb = double(bytes) / 1e6;
            std::printf("%3d MiB  %14.1f %10.1f %14.1f %10.1f %7.2fx\n", mib, ours, mb / ours * 1e3,
                        raw, raw > 0 ? mb / raw * 1e3 : 0.0, raw > 0 ? ours / raw : 0.0);
        }
        return 0;
    });
}
