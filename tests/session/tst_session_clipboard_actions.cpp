// The clipboard actions of a viewer and a host on a fake clock: each side's actions and sync,
// a simulated native clipboard that records every call, their "session.action" messages carried
// in order after a turn of the event loop, and item channels as in-memory port pairs (the real
// channel is tst_clipboard_items' and the two-process suite's).
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_clipboard_actions.h"
#include "app/session_services/session_platform.h"
#include "toolkit/fake_clock.h"
#include "tests/support/await.h"

using namespace kelvo;
using namespace kelvo::app;
namespace r = kelvo::app::clipboard_result;

namespace {

// The native clipboard and focus of one device.
class SimPlatform : public ClipboardPlatform {
public:
    // One line for each call, in call order, with flags as 0 or 1. The tests look for exact
    // strings such as "write host=1", so a change of wording here has to be made there too.
    QStringList calls;
    std::optional<QVariantMap> focusReport;
    std::optional<QVariantMap> item;  // what the clipboard holds: {"format", "text"|"bytes"}
    // A second form of the same contents (an image copied with its text, say): a read answers
    // the first asked format it holds, as the native clipboard does.
    std::optional<QVariantMap> alsoHeld;
    QList<QStringList> readFormats;  // the formats of every read of contents, in order
    // Goes up with each successful write and each simulated copy. A shortcut must name the current
    // value, which is how the actions notice that the contents changed between two steps.
    qint64 revision = 10;
    QString owner = QStringLiteral("org.example.Editor");
    bool writeOk = true;
    bool shortcutOk = true;
    // After a copy shortcut, the clipboard changes at this metadata look (0: never).
    QString selection;
    int changeAtLook = 0;
    // Counts metadata looks only from the accepted copy shortcut on, so changeAtLook does not
    // depend on how many looks came before it.
    int looks = 0;
    bool copyPressed = false;
    // Runs after each write (the user copying something else meanwhile, say).
    std::function<void()> afterWrite;
    // Copied files: answered to a local read that allows files; the limit of the last read.
    QStringList copiedFiles;
    // Starts at -1 so that a read asking for no files, which leaves 0 here, can be told from no
    // read of contents at all.
    qint64 lastFileLimit = -1;

    QCoro::Task<std::optional<QVariantMap>> focus() override {
        calls.append(QStringLiteral("focus"));
        // A copy: this compiler moves a member named in co_return.
        const std::optional<QVariantMap> report = focusReport;
        co_return report;
    }
    QCoro::Task<std::optional<QVariantMap>> readClipboard(QStringList formats, bool host,
                                                          qint64 maxFileBytes,
                                                          bool metadataOnly) override {
        calls.append(QStringLiteral("read host=%1 meta=%2").arg(host).arg(metadataOnly));
        if (!metadataOnly)
            lastFileLimit = maxFileBytes;
        // Files win over whatever item holds, but only for a local read with a limit above zero.
        // This answer leaves readFormats alone and carries neither revision nor owner.
        if (!metadataOnly && !host && maxFileBytes > 0 && !copiedFiles.isEmpty())
            co_return QVariantMap{{"format", SessionPlatform::kFiles}, {"paths", copiedFiles}};
        if (metadataOnly) {
            // The look is counted only once copyPressed is set, because && stops before the
            // increment otherwise. With changeAtLook 3, looks one and two report the old revision,
            // and look three swaps in the selection and reports the next one. With 0 nothing ever
            // matches, as the count is already 1 at the first comparison.
            if (copyPressed && ++looks == changeAtLook) {
                item = QVariantMap{{"format", kClipboardText}, {"text", selection}};
                ++revision;
            }
            co_return QVariantMap{{"revision", revision}, {"owner", owner}};
        }
        readFormats.append(formats);
        std::optional<QVariantMap> answered;
        // The asked formats are the outer loop, so the caller's order decides and not the order in
        // which the contents are held. With text in item and a PNG in alsoHeld, asking for PNG
        // then text answers the PNG.
        for (const QString& f : formats)
            for (const std::optional<QVariantMap>* held : {&item, &alsoHeld})
                if (!answered && *held && (*held)->value("format").toString() == f)
                    answered = **held;
        if (!answered)
            co_return std::nullopt;
        QVariantMap out = *answered;
        // Contents come with the revision and owner they belong to, so the caller can compare them
        // with an earlier metadata look.
        out.insert("revision", revision);
        out.insert("owner", owner);
        co_return out;
    }
    QCoro::Task<QVariantMap> writeClipboardReceipt(QVariantMap written) override {
        calls.append(QStringLiteral("write host=%1").arg(written.value("host").toBool()));
        if (!writeOk)
            co_return QVariantMap{{"ok", false}};
        // The flag says whom the write is for and is not part of the contents. Left in, a later
        // read would hand it back as if it were.
        written.remove("host");
        item = written;
        ++revision;
        // Taken before afterWrite runs, so the receipt names this write even if the hook moves the
        // clipboard on. From 10, the write makes 11; a hook adding 5 leaves the clipboard at 16
        // while the receipt still says 11.
        const qint64 mine = revision;
        if (afterWrite)
            afterWrite();
        co_return QVariantMap{{"ok", true}, {"revision", mine}};
    }
    QCoro::Task<bool> writeClipboard(QVariantMap written) override {
        QCoro::Task<QVariantMap> receipt = writeClipboardReceipt(std::move(written));
        const QVariantMap answer = co_await std::move(receipt);
        co_return answer.value("ok").toBool();
    }
    QCoro::Task<bool> clipboardShortcut(QString operation, QVariant at, QString target) override {
        calls.append(QStringLiteral("shortcut %1 %2").arg(operation, target));
        // The call is logged above before it can be refused, so a refused press still shows in
        // calls. A press meant for an older revision is turned down, and copyPressed stays unset.
        if (!shortcutOk || at.toLongLong() != revision)
            co_return false;
        if (operation == QLatin1String("copy"))
            copyPressed = true;
        co_return true;
    }
    QCoro::Task<> cancelClipboardRead() override {
        calls.append(QStringLiteral("cancel"));
        co_return;
    }
    QString text() const { return item ? item->value("text").toString() : QString(); }
    QByteArray bytes() const { return item ? item->value("bytes").toByteArray() : QByteArray(); }
};

// One end of an in-memory item channel; what it sends reaches the other end after a turn of
// the event loop.
class MemoryPort : public FilePort {
public:
    // Weak, because the two ends point at each other: with strong pointers neither would ever be
    // freed. Once the other end is gone, messages to it are simply dropped.
    std::weak_ptr<MemoryPort> peer;
    bool closed = false;
    Future<void> opened() const override { return open_.future(); }
    void sendText(const QString& text) override {
        later([text](MemoryPort& p) {
            if (p.onText)
                p.onText(text);
        });
    }
    QCoro::Task<> sendBytes(QByteArray bytes) override {
        later([bytes](MemoryPort& p) {
            if (p.onBytes)
                p.onBytes(bytes);
        });
        // Finishes at once, whatever the size: the bytes are already captured for the queued call,
        // and a sender never waits for the receiver.
        co_return;
    }
    void close() override {
        // A second close tells the other end nothing. The other end hears of the first one only if
        // it has not closed itself, and after anything sent earlier, as queued calls run in the
        // order they were posted.
        if (closed)
            return;
        closed = true;
        later([](MemoryPort& p) {
            if (!p.closed && p.onClose)
                p.onClose();
        });
    }
    // The channel counts as open from the start, so a side waiting on opened() goes on without any
    // handshake.
    MemoryPort() { open_.resolve(); }

private:
    void later(std::function<void(MemoryPort&)> f) {
        std::weak_ptr<MemoryPort> to = peer;
        // The application object is the receiver, so the call still runs when the sending port is
        // already gone. The receiving end is looked up only on arrival, and holding the locked
        // pointer keeps it alive during its callback.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [to, f] {
                if (const auto p = to.lock())
                    f(*p);
            },
            Qt::QueuedConnection);
    }
    Promise<void> open_;
};

QByteArray pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // The three colour channels follow different patterns, so the PNG compresses poorly and grows
    // with its dimensions. Nothing is random: the same width and height give the same bytes, which
    // lets tests compare whole images.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 31 + y * 17) % 256, (x * y) % 251, (x + y) % 253));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The actions read these fields through callbacks at the time they need them, so a test can change
// a limit, a capability or a focus report after the Pair is built and the next step sees it.
struct Side {
    bool isHost = false;
    SimPlatform platform;
    // Always reads as empty and accepts writes, so the automatic text sync has nothing to send.
    // These tests need the sync only for its permissions, its direction and its share revision.
    class NullText : public TextClipboard {
    public:
        QCoro::Task<std::optional<QString>> readText() override { co_return QString(); }
        QCoro::Task<bool> writeText(QString) override { co_return true; }
    } text;
    std::unique_ptr<SessionClipboard> sync;
    std::unique_ptr<SessionClipboardActions> actions;
    QList<Json> sent;
    int actionEpoch = 1;
    int interaction = 0;
    bool permitted = true;
    std::optional<bool> controlPaste;
    QVariantMap native;
    QVariantMap hostCapabilities;  // viewer
    int notified = 0;
    // The session's file transfers: its limit, the free outgoing slots, what was offered.
    qint64 maxFileBytes = kFileLimitBytes;
    int freeFileSlots = 4;
    QList<OutgoingFile> offeredFiles;
};

class Pair {
public:
    ~Pair() { context_.reset(); }  // messages still on their way go with it
    Pair() {
        viewer.isHost = false;
        host.isHost = true;
        // The two epochs differ on purpose, so a message carrying the viewer's number where the
        // host's belongs would not match by chance.
        host.actionEpoch = 4;
        viewer.actionEpoch = 2;
        const QVariantList both{kClipboardPng, kClipboardText};
        host.native = QVariantMap{{"clipboardAdapter", true}, {"clipboardRevision", true},
                                  {"clipboardOwner", true},   {"clipboardGuardedKeys", true},
                                  {"clipboardRead", both},    {"clipboardWrite", both}};
        viewer.native = QVariantMap{
            {"clipboardAdapter", true}, {"clipboardRead", both}, {"clipboardWrite", both}};
        // A copy, as a viewer would hold it. Changing host.native later does not reach it, so a
        // test that wants the viewer to know about the change must edit both maps.
        viewer.hostCapabilities = host.native;
        viewer.hostCapabilities.insert("actionEpoch", host.actionEpoch);
        make(viewer, host);
        make(host, viewer);
        for (Side* s : {&viewer, &host}) {
            // Announcements made by these three calls wait in pending_ until deliver(), when both
            // sides are fully set up.
            s->sync->connection(true);
            s->sync->allow(true);
            s->sync->advertiseClipboardItems({kClipboardPng, kClipboardText});
        }
        deliver();
        // The host's focused field.
        host.platform.focusReport =
            QVariantMap{{"target", "field-1"}, {"kind", "editable"}, {"app", "org.example.Editor"}};
    }
    // Carries the permissions at once and leaves "session.action" to the event loop.
    void deliver() {
        for (Side* from : {&viewer, &host}) {
            Side* to = from == &viewer ? &host : &viewer;
            // pending_[0] holds the viewer's messages and pending_[1] the host's. The list is
            // emptied before it is walked, because a permission may trigger an answer. There is
            // one pass, viewer first: an answer the viewer gives to the host's list waits for the
            // next deliver().
            for (const Json& m : std::exchange(pending_[from == &host], {}))
                if (getString(m, "type") == QStringLiteral("clipboard.permission"))
                    to->sync->peerPermission(m);
        }
    }
    // Receiver of the queued messages that refer to the sides. Declared before them it would be
    // destroyed after them, which is why the destructor resets it first: Qt discards the calls
    // still posted to a deleted object.
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
    FakeClock clock;
    Side viewer, host;
    // Answers false to drop a message on its way.
    std::function<bool(Json& message, bool fromHost)> intercept;

private:
    void make(Side& side, Side& other) {
        SessionClipboard::Setup setup;
        setup.clock = &clock;
        setup.clipboard = &side.text;
        const bool fromHost = side.isHost;
        setup.sender = [this, fromHost](const Json& m) { pending_[fromHost].append(m); };
        side.sync = std::make_unique<SessionClipboard>(std::move(setup));
        SessionClipboardActions::Session s;
        s.clock = &clock;
        s.isHost = side.isHost;
        s.sync = side.sync.get();
        s.platform = &side.platform;
        s.send = [this, &side, &other, fromHost](const Json& m) {
            // Recorded before intercept runs, so sent shows what the side really said even when
            // the message is then altered or dropped. Only the copy is changed and delivered.
            side.sent.append(m);
            Json copy = m;
            if (intercept && !intercept(copy, fromHost))
                return;
            QMetaObject::invokeMethod(
                context_.get(),
                [&other, copy] {
                    // Offers between the two people are marked by "shareFrom" and have their own
                    // entry point; what belongs to a paste or a copy goes to receive().
                    if (copy.contains("shareFrom"))
                        other.actions->receiveShared(copy);
                    else
                        other.actions->receive(copy);
                },
                Qt::QueuedConnection);
        };
        Side* self = &side;
        Side* peer = &other;
        // Messages of both sides carry the host's epoch: 4 for the viewer as well, although its
        // own is 2. The callback below gives each side its own number.
        s.wireEpoch = [self, peer]() -> std::optional<int> {
            return self->isHost ? self->actionEpoch : peer->actionEpoch;
        };
        s.actionEpoch = [self] { return self->actionEpoch; };
        s.interaction = [self] { return self->interaction; };
        s.permitted = [self] { return self->permitted; };
        s.clipboardAllowed = [] { return true; };
        s.sharedAllowed = [] { return true; };
        s.nativeCapabilities = [self] { return self->native; };
        s.hostCapabilities = [self] { return self->hostCapabilities; };
        s.controlPaste = [self] { return self->controlPaste; };
        s.ready = [] { return true; };
        // Links two ports, gives the near end to the caller at once and offers the far end to the
        // peer in a later turn of the event loop. If the peer does not expect this label, the far
        // end is closed, which the opener learns through onClose. Until the peer takes it, only
        // the queued call keeps the far end alive.
        s.openPort = [this, peer](QString label) -> QCoro::Task<std::shared_ptr<FilePort>> {
            auto mine = std::make_shared<MemoryPort>();
            auto theirs = std::make_shared<MemoryPort>();
            mine->peer = theirs;
            theirs->peer = mine;
            QMetaObject::invokeMethod(
                context_.get(),
                [peer, label, theirs] {
                    if (peer->actions->acceptsChannel(label))
                        peer->actions->receiveChannel(label, theirs);
                    else
                        theirs->close();
                },
                Qt::QueuedConnection);
            co_return mine;
        };
        s.notify = [self] { ++self->notified; };
        s.maxFileBytes = [self] { return self->maxFileBytes; };
        s.availableFileOffers = [self] { return self->freeFileSlots; };
        s.offerFile = [self](OutgoingFile file) {
            // A refused offer must leave the count alone; an accepted one uses up a slot for the
            // rest of the test, since nothing gives slots back.
            if (self->freeFileSlots <= 0)
                return false;
            --self->freeFileSlots;
            self->offeredFiles.append(std::move(file));
            return true;
        };
        side.actions = std::make_unique<SessionClipboardActions>(std::move(s));
    }
    QList<Json> pending_[2];
};

QStringList phases(const QList<Json>& sent) {
    QStringList out;
    for (const Json& m : sent)
        out.append(getString(m, "phase").value_or(QString()));
    return out;
}

// Runs an action to its end on the event loop (a generous wait on real events).
QString outcome(QCoro::Task<QString> task, FakeClock* clock = nullptr, qint64 advanceMs = 0) {
    std::optional<QString> code;
    // The task is moved into the coroutine's own parameter, so it lives as long as the wait for
    // it. The result is written to code, which the loop below watches.
    auto run = [&code](QCoro::Task<QString> t) -> QCoro::Task<> { code = co_await std::move(t); };
    auto running = run(std::move(task));
    QDeadlineTimer deadline(10000);
    while (!code && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The fake clock moves only when the caller gives both a clock and a step. Otherwise no
        // fake timer can fire while this waits, and the time measured afterwards starts from where
        // the action left it.
        if (clock && advanceMs)
            clock->advance(advanceMs);
    }
    // After ten real seconds the text in brackets is returned. It matches no result the tests
    // expect, so a stuck action fails a comparison instead of hanging the suite.
    return code.value_or(QStringLiteral("(no result)"));
}

// A copy to its end: the clock moves the host's looks along (65 ms apart) only until the host
// answered, so an image's transfer, which hashes on a worker thread, never meets the actions'
// 25 s limit on a busy machine.
QString copyOutcome(QCoro::Task<QString> task, FakeClock& clock, const QList<Json>& hostSent) {
    std::optional<QString> code;
    auto run = [&code](QCoro::Task<QString> t) -> QCoro::Task<> { code = co_await std::move(t); };
    auto running = run(std::move(task));
    QDeadlineTimer deadline(10000);
    while (!code && !deadline.hasExpired()) {
        // Needs a reference to the host's live list, and one that is empty when the copy starts:
        // the first answer is what stops the clock. At 65 ms a turn the 25 s limit would be
        // reached after 385 turns, which a slow image transfer could use up.
        if (hostSent.isEmpty()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            clock.advance(65);
        } else {
            kelvo::test::waitForEvents(20);
        }
    }
    return code.value_or(QStringLiteral("(no result)"));
}

}  // namespace

class TestSessionClipboardActions : public QObject {
    Q_OBJECT
private slots:
    void pasteText_data();
    void pasteText();
    void pasteStagedWhenTheRevisionChangedIsCancelled();
    void pasteOfNothingIsEmpty();
    void pasteImageOverTheItemChannel();
    // Early, so the file look it abandons has long come back when the suite ends.
    void pasteCancelledWhileAFileIsLookedAt();
    void copyFromTheHost_data();
    void copyFromTheHost();
    void wrongResultsAreIgnoredUntilTheTimer();
    void shareTextAndApply();
    void shareImageArrivesByteForByte();
    void shareUnderAnOlderRevisionIsIgnored();
    void secondShareWhileTheFirstRunsIsUnavailable();
    void stagedItemIsGoneAfter25Seconds();
    void invalidationCancelsAndTellsThePeer();
    void directionNoneBlocksActions();
    void pasteCopiedFiles_data();
    void pasteCopiedFiles();
    void imageAndTextGoAsTheImage_data();
    void imageAndTextGoAsTheImage();
    void requestFormatsOfEveryShape_data();
    void requestFormatsOfEveryShape();
};

void TestSessionClipboardActions::pasteText_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("viewerResult");
    QTest::addColumn<QStringList>("shortcuts");
    QTest::newRow("the same field: pasted")
        << "" << r::kPasted << QStringList{"shortcut paste field-1"};
    // "Staged" means that the text is on the host's clipboard but was not pasted: the write
    // succeeded and no shortcut was pressed, so the person there can still paste it.
    QTest::newRow("focus moved: staged") << "focus" << r::kStaged << QStringList{};
    QTest::newRow("a protected field: staged") << "protected" << r::kStaged << QStringList{};
    QTest::newRow("no guarded keys: staged") << "guardedKeys" << r::kStaged << QStringList{};
    // This row lists the shortcut although the result is only "staged", because the simulated
    // device logs a press before refusing it.
    QTest::newRow("the shortcut refused: staged")
        << "shortcut" << r::kStaged << QStringList{"shortcut paste field-1"};
    QTest::newRow("the write failed: unavailable") << "write" << r::kUnavailable << QStringList{};
}

void TestSessionClipboardActions::pasteText() {
    QFETCH(QString, change);
    QFETCH(QString, viewerResult);
    QFETCH(QStringList, shortcuts);
    Pair p;
    p.viewer.platform.item = QVariantMap{{"format", kClipboardText}, {"text", "pasted words"}};
    if (change == QLatin1String("protected"))
        p.host.platform.focusReport->insert("kind", "protected");
    // Changed on the host alone. The viewer still believes in the guarded keys and starts as
    // usual, so it is the host that decides to stop at "staged".
    if (change == QLatin1String("guardedKeys"))
        p.host.native.insert("clipboardGuardedKeys", false);
    if (change == QLatin1String("shortcut"))
        p.host.platform.shortcutOk = false;
    if (change == QLatin1String("write"))
        p.host.platform.writeOk = false;
    if (change == QLatin1String("focus"))
        // The report after the write names another field.
        p.host.platform.afterWrite = [&p] {
            p.host.platform.focusReport->insert("target", "field-2");
        };
    // Without guarded keys the host may still paste (no copy needs them), so the viewer only
    // needs the host's paste formats.
    QVERIFY(p.viewer.actions->canStart("paste"));
    QCOMPARE(outcome(p.viewer.actions->start("paste")), viewerResult);
    // A text travels inside the "item" message itself, so there is no "acceptImage" step and no
    // item channel as there is for an image.
    QCOMPARE(phases(p.viewer.sent), (QStringList{"request", "item"}));
    const QStringList hostPhases = phases(p.host.sent);
    QCOMPARE(hostPhases, (QStringList{"prepared", "result"}));
    QCOMPARE(getString(p.host.sent.last(), "result"), std::optional<QString>(viewerResult));
    QStringList pressed;
    for (const QString& c : p.host.platform.calls)
        if (c.startsWith("shortcut"))
            pressed.append(c);
    QCOMPARE(pressed, shortcuts);
    if (change != QLatin1String("write")) {
        QCOMPARE(p.host.platform.text(), QStringLiteral("pasted words"));
        QVERIFY(p.host.platform.calls.contains("write host=1"));
    } else {
        QCOMPARE(p.host.platform.text(), QString());
    }
    // The viewer's own read was a local one.
    QVERIFY(p.viewer.platform.calls.contains("read host=0 meta=0"));
    // Holds for the failing rows too: however the paste ends, both sides are free for the next
    // action and their automatic sync is no longer paused.
    QVERIFY(!p.viewer.actions->busy() && !p.host.actions->busy());
    QVERIFY(!p.viewer.sync->paused() && !p.host.sync->paused());
}

void TestSessionClipboardActions::pasteStagedWhenTheRevisionChangedIsCancelled() {
    Pair p;
    p.viewer.platform.item = QVariantMap{{"format", kClipboardText}, {"text", "words"}};
    // A protected field alone would end in "staged", so the different result below can only come
    // from the revision.
    p.host.platform.focusReport->insert("kind", "protected");
    // Someone on the host copies something else right after the write.
    p.host.platform.afterWrite = [&p] { p.host.platform.revision += 5; };
    // The write takes the host from revision 10 to 11 and its receipt says 11, but the hook leaves
    // the clipboard at 16. The pasted text may no longer be what is there, so "staged" would be a
    // false promise.
    QCOMPARE(outcome(p.viewer.actions->start("paste")), r::kCancelled);
}

void TestSessionClipboardActions::pasteOfNothingIsEmpty() {
    Pair p;
    QCOMPARE(outcome(p.viewer.actions->start("paste")), r::kEmpty);
    // The request had already gone out when the viewer found nothing to paste, so the host has to
    // be told to drop the paste it prepared.
    QCOMPARE(phases(p.viewer.sent), (QStringList{"request", "cancel"}));
    // A PNG that fails the content check is "unavailable".
    p.viewer.platform.item = QVariantMap{{"format", kClipboardPng}, {"bytes", pngOf(8193, 1)}};
    QCOMPARE(outcome(p.viewer.actions->start("paste")), r::kUnavailable);
}

void TestSessionClipboardActions::pasteImageOverTheItemChannel() {
    Pair p;
    const QByteArray png = pngOf(300, 200);
    p.viewer.platform.item = QVariantMap{{"format", kClipboardPng}, {"bytes", png}};
    QCOMPARE(outcome(p.viewer.actions->start("paste")), r::kPasted);
    // The viewer sends the same phases as for a text. Here "item" only describes the image, with
    // its size, and the bytes follow through the port once the host has answered "acceptImage".
    QCOMPARE(phases(p.viewer.sent), (QStringList{"request", "item"}));
    QCOMPARE(getInt(p.viewer.sent.last(), "size"), std::optional<qint64>(png.size()));
    QCOMPARE(phases(p.host.sent), (QStringList{"prepared", "acceptImage", "result"}));
    QVERIFY(p.host.platform.bytes() == png);
}

void TestSessionClipboardActions::copyFromTheHost_data() {
    QTest::addColumn<int>("changeAtLook");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("result");
    QTest::newRow("changed at the third look: copied") << 3 << "org.example.Editor" << r::kCopied;
    QTest::newRow("never changed: no selection") << 0 << "org.example.Editor" << r::kNoSelection;
    // The contents do change after the shortcut, but the owner reported with them is not the
    // focused application, "org.example.Editor". The change is not taken for the answer to the
    // shortcut.
    QTest::newRow("changed by another application: no selection")
        << 2 << "org.example.Other" << r::kNoSelection;
}

void TestSessionClipboardActions::copyFromTheHost() {
    QFETCH(int, changeAtLook);
    QFETCH(QString, owner);
    QFETCH(QString, result);
    Pair p;
    p.host.platform.selection = QStringLiteral("the selection");
    p.host.platform.changeAtLook = changeAtLook;  // looks after the shortcut, from 1
    p.host.platform.owner = owner;
    QVERIFY(p.viewer.actions->canStart("copy"));
    // The looks at the host's clipboard wait on the fake clock, so without a step here they would
    // never come and the copy would not finish.
    QCOMPARE(outcome(p.viewer.actions->start("copy"), &p.clock, 65), result);
    if (result == r::kCopied) {
        QCOMPARE(p.viewer.platform.text(), QStringLiteral("the selection"));
        // Read together with the host's list below, the exchange alternates: request, item,
        // verifyCopy, applyCopy, received. The viewer confirms before the copy is applied, and its
        // last message lets the host finish.
        QCOMPARE(phases(p.viewer.sent), (QStringList{"request", "verifyCopy", "received"}));
        QCOMPARE(phases(p.host.sent), (QStringList{"item", "applyCopy"}));
        QVERIFY(!p.host.actions->busy());
    } else {
        // Where no selection was found, the viewer's clipboard stays untouched: the host sends a
        // lone "result" and no item.
        QCOMPARE(p.viewer.platform.text(), QString());
        QCOMPARE(phases(p.host.sent), (QStringList{"result"}));
    }
    QVERIFY(p.host.platform.calls.contains("shortcut copy field-1"));
}

void TestSessionClipboardActions::wrongResultsAreIgnoredUntilTheTimer() {
    Pair p;
    // The host's messages are replaced by a "pasted" result for the copy.
    p.intercept = [](Json& m, bool fromHost) {
        // The epoch and id are taken from the real message, so the forged one belongs to the
        // running action. The only thing wrong with it is a result that fits a paste and not a
        // copy.
        if (fromHost)
            m = Json{{"type", "session.action"},
                     {"phase", "result"},
                     {"epoch", m["epoch"]},
                     {"id", m["id"]},
                     {"result", "pasted"}};
        return true;
    };
    p.host.platform.focusReport->insert("app", "");  // the host answers "unavailable"
    std::optional<QString> code;
    auto run = [&]() -> QCoro::Task<> { code = co_await p.viewer.actions->start("copy"); };
    auto t = run();
    // Real time, enough for the queued messages to arrive, while the fake clock stands still. The
    // action is still running because it ignored the result, not because nothing came.
    QTest::qWait(100);
    QVERIFY(!code);
    QVERIFY(p.viewer.actions->busy());
    p.clock.advance(kClipboardActionMs);
    // Already set when advance() returns: the timer finishes the action inside that call.
    QVERIFY(code.has_value());
    QCOMPARE(*code, r::kCancelled);
    QCOMPARE(phases(p.viewer.sent).last(), QStringLiteral("cancel"));
}

void TestSessionClipboardActions::shareTextAndApply() {
    Pair p;
    p.host.platform.item = QVariantMap{{"format", kClipboardText}, {"text", "shared text"}};
    QVERIFY(p.host.actions->canShare());
    QCOMPARE(outcome(p.host.actions->shareItem()), r::kShared);
    QCOMPARE(getString(p.host.sent.first(), "shareFrom"), std::optional<QString>("host"));
    // The offer names the receiver's revision, as the sender last heard it, not the sender's own.
    // The receiver can then tell whether the offer was made under its present sharing state.
    QCOMPARE(getInt(p.host.sent.first(), "shareRevision"),
             std::optional<qint64>(p.viewer.sync->shareRevision()));
    QVERIFY(p.viewer.actions->hasReceived());
    QCOMPARE(outcome(p.viewer.actions->applyReceived()), r::kCopied);
    QCOMPARE(p.viewer.platform.text(), QStringLiteral("shared text"));
    // Applying uses the item up. The failed write below shows the exception: the item stays, so
    // the person can try again.
    QVERIFY(!p.viewer.actions->hasReceived());
    // A failed write keeps the item staged: "received".
    QCOMPARE(outcome(p.host.actions->shareItem()), r::kShared);
    p.viewer.platform.writeOk = false;
    QCOMPARE(outcome(p.viewer.actions->applyReceived()), r::kReceived);
    QVERIFY(p.viewer.actions->hasReceived());
}

void TestSessionClipboardActions::shareImageArrivesByteForByte() {
    Pair p;
    const QByteArray png = pngOf(700, 500);
    // Guards the test itself: should pngOf() ever produce something smaller, the transfer below
    // would no longer cover an image of more than 65,536 bytes.
    QVERIFY(png.size() > 65'536);
    p.viewer.platform.item = QVariantMap{{"format", kClipboardPng}, {"bytes", png}};
    QCOMPARE(outcome(p.viewer.actions->shareItem()), r::kShared);
    QCOMPARE(outcome(p.host.actions->applyReceived()), r::kCopied);
    QVERIFY(p.host.platform.bytes() == png);
    // The host wrote it for its own person: not a write for the peer.
    QVERIFY(p.host.platform.calls.contains("write host=0"));
}

void TestSessionClipboardActions::shareUnderAnOlderRevisionIsIgnored() {
    Pair p;
    p.viewer.platform.item = QVariantMap{{"format", kClipboardText}, {"text", "late"}};
    // The host turns sharing off and on while the offer travels: its revision moved on.
    bool moved = false;
    p.intercept = [&p, &moved](Json& m, bool fromHost) {
        if (!fromHost && !moved && getString(m, "phase") == QStringLiteral("item")) {
            moved = true;
            // The offer in hand already carries the old revision. The two announcements this
            // causes stay in pending_, as nobody calls deliver(), so the viewer has no way of
            // knowing that its number is out of date.
            p.host.sync->allow(false);
            p.host.sync->allow(true);
        }
        return true;
    };
    std::optional<QString> code;
    auto run = [&]() -> QCoro::Task<> { code = co_await p.viewer.actions->shareItem(); };
    auto t = run();
    QTest::qWait(100);
    QVERIFY(!code);
    QVERIFY(!p.host.actions->busy());
    QVERIFY(p.host.sent.isEmpty());  // not even "unavailable"
    // The host stays silent, so only the viewer's own timer ends the share.
    p.clock.advance(kClipboardActionMs);
    QCOMPARE(code.value_or(QString()), r::kCancelled);
}

void TestSessionClipboardActions::secondShareWhileTheFirstRunsIsUnavailable() {
    Pair p;
    p.viewer.platform.item = QVariantMap{{"format", kClipboardText}, {"text", "one"}};
    std::optional<QString> first;
    auto run = [&]() -> QCoro::Task<> { first = co_await p.viewer.actions->shareItem(); };
    auto t = run();
    // Busy straight after the call: the share runs up to the point where it waits for the host,
    // whose answer needs the event loop.
    QVERIFY(p.viewer.actions->busy());
    QVERIFY(!p.viewer.actions->canShare());
    // The second share is turned down without disturbing the first. Waiting for it also turns the
    // event loop, so the first may move on meanwhile; its own result is checked below.
    QCOMPARE(outcome(p.viewer.actions->shareItem()), r::kUnavailable);
    QTRY_VERIFY(first.has_value());
    QCOMPARE(*first, r::kShared);
}

void TestSessionClipboardActions::stagedItemIsGoneAfter25Seconds() {
    Pair p;
    p.host.platform.item = QVariantMap{{"format", kClipboardText}, {"text", "brief"}};
    QCOMPARE(outcome(p.host.actions->shareItem()), r::kShared);
    QVERIFY(p.viewer.actions->hasReceived());
    // The share ran without moving the fake clock, so the item's time is counted from here. One
    // millisecond before the limit it is still there; exactly at the limit it is gone.
    p.clock.advance(kClipboardActionMs - 1);
    QVERIFY(p.viewer.actions->hasReceived());
    p.clock.advance(1);
    QVERIFY(!p.viewer.actions->hasReceived());
    QCOMPARE(outcome(p.viewer.actions->applyReceived()), r::kUnavailable);
}

void TestSessionClipboardActions::invalidationCancelsAndTellsThePeer() {
    Pair p;
    p.viewer.platform.item = QVariantMap{{"format", kClipboardText}, {"text", "x"}};
    // The host never answers.
    p.intercept = [](Json&, bool fromHost) { return !fromHost; };
    std::optional<QString> code;
    auto run = [&]() -> QCoro::Task<> { code = co_await p.viewer.actions->start("paste"); };
    auto t = run();
    // Waits until the request has reached the host. Cancelled earlier, the viewer's message would
    // meet a host with nothing running, and the check that the host stops would prove little.
    QTRY_VERIFY(p.host.actions->busy());
    p.viewer.actions->invalidate();
    // The viewer's action ends inside invalidate(). The host learns of it only when the queued
    // "cancel" arrives, hence the wait below.
    QCOMPARE(code.value_or(QString()), r::kCancelled);
    QCOMPARE(phases(p.viewer.sent).last(), QStringLiteral("cancel"));
    QTRY_VERIFY(!p.host.actions->busy());
    QVERIFY(p.host.platform.calls.contains("cancel"));
}

void TestSessionClipboardActions::directionNoneBlocksActions() {
    Pair p;
    // Given straight to the viewer, with sharing on and a valid revision and list, so the unknown
    // direction is the only thing that can stand in the way. It counts as no direction at all.
    p.viewer.sync->peerPermission(Json{{"type", "clipboard.permission"},
                                       {"allow", true},
                                       {"auto", true},
                                       {"direction", "sideways"},
                                       {"shareRevision", p.host.sync->shareRevision()},
                                       {"shareWrite", Json::array({"text/plain"})}});
    QVERIFY(!p.viewer.actions->canStart("paste"));
    QVERIFY(!p.viewer.actions->canStart("copy"));
    QVERIFY(!p.viewer.actions->canShare());
    // Control paste lets a viewer paste with sharing off, unless a side is one-way against it.
    p.viewer.hostCapabilities.insert("controlPaste", true);
    // Two things are set: the host's capability on the line above and the viewer's own permission
    // here. With both, a paste may start although the direction still blocks the rest.
    p.viewer.controlPaste = true;
    QVERIFY(p.viewer.actions->canStart("paste"));
    p.viewer.sync->setDirection("receive");
    QVERIFY(!p.viewer.actions->canStart("paste"));
}

namespace {

// Real files in `dir` for each entry: "name:size" a regular file of that size (sparse, so a
// size past 10 GiB costs nothing), "folder:name" a directory, "missing:name" nothing at all.
QStringList makeCopiedFiles(const QTemporaryDir& dir, const QStringList& entries) {
    QStringList paths;
    for (const QString& entry : entries) {
        // For a regular file the part before the colon is its name, not a kind: "a.txt:10" gives
        // the name "a.txt" and the size 10. A regular file therefore cannot be called "folder" or
        // "missing".
        const QString kind = entry.section(QLatin1Char(':'), 0, 0);
        const QString rest = entry.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("folder")) {
            QDir(dir.path()).mkdir(rest);
            paths.append(dir.filePath(rest));
        } else if (kind == QLatin1String("missing")) {
            // The path is listed but nothing is created, like a file deleted after it was copied.
            paths.append(dir.filePath(rest));
        } else {
            QFile f(dir.filePath(kind));
            if (f.open(QIODevice::WriteOnly))
                f.resize(rest.toLongLong());
            paths.append(dir.filePath(kind));
        }
    }
    return paths;
}

}  // namespace

void TestSessionClipboardActions::pasteCopiedFiles_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<qint64>("maxFileBytes");
    QTest::addColumn<int>("freeSlots");
    QTest::addColumn<bool>("nativeFiles");
    QTest::addColumn<qint64>("limitRead");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QString>("result");
    const qint64 gib = 1ll << 30;
    QTest::newRow("offered in order")
        << QStringList{"b.txt:20", "a.txt:10"} << 1000ll << 4 << true << 1000ll
        << QStringList{"b.txt", "a.txt"} << r::kFilesOffered;
    // There are four free slots and the first four paths fill them in order; the fifth is left out
    // and the result is still a success.
    QTest::newRow("five paths give the first four")
        << QStringList{"1:1", "2:1", "3:1", "4:1", "5:1"} << 1000ll << 4 << true << 1000ll
        << QStringList{"1", "2", "3", "4"} << r::kFilesOffered;
    // The limit itself is allowed: 100 bytes fit a limit of 100, 101 do not. One file too large
    // does not hold back the others.
    QTest::newRow("over the limit") << QStringList{"fits:100", "over:101"} << 100ll << 4 << true
                                    << 100ll << QStringList{"fits"} << r::kFilesOffered;
    // The session allows 20 GiB, but the read is given kFileLimitBytes. The huge file is one byte
    // over that and is left out, although it is well below the session's own number.
    QTest::newRow("a limit above 10 GiB capped")
        << QStringList{"huge:" + QString::number(kFileLimitBytes + 1), "small:5"} << 20 * gib << 4
        << true << kFileLimitBytes << QStringList{"small"} << r::kFilesOffered;
    QTest::newRow("a missing file") << QStringList{"missing:gone", "here:3"} << 1000ll << 4 << true
                                    << 1000ll << QStringList{"here"} << r::kFilesOffered;
    QTest::newRow("a folder") << QStringList{"folder:dir", "here:3"} << 1000ll << 4 << true
                              << 1000ll << QStringList{"here"} << r::kFilesOffered;
    QTest::newRow("nothing offerable") << QStringList{"missing:gone", "folder:dir"} << 1000ll << 4
                                       << true << 1000ll << QStringList{} << r::kEmptyFiles;
    // The missing file takes no slot: with two free, "a" and "c" are offered and only "d" is left
    // over. Counting paths instead of offers would stop after "a".
    QTest::newRow("two slots") << QStringList{"a:1", "missing:b", "c:1", "d:1"} << 1000ll << 2
                               << true << 1000ll << QStringList{"a", "c"} << r::kFilesOffered;
    QTest::newRow("one slot") << QStringList{"a:1", "b:1"} << 1000ll << 1 << true << 1000ll
                              << QStringList{"a"} << r::kFilesOffered;
    // Full slots do not keep the clipboard from being read: the limit still reaches the platform,
    // and the result speaks of files rather than of an empty clipboard.
    QTest::newRow("no slot") << QStringList{"a:1", "b:1"} << 1000ll << 0 << true << 1000ll
                             << QStringList{} << r::kEmptyFiles;
    // Without copied files on this device the read asks for none: nothing else is copied.
    QTest::newRow("no copied files on this device")
        << QStringList{"a:1"} << 1000ll << 4 << false << 0ll << QStringList{} << r::kEmpty;
}

void TestSessionClipboardActions::pasteCopiedFiles() {
    QFETCH(QStringList, files);
    QFETCH(qint64, maxFileBytes);
    QFETCH(int, freeSlots);
    QFETCH(bool, nativeFiles);
    QFETCH(qint64, limitRead);
    QFETCH(QStringList, offered);
    QFETCH(QString, result);
    // Declared before the Pair, so the directory and its files are removed only after the sides
    // that may still refer to them.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Pair p;
    p.viewer.native.insert("clipboardFiles", nativeFiles);
    p.viewer.maxFileBytes = maxFileBytes;
    p.viewer.freeFileSlots = freeSlots;
    p.viewer.platform.copiedFiles = makeCopiedFiles(dir, files);
    QCOMPARE(outcome(p.viewer.actions->start("paste")), result);
    QCOMPARE(p.viewer.platform.lastFileLimit, limitRead);
    QStringList names;
    for (const OutgoingFile& f : p.viewer.offeredFiles) {
        names.append(f.name);
        // The offer must carry the size found on disk, which is also what was compared with the
        // limit.
        QCOMPARE(f.size, QFileInfo(dir.filePath(f.name)).size());
    }
    QCOMPARE(names, offered);
    // The host's paste ends without a write, a shortcut or a result of its own.
    QCOMPARE(phases(p.viewer.sent), (QStringList{"request", "cancel"}));
    // The host prepared for a paste when the request came and lets go only when the "cancel"
    // reaches it through the event loop.
    QTRY_VERIFY(!p.host.actions->busy());
    QVERIFY(!phases(p.host.sent).contains("result"));
    // Copied files travel as offers of the session's file transfers, so the host's clipboard and
    // its focused field must stay as they were.
    for (const QString& call : p.host.platform.calls)
        QVERIFY2(!call.startsWith("write") && !call.startsWith("shortcut"), qPrintable(call));
    QVERIFY(!p.viewer.actions->busy());
}

void TestSessionClipboardActions::pasteCancelledWhileAFileIsLookedAt() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Pair p;
    p.viewer.native.insert("clipboardFiles", true);
    p.viewer.platform.copiedFiles = makeCopiedFiles(dir, {"a:10", "b:20"});
    // The first file is being looked at off the event loop when the epoch ends.
    QCoro::Task<QString> pasting = p.viewer.actions->start("paste");
    // The call has already run up to the file look and is waiting for it, so invalidating on the
    // next line catches it in the middle.
    QVERIFY(p.viewer.actions->busy());
    p.viewer.actions->invalidate();
    QCOMPARE(outcome(std::move(pasting)), r::kCancelled);
    // The next paste runs at once; the abandoned look offers nothing, whenever it comes back.
    p.viewer.platform.copiedFiles = makeCopiedFiles(dir, {"c:30"});
    QCOMPARE(outcome(p.viewer.actions->start("paste")), r::kFilesOffered);
    // Files "a" and "b" were fine to offer, so their absence shows that the abandoned look was
    // ignored even if it came back during this second paste.
    QCOMPARE(p.viewer.offeredFiles.size(), 1);
    QCOMPARE(p.viewer.offeredFiles.first().name, QStringLiteral("c"));
    // The two "cancel" messages have different causes: the first paste was invalidated, while the
    // second succeeded with files and no longer needs the host's paste.
    QCOMPARE(phases(p.viewer.sent), (QStringList{"request", "cancel", "request", "cancel"}));
    QTRY_VERIFY(!p.host.actions->busy());
}

// A clipboard holding an image and its text moves the image, in whichever order a device
// announced its formats (this platform's host names text first) and whichever order a peer's
// request names them.
void TestSessionClipboardActions::imageAndTextGoAsTheImage_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariantList>("announced");
    const QVariantList textFirst{kClipboardText, kClipboardPng};
    const QVariantList imageFirst{kClipboardPng, kClipboardText};
    QTest::newRow("host shares, text named first") << "host share" << textFirst;
    QTest::newRow("host shares, image named first") << "host share" << imageFirst;
    QTest::newRow("viewer shares, text named first") << "viewer share" << textFirst;
    QTest::newRow("viewer pastes, text named first") << "paste" << textFirst;
    QTest::newRow("viewer pastes, image named first") << "paste" << imageFirst;
    QTest::newRow("copy from a host, text named first") << "copy" << textFirst;
}

void TestSessionClipboardActions::imageAndTextGoAsTheImage() {
    QFETCH(QString, action);
    QFETCH(QVariantList, announced);
    Pair p;
    for (Side* s : {&p.viewer, &p.host}) {
        s->native.insert("clipboardRead", announced);
        s->native.insert("clipboardWrite", announced);
    }
    // The viewer's map is a separate copy of the host's capabilities. Without this it would go on
    // seeing the Pair's image-first order, and the text-first rows would not test what they name.
    p.viewer.hostCapabilities.insert("clipboardRead", announced);
    p.viewer.hostCapabilities.insert("clipboardWrite", announced);
    const QByteArray png = pngOf(40, 30);
    const QVariantMap image{{"format", kClipboardPng}, {"bytes", png}};
    const QVariantMap text{{"format", kClipboardText}, {"text", "the caption"}};
    const QStringList imageFirst{kClipboardPng, kClipboardText};
    if (action == QLatin1String("host share")) {
        // The text is the main item and the image the second form. The simulated clipboard answers
        // the first format asked for, so the image comes out only if the read names it first.
        p.host.platform.item = text;
        p.host.platform.alsoHeld = image;
        QCOMPARE(p.host.actions->shareFormats(), imageFirst);
        QCOMPARE(outcome(p.host.actions->shareItem()), r::kShared);
        QCOMPARE(getString(p.host.sent.first(), "format"), std::optional<QString>(kClipboardPng));
        QCOMPARE(outcome(p.viewer.actions->applyReceived()), r::kCopied);
        QVERIFY(p.viewer.platform.bytes() == png);
        // A single read with both formats, so the image was not found by asking again after the
        // text.
        QCOMPARE(p.host.platform.readFormats, QList<QStringList>{imageFirst});
    } else if (action == QLatin1String("viewer share")) {
        p.viewer.platform.item = text;
        p.viewer.platform.alsoHeld = image;
        QCOMPARE(outcome(p.viewer.actions->shareItem()), r::kShared);
        QCOMPARE(outcome(p.host.actions->applyReceived()), r::kCopied);
        QVERIFY(p.host.platform.bytes() == png);
    } else if (action == QLatin1String("paste")) {
        p.viewer.platform.item = text;
        p.viewer.platform.alsoHeld = image;
        QCOMPARE(outcome(p.viewer.actions->start("paste")), r::kPasted);
        // The order is put right in the viewer's request already, whatever order the devices
        // announced.
        QCOMPARE(p.viewer.sent.first()["formats"], Json::array({"image/png", "text/plain"}));
        QVERIFY(p.host.platform.bytes() == png);
    } else {
        // The copied selection is on the host's clipboard as an image and as text; the
        // viewer's request names text first, as another peer might.
        p.intercept = [](Json& m, bool fromHost) {
            if (!fromHost && getString(m, "phase") == QStringLiteral("request"))
                m["formats"] = Json::array({"text/plain", "image/png"});
            return true;
        };
        p.host.platform.selection = QStringLiteral("the caption");
        p.host.platform.changeAtLook = 2;
        // The copy shortcut replaces only item, with the caption, so after the change the host
        // holds both forms of the selection.
        p.host.platform.alsoHeld = image;
        // An image needs the transfer over the item channel, so the clock has to stop once the
        // host has answered; outcome() with a step would keep it moving.
        QCOMPARE(copyOutcome(p.viewer.actions->start("copy"), p.clock, p.host.sent), r::kCopied);
        QVERIFY(p.viewer.platform.bytes() == png);
        // The altered request named the text first, yet the host read image first: it sorts the
        // peer's list itself instead of following it.
        QCOMPARE(p.host.platform.readFormats, QList<QStringList>{imageFirst});
    }
}

// What a peer's request names as its formats, of every shape: only the known formats of a list
// count, each once and image first; anything else is a request the host cannot serve.
void TestSessionClipboardActions::requestFormatsOfEveryShape_data() {
    QTest::addColumn<QByteArray>("formats");  // the JSON of "formats"; empty: absent
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("read");  // the formats the host's read asked for
    const QStringList imageFirst{kClipboardPng, kClipboardText};
    QTest::newRow("both, text first")
        << QByteArray(R"(["text/plain","image/png"])") << r::kCopied << imageFirst;
    // Entries that are not strings are skipped without spoiling the list, and a known name inside
    // an object does not count. The repeated text format is asked for once.
    QTest::newRow("repeated and unknown among them")
        << QByteArray(
               R"(["text/html","text/plain","text/plain",5,null,{"f":"image/png"},"image/png"])")
        << r::kCopied << imageFirst;
    QTest::newRow("text only") << QByteArray(R"(["text/plain"])") << r::kCopied
                               << QStringList{kClipboardText};
    QTest::newRow("absent") << QByteArray() << r::kUnavailable << QStringList{};
    QTest::newRow("an empty list") << QByteArray("[]") << r::kUnavailable << QStringList{};
    QTest::newRow("a text, not a list")
        << QByteArray(R"("image/png")") << r::kUnavailable << QStringList{};
    QTest::newRow("a map") << QByteArray(R"({"image/png":true})") << r::kUnavailable
                           << QStringList{};
    QTest::newRow("a huge number") << QByteArray("1e308") << r::kUnavailable << QStringList{};
    // Names are compared exactly: capitals or a leading space make a format unknown. Nothing known
    // remains, so the list is treated like an empty one.
    QTest::newRow("unknown formats only")
        << QByteArray(R"(["image/gif","IMAGE/PNG"," text/plain"])") << r::kUnavailable
        << QStringList{};
}

void TestSessionClipboardActions::requestFormatsOfEveryShape() {
    QFETCH(QByteArray, formats);
    QFETCH(QString, result);
    QFETCH(QStringList, read);
    Pair p;
    std::optional<Json> named;
    // Stays unset for the row with no JSON, and the hook then leaves the key out. A row whose JSON
    // does not parse stops here instead of passing as "absent".
    if (!formats.isEmpty()) {
        named = parseJson(formats);
        QVERIFY(named.has_value());
    }
    p.intercept = [named](Json& m, bool fromHost) {
        if (!fromHost && getString(m, "phase") == QStringLiteral("request")) {
            // Removes the viewer's real list first, so the row's value, or its absence, is all the
            // host sees. The viewer's other messages pass unchanged.
            m.erase("formats");
            if (named)
                m["formats"] = *named;
        }
        return true;
    };
    p.host.platform.selection = QStringLiteral("the selection");
    p.host.platform.changeAtLook = 2;
    p.host.platform.alsoHeld = QVariantMap{{"format", kClipboardPng}, {"bytes", pngOf(20, 20)}};
    QCOMPARE(copyOutcome(p.viewer.actions->start("copy"), p.clock, p.host.sent), result);
    // A refused request must not lead to any read of the host's contents; a served one leads to
    // exactly one, with the cleaned list.
    QCOMPARE(p.host.platform.readFormats,
             read.isEmpty() ? QList<QStringList>{} : QList<QStringList>{read});
    if (result == r::kUnavailable)
        QCOMPARE(phases(p.host.sent), QStringList{"result"});
    QTRY_VERIFY(!p.host.actions->busy());
}

int main(int argc, char** argv) {
    // Created before the tests run: the in-memory ports post their messages to this object and
    // outcome() turns its event loop.
    QCoreApplication app(argc, argv);
    TestSessionClipboardActions test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_session_clipboard_actions.moc"
