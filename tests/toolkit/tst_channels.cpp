/*
 * Exercises method and event channels between the two ends of an in-process MessengerLink, the
 * native end answering and the app end asking. Each test builds its own link, registers a handler
 * or stream on the native end and then calls or listens from the app end. Calls, answers and
 * listen requests are delivered through the event loop, so a test has to let it run before it can
 * see a result. The last two tests look at how large byte arrays travel beside the encoded
 * message.
 */
#include <QtTest>

#include "tests/support/await.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using kelvo::test::drainEvents;
using kelvo::test::waitUntilReady;

namespace {

// Turns each possible outcome of a call into one string, so that a table can list them. The
// parameters are taken by value because a coroutine can outlive the call that started it, and
// references could then dangle. An error without a "why" detail ends in a bare colon, as in
// "error:BROKEN:It broke:".
QCoro::Task<QString> callAndDescribe(MethodChannel channel, QString method) {
    try {
        const QVariant v = co_await channel.invokeMethod(method, QVariantMap{});
        // An invalid QVariant means success without a value; it gets its own mark because toString
        // would make it look like an empty string.
        co_return QStringLiteral("value:") + (v.isValid() ? v.toString() : QStringLiteral("<nothing>"));
    } catch (const PlatformError& e) {
        co_return QStringLiteral("error:%1:%2:%3").arg(e.code(), e.message(), e.details().toMap().value("why").toString());
    } catch (const MissingPluginException& e) {
        co_return QStringLiteral("missing:") + e.message();
    }
}

}  // namespace

class TestChannels : public QObject {
    Q_OBJECT
private slots:
    void methodAnswers_data();
    void methodAnswers();
    void channelWithoutHandlerIsMissing();
    void deliveryIsNeverReentrant();
    void callsArriveInOrder();
    void lateAnswerFromKeptResult();
    void eventsWithoutListenerAreDropped();
    void queuedEventsArriveInOrderOnListen();
    void cancelStopsDelivery();
    void refusedListenReportsError();
    void largeBytesCrossWithoutCopies();
    void plainHandlerSeesOnlyTheBytes();
};

void TestChannels::methodAnswers_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("expected");
    QTest::newRow("value") << "value" << "value:42";
    QTest::newRow("nothing") << "nothing" << "value:<nothing>";
    QTest::newRow("error with details") << "error" << "error:DENIED:Not allowed:policy";
    QTest::newRow("not implemented") << "unknown"
                                     << "missing:No implementation found for method unknown on channel test/host";
    QTest::newRow("handler throws a platform error") << "throwsPlatform" << "error:BROKEN:It broke:";
    // Any other exception is reported under the code "error" with its what() text as the message,
    // while a PlatformError keeps its own code.
    QTest::newRow("handler throws anything else") << "throwsOther" << "error:error:boom:";
    QTest::newRow("handler forgets to answer") << "forgets" << "error:UNANSWERED:The handler did not answer.:";
    QTest::newRow("second answer ignored") << "twice" << "value:first";
}

void TestChannels::methodAnswers() {
    QFETCH(QString, method);
    QFETCH(QString, expected);
    MessengerLink link;
    MethodChannel native(link.nativeEnd(), "test/host");
    // One handler plays every case, chosen by the method name. Throwing and returning without an
    // answer are cases in their own right: the caller must get an error for them and not wait for
    // ever.
    native.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
        if (call.method == "value") result.success(QStringLiteral("42"));
        else if (call.method == "nothing") result.success();
        else if (call.method == "error") result.error("DENIED", "Not allowed", QVariantMap{{"why", "policy"}});
        else if (call.method == "throwsPlatform") throw PlatformError("BROKEN", "It broke");
        else if (call.method == "throwsOther") throw std::runtime_error("boom");
        else if (call.method == "forgets") return;
        else if (call.method == "twice") { result.success(QStringLiteral("first")); result.success(QStringLiteral("second")); }
        else result.notImplemented();
    });
    MethodChannel app(link.appEnd(), "test/host");
    auto task = callAndDescribe(app, method);
    QString got;
    bool done = false;
    // The coroutine finishes in a later turn of the event loop, so its result is handed to this
    // callback and awaited through done.
    QCoro::connect(std::move(task), this, [&](QString s) { got = s; done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, 2000);
    QCOMPARE(got, expected);
}

void TestChannels::channelWithoutHandlerIsMissing() {
    MessengerLink link;
    // With no handler registered under the name, the call still completes, with an exception that
    // get() rethrows.
    const Future<QVariant> f = MethodChannel(link.appEnd(), "nobody").call("ping");
    QVERIFY(waitUntilReady(f));
    QVERIFY_THROWS_EXCEPTION(MissingPluginException, f.get());
}

void TestChannels::deliveryIsNeverReentrant() {
    MessengerLink link;
    bool handled = false;
    // The channel object here is a temporary: the handler stays registered with the link's end
    // after it is gone. The handler refers to locals of the test, so the link must not deliver
    // calls once they are out of scope.
    MethodChannel(link.nativeEnd(), "c").setMethodCallHandler([&](const MethodCall&, MethodResult r) {
        handled = true;
        r.success(1);
    });
    const Future<QVariant> f = MethodChannel(link.appEnd(), "c").call("m");
    // Neither the handler nor the answer runs inside the call.
    QVERIFY(!handled);
    QVERIFY(!f.isReady());
    QVERIFY(waitUntilReady(f));
    QVERIFY(handled);
    QCOMPARE(f.get().toLongLong(), 1);
}

void TestChannels::callsArriveInOrder() {
    MessengerLink link;
    QList<qlonglong> seen;
    MethodChannel(link.nativeEnd(), "c").setMethodCallHandler([&](const MethodCall& call, MethodResult r) {
        seen.append(call.arguments.toLongLong());
        r.success();
    });
    MethodChannel app(link.appEnd(), "c");
    std::vector<Future<QVariant>> all;
    for (int i = 0; i < 100; ++i) all.push_back(app.call("m", qlonglong(i)));
    // Waiting for the last call is enough, because in-order delivery means the ones before it were
    // handled first. If the order broke, the size or the comparison below would show it.
    QVERIFY(waitUntilReady(all.back()));
    QCOMPARE(seen.size(), 100);
    for (int i = 0; i < 100; ++i) QCOMPARE(seen[i], qlonglong(i));
}

void TestChannels::lateAnswerFromKeptResult() {
    MessengerLink link;
    std::optional<MethodResult> kept;
    // Keeping a copy of the result is what allows an answer after the handler has returned.
    // Without it this would be the forgotten answer of the table above, which ends in an error.
    MethodChannel(link.nativeEnd(), "c").setMethodCallHandler([&](const MethodCall&, MethodResult r) { kept = r; });
    const Future<QVariant> f = MethodChannel(link.appEnd(), "c").call("later");
    // Gives the handler its turn; the call must still be open afterwards, since returning is not
    // answering while a copy is held.
    drainEvents();
    QVERIFY(kept.has_value());
    QVERIFY(!f.isReady());
    kept->success(true);
    QVERIFY(waitUntilReady(f));
    QCOMPARE(f.get().toBool(), true);
}

void TestChannels::eventsWithoutListenerAreDropped() {
    MessengerLink link;
    // With false the emitter does not queue: a post without a listener returns false and leaves
    // nothing behind.
    auto emitter = std::make_shared<EventEmitter>(false);
    EventChannel(link.nativeEnd(), "ev").setStreamHandler(emitter);
    QVERIFY(!emitter->post(1));
    QCOMPARE(emitter->queuedCount(), 0);
    QList<qlonglong> got;
    auto sub = EventChannel(link.appEnd(), "ev").listen({[&](const QVariant& v) { got.append(v.toLongLong()); }, {}, {}});
    // The listen request has to reach the native end first; posting earlier would lose the 2 just
    // like the 1.
    QTRY_VERIFY(emitter->hasListener());
    QVERIFY(emitter->post(2));
    QTRY_COMPARE(got, QList<qlonglong>{2});
}

void TestChannels::queuedEventsArriveInOrderOnListen() {
    MessengerLink link;
    // With true, events posted before anyone listens are accepted and held, so post returns true
    // and the queue grows to 50.
    auto emitter = std::make_shared<EventEmitter>(true);
    EventChannel(link.nativeEnd(), "dc").setStreamHandler(emitter);
    for (int i = 0; i < 50; ++i) QVERIFY(emitter->post(qlonglong(i)));
    QCOMPARE(emitter->queuedCount(), 50);
    QList<qlonglong> got;
    auto sub = EventChannel(link.appEnd(), "dc").listen({[&](const QVariant& v) { got.append(v.toLongLong()); }, {}, {}});
    QTRY_VERIFY(emitter->hasListener());
    // These ten are posted as soon as the listener is known, perhaps while the first fifty are
    // still on their way. They must not overtake them: the result has to be 0 to 59 without a gap.
    for (int i = 50; i < 60; ++i) emitter->post(qlonglong(i));
    QTRY_COMPARE(got.size(), 60);
    for (int i = 0; i < 60; ++i) QCOMPARE(got[i], qlonglong(i));
    QCOMPARE(emitter->queuedCount(), 0);
}

void TestChannels::cancelStopsDelivery() {
    MessengerLink link;
    auto emitter = std::make_shared<EventEmitter>(false);
    EventChannel(link.nativeEnd(), "ev").setStreamHandler(emitter);
    int got = 0;
    bool ended = false;
    auto sub = EventChannel(link.appEnd(), "ev").listen({[&](const QVariant&) { ++got; }, {}, [&] { ended = true; }});
    QTRY_VERIFY(emitter->hasListener());
    emitter->post(1);
    QTRY_COMPARE(got, 1);
    sub.reset();  // destroying the subscription cancels it
    // The cancel travels through the event loop as well, so the emitter loses its listener a
    // little later than the reset.
    QTRY_VERIFY(!emitter->hasListener());
    QVERIFY(!emitter->post(2));
    // Gives a stray event the chance to arrive before the count is checked. The end callback must
    // stay silent too, as cancelling is the listener's own doing and not the end of the stream.
    drainEvents();
    QCOMPARE(got, 1);
    QVERIFY(!ended);
}

void TestChannels::refusedListenReportsError() {
    // A returned PlatformError refuses the listener, and it must arrive at the error callback on
    // the app end. An empty optional would accept the listener.
    struct Refuser : StreamHandler {
        std::optional<PlatformError> onListen(const QVariant&, EventSink) override {
            return PlatformError("NO_STREAM", "Not available");
        }
        void onCancel(const QVariant&) override {}
    };
    MessengerLink link;
    EventChannel(link.nativeEnd(), "ev").setStreamHandler(std::make_shared<Refuser>());
    QString code;
    auto sub = EventChannel(link.appEnd(), "ev").listen({{}, [&](const PlatformError& e) { code = e.code(); }, {}});
    QTRY_COMPARE(code, QString("NO_STREAM"));
}

// A byte array in a call's arguments, its answer and an event reaches the far end as the same
// storage: the messenger shares it instead of copying it into and out of the encoded bytes.
void TestChannels::largeBytesCrossWithoutCopies() {
    MessengerLink link;
    const QByteArray payload(64 * 1024, 'p');
    const char* seenByHandler = nullptr;
    auto emitter = std::make_shared<EventEmitter>(true);
    EventChannel(link.nativeEnd(), "dc").setStreamHandler(emitter);
    MethodChannel(link.nativeEnd(), "c").setMethodCallHandler([&](const MethodCall& call, MethodResult r) {
        const QByteArray data = call.arguments.toMap().value("data").toByteArray();
        // The address is kept for comparison only and is not read through. constData does not
        // detach, so looking at it cannot cause a copy itself.
        seenByHandler = data.constData();
        emitter->post(QVariantMap{{"type", QString("binary")}, {"data", data}});
        r.success(data.size());
    });
    QList<QByteArray> events;
    auto sub = EventChannel(link.appEnd(), "dc").listen(
        {[&](const QVariant& v) { events.append(v.toMap().value("data").toByteArray()); }, {}, {}});
    const Future<QVariant> f = MethodChannel(link.appEnd(), "c").call("send", QVariantMap{{"data", payload}});
    QVERIFY(waitUntilReady(f));
    QCOMPARE(f.get().toLongLong(), qlonglong(payload.size()));
    // Equal addresses prove shared storage, where equal contents would also hold for a copy.
    // payload stays alive and unchanged throughout, so its address cannot have been reused.
    QCOMPARE(seenByHandler, payload.constData());
    QTRY_COMPARE(events.size(), 1);
    QCOMPARE(events[0], payload);
    QCOMPARE(events[0].constData(), payload.constData());
}

// A handler that takes only bytes (a channel with its own decoding, as the host's) gets a call
// whose large byte arrays travelled beside it written back into the bytes, so its own decoder
// finds them; bytes that are not the channels' encoding reach it as they are.
void TestChannels::plainHandlerSeesOnlyTheBytes() {
    MessengerLink link;
    QList<QByteArray> got;
    link.nativeEnd()->setMessageHandler("raw", [&](const QByteArray& m, BinaryReply reply) {
        got.append(m);
        // The caller is an ordinary MethodChannel, so the raw handler has to encode its answer the
        // way that channel decodes it.
        reply(StandardMethodCodec::encodeSuccess(qlonglong(m.size())));
    });
    const QByteArray picture(8192, 'i');
    const Future<QVariant> f =
        MethodChannel(link.appEnd(), "raw").call("paste", QVariantMap{{"image", picture}, {"n", 3}});
    QVERIFY(waitUntilReady(f));
    QCOMPARE(got.size(), 1);
    // Decoding the received bytes alone must give back the whole picture, with nothing needed from
    // beside the message.
    const MethodCall call = StandardMethodCodec::decodeMethodCall(got[0]);
    QCOMPARE(call.method, QString("paste"));
    QCOMPARE(call.arguments.toMap().value("image").toByteArray(), picture);
    QCOMPARE(call.arguments.toMap().value("n").toLongLong(), 3);
    // The text is not a message of the channels' encoding, so there is no place in it for the
    // 4,096 bytes sent beside it. The handler gets just the text.
    link.appEnd()->sendSharing("raw", "not cbor", {QByteArray(4096, 'x')});
    QTRY_COMPARE(got.size(), 2);
    QCOMPARE(got[1], QByteArray("not cbor"));
}

QTEST_GUILESS_MAIN(TestChannels)
#include "tst_channels.moc"
