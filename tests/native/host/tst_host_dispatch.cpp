/*
 * Exercises the host bridge end to end: calls go in through the method channel, and the tests
 * check the answer, the control state and the events that reach a simulated platform. Most tests
 * build a HostHarness, arm control where input is needed, send calls with the small argument
 * builders and then read the simulated devices. Control state carries over between calls on one
 * harness, so the order of calls within a test matters. Data-driven tests make a new harness for
 * every row, so rows cannot influence one another. Store time-outs are reached by advancing the
 * harness clock instead of waiting.
 */
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QGuiApplication>
#include <QWindow>
#include <QtTest>
#include <cmath>
#include <limits>

#include "native/host/host_context.h"
#include "native/host/host_displays.h"
#include "native/host/host_keys.h"
#include "native/host/key_table.h"
#include "tests/native/host/host_harness.h"
#include "tests/native/host/p256_verify.h"

using namespace kelvo;
using namespace kelvo::test;
using kelvo::platform::MouseEvent;
using kelvo::platform::sim::SimInputEvent;

namespace {

// Both ids are lower-case UUIDs without braces, the accepted form. deviceKeys builds its refused
// ids from this one by changing the case or adding braces.
const QString kDevice = QStringLiteral("3f2b8c1e-9a4d-4e7b-8c6f-1d2e3f4a5b6c");
const QString kOtherDevice = QStringLiteral("7a1b2c3d-4e5f-4a6b-9c8d-0e1f2a3b4c5d");

// Coordinates and button are QVariants so that a row can send a wrong type, such as the text
// "0.5". An invalid button leaves the key out of the map, which tests a missing button and not a
// null one.
QVariantMap pointer(QVariant x, QVariant y, const QString& phase, QVariant button = {}) {
    QVariantMap m{{"action", "pointer"}, {"x", x}, {"y", y}, {"phase", phase}};
    if (button.isValid())
        m.insert("button", button);
    return m;
}
// The down state is a QVariant for the same reason: inputRejected sends the text "true" here and
// expects a refusal.
QVariantMap key(const QString& name, QVariant down) {
    return {{"action", "key"}, {"key", name}, {"down", down}};
}
QVariantMap text(const QString& t) {
    return {{"action", "text"}, {"text", t}};
}
// An invalid deltaX is left out of the map, so a plain vertical scroll has no horizontal part at
// all, which inputPosted tells apart from a horizontal part of zero.
QVariantMap scroll(QVariant delta, QVariant deltaX = {}) {
    QVariantMap m{{"action", "scroll"}, {"delta", delta}};
    if (deltaX.isValid())
        m.insert("deltaX", deltaX);
    return m;
}

// QVERIFY returns from this helper only, so after a failure the calling test is marked as failed
// but still runs on. Arming posts no input event, which lets callers count events from zero
// afterwards.
void arm(HostHarness& h) {
    QVERIFY(h.call("authorize", QVariantMap{{"enabled", true}}).isValue());
}

// Builds prefix, device id and free text, each on its own line. The device in the second line must
// match the deviceId argument of host.sign, and the whole text may take up to 1024 bytes of UTF-8;
// deviceKeys tests both rules.
QString proof(const QString& device, const QString& rest = "nonce-1") {
    return QString::fromLatin1(native::kHostProofPrefix) + "\n" + device + "\n" + rest;
}

// Forwards nothing, logs everything, and outlives the bridge that owns it.
class LoggingInput final : public platform::InputEvents {
public:
    // The log is shared because the input object is destroyed together with the bridge. The test
    // keeps a second reference to the list and can read what was posted during tear-down. Scrolls
    // and typed text are accepted without an entry.
    explicit LoggingInput(std::shared_ptr<QStringList> log) : log_(std::move(log)) {}
    bool postKey(quint16 k, bool down, quint64, bool) override {
        log_->append(QString("key %1 %2").arg(k).arg(down ? "down" : "up"));
        return true;
    }
    // Only a button going up is told apart; a press is logged as "mouse other 0". That is enough
    // here, since the test looks at what is let go.
    bool postMouse(MouseEvent type, QPointF, int button, quint64) override {
        log_->append(
            QString("mouse %1 %2").arg(type == MouseEvent::Up ? "up" : "other").arg(button));
        return true;
    }
    bool postScroll(qint32, std::optional<qint32>) override { return true; }
    bool typeText(const std::vector<char32_t>&) override { return true; }
    // Returns a known location at the origin, not an empty optional. The case without any location
    // is covered in releaseLiftsEverything.
    std::optional<QPointF> pointerLocation() override { return QPointF(); }

private:
    std::shared_ptr<QStringList> log_;
};

}  // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row and reads its columns with QFETCH. Renaming
// one of such a pair without the other separates the test from its rows.
class TestHostDispatch : public QObject {
    Q_OBJECT
private slots:
    void dispatchTable_data();
    void dispatchTable();
    void callsAfterTearDownAreClosed_data();
    void callsAfterTearDownAreClosed();
    void pendingCallIsClosedByTearDown();
    void mapsWithOtherKeysMeetTheMethodsRule_data();
    void mapsWithOtherKeysMeetTheMethodsRule();
    void keyTableHasTheKeys();
    void shellCallsReleaseFirst_data();
    void shellCallsReleaseFirst();

    void controlState();
    void authorizeWithoutTrustStaysDisarmed();
    void selectDisplayAlwaysReleases();

    void inputRejected_data();
    void inputRejected();
    void inputPosted_data();
    void inputPosted();
    void modifierFlags();
    void textLiftsHeldModifiers_data();
    void textLiftsHeldModifiers();
    void dragFollowsHeldButton();
    void releaseLiftsEverything();
    void guardedKeysNeedFocusOnApprovedDisplay();
    void pointerRefusedWhenApprovedDisplayIsGone();

    void displayIdParsing_data();
    void displayIdParsing();
    void displayIdentityAndSelection();
    void permissionsAndCapabilities();
    void requestHostPermissionsAnswersLate();
    void lockScreenAnswersTheLockResult();
    void fullscreenToggles();

    void vaultRules_data();
    void vaultRules();
    void vaultStoreFailures();
    void storeTimeOutGivesTheOperationsFailure_data();
    void storeTimeOutGivesTheOperationsFailure();
    void deviceKeys();
    void deviceKeyFailures();
};

// Pairs of rows differ in one point only, usually the argument, so that they show which check
// comes first. Methods that take no arguments must ignore a map, a list, a text or a number, while
// methods that need a map answer INVALID_PACKET without one.
void TestHostDispatch::dispatchTable_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("arguments");
    QTest::addColumn<QString>("expect");  // "value", "null", "notimpl" or an error code
    // An invalid QVariant stands for a call without arguments. It is a different case from the
    // empty map below: primaryDisplay refuses the first and answers the second.
    const QVariant none;
    const QVariant empty = QVariantMap{};
    const QVariant list = QVariantList{1};
    QTest::newRow("permissions") << "permissions" << none << "value";
    QTest::newRow("permissions ignores a map") << "permissions" << empty << "value";
    QTest::newRow("permissions ignores a list") << "permissions" << list << "value";
    QTest::newRow("selfTestForeground without window") << "selfTestForeground" << none << "value";
    QTest::newRow("selfTestResume") << "selfTestResume" << none << "null";
    QTest::newRow("requestHostPermissions") << "requestHostPermissions" << none << "value";
    QTest::newRow("lockScreen") << "lockScreen" << QVariant("x") << "value";
    QTest::newRow("foregroundTarget") << "foregroundTarget" << none << "value";
    QTest::newRow("sessionCapabilities") << "sessionCapabilities" << none << "value";
    QTest::newRow("sessionFocus while disarmed") << "sessionFocus" << empty << "null";
    QTest::newRow("release with a map") << "release" << empty << "null";
    QTest::newRow("releaseInput with a number") << "releaseInput" << QVariant(qint64(3)) << "null";
    QTest::newRow("primaryDisplay without map") << "primaryDisplay" << none << "INVALID_PACKET";
    QTest::newRow("primaryDisplay with a list") << "primaryDisplay" << list << "INVALID_PACKET";
    QTest::newRow("primaryDisplay") << "primaryDisplay" << empty << "value";
    // The argument is checked before the method is found to be unimplemented: without a map the
    // answer is INVALID_PACKET, and only with one does it become "notimpl". The shell.show pair
    // below shows the same order.
    QTest::newRow("sessionClipboardCancel bare")
        << "sessionClipboardCancel" << none << "INVALID_PACKET";
    QTest::newRow("sessionClipboardCancel map") << "sessionClipboardCancel" << empty << "notimpl";
    QTest::newRow("shell.show bare") << "shell.show" << none << "INVALID_PACKET";
    QTest::newRow("shell.show map") << "shell.show" << empty << "notimpl";
    // Reading the clipboard while disarmed gives an empty answer and no error, unlike input, which
    // fails with CONTROL_DISABLED in the last row.
    QTest::newRow("sessionClipboardRead while disarmed")
        << "sessionClipboardRead" << empty << "null";
    QTest::newRow("unknown") << "teleport" << empty << "notimpl";
    QTest::newRow("openHostPermissionSettings") << "openHostPermissionSettings" << empty << "value";
    // The host. and vault. names have their own checks and error codes: an empty map passes as a
    // map, and then the missing id or key is reported.
    QTest::newRow("host. without id") << "host.publicKey" << empty << "HOST_KEY";
    QTest::newRow("vault. without key") << "vault.read" << empty << "INVALID_KEY";
    // A valid key gets as far as the unknown operation name and yields "notimpl". The next row
    // sends the same name without a key and gets INVALID_KEY, so the key is checked before the
    // name.
    QTest::newRow("unknown vault. name")
        << "vault.list" << QVariant(QVariantMap{{"key", "k"}}) << "notimpl";
    QTest::newRow("unknown vault. name, bad key") << "vault.list" << empty << "INVALID_KEY";
    QTest::newRow("displayIdentity of letters")
        << "displayIdentity" << QVariant(QVariantMap{{"sourceId", "ab"}}) << "null";
    QTest::newRow("fullscreen without window") << "fullscreen" << empty << "null";
    // A text is no boolean, so the call succeeds with an empty answer but does not arm. The
    // control check at the end of the test would catch it if "yes" were taken as true.
    QTest::newRow("authorize with a text")
        << "authorize" << QVariant(QVariantMap{{"enabled", "yes"}}) << "null";
    QTest::newRow("input while disarmed")
        << "input" << QVariant(key("KeyA", true)) << "CONTROL_DISABLED";
}

// Runs one call on a fresh bridge and sorts the outcome into four kinds. "value" and "null" are
// both successes and differ only in whether the returned QVariant is valid; any expectation other
// than the three words is compared as an error code.
void TestHostDispatch::dispatchTable() {
    QFETCH(QString, method);
    QFETCH(QVariant, arguments);
    QFETCH(QString, expect);
    HostHarness h;
    const HostAnswer a = h.call(method, arguments);
    QVERIFY(a.answered);
    // Counts the answers as well as checking that one came, because a handler that answers twice
    // would otherwise pass unnoticed.
    QCOMPARE(a.answers, 1);
    if (expect == "value") {
        QVERIFY(a.isValue());
        QVERIFY(a.response.value.isValid());
    } else if (expect == "null") {
        QVERIFY(a.isValue());
        QVERIFY(!a.response.value.isValid());
    } else if (expect == "notimpl") {
        QVERIFY(a.isNotImplemented());
    } else {
        QCOMPARE(a.response.code, expect);
        QVERIFY(!a.response.details.isValid());
    }
    // No call of the table changes control or posts anything by itself.
    QVERIFY(!h.host->control().armed);
    QVERIFY(h.sim.input->events.isEmpty());
}

// The rows mix a plain method, one that uses the store, an unknown name and an input event. All
// must give CLOSED, so being closed takes priority over "notimpl" for the unknown name.
void TestHostDispatch::callsAfterTearDownAreClosed_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("arguments");
    QTest::newRow("permissions") << "permissions" << QVariant();
    QTest::newRow("vault.read") << "vault.read" << QVariant(QVariantMap{{"key", "k"}});
    QTest::newRow("unknown") << "teleport" << QVariant();
    QTest::newRow("input") << "input" << QVariant(key("KeyA", true));
}

// Holds Shift and a mouse button, destroys the bridge and checks two things: the tear-down let go
// of both, and a later call is still answered, once, with CLOSED.
void TestHostDispatch::callsAfterTearDownAreClosed() {
    QFETCH(QString, method);
    QFETCH(QVariant, arguments);
    // The input log outlives the bridge, so the tear-down's release can be seen.
    auto log = std::make_shared<QStringList>();
    // The input is swapped before the platform moves into the harness, so the bridge uses the
    // logging one from the start. From then on the test reads the log and not the simulated input.
    auto sim = platform::sim::createSimPlatform();
    sim.platform->input = std::make_unique<LoggingInput>(log);
    HostHarness h(std::move(sim.platform));
    arm(h);
    QVERIFY(h.call("input", key("ShiftLeft", true)).isValue());
    QVERIFY(h.call("input", pointer(0.5, 0.5, "down")).isValue());
    h.host.reset();
    // The first two entries are the presses, "key 56 down" and "mouse other 0", and mid(2) skips
    // them. What is left must be exactly the releases, with the key before the button.
    QCOMPARE(log->mid(2), (QStringList{"key 56 up", "mouse up 0"}));
    const HostAnswer a = h.call(method, arguments);
    QCOMPARE(a.answers, 1);
    QCOMPARE(a.response.code, QString("CLOSED"));
    QCOMPARE(a.response.message, QString("Host closed"));
}

// Covers a call that is already inside the store when the bridge goes away. With hang set the
// store never answers, so the one answer must come from the tear-down.
void TestHostDispatch::pendingCallIsClosedByTearDown() {
    HostHarness h;
    h.sim.keychain->hang = true;
    auto answer = h.send("vault.read", QVariantMap{{"key", "token"}});
    // Wait until the call reached the store, which keeps it.
    QTRY_COMPARE(h.sim.keychain->calls, 1);
    // Without this check the test could pass on a call that had finished before the tear-down and
    // so prove nothing about pending ones.
    QVERIFY(!answer->answered);
    h.host.reset();
    QTRY_VERIFY(answer->answered);
    // A few more rounds of the event loop give a late second answer time to arrive, so that the
    // count of one below means something.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(answer->answers, 1);
    QCOMPARE(answer->response.code, QString("CLOSED"));
}

// The arguments are CBOR values because a QVariantMap can only have text keys and could not
// express these cases.
void TestHostDispatch::mapsWithOtherKeysMeetTheMethodsRule_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QCborValue>("argument");
    QTest::addColumn<QString>("outcome");
    const QCborValue numberKeys = QCborMap{{1, 2}};
    // The sourceId in this map is valid, so when selectDisplay refuses it, the number key 7 must
    // be the cause and not a missing source.
    const QCborValue mixedKeys =
        QCborMap{{QStringLiteral("sourceId"), QStringLiteral("1")}, {7, 8}};
    // Argument-less methods ignore whatever they are sent.
    QTest::newRow("permissions") << "permissions" << numberKeys << "value";
    QTest::newRow("release") << "release" << mixedKeys << "value";
    QTest::newRow("sessionCapabilities") << "sessionCapabilities" << numberKeys << "value";
    // Map methods refuse a map whose keys are not all texts as they refuse a list.
    QTest::newRow("primaryDisplay") << "primaryDisplay" << numberKeys << "INVALID_PACKET";
    QTest::newRow("selectDisplay") << "selectDisplay" << mixedKeys << "INVALID_PACKET";
    QTest::newRow("vault.read") << "vault.read" << numberKeys << "INVALID_PACKET";
    QTest::newRow("input") << "input" << mixedKeys << "INVALID_PACKET";
    // Deeper down, such a map is a value of another type: the key counts as missing.
    QTest::newRow("nested") << "displayIdentity"
                            << QCborValue(QCborMap{{QStringLiteral("sourceId"), numberKeys}})
                            << "nothing";
    // What the codec cannot carry at all is still no call.
    QTest::newRow("tagged") << "permissions"
                            << QCborValue(QCborKnownTags::DateTimeString,
                                          QStringLiteral("2020-01-01"))
                            << "INVALID_MESSAGE";
}

// Encodes the method name and argument as a CBOR array and sends the bytes from the app's end of
// the link, below the level of h.call. The reply is decoded by hand and compared with the expected
// outcome.
void TestHostDispatch::mapsWithOtherKeysMeetTheMethodsRule() {
    QFETCH(QString, method);
    QFETCH(QCborValue, argument);
    QFETCH(QString, outcome);
    HostHarness h;
    const QByteArray bytes = QCborValue(QCborArray{method, argument}).toCbor();
    // Stays empty if the callback runs without bytes. The two checks after the wait therefore tell
    // three cases apart: no callback, a callback without an answer, and a decoded reply.
    std::optional<MethodEnvelope> reply;
    bool answered = false;
    h.link.appEnd()->send(QString::fromLatin1(native::kHostChannel), bytes,
                          [&](std::optional<QByteArray> answer) {
                              answered = true;
                              if (answer)
                                  reply = StandardMethodCodec::decodeEnvelope(*answer);
                          });
    QTRY_VERIFY(answered);
    QVERIFY(reply);
    // "value" asks only for success, since release answers with an empty value. "nothing" below is
    // stricter and also requires that the value is invalid.
    if (outcome == "value") {
        QVERIFY(reply->ok);
        return;
    }
    if (outcome == "nothing") {
        QVERIFY(reply->ok);
        QVERIFY(!reply->value.isValid());
        return;
    }
    // Any other outcome is an error code. The message is compared for INVALID_PACKET alone, as the
    // INVALID_MESSAGE row fixes no wording.
    QVERIFY(!reply->ok);
    QCOMPARE(reply->code, outcome);
    if (outcome == "INVALID_PACKET")
        QCOMPARE(reply->message, QString("Expected an object"));
}

void TestHostDispatch::keyTableHasTheKeys() {
    // The code 0 is a real key, KeyA, as modifierFlags shows. A value() lookup also gives 0 for an
    // unknown name, so a missing key has to be recognised with contains(), as is done further
    // down.
    const auto table = native::buildKeyTable();
    QCOMPARE(table.size(), 81);
    QCOMPARE(table.value("Backspace"), quint16(51));
    QCOMPARE(table.value("Delete"), quint16(117));
    QCOMPARE(table.value("Enter"), quint16(36));
    QCOMPARE(table.value("Backquote"), quint16(50));
    QCOMPARE(table.value("MetaRight"), quint16(54));
    QCOMPARE(table.value("AltRight"), quint16(61));
    // These names are left out of the table on purpose as far as this test goes: adding one fails
    // here, and for CapsLock in inputRejected too. The expected size of 81 has to change with any
    // added or removed key.
    QVERIFY(!table.contains("CapsLock"));
    QVERIFY(!table.contains("Insert"));
    QVERIFY(!table.contains("F13"));
    // The loop runs over the codes and not the names. A set of 81 codes from 81 entries proves
    // that they are all different; a copied code would make the set smaller.
    QSet<quint16> codes;
    for (quint16 c : table)
        codes.insert(c);
    QCOMPARE(codes.size(), 81);  // no two names share a key
}

void TestHostDispatch::shellCallsReleaseFirst_data() {
    QTest::addColumn<QString>("method");
    QTest::newRow("Stop in the status menu") << "shell.stop";
    QTest::newRow("emergency key") << "shell.panic";
}

// Presses a button, triggers the shell call on the host side and records the state at the moment
// the app's end receives it. Looking only after the call would not show whether the release came
// before the message.
void TestHostDispatch::shellCallsReleaseFirst() {
    QFETCH(QString, method);
    HostHarness h;
    // App's end hears the call; at that moment nothing may be held any more.
    QStringList heard;
    // The starting values are ones the checks at the end refuse, so they can pass only if the
    // handler really ran and stored what it saw.
    int eventsWhenHeard = -1;
    bool armedWhenHeard = true;
    h.channel.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        heard << call.method;
        eventsWhenHeard = int(h.sim.input->events.size());
        armedWhenHeard = h.host->control().armed;
        QVERIFY(!call.arguments.isValid());
        result.success();
    });
    arm(h);
    QVERIFY(h.call("input", pointer(0.5, 0.5, "down")).isValue());
    // One event so far, the press. The release adds the second, which is why the handler must see
    // exactly two.
    QCOMPARE(h.sim.input->events.size(), 1);
    if (method == "shell.stop")
        h.host->stopFromShell();
    else
        h.host->panicFromShell();
    QTRY_COMPARE(heard, QStringList{method});
    QCOMPARE(eventsWhenHeard, 2);  // the button went up first
    QCOMPARE(h.sim.input->events.last().mouse, MouseEvent::Up);
    QVERIFY(!armedWhenHeard);
}

// Walks through the three ways of letting go in turn. releaseInput keeps control, release ends it,
// and authorize with anything but a true boolean ends it as well. Each part builds on the state
// left by the part before.
void TestHostDispatch::controlState() {
    HostHarness h;
    arm(h);
    QVERIFY(h.host->control().armed);
    QVERIFY(h.call("input", key("ControlLeft", true)).isValue());
    QVERIFY(h.call("input", pointer(0.5, 0.5, "down")).isValue());

    // releaseInput lets go and keeps control.
    QVERIFY(h.call("releaseInput").isValue());
    QVERIFY(h.host->control().armed);
    QVERIFY(h.host->control().pressed.isEmpty());
    QVERIFY(h.host->control().buttons.isEmpty());
    QCOMPARE(h.host->control().flags, quint64(0));
    // No new authorize is sent before this key, so its success proves that control really survived
    // releaseInput.
    QVERIFY(h.call("input", key("KeyA", true)).isValue());

    // release lets go and ends control.
    QVERIFY(h.call("release").isValue());
    QVERIFY(!h.host->control().armed);
    // Even a key going up is refused once control has ended. Nothing stays stuck through this,
    // because release has already lifted the held KeyA.
    QVERIFY(h.call("input", key("KeyA", false)).isError("CONTROL_DISABLED"));

    // authorize false disarms; a text for "enabled" counts as false.
    arm(h);
    QVERIFY(h.call("authorize", QVariantMap{{"enabled", "true"}}).isValue());
    QVERIFY(!h.host->control().armed);
}

// Permission is looked at twice: when control is authorized and again when input arrives. The
// second check matters because the user can withdraw the permission while control is on.
void TestHostDispatch::authorizeWithoutTrustStaysDisarmed() {
    HostHarness h;
    h.sim.permissions->trusted = false;
    const HostAnswer a = h.call("authorize", QVariantMap{{"enabled", true}});
    QVERIFY(a.isError("PERMISSION_REQUIRED"));
    QCOMPARE(a.response.message, QString("Accessibility permission is required"));
    QVERIFY(!h.host->control().armed);
    QVERIFY(h.call("input", key("KeyA", true)).isError("CONTROL_DISABLED"));

    // Trust withdrawn while armed: input stops at once.
    h.sim.permissions->trusted = true;
    arm(h);
    h.sim.permissions->trusted = false;
    const HostAnswer b = h.call("input", key("KeyA", true));
    // The refusal is the one for disabled control and not PERMISSION_REQUIRED, which only
    // authorize gives. The list of events must still be empty, so nothing was posted before the
    // check.
    QVERIFY(b.isError("CONTROL_DISABLED"));
    QCOMPARE(b.response.message, QString("Host control is disabled"));
    QVERIFY(h.sim.input->events.isEmpty());
}

// Choosing a display lets go and disarms whether or not the choice is accepted. Input approved for
// one display therefore never carries over to another without a new authorize.
void TestHostDispatch::selectDisplayAlwaysReleases() {
    HostHarness h;
    platform::DisplayInfo second = platform::sim::SimDisplays::standard();
    second.id = 7;
    // Sits directly to the right of the standard display, whose width is 1920, so a wrong offset
    // in the pointer mapping shows up in the x value.
    second.bounds = QRectF(1920, 0, 1280, 1024);
    h.sim.displays->all.append(second);
    arm(h);
    QVERIFY(h.call("input", pointer(0, 0, "down", qint64(1))).isValue());

    // Refused: released and disarmed, display unchanged.
    QCOMPARE(h.call("selectDisplay", QVariantMap{{"sourceId", "99"}}).response.value,
             QVariant(false));
    QVERIFY(!h.host->control().armed);
    QVERIFY(h.host->control().buttons.isEmpty());
    // The refused id 99 must not replace the approved display, which is still 1 from the start.
    QCOMPARE(h.host->control().display, quint32(1));
    QCOMPARE(h.sim.input->events.last().mouse, MouseEvent::Up);
    QCOMPARE(h.sim.input->events.last().button, 1);

    // No source at all is refused the same way.
    QCOMPARE(h.call("selectDisplay", QVariantMap{{"sourceId", QVariant()}}).response.value,
             QVariant(false));

    // Accepted: the new display is approved, control stays off until authorized again.
    arm(h);
    QCOMPARE(h.call("selectDisplay", QVariantMap{{"sourceId", "7"}}).response.value,
             QVariant(true));
    QCOMPARE(h.host->control().display, quint32(7));
    // The new display is already approved at this point, but the pointer is refused until arm is
    // called again.
    QVERIFY(h.call("input", pointer(0, 0, "move")).isError("CONTROL_DISABLED"));
    arm(h);
    QVERIFY(h.call("input", pointer(0.5, 0.5, "move")).isValue());
    // The fraction is scaled by the display's size and moved by its origin: 1920 + 0.5 * 1280 =
    // 2560 and 0 + 0.5 * 1024 = 512. Without the origin x would be 640, on the first display.
    QCOMPARE(h.sim.input->events.last().point, QPointF(2560, 512));

    // An inactive display is refused.
    h.sim.displays->all[1].active = false;
    QCOMPARE(h.call("selectDisplay", QVariantMap{{"sourceId", "7"}}).response.value,
             QVariant(false));
}

void TestHostDispatch::inputRejected_data() {
    QTest::addColumn<QVariantMap>("event");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("x above 1") << pointer(1.0001, 0.5, "move");
    QTest::newRow("y NaN") << pointer(0.5, nan, "move");
    QTest::newRow("x infinite") << pointer(inf, 0.5, "move");
    QTest::newRow("x negative") << pointer(-0.1, 0.5, "move");
    QTest::newRow("x as text") << pointer("0.5", 0.5, "move");
    QTest::newRow("y missing") << QVariantMap{{"action", "pointer"}, {"x", 0.5}, {"phase", "move"}};
    QTest::newRow("phase drag") << pointer(0.5, 0.5, "drag");
    // Button numbers 0, 1 and 2 are accepted in other tests, so 3 and -1 are the nearest numbers
    // outside the range.
    QTest::newRow("button 3") << pointer(0.5, 0.5, "down", qint64(3));
    QTest::newRow("button -1") << pointer(0.5, 0.5, "down", qint64(-1));
    QTest::newRow("CapsLock") << key("CapsLock", true);
    QTest::newRow("keypad") << key("Numpad1", true);
    // The down state must be a real boolean. A button sent as text is treated differently:
    // inputPosted shows that it counts as button 0.
    QTest::newRow("key down as text") << key("KeyA", "true");
    QTest::newRow("key down missing") << QVariantMap{{"action", "key"}, {"key", "KeyA"}};
    QTest::newRow("chord") << QVariantMap{{"action", "chord"},
                                          {"keys", QVariantList{"ControlLeft", "KeyC"}}};
    QTest::newRow("no action") << QVariantMap{{"key", "KeyA"}, {"down", true}};
    QTest::newRow("action as number") << QVariantMap{{"action", qint64(1)}};
    QTest::newRow("empty text") << text("");
    QTest::newRow("513 units") << text(QString(513, 'a'));
    // Text must not contain control characters. The rows cover some below the space, U+007F and
    // U+0085, so a check against the space alone would not be enough.
    QTest::newRow("tab") << text("a\tb");
    QTest::newRow("newline") << text("a\nb");
    QTest::newRow("U+0085") << text(QString("a") + QChar(0x85));
    QTest::newRow("U+007F") << text(QString("a") + QChar(0x7f));
    QTest::newRow("text as number") << QVariantMap{{"action", "text"}, {"text", qint64(5)}};
    // The range has to be tested before the fraction is dropped. Cut down first, 1200.5 would
    // become 1200 and pass.
    QTest::newRow("delta 1200.5") << scroll(1200.5);
    QTest::newRow("delta NaN") << scroll(nan);
    QTest::newRow("delta missing") << QVariantMap{{"action", "scroll"}};
    QTest::newRow("deltaX as text") << scroll(10, "1");
    QTest::newRow("deltaX -1201") << scroll(10, -1201);
}

// A refused event must leave no trace: nothing posted, nothing recorded as held. Control stays
// armed, so one bad event does not end the session.
void TestHostDispatch::inputRejected() {
    QFETCH(QVariantMap, event);
    HostHarness h;
    arm(h);
    const HostAnswer a = h.call("input", event);
    QVERIFY(a.isError("INPUT_REJECTED"));
    QCOMPARE(a.response.message, QString("Invalid or unsupported input"));
    QVERIFY(h.sim.input->events.isEmpty());
    QVERIFY(h.host->control().pressed.isEmpty());
    QVERIFY(h.host->control().buttons.isEmpty());
    QVERIFY(h.host->control().armed);
}

// Each row leads to exactly one simulated event. What the expect column holds depends on the kind:
// a point for the mouse, a pair of wheel values for a scroll, the number of code points for text
// and the key code for a key.
void TestHostDispatch::inputPosted_data() {
    QTest::addColumn<QVariantMap>("event");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariant>("expect");  // point, wheel pair or scalar count
    // On the 1920 by 1080 display a fraction of 1 ends 0.01 short of the far edge. A point at x =
    // 1920 would already belong to a display placed to the right, as in
    // selectDisplayAlwaysReleases.
    QTest::newRow("far corner") << pointer(1, 1, "move") << int(SimInputEvent::Kind::Mouse)
                                << QVariant(QPointF(1919.99, 1079.99));
    // Whole numbers arrive as integers and not as doubles, and both must be accepted as
    // coordinates.
    QTest::newRow("origin") << pointer(qint64(0), qint64(0), "move")
                            << int(SimInputEvent::Kind::Mouse) << QVariant(QPointF(0, 0));
    // A button of the wrong type falls back to button 0 and is not refused. The point is 0.5 *
    // 1920 = 960 and 0.25 * 1080 = 270.
    QTest::newRow("centre, button as text")
        << pointer(0.5, 0.25, "down", "right") << int(SimInputEvent::Kind::Mouse)
        << QVariant(QPointF(960, 270));
    // The sign is turned round on the way to the wheel, so 1200 becomes -1200. The invalid second
    // entry means that the horizontal wheel value must be absent.
    QTest::newRow("delta 1200") << scroll(1200) << int(SimInputEvent::Kind::Scroll)
                                << QVariant(QVariantList{-1200, QVariant()});
    // The fraction is cut off towards zero and the sign turned: 3.7 gives -3, where rounding would
    // give -4.
    QTest::newRow("delta 3.7") << scroll(3.7) << int(SimInputEvent::Kind::Scroll)
                               << QVariant(QVariantList{-3, QVariant()});
    // The horizontal part follows the same rule: -2.9 is cut to -2 and becomes 2. Rounding down or
    // to the nearest number would both give 3.
    QTest::newRow("deltaX -2.9") << scroll(-4, -2.9) << int(SimInputEvent::Kind::Scroll)
                                 << QVariant(QVariantList{4, 2});
    QTest::newRow("512 units") << text(QString(512, 'x')) << int(SimInputEvent::Kind::Text)
                               << QVariant(512);
    // These four bytes of UTF-8 are one code point that takes two UTF-16 units in a QString. The
    // expected count of 1 shows that the pair is joined before it is typed.
    QTest::newRow("outside the BMP") << text(QString::fromUtf8("\xF0\x9D\x84\x9E"))
                                     << int(SimInputEvent::Kind::Text) << QVariant(1);
    // The letter and its accent stay two code points; the text is not composed into one character
    // before it is typed.
    QTest::newRow("combining accent")
        << text(QString("e") + QChar(0x301)) << int(SimInputEvent::Kind::Text) << QVariant(2);
    // Extra keys in the event map must not cause a refusal. The 0 expected in this row is the key
    // code of KeyA.
    QVariantMap tagged = key("KeyA", true);
    tagged.insert("holdId", "h-1");
    tagged.insert("actionTag", qint64(4));
    QTest::newRow("bookkeeping keys ignored")
        << tagged << int(SimInputEvent::Kind::Key) << QVariant(0);
}

// Sends one accepted event and checks the single simulated event it produces, using the part of
// the record that fits its kind.
void TestHostDispatch::inputPosted() {
    QFETCH(QVariantMap, event);
    QFETCH(int, kind);
    QFETCH(QVariant, expect);
    HostHarness h;
    arm(h);
    QVERIFY(h.call("input", event).isValue());
    QCOMPARE(h.sim.input->events.size(), 1);
    const SimInputEvent e = h.sim.input->events.first();
    QCOMPARE(int(e.kind), kind);
    switch (e.kind) {
        case SimInputEvent::Kind::Mouse:
            QCOMPARE(e.point, expect.toPointF());
            QCOMPARE(e.button, 0);
            break;
        case SimInputEvent::Kind::Scroll: {
            const QVariantList w = expect.toList();
            QCOMPARE(e.wheel1, w[0].toInt());
            // Whether the horizontal value is present is compared on its own, so a wheel value of
            // 0 sent in place of no value would fail.
            QCOMPARE(e.wheel2.has_value(), w[1].isValid());
            if (e.wheel2)
                QCOMPARE(*e.wheel2, w[1].toInt());
            break;
        }
        case SimInputEvent::Kind::Text:
            QCOMPARE(int(e.text.size()), expect.toInt());
            // Typed text must carry no modifier flags.
            QCOMPARE(e.flags, quint64(0));
            break;
        case SimInputEvent::Kind::Key:
            QCOMPARE(e.virtualKey, quint16(expect.toInt()));
            break;
    }
}

// Follows one growing state: each step relies on the keys the earlier steps left down. Modifiers
// change the flags, ordinary keys only carry them, and both kinds are kept in the pressed set.
void TestHostDispatch::modifierFlags() {
    HostHarness h;
    arm(h);
    auto& ev = h.sim.input->events;
    QVERIFY(h.call("input", key("ShiftLeft", true)).isValue());
    QCOMPARE(ev.last().virtualKey, quint16(56));
    QVERIFY(ev.last().modifier);
    QCOMPARE(ev.last().flags, quint64(0x20002));
    QVERIFY(h.call("input", key("KeyA", true)).isValue());
    QCOMPARE(ev.last().virtualKey, quint16(0));
    QVERIFY(!ev.last().modifier);
    QCOMPARE(ev.last().flags, quint64(0x20002));
    // Text typed meanwhile leaves the held state alone.
    QVERIFY(h.call("input", text("hi")).isValue());
    QCOMPARE(h.host->control().flags, quint64(0x20002));
    // KeyA has code 0, so the set contains a real entry of 0. Code that treats 0 as "no key" would
    // lose it.
    QCOMPARE(h.host->control().pressed, (QSet<quint16>{56, 0}));
    // A click carries the held modifier.
    QVERIFY(h.call("input", pointer(0.1, 0.1, "down")).isValue());
    QCOMPARE(ev.last().flags, quint64(0x20002));
    // Both Shift keys, one let go: the other's flags stay.
    QVERIFY(h.call("input", key("ShiftRight", true)).isValue());
    // The value splits into a shared Shift part, 0x20000, and one bit per side: 0x2 for the left
    // key and 0x4 for the right. Letting go of the left takes away only 0x2 and leaves 0x20004,
    // since the shared part must stay while either key is held.
    QCOMPARE(ev.last().flags, quint64(0x20006));
    QVERIFY(h.call("input", key("ShiftLeft", false)).isValue());
    QCOMPARE(ev.last().flags, quint64(0x20004));
    QCOMPARE(h.host->control().flags, quint64(0x20004));

    // A key whose event cannot be created changes nothing.
    h.sim.input->failingKeys.insert(59);
    // The state may change only after the event was posted. Recorded earlier, ControlLeft would
    // count as held although it never went down, and later events would carry its flag.
    QVERIFY(h.call("input", key("ControlLeft", true)).isError("INPUT_REJECTED"));
    QCOMPARE(h.host->control().flags, quint64(0x20004));
    QVERIFY(!h.host->control().pressed.contains(59));
}

// Held modifiers are lifted around typed text, which would otherwise act like a shortcut. Expected
// entries read as key code, direction and the flags in hexadecimal after that step. With all four
// held the flags are 1e002b; lifting Super takes away 100008 and leaves e0023, Alt takes 80020 and
// leaves 60003, Shift takes 20002 and leaves 40001, and Control leaves 0. The presses after the
// text add the same parts again in the opposite order.
void TestHostDispatch::textLiftsHeldModifiers_data() {
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("Control") << QStringList{"ControlLeft"}
                             << QStringList{"59 up 0", "text ac", "59 down 40001"};
    QTest::newRow("Alt") << QStringList{"AltLeft"}
                         << QStringList{"58 up 0", "text ac", "58 down 80020"};
    QTest::newRow("Super") << QStringList{"MetaLeft"}
                           << QStringList{"55 up 0", "text ac", "55 down 100008"};
    // Pressed in any order, they are lifted in reverse of the modifier order and come back in it.
    QTest::newRow("all four") << QStringList{"MetaLeft", "ShiftLeft", "ControlLeft", "AltLeft"}
                              << QStringList{"55 up e0023",   "58 up 60003",   "56 up 40001",
                                             "59 up 0",       "text ac",       "59 down 40001",
                                             "56 down 60003", "58 down e0023", "55 down 1e002b"};
    // An ordinary key held meanwhile stays down.
    QTest::newRow("with a letter")
        << QStringList{"ControlLeft", "KeyX"} << QStringList{"59 up 0", "text ac", "59 down 40001"};
}

// Turns the posted events into short texts so that order, direction and flags are compared in one
// go, and a failure shows the first step that differs.
void TestHostDispatch::textLiftsHeldModifiers() {
    QFETCH(QStringList, held);
    QFETCH(QStringList, expected);
    HostHarness h;
    arm(h);
    for (const QString& k : std::as_const(held))
        QVERIFY(h.call("input", key(k, true)).isValue());
    // Taken before the text is sent. The lifting is temporary, so the pressed set and the flags
    // must be the same afterwards as if no modifier had been touched.
    const QSet<quint16> pressed = h.host->control().pressed;
    const quint64 flags = h.host->control().flags;
    auto& ev = h.sim.input->events;
    // Drops the events from pressing the held keys, so that only what the text call itself posts
    // is compared.
    ev.clear();
    QVERIFY(h.call("input", text("ac")).isValue());
    QStringList seen;
    for (const SimInputEvent& e : std::as_const(ev)) {
        if (e.kind == SimInputEvent::Kind::Text)
            seen << "text " + QString::fromUcs4(e.text.data(), qsizetype(e.text.size()));
        else
            seen << QString("%1 %2 %3")
                        .arg(e.virtualKey)
                        .arg(e.down ? "down" : "up")
                        .arg(e.flags, 0, 16);
    }
    QCOMPARE(seen, expected);
    QCOMPARE(h.host->control().pressed, pressed);
    QCOMPARE(h.host->control().flags, flags);
}

// A move becomes a drag when a button is held, and the left button wins if both are down. The
// steps build on one another: button 1 goes down, then button 0, then button 0 goes up again.
void TestHostDispatch::dragFollowsHeldButton() {
    HostHarness h;
    arm(h);
    auto& ev = h.sim.input->events;
    QVERIFY(h.call("input", pointer(0.1, 0.1, "move")).isValue());
    QCOMPARE(ev.last().mouse, MouseEvent::Moved);
    QVERIFY(h.call("input", pointer(0.1, 0.1, "down", qint64(1))).isValue());
    QCOMPARE(ev.last().mouse, MouseEvent::Down);
    // No button is given, so this presses button 0. From here both 0 and 1 are held.
    QVERIFY(h.call("input", pointer(0.2, 0.2, "down")).isValue());
    // The held set decides the drag, the event's button rides along.
    QVERIFY(h.call("input", pointer(0.3, 0.3, "move", qint64(1))).isValue());
    QCOMPARE(ev.last().mouse, MouseEvent::LeftDragged);
    QCOMPARE(ev.last().button, 1);
    QVERIFY(h.call("input", pointer(0.3, 0.3, "up")).isValue());
    QVERIFY(h.call("input", pointer(0.4, 0.4, "move")).isValue());
    // Button 0 was let go and button 1 is still held, so the same kind of move now counts as a
    // right drag, although the event names no button.
    QCOMPARE(ev.last().mouse, MouseEvent::RightDragged);
    // An up for a button not held is still posted.
    QVERIFY(h.call("input", pointer(0.4, 0.4, "up", qint64(2))).isValue());
    QCOMPARE(ev.last().mouse, MouseEvent::Up);
    QCOMPARE(ev.last().button, 2);
}

// Checks the order and the content of the releases. An ordinary key lifted after its modifier
// would still be down for a moment without it, so KeyC has to come before ControlLeft.
void TestHostDispatch::releaseLiftsEverything() {
    HostHarness h;
    arm(h);
    QVERIFY(h.call("input", key("ControlLeft", true)).isValue());
    QVERIFY(h.call("input", key("KeyC", true)).isValue());
    QVERIFY(h.call("input", pointer(0.5, 0.5, "down", qint64(2))).isValue());
    h.sim.input->events.clear();
    // Moves the simulated pointer away from where the button was pressed. The button must go up at
    // the present location, not at the old one or at the centre of the display.
    h.sim.input->pointer = QPointF(42, 24);
    QVERIFY(h.call("release").isValue());
    const auto& ev = h.sim.input->events;
    QCOMPARE(ev.size(), 3);
    // The ordinary key goes up before its modifier.
    QCOMPARE(ev[0].virtualKey, quint16(8));
    QVERIFY(!ev[0].down);
    QCOMPARE(ev[1].virtualKey, quint16(59));
    QVERIFY(!ev[1].down);
    // The flags on the modifier's own release already leave it out, and the button that follows
    // carries none either.
    QCOMPARE(ev[1].flags, quint64(0));
    QCOMPARE(ev[2].mouse, MouseEvent::Up);
    QCOMPARE(ev[2].button, 2);
    QCOMPARE(ev[2].point, QPointF(42, 24));
    QCOMPARE(ev[2].flags, quint64(0));

    // Without a pointer location the buttons go up at the origin.
    arm(h);
    QVERIFY(h.call("input", pointer(0.5, 0.5, "down")).isValue());
    h.sim.input->pointer.reset();
    // Calls the bridge directly instead of going through the channel. The effect must be the same,
    // including the end of control.
    h.host->release();
    QCOMPARE(h.sim.input->events.last().point, QPointF(0, 0));
    QVERIFY(!h.host->control().armed);
}

// The guard is asked for by each event and concerns keys and text, whose target is decided by the
// keyboard focus. It compares the centre of the focused window with the approved display.
void TestHostDispatch::guardedKeysNeedFocusOnApprovedDisplay() {
    HostHarness h;
    arm(h);
    // The centre is at x = 2000 + 400 = 2400, while the display ends at 1920.
    h.sim.focus->frame = QRectF(2000, 100, 800, 600);  // centre beyond the approved display
    QVariantMap guarded = key("KeyA", true);
    guarded.insert("guardForeground", true);
    const HostAnswer a = h.call("input", guarded);
    QVERIFY(a.isError("UNSEEN_WINDOW"));
    QCOMPARE(a.response.message, QString("The keyboard focus is not on the shared screen"));
    QVariantMap guardedText = text("secret");
    guardedText.insert("guardForeground", true);
    QVERIFY(h.call("input", guardedText).isError("UNSEEN_WINDOW"));
    QVERIFY(h.sim.input->events.isEmpty());
    QCOMPARE(h.call("foregroundTarget").response.value.toMap(),
             (QVariantMap{{"onApprovedDisplay", false}, {"windowId", qint64(0)}}));

    // A pointer event names its own place on the approved display, so the guard flag does not hold
    // it back even though the focus is elsewhere.
    QVariantMap guardedPointer = pointer(0.5, 0.5, "move");
    guardedPointer.insert("guardForeground", true);
    QVERIFY(h.call("input", guardedPointer).isValue());
    // Unguarded keys are posted wherever the focus is.
    QVERIFY(h.call("input", key("KeyA", true)).isValue());

    // The centre is now (500, 400), inside the display, and the same guarded key goes through.
    h.sim.focus->frame = QRectF(100, 100, 800, 600);
    QVERIFY(h.call("input", guarded).isValue());
    QCOMPARE(h.call("foregroundTarget").response.value.toMap().value("onApprovedDisplay"),
             QVariant(true));
    h.sim.focus->frame.reset();
    // An unknown focus frame counts as not being on the display, so guarded keys are refused when
    // in doubt.
    QVERIFY(h.call("input", guarded).isError("UNSEEN_WINDOW"));
}

// A pointer position is computed from the approved display and cannot be posted once that display
// is inactive. Control itself stays on, so the key afterwards still works.
void TestHostDispatch::pointerRefusedWhenApprovedDisplayIsGone() {
    HostHarness h;
    arm(h);
    h.sim.displays->all[0].active = false;
    QVERIFY(h.call("input", pointer(0.5, 0.5, "move")).isError("INPUT_REJECTED"));
    QVERIFY(h.sim.input->events.isEmpty());
    QVERIFY(h.call("input", key("KeyA", true)).isValue());
}

// An id must be text made of digits, with an optional plus in front. The expected value is a
// qint64 because every 32-bit number is a possible id, which leaves -1 free to mean a refusal.
void TestHostDispatch::displayIdParsing_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<qint64>("expect");  // -1: refused
    QTest::newRow("digits") << QVariant("69733382") << qint64(69733382);
    QTest::newRow("plus") << QVariant("+5") << qint64(5);
    QTest::newRow("leading zeros") << QVariant("0007") << qint64(7);
    // This is the largest unsigned 32-bit number. The next row is one higher and must be refused;
    // cut to 32 bits it would turn into 0.
    QTest::newRow("max") << QVariant("4294967295") << qint64(4294967295LL);
    QTest::newRow("too big") << QVariant("4294967296") << qint64(-1);
    QTest::newRow("empty") << QVariant("") << qint64(-1);
    QTest::newRow("letters") << QVariant("12a") << qint64(-1);
    QTest::newRow("blank") << QVariant(" 12") << qint64(-1);
    QTest::newRow("trailing newline") << QVariant("12\n") << qint64(-1);
    QTest::newRow("minus") << QVariant("-1") << qint64(-1);
    QTest::newRow("only plus") << QVariant("+") << qint64(-1);
    // Even a number that would be a valid id is refused, because only the text form is accepted.
    QTest::newRow("number") << QVariant(qint64(12)) << qint64(-1);
    QTest::newRow("missing") << QVariant() << qint64(-1);
}

void TestHostDispatch::displayIdParsing() {
    QFETCH(QVariant, value);
    QFETCH(qint64, expect);
    const auto id = native::HostDisplays::parseDisplayId(value);
    QCOMPARE(id.has_value(), expect >= 0);
    if (id)
        QCOMPARE(qint64(*id), expect);
}

// The identity joins the display's uuid with its position and size, so moving or resizing a
// display gives it another identity. Changing the text format would change the identity of every
// display as well.
void TestHostDispatch::displayIdentityAndSelection() {
    HostHarness h;
    platform::DisplayInfo left = platform::sim::SimDisplays::standard();
    left.id = 3;
    left.uuid = "A1B2C3D4-0000-4000-8000-00000000000A";
    // Lies to the left of the main display and has a negative origin, which checks that the sign
    // is kept in the text.
    left.bounds = QRectF(-1920, 0, 1920, 1080);
    h.sim.displays->all.append(left);
    QCOMPARE(h.call("displayIdentity", QVariantMap{{"sourceId", "3"}}).response.value,
             QVariant("A1B2C3D4-0000-4000-8000-00000000000A:(-1920.0, 0.0, 1920.0, 1080.0)"));
    QCOMPARE(h.call("displayIdentity", QVariantMap{{"sourceId", "1"}}).response.value,
             QVariant(platform::sim::SimDisplays::standard().uuid + ":(0.0, 0.0, 1920.0, 1080.0)"));
    // Whole numbers keep one decimal, so -2 is written as -2.0, while 900.25 keeps both of its
    // digits. The text must not depend on whether a value happens to be whole.
    QCOMPARE(native::HostDisplays::identityText("U", QRectF(0.5, -2, 1440, 900.25)),
             QString("U:(0.5, -2.0, 1440.0, 900.25)"));
    QCOMPARE(h.call("primaryDisplay", QVariantMap{}).response.value, QVariant("1"));
    // An unplugged display has no identity, and cannot be chosen.
    h.sim.displays->all[1].active = false;
    const HostAnswer gone = h.call("displayIdentity", QVariantMap{{"sourceId", "3"}});
    QVERIFY(gone.isValue());
    QVERIFY(!gone.response.value.isValid());
    // The id is sent as a number here. Display 1 exists, yet the answer is empty, in line with the
    // text-only rule for ids.
    QVERIFY(
        !h.call("displayIdentity", QVariantMap{{"sourceId", qint64(1)}}).response.value.isValid());
}

// Permissions and capabilities are worked out afresh for each call: after the permission is
// withdrawn, the same bridge gives other answers without being rebuilt.
void TestHostDispatch::permissionsAndCapabilities() {
    HostHarness h;
    const QVariantMap p = h.call("permissions").response.value.toMap();
    QCOMPARE(p.value("input"), QVariant(true));
    QCOMPARE(p.value("screen"), QVariant(true));
    QCOMPARE(p.value("reason").toString(), QString::fromLatin1(native::kPermissionReason));
    QVERIFY(!p.contains("armed"));
    QVariantMap caps = h.call("sessionCapabilities").response.value.toMap();
    QCOMPARE(caps.size(), 8);
    QCOMPARE(caps.value("editableFocus"), QVariant(true));
    QCOMPARE(caps.value("clipboardGuardedKeys"), QVariant(true));
    QCOMPARE(caps.value("clipboardRead").toList(), (QVariantList{"text/plain", "image/png"}));
    QCOMPARE(caps.value("clipboardOwner"), QVariant(false));

    h.sim.permissions->trusted = false;
    caps = h.call("sessionCapabilities").response.value.toMap();
    QCOMPARE(caps.value("editableFocus"), QVariant(false));
    QCOMPARE(caps.value("clipboardGuardedKeys"), QVariant(false));
    // Scrolling sideways is reported as supported even without the permission, unlike the two
    // entries above, which depend on it.
    QCOMPARE(caps.value("horizontalScroll"), QVariant(true));
    QCOMPARE(h.call("permissions").response.value.toMap().value("input"), QVariant(false));

    // Only the two known sections reach the system.
    h.sim.permissions->settingsOpen = true;
    QCOMPARE(
        h.call("openHostPermissionSettings", QVariantMap{{"section", "screen"}}).response.value,
        QVariant(true));
    QCOMPARE(
        h.call("openHostPermissionSettings", QVariantMap{{"section", "camera"}}).response.value,
        QVariant(false));
    QCOMPARE(
        h.call("openHostPermissionSettings", QVariantMap{{"section", qint64(1)}}).response.value,
        QVariant(false));
    // The "camera" call and the one with a number were answered false without reaching the system,
    // so the list holds only the one known section that was asked for.
    QCOMPARE(h.sim.permissions->openedSections, QStringList{"screen"});
}

// The answer may come long after the call. First the screen permission is already there and the
// answer is immediate; then the system holds the request back; finally the bridge goes away while
// a request is open.
void TestHostDispatch::requestHostPermissionsAnswersLate() {
    HostHarness h;
    QCOMPARE(h.call("requestHostPermissions").response.value, QVariant(true));
    QCOMPARE(h.sim.permissions->prompts, 1);

    h.sim.permissions->screen = false;
    h.sim.permissions->deferScreenRequests = true;
    auto answer = h.send("requestHostPermissions");
    QTRY_COMPARE(h.sim.permissions->pendingScreenRequests.size(), 1);
    QTest::qWait(20);
    QVERIFY(!answer->answered);
    // Takes the waiting callback out of the list and runs it with a refusal, as the system would
    // once the user has decided. The list is empty again for the next request.
    h.sim.permissions->pendingScreenRequests.takeFirst()(false);
    QTRY_VERIFY(answer->answered);
    QCOMPARE(answer->response.value, QVariant(false));

    // A request the system never answers is closed with the bridge.
    auto waiting = h.send("requestHostPermissions");
    QTRY_COMPARE(h.sim.permissions->pendingScreenRequests.size(), 1);
    h.host.reset();
    QTRY_VERIFY(waiting->answered);
    QCOMPARE(waiting->response.code, QString("CLOSED"));
    h.sim.permissions = nullptr;
}

// A lock that did not work is an ordinary answer of false and not an error, and the second call
// must reach the system again.
void TestHostDispatch::lockScreenAnswersTheLockResult() {
    HostHarness h;
    QCOMPARE(h.call("lockScreen").response.value, QVariant(true));
    h.sim.screenLock->result = false;
    QCOMPARE(h.call("lockScreen").response.value, QVariant(false));
    QCOMPARE(h.sim.screenLock->locks, 2);
}

// The argument sets the state and does not flip it, so sending true twice leaves the window in
// full screen. A text or a missing value counts as false and leaves full screen.
void TestHostDispatch::fullscreenToggles() {
    QWindow window;
    HostHarness h(&window);
    QVERIFY(!(window.windowStates() & Qt::WindowFullScreen));
    QVERIFY(h.call("fullscreen", QVariantMap{{"enabled", true}}).isValue());
    QVERIFY(window.windowStates() & Qt::WindowFullScreen);
    QVERIFY(h.call("fullscreen", QVariantMap{{"enabled", true}}).isValue());
    QVERIFY(window.windowStates() & Qt::WindowFullScreen);
    QVERIFY(h.call("fullscreen", QVariantMap{{"enabled", "no"}}).isValue());
    QVERIFY(!(window.windowStates() & Qt::WindowFullScreen));
    QVERIFY(h.call("fullscreen", QVariantMap{}).isValue());
    QVERIFY(!(window.windowStates() & Qt::WindowFullScreen));
}

// Lengths here are counted in characters as a reader sees them: 512 accented letters take 1024
// units and still pass as a key. A bad key gives INVALID_KEY, whereas a value that is too long,
// missing or of the wrong type gives "notimpl".
void TestHostDispatch::vaultRules_data() {
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expect");                   // "stored", "notimpl" or an error code
    const QString accented = QString("e") + QChar(0x301);  // one character, two units
    QTest::newRow("plain") << QVariant("kelvo.token.https://x") << QVariant("tok") << "stored";
    QTest::newRow("non-ASCII") << QVariant("clé") << QVariant(QString::fromUtf8("سرّ 𝄞"))
                               << "stored";
    // An empty value is stored and must be read back as an empty text, which is not the same as
    // the empty answer for an item that does not exist.
    QTest::newRow("empty value") << QVariant("k") << QVariant("") << "stored";
    QTest::newRow("key of 512") << QVariant(QString(512, 'k')) << QVariant("v") << "stored";
    QTest::newRow("key of 513") << QVariant(QString(513, 'k')) << QVariant("v") << "INVALID_KEY";
    QTest::newRow("512 combined characters")
        << QVariant(accented.repeated(512)) << QVariant("v") << "stored";
    QTest::newRow("empty key") << QVariant("") << QVariant("v") << "INVALID_KEY";
    QTest::newRow("key as number") << QVariant(qint64(1)) << QVariant("v") << "INVALID_KEY";
    QTest::newRow("value of 1024") << QVariant("k") << QVariant(QString(1024, 'v')) << "stored";
    QTest::newRow("value of 1024 combined")
        << QVariant("k") << QVariant(accented.repeated(1024)) << "stored";
    QTest::newRow("value of 1025") << QVariant("k") << QVariant(QString(1025, 'v')) << "notimpl";
    QTest::newRow("value as number") << QVariant("k") << QVariant(qint64(5)) << "notimpl";
    QTest::newRow("value missing") << QVariant("k") << QVariant() << "notimpl";
}

// A stored row goes through the whole life of an item: write, read back, delete, and read again to
// find nothing. For a bad key all three operations must refuse in the same way.
void TestHostDispatch::vaultRules() {
    QFETCH(QVariant, key);
    QFETCH(QVariant, value);
    QFETCH(QString, expect);
    HostHarness h;
    QVariantMap args{{"key", key}};
    if (value.isValid())
        args.insert("value", value);
    const HostAnswer w = h.call("vault.write", args);
    QCOMPARE(w.answers, 1);
    if (expect == "stored") {
        QVERIFY(w.isValue());
        QCOMPARE(h.call("vault.read", QVariantMap{{"key", key}}).response.value, value);
        QVERIFY(h.call("vault.delete", QVariantMap{{"key", key}}).isValue());
        const HostAnswer gone = h.call("vault.read", QVariantMap{{"key", key}});
        QVERIFY(gone.isValue());
        QVERIFY(!gone.response.value.isValid());
    } else if (expect == "notimpl") {
        QVERIFY(w.isNotImplemented());
    } else {
        QCOMPARE(w.response.code, expect);
        QCOMPARE(w.response.message, QString("Invalid secure key"));
        QVERIFY(h.call("vault.read", QVariantMap{{"key", key}}).isError(expect));
        QVERIFY(h.call("vault.delete", QVariantMap{{"key", key}}).isError(expect));
    }
    if (expect != "stored")
        QVERIFY(h.sim.keychain->items.isEmpty());
}

// Runs on one store from start to end, and the simulated failures stay switched on until they are
// reset, so the order of the steps matters. Write and delete report the store's status number in
// the details, read does not.
void TestHostDispatch::vaultStoreFailures() {
    HostHarness h;
    const QVariantMap k{{"key", "token"}};
    // Never written, and deleting it is no failure.
    QVERIFY(!h.call("vault.read", k).response.value.isValid());
    QVERIFY(h.call("vault.delete", k).isValue());

    QVERIFY(h.call("vault.write", QVariantMap{{"key", "token"}, {"value", "one"}}).isValue());
    QVERIFY(h.call("vault.write", QVariantMap{{"key", "token"}, {"value", "two"}}).isValue());
    // Writing the same key again replaces the item; a second entry would leave the old value
    // behind in the store.
    QCOMPARE(h.sim.keychain->items.size(), 1);
    QCOMPARE(h.call("vault.read", k).response.value, QVariant("two"));

    h.sim.keychain->writeFailure = 4;
    HostAnswer a = h.call("vault.write", QVariantMap{{"key", "token"}, {"value", "three"}});
    QVERIFY(a.isError("VAULT_ERROR"));
    QCOMPARE(a.response.message, QString("Keychain write failed"));
    QCOMPARE(a.response.details.toMap().value("status").toInt(), 4);

    h.sim.keychain->readFailure = 5;
    a = h.call("vault.read", k);
    QVERIFY(a.isError("VAULT_ERROR"));
    QCOMPARE(a.response.message, QString("Keychain is unavailable"));
    QVERIFY(!a.response.details.isValid());

    // A delete that did not happen is reported, so sign-out does not leave a token behind
    // unknowingly.
    h.sim.keychain->removeFailure = 2;
    a = h.call("vault.delete", k);
    QVERIFY(a.isError("VAULT_ERROR"));
    QCOMPARE(a.response.details.toMap().value("status").toInt(), 2);
    // The item is still there after the failed delete, which is why the call must not report
    // success.
    QCOMPARE(h.sim.keychain->items.size(), 1);

    // Data that is not UTF-8 reads as no item.
    h.sim.keychain->readFailure.reset();
    h.sim.keychain->items[{QString(native::kVaultService), "token"}] = QByteArray("\xff\xfe", 2);
    a = h.call("vault.read", k);
    QVERIFY(a.isValue());
    QVERIFY(!a.response.value.isValid());

    // A store that never answers fails the call in time and does not hold back the next one.
    h.sim.keychain->writeFailure.reset();
    h.sim.keychain->hang = true;
    // The count so far is kept because earlier steps also used the store. Only the stalled call
    // may add to it; the second one has not been started.
    const int before = h.sim.keychain->calls;
    auto stalled = h.send("vault.read", k);
    auto next = h.send("vault.write", QVariantMap{{"key", "other"}, {"value", "v"}});
    QTRY_COMPARE(h.sim.keychain->calls, before + 1);
    QTest::qWait(20);
    QVERIFY(!stalled->answered);
    QVERIFY(!next->answered);  // it waits its turn
    // Switched off before the clock moves on: the stalled call stays without an answer from the
    // store, but the next one, which starts after the time-out, can finish normally.
    h.sim.keychain->hang = false;
    h.clock.advance(native::HostKeys::kOperationTimeoutMs);
    QTRY_VERIFY(stalled->answered);
    QVERIFY(stalled->isError("VAULT_ERROR"));
    QTRY_VERIFY(next->answered);
    QVERIFY(next->isValue());
    QCOMPARE(h.sim.keychain->items.value({QString(native::kVaultService), "other"}),
             QByteArray("v"));
}

// On a time-out each operation answers with the same code and message as for its other failures.
// The ones that write or delete add the time-out status to the details; those that only need to
// read have no details.
void TestHostDispatch::storeTimeOutGivesTheOperationsFailure_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("arguments");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QVariant>("details");
    const QVariant status = QVariantMap{{"status", qint64(native::HostKeys::kTimedOutStatus)}};
    QTest::newRow("vault.read") << "vault.read" << QVariantMap{{"key", "k"}} << "VAULT_ERROR"
                                << "Keychain is unavailable" << QVariant();
    QTest::newRow("vault.write") << "vault.write" << QVariantMap{{"key", "k"}, {"value", "v"}}
                                 << "VAULT_ERROR"
                                 << "Keychain write failed" << status;
    QTest::newRow("vault.delete") << "vault.delete" << QVariantMap{{"key", "k"}} << "VAULT_ERROR"
                                  << "Keychain delete failed" << status;
    QTest::newRow("host.publicKey")
        << "host.publicKey" << QVariantMap{{"deviceId", kDevice}} << "HOST_KEY"
        << "The device key is unavailable" << QVariant();
    QTest::newRow("host.sign") << "host.sign"
                               << QVariantMap{{"deviceId", kDevice}, {"message", proof(kDevice)}}
                               << "HOST_KEY"
                               << "The device key is unavailable" << QVariant();
    QTest::newRow("host.deleteKey")
        << "host.deleteKey" << QVariantMap{{"deviceId", kDevice}} << "HOST_KEY"
        << "The device key could not be deleted" << status;
}

// Waits until the store has received the call before moving the clock, so that the time is counted
// from an operation already under way.
void TestHostDispatch::storeTimeOutGivesTheOperationsFailure() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, arguments);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QVariant, details);
    HostHarness h;
    h.sim.keychain->hang = true;
    auto answer = h.send(method, arguments);
    QTRY_COMPARE(h.sim.keychain->calls, 1);
    QVERIFY(!answer->answered);
    h.clock.advance(native::HostKeys::kOperationTimeoutMs);
    QTRY_VERIFY(answer->answered);
    QVERIFY(answer->isError(code));
    QCOMPARE(answer->response.message, message);
    QCOMPARE(answer->response.details, details);
}

// Follows the life of a device key: asking for the public key creates it if needed, signing never
// does, and deleting ends it. The count of generated keys shows at each stage that nothing was
// created by the way.
void TestHostDispatch::deviceKeys() {
    HostHarness h;
    const QVariantMap id{{"deviceId", kDevice}};
    HostAnswer a =
        h.call("host.sign", QVariantMap{{"deviceId", kDevice}, {"message", proof(kDevice)}});
    QVERIFY(a.isError("HOST_KEY"));
    QCOMPARE(a.response.message, QString("The device key is unavailable"));
    QCOMPARE(h.sim.deviceKeys->generated, 0);

    const QVariantMap jwk = h.call("host.publicKey", id).response.value.toMap();
    QCOMPARE(jwk.value("kty"), QVariant("EC"));
    QCOMPARE(jwk.value("crv"), QVariant("P-256"));
    // A P-256 coordinate has 32 bytes, or 256 bits. At 6 bits per character, base64url without
    // padding needs 43 characters. A shorter text would mean that leading zero bytes were dropped.
    QCOMPARE(jwk.value("x").toString().size(), 43);
    QCOMPARE(jwk.value("y").toString().size(), 43);
    QCOMPARE(h.call("host.publicKey", id).response.value.toMap(), jwk);
    QVERIFY(
        h.call("host.publicKey", QVariantMap{{"deviceId", kOtherDevice}}).response.value.toMap() !=
        jwk);
    // Three requests but two keys: the first device was asked for twice and kept its key, the
    // other got one of its own.
    QCOMPARE(h.sim.deviceKeys->generated, 2);

    const QString message = proof(kDevice, "challenge=abc\npayload");
    a = h.call("host.sign", QVariantMap{{"deviceId", kDevice}, {"message", message}});
    QVERIFY(a.isValue());
    QVERIFY(!a.response.value.toString().contains('='));
    // Checks the signature with the public key handed out before, over the UTF-8 bytes of the
    // message, so both calls must use the same key.
    QVERIFY(verifyWithJwk(jwk, message.toUtf8(), a.response.value.toString()));

    // In order: a proof that names another device, a different prefix, a message that is too long,
    // and a bare id without the prefix. The key exists for all of them, so it is the message that
    // is refused.
    const QStringList badMessages{proof(kOtherDevice),
                                  QString("kelvo-host-proof/2\n") + kDevice + "\nx",
                                  proof(kDevice, QString(1024, 'x')), kDevice};
    for (const QString& bad : badMessages) {
        a = h.call("host.sign", QVariantMap{{"deviceId", kDevice}, {"message", bad}});
        QCOMPARE(a.response.message, QString("Unsupported host operation"));
    }
    a = h.call("host.sign", QVariantMap{{"deviceId", kDevice}, {"message", qint64(1)}});
    QCOMPARE(a.response.message, QString("Unsupported host operation"));
    // Exactly 1024 bytes still signs.
    const QString head = proof(kDevice, "");
    // Fills the message up to the limit: the length of the head in UTF-8 plus the added letters is
    // 1024 bytes.
    const QString full = head + QString(1024 - head.toUtf8().size(), 'z');
    QVERIFY(h.call("host.sign", QVariantMap{{"deviceId", kDevice}, {"message", full}}).isValue());

    a = h.call("host.restart", id);
    QCOMPARE(a.response.message, QString("Unsupported host operation"));
    // The operation is the same unknown one as before, but this device has no key. The answer
    // changes to the missing key, so the key is looked up before the operation is recognised.
    a = h.call("host.restart", QVariantMap{{"deviceId", "00000000-0000-4000-8000-000000000000"}});
    QCOMPARE(a.response.message, QString("The device key is unavailable"));

    // Upper case is no valid device id, and creates nothing.
    a = h.call("host.publicKey", QVariantMap{{"deviceId", kDevice.toUpper()}});
    QVERIFY(a.isError("HOST_KEY"));
    QCOMPARE(a.response.message, QString("Invalid device identity"));
    QCOMPARE(h.sim.deviceKeys->generated, 2);
    for (const QVariant& bad :
         {QVariant("{" + kDevice + "}"), QVariant(qint64(1)), QVariant("not-a-uuid")})
        QCOMPARE(h.call("host.deleteKey", QVariantMap{{"deviceId", bad}}).response.message,
                 QString("Invalid device identity"));

    // Deleting ends the key; the next public key is a new one. Other devices keep theirs.
    QVERIFY(h.call("host.deleteKey", id).isValue());
    // A second delete finds nothing to remove and is still a success, so a caller can repeat it.
    QVERIFY(h.call("host.deleteKey", id).isValue());
    a = h.call("host.sign", QVariantMap{{"deviceId", kDevice}, {"message", message}});
    QCOMPARE(a.response.message, QString("The device key is unavailable"));
    QVERIFY(h.call("host.publicKey", id).response.value.toMap() != jwk);
    // The store entry is named by the device id after a fixed prefix, so deleting one device's key
    // must leave the other entry alone.
    QVERIFY(h.sim.keychain->items.contains(
        {QString(native::kDeviceKeyService), QString(native::kDeviceKeyTagPrefix) + kOtherDevice}));
}

// Switches on one fault after another on a single bridge. The steps are tied together, since
// whether a key already exists decides which message the later ones give.
void TestHostDispatch::deviceKeyFailures() {
    HostHarness h;
    const QVariantMap id{{"deviceId", kDevice}};
    h.sim.deviceKeys->failGenerate = true;
    QCOMPARE(h.call("host.publicKey", id).response.message,
             QString("The device key is unavailable"));
    h.sim.deviceKeys->failGenerate = false;
    h.sim.keychain->writeFailure = 3;  // a key that cannot be kept is not handed out
    QCOMPARE(h.call("host.publicKey", id).response.message,
             QString("The device key is unavailable"));
    QVERIFY(h.sim.keychain->items.isEmpty());
    h.sim.keychain->writeFailure.reset();

    h.sim.deviceKeys->compressedExport = true;
    // A compressed point lacks the y coordinate that the answer must contain, so the export is
    // refused with a message of its own.
    QCOMPARE(h.call("host.publicKey", id).response.message,
             QString("Cannot read the device public key"));
    h.sim.deviceKeys->compressedExport = false;
    h.sim.deviceKeys->failSign = true;
    // No key was made in the steps that failed to generate or store one. The answer here is not
    // "The device key is unavailable", so a key exists, left by the compressed export step; only
    // the signing itself fails.
    QCOMPARE(h.call("host.sign", QVariantMap{{"deviceId", kDevice}, {"message", proof(kDevice)}})
                 .response.message,
             QString("Unsupported host operation"));

    h.sim.keychain->removeFailure = 6;
    const HostAnswer a = h.call("host.deleteKey", id);
    QVERIFY(a.isError("HOST_KEY"));
    // The store's own status must come through to the caller unchanged, as it does for a failed
    // vault.delete.
    QCOMPARE(a.response.details.toMap().value("status").toInt(), 6);
}

// Creates the application object before the tests run. The waiting checks need its event loop, and
// the QWindow in fullscreenToggles needs a GUI application. The included moc file is required
// because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestHostDispatch)
#include "tst_host_dispatch.moc"
