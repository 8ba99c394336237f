// The file channel protocol and the session's transfer records over real webrtcbin data
// channels between two peer connections, inside a network namespace this test makes; real files
// on disk, the records' timers on a fake clock.
#include <sys/stat.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "app/session_services/file_store_native.h"
#include "tests/session_services/held_sink.h"
#include "tests/session_services/transfer_pair.h"
#include "tests/support/network_namespace.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;
using namespace kelvo::app::transfer_state;

namespace {

// Runs the file protocol between two connected peers, first with bare senders and receivers, then
// with whole sessions. The first tests open a channel, wrap both ends in a ChannelFilePort and run
// a FileSender against a FileReceiver, with Outcome and ReceiverLog keeping the results. The later
// ones use Sides, whose a and b exchange offer, accept, cancel and receipt messages and open the
// file channels themselves. Each test gets a new pair and a new folder from init(). Network steps
// are awaited in real time with spinUntil, while the records' time limits move only when a test
// advances the fake clock.
const QString kEmptyDigest =
    QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// A stream that hands out the given chunks.
class Chunks : public ByteStream {
public:
    explicit Chunks(QList<QByteArray> chunks) : chunks_(std::move(chunks)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        // An empty optional marks the end of the stream, which is not the same as a chunk of no
        // bytes.
        if (chunks_.isEmpty())
            co_return std::nullopt;
        co_return chunks_.takeFirst();
    }

private:
    QList<QByteArray> chunks_;
};

// `size` is what gets offered and need not match the sum of the chunks; a difference plays a file
// that grew or shrank after the offer. Each open() copies the list, so every stream starts from
// the first chunk.
OutgoingFile chunked(qint64 size, QList<QByteArray> chunks) {
    OutgoingFile f;
    f.name = QStringLiteral("f.bin");
    f.size = size;
    f.open = [chunks] { return std::make_unique<Chunks>(chunks); };
    return f;
}

QByteArray randomBytes(qsizetype n) {
    return secureRandomBytes(n);
}

// `finished` is set last, so once it is true either the digest or the failure text is in place.
struct Outcome {
    bool finished = false;
    QString digest;
    QString failure;
};

// The sender is passed by value, so the coroutine's own reference keeps it alive. `out` is a plain
// pointer and must outlive the run. Failures are caught here and turned into text, so the task
// itself ends normally and `finished` is set in both cases.
QCoro::Task<> runSender(std::shared_ptr<FileSender> sender, Outcome* out) {
    try {
        out->digest = co_await sender->run();
    } catch (...) {
        out->failure = exceptionText(std::current_exception());
    }
    out->finished = true;
}

// The callbacks point into this object, so it has to outlive the receiver's last call.
struct ReceiverLog {
    QList<qint64> progress;
    QString done;
    bool committed = false;
    QStringList failures;
    FileReceiver::Callbacks callbacks() {
        FileReceiver::Callbacks c;
        c.onProgress = [this](qint64 n) { progress.append(n); };
        c.onDone = [this](const QString& d) { done = d; };
        c.onCommitted = [this] { committed = true; };
        c.onFail = [this](const QString& r) { failures.append(r); };
        return c;
    }
};

// Reads the file through the hash instead of loading it whole, which matters for the 256 MiB case.
// A file that cannot be opened gives an empty string, which equals no digest.
QString sha256OfFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return QString::fromLatin1(h.result().toHex());
}

// Writes chunks of at most 4 MiB and hashes the same bytes in memory, so the digest does not
// depend on reading the file back. An empty string means the file could not be opened.
QString writeRandomFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (qint64 left = size; left > 0;) {
        const QByteArray chunk = randomBytes(qsizetype(qMin<qint64>(left, 4 << 20)));
        f.write(chunk);
        h.addData(chunk);
        left -= chunk.size();
    }
    return QString::fromLatin1(h.result().toHex());
}

// Folders and hidden entries are listed too, so a forgotten partial file shows up whatever its
// name.
QStringList leftovers(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// open() takes the partial name at once; the move to the final name is left to `place`. It gets
// the partial path as an argument because the sink may have had to choose another name than the
// one asked for.
std::shared_ptr<DiskIncoming> diskSink(const QString& finalPath, qint64 size) {
    DiskIncoming::Place place = [finalPath](QString partial) {
        return placeOnDisk(std::move(partial), finalPath);
    };
    return QCoro::waitFor(DiskIncoming::open(finalPath + ".kelvopart", size, std::move(place)));
}

bool hasMessage(const QList<Json>& sent, const char* type, const QString& id) {
    for (const Json& m : sent)
        if (getString(m, "type") == QString::fromLatin1(type) && getString(m, "id") == id)
            return true;
    return false;
}

}  // namespace

class TestFileTransfer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // The two ends on two real ports.
    void emptyFileSendsNoBytes();
    void chunksAreCutIntoPiecesNeverMerged();
    void silentPeerHoldsTheSenderAtTheWindow();
    void slowSinkAcknowledgesWhatItWroteAndDoneWaits();
    void strayTextChangesNothing();
    void fileThatChangesWhileReadFailsTheSender_data();
    void fileThatChangesWhileReadFailsTheSender();
    void extraByteOrWrongDigestFailsTheReceiver_data();
    void extraByteOrWrongDigestFailsTheReceiver();
    void portReportsOnlyTheChannelsOwnClose();

    // The session's records over the same channels.
    void fileArrivesIntoARealFolder();
    void interruptedTransferLeavesNothing_data();
    void interruptedTransferLeavesNothing();
    void failedPlacementCancelsTheSender();
    void wrongReceiptEndsTimedOut();
    void noTimeOutWhileReconnecting();
    void limitsOfOffersAndReceivers();
    void pendingOffersAndReceiversAreLimited();
    void offerIdsAreChecked();
    void finishedRecordsAreCapped();

private:
    std::unique_ptr<BridgePair> pair_;
    std::unique_ptr<QTemporaryDir> dir_;
};

// A skip in initTestCase() skips every test of the class, so without a namespace no peer
// connection is attempted.
void TestFileTransfer::initTestCase() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
}

// Runs before each test function and before each data row, so no channel or file is carried over.
// If a check fails here, the test body is not run.
void TestFileTransfer::init() {
    pair_ = std::make_unique<BridgePair>();
    QVERIFY(pair_->connect());
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestFileTransfer::cleanup() {
    // The connections go first, so the folder is removed only after the channels are down.
    pair_.reset();
    dir_.reset();
}

void TestFileTransfer::emptyFileSendsNoBytes() {
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-empty");
    QVERIFY(mine && theirs);
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    auto sink = std::make_shared<MemoryIncoming>();
    ReceiverLog log;
    auto receiver = FileReceiver::create(0, sink, in, log.callbacks());
    auto sender = FileSender::create(OutgoingFile::bytes({}), out, {});
    Outcome o;
    // A QCoro task starts running when it is called, so the sender is already under way when the
    // test begins to wait.
    auto t = runSender(sender, &o);
    QVERIFY(spinUntil([&] { return o.finished && log.committed; }, 10000));
    QCOMPARE(o.failure, QString());
    QCOMPARE(o.digest, kEmptyDigest);
    QCOMPARE(log.done, kEmptyDigest);
    // No piece arrives for an empty file. The receiver has to finish on the "done" text alone,
    // with no progress reported.
    QVERIFY(log.progress.isEmpty());
    QCOMPARE(sender->sent(), 0);
    QVERIFY(sink->bytes().has_value() && sink->bytes()->isEmpty());
}

void TestFileTransfer::chunksAreCutIntoPiecesNeverMerged() {
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-chunks");
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    // 200,000 bytes are three full pieces (196,608) and 3,392 more. Two such chunks make eight
    // messages. Had the sender merged them, 400,000 bytes would make six full pieces and a rest of
    // 6,784, seven in all, and the fourth progress figure would be 262,144 instead of 200,000.
    const QByteArray first = randomBytes(200'000), second = randomBytes(200'000);
    auto sink = std::make_shared<MemoryIncoming>();
    ReceiverLog log;
    auto receiver = FileReceiver::create(400'000, sink, in, log.callbacks());
    auto sender = FileSender::create(chunked(400'000, {first, second}), out, {});
    Outcome o;
    auto t = runSender(sender, &o);
    QVERIFY(spinUntil([&] { return log.committed; }, 10000));
    // Each write is one arriving message: 65,536 x 3 and the rest of each chunk.
    const QList<qint64> expected{65'536,  131'072, 196'608, 200'000,
                                 265'536, 331'072, 396'608, 400'000};
    QCOMPARE(log.progress, expected);
    QVERIFY(*sink->bytes() == first + second);
    QCOMPARE(o.digest, RunningHash::of(first + second));
}

void TestFileTransfer::silentPeerHoldsTheSenderAtTheWindow() {
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-silent");
    auto out = std::make_shared<ChannelFilePort>(mine);
    // The far end takes the bytes and never acknowledges any of them.
    auto in = std::make_shared<ChannelFilePort>(theirs);
    qint64 arrived = 0;
    in->onBytes = [&](const QByteArray& b) { arrived += b.size(); };
    in->sendText(QStringLiteral("{\"ack\": 0}"));
    // 20 MiB is two and a half windows, so the sender cannot finish without acknowledgements.
    const qint64 size = 20 << 20;
    QList<QByteArray> chunks;
    for (int i = 0; i < 20; ++i)
        chunks.append(QByteArray(1 << 20, char(i)));
    auto sender = FileSender::create(chunked(size, chunks), out, {});
    Outcome o;
    auto t = runSender(sender, &o);
    QVERIFY(spinUntil([&] { return arrived == kFileWindowBytes; }, 30000));
    // Nothing is expected to happen in this second. It gives a sender that ignored the window time
    // to run past the 8 MiB.
    spinUntil([] { return false; }, 1000);
    QCOMPARE(sender->sent(), kFileWindowBytes);
    QCOMPARE(arrived, kFileWindowBytes);
    QVERIFY(!o.finished);
    // The sender waits for an acknowledgement that will not come; stop() must end that wait and
    // fail the run, without another byte going out.
    sender->stop();
    QVERIFY(spinUntil([&] { return o.finished; }, 5000));
    QCOMPARE(o.failure, file_text::kStopped);
    QCOMPARE(sender->sent(), kFileWindowBytes);
}

void TestFileTransfer::slowSinkAcknowledgesWhatItWroteAndDoneWaits() {
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-slow");
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    const QByteArray content = randomBytes(3 << 20);
    auto sink = std::make_shared<HeldSink>();
    sink->held = true;
    ReceiverLog log;
    auto receiver = FileReceiver::create(content.size(), sink, in, log.callbacks());
    QList<qint64> acks;
    // The callback runs when the acknowledged figure moves. The receiver's first acknowledgement
    // of 0 changes nothing, so the list is still empty before the sink is released.
    auto sender = FileSender::create(chunked(content.size(), {content}), out,
                                     [&](qint64 a) { acks.append(a); });
    Outcome o;
    auto t = runSender(sender, &o);
    // Everything fits in the window: the sender finishes and says "done" while the sink holds
    // every write back.
    QVERIFY(spinUntil([&] { return o.finished && receiver->received() == content.size(); }, 10000));
    QCOMPARE(o.failure, QString());
    spinUntil([] { return false; }, 500);
    // All 3 MiB have been received but none written. The sender must still see 0, and the "done"
    // that has already arrived must not be acted on.
    QCOMPARE(receiver->written(), 0);
    QCOMPARE(sender->acked(), 0);
    QVERIFY(acks.isEmpty());
    QVERIFY(log.done.isEmpty());
    QVERIFY(!sink->committed);
    sink->release();
    QVERIFY(spinUntil([&] { return log.committed; }, 10000));
    QCOMPARE(log.done, o.digest);
    QVERIFY(sink->data == content);
    // The commit and the last acknowledgement reach the test by different routes, so the sender's
    // figure is awaited on its own.
    QVERIFY(spinUntil([&] { return sender->acked() == content.size(); }, 5000));
    // One acknowledgement for each written MiB: 1,048,576, then 2,097,152, then 3,145,728.
    QCOMPARE(acks, (QList<qint64>{1 << 20, 2 << 20, 3 << 20}));
}

void TestFileTransfer::strayTextChangesNothing() {
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-stray");
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    const QByteArray content = randomBytes(2 << 20);
    auto sink = std::make_shared<HeldSink>();
    // While the sink is held no real acknowledgement above 0 is sent, so any movement of acked()
    // would have to come from the stray texts.
    sink->held = true;
    ReceiverLog log;
    auto receiver = FileReceiver::create(content.size(), sink, in, log.callbacks());
    auto sender = FileSender::create(chunked(content.size(), {content}), out, {});
    Outcome o;
    auto t = runSender(sender, &o);
    QVERIFY(spinUntil([&] { return o.finished; }, 10000));
    // Among these are an acknowledgement given as text, one far above the 2 MiB sent, and 2^64 -
    // 1, which would become -1 if forced into a signed 64-bit number. None may move the sender's
    // window.
    const QStringList stray{"not json",
                            "{\"other\": 1}",
                            "[1,2]",
                            "{\"ack\": \"5\"}",
                            "{\"ack\": 99999999999}",
                            "{\"done\": 5}",
                            "{\"ack\": 18446744073709551615}"};
    for (const QString& s : stray) {
        // Texts go both ways: those sent on `in` reach the sender and those sent on `out` reach
        // the receiver.
        in->sendText(s);
        out->sendText(s);
    }
    spinUntil([] { return false; }, 500);
    QCOMPARE(sender->acked(), 0);
    QVERIFY(log.failures.isEmpty());
    QVERIFY(!receiver->stopped());
    sink->release();
    QVERIFY(spinUntil([&] { return log.committed; }, 10000));
    QVERIFY(log.failures.isEmpty());
    QVERIFY(sink->data == content);
}

void TestFileTransfer::fileThatChangesWhileReadFailsTheSender_data() {
    QTest::addColumn<qint64>("offered");
    QTest::addColumn<qint64>("streamed");
    QTest::addColumn<qint64>("sentAtMost");
    // The first piece of 65,536 goes out. The next has 34,465 bytes and would make 100,001, one
    // more than offered, so it is held back whole.
    QTest::newRow("grows by one byte") << qint64(100'000) << qint64(100'001) << qint64(65'536);
    // Both pieces fit, 65,536 and 34,463. The missing byte can only be noticed when the stream
    // ends.
    QTest::newRow("shrinks by one byte") << qint64(100'000) << qint64(99'999) << qint64(99'999);
}

void TestFileTransfer::fileThatChangesWhileReadFailsTheSender() {
    QFETCH(qint64, offered);
    QFETCH(qint64, streamed);
    QFETCH(qint64, sentAtMost);
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-changes");
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    auto sink = std::make_shared<MemoryIncoming>();
    ReceiverLog log;
    auto receiver = FileReceiver::create(offered, sink, in, log.callbacks());
    auto sender = FileSender::create(chunked(offered, {randomBytes(streamed)}), out, {});
    Outcome o;
    auto t = runSender(sender, &o);
    QVERIFY(spinUntil([&] { return o.finished; }, 10000));
    QCOMPARE(o.failure, file_text::kChanged);
    // The figure is compared exactly, in spite of the column's name: the sender has to stop at
    // that very byte.
    QCOMPARE(sender->sent(), sentAtMost);
    spinUntil([] { return false; }, 300);
    // A sender that fails must not send "done". Without it the receiver reports neither the end
    // nor a commit.
    QVERIFY(log.done.isEmpty());
    QVERIFY(!log.committed);
}

void TestFileTransfer::extraByteOrWrongDigestFailsTheReceiver_data() {
    QTest::addColumn<int>("extra");
    QTest::addColumn<bool>("wrongDigest");
    QTest::newRow("one byte more than announced") << 1 << false;
    QTest::newRow("another digest") << 0 << true;
}

void TestFileTransfer::extraByteOrWrongDigestFailsTheReceiver() {
    QFETCH(int, extra);
    QFETCH(bool, wrongDigest);
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-extra");
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    auto sink = std::make_shared<HeldSink>();
    ReceiverLog log;
    const QByteArray content = randomBytes(1000);
    auto receiver = FileReceiver::create(content.size(), sink, in, log.callbacks());
    // This test sends on the port itself with no FileSender to wait for the opening, so it has to
    // do so here.
    QVERIFY(spinUntil([&] { return bool(out->opened().isReady()); }, 5000));
    // With one extra byte the message holds 1,001 bytes for a file of 1,000 and is refused whole
    // instead of being cut to fit.
    QCoro::waitFor(out->sendBytes(content + QByteArray(extra, 'x')));
    out->sendText(QStringLiteral("{\"done\": \"%1\"}")
                      .arg(wrongDigest ? RunningHash::of("other") : RunningHash::of(content)));
    QVERIFY(spinUntil([&] { return !log.failures.isEmpty(); }, 5000));
    spinUntil([] { return false; }, 300);
    // The "done" text still follows the oversized message, yet the failure is reported once.
    QCOMPARE(log.failures, QStringList{"integrity"});
    QVERIFY(log.done.isEmpty());
    QVERIFY(!sink->committed);
    // Nothing of the message that went past the size was written.
    QCOMPARE(sink->data.size(), extra ? 0 : content.size());
}

void TestFileTransfer::portReportsOnlyTheChannelsOwnClose() {
    // Closed by the far end: runs once.
    auto [mine, theirs] = pair_->channel(pair_->a, "kelvo-file-close");
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    int outClosed = 0, inClosed = 0;
    // Closing a port from this side must not call its own handler; only a close that comes from
    // the channel does. The two counters tell these apart.
    out->onClose = [&] { ++outClosed; };
    in->onClose = [&] { ++inClosed; };
    // A channel that arrives from the peer is open from the start; ours is once the peer's
    // answer to the opening is back (on a loaded machine, later than the channel's arrival).
    QVERIFY(in->opened().isReady());
    QVERIFY(spinUntil([&] { return bool(out->opened().isReady()); }, 20000));
    out->close();
    QVERIFY(spinUntil([&] { return inClosed == 1; }, 20000));
    spinUntil([] { return false; }, 500);
    QCOMPARE(outClosed, 0);
    QCOMPARE(inClosed, 1);

    // A channel that closes before it opened fails the wait with the port's text.
    auto fresh = QCoro::waitFor(pair_->a.pc->createDataChannel("kelvo-file-early", {}));
    auto early = std::make_shared<ChannelFilePort>(fresh);
    int earlyClosed = 0;
    early->onClose = [&] { ++earlyClosed; };
    QCoro::waitFor(fresh->close());
    QVERIFY(spinUntil([&] { return early->opened().isReady(); }, 20000));
    QString why;
    try {
        // The future is ready because it failed, not because the channel opened; get() throws the
        // stored failure.
        early->opened().get();
    } catch (...) {
        why = exceptionText(std::current_exception());
    }
    QCOMPARE(why, file_text::kChannelClosed);
}

// ---- the session's records

void TestFileTransfer::fileArrivesIntoARealFolder() {
    Sides sides(*pair_);
    const QString source = dir_->filePath("source.bin");
    // 256 MiB are 32 windows, so the transfer can finish only if acknowledgements keep moving the
    // window.
    const qint64 size = 256ll << 20;
    const QString digest = writeRandomFile(source, size);
    QVERIFY(!digest.isEmpty());
    // The target has a folder of its own, so the listing at the end shows what the receiver made
    // and not the source file.
    QDir().mkdir(dir_->filePath("in"));
    const QString target = dir_->filePath("in/arrived.bin");

    const TransferPtr out = sides.a->offerStream(openLocalFile(source));
    QVERIFY(spinUntil([&] { return !sides.b->transfers().isEmpty(); }, 5000));
    const TransferPtr in = sides.b->transfers().first();
    QCOMPARE(in->name, QString("source.bin"));
    QCOMPARE(in->size, size);
    QCOMPARE(in->state, kOffered);
    QCoro::waitFor(sides.b->acceptFile(in, diskSink(target, size)));
    QCOMPARE(in->state, kReceiving);
    QVERIFY(spinUntil([&] { return out->state == kSent && in->state == kSaved; }, 120000));
    // The digest was computed while the source was written, so it checks both sides' figures
    // independently, and the file on disk is hashed once more below.
    QCOMPARE(*out->sha256, digest);
    QCOMPARE(*in->sha256, digest);
    QCOMPARE(in->incomingFile->savedPath(), std::optional<QString>(target));
    QCOMPARE(sha256OfFile(target), digest);
    QCOMPARE(leftovers(dir_->filePath("in")), QStringList{"arrived.bin"});
    QCOMPARE(in->done, size);
    QCOMPARE(out->done, size);
}

void TestFileTransfer::interruptedTransferLeavesNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("the receiver cancels") << "receiver";
    QTest::newRow("the sender cancels") << "sender";
    QTest::newRow("the file channel closes") << "channel";
}

void TestFileTransfer::interruptedTransferLeavesNothing() {
    QFETCH(QString, how);
    Sides sides(*pair_);
    const QString source = dir_->filePath("source.bin");
    const qint64 size = 64ll << 20;
    QVERIFY(!writeRandomFile(source, size).isEmpty());
    QDir().mkdir(dir_->filePath("in"));
    const QString target = dir_->filePath("in/arrived.bin");
    const TransferPtr out = sides.a->offerStream(openLocalFile(source));
    QVERIFY(spinUntil([&] { return !sides.b->transfers().isEmpty(); }, 5000));
    const TransferPtr in = sides.b->transfers().first();
    QCoro::waitFor(sides.b->acceptFile(in, diskSink(target, size)));
    // Waiting for 16 of the 64 MiB makes sure that the partial file exists and that the transfer
    // is cut off in the middle.
    QVERIFY(spinUntil([&] { return in->done >= size / 4; }, 60000));
    if (how == "receiver")
        sides.b->cancelFile(in);
    else if (how == "sender")
        sides.a->cancelFile(out);
    else
        std::dynamic_pointer_cast<ChannelFilePort>(out->port)->channel()->close();
    if (how == "channel") {
        // The sender's channel went: it stops at once and says nothing; the receiver sees its
        // end close, or else its 60 s wait for the next byte ends it.
        QVERIFY(spinUntil([&] { return out->finished(); }, 10000));
        QCOMPARE(out->state, kInterrupted);
        // The result is ignored on purpose, since the receiver may or may not notice the close in
        // time. Advancing the clock by 60 s settles the second case.
        spinUntil([&] { return in->finished(); }, 3000);
        sides.clock.advance(60'000);
        QVERIFY(in->state == kInterrupted || in->state == kTimedOut);
    } else {
        // Whichever side cancels, both records end as cancelled: one by its own call, the other by
        // the message from its peer.
        QVERIFY(spinUntil([&] { return out->finished() && in->finished(); }, 30000));
        QCOMPARE(in->state, kCancelled);
        QCOMPARE(out->state, kCancelled);
    }
    // The partial file's removal can come after the state has changed, so it is awaited rather
    // than checked at once.
    QVERIFY(spinUntil([&] { return leftovers(dir_->filePath("in")).isEmpty(); }, 5000));
}

void TestFileTransfer::failedPlacementCancelsTheSender() {
    Sides sides(*pair_);
    const QByteArray content = randomBytes(300'000);
    const QString target = dir_->filePath("taken");
    OutgoingFile file = OutgoingFile::bytes(content);
    const TransferPtr out = sides.a->offerStream(file);
    QVERIFY(spinUntil([&] { return !sides.b->transfers().isEmpty(); }, 5000));
    const TransferPtr in = sides.b->transfers().first();
    // The sink is opened before the folder is made, so its partial file is already in place and
    // only the final move can fail.
    auto sink = diskSink(target, content.size());
    // A folder appears where the file should go: the move into place fails.
    QVERIFY(QDir().mkdir(target));
    QCoro::waitFor(sides.b->acceptFile(in, sink));
    QVERIFY(spinUntil([&] { return in->finished() && out->finished(); }, 15000));
    QCOMPARE(in->state, kNotSaved);
    // The sender sees a cancel and not a receipt, since a receipt would tell it that the file had
    // been kept.
    QCOMPARE(out->state, kCancelled);
    QCOMPARE(sides.error, file_text::kNotSaved);
    QVERIFY(!hasMessage(sides.sentByB, "file.receipt", in->id));
    // The listing does not go into subfolders. The folder "taken" alone means the partial file
    // beside it is gone.
    QVERIFY(spinUntil([&] { return leftovers(dir_->path()) == QStringList{"taken"}; }, 5000));
    QVERIFY(QFileInfo(target).isDir());
}

void TestFileTransfer::wrongReceiptEndsTimedOut() {
    Sides sides(*pair_);
    // The hook gets each message by reference before delivery, so it can swap the digest in B's
    // receipt on the way. Returning true lets the message through.
    sides.intercept = [](Json& m, bool) {
        if (getString(m, "type") == QString("file.receipt"))
            m["sha256"] = toStd(QString(64, QLatin1Char('0')));
        return true;
    };
    const TransferPtr out = sides.a->offerStream(OutgoingFile::bytes(randomBytes(1000)));
    QVERIFY(spinUntil([&] { return !sides.b->transfers().isEmpty(); }, 5000));
    const TransferPtr in = sides.b->transfers().first();
    QCoro::waitFor(sides.b->acceptFile(in, std::make_shared<MemoryIncoming>()));
    // A file received into memory ends as ready to save, where one received to disk ends as saved.
    QVERIFY(spinUntil([&] { return in->state == kReadyToSave; }, 10000));
    spinUntil([] { return false; }, 300);
    // A receipt with the wrong digest does not fail the transfer at once. The sender goes on
    // waiting for the right one until its limit of 30 s: 29 s leave it waiting and one more ends
    // it.
    QCOMPARE(out->state, kAwaitingVerification);
    sides.clock.advance(29'000);
    QCOMPARE(out->state, kAwaitingVerification);
    sides.clock.advance(1'000);
    QCOMPARE(out->state, kTimedOut);
    QVERIFY(hasMessage(sides.sentByA, "file.cancel", out->id));
}

void TestFileTransfer::noTimeOutWhileReconnecting() {
    Sides sides(*pair_);
    const TransferPtr out = sides.a->offerStream(OutgoingFile::bytes(randomBytes(10)));
    sides.reconnecting = true;
    // An offer waits 300 s for an answer. Both advances use up a full wait while the session
    // reconnects, and neither may end the offer.
    sides.clock.advance(300'000);
    sides.clock.advance(300'000);
    QCOMPARE(out->state, kOffered);
    sides.reconnecting = false;
    // The wait starts again with its own length.
    sides.clock.advance(299'000);
    QCOMPARE(out->state, kOffered);
    sides.clock.advance(1'000);
    // 299 s and then 1 s make a full new wait of 300 s; the 600 s spent reconnecting do not count.
    QCOMPARE(out->state, kTimedOut);
}

void TestFileTransfer::limitsOfOffersAndReceivers() {
    Sides sides(*pair_);
    QList<TransferPtr> outgoing;
    // Four open offers use up all this side may have, so the fifth call throws instead of
    // returning a record.
    for (int i = 0; i < 4; ++i)
        outgoing.append(sides.a->offerStream(OutgoingFile::bytes(randomBytes(10))));
    QCOMPARE(sides.a->availableFileOffers(), 0);
    QString why;
    try {
        sides.a->offerStream(OutgoingFile::bytes(randomBytes(10)));
    } catch (...) {
        why = exceptionText(std::current_exception());
    }
    QCOMPARE(why, transfer_text::kBusy);
    // Offers from the other side take nothing from this side's four.
    QVERIFY(spinUntil([&] { return sides.b->transfers().size() == 4; }, 5000));
    for (int i = 0; i < 2; ++i)
        sides.b->offerStream(OutgoingFile::bytes(randomBytes(10)));
    // A now holds its own four records and B's two. Its free offers stay at 0, while B, having
    // made two, has two of its four left.
    QVERIFY(spinUntil([&] { return sides.a->transfers().size() == 6; }, 5000));
    QCOMPARE(sides.a->availableFileOffers(), 0);
    QCOMPARE(sides.b->availableFileOffers(), 2);
}

void TestFileTransfer::pendingOffersAndReceiversAreLimited() {
    Sides sides(*pair_);
    // A sixth pending incoming offer is refused.
    QStringList ids;
    for (int i = 0; i < 6; ++i) {
        // 16 random bytes in lower-case hex give the 32 characters of a valid id, so nothing but
        // the number of offers can cause a refusal.
        ids.append(toHexLower(secureRandomBytes(16)));
        QCoro::waitFor(sides.b->handle(
            Json{{"type", "file.offer"}, {"id", toStd(ids.last())}, {"name", "f"}, {"size", 10}}));
    }
    QCOMPARE(sides.b->transfers().size(), 5);
    // The five accepted offers are answered with nothing; the one message sent is the cancel for
    // the sixth.
    QCOMPARE(sides.sentByB.size(), 1);
    QCOMPARE(getString(sides.sentByB[0], "type"), QString("file.cancel"));
    QCOMPARE(getString(sides.sentByB[0], "id"), ids.last());

    // Two files may be received at once; a third acceptance leaves the offer as it is and
    // drops the place that was chosen for it.
    auto held = [] {
        auto s = std::make_shared<HeldSink>();
        s->held = true;
        return s;
    };
    QCoro::waitFor(sides.b->acceptFile(sides.b->transfers()[0], held()));
    QCoro::waitFor(sides.b->acceptFile(sides.b->transfers()[1], held()));
    auto third = held();
    QCoro::waitFor(sides.b->acceptFile(sides.b->transfers()[2], third));
    QCOMPARE(sides.b->transfers()[0]->state, kReceiving);
    QCOMPARE(sides.b->transfers()[1]->state, kReceiving);
    QCOMPARE(sides.b->transfers()[2]->state, kOffered);
    // The refused acceptance must discard the sink it was given, or the place chosen for the file
    // would be left behind. The offer keeps no reference to it and can be accepted later.
    QVERIFY(third->discarded);
    QVERIFY(!sides.b->transfers()[2]->incomingFile);
}

void TestFileTransfer::offerIdsAreChecked() {
    Sides sides(*pair_);
    // Right length but upper case: the id is refused, and the cancel repeats it exactly as it
    // came.
    const QString upper = QString(32, QLatin1Char('A'));
    QCoro::waitFor(sides.b->handle(
        Json{{"type", "file.offer"}, {"id", toStd(upper)}, {"name", "a"}, {"size", 1}}));
    QCoro::waitFor(
        sides.b->handle(Json{{"type", "file.offer"}, {"id", 12345}, {"name", "a"}, {"size", 1}}));
    const QString good = QString(32, QLatin1Char('a'));
    // The size is one byte above the fixed limit, so the offer is cancelled and no record is kept.
    // That is why the same id can be offered again just below.
    QCoro::waitFor(sides.b->handle(Json{{"type", "file.offer"},
                                        {"id", toStd(good)},
                                        {"name", "a"},
                                        {"size", kFileLimitBytes + 1}}));
    QCoro::waitFor(sides.b->handle(
        Json{{"type", "file.offer"}, {"id", toStd(good)}, {"name", "../a\\b.txt"}, {"size", 5}}));
    // Four offers gave two answers, for the upper-case id and for the oversized file. The numeric
    // id got none, and the valid offer needs none.
    QCOMPARE(sides.sentByB.size(), 2);
    QCOMPARE(getString(sides.sentByB[0], "id"), upper);
    QCOMPARE(getString(sides.sentByB[0], "type"), QString("file.cancel"));
    QCOMPARE(getString(sides.sentByB[1], "id"), good);
    QCOMPARE(sides.b->transfers().size(), 1);
    QCOMPARE(sides.b->transfers()[0]->name, QString("_a_b.txt"));
    QCOMPARE(sides.b->transfers()[0]->state, kOffered);
    // Above this side's own limit: kept as "too large here", and the peer learns why.
    sides.maxFileBytes = 1000;
    const QString big = QString(32, QLatin1Char('b'));
    QCoro::waitFor(sides.b->handle(
        Json{{"type", "file.offer"}, {"id", toStd(big)}, {"name", "big"}, {"size", 1001}}));
    // The oversized file from before left no record. This one, 1,001 bytes against a local limit
    // of 1,000, stays in the list.
    QCOMPARE(sides.b->transfers().size(), 2);
    QCOMPARE(sides.b->transfers()[1]->state, kTooLargeHere);
    QCOMPARE(getString(sides.sentByB.last(), "reason"), QString("too_large"));
    QCOMPARE(getString(sides.sentByB.last(), "id"), big);
}

void TestFileTransfer::finishedRecordsAreCapped() {
    Sides sides(*pair_);
    QList<TransferPtr> all;
    // Cancelling each offer at once frees its place, so 51 can be made one after another although
    // only four may be open.
    for (int i = 0; i < 51; ++i) {
        const TransferPtr t = sides.a->offerStream(OutgoingFile::bytes(randomBytes(10)));
        sides.a->cancelFile(t);
        all.append(t);
    }
    // The next record pushes the oldest finished one out; active ones are never removed.
    const TransferPtr active = sides.a->offerStream(OutgoingFile::bytes(randomBytes(10)));
    // Fifty finished records and the active one. Of the 51 cancelled, the first was removed, so
    // the list now starts with the second.
    QCOMPARE(sides.a->transfers().size(), 51);
    QVERIFY(!sides.a->transfers().contains(all.first()));
    QCOMPARE(sides.a->transfers().first(), all[1]);
    for (int i = 0; i < 60; ++i) {
        const TransferPtr t = sides.a->offerStream(OutgoingFile::bytes(randomBytes(10)));
        sides.a->cancelFile(t);
    }
    // Sixty more finished records pass through the list. The active one is older than all of them
    // and still stays, because only finished records count towards the limit.
    QVERIFY(sides.a->transfers().contains(active));
    QCOMPARE(active->state, kOffered);
}

// The application object is created inside the callback, so everything the tests open belongs to
// the namespace set up before it.
int main(int argc, char** argv) {
    return kelvo::test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestFileTransfer test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_file_transfer.moc"
