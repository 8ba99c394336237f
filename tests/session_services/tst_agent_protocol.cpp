/*
 * Pins the agent protocol at its edges: which envelopes and actions parse, how times and numbers
 * are read and written, how an action becomes input messages, and what a receipt reports. The
 * table tests take rows from the slot with the same name plus _data, mostly one valid message with
 * a single change made by with(). Refusals are compared by their exact text, so both the wording
 * and the order of the checks are part of what is tested. Later tests feed parsed actions on to
 * digests, lowering and receipts, as those functions expect. The tests share constants but no
 * changing state.
 */
#include <QtTest>

#include <cmath>
#include <limits>

#include "app/session_services/agent_protocol.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// Both ids have a valid version digit, the first of the third group (4), and a valid variant
// digit, the first of the fourth (8 and b). The refusal rows change just one of these digits, so
// keep them valid here.
const char* kSession = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
const char* kDevice = "9e8d7c6b-5a49-4838-b726-150493827160";

// The base for the envelope rows, so it has to parse as it stands. The deadline is 10 seconds
// after issue, inside the 30 second limit. The optional jobId and approvalRef are left out, and
// the click gives no button, count or modifiers, which lets envelopeAccepts() show the defaults
// being filled in.
Json validEnvelope() {
    return Json{
        {"protocol", "kelvo-agent/1.1"},
        {"sessionId", kSession},
        {"deviceId", kDevice},
        {"leaseToken", std::string(22, 'L')},
        {"leaseEpoch", 3},
        {"policyVersion", 1},
        {"observation",
         {{"observationId", "obs-0123456789abcdef01234567"},
          {"displayIndex", 0},
          {"layoutRevision", 2},
          {"frameDigest", std::string(64, 'a')}}},
        {"issuedAt", "2024-01-01T10:00:00Z"},
        {"deadlineAt", "2024-01-01T10:00:10Z"},
        {"actionId", "act-1"},
        {"idempotencyKey", "idem-1"},
        {"action", {{"type", "click"}, {"at", {{"x", 0.5}, {"y", 0.25}}}}},
    };
}

// Sets (or with a discarded value removes) the value at a path of keys.
Json with(Json base, std::vector<std::string> path, const Json& value, bool remove = false) {
    // `base` is a copy, so the caller's envelope stays as it was. The walk stops one key short of
    // the end: for {"observation", "displayIndex"} it steps into observation once and leaves
    // displayIndex to the lines below. The path must not be empty, because back() is called on it.
    Json* at = &base;
    for (size_t i = 0; i + 1 < path.size(); ++i)
        at = &(*at)[path[i]];
    // The `remove` flag alone chooses erasing; `value` is then ignored. A null value without the
    // flag would leave the key present, which is a different case from a missing key.
    if (remove)
        at->erase(path.back());
    else
        (*at)[path.back()] = value;
    return base;
}

// Sends a number or text through the project's own JSON reader, for cases where the stored form
// matters, such as 1e300 or an integer too large for int64. Text that does not parse is a mistake
// in the test itself, so it ends the run instead of failing one row.
Json parsed(const char* text) {
    auto v = parseJson(std::string_view(text));
    if (!v)
        qFatal("bad test JSON %s", text);
    return *v;
}

// Turns the outcome into a string, so one comparison covers both acceptance and refusal. Just
// AgentProtocolError is caught: any other exception escapes and fails the test instead of passing
// for a refusal. The text is message(), without the class name prefix that errorText() checks.
template <typename F>
QString refusalOf(F&& f) {
    try {
        f();
    } catch (const AgentProtocolError& e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

QString actionRefusal(const Json& action) {
    return refusalOf([&] { parseAgentAction(action); });
}

}  // namespace

// Lets a test table hold Json columns. The macro specializes a Qt template, so it must stand at
// global scope, outside the namespaces, and before the first addColumn<Json>.
Q_DECLARE_METATYPE(kelvo::Json)

class TstAgentProtocol : public QObject {
    Q_OBJECT

private slots:
    void envelopeRefusals_data();
    void envelopeRefusals();
    void envelopeAccepts();
    void actionRefusals_data();
    void actionRefusals();
    void textLimits();
    void instants_data();
    void instants();
    void valueForms();
    void numbers_data();
    void numbers();
    void canonicalForm();
    void digests();
    void lowering();
    void receipts();
    void errorText();
};

// Most rows break one field of a valid envelope, so the message shows which check caught it. Rows
// with two faults fix the order of the checks: an unknown field is reported before a wrong
// protocol, and a bad leaseEpoch before a bad actionId. Moving a check in the parser can therefore
// fail a row although the same envelopes are still refused.
void TstAgentProtocol::envelopeRefusals_data() {
    QTest::addColumn<Json>("envelope");
    QTest::addColumn<QString>("message");
    const Json v = validEnvelope();
    QTest::newRow("not an object") << Json::array() << "The envelope is not an object";
    QTest::newRow("extra key") << with(v, {"extra"}, 1) << "The envelope has an unknown field extra";
    QTest::newRow("extra key beats a bad protocol")
        << with(with(v, {"protocol"}, "x"), {"zzz"}, 1) << "The envelope has an unknown field zzz";
    QTest::newRow("protocol") << with(v, {"protocol"}, "kelvo-agent/1") << "Wrong protocol";
    QTest::newRow("no protocol") << with(v, {"protocol"}, nullptr, true) << "Wrong protocol";
    // The third group starts with 9, which is not an accepted version; the next row puts c in the
    // variant position. The row after that is all F in upper case, refused although the same id in
    // lower case passes in envelopeAccepts() and upper case hex is fine in ordinary ids.
    QTest::newRow("sessionId") << with(v, {"sessionId"}, "3f2a1b4c-5d6e-9f70-8a9b-0c1d2e3f4a5b")
                               << "sessionId is not a UUID";
    QTest::newRow("deviceId variant")
        << with(v, {"deviceId"}, "9e8d7c6b-5a49-4838-c726-150493827160") << "deviceId is not a UUID";
    QTest::newRow("deviceId upper max")
        << with(v, {"deviceId"}, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF") << "deviceId is not a UUID";
    // With the 20 character token accepted in envelopeAccepts(), 19 marks the lower limit exactly.
    // 4097 is past the upper one.
    QTest::newRow("leaseToken 19") << with(v, {"leaseToken"}, std::string(19, 'a'))
                                   << "leaseToken is not a lease";
    QTest::newRow("leaseToken 4097") << with(v, {"leaseToken"}, std::string(4097, 'a'))
                                     << "leaseToken is not a lease";
    // An integer field goes by value and not by how it is written: 3.5 is refused here but 3.0 is
    // taken as 3 in envelopeAccepts(). A numeric string is not converted.
    QTest::newRow("leaseEpoch 3.5") << with(v, {"leaseEpoch"}, 3.5) << "leaseEpoch is out of range";
    QTest::newRow("leaseEpoch \"3\"") << with(v, {"leaseEpoch"}, "3") << "leaseEpoch is out of range";
    QTest::newRow("leaseEpoch 0") << with(v, {"leaseEpoch"}, 0) << "leaseEpoch is out of range";
    QTest::newRow("leaseEpoch -1") << with(v, {"leaseEpoch"}, -1) << "leaseEpoch is out of range";
    QTest::newRow("leaseEpoch 1e300")
        << with(v, {"leaseEpoch"}, parsed("1e300")) << "leaseEpoch is out of range";
    // 18446744073709551615 is 2^64 - 1, which fits an unsigned integer but not int64. It has to be
    // refused and not wrapped round to a negative number.
    QTest::newRow("leaseEpoch past int64")
        << with(v, {"leaseEpoch"}, parsed("18446744073709551615")) << "leaseEpoch is out of range";
    QTest::newRow("policyVersion") << with(v, {"policyVersion"}, 0)
                                   << "policyVersion is out of range";
    QTest::newRow("observation kind") << with(v, {"observation"}, "obs")
                                      << "observation is not an object";
    QTest::newRow("observation extra") << with(v, {"observation", "pixels"}, 1)
                                       << "observation has an unknown field pixels";
    QTest::newRow("displayIndex 16") << with(v, {"observation", "displayIndex"}, 16)
                                     << "displayIndex is out of range";
    QTest::newRow("layoutRevision -1") << with(v, {"observation", "layoutRevision"}, -1)
                                       << "layoutRevision is out of range";
    QTest::newRow("frameDigest upper")
        << with(v, {"observation", "frameDigest"}, std::string(64, 'A'))
        << "frameDigest is not a digest";
    // Each part of this text is in range on its own, yet February has no 30th day, so a check of
    // the pattern alone would let it through.
    QTest::newRow("Feb 30") << with(v, {"issuedAt"}, "2024-02-30T10:00:00Z") << "Not a real time";
    QTest::newRow("offset") << with(v, {"issuedAt"}, "2024-01-01T10:00:00+01:00")
                            << "Not a real time";
    QTest::newRow("hour 24") << with(v, {"deadlineAt"}, "2024-01-01T24:00:00Z") << "Not a real time";
    const QString deadline =
        QStringLiteral("The deadline must be after issue and at most 30 seconds later");
    // Together with the passing cases this fixes the window: from an issue at 10:00:00, gaps of 0,
    // 30001 and -1000 ms are refused, while 10000 ms (validEnvelope) and 30000 ms
    // (envelopeAccepts) pass.
    QTest::newRow("deadline +0") << with(v, {"deadlineAt"}, "2024-01-01T10:00:00Z") << deadline;
    QTest::newRow("deadline +30001")
        << with(v, {"deadlineAt"}, "2024-01-01T10:00:30.001Z") << deadline;
    QTest::newRow("deadline before") << with(v, {"deadlineAt"}, "2024-01-01T09:59:59Z") << deadline;
    QTest::newRow("actionId") << with(v, {"actionId"}, "act 1") << "actionId is not an id";
    QTest::newRow("actionId 129") << with(v, {"actionId"}, std::string(129, 'a'))
                                  << "actionId is not an id";
    QTest::newRow("idempotencyKey") << with(v, {"idempotencyKey"}, "") << "idempotencyKey is not an id";
    // jobId may be absent, but once present it is held to the same id rules as the required
    // fields.
    QTest::newRow("jobId") << with(v, {"jobId"}, 5) << "jobId is not an id";
    QTest::newRow("approvalRef") << with(v, {"approvalRef"}, "a/b") << "approvalRef is not an id";
    QTest::newRow("observationId") << with(v, {"observation", "observationId"}, "obs#1")
                                   << "observationId is not an id";
    QTest::newRow("action last")
        << with(v, {"action"}, Json{{"type", "fly"}}) << "Not an action type";
    // The action parser's own message comes through the envelope unchanged, and an unknown field
    // is reported under the innermost object that holds it: click here, `at` in the next row.
    QTest::newRow("extra key in the action")
        << with(v, {"action", "speed"}, 1) << "click has an unknown field speed";
    QTest::newRow("extra key in a point")
        << with(v, {"action", "at", "z"}, 1) << "at has an unknown field z";
    // The first failing row decides, whatever else is wrong.
    QTest::newRow("first failure decides")
        << with(with(v, {"leaseEpoch"}, 0), {"actionId"}, "") << "leaseEpoch is out of range";
}

void TstAgentProtocol::envelopeRefusals() {
    QFETCH(Json, envelope);
    QFETCH(QString, message);
    QCOMPARE(refusalOf([&] { parseActionEnvelope(envelope); }), message);
}

void TstAgentProtocol::envelopeAccepts() {
    Json v = validEnvelope();
    // A number written with a point but without a fraction counts as an integer, so this reads as
    // epoch 3.
    v["leaseEpoch"] = 3.0;
    v["jobId"] = "job-7";
    v["approvalRef"] = "ap.1";
    // Digits past the milliseconds are cut off, so this is 10:00:00.123 and the deadline below
    // sits on the longest permitted gap.
    v["issuedAt"] = "2024-01-01T10:00:00.123456Z";
    v["deadlineAt"] = "2024-01-01T10:00:30.123Z";  // exactly 30,000 ms later
    v["deviceId"] = "ffffffff-ffff-ffff-ffff-ffffffffffff";
    const ActionEnvelope env = parseActionEnvelope(v);
    QCOMPARE(env.leaseEpoch, 3);
    QCOMPARE(env.jobId.value_or(QString()), QStringLiteral("job-7"));
    QCOMPARE(env.actionId, QStringLiteral("act-1"));
    QCOMPARE(env.idempotencyKey, QStringLiteral("idem-1"));
    QCOMPARE(env.sessionId, QString::fromLatin1(kSession));
    QCOMPARE(env.observation.observationId, QStringLiteral("obs-0123456789abcdef01234567"));
    QCOMPARE(env.observation.layoutRevision, 2);
    QCOMPARE(env.deadlineAt, *parseInstant(Json("2024-01-01T10:00:30.123Z")));
    // The parsed action is not the text that came in: missing button, count and modifiers are
    // filled with left, 1 and an empty list, and the fields get a fixed order. Digests and
    // lowering rely on this completed form.
    QCOMPARE(QString::fromStdString(dumpJson(env.action)),
             QStringLiteral(R"({"type":"click","at":{"x":0.5,"y":0.25},"button":"left","count":1,"modifiers":[]})"));
    // A 20-character token parses (it can never match a lease, whose ids are longer).
    QVERIFY(parseActionEnvelope(with(v, {"leaseToken"}, std::string(20, 'x'))).leaseToken.size() == 20);
}

// Covers each action type's own fields: points must be objects with numeric x and y from 0 to 1,
// and fields a type does not use are refused, not ignored. The passing side of the limits is
// tested elsewhere, for example drags of 50 and 3000 ms in lowering().
void TstAgentProtocol::actionRefusals_data() {
    QTest::addColumn<Json>("action");
    QTest::addColumn<QString>("message");
    const Json at{{"x", 0.5}, {"y", 0.5}};
    QTest::newRow("not an object") << Json("click") << "The action is not an object";
    QTest::newRow("no type") << Json{{"at", at}} << "Not an action type";
    QTest::newRow("hover extra") << Json{{"type", "hover"}, {"at", at}, {"button", "left"}}
                                 << "hover has an unknown field button";
    QTest::newRow("point missing") << Json{{"type", "hover"}} << "at is not an object";
    QTest::newRow("point x past 1") << Json{{"type", "hover"}, {"at", {{"x", 1.01}, {"y", 0}}}}
                                    << "at.x is not a fraction of the display";
    QTest::newRow("point y text") << Json{{"type", "hover"}, {"at", {{"x", 0}, {"y", "0"}}}}
                                  << "at.y is not a fraction of the display";
    QTest::newRow("point y missing") << Json{{"type", "hover"}, {"at", {{"x", 0}}}}
                                     << "at.y is not a fraction of the display";
    QTest::newRow("button") << Json{{"type", "click"}, {"at", at}, {"button", "back"}} << "Not a button";
    QTest::newRow("count 4") << Json{{"type", "click"}, {"at", at}, {"count", 4}} << "count is out of range";
    QTest::newRow("count 1.5") << Json{{"type", "click"}, {"at", at}, {"count", 1.5}}
                               << "count is out of range";
    QTest::newRow("modifier list") << Json{{"type", "click"}, {"at", at}, {"modifiers", "ctrl"}}
                                   << "Not a modifier list";
    // The list also repeats ctrl, yet the answer is about the list and not the repeat, so its
    // length is checked before its entries are compared with each other.
    QTest::newRow("five modifiers")
        << Json{{"type", "click"}, {"at", at},
                {"modifiers", {"ctrl", "shift", "alt", "meta", "ctrl"}}}
        << "Not a modifier list";
    QTest::newRow("modifier") << Json{{"type", "keypress"}, {"key", "KeyA"}, {"modifiers", {"fn"}}}
                              << "Not a modifier";
    QTest::newRow("repeated modifier")
        << Json{{"type", "keypress"}, {"key", "KeyA"}, {"modifiers", {"alt", "alt"}}}
        << "Repeated modifier";
    QTest::newRow("drag to") << Json{{"type", "drag"}, {"from", at}, {"durationMs", 100}}
                             << "to is not an object";
    QTest::newRow("drag 49") << Json{{"type", "drag"}, {"from", at}, {"to", at}, {"durationMs", 49}}
                             << "durationMs is out of range";
    QTest::newRow("drag 3001") << Json{{"type", "drag"}, {"from", at}, {"to", at}, {"durationMs", 3001}}
                               << "durationMs is out of range";
    // Two faults at once: the zero delta is reported before the bad point. The later row with
    // delta -5 shows that the same point is refused once the delta is usable.
    QTest::newRow("zero scroll with a bad at")
        << Json{{"type", "scroll"}, {"at", "nowhere"}, {"delta", 0}} << "Zero scroll";
    QTest::newRow("scroll 1201") << Json{{"type", "scroll"}, {"at", at}, {"delta", 1201}}
                                 << "delta is out of range";
    QTest::newRow("scroll 1e300") << Json{{"type", "scroll"}, {"at", at}, {"delta", parsed("1e300")}}
                                  << "delta is out of range";
    QTest::newRow("scroll bad at") << Json{{"type", "scroll"}, {"at", "nowhere"}, {"delta", -5}}
                                   << "at is not an object";
    QTest::newRow("key") << Json{{"type", "key_down"}, {"key", "F13"}} << "Not a key the host accepts";
    // F12 is a host key, but F01 is not: function keys are matched as written, without leading
    // zeros.
    QTest::newRow("key F0") << Json{{"type", "key_up"}, {"key", "F01"}} << "Not a key the host accepts";
    QTest::newRow("key lower") << Json{{"type", "keypress"}, {"key", "Keya"}}
                               << "Not a key the host accepts";
    // Even an empty modifier list is refused, because key_up has no such field at all; keypress
    // does.
    QTest::newRow("key_up modifiers") << Json{{"type", "key_up"}, {"key", "KeyA"}, {"modifiers", Json::array()}}
                                      << "key_up has an unknown field modifiers";
    QTest::newRow("text empty") << Json{{"type", "type_text"}, {"text", ""}}
                                << "1 to 512 printable characters";
}

void TstAgentProtocol::actionRefusals() {
    QFETCH(Json, action);
    QFETCH(QString, message);
    QCOMPARE(actionRefusal(action), message);
}

// Length is counted in UTF-16 units, not in bytes or characters: the 256 emoji below take 1024
// bytes of UTF-8 and still fit. "Printable" shuts out control characters, including DEL and
// U+0085, as well as text that is not valid UTF-8. A no-break space and a zero width space are
// accepted.
void TstAgentProtocol::textLimits() {
    const QString printable = QStringLiteral("1 to 512 printable characters");
    auto text = [](const std::string& s) { return Json{{"type", "type_text"}, {"text", s}}; };
    QCOMPARE(actionRefusal(text(std::string(512, 'a'))), QStringLiteral("<accepted>"));
    QCOMPARE(actionRefusal(text(std::string(513, 'a'))), printable);
    // 256 characters outside the basic plane are 512 units; one more is 514.
    std::string astral;
    for (int i = 0; i < 256; ++i)
        astral += "\xF0\x9F\x98\x80";
    QCOMPARE(actionRefusal(text(astral)), QStringLiteral("<accepted>"));
    QCOMPARE(actionRefusal(text(astral + "\xF0\x9F\x98\x80")), printable);
    QCOMPARE(actionRefusal(text("a\tb")), printable);
    QCOMPARE(actionRefusal(text("a\xC2\x85")), printable);      // U+0085
    QCOMPARE(actionRefusal(text("\x7F")), printable);
    QCOMPARE(actionRefusal(text("a\xED\xA0\x80z")), printable);  // a lone surrogate
    QCOMPARE(actionRefusal(text("\xFF")), printable);            // not UTF-8 at all
    QCOMPARE(actionRefusal(text("مرحبا \xC2\xA0 \xE2\x80\x8B")), QStringLiteral("<accepted>"));
    // The reader refuses a lone surrogate escape before it gets here.
    QVERIFY(!parseJson(std::string_view(R"({"text":"\ud800"})")));
}

// The -1 that marks a refusal is itself a possible time, one millisecond before 1970, so no row
// may expect it as a real result. Fractions of one to six digits are accepted and read as
// decimals: .9 is 900 ms, not 9, and .123456 becomes 123.
void TstAgentProtocol::instants_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms");  // -1: not an instant
    QTest::newRow("epoch") << "1970-01-01T00:00:00Z" << qint64(0);
    QTest::newRow("micros floor") << "2024-01-01T10:00:00.123456Z" << qint64(1704103200123);
    QTest::newRow("one digit") << "2024-01-01T10:00:00.9Z" << qint64(1704103200900);
    QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << qint64(1709164800000);
    // Half a second before the epoch is -500, so a fraction still counts forwards from its second
    // when the total is negative.
    QTest::newRow("before 1970") << "1969-12-31T23:59:59.5Z" << qint64(-500);
    QTest::newRow("Feb 30") << "2024-02-30T10:00:00Z" << qint64(-1);
    QTest::newRow("Feb 29 2023") << "2023-02-29T10:00:00Z" << qint64(-1);
    QTest::newRow("month 13") << "2024-13-01T10:00:00Z" << qint64(-1);
    QTest::newRow("month 0") << "2024-00-10T10:00:00Z" << qint64(-1);
    QTest::newRow("second 60") << "2024-01-01T10:00:60Z" << qint64(-1);
    QTest::newRow("offset") << "2024-01-01T10:00:00+01:00" << qint64(-1);
    QTest::newRow("seven digits") << "2024-01-01T10:00:00.1234567Z" << qint64(-1);
    QTest::newRow("empty fraction") << "2024-01-01T10:00:00.Z" << qint64(-1);
    QTest::newRow("lower z") << "2024-01-01T10:00:00z" << qint64(-1);
    QTest::newRow("space") << "2024-01-01 10:00:00Z" << qint64(-1);
}

void TstAgentProtocol::instants() {
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    const auto got = parseInstant(Json(text.toStdString()));
    QCOMPARE(got.value_or(-1), ms);
    // Formats the result again and compares the first 19 characters, the part up to the seconds,
    // because input fractions vary in length. Refused rows and the one before 1970 have negative
    // values and skip this.
    if (ms >= 0)
        QCOMPARE(agentInstant(ms).left(19), text.left(19));
    // A JSON number is not an instant, even when it is a correct count of milliseconds.
    QVERIFY(!parseInstant(Json(1704103200000)));
}

void TstAgentProtocol::valueForms() {
    QVERIFY(validUuid(Json(kSession)));
    QVERIFY(validUuid(Json("3F2A1B4C-5D6E-4F70-AA9B-0C1D2E3F4A5B")));
    // The nil UUID is a special case: its version digit is 0, which the next line refuses in an
    // otherwise ordinary id.
    QVERIFY(validUuid(Json("00000000-0000-0000-0000-000000000000")));
    QVERIFY(!validUuid(Json("3f2a1b4c-5d6e-0f70-8a9b-0c1d2e3f4a5b")));  // version 0
    QVERIFY(!validUuid(Json("3f2a1b4c5d6e4f708a9b0c1d2e3f4a5b")));
    QVERIFY(!validUuid(Json(5)));
    QVERIFY(validAgentId(Json("a.b_c:d-E9")));
    QVERIFY(!validAgentId(Json("é")));
    QVERIFY(isHostKey(Json("F12")) && isHostKey(Json("Digit0")) && isHostKey(Json("Backquote")));
    QVERIFY(!isHostKey(Json("F")) && !isHostKey(Json("Fn")) && !isHostKey(Json("CapsLock")));
    QCOMPARE(agentInteger(Json(5.0)).value_or(-1), 5);
    // This is 2^63, one more than the largest int64, so converting it would overflow. The lower
    // end is not symmetric: -2^63 can be held exactly and is accepted two lines below.
    QVERIFY(!agentInteger(Json(9223372036854775808.0)));
    QVERIFY(!agentInteger(Json(std::numeric_limits<double>::infinity())));
    QCOMPARE(agentInteger(Json(-9223372036854775807.0 - 1)).value_or(0), INT64_MIN);
}

// Plain digits are used from 1e-6 up to just under 1e21, and an exponent outside that range, which
// is why 0.000001 and 1e-7 are written differently. The digits are the shortest that read back as
// the same double, so 0.1 + 0.2 needs all seventeen. Negative zero loses its sign, and values that
// JSON cannot express become null.
void TstAgentProtocol::numbers_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // The number samples of RFC 8785, and the forms the ECMAScript conversion switches between.
    QTest::newRow("-0") << -0.0 << "0";
    QTest::newRow("min subnormal") << 5e-324 << "5e-324";
    QTest::newRow("max") << 1.7976931348623157e308 << "1.7976931348623157e+308";
    QTest::newRow("2^53+") << 9007199254740992.0 << "9007199254740992";
    QTest::newRow("largest exact") << 295147905179352830000.0 << "295147905179352830000";
    QTest::newRow("1e21") << 1e21 << "1e+21";
    QTest::newRow("999999999999999900000") << 9.999999999999999e20 << "999999999999999900000";
    QTest::newRow("1e-6") << 0.000001 << "0.000001";
    QTest::newRow("1e-7") << 1e-7 << "1e-7";
    QTest::newRow("1.5e-7") << 1.5e-7 << "1.5e-7";
    QTest::newRow("5.0") << 5.0 << "5";
    QTest::newRow("0.1+0.2") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("-1.5") << -1.5 << "-1.5";
    QTest::newRow("333333333.3333333") << 333333333.3333333 << "333333333.3333333";
    QTest::newRow("4.5") << 4.5 << "4.5";
    QTest::newRow("2e-3") << 0.002 << "0.002";
    QTest::newRow("NaN") << std::nan("") << "null";
    QTest::newRow("-inf") << -std::numeric_limits<double>::infinity() << "null";
}

void TstAgentProtocol::numbers() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(jsNumber(value)), text);
}

// Canonical text must come out byte for byte the same, because digests are taken over it. The key
// order differs from a plain byte sort: U+1F600 starts with the unit D83D, below E000, although
// its first UTF-8 byte F0 is above EE. Integers are not passed through a double, which would turn
// 9007199254740993 into 9007199254740992.
void TstAgentProtocol::canonicalForm() {
    QCOMPARE(QString::fromStdString(canonicalJson(parsed(R"({"b": 1, "a": [true, null, 0.5]})"))),
             QStringLiteral(R"({"a":[true,null,0.5],"b":1})"));
    // Keys sort by UTF-16 units: U+E000 (one unit) after U+1F600 (a surrogate pair).
    QCOMPARE(QString::fromStdString(canonicalJson(
                 parsed("{\"\xEE\x80\x80\": 1, \"\xF0\x9F\x98\x80\": 2, \"a\": 3}"))),
             QString::fromUtf8("{\"a\":3,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"));
    const char* escapes = "[\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\xC3\xA9\"]";
    QCOMPARE(canonicalJson(parsed(escapes)), std::string(escapes));
    // The lone surrogate is built as raw bytes in C++, since the reader would refuse it. It is
    // written as an escape, so the output remains valid UTF-8.
    QCOMPARE(canonicalJson(Json("a\xED\xA0\x80")), std::string(R"("a\ud800")"));
    // Integers keep every digit; numbers that were written with a point are numbers.
    QCOMPARE(canonicalJson(parsed("[9007199254740993, -12, 18446744073709551615, 5.0, 1E2]")),
             std::string("[9007199254740993,-12,18446744073709551615,5,100]"));
}

void TstAgentProtocol::digests() {
    // Two spellings of one click: the first leaves the defaults out, the second states them in
    // another order with count as 1.0. Parsing fills the defaults, and canonical text sorts the
    // keys and writes 1.0 as 1, so the digests agree.
    const Json bare = parseAgentAction(Json{{"type", "click"}, {"at", {{"x", 0.5}, {"y", 0.5}}}});
    const Json stated = parseAgentAction(Json{{"modifiers", Json::array()},
                                              {"count", 1.0},
                                              {"button", "left"},
                                              {"at", {{"y", 0.5}, {"x", 0.5}}},
                                              {"type", "click"}});
    QCOMPARE(argumentDigest(bare), argumentDigest(stated));
    QCOMPARE(argumentDigest(bare).size(), 64);
    QVERIFY(argumentDigest(bare) !=
            argumentDigest(parseAgentAction(Json{{"type", "click"}, {"at", {{"x", 0.5}, {"y", 0.5}}},
                                                 {"count", 2}})));
    // The known SHA-256 of the canonical text "null".
    QCOMPARE(argumentDigest(Json()),
             QStringLiteral("74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"));
    const QByteArray keyA(32, 'A'), keyB(32, 'B');
    const Json typed = parseAgentAction(Json{{"type", "type_text"}, {"text", "hunter2"}});
    QVERIFY(actionCarriesSecret(typed));
    QVERIFY(!actionCarriesSecret(bare));
    // For typed text the receipt digest depends on the key and differs from the plain digest. A
    // click carries no secret, so its receipt digest ignores the key and equals argumentDigest().
    QVERIFY(receiptArgumentDigest(typed, keyA) != receiptArgumentDigest(typed, keyB));
    QVERIFY(receiptArgumentDigest(typed, keyA) != argumentDigest(typed));
    QCOMPARE(receiptArgumentDigest(bare, keyA), receiptArgumentDigest(bare, keyB));
    QCOMPARE(receiptArgumentDigest(bare, keyA), argumentDigest(bare));
    // HMAC-SHA-256 of the canonical text under the key "Jefe", as `openssl dgst -hmac` gives it.
    QCOMPARE(receiptArgumentDigest(Json{{"type", "type_text"}}, QByteArray("Jefe")),
             QStringLiteral("7867e400f58b5f2c6f9cf644a9d2e272a217373d7f663674e548c92b08dc72ad"));
}

void TstAgentProtocol::lowering() {
    // These values fit one step per 16 ms, rounded, with at least one: 50 / 16 is 3.125 and gives
    // 3, 3000 / 16 is 187.5 and gives 188, and 1 ms would round to 0 but still gives 1.
    QCOMPARE(dragSteps(50), 3);
    QCOMPARE(dragSteps(3000), 188);
    QCOMPARE(dragSteps(56), 4);   // 3.5 rounds away from zero
    QCOMPARE(dragSteps(1), 1);
    const Json drag = parseAgentAction(Json{{"type", "drag"},
                                            {"from", {{"x", 0}, {"y", 0}}},
                                            {"to", {{"x", 1}, {"y", 0.5}}},
                                            {"durationMs", 50},
                                            {"button", "right"}});
    const auto dragged = lowerAgentAction(drag);
    // Two messages come before the steps, ending with the press, then one per step and the
    // release. The steps divide the path evenly and end on the target: x is 2/3 at the second of
    // three and 1 at the third.
    QCOMPARE(dragged.size(), size_t(2 + 3 + 1));
    QCOMPARE(dragged[1]["phase"], Json("down"));
    // The right button is 1 and, in the click below, the middle one is 2, the reverse of the
    // numbering in browser mouse events.
    QCOMPARE(dragged[1]["button"], Json(1));
    QCOMPARE(dragged[0]["button"], Json(0));
    QCOMPARE(dragged[3]["x"].get<double>(), 2.0 / 3.0);
    QCOMPARE(dragged[4]["x"].get<double>(), 1.0);
    QCOMPARE(dragged[5]["phase"], Json("up"));
    QCOMPARE(dragged[5]["y"], Json(0.5));
    QCOMPARE(lowerAgentAction(parseAgentAction(Json{{"type", "drag"},
                                                     {"from", {{"x", 0}, {"y", 0}}},
                                                     {"to", {{"x", 1}, {"y", 1}}},
                                                     {"durationMs", 3000}}))
                 .size(),
             size_t(2 + 188 + 1));
    // Modifiers go down in the agent's order and up in reverse around the click.
    const auto clicked = lowerAgentAction(parseAgentAction(
        Json{{"type", "click"}, {"at", {{"x", 0.1}, {"y", 0.2}}}, {"count", 2},
             {"modifiers", {"shift", "ctrl"}}, {"button", "middle"}}));
    // Flattens each message to a short word so the order can be read in one line: a key with + or
    // - for down or up, or a pointer phase with its button number. A count of 2 becomes two full
    // down and up pairs inside one hold of the modifiers.
    QStringList trace;
    for (const Json& m : clicked)
        trace << QString::fromStdString(m["action"] == "key"
                                            ? m["key"].get<std::string>() +
                                                  (m["down"].get<bool>() ? "+" : "-")
                                            : m["phase"].get<std::string>() +
                                                  std::to_string(m["button"].get<int>()));
    QCOMPARE(trace.join(u' '),
             QStringLiteral("ShiftLeft+ ControlLeft+ move0 down2 up2 down2 up2 ControlLeft- ShiftLeft-"));
    const auto pressed = lowerAgentAction(
        parseAgentAction(Json{{"type", "keypress"}, {"key", "Enter"}, {"modifiers", {"meta", "alt"}}}));
    QCOMPARE(QString::fromStdString(dumpJson(Json(pressed))),
             QStringLiteral(R"([{"type":"input","action":"key","key":"MetaLeft","down":true},)"
                            R"({"type":"input","action":"key","key":"AltLeft","down":true},)"
                            R"({"type":"input","action":"key","key":"Enter","down":true},)"
                            R"({"type":"input","action":"key","key":"Enter","down":false},)"
                            R"({"type":"input","action":"key","key":"AltLeft","down":false},)"
                            R"({"type":"input","action":"key","key":"MetaLeft","down":false}])"));
    // A scroll message has no position of its own, so a pointer move to `at` has to come first.
    const auto scrolled = lowerAgentAction(
        parseAgentAction(Json{{"type", "scroll"}, {"at", {{"x", 1}, {"y", 1}}}, {"delta", -120}}));
    QCOMPARE(QString::fromStdString(dumpJson(Json(scrolled))),
             QStringLiteral(R"([{"type":"input","action":"pointer","x":1,"y":1,"phase":"move","button":0},)"
                            R"({"type":"input","action":"scroll","delta":-120}])"));
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    QCOMPARE(lowerAgentAction(parseAgentAction(Json{{"type", "type_text"}, {"text", "hi"}})).front(),
             (Json{{"type", "input"}, {"action", "text"}, {"text", "hi"}}));
    QCOMPARE(lowerAgentAction(parseAgentAction(Json{{"type", "key_up"}, {"key", "KeyQ"}})).front(),
             (Json{{"type", "input"}, {"action", "key"}, {"key", "KeyQ"}, {"down", false}}));
    // Lowering expects an action that parseAgentAction() returned. This one skipped the parser,
    // and its type is refused instead of giving an empty list.
    QCOMPARE(refusalOf([] { lowerAgentAction(Json{{"type", "wave"}}); }),
             QStringLiteral("Not a parsed action: wave"));
}

// Builds three receipts: one from a parsed envelope, one from junk, and one from a raw envelope
// that did not parse. The receipt has the same form in each case: unusable ids become the nil UUID
// or "invalid", and absent values are null.
void TstAgentProtocol::receipts() {
    const QByteArray key(32, 'k');
    const ActionEnvelope env = parseActionEnvelope(validEnvelope());
    ReceiptInputs in;
    in.acceptedAt = 1704103200123;
    in.appliedAt = 1704103200456;
    in.hostMonotonicMs = -5;
    in.envelope = &env;
    in.status = QStringLiteral("applied");
    in.message = QStringLiteral("Applied; not verified.");
    in.sessionId = QString::fromLatin1(kSession);
    in.hostDeviceId = QString::fromLatin1(kDevice);
    in.principal = QStringLiteral("11111111-2222-4333-8444-555555555555");
    in.delegator = QStringLiteral("not a uuid");
    in.receiptKey = key;
    // Json keeps insertion order, so this comparison fixes the order of the fields as well as
    // their names. jobId is listed although the envelope has none.
    const Json r = agentReceipt(in);
    QStringList keys;
    for (auto it = r.begin(); it != r.end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys.join(u','),
             QStringLiteral("protocol,actionId,idempotencyKey,sessionId,deviceId,jobId,principal,"
                            "delegator,hostBuild,leaseEpoch,policyVersion,argumentDigest,"
                            "preObservationId,postObservationId,executionStatus,"
                            "verificationStatus,acceptedAt,appliedAt,hostMonotonicMs,"
                            "nativeErrorCode,retryable,correlationId,safeMessage"));
    QCOMPARE(r["actionId"], Json("act-1"));
    QCOMPARE(r["correlationId"], Json("act-1"));
    QCOMPARE(r["leaseEpoch"], Json(3));
    QCOMPARE(r["hostBuild"], Json("0.2.4+25"));
    QCOMPARE(r["principal"], Json("11111111-2222-4333-8444-555555555555"));
    QCOMPARE(r["delegator"], Json(kNilUuid));
    QCOMPARE(r["jobId"], Json());
    QCOMPARE(r["acceptedAt"], Json("2024-01-01T10:00:00.123Z"));
    QCOMPARE(r["appliedAt"], Json("2024-01-01T10:00:00.456Z"));
    // The input was -5; a negative monotonic time is reported as 0.
    QCOMPARE(r["hostMonotonicMs"], Json(0));
    QCOMPARE(r["nativeErrorCode"], Json());
    QCOMPARE(r["argumentDigest"], Json(toStd(argumentDigest(env.action))));
    QCOMPARE(r["preObservationId"], Json("obs-0123456789abcdef01234567"));

    // Without a parsed envelope, a raw value that is not an object counts as empty.
    ReceiptInputs bad;
    bad.acceptedAt = 0;
    bad.appliedAt = 5;  // only an applied receipt carries it
    bad.rawEnvelope = Json("junk");
    bad.status = QStringLiteral("unknown");
    bad.retryable = true;
    bad.code = QString(200, QLatin1Char('C'));
    bad.message = QString(600, QLatin1Char('m'));
    bad.sessionId = QStringLiteral("nope");
    bad.receiptKey = key;
    const Json b = agentReceipt(bad);
    QCOMPARE(b["actionId"], Json("invalid"));
    QCOMPARE(b["idempotencyKey"], Json("invalid"));
    QCOMPARE(b["sessionId"], Json(kNilUuid));
    QCOMPARE(b["deviceId"], Json(kNilUuid));
    // With no usable number to report, the epoch and policy version fall back to 1, the smallest
    // value the envelope parser accepts, not to 0.
    QCOMPARE(b["leaseEpoch"], Json(1));
    QCOMPARE(b["policyVersion"], Json(1));
    QCOMPARE(b["preObservationId"], Json("invalid"));
    QCOMPARE(b["argumentDigest"], Json(toStd(argumentDigest(Json()))));
    QCOMPARE(b["appliedAt"], Json());
    // `retryable` was set to true, but an unknown status overrides it. The same flag goes through
    // for the rejected receipt below.
    QCOMPARE(b["retryable"], Json(false));
    // Overlong text is cut, not refused: the 200 character code to 128 and the 600 character
    // message to 500.
    QCOMPARE(b["nativeErrorCode"].get<std::string>().size(), size_t(128));
    QCOMPARE(b["safeMessage"].get<std::string>().size(), size_t(500));
    QCOMPARE(b["acceptedAt"], Json("1970-01-01T00:00:00.000Z"));

    // A raw envelope that failed late still lends its usable fields.
    ReceiptInputs partial = bad;
    partial.status = QStringLiteral("rejected");
    // An epoch of -4 is enough to make the envelope unparseable, so the receipt works from the raw
    // fields: the epoch becomes 1 while actionId and jobId are still taken over.
    Json raw = with(validEnvelope(), {"leaseEpoch"}, -4);
    raw["jobId"] = "job-2";
    raw["action"] = Json{{"type", "type_text"}, {"text", "secret"}};
    partial.rawEnvelope = raw;
    partial.hostDeviceId = QString::fromLatin1(kDevice);
    const Json p = agentReceipt(partial);
    QCOMPARE(p["actionId"], Json("act-1"));
    QCOMPARE(p["leaseEpoch"], Json(1));
    QCOMPARE(p["jobId"], Json("job-2"));
    QCOMPARE(p["deviceId"], Json(kDevice));
    QCOMPARE(p["retryable"], Json(true));
    // The typed text gets the keyed digest even though this action did not go through the parser,
    // so a rejected receipt does not carry the plain digest of it either.
    QCOMPARE(p["argumentDigest"], Json(toStd(receiptArgumentDigest(raw["action"], key))));
    QVERIFY(p["argumentDigest"] != Json(toStd(argumentDigest(raw["action"]))));
}

// text() adds the class name in front of the message, and what() gives the same string as UTF-8,
// so code that catches a std::exception sees the prefixed form.
void TstAgentProtocol::errorText() {
    const AgentProtocolError e(QStringLiteral("Wrong protocol"));
    QCOMPARE(e.text(), QStringLiteral("AgentProtocolError: Wrong protocol"));
    QCOMPARE(QString::fromUtf8(e.what()), e.text());
}

// Runs without an application object, which is enough because nothing here waits on an event loop.
// A test that needs one would need a different main macro.
QTEST_APPLESS_MAIN(TstAgentProtocol)
#include "tst_agent_protocol.moc"
