// The clipboard sync of two sessions on a fake clock: each side's SessionClipboard with a
// clipboard that records its reads and writes (a read can be held open to land mid-write), the
// two joined by their messages as the main channel would carry them, in order.
#include <QtTest>

#include "app/session/remote_session.h"
#include "app/session_services/session_clipboard.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/future.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// Apart from a held read, neither coroutine here suspends, and a QCoro::Task starts running as
// soon as it is called. A read or write is therefore finished when the call returns, which is why
// the tests can look at the outcome at once without turning an event loop.
class RecordingClipboard : public TextClipboard {
public:
    // Tests assign this directly to play a person copying something. Such a change never shows up
    // in writes, which holds only what came in through writeText(), so the two tell a local copy
    // from a text the sync wrote.
    QString text;
    // Counted before the failure and hold checks, so an attempt that answers nothing or is still
    // waiting counts too. Tests use it to prove that sampling did or did not happen.
    int reads = 0;
    QStringList writes;
    bool failWrites = false;
    bool failReads = false;
    // While set, a read waits for release() and then answers what the clipboard held when the
    // read began.
    bool holdReads = false;

    QCoro::Task<std::optional<QString>> readText() override {
        ++reads;
        if (failReads)
            co_return std::nullopt;
        // The answer is fixed before the wait. If the clipboard holds "old" here and "new" is
        // written while the read is held, the read still answers "old", which is the stale result
        // the in-flight test needs.
        const QString before = text;
        if (holdReads) {
            Promise<void> gate;
            // The list gets its own copy of the promise and release() resolves that copy, while
            // this coroutine waits on the future of the local one. Both must stand for the same
            // state, or a held read would never finish.
            held_.append(gate);
            Future<void> opened = gate.future();
            co_await opened;
        }
        co_return before;
    }
    QCoro::Task<bool> writeText(QString value) override {
        // A failed write returns before touching text or writes, so after a failure both still
        // show the state from before it.
        if (failWrites)
            co_return false;
        writes.append(value);
        text = value;
        co_return true;
    }
    int heldReads() const { return int(held_.size()); }
    void release() {
        // Cleared before the promises are resolved, so that a read started by code that wakes up
        // below runs straight through instead of being held again.
        holdReads = false;
        // The list is emptied first and the loop walks the old contents. A reader that resumes
        // inside resolve() may lead to another change of held_, which must not disturb the
        // iteration.
        for (Promise<void>& p : std::exchange(held_, {}))
            p.resolve();
    }

private:
    QList<Promise<void>> held_;
};

// One side: its clipboard, its sync and what it sent.
struct Side {
    // Declared before sync, which keeps a pointer to it: members are destroyed in reverse order,
    // so the clipboard outlives its user.
    RecordingClipboard clipboard;
    std::unique_ptr<SessionClipboard> sync;
    // Grows only, in sending order. Pair remembers by index how far it has delivered this list, so
    // removing entries from it would make messages be skipped.
    QList<Json> sent;
    int changes = 0;

    // Keeps the sending order, so last() on the result is the side's latest message of that type,
    // which is how the tests read the newest announcement.
    QList<Json> sentOf(const char* type) const {
        QList<Json> out;
        for (const Json& m : sent)
            if (getString(m, "type") == QString::fromLatin1(type))
                out.append(m);
        return out;
    }
    QStringList transferred() const {
        QStringList out;
        // A transfer without a text appears as an empty entry instead of vanishing, so a
        // comparison of the whole list would notice it.
        for (const Json& m : sentOf("clipboard.transfer"))
            out.append(getString(m, "text").value_or(QString()));
        return out;
    }
};

class Pair {
public:
    // Builds both sides but connects nothing: until open() or direct calls on sync, neither side
    // has a channel or shares. Only the host can be given unattended clipboard access; the viewer
    // is always built without it.
    explicit Pair(bool hostUnattendedClipboard = false) {
        make(viewer, false, viewerDelivers_);
        make(host, hostUnattendedClipboard, hostDelivers_);
    }
    // Carries every message sent so far to the other side (permissions and texts), until
    // nothing moves.
    void deliver() {
        // Handling a message may make a side send another, so delivery repeats until a whole round
        // finds nothing new. The cap of ten rounds keeps two sides that go on answering each other
        // from hanging the test.
        for (int round = 0; round < 10; ++round) {
            bool moved = false;
            // The |= evaluates its right side even when moved is already true. A short-circuiting
            // || would skip the host's messages in a round where the viewer had some.
            moved |= carry(viewer, host, viewerDelivers_);
            moved |= carry(host, viewer, hostDelivers_);
            if (!moved)
                return;
        }
    }
    // Both channels open and both sides share, automatically.
    void open() {
        // Messages only collect in sent until deliver() runs, so both sides are connected and
        // sharing before either one hears of the other's permission.
        viewer.sync->connection(true);
        host.sync->connection(true);
        viewer.sync->allow(true);
        host.sync->allow(true);
        deliver();
    }

    // Both sides' syncs hold a pointer to this one clock, so it is declared before them and
    // destroyed after them. One advance() moves the viewer and the host together.
    FakeClock clock;
    Side viewer, host;
    // When false, texts are not carried (permissions still are).
    bool carryTexts = true;

private:
    // The setup and its two callbacks hold addresses inside this Pair, so a Pair has to stay where
    // it was built for as long as its syncs exist.
    void make(Side& side, bool unattendedClipboard, qsizetype& delivered) {
        delivered = 0;
        SessionClipboard::Setup setup;
        setup.clock = &clock;
        setup.clipboard = &side.clipboard;
        setup.unattendedClipboard = unattendedClipboard;
        setup.sender = [&side](const Json& m) { side.sent.append(m); };
        setup.onChanged = [&side] { ++side.changes; };
        side.sync = std::make_unique<SessionClipboard>(std::move(setup));
    }
    bool carry(Side& from, Side& to, qsizetype& delivered) {
        bool moved = false;
        // The size is read again on each pass, so a message added to this list while the loop runs
        // is carried as well. The index moves before the message is handed over, so no message is
        // delivered twice.
        while (delivered < from.sent.size()) {
            const Json m = from.sent.at(delivered++);
            const QString type = getString(m, "type").value_or(QString());
            if (type == QLatin1String("clipboard.permission")) {
                to.sync->peerPermission(m);
            } else if (type == QLatin1String("clipboard.transfer") && carryTexts) {
                // With carryTexts off, a transfer falls past this branch but is still counted as
                // delivered: it is dropped, not kept for later. The same goes for other types,
                // such as "clipboard.request". The returned task can be let go because it has
                // already run as far as it can without a held clipboard.
                auto t = to.sync->receive(getString(m, "text").value_or(QString()));
                Q_UNUSED(t);
            }
            moved = true;
        }
        return moved;
    }
    qsizetype viewerDelivers_ = 0, hostDelivers_ = 0;
};

// Builds an announcement as a peer would send it, for feeding straight into peerPermission().
// Passing a null direction leaves the key out altogether, which is a different case from naming an
// unknown direction.
Json permission(const char* direction, bool allow = true) {
    Json m{{"type", "clipboard.permission"}, {"allow", allow}, {"auto", true}};
    if (direction)
        m["direction"] = direction;
    return m;
}

}  // namespace

class TestSessionClipboard : public QObject {
    Q_OBJECT
private slots:
    void textAlreadyThereIsNotSent();
    void sameTextTwiceSendsOnceAndBackAgainSendsBoth();
    void receivedTextIsNotSentBack();
    void receivedTextIsNotSentBackWithASampleInFlight();
    void invalidTextIsNeverSent_data();
    void invalidTextIsNeverSent();
    void directions_data();
    void directions();
    void repeatedAnnouncementChangesNothing();
    void shareRevisionAndFormats();
    void pausedSideNeitherSamplesNorTakes();
    void failedWriteLeavesTheTextPending();
    void sendCurrent();
    void requestMode();
    void closeForgetsThePeer();
    void actionMessages_data();
    void actionMessages();
};

void TestSessionClipboard::textAlreadyThereIsNotSent() {
    Pair p;
    p.viewer.clipboard.text = QStringLiteral("before");
    p.host.clipboard.text = QStringLiteral("host before");
    p.open();
    QVERIFY(p.viewer.sync->syncing() && p.host.sync->syncing());
    p.clock.advance(3 * SessionClipboard::kSampleMs);
    p.deliver();
    // Without this check the empty transfer lists below would also pass if no sample had ever run.
    // The samples did happen, and the first one only learned what was already there.
    QVERIFY(p.viewer.clipboard.reads > 0);
    QVERIFY(p.viewer.transferred().isEmpty());
    QVERIFY(p.host.transferred().isEmpty());
    QVERIFY(p.host.clipboard.writes.isEmpty());
    // New text goes within one period, and lands on the host's clipboard.
    p.viewer.clipboard.text = QStringLiteral("copied later");
    p.clock.advance(SessionClipboard::kSampleMs);
    // Checked straight after the clock moved: a due sample reads and sends inside advance(). The
    // host has nothing yet, because the message waits in sent until deliver().
    QCOMPARE(p.viewer.transferred(), QStringList{"copied later"});
    QVERIFY(p.viewer.sync->lastSentAt().has_value());
    p.deliver();
    QCOMPARE(p.host.clipboard.writes, QStringList{"copied later"});
    QVERIFY(!p.host.sync->pendingText());
}

void TestSessionClipboard::sameTextTwiceSendsOnceAndBackAgainSendsBoth() {
    Pair p;
    p.open();
    p.carryTexts = false;
    // This period lets the first sample learn the empty clipboard. Were "A" set before it, "A"
    // would become the starting point and would never be sent.
    p.clock.advance(SessionClipboard::kSampleMs);
    p.viewer.clipboard.text = QStringLiteral("A");
    p.clock.advance(SessionClipboard::kSampleMs);
    p.viewer.clipboard.text = QStringLiteral("A");  // copied again
    p.clock.advance(2 * SessionClipboard::kSampleMs);
    QCOMPARE(p.viewer.transferred(), QStringList{"A"});
    p.viewer.clipboard.text = QStringLiteral("B");
    p.clock.advance(SessionClipboard::kSampleMs);
    p.viewer.clipboard.text = QStringLiteral("A");
    p.clock.advance(SessionClipboard::kSampleMs);
    // A sample compares with the last text seen, not with a history: A after nothing, B after A
    // and A after B are three changes, while the second copy of A above looked the same as the
    // first.
    QCOMPARE(p.viewer.transferred(), (QStringList{"A", "B", "A"}));
}

void TestSessionClipboard::receivedTextIsNotSentBack() {
    Pair p;
    p.open();
    p.clock.advance(SessionClipboard::kSampleMs);
    p.viewer.clipboard.text = QStringLiteral("to the host");
    p.clock.advance(SessionClipboard::kSampleMs);
    p.deliver();
    QCOMPARE(p.host.clipboard.text, QStringLiteral("to the host"));
    // Five more periods give the host ample chance to sample the text it was just given. If it did
    // not count its own write as already seen, it would take the text for a local copy and bounce
    // it back to the viewer.
    p.clock.advance(5 * SessionClipboard::kSampleMs);
    p.deliver();
    QVERIFY(p.host.transferred().isEmpty());
    QCOMPARE(p.viewer.transferred(), QStringList{"to the host"});
}

void TestSessionClipboard::receivedTextIsNotSentBackWithASampleInFlight() {
    Pair p;
    p.host.clipboard.text = QStringLiteral("old");
    p.open();
    p.clock.advance(SessionClipboard::kSampleMs);  // the host's baseline: "old"
    // The host's next sample is reading when the viewer's text arrives and is written.
    p.host.clipboard.holdReads = true;
    // The shared clock samples both sides here. The viewer's clipboard is still empty, so nothing
    // is sent, while the host's read stays open at its gate.
    p.clock.advance(SessionClipboard::kSampleMs);
    QCOMPARE(p.host.clipboard.heldReads(), 1);
    QVERIFY(p.host.sync->sampling());
    p.viewer.clipboard.text = QStringLiteral("new");
    p.clock.advance(SessionClipboard::kSampleMs);
    p.deliver();
    QCOMPARE(p.host.clipboard.writes, QStringList{"new"});
    // The read began before the write and answers "old": were it kept, "new" would later look
    // like a change and go back.
    p.host.clipboard.release();
    // No event loop turn lies between the release and this check: resolving the gate runs the
    // waiting sample to its end inside release().
    QVERIFY(!p.host.sync->sampling());
    QCOMPARE(p.host.sync->lastSeenText(), std::optional<QString>(QStringLiteral("new")));
    p.clock.advance(4 * SessionClipboard::kSampleMs);
    p.deliver();
    QVERIFY(p.host.transferred().isEmpty());
}

void TestSessionClipboard::invalidTextIsNeverSent_data() {
    QTest::addColumn<QString>("text");
    // The length, 11,398 + 4,599 + 3 = 16,000 units, is allowed; the JSON form is too long. An "a"
    // takes 1 character, U+0001 takes 6 as an escape and a quote takes 2, so 11,398 + 27,594 + 6
    // plus the two enclosing quotes makes 39,000.
    QTest::newRow("16,000 units at 39,000 JSON characters")
        << QString(11398, QLatin1Char('a')) + QString(4599, QChar(0x01)) +
               QString(3, QLatin1Char('"'));
    // These letters need no escaping, so the JSON form has only 16,003 characters, far below the
    // other row's 39,000. This row can fail only on the number of units.
    QTest::newRow("16,001 units") << QString(16001, QLatin1Char('x'));
    QTest::newRow("emptied") << QString();
}

void TestSessionClipboard::invalidTextIsNeverSent() {
    QFETCH(QString, text);
    Pair p;
    p.viewer.clipboard.text = QStringLiteral("start");
    p.open();
    p.clock.advance(SessionClipboard::kSampleMs);
    p.viewer.clipboard.text = text;
    p.clock.advance(2 * SessionClipboard::kSampleMs);
    QVERIFY(p.viewer.transferred().isEmpty());
    // Nor is it taken when a peer sends it anyway.
    auto t = p.host.sync->receive(text);
    Q_UNUSED(t);
    QVERIFY(p.host.clipboard.writes.isEmpty());
    // The host refuses the text outright: it is neither written nor kept as an item the person
    // could copy later.
    QVERIFY(!p.host.sync->pendingText());
    // The text just under the limit goes.
    const QString fits = QString(11399, QLatin1Char('a')) + QString(4599, QChar(0x01)) +
                         QString(2, QLatin1Char('"'));
    p.viewer.clipboard.text = fits;
    p.clock.advance(SessionClipboard::kSampleMs);
    QCOMPARE(p.viewer.transferred(), QStringList{fits});
}

void TestSessionClipboard::directions_data() {
    QTest::addColumn<QString>("viewerDirection");
    QTest::addColumn<QByteArray>("hostAnnounces");
    QTest::addColumn<bool>("viewerMaySend");
    QTest::addColumn<bool>("viewerMayReceive");
    // A direction is named from the point of view of the side that announces it. The viewer may
    // send only if its own direction includes sending and the host's includes receiving, and the
    // reverse holds for receiving: a host that only "sends" leaves the viewer able to receive but
    // not to send.
    QTest::newRow("both") << "both" << QByteArray("both") << true << true;
    QTest::newRow("viewer sends only") << "send" << QByteArray("both") << true << false;
    QTest::newRow("viewer receives only") << "receive" << QByteArray("both") << false << true;
    QTest::newRow("host sends only") << "both" << QByteArray("send") << false << true;
    QTest::newRow("host receives only") << "both" << QByteArray("receive") << true << false;
    QTest::newRow("an unknown direction: none") << "both" << QByteArray("sideways") << false
                                                << false;
    // The empty byte array stands for a missing key; the test turns it into a null pointer so that
    // permission() leaves "direction" out.
    QTest::newRow("no direction: both") << "both" << QByteArray() << true << true;
}

void TestSessionClipboard::directions() {
    QFETCH(QString, viewerDirection);
    QFETCH(QByteArray, hostAnnounces);
    QFETCH(bool, viewerMaySend);
    QFETCH(bool, viewerMayReceive);
    Pair p;
    p.open();
    p.viewer.sync->setDirection(viewerDirection);
    p.viewer.sync->peerPermission(
        permission(hostAnnounces.isEmpty() ? nullptr : hostAnnounces.constData()));
    QCOMPARE(p.viewer.sync->maySend(), viewerMaySend);
    QCOMPARE(p.viewer.sync->mayReceive(), viewerMayReceive);
    if (hostAnnounces == "sideways")
        QCOMPARE(p.viewer.sync->peerDirection(), QStringLiteral("none"));
    // What the sync does follows the derived values: a new text goes only when sending is
    // allowed, and a received one is written only when receiving is.
    p.clock.advance(SessionClipboard::kSampleMs);
    // Set only after the period above, in which the first sample learned the empty clipboard.
    // Earlier, this text would itself be the starting point and the rows that allow sending would
    // see no transfer.
    p.viewer.clipboard.text = QStringLiteral("from the viewer");
    p.clock.advance(SessionClipboard::kSampleMs);
    QCOMPARE(p.viewer.transferred().size(), viewerMaySend ? 1 : 0);
    auto t = p.viewer.sync->receive(QStringLiteral("from the host"));
    Q_UNUSED(t);
    QCOMPARE(p.viewer.clipboard.writes.size(), viewerMayReceive ? 1 : 0);
}

void TestSessionClipboard::repeatedAnnouncementChangesNothing() {
    Pair p;
    p.open();
    const int revision = p.viewer.sync->stateRevision();
    const int changes = p.viewer.changes;
    // The host's own announcement said just this already.
    p.viewer.sync->peerPermission(permission("both"));
    p.viewer.sync->peerPermission(permission("both"));
    QCOMPARE(p.viewer.sync->stateRevision(), revision);
    QCOMPARE(p.viewer.changes, changes);
    // Any difference is a change: the sync starts over.
    p.viewer.sync->peerPermission(permission("both", false));
    // One announcement that differs moves the revision by exactly one and notifies once, so a
    // caller can compare revisions to see whether anything changed.
    QCOMPARE(p.viewer.sync->stateRevision(), revision + 1);
    QCOMPARE(p.viewer.changes, changes + 1);
    QVERIFY(!p.viewer.sync->maySend());
    // A peer that names directions learns ours, once.
    const int permissions = int(p.viewer.sentOf("clipboard.permission").size());
    p.viewer.sync->setDirection(QStringLiteral("send"));
    QCOMPARE(int(p.viewer.sentOf("clipboard.permission").size()), permissions + 1);
    QCOMPARE(getString(p.viewer.sentOf("clipboard.permission").last(), "direction"),
             std::optional<QString>(QStringLiteral("send")));
}

void TestSessionClipboard::shareRevisionAndFormats() {
    Pair p;
    p.open();
    // No share fields until the native capabilities named what this side can write.
    const Json first = p.viewer.sentOf("clipboard.permission").last();
    QVERIFY(!first.contains("shareRevision") && !first.contains("shareWrite"));
    p.viewer.sync->advertiseClipboardItems({QStringLiteral("text/plain"),
                                            QStringLiteral("image/png")});
    p.deliver();
    const Json announced = p.viewer.sentOf("clipboard.permission").last();
    const int revision = p.viewer.sync->shareRevision();
    QCOMPARE(getInt(announced, "shareRevision"), std::optional<qint64>(revision));
    // The formats were given with the text first, yet the announcement names the image first: the
    // order on the wire does not follow the caller's.
    QCOMPARE(QString::fromStdString(dumpJson(announced["shareWrite"])),
             QStringLiteral("[\"image/png\",\"text/plain\"]"));
    QCOMPARE(p.host.sync->peerShareRevision(), std::optional<int>(revision));
    QCOMPARE(p.host.sync->peerShareFormats().size(), 2);
    // Turning sharing off and on again moves the revision: the host learns the new one, so an
    // offer it made under the old one no longer matches.
    p.viewer.sync->allow(false);
    p.viewer.sync->allow(true);
    p.deliver();
    // Switching off and switching on each move the revision by one. Both announcements are carried
    // in order, so the host ends on the later one.
    QCOMPARE(p.viewer.sync->shareRevision(), revision + 2);
    QCOMPARE(p.host.sync->peerShareRevision(), std::optional<int>(revision + 2));
    QVERIFY(p.host.sync->peerShareRevision() != std::optional<int>(revision));
    // A revision of 0 or without a list means the peer takes no shared items.
    p.host.sync->peerPermission(Json{{"type", "clipboard.permission"},
                                     {"allow", true},
                                     {"auto", true},
                                     {"shareRevision", 0},
                                     {"shareWrite", Json::array({"text/plain"})}});
    // The message pairs revision 0 with a usable list, so this shows that the zero alone is enough
    // to discard the revision and the formats together.
    QVERIFY(!p.host.sync->peerShareRevision());
    QVERIFY(p.host.sync->peerShareFormats().isEmpty());
}

void TestSessionClipboard::pausedSideNeitherSamplesNorTakes() {
    Pair p;
    p.open();
    p.clock.advance(SessionClipboard::kSampleMs);
    p.host.sync->quickExchange(true);
    const int reads = p.host.clipboard.reads;
    p.host.clipboard.text = QStringLiteral("during the action");
    p.clock.advance(3 * SessionClipboard::kSampleMs);
    QCOMPARE(p.host.clipboard.reads, reads);
    auto t = p.host.sync->receive(QStringLiteral("dropped"));
    Q_UNUSED(t);
    QVERIFY(p.host.clipboard.writes.isEmpty());
    // After the action the first sample only learns the clipboard again.
    p.host.sync->quickExchange(false);
    // The first of these two samples takes "during the action" as the new starting point and the
    // second finds no difference, so what was copied during the pause is never sent.
    p.clock.advance(2 * SessionClipboard::kSampleMs);
    QVERIFY(p.host.transferred().isEmpty());
    p.host.clipboard.text = QStringLiteral("after");
    p.clock.advance(SessionClipboard::kSampleMs);
    QCOMPARE(p.host.transferred(), QStringList{"after"});
}

void TestSessionClipboard::failedWriteLeavesTheTextPending() {
    Pair p;
    p.open();
    p.host.clipboard.failWrites = true;
    const int changes = p.host.changes;
    auto t = p.host.sync->receive(QStringLiteral("kept"));
    Q_UNUSED(t);
    QCOMPARE(p.host.sync->pendingText(), std::optional<QString>(QStringLiteral("kept")));
    // The failed write leads to a single notification, made for the text that is now waiting.
    QCOMPARE(p.host.changes, changes + 1);
    QVERIFY(p.host.sync->lastReceivedAt().has_value());
    // "Copy received item" writes it once the clipboard takes writes again.
    p.host.clipboard.failWrites = false;
    bool written = false;
    // A coroutine lambda finds its captures through the lambda object, so it is kept in a named
    // variable that outlives the run. The fake clipboard never suspends a write, so written is set
    // before the next line.
    auto apply = [&]() -> QCoro::Task<> { written = co_await p.host.sync->apply(); };
    auto a = apply();
    QVERIFY(written);
    QCOMPARE(p.host.clipboard.text, QStringLiteral("kept"));
    QVERIFY(!p.host.sync->pendingText());
}

void TestSessionClipboard::sendCurrent() {
    Pair p;
    p.open();
    p.carryTexts = false;
    p.viewer.clipboard.text = QStringLiteral("once");
    QString failure;
    // sendCurrent() reports a refusal by throwing. An exception left in the task would stay there
    // unseen, so it is caught inside and its text is kept; clearing first lets each run be judged
    // alone.
    auto run = [&](bool legacy) -> QCoro::Task<> {
        failure.clear();
        try {
            co_await p.viewer.sync->sendCurrent(legacy);
        } catch (const Refusal& r) {
            failure = r.text();
        }
    };
    // The clock does not move in this test, so what is sent comes from this call and not from a
    // sample.
    auto t1 = run(false);
    QCOMPARE(failure, QString());
    QCOMPARE(p.viewer.transferred().last(), QStringLiteral("once"));
    p.viewer.clipboard.text.clear();
    auto t2 = run(false);
    QCOMPARE(failure, QStringLiteral("Copy plain text of up to 16,000 characters first."));
    // The older form only while the peer never announced itself.
    p.viewer.clipboard.text = QStringLiteral("older");
    auto t3 = run(true);
    QVERIFY(p.viewer.sentOf("clipboard").isEmpty());
    // "receive" never sends.
    p.viewer.sync->setDirection(QStringLiteral("receive"));
    p.viewer.clipboard.text = QStringLiteral("not from here");
    auto t4 = run(false);
    QCOMPARE(failure, QString());
    // Only the first run sent anything. A receive-only direction ends the call without a refusal,
    // unlike the empty clipboard above, and the older form produced no transfer either.
    QCOMPARE(p.viewer.transferred(), QStringList{"once"});
}

void TestSessionClipboard::requestMode() {
    // A host made for anytime access with the clipboard: no automatic sync, received text is
    // written at once, and its text is sent on request.
    Pair p(true);
    p.open();
    QVERIFY(p.host.sync->requestMode());
    QVERIFY(!p.host.sync->syncing());
    QCOMPARE(getBool(p.host.sentOf("clipboard.permission").last(), "request"),
             std::optional<bool>(true));
    QVERIFY(p.viewer.sync->peerServesRequests());
    p.host.clipboard.text = QStringLiteral("host text");
    p.clock.advance(3 * SessionClipboard::kSampleMs);
    QVERIFY(p.host.transferred().isEmpty());
    p.viewer.sync->requestCurrent();
    QCOMPARE(p.viewer.sentOf("clipboard.request").size(), 1);
    // carry() does not hand on "clipboard.request", so the test answers in the host's place by
    // calling sendCurrent() itself.
    auto t = p.host.sync->sendCurrent();
    p.deliver();
    QCOMPARE(p.viewer.sync->pendingText(), std::optional<QString>(QStringLiteral("host text")));
    // The viewer does not sync with this host, so the text waits for "Copy received item".
    QVERIFY(p.viewer.clipboard.writes.isEmpty());
    auto r = p.host.sync->receive(QStringLiteral("to the host"));
    Q_UNUSED(r);
    QCOMPARE(p.host.clipboard.writes, QStringList{"to the host"});
}

void TestSessionClipboard::closeForgetsThePeer() {
    Pair p;
    p.open();
    p.viewer.sync->advertiseClipboardItems({QStringLiteral("text/plain")});
    p.deliver();
    QVERIFY(p.host.sync->peerKnown());
    const int revision = p.host.sync->shareRevision();
    p.host.sync->connection(false);
    QVERIFY(!p.host.sync->peerKnown() && !p.host.sync->peerEnabled());
    QVERIFY(!p.host.sync->peerShareRevision());
    // Losing the connection also moves the host's own revision, so an offer made under the number
    // from before no longer matches.
    QCOMPARE(p.host.sync->shareRevision(), revision + 1);
    const qsizetype sent = p.host.sent.size();
    p.clock.advance(3 * SessionClipboard::kSampleMs);
    QCOMPARE(p.host.sent.size(), sent);  // nothing announced or sent while closed
    p.host.sync->close();
    QVERIFY(!p.host.sync->enabled());
}

void TestSessionClipboard::actionMessages_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("copied") << "copied" << "Copied to this device."
                            << QString::fromUtf8("تم النسخ إلى هذا الجهاز.");
    QTest::newRow("pasted") << "pasted" << "The computer received the Paste shortcut."
                            << QString::fromUtf8("استلم الكمبيوتر أمر اللصق.");
    QTest::newRow("shortcutSent") << "shortcutSent" << "Paste shortcut sent to the computer."
                                  << QString::fromUtf8("تم إرسال أمر اللصق إلى الكمبيوتر.");
    QTest::newRow("staged") << "staged" << "Ready on the computer clipboard."
                            << QString::fromUtf8("المحتوى جاهز في حافظة الكمبيوتر.");
    QTest::newRow("received") << "received"
                              << "Tap Copy received item to save it to this device."
                              << QString::fromUtf8(
                                     "اضغط على نسخ العنصر المستلم لحفظه على هذا الجهاز.");
    QTest::newRow("noSelection") << "noSelection" << "No selection copied."
                                 << QString::fromUtf8("لم يُنسخ أي تحديد.");
    QTest::newRow("shared") << "shared" << "Sent. The other person can copy it to their device."
                            << QString::fromUtf8("تم الإرسال. يمكن للطرف الآخر نسخه إلى جهازه.");
    QTest::newRow("empty") << "empty"
                           << "Copy text or an image in another app first, then try again."
                           << QString::fromUtf8("انسخ نصًا أو صورة من تطبيق آخر ثم حاول مجددًا.");
    QTest::newRow("filesOffered")
        << "filesOffered" << "File offers sent. The other person can accept them in Files."
        << QString::fromUtf8("أُرسلت عروض الملفات. يمكن للطرف الآخر قبولها من الملفات.");
    // The English text has a typographic apostrophe outside ASCII, so it is converted from UTF-8
    // explicitly, as the Arabic ones are.
    QTest::newRow("emptyFiles")
        << "emptyFiles"
        << QString::fromUtf8("Copy a regular file first, or choose one here. Check the "
                             "session’s file size limit.")
        << QString::fromUtf8(
               "انسخ ملفًا أولًا أو اختره من هنا. تحقّق من الحد المسموح لحجم الملفات في الجلسة.");
    QTest::newRow("cancelled") << "cancelled" << "Clipboard action cancelled."
                               << QString::fromUtf8("أُلغي إجراء الحافظة.");
    QTest::newRow("unavailable") << "unavailable" << "Clipboard action unavailable."
                                 << QString::fromUtf8("إجراء الحافظة غير متاح.");
    // "pending" is not a code with a message of its own; it stands for unknown codes, which get
    // the same text as "unavailable".
    QTest::newRow("any other code") << "pending" << "Clipboard action unavailable."
                                    << QString::fromUtf8("إجراء الحافظة غير متاح.");
}

void TestSessionClipboard::actionMessages() {
    QFETCH(QString, code);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(RemoteSession::clipboardActionMessage(false, code), english);
    QCOMPARE(RemoteSession::clipboardActionMessage(true, code), arabic);
}

// Creates a QCoreApplication and no GUI application. The clipboard is simulated, so the suite
// needs no display.
QTEST_GUILESS_MAIN(TestSessionClipboard)
#include "tst_session_clipboard.moc"
