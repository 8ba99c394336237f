// An anytime-access host's display switching on one real session: the screens the agent saved
// are offered only where they are connected with the same identity, and the agent's policy is
// asked again by every check a switch makes, up to the moment its capture would start. The
// media bridge's and the host channel's native ends are scripted; capture and the host's
// display selection are the session's own hooks.
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_displays.h"
#include "app/session/session_sharing.h"
#include "tests/support/await.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

using Saved = std::optional<QHash<QString, QString>>;

// The two native ends: the media bridge lists `screens` and keeps every data-channel frame; the
// host channel answers each source's identity from `identities` (absent: none).
struct NativeEnds {
    // Runs after the member initialisers, so both links and channels exist by the time the
    // handlers go in. The WebRTC state is reset first, so nothing bound by an earlier row carries
    // over. A test needs this object before it builds a session and must keep it alive longer than
    // the session.
    NativeEnds() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(media.appEnd());
        bridge.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            if (call.method == QLatin1String("getDesktopSources")) {
                QVariantList list;
                for (const QString& id : screens)
                    list.append(QVariantMap{{"id", id},
                                            {"name", QStringLiteral("Screen ") + id},
                                            {"thumbnailSize", QVariantMap{}}});
                return result.success(QVariantMap{{"sources", list}});
            }
            // Only payloads that parse as JSON are kept. Either way the call falls through to the
            // empty success below, so a send never fails here.
            if (call.method == QLatin1String("dataChannelSend"))
                if (auto m = parseJson(
                        call.arguments.toMap().value(QStringLiteral("data")).toString().toUtf8()))
                    sent.append(*m);
            result.success(QVariant());
        });
        NativeHost::bind(hostLink.appEnd());
        host.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            // A source missing from the map yields an invalid QVariant, which is how a screen
            // without identity is scripted. Values pass through unconverted, so a number reaches
            // the app as a number.
            if (call.method == QLatin1String("displayIdentity"))
                return result.success(
                    identities.value(call.arguments.toMap().value("sourceId").toString()));
            result.success(QVariant());
        });
    }
    // The bindings are process-wide while the links belong to this object, so both are dropped
    // before the members go away.
    ~NativeEnds() {
        NativeHost::bind(nullptr);
        WebRTC::resetForTesting();
    }
    // Copies keep the order of sending, so last() on the result is the newest message of that
    // type.
    QList<Json> ofType(const char* type) const {
        QList<Json> out;
        for (const Json& m : sent)
            if (getString(m, "type") == QString::fromLatin1(type))
                out.append(m);
        return out;
    }

    // Each link is declared before the channel built on its native end; swapping a pair would
    // initialise the channel from a link that does not exist yet.
    MessengerLink media;
    MethodChannel bridge{media.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
    MessengerLink hostLink;
    MethodChannel host{hostLink.nativeEnd(), QString::fromLatin1(NativeHost::kChannel)};
    QStringList screens{"1", "2"};
    QVariantMap identities{{"1", "id-1"}, {"2", "id-2"}};
    QList<Json> sent;
};

// A capture with one video track and no audio. The ids are the same on each call, so captures are
// told apart by counting them and not by their stream.
MediaStreamPtr displayStream() {
    auto stream =
        std::make_shared<MediaStreamNative>(QStringLiteral("S1"), QStringLiteral("local"));
    stream->readTracks(
        QVariantMap{
            {"audioTracks", QVariantList{}},
            {"videoTracks",
             QVariantList{QVariantMap{
                 {"id", "v1"}, {"label", "screen"}, {"kind", "video"}, {"enabled", true}}}}},
        QStringLiteral("local"));
    return stream;
}

// Spins the event loop until `done` or the deadline.
bool eventually(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(20);
    // Asks once more after the loop, so a condition that came true during the last wait still
    // counts.
    return done();
}

// Keeps "nothing saved" apart from "saved, but empty": an invalid variant becomes nullopt, a valid
// empty map becomes an engaged empty hash. The table expects every identified screen for the first
// and none for the second.
Saved savedOf(const QVariant& v) {
    if (!v.isValid())
        return std::nullopt;
    QHash<QString, QString> out;
    const QVariantMap m = v.toMap();
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        out.insert(it.key(), it.value().toString());
    return out;
}

}  // namespace

class TestSessionDisplaysOffer : public QObject {
    Q_OBJECT
private slots:
    void offeredScreens_data();
    void offeredScreens();
    void switchAsksThePolicyUntilTheCapture_data();
    void switchAsksThePolicyUntilTheCapture();

private:
    // An anytime-access host session with its main channel open, sharing screen "1".
    std::unique_ptr<RemoteSession> make(NativeEnds& ends) {
        auto s = std::make_unique<RemoteSession>(api_, true, RemoteSession::Options{}, clock_);
        SessionContext& ctx = s->context();
        ctx.sessionId = QStringLiteral("rs1");
        ctx.approved = true;
        ctx.connected = true;
        ctx.unattended = true;
        s->channel()->bindData(std::make_shared<RTCDataChannelNative>(
            QStringLiteral("PC1"), QStringLiteral("kelvo"), QStringLiteral("DC1"),
            RTCDataChannelState::Open));
        SessionSharing& sharing = *s->sharing();
        sharing.getDisplayMedia = [this](QVariantMap) -> QCoro::Task<MediaStreamPtr> {
            ++captures_;
            co_return displayStream();
        };
        // The selection itself always succeeds, so a switch refused in these tests is not refused
        // because of it. The hook runs before the answer, which lets a test change the policy in
        // the middle of a switch.
        sharing.selectDisplay = [this](std::optional<QString>) -> QCoro::Task<bool> {
            if (onSelectDisplay)
                onSelectDisplay();
            co_return true;
        };
        // The first share has no peer connection to publish on yet; its offer's failure there
        // leaves the screen shared.
        Future<void> first = startTask(sharing.share(QStringLiteral("1"), 60, false));
        // Only waits and never calls get(), so an exception kept in the future is not rethrown
        // here.
        waitUntilReady(first);
        drainEvents();
        // Cleared after draining, so frames and captures from the setup are not counted as the
        // test's own.
        ends.sent.clear();
        captures_ = 0;
        return s;
    }
    // Enters where text from the peer's channel would. Draining only gives the handling a start; a
    // caller that needs the reply still has to wait for it.
    void feed(RemoteSession& s, const Json& message) {
        s.channel()->receiveMessage(toQString(dumpJson(message)));
        drainEvents();
    }

    // Declared before the Api, which is constructed from it.
    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
    int captures_ = 0;
    std::function<void()> onSelectDisplay;
};

void TestSessionDisplaysOffer::offeredScreens_data() {
    QTest::addColumn<QStringList>("screens");
    QTest::addColumn<QVariantMap>("identities");
    QTest::addColumn<QVariant>("saved");  // invalid: none saved
    QTest::addColumn<bool>("policy");
    // Source ids in the order offered; an empty list means the offer is refused.
    QTest::addColumn<QStringList>("approved");
    const QStringList two{"1", "2"};
    const QVariantMap ids{{"1", "id-1"}, {"2", "id-2"}};
    QTest::newRow("none saved: every identified screen") << two << ids << QVariant() << true << two;
    QTest::newRow("both saved") << two << ids << QVariant(QVariantMap{{"1", "id-1"}, {"2", "id-2"}})
                                << true << two;
    // One missing screen refuses the whole offer: "1" is connected and matches, yet the result is
    // empty and not just "1".
    QTest::newRow("a saved screen that is not connected")
        << two << ids << QVariant(QVariantMap{{"1", "id-1"}, {"9", "id-9"}}) << true
        << QStringList();
    QTest::newRow("a saved identity that changed")
        << two << ids << QVariant(QVariantMap{{"1", "id-1"}, {"2", "another"}}) << true
        << QStringList();
    // Both saved screens are connected with matching identities, so what sets this row apart is
    // that the shared screen "1" is not among them.
    QTest::newRow("the shared screen not saved")
        << QStringList{"1", "2", "3"} << QVariantMap{{"1", "id-1"}, {"2", "id-2"}, {"3", "id-3"}}
        << QVariant(QVariantMap{{"2", "id-2"}, {"3", "id-3"}}) << true << QStringList();
    QTest::newRow("a screen without identity")
        << two << QVariantMap{{"1", "id-1"}} << QVariant() << true << QStringList();
    QTest::newRow("an identity of the wrong kind")
        << two << QVariantMap{{"1", "id-1"}, {"2", 7}} << QVariant() << true << QStringList();
    QTest::newRow("an empty saved map")
        << two << ids << QVariant(QVariantMap{}) << true << QStringList();
    QTest::newRow("a stale policy") << two << ids << QVariant() << false << QStringList();
    QStringList many;
    QVariantMap manyIds;
    for (int i = 1; i <= 17; ++i) {
        many << QString::number(i);
        manyIds.insert(QString::number(i), QStringLiteral("id-%1").arg(i));
    }
    // Caps the offer at 16: ids "1" to "17" are connected and identified, and mid(0, 16) expects
    // "1" to "16", leaving out "17".
    QTest::newRow("17 screens") << many << manyIds << QVariant() << true << many.mid(0, 16);
}

void TestSessionDisplaysOffer::offeredScreens() {
    QFETCH(QStringList, screens);
    QFETCH(QVariantMap, identities);
    QFETCH(QVariant, saved);
    QFETCH(bool, policy);
    QFETCH(QStringList, approved);
    NativeEnds ends;
    ends.screens = screens;
    ends.identities = identities;
    auto s = make(ends);
    QCOMPARE(s->sharing()->sharedSourceId(), std::optional<QString>("1"));
    // Compared with the value after the offer instead of with no error, since the setup's first
    // share may already have left one.
    const std::optional<QString> errorBefore = s->context().error;
    Future<void> offer =
        startTask(s->offerUnattendedDisplays(savedOf(saved), [policy]() { return policy; }));
    QVERIFY(waitUntilReady(offer));
    offer.get();  // an anytime-access offer never fails
    drainEvents();
    QStringList ids;
    for (const SessionDisplays::Approved& a : s->displays()->approvedDisplays())
        ids << a.sourceId;
    QCOMPARE(ids, approved);
    QCOMPARE(s->displays()->displaySwitchAllowed(), !approved.isEmpty());
    // The viewer hears the outcome; a refused offer shows no error on the host.
    const QList<Json> access = ends.ofType("display.access");
    // A message is required for refused offers too; their count is then 0.
    QVERIFY(!access.isEmpty());
    QCOMPARE(access.last()["count"], Json(approved.size()));
    // Position in the approved list, not a source id: the shared screen "1" comes first in each
    // list that is approved.
    if (!approved.isEmpty())
        QCOMPARE(access.last()["selected"], Json(0));
    QCOMPARE(s->context().error, errorBefore);
    // An attended host's way of allowing does nothing here.
    Future<void> attended = startTask(s->displays()->allowDisplaySwitching(false));
    QVERIFY(waitUntilReady(attended));
    QCOMPARE(s->displays()->approvedDisplays().size(), qsizetype(approved.size()));
}

void TestSessionDisplaysOffer::switchAsksThePolicyUntilTheCapture_data() {
    QTest::addColumn<QString>("stale");  // when the policy stops holding
    QTest::newRow("before the select") << "before";
    QTest::newRow("while the display is selected") << "during";
}

void TestSessionDisplaysOffer::switchAsksThePolicyUntilTheCapture() {
    QFETCH(QString, stale);
    NativeEnds ends;
    auto s = make(ends);
    bool current = true;
    // With nothing saved, both screens are approved. The policy reads the flag by reference, so
    // clearing it later changes the answer to checks made after this offer.
    Future<void> offer =
        startTask(s->offerUnattendedDisplays(std::nullopt, [&current]() { return current; }));
    QVERIFY(waitUntilReady(offer));
    QVERIFY(s->displays()->displaySwitchAllowed());
    // Read after the offer, so the request below carries the revision of the approval in force.
    const int revision = s->displays()->displayRevision();
    // In the first row the policy has lapsed before the request arrives. In the second it still
    // holds until the selection hook clears it, so only a check made after that point can refuse
    // the switch.
    if (stale == QLatin1String("before"))
        current = false;
    else
        onSelectDisplay = [&current]() { current = false; };

    // Index 1 is the second approved display, screen "2", while "1" is being shared.
    feed(*s,
         Json{{"type", "display.select"}, {"index", 1}, {"request", 1}, {"revision", revision}});
    QVERIFY(eventually([&]() { return !ends.ofType("display.result").isEmpty(); }));
    // Refused, and the screen the policy no longer covers was never shared.
    QCOMPARE(ends.ofType("display.result").last()["ok"], Json(false));
    QCOMPARE(s->sharing()->sharedSourceId(), std::optional<QString>("1"));
    // The lapsed policy costs the whole approval, not just this switch, and the viewer is told
    // with a count of 0.
    QVERIFY(!s->displays()->displaySwitchAllowed());
    QCOMPARE(ends.ofType("display.access").last()["count"], Json(0));
    // Only this row pins the count: the policy had lapsed before the request, so no capture may
    // start.
    if (stale == QLatin1String("before"))
        QCOMPARE(captures_, 0);
}

// Provides a core application without a GUI, whose event loop the waits above depend on.
QTEST_GUILESS_MAIN(TestSessionDisplaysOffer)
#include "tst_session_displays_offer.moc"
