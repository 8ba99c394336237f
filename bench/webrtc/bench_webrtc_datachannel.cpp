// Data-channel throughput with 64 KiB messages and its CPU cost, with each peer in its own process
// and network namespace (as on two machines, joined by one veth pair), so each figure is one end's:
// through the bridge (App's calls and events included, sending as the file transfer does: one
// send in flight, backpressure on the buffered amount) and with a bare webrtcbin pair, side by
// side in one run, alternating, with the ratio. Per-thread CPU shows where each end spends.
//
// The parent only starts the ends and relays their signalling lines; each end is this program
// again ("--end raw|bridge send|receive"), talking JSON lines on stdin and stdout.
#include <pthread.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "native/media_bridge/media_bridge_plugin.h"
#include "raw_webrtc_pair.h"
#include "tests/support/bridge_client.h"
#include "tests/support/network_namespace.h"
#include "thread_cpu.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

using namespace kelvo;

namespace {

// Compares bulk data-channel transfer through the bridge with a bare webrtcbin pair. For each kind
// the parent starts a sender and a receiver process, hands the signal lines of one to the other
// and waits until both say open. It sends go to both; the receiver answers done when its byte
// target is reached, and the sender is then asked for its report. Within an end, runEnd turns
// these lines into calls on a RawEnd or BridgeEnd. runPair gathers the figures into a Run, from
// which runParent prints ratios and medians.
constexpr int kMessage = 64 * 1024;
constexpr int kCount = 768;  // 48 MiB
constexpr quint64 kHigh = 4u << 20;
// The gap between the two marks keeps the sender from stopping and starting around one value: once
// above 4,194,304 bytes it waits until at most 1,048,576 are left.
constexpr quint64 kLow = 1u << 20;

// Compact output holds no line breaks, so the newline added here is a sure end of message for the
// readers, which split on it.
QByteArray jsonLine(const QVariantMap& m) {
    return QJsonDocument(QJsonObject::fromVariantMap(m)).toJson(QJsonDocument::Compact) + '\n';
}

// Text that is not a JSON object gives an empty map. The line handlers look for keys, find none
// and ignore such a line.
QVariantMap fromJson(const QByteArray& line) {
    return QJsonDocument::fromJson(line).object().toVariantMap();
}

// Sleeps in the event loop until `done` holds, looking every millisecond: a busy wait would be
// counted as CPU of the end that waits.
bool sleepUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        // A nested event loop, unlike a sleeping thread, still delivers process output and timers,
        // and these are what make `done` turn true.
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// One end, in its own process.

void writeLine(const QVariantMap& m) {
    const QByteArray line = jsonLine(m);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Standard output is a pipe here and therefore fully buffered. Without the flush a short line
    // would stay in this process while the parent waits for it.
    std::fflush(stdout);
}

// Signalling lines may come from the engine's threads: they go out from the main thread.
void signalPeer(const QVariantMap& m) {
    // The lambda keeps its own copy of the map, because it runs later from the event loop, when
    // the caller's map may be gone.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [m] { writeLine({{"signal", m}}); }, Qt::QueuedConnection);
}

// What runEnd needs from either kind of end. It sets onOpen and onProgress before setUp, so no
// early event is missed. The parent sends start to the sender alone, and go is called just on the
// sender; a receiver works from onSignal and is measured through received().
class End {
public:
    virtual ~End() = default;
    virtual bool setUp() = 0;
    virtual void start() = 0;  // the sender makes its channel and offer
    virtual void onSignal(const QVariantMap& m) = 0;
    virtual void go(int count, int size, quint64 high) = 0;
    virtual void finish() {}  // before the sender reports
    virtual quint64 received() const = 0;
    std::function<void()> onOpen;
    std::function<void()> onProgress;  // the receiver got bytes
};

// Polls the webrtcbin end from a main-thread timer, so both callbacks run on the main thread.
// Opening or completion can be noticed about 5 ms late, which would be 1 % of a 0.5 s transfer.
class RawEnd : public End {
public:
    explicit RawEnd(bool sender) : end_(sender, signalPeer) {}
    bool setUp() override {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            // The poll goes on for the life of the object, so told_ is what limits onOpen to a
            // single call.
            if (!told_ && end_.open()) {
                told_ = true;
                if (onOpen)
                    onOpen();
            }
            if (onProgress && end_.receivedBytes() > seen_) {
                seen_ = end_.receivedBytes();
                onProgress();
            }
        });
        poll_.start(5);
        return true;
    }
    void start() override { end_.start(); }
    void onSignal(const QVariantMap& m) override { end_.onSignal(m); }
    void go(int count, int size, quint64 high) override {
        // Sending gets its own thread so that the main thread can go on serving the poll timer and
        // standard input. Its name sets its CPU time apart in the per-thread figures.
        sending_ = std::thread([this, count, size, high] {
            pthread_setname_np(pthread_self(), "raw sender");
            end_.send(count, size, high);
        });
    }
    // Waits for the send to return, so a report covers the whole of it. runEnd calls this for the
    // report and again on exit; joinable() makes the second call do nothing. A std::thread
    // destroyed while joinable would end the process.
    void finish() override {
        if (sending_.joinable())
            sending_.join();
    }
    quint64 received() const override { return end_.receivedBytes(); }

private:
    bench::RawWebrtcEnd end_;
    QTimer poll_;
    bool told_ = false;
    quint64 seen_ = 0;
    std::thread sending_;
};

const QString kPcEvents = QStringLiteral("VelmoWebRTC/peerConnectionEvent");
const QString kDcEvents = QStringLiteral("VelmoWebRTC/dataChannelEvent");

// Holds both sides of the bridge in one process: the plugin sits on the native end of link_, while
// client_ and method_ act as the app on the other. Set-up and signalling use client_.value, which
// waits for the answer; the bulk sends use method_ with a callback, so each answer triggers the
// next step.
class BridgeEnd : public End {
public:
    explicit BridgeEnd(bool sender)
        : sender_(sender),
          plugin_(link_.nativeEnd()),
          client_(link_.appEnd()),
          method_(link_.appEnd(), QStringLiteral("VelmoWebRTC.Method")) {}

    bool setUp() override {
        client_.value("initialize", {{"options", QVariantMap{{"logSeverity", "none"}}}});
        pc_ = client_
                  .value("createPeerConnection",
                         {{"configuration", QVariantMap{}}, {"constraints", QVariantMap{}}})
                  .toMap()
                  .value("peerConnectionId")
                  .toString();
        if (pc_.isEmpty())
            return false;
        // Listening starts in setUp, before any description is set, so that the first candidates
        // and the announced channel are not missed.
        auto* events = client_.listen(kPcEvents + pc_);
        events->onEvent = [this](const QVariantMap& e) {
            const QString name = e.value("event").toString();
            // The receiver takes the first channel announced to it and ignores later ones. The
            // sender subscribes to its own channel in start().
            if (name == "onCandidate")
                signalPeer({{"candidate", e.value("candidate")}});
            else if (name == "didOpenDataChannel" && !sender_ && channel_.isEmpty())
                listenChannel(e.value("velmoId").toString());
        };
        return true;
    }

    void start() override {
        if (!sender_)
            return;
        const QVariantMap dc =
            client_
                .value("createDataChannel",
                       withPc({{"label", "bulk"}, {"dataChannelDict", QVariantMap{{"ordered", true}}}}))
                .toMap();
        // Subscribed before the offer is made, so the open event cannot come first. The channel
        // itself must also precede the offer, or the offer would have no data section.
        listenChannel(dc.value("velmoId").toString());
        const QVariant offer = client_.value("createOffer", withPc({{"constraints", QVariantMap{}}}));
        // Gathering starts with the local description, so candidate lines may leave before the
        // offer line. The other end's held_ list allows for that.
        client_.value("setLocalDescription", withPc({{"description", offer}}));
        signalPeer({{"description", offer}});
    }

    void onSignal(const QVariantMap& m) override {
        if (m.contains("candidate")) {
            // A candidate can be added only once a remote description is set; until then it waits
            // in held_.
            if (remote_set_)
                client_.value("addCandidate", withPc({{"candidate", m.value("candidate")}}));
            else
                held_.append(m.value("candidate"));
            return;
        }
        const QVariant description = m.value("description");
        client_.value("setRemoteDescription", withPc({{"description", description}}));
        remote_set_ = true;
        // std::exchange empties held_ before the loop, so each held candidate is added once. Later
        // ones take the direct path because remote_set_ is already true.
        for (const QVariant& c : std::exchange(held_, {}))
            client_.value("addCandidate", withPc({{"candidate", c}}));
        // Only the receiver answers. For the sender the incoming description is that answer, and
        // negotiation ends here.
        if (!sender_) {
            const QVariant answer =
                client_.value("createAnswer", withPc({{"constraints", QVariantMap{}}}));
            client_.value("setLocalDescription", withPc({{"description", answer}}));
            signalPeer({{"description", answer}});
        }
    }

    void go(int count, int size, quint64 high) override {
        count_ = count;
        high_ = high;
        // The arguments are built once and used again for each send, so filling 64 KiB is not
        // charged to every message.
        send_ = withPc({{"dataChannelId", channel_},
                        {"type", "binary"},
                        {"data", QByteArray(size, 'b')}});
        query_ = withPc({{"dataChannelId", channel_}});
        pump();
    }

    quint64 received() const override { return received_; }

private:
    QVariantMap withPc(QVariantMap m) const {
        m.insert("peerConnectionId", pc_);
        return m;
    }

    void listenChannel(const QString& id) {
        channel_ = id;
        EventChannel::Listener l;
        l.onEvent = [this](const QVariant& v) {
            const QVariantMap e = v.toMap();
            const QString name = e.value("event").toString();
            if (name == "dataChannelReceiveMessage") {
                // Counts payload bytes, not messages, because runEnd compares the sum with count *
                // size.
                received_ += quint64(e.value("data").toByteArray().size());
                if (onProgress)
                    onProgress();
            } else if (name == "dataChannelStateChanged" && e.value("state") == "open" && onOpen) {
                onOpen();
            }
        };
        subscription_ = EventChannel(link_.appEnd(), kDcEvents + pc_ + id).listen(std::move(l));
        if (!sender_ && onOpen)
            onOpen();  // a channel the peer opened is open
    }

    // One send in flight, as the file transfer awaits each; every 8 messages a look at the
    // buffered amount, pausing above 4 MiB until it is under 1 MiB.
    void pump() {
        if (sent_ >= count_)
            return;
        // checked_at_ lets the sender past a multiple of 8 after one look. With sent_ at 8 it is
        // set to 8 and the buffer is checked; when checkBuffer calls pump again, sent_ is still 8,
        // the test fails and message 9 goes out. Without it the check would repeat forever.
        if (sent_ > 0 && sent_ % 8 == 0 && checked_at_ != sent_) {
            checked_at_ = sent_;
            checkBuffer(high_);
            return;
        }
        ++sent_;
        method_.invokeMethod("dataChannelSend", send_, [this](const MethodResponse& r) {
            if (r.kind != MethodResponse::Kind::Value)
                std::fprintf(stderr, "send refused: %s\n", qPrintable(r.message));
            // The next send starts from the answer to the last one, which keeps a single send in
            // flight. After the last message pump returns at once and the chain ends.
            pump();
        });
    }
    void checkBuffer(quint64 limit) {
        method_.invokeMethod("dataChannelGetBufferedAmount", query_,
                             [this, limit](const MethodResponse& r) {
                                 const auto buffered = quint64(
                                     r.value.toMap().value("bufferedAmount").toLongLong());
                                 // The first look uses the high mark and each retry the low one.
                                 // At 3 MiB sending goes on at once; at 5 MiB it looks again every
                                 // millisecond until 1 MiB or less is left.
                                 if (buffered > limit)
                                     QTimer::singleShot(1, [this] { checkBuffer(kLow); });
                                 else
                                     pump();
                             });
    }

    bool sender_;
    // Must stay ahead of plugin_, client_ and method_. Members are built in declaration order and
    // destroyed in reverse, and those three are constructed from its ends.
    MessengerLink link_;
    native::MediaBridgePlugin plugin_;
    test::BridgeClient client_;
    MethodChannel method_;
    QString pc_, channel_;
    bool remote_set_ = false;
    QVariantList held_;
    std::unique_ptr<EventSubscription> subscription_;
    quint64 received_ = 0;
    int count_ = 0, sent_ = 0, checked_at_ = -1;
    quint64 high_ = kHigh;
    QVariantMap send_, query_;
};

QVariantMap figuresSince(double cpu0, const QMap<QString, double>& threads0, double seconds) {
    QVariantMap threads;
    const auto d = bench::minus(bench::threadCpuSeconds(), threads0);
    // Threads with 5 ms or less since the snapshot are left out, so the listed times can add up to
    // less than "cpu".
    for (auto it = d.cbegin(); it != d.cend(); ++it)
        if (it.value() > 0.005)
            threads.insert(it.key(), it.value());
    return {{"cpu", bench::processCpuSeconds() - cpu0}, {"seconds", seconds}, {"threads", threads}};
}

int runEnd(int argc, char** argv, bool raw, bool sender) {
    // The main thread (App and the bridge's main-thread work) by name; threads it starts take
    // the name too until they name themselves, as GStreamer's and GLib's do.
    pthread_setname_np(pthread_self(), "main");
    QCoreApplication app(argc, argv);
    std::unique_ptr<End> end;
    if (raw)
        end = std::make_unique<RawEnd>(sender);
    else
        end = std::make_unique<BridgeEnd>(sender);
    end->onOpen = [] { writeLine({{"open", true}}); };
    double cpu0 = 0;
    QMap<QString, double> threads0;
    QElapsedTimer clock;
    quint64 target = 0;
    bool done = false;
    end->onProgress = [&] {
        // target stays 0 until go arrives, so earlier bytes cannot finish the run, and `done`
        // keeps later progress from sending a second line.
        if (!done && target > 0 && end->received() >= target) {
            done = true;
            writeLine(
                {{"done", figuresSince(cpu0, threads0, double(clock.nsecsElapsed()) / 1e9)}});
        }
    };
    if (!end->setUp()) {
        writeLine({{"failed", "set-up"}});
        return 1;
    }
    // Lines are handled one after another: a handler that waits for an answer runs the event
    // loop, and a line read meanwhile waits its turn.
    std::deque<QVariantMap> lines;
    bool busy = false;
    QByteArray buffer;
    auto handle = [&](const QVariantMap& m) {
        if (m.contains("signal")) {
            end->onSignal(m.value("signal").toMap());
        } else if (m.contains("start")) {
            end->start();
        } else if (m.contains("go")) {
            const QVariantMap g = m.value("go").toMap();
            // The snapshots are taken at go, which keeps connection set-up out of the figures.
            // Both roles take them, each for its own process.
            cpu0 = bench::processCpuSeconds();
            threads0 = bench::threadCpuSeconds();
            clock.start();
            const int count = g.value("count").toInt(), size = g.value("size").toInt();
            if (sender)
                end->go(count, size, quint64(g.value("high").toLongLong()));
            else
                target = end->received() + quint64(count) * quint64(size);
        } else if (m.contains("report")) {
            // Must come before the figures are read, so that a sending thread has finished and its
            // CPU time is complete.
            end->finish();
            writeLine(
                {{"report", figuresSince(cpu0, threads0, double(clock.nsecsElapsed()) / 1e9)}});
        }
    };
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Zero means the parent closed its side, which is the normal way to end. The notifier is
        // switched off because a closed pipe stays readable and would fire again and again.
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        buffer.append(chunk, qsizetype(n));
        qsizetype nl;
        // One read may bring several lines or part of one. An unfinished tail stays in the buffer
        // until the next read completes it.
        while ((nl = buffer.indexOf('\n')) >= 0) {
            lines.push_back(fromJson(buffer.left(nl)));
            buffer.remove(0, nl + 1);
        }
        // Nothing is lost by returning: the outer call is still in its loop below and takes the
        // lines just queued, in order.
        if (busy)
            return;
        busy = true;
        while (!lines.empty()) {
            const QVariantMap m = lines.front();
            lines.pop_front();
            handle(m);
        }
        busy = false;
    });
    const int code = app.exec();
    // Covers an end that was never asked for a report, such as after a timeout in the parent: its
    // sending thread must be joined before the object goes.
    end->finish();
    return code;
}

// ---------------------------------------------------------------------------------------------
// The parent.

class EndProcess {
public:
    // Standard output carries the JSON lines, so it is read here, while error output goes straight
    // to the parent's own.
    EndProcess(const QString& ns, const char* kind, const char* role) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            buffer_.append(process_.readAllStandardOutput());
            qsizetype nl;
            while ((nl = buffer_.indexOf('\n')) >= 0) {
                // The newline is kept so that runPair can pass a signal line on to the other end
                // byte for byte.
                const QByteArray line = buffer_.left(nl + 1);
                buffer_.remove(0, nl + 1);
                // Lines that arrive while onLine is unset are dropped, so runPair sets both
                // callbacks before it writes start.
                if (onLine)
                    onLine(line, fromJson(line));
            }
        });
        process_.start("ip", {"netns", "exec", ns, QCoreApplication::applicationFilePath(), "--end",
                              kind, role});
        process_.waitForStarted(10000);
    }
    // Closing the write channel gives the end an end-of-file, on which it quits by itself. It is
    // killed only if it has not gone after 10 s.
    ~EndProcess() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    void write(const QByteArray& line) { process_.write(line); }
    void write(const QVariantMap& m) { process_.write(jsonLine(m)); }
    std::function<void(const QByteArray&, const QVariantMap&)> onLine;

private:
    QProcess process_;
    QByteArray buffer_;
};

// The parsed form of the map that figuresSince builds in the other process. A missing key reads as
// 0.
struct EndFigures {
    double cpu = 0;
    double seconds = 0;
    QMap<QString, double> threads;
    static EndFigures from(const QVariantMap& m) {
        EndFigures f;
        f.cpu = m.value("cpu").toDouble();
        f.seconds = m.value("seconds").toDouble();
        const QVariantMap t = m.value("threads").toMap();
        for (auto it = t.cbegin(); it != t.cend(); ++it)
            f.threads.insert(it.key(), it.value().toDouble());
        return f;
    }
};

// The rates divide by seconds and mb, which are 0 until a transfer completes, so they may be read
// only when ok is true. As an example, 50.33 MB in 0.5 s is about 100.7 MB/s, and 0.4 s of CPU for
// it is about 0.008 core-s/MB.
struct Run {
    bool ok = false;
    double seconds = 0;  // from "go" to the receiver's last byte
    double mb = 0;
    EndFigures sender, receiver;
    double throughput() const { return mb / seconds; }
    double senderPerMb() const { return sender.cpu / mb; }
    double receiverPerMb() const { return receiver.cpu / mb; }
};

Run runPair(const QString& nsA, const QString& nsB, const char* kind) {
    Run run;
    EndProcess sender(nsA, kind, "send"), receiver(nsB, kind, "receive");
    bool senderOpen = false, receiverOpen = false, done = false, reported = false;
    sender.onLine = [&](const QByteArray& line, const QVariantMap& m) {
        if (m.contains("signal"))
            receiver.write(line);
        else if (m.contains("open"))
            senderOpen = true;
        else if (m.contains("report")) {
            run.sender = EndFigures::from(m.value("report").toMap());
            reported = true;
        }
    };
    QElapsedTimer clock;
    receiver.onLine = [&](const QByteArray& line, const QVariantMap& m) {
        if (m.contains("signal"))
            sender.write(line);
        else if (m.contains("open"))
            receiverOpen = true;
        else if (m.contains("done")) {
            // Measured with the parent's clock, so it includes the way of the go and done lines.
            // The receiver's own seconds come from its clock and serve for its thread percentages.
            run.seconds = double(clock.nsecsElapsed()) / 1e9;
            run.receiver = EndFigures::from(m.value("done").toMap());
            done = true;
        }
    };
    sender.write(QVariantMap{{"start", true}});
    if (!sleepUntil([&] { return senderOpen && receiverOpen; }, 30000)) {
        std::printf("%s: the channel did not open (sender %d, receiver %d)\n", kind, senderOpen,
                    receiverOpen);
        return run;
    }
    // Let the ends settle after the association came up (keep-alives, the first statistics).
    sleepUntil([] { return false; }, 300);
    const QVariantMap go{{"go", QVariantMap{{"count", kCount},
                                            {"size", kMessage},
                                            {"high", qint64(kHigh)}}}};
    clock.start();
    // The receiver is told first because it adds the expected bytes to those already received.
    // Payload counted before that moment would put the target out of reach.
    receiver.write(go);
    sender.write(go);
    if (!sleepUntil([&] { return done; }, 120000)) {
        std::printf("%s: the transfer did not complete\n", kind);
        return run;
    }
    sender.write(QVariantMap{{"report", true}});
    if (!sleepUntil([&] { return reported; }, 30000))
        return run;
    // Decimal megabytes: 50,331,648 bytes are 50.33 here, not 48.
    run.mb = double(kCount) * kMessage / 1e6;
    run.ok = true;
    return run;
}

void printThreads(const char* end, const EndFigures& f) {
    QList<QPair<double, QString>> top;
    // The main thread is kept out of the ranking and printed on its own at the end, so it shows
    // even when five others used more.
    for (auto it = f.threads.cbegin(); it != f.threads.cend(); ++it)
        if (it.key() != "main")
            top.append({it.value(), it.key()});
    std::sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::printf("      %-8s", end);
    // Percentages are CPU time over elapsed time, so 100 % is one full core: 0.25 s in a 0.5 s
    // transfer prints as 50 %.
    for (int i = 0; i < std::min<qsizetype>(5, top.size()); ++i)
        std::printf(" %s %.2f s (%.0f %%)", qPrintable(top[i].second), top[i].first,
                    100.0 * top[i].first / f.seconds);
    // The main thread carries App and the bridge's own per-message work.
    const double main = f.threads.value("main");
    std::printf("; main %.2f s (%.0f %%)\n", main, 100.0 * main / f.seconds);
}

void printRun(const char* what, const Run& r) {
    std::printf("  %-8s %6.1f MB in %5.2f s = %5.1f MB/s   sender %5.2f s CPU = %.3f core-s/MB"
                "   receiver %5.2f s CPU = %.3f core-s/MB\n",
                what, r.mb, r.seconds, r.throughput(), r.sender.cpu, r.senderPerMb(),
                r.receiver.cpu, r.receiverPerMb());
    printThreads("sender", r.sender);
    printThreads("receiver", r.receiver);
}

// An even count takes the mean of the two middle values: 1.0, 1.2, 1.4 and 2.0 give 1.3. An empty
// list gives 0.
double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.size() % 2 ? v[v.size() / 2]
                                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int runParent(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 3;
    // Stops one short of the end so that a value always follows the option. Text that atoi reads
    // as 0 is raised to one run.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    QString why;
    if (!test::NetworkNamespace::available(&why)) {
        std::printf("bench_webrtc_datachannel: skipped (%s)\n", qPrintable(why));
        return 0;
    }
    std::unique_ptr<test::NetworkNamespace> b;
    auto a = test::NetworkNamespace::createLinkedPair(&b, &why);
    if (!a || !b) {
        std::printf("bench_webrtc_datachannel: no namespaces (%s)\n", qPrintable(why));
        return 1;
    }
    std::printf(
        "data channel, %d messages of 64 KiB, ordered and reliable; each peer in its own process "
        "and network namespace; CPU is each end's own process; %d runs, alternating\n",
        kCount, runs);
    QList<double> tput, sendCpu, recvCpu;
    bool all = true;
    for (int i = 0; i < runs; ++i) {
        std::printf("run %d\n", i + 1);
        const Run raw = runPair(a->name(), b->name(), "raw");
        const Run bridge = runPair(a->name(), b->name(), "bridge");
        if (!raw.ok || !bridge.ok) {
            // If either kind fails, the run yields no ratio and the exit code becomes 1, but the
            // remaining runs still go ahead.
            all = false;
            continue;
        }
        printRun("raw", raw);
        printRun("bridge", bridge);
        // Ratios are formed within a run, whose two transfers follow each other directly, and the
        // medians are taken over these. A throughput ratio above 1 means the bridge was faster; a
        // CPU ratio above 1 means it cost more.
        tput.append(bridge.throughput() / raw.throughput());
        sendCpu.append(bridge.senderPerMb() / raw.senderPerMb());
        recvCpu.append(bridge.receiverPerMb() / raw.receiverPerMb());
        std::printf("  bridge/raw: throughput %.2fx, CPU per MB sender %.2fx, receiver %.2fx\n",
                    tput.last(), sendCpu.last(), recvCpu.last());
    }
    if (!tput.isEmpty())
        std::printf("median bridge/raw over %lld runs: throughput %.2fx, CPU per MB sender %.2fx, "
                    "receiver %.2fx\n",
                    static_cast<long long>(tput.size()), median(tput), median(sendCpu),
                    median(recvCpu));
    return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before runParent, so a child becomes an end and does not start children of its own.
    // The bound leaves room for the kind and role after the option.
    for (int i = 1; i + 2 < argc; ++i)
        if (std::strcmp(argv[i], "--end") == 0)
            return runEnd(argc, argv, std::strcmp(argv[i + 1], "raw") == 0,
                          std::strcmp(argv[i + 2], "send") == 0);
    return runParent(argc, argv);
}
