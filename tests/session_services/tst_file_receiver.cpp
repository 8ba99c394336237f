// The file receiver against a sender that breaks the protocol: pieces past the 8 MiB window,
// pieces larger than a piece may be or than the file, pieces after the end, texts of the wrong
// kind. The far end of the channel is played by the test, so every message is exactly the one
// meant; the sink holds its writes back the way a slow disk does. On the session's records the
// same sender ends the transfer "integrity check failed" with "file.cancel" to the peer,
// hostile offered sizes are refused, and a receipt shows the sent file whole.
#include <QtTest>

#include "app/session_services/session_transfers.h"
#include "tests/session_services/held_sink.h"
#include "tests/support/await.h"
#include "tests/support/task.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"
#include "toolkit/secure_random.h"

// Plays a misbehaving sender against a FileReceiver and checks what the receiver counts, queues,
// writes and reports. The first group of tests builds a Receiving, whose port hands pieces and
// texts straight to the receiver's handlers and whose Log gathers the callbacks. The second group
// builds a Records, feeds messages to SessionTransfers::handle and reads the answers from its list
// of sent messages. While a sink is held, arriving bytes stay queued and fill the window;
// releasing it lets the writes finish, so a test decides when the window moves.
Q_DECLARE_METATYPE(kelvo::Json)

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The channel's far end: what the receiver sends is kept, what a sender would send is handed
// straight to the receiver's handlers.
class ScriptedPort : public FilePort {
public:
    // The port counts as open from the start, so code that awaits opened() goes on without any
    // channel being set up.
    ScriptedPort() { opened_.resolve(); }
    Future<void> opened() const override { return opened_.future(); }
    // Texts sent after close() are dropped, so the list holds just what went out while the port
    // was open.
    void sendText(const QString& text) override {
        if (!closed)
            texts.append(text);
    }
    // Bytes sent by this side are thrown away and nothing acknowledges them. The receipt test
    // relies on that: its sender finishes while its progress stays at 0.
    QCoro::Task<> sendBytes(QByteArray) override { co_return; }
    void close() override { closed = true; }

    // The handler runs before this returns, which is why tests can check the receiver's counters
    // on the very next line. Without a handler the bytes are dropped instead of an empty handler
    // being called.
    void piece(const QByteArray& bytes) {
        if (onBytes)
            onBytes(bytes);
    }
    // Cuts `total` into pieces of `each` bytes with a shorter last one: 100,000 bytes become
    // 65,536 and 34,464. A total of 0 hands over nothing.
    void pieces(qint64 total, qint64 each = kFilePieceBytes) {
        for (qint64 at = 0; at < total; at += each)
            piece(QByteArray(qsizetype(qMin(each, total - at)), 'k'));
    }
    void text(const QString& t) {
        if (onText)
            onText(t);
    }
    // Collects the numbers of the "ack" texts in the order they were sent. A text that is not
    // JSON, or has no integer under "ack", is passed over, so other messages do not disturb the
    // comparison.
    QList<qint64> acks() const {
        QList<qint64> out;
        for (const QString& t : texts)
            if (const auto json = parseJson(t.toUtf8()))
                if (const auto a = getInt(*json, "ack"))
                    out.append(*a);
        return out;
    }

    Promise<void> opened_;
    QStringList texts;
    bool closed = false;
};

// Failures are kept as a list rather than a flag, so that comparing it with a single "integrity"
// also proves the failure was reported once.
struct Log {
    QList<qint64> progress;
    QString done;
    bool committed = false;
    QStringList failures;
    // The callbacks capture `this`, so the Log must stay at its address for as long as the
    // receiver may call them.
    FileReceiver::Callbacks callbacks() {
        FileReceiver::Callbacks c;
        c.onProgress = [this](qint64 n) { progress.append(n); };
        c.onDone = [this](const QString& d) { done = d; };
        c.onCommitted = [this] { committed = true; };
        c.onFail = [this](const QString& r) { failures.append(r); };
        return c;
    }
};

// Joins one receiver to its port, sink and log. The member initialisers run before the
// constructor's body, so all three exist when create() is called, and `receiver`, declared last,
// lets go of its reference before the log is destroyed.
struct Receiving {
    explicit Receiving(qint64 size, bool held = true) {
        sink->held = held;
        receiver = FileReceiver::create(size, sink, port, log.callbacks());
    }
    // A write still held would keep the receiver's queue waiting for ever.
    ~Receiving() { sink->release(); }
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    std::shared_ptr<HeldSink> sink = std::make_shared<HeldSink>();
    Log log;
    std::shared_ptr<FileReceiver> receiver;
};

constexpr qint64 MiB = 1024 * 1024;

// Makes a transfer id of 32 equal characters. Callers pass 'a' or 'b', which are lower-case hex
// digits, the form the session takes as an id.
QString id(char c) {
    return QString(32, QLatin1Char(c));
}

// Both type and id must match, so a cancel for some other transfer does not count.
bool sent(const QList<Json>& log, const char* type, const QString& transferId) {
    for (const Json& m : log)
        if (getString(m, "type") == QString::fromLatin1(type) && getString(m, "id") == transferId)
            return true;
    return false;
}

}  // namespace

class TestFileReceiver : public QObject {
    Q_OBJECT
private slots:
    void window_data();
    void window();
    void windowMovesWithEachAcknowledgement();
    void oversizedPieces_data();
    void oversizedPieces();
    void piecesAfterTheEnd_data();
    void piecesAfterTheEnd();
    void wrongKindsChangeNothing();

    void senderPastTheWindowEndsTheTransfer();
    void receiptCompletesTheProgress();
    void hostileOfferedSizes_data();
    void hostileOfferedSizes();
};

// The sink writes nothing meanwhile, so every byte that arrives waits in memory.
void TestFileReceiver::window_data() {
    QTest::addColumn<qint64>("before");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<bool>("cutOff");
    // With 64 KiB pieces the 8 MiB window is 128 pieces: 127 go before and the last one fills it
    // to the byte.
    QTest::newRow("exactly the window")
        << kFileWindowBytes - kFilePieceBytes << kFilePieceBytes << false;
    // Here `before` ends in a piece of 65,535 bytes and the last piece is a single byte. The
    // window must therefore be counted in bytes, not in pieces.
    QTest::newRow("exactly the window, odd pieces") << kFileWindowBytes - 1 << qint64(1) << false;
    QTest::newRow("one byte past the window") << kFileWindowBytes << qint64(1) << true;
    QTest::newRow("one piece past the window") << kFileWindowBytes << kFilePieceBytes << true;
}

void TestFileReceiver::window() {
    QFETCH(qint64, before);
    QFETCH(qint64, last);
    QFETCH(bool, cutOff);
    // The file is far larger than the window plus one piece, so a failure here can only come from
    // the window and not from the file's size.
    Receiving r(64 * MiB);
    r.port->pieces(before);
    QVERIFY(r.log.failures.isEmpty());
    r.port->piece(QByteArray(qsizetype(last), 'z'));
    if (!cutOff) {
        QVERIFY(r.log.failures.isEmpty());
        QCOMPARE(r.receiver->received(), kFileWindowBytes);
        QCOMPARE(r.receiver->queuedBytes(), kFileWindowBytes);
        QCOMPARE(r.receiver->queuedPeak(), kFileWindowBytes);
        return;
    }
    // The cut-off is reported inside the call that delivered the piece; no event loop runs between
    // the two lines.
    QCOMPARE(r.log.failures, QStringList{"integrity"});
    QVERIFY(r.receiver->stopped());
    // Nothing of the piece past the window was taken.
    QCOMPARE(r.receiver->received(), before);
    QVERIFY(r.receiver->queuedPeak() <= kFileWindowBytes);
    // The queue is let go: only the write the sink holds is still in flight.
    QCOMPARE(r.receiver->queuedBytes(), kFilePieceBytes);
    r.sink->release();
    // The held write has to come back before the receiver is idle. Stopping drops what waits
    // behind that write but does not take the write itself back.
    QVERIFY(r.receiver->idle());
    QCOMPARE(r.receiver->queuedBytes(), 0);
    // One piece reached the sink, the one whose write had started before the failure. The other
    // 127 were dropped from the queue and must not be written after the release.
    QCOMPARE(r.sink->data.size(), qsizetype(kFilePieceBytes));
    QCOMPARE(r.sink->writesStarted, 1);
    QVERIFY(r.log.done.isEmpty());
    QVERIFY(!r.sink->committed);
}

void TestFileReceiver::windowMovesWithEachAcknowledgement() {
    Receiving r(64 * MiB);
    r.port->pieces(kFileWindowBytes);
    // The single 0 is sent before anything is written. Eight MiB have arrived by now, yet no
    // higher figure follows, because acknowledgements count written bytes and not received ones.
    QCOMPARE(r.port->acks(), QList<qint64>{0});
    // The sink catches up: each written MiB is acknowledged and opens the window by as much.
    r.sink->release();
    QCOMPARE(r.receiver->written(), kFileWindowBytes);
    QCOMPARE(r.port->acks().last(), kFileWindowBytes);
    // The sink is held again so that the second window stays queued; otherwise its bytes would be
    // written as they came and the limit would not be reached.
    r.sink->held = true;
    r.port->pieces(kFileWindowBytes);
    QVERIFY(r.log.failures.isEmpty());
    QCOMPARE(r.receiver->queuedBytes(), kFileWindowBytes);
    // 16 MiB were received and 8 MiB written, so the 8 MiB still queued fill the window and one
    // more byte is too many.
    r.port->piece("x");
    QCOMPARE(r.log.failures, QStringList{"integrity"});
    QCOMPARE(r.receiver->received(), 2 * kFileWindowBytes);
    QVERIFY(r.receiver->queuedPeak() <= kFileWindowBytes);
}

void TestFileReceiver::oversizedPieces_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("piece");
    // 65,537 bytes fit both the file and the empty window, so it is the limit on a single piece
    // that refuses them.
    QTest::newRow("a piece one byte over 64 KiB") << 64 * MiB << kFilePieceBytes + 1;
    QTest::newRow("the whole window as one piece") << 64 * MiB << kFileWindowBytes;
    QTest::newRow("32 MiB as one piece") << 64 * MiB << 32 * MiB;
    // 1,001 bytes are well below the piece limit; only the offered size of 1,000 rules them out.
    QTest::newRow("one byte more than the file") << qint64(1000) << qint64(1001);
    QTest::newRow("any byte of an empty file") << qint64(0) << qint64(1);
}

void TestFileReceiver::oversizedPieces() {
    QFETCH(qint64, size);
    QFETCH(qint64, piece);
    // The sink is not held, so a count of 0 started writes means that the piece was refused before
    // the queue, not that a write is waiting.
    Receiving r(size, false);
    r.port->piece(QByteArray(qsizetype(piece), 'h'));
    QCOMPARE(r.log.failures, QStringList{"integrity"});
    QCOMPARE(r.receiver->received(), 0);
    QCOMPARE(r.receiver->queuedPeak(), 0);
    QCOMPARE(r.sink->writesStarted, 0);
    QVERIFY(r.log.progress.isEmpty());
}

// After the receiver stopped, failed or finished, pieces and texts change nothing.
void TestFileReceiver::piecesAfterTheEnd_data() {
    QTest::addColumn<QString>("end");
    QTest::newRow("stopped from outside (cancel)") << "stop";
    QTest::newRow("failed") << "fail";
    QTest::newRow("done and committed") << "done";
}

void TestFileReceiver::piecesAfterTheEnd() {
    QFETCH(QString, end);
    // 100,000 bytes make two pieces, 65,536 and 34,464, so the "stop" and "fail" cases end with
    // the file incomplete.
    const QByteArray content = secureRandomBytes(100'000);
    Receiving r(content.size(), false);
    r.port->piece(content.left(kFilePieceBytes));
    if (end == "stop") {
        r.receiver->stop();
    } else if (end == "fail") {
        // This "done" comes after 65,536 of 100,000 bytes and carries the digest of other content,
        // so the transfer cannot be accepted.
        r.port->text(QStringLiteral("{\"done\": \"%1\"}").arg(RunningHash::of("other")));
        QVERIFY(QTest::qWaitFor([&] { return !r.log.failures.isEmpty(); }, 5000));
    } else {
        r.port->piece(content.mid(kFilePieceBytes));
        r.port->text(QStringLiteral("{\"done\": \"%1\"}").arg(RunningHash::of(content)));
        QVERIFY(QTest::qWaitFor([&] { return r.log.committed; }, 5000));
    }
    // The state is copied once the end has been reached. Everything pushed afterwards, including a
    // "done" with the right digest, is compared with these copies.
    const QStringList failures = r.log.failures;
    const QStringList texts = r.port->texts;
    const qint64 received = r.receiver->received();
    const QByteArray written = r.sink->data;
    r.port->piece(content.left(10));
    r.port->pieces(kFileWindowBytes * 2);
    r.port->text(QStringLiteral("{\"done\": \"%1\"}").arg(RunningHash::of(content)));
    drainEvents(20);
    QCOMPARE(r.log.failures, failures);
    QCOMPARE(r.port->texts, texts);
    QCOMPARE(r.receiver->received(), received);
    QCOMPARE(r.sink->data, written);
    QCOMPARE(r.receiver->queuedBytes(), 0);
    // With a sink that writes at once the queue holds one piece at most. A higher peak would show
    // that the 16 MiB pushed after the end had been queued.
    QVERIFY(r.receiver->queuedPeak() <= kFilePieceBytes);
}

void TestFileReceiver::wrongKindsChangeNothing() {
    const QByteArray content = secureRandomBytes(3000);
    Receiving r(content.size(), false);
    // An "ack" is a valid text, but one meant for a sender. The others are broken JSON, JSON that
    // is no object, a "done" that is not a string, or a key in the wrong case.
    const QStringList wrong{
        "not json",          "[]",
        "{\"ack\": 5}",      "{\"done\": 5}",
        "{\"done\": null}",  "{\"done\": [\"a\"]}",
        "{\"Done\": \"x\"}", "\"done\"",
    };
    for (const QString& t : wrong)
        r.port->text(t);
    // An empty piece is no error either: it must neither fail the transfer nor upset the byte
    // count.
    r.port->piece(QByteArray());
    r.port->piece(content);
    drainEvents(20);
    QVERIFY(r.log.failures.isEmpty());
    QCOMPARE(r.port->acks(), QList<qint64>{0});
    // The proper "done" still completes the file, which shows that none of the earlier texts was
    // taken for the end.
    r.port->text(QStringLiteral("{\"done\": \"%1\"}").arg(RunningHash::of(content)));
    QVERIFY(QTest::qWaitFor([&] { return r.log.committed; }, 5000));
    QVERIFY(r.log.failures.isEmpty());
    QCOMPARE(r.sink->data, content);
}

// ---- the session's records

namespace {

// The session's hooks capture `this` and the address of the clock, so a Records must not be moved
// or copied once it is built.
struct Records {
    Records() {
        SessionTransfers::Session s;
        s.clock = &clock;
        s.send = [this](const Json& m) { sent.append(m); };
        s.ready = [] { return true; };
        s.reconnecting = [] { return false; };
        s.maxFileBytes = [] { return kFileLimitBytes; };
        s.openPort = [](QString) -> QCoro::Task<std::shared_ptr<FilePort>> {
            co_return std::make_shared<ScriptedPort>();
        };
        s.notify = [] {};
        s.setError = [this](const QString& t) { error = t; };
        transfers = std::make_unique<SessionTransfers>(std::move(s));
    }
    void offer(const QString& transferId, const Json& size) {
        // QVERIFY returns from this helper alone. After a failure the calling test runs on, so
        // callers check the record themselves.
        QVERIFY(waitUntilReady(startTask(transfers->handle(Json{{"type", "file.offer"},
                                                                {"id", toStd(transferId)},
                                                                {"name", "a.bin"},
                                                                {"size", size}}))));
    }
    FakeClock clock;
    QList<Json> sent;
    QString error;
    // Declared last and so destroyed first, while the clock, the list and the error text its hooks
    // refer to still exist.
    std::unique_ptr<SessionTransfers> transfers;
};

}  // namespace

void TestFileReceiver::senderPastTheWindowEndsTheTransfer() {
    Records r;
    r.offer(id('a'), 64 * MiB);
    const TransferPtr t = r.transfers->_transfer(id('a'));
    QVERIFY(t);
    auto sink = std::make_shared<HeldSink>();
    sink->held = true;
    QCoro::waitFor(r.transfers->acceptFile(t, sink));
    QCOMPARE(t->state, transfer_state::kReceiving);
    auto port = std::make_shared<ScriptedPort>();
    // Hands the port to the session directly, in place of a file channel arriving from the peer.
    r.transfers->_receiveFile(t, port);
    port->pieces(kFileWindowBytes);
    QCOMPARE(t->state, transfer_state::kReceiving);
    QVERIFY(!sent(r.sent, "file.cancel", t->id));
    port->piece(QByteArray(qsizetype(kFilePieceBytes), 'p'));
    QCOMPARE(t->state, transfer_state::kIntegrityFailed);
    QVERIFY(sent(r.sent, "file.cancel", t->id));
    QVERIFY(port->closed);
    QVERIFY(sink->discarded);
    QVERIFY(t->receiver->queuedPeak() <= kFileWindowBytes);
    QCOMPARE(r.error, QString());
    // What the sender still pushes goes nowhere.
    port->pieces(4 * MiB);
    // The 4 MiB pushed after the failure are not counted; the figure stays at the 8 MiB taken
    // before it.
    QCOMPARE(t->receiver->received(), kFileWindowBytes);
}

// The receipt on the main channel can overtake the last acknowledgements on the file channel,
// which close with it: a file the peer confirmed is shown whole.
void TestFileReceiver::receiptCompletesTheProgress() {
    Records r;
    // 3 MiB stay inside the 8 MiB window, so the sender can finish although the port never
    // acknowledges a byte.
    const QByteArray content = secureRandomBytes(3 * MiB);
    const TransferPtr t = r.transfers->offerStream(OutgoingFile::bytes(content));
    QVERIFY(waitUntilReady(
        startTask(r.transfers->handle(Json{{"type", "file.accept"}, {"id", toStd(t->id)}}))));
    QVERIFY(
        QTest::qWaitFor([&] { return t->state == transfer_state::kAwaitingVerification; }, 10000));
    QCOMPARE(t->done, 0);
    // The receipt repeats the sender's own digest. A match moves the record to kSent and lifts
    // `done` from 0 to the full size without a single acknowledgement.
    QVERIFY(waitUntilReady(startTask(r.transfers->handle(
        Json{{"type", "file.receipt"}, {"id", toStd(t->id)}, {"sha256", toStd(*t->sha256)}}))));
    QCOMPARE(t->state, transfer_state::kSent);
    QCOMPARE(t->done, t->size);
}

void TestFileReceiver::hostileOfferedSizes_data() {
    // A Json column works only because the type is declared as a metatype at the top of the file.
    QTest::addColumn<Json>("size");
    QTest::addColumn<bool>("taken");
    QTest::newRow("10 GiB") << Json(kFileLimitBytes) << true;
    QTest::newRow("0") << Json(0) << true;
    QTest::newRow("10 GiB + 1") << Json(kFileLimitBytes + 1) << false;
    QTest::newRow("-1") << Json(-1) << false;
    QTest::newRow("most negative") << Json(std::numeric_limits<qint64>::min()) << false;
    // 2^63 is one more than a signed 64-bit number can hold. Converted carelessly it would turn
    // negative, so it has to be refused as it was parsed.
    QTest::newRow("2^63") << Json(quint64(1) << 63) << false;
    QTest::newRow("2^64 - 1") << Json(std::numeric_limits<quint64>::max()) << false;
    QTest::newRow("1e300") << Json(1e300) << false;
    QTest::newRow("1.5") << Json(1.5) << false;
    // The value is whole but written as a floating-point number, and a size must be an integer.
    QTest::newRow("1000.0") << Json(1000.0) << false;
    QTest::newRow("a text") << Json("1000") << false;
    QTest::newRow("true") << Json(true) << false;
    QTest::newRow("null") << Json() << false;
    QTest::newRow("an object") << Json{{"size", 1}} << false;
}

void TestFileReceiver::hostileOfferedSizes() {
    QFETCH(Json, size);
    QFETCH(bool, taken);
    Records r;
    r.offer(id('b'), size);
    const TransferPtr t = r.transfers->_transfer(id('b'));
    QCOMPARE(bool(t), taken);
    // An offer has one of two results: a record in state kOffered and no cancel, or a
    // "file.cancel" and no record.
    QCOMPARE(sent(r.sent, "file.cancel", id('b')), !taken);
    if (t)
        QCOMPARE(t->state, transfer_state::kOffered);
}

QTEST_GUILESS_MAIN(TestFileReceiver)
#include "tst_file_receiver.moc"
