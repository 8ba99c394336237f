// The list of capturable displays against a scripted native end and its global event channel.
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/desktop_capturer_native.h"
#include "app/media_bridge/web_rtc.h"
#include "tests/media_bridge/scripted_native.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::failureOf;
using kelvo::test::ScriptedNative;
using kelvo::test::spinUntil;

namespace {

// The zero thumbnailSize is placeholder data, and there is no "thumbnail" key. A test that wants
// image bytes inserts them itself.
QVariantMap sourceMap(const QString& id, const QString& name) {
    return {{"id", id},
            {"name", name},
            {"type", "screen"},
            {"thumbnailSize", QVariantMap{{"width", 0}, {"height", 0}}}};
}

// The map is taken by value, so the caller's copy stays without the "event" key. The name sits
// beside the source's own fields in one flat map.
QVariantMap withEvent(const QString& event, QVariantMap map) {
    map.insert("event", event);
    return map;
}

// Folds each source to "id=name", such as "1=Left", so one comparison checks identity, name and
// order together.
QStringList idsOf(const QList<DesktopSourcePtr>& sources) {
    QStringList out;
    for (const auto& s : sources)
        out.append(s->id() + "=" + s->name());
    return out;
}

}  // namespace

// QtTest runs init and cleanup around every test function and every data row, so each starts with
// fresh singletons, a fresh native end and no queued answers.
class TestDesktopCapturer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void listingReplacesTheSources_data();
    void listingReplacesTheSources();
    void noAnswerFails();
    void eventsChangeTheSources();

private:
    // Not owned: it points into the emitters map of native_, so it is valid only while that object
    // lives and is set again in each init.
    EventEmitter* events_ = nullptr;
    std::unique_ptr<ScriptedNative> native_;
    // Replies for the native end, used front to back, one per call.
    QVariantList answers_;
};

// The singletons are reset before the new script is built, and the event channel has its handler
// before WebRTC is given the messenger, so a subscription finds an emitter.
void TestDesktopCapturer::init() {
    DesktopCapturerNative::resetForTesting();
    WebRTC::resetForTesting();
    native_ = std::make_unique<ScriptedNative>();
    events_ = &native_->emitter("VelmoWebRTC.Event");
    WebRTC::setMessenger(native_->link.appEnd());
    answers_.clear();
    native_->answer = [this](const MethodCall&, MethodResult r) {
        // "initialize" is answered inside ScriptedNative and uses up no entry here. Any other call
        // takes one, and an empty list gives a null result.
        r.success(answers_.isEmpty() ? QVariant() : answers_.takeFirst());
    };
}

void TestDesktopCapturer::cleanup() {
    DesktopCapturerNative::resetForTesting();
}

void TestDesktopCapturer::listingReplacesTheSources_data() {
    QTest::addColumn<bool>("withSize");
    QTest::newRow("with a thumbnail size") << true;
    QTest::newRow("without") << false;
}

void TestDesktopCapturer::listingReplacesTheSources() {
    QFETCH(bool, withSize);
    // The first reply repeats id 1, so three maps must yield two sources. The second shares no id
    // with it, which shows whether old sources are dropped.
    answers_ << QVariant(QVariantMap{
                    {"sources", QVariantList{sourceMap("1", "Left"), sourceMap("2", "Right"),
                                             sourceMap("1", "Left again")}}})
             << QVariant(QVariantMap{{"sources", QVariantList{sourceMap("3", "Only")}}});
    auto& capturer = DesktopCapturerNative::instance();
    const std::optional<ThumbnailSize> size =
        withSize ? std::optional<ThumbnailSize>(ThumbnailSize{320, 180}) : std::nullopt;
    const auto first =
        QCoro::waitFor(capturer.getSources({SourceType::Screen, SourceType::Window}, size));
    // A later map with the same id replaces the earlier one in its place.
    QCOMPARE(idsOf(first), (QStringList{"1=Left again", "2=Right"}));
    const QVariantMap args = native_->named("getDesktopSources")[0].arguments.toMap();
    QCOMPARE(args.value("types").toList(), (QVariantList{"screen", "window"}));
    // Without a size the key must be absent from the arguments, not present with an empty value.
    QCOMPARE(args.contains("thumbnailSize"), withSize);
    if (withSize)
        QCOMPARE(args.value("thumbnailSize").toMap(),
                 (QVariantMap{{"width", 320}, {"height", 180}}));
    const auto second = QCoro::waitFor(capturer.getSources({SourceType::Screen}));
    QCOMPARE(idsOf(second), QStringList{"3=Only"});
    // The capturer's own list must match the returned one: 1 and 2 are gone, not merged with 3.
    QCOMPARE(idsOf(capturer.sources()), QStringList{"3=Only"});
}

void TestDesktopCapturer::noAnswerFails() {
    // With answers_ empty the script replies with success and a null value. The text has no
    // "other:" prefix, so the failure must arrive as a KelvoException.
    QCOMPARE(failureOf(DesktopCapturerNative::instance().getSources({SourceType::Screen})),
             QString("getDesktopSources return null, something wrong"));
}

void TestDesktopCapturer::eventsChangeTheSources() {
    answers_ << QVariant(QVariantMap{{"sources", QVariantList{sourceMap("1", "Left")}}});
    auto& capturer = DesktopCapturerNative::instance();
    const auto listed = QCoro::waitFor(capturer.getSources({SourceType::Screen}));
    // The subscription may complete after the listing returns, so nothing is posted until the
    // emitter has a listener.
    QVERIFY(spinUntil([&] { return events_->hasListener(); }, 5000));
    QStringList seen;
    connect(&capturer, &DesktopCapturerNative::added, this,
            [&](const DesktopSourcePtr& s) { seen << "added " + s->id(); });
    connect(&capturer, &DesktopCapturerNative::removed, this,
            [&](const DesktopSourcePtr& s) { seen << "removed " + s->id(); });
    connect(&capturer, &DesktopCapturerNative::nameChanged, this,
            [&](const DesktopSourcePtr& s) { seen << "name " + s->name(); });
    connect(&capturer, &DesktopCapturerNative::thumbnailChanged, this,
            [&](const DesktopSourcePtr& s) { seen << "thumbnail " + s->thumbnail()->toHex(); });
    QStringList own;
    // Listens on the listed object itself, to show that a rename is signalled there as well as on
    // the capturer.
    connect(listed[0].get(), &DesktopCapturerSourceNative::nameChanged, this,
            [&](const QString& n) { own << n; });
    QVariantMap added = sourceMap("2", "Right");
    // The explicit length makes the array exactly two bytes. A new source arriving with a
    // thumbnail is expected to signal only "added".
    added.insert("thumbnail", QByteArray("\x01\x02", 2));
    events_->post(withEvent("desktopSourceAdded", added));
    // A listing's sources come again as added, with their thumbnails: the held one takes it.
    QVariantMap again = sourceMap("1", "Left");
    again.insert("thumbnail", QByteArray("\x07", 1));
    events_->post(withEvent("desktopSourceAdded", again));
    // Source 1 is already held and this map brings no thumbnail, so no signal is expected.
    events_->post(withEvent("desktopSourceAdded", sourceMap("1", "Left")));
    // No source has id 9, so the removal must pass silently.
    events_->post(QVariantMap{{"event", "desktopSourceRemoved"}, {"id", "9"}});
    events_->post(
        QVariantMap{{"event", "desktopSourceNameChanged"}, {"id", "1"}, {"name", "Main"}});
    events_->post(QVariantMap{{"event", "desktopSourceThumbnailChanged"},
                              {"id", "1"},
                              {"thumbnail", QByteArray("\xab", 1)}});
    // A number in place of bytes must be ignored, leaving the thumbnail at ab.
    events_->post(
        QVariantMap{{"event", "desktopSourceThumbnailChanged"}, {"id", "1"}, {"thumbnail", 5}});
    events_->post(QVariantMap{{"event", "desktopSourceRemoved"}, {"id", "2"}});
    QVERIFY(spinUntil([&] { return seen.size() == 5; }, 5000));
    // Eight events are posted and five signals expected. The extra wait gives a surplus signal
    // time to arrive and fail the comparison.
    QTest::qWait(50);
    QCOMPARE(seen,
             (QStringList{"added 2", "thumbnail 07", "name Main", "thumbnail ab", "removed 2"}));
    QCOMPARE(own, QStringList{"Main"});
    // Updated in place: the object the caller holds shows the new name and thumbnail.
    QCOMPARE(listed[0]->name(), QString("Main"));
    QCOMPARE(*listed[0]->thumbnail(), QByteArray("\xab", 1));
    QCOMPARE(idsOf(capturer.sources()), QStringList{"1=Main"});
}

QTEST_GUILESS_MAIN(TestDesktopCapturer)
#include "tst_desktop_capturer.moc"
