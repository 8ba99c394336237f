/*
 * Checks the device thumbnail cache against an in-memory preference store and a fake clock. Each
 * test loads a cache from the store, saves or plants entries, then reads back both the cache and,
 * where it matters, the JSON text under "devices.thumbnails.v1". A cache has to be loaded before
 * it is saved to, because load also hands it the store that later saves write into. The clock
 * stands still within a test, so ages are exact to the millisecond and order comes from the saves,
 * not from the capture times.
 */
#include <QtTest>

#include "app/core/state/device_thumbnails.h"
#include "app/core/state/preferences.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {
// Keys differ only in their last part, so key(1) and key(2) are two devices of the same server,
// workspace and user.
QString key(int i) { return DeviceThumbnails::keyFor("https://s.test", "w1", "u1", QString("dev-%1").arg(i)); }
// The 64 equal bytes are no real image; the cache keeps them as they are. Another fill makes a
// replaced picture tell itself apart from the first.
DeviceThumbnail pic(qint64 at, char fill = 'p') { return {QByteArray(64, fill), at}; }
}  // namespace

class TestDeviceThumbnails : public QObject {
    Q_OBJECT
private slots:
    void keyIsJsonList();
    void thirteenthPushesOutOldestAndResaveMakesNewest();
    void persistsAndReloads();
    void ageLimits_data();
    void ageLimits();
    void badStoredEntriesAreSkippedOneByOne();
    void clearForgetsAndRaisesGeneration();
};

// The quote inside d"x must come out escaped, which keeps the four parts separate whatever
// characters they hold.
void TestDeviceThumbnails::keyIsJsonList() {
    QCOMPARE(DeviceThumbnails::keyFor("https://s.test", "w", "u", "d\"x"),
             QString("[\"https://s.test\",\"w\",\"u\",\"d\\\"x\"]"));
}

// Twelve entries fit. After the first loop the order is 0..11, saving 0 again makes it 1..11, 0,
// and saving 12 drops 1, which leaves 2..11, 0, 12.
void TestDeviceThumbnails::thirteenthPushesOutOldestAndResaveMakesNewest() {
    FakeClock clock;
    MemoryPreferences prefs;
    DeviceThumbnails cache(clock);
    cache.load(&prefs);
    for (int i = 0; i < 12; ++i) cache.save(key(i), pic(clock.nowMs()));
    cache.save(key(0), pic(clock.nowMs(), 'n'));  // already cached: becomes the newest
    cache.save(key(12), pic(clock.nowMs()));
    QCOMPARE(cache.keys().size(), 12);
    QVERIFY(!cache.get(key(1)));  // the oldest went
    QVERIFY(cache.get(key(0)));
    QCOMPARE(cache.get(key(0))->image, QByteArray(64, 'n'));
    QCOMPARE(cache.keys().last(), key(12));
}

// The second cache shares nothing with the first but the store, so whatever it finds was written
// by save itself, without a separate flush.
void TestDeviceThumbnails::persistsAndReloads() {
    FakeClock clock;
    MemoryPreferences prefs;
    DeviceThumbnails a(clock);
    a.load(&prefs);
    a.save(key(1), pic(clock.nowMs() - 1000));
    a.save(key(2), pic(clock.nowMs()));
    DeviceThumbnails b(clock);
    b.load(&prefs);
    QCOMPARE(b.keys(), (QStringList{key(1), key(2)}));
    QCOMPARE(*b.get(key(1)), pic(clock.nowMs() - 1000));
    // The stored form is one JSON object from key to entry, with the image as base64 text.
    const auto stored = parseJson(prefs.value("devices.thumbnails.v1").toString().toUtf8());
    QVERIFY(stored && stored->is_object());
    QCOMPARE(getString((*stored)[toStd(key(2))], "image"), std::optional<QString>(QByteArray(64, 'p').toBase64()));
}

// An entry is kept while 0 <= age < kMaxAgeMs: the upper limit itself is already too old, and a
// negative age is refused.
void TestDeviceThumbnails::ageLimits_data() {
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("kept");
    // The column is typed qint64 and QTest checks the type of each value, so a plain int 0 would
    // not do here.
    QTest::newRow("just captured") << qint64(0) << true;
    QTest::newRow("a moment under a week") << DeviceThumbnails::kMaxAgeMs - 1 << true;
    QTest::newRow("exactly a week") << DeviceThumbnails::kMaxAgeMs << false;
    QTest::newRow("from the future (clock moved back)") << qint64(-1) << false;
}

void TestDeviceThumbnails::ageLimits() {
    QFETCH(qint64, ageMs);
    QFETCH(bool, kept);
    FakeClock clock;
    MemoryPreferences prefs;
    {
        DeviceThumbnails writer(clock);
        writer.load(&prefs);
        writer.save(key(9), pic(clock.nowMs()));  // a fresh neighbour that always survives
    }
    // Store the entry under test directly, as an older run would have left it.
    auto stored = *parseJson(prefs.value("devices.thumbnails.v1").toString().toUtf8());
    // An age of -1 gives a capture time of now + 1, one millisecond in the future.
    stored[toStd(key(1))] = {{"capturedAt", clock.nowMs() - ageMs}, {"image", QByteArray(10, 'x').toBase64().toStdString()}};
    prefs.setValue("devices.thumbnails.v1", toQString(dumpJson(stored)));
    DeviceThumbnails cache(clock);
    cache.load(&prefs);
    QCOMPARE(cache.get(key(1)).has_value(), kept);
    QVERIFY(cache.get(key(9)));
    cache.save(key(9), pic(clock.nowMs()));
    QCOMPARE(cache.keys().contains(key(1)), kept);  // dropped again at the next save
}

// One bad entry must not cost its neighbours. The expected list also shows that the stored order
// is kept: sorting by name would put "good2" before "largest allowed".
void TestDeviceThumbnails::badStoredEntriesAreSkippedOneByOne() {
    FakeClock clock;
    MemoryPreferences prefs;
    const qint64 now = clock.nowMs();
    const std::string good = QByteArray(8, 'g').toBase64().toStdString();
    Json stored = Json::object();
    stored["good1"] = {{"capturedAt", now}, {"image", good}};
    // The value equals now, but it is stored as a floating-point number and only an integer time
    // is accepted.
    stored["float time"] = {{"capturedAt", double(now)}, {"image", good}};
    stored["no image"] = {{"capturedAt", now}};
    stored["empty image"] = {{"capturedAt", now}, {"image", ""}};
    stored["bad base64"] = {{"capturedAt", now}, {"image", "!!!!"}};
    // The largest image, 131072 bytes, takes 43691 groups of four base64 characters, or 174764.
    // This text is one character longer.
    stored["text too long"] = {{"capturedAt", now}, {"image", std::string(174765, 'A')}};
    // 131073 bytes also encode to 174764 characters, so the text length passes and only the
    // decoded size can reject it.
    stored["too many bytes"] = {{"capturedAt", now}, {"image", QByteArray(131073, 'b').toBase64().toStdString()}};
    stored["not an object"] = 5;
    stored["largest allowed"] = {{"capturedAt", now}, {"image", QByteArray(131072, 'c').toBase64().toStdString()}};
    stored["good2"] = {{"capturedAt", now}, {"image", good}};
    prefs.setValue("devices.thumbnails.v1", toQString(dumpJson(stored)));
    DeviceThumbnails cache(clock);
    cache.load(&prefs);
    QCOMPARE(cache.keys(), (QStringList{"good1", "largest allowed", "good2"}));

    prefs.setValue("devices.thumbnails.v1", QString("not json"));
    // Loading again replaces the three entries from before; text that does not parse leaves the
    // cache empty instead of keeping them.
    cache.load(&prefs);
    QVERIFY(cache.keys().isEmpty());
}

// Clearing has to reach the store too, or the next load would bring the pictures back.
void TestDeviceThumbnails::clearForgetsAndRaisesGeneration() {
    FakeClock clock;
    MemoryPreferences prefs;
    DeviceThumbnails cache(clock);
    cache.load(&prefs);
    cache.save(key(1), pic(clock.nowMs()));
    const int before = cache.generation();
    cache.clear();
    QCOMPARE(cache.generation(), before + 1);
    QVERIFY(!cache.get(key(1)));
    QVERIFY(!prefs.contains("devices.thumbnails.v1"));
}

QTEST_GUILESS_MAIN(TestDeviceThumbnails)
#include "tst_device_thumbnails.moc"
