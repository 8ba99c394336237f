// The host channel's native end over the sim platform, driven by a sequence of calls with any
// method name and any argument values (names and keys mostly from the channel's own table, so
// the calls reach past the argument checks). Every call is answered exactly once, by the bridge
// itself rather than by a dropped result, and nothing but a release's key and button ups is
// posted outside a successful "input" (or paste shortcut) made while control was armed; what
// an "input" posts is one event within the checked ranges.
#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QVariant>
#include <cmath>
#include <memory>

#include "native/host/host_context.h"
#include "native/host/kelvo_host.h"
#include "native/platform/sim/sim_platform.h"
#include "tests/fuzz/fuzz_check.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using kelvo::platform::sim::SimInputEvent;

namespace {

// A draw from this table picks each entry with roughly equal chance, so the repeats are weights:
// of 32 entries, "input" holds three and "authorize" two. Removing them as duplicates would make
// runs where control is armed and an input then goes through rarer.
const char* const kMethods[] = {"permissions",
                                "selfTestForeground",
                                "selfTestResume",
                                "requestHostPermissions",
                                "lockScreen",
                                "foregroundTarget",
                                "sessionCapabilities",
                                "sessionFocus",
                                "release",
                                "releaseInput",
                                "sessionClipboardRead",
                                "sessionClipboardWrite",
                                "sessionClipboardShortcut",
                                "openHostPermissionSettings",
                                "host.publicKey",
                                "host.sign",
                                "host.deleteKey",
                                "primaryDisplay",
                                "displayIdentity",
                                "selectDisplay",
                                "shell.update",
                                "shell.notify",
                                "shell.title",
                                "fullscreen",
                                "vault.read",
                                "vault.write",
                                "vault.delete",
                                "authorize",
                                "input",
                                "input",
                                "input",
                                "authorize"};

// Shared by the top-level argument map and by maps nested inside values. Entries are picked by
// index, so reordering or inserting one changes what an already saved fuzz input decodes to; the
// same holds for the other two tables.
const char* const kKeys[] = {"action",
                             "x",
                             "y",
                             "phase",
                             "button",
                             "key",
                             "down",
                             "text",
                             "delta",
                             "deltaX",
                             "guardForeground",
                             "enabled",
                             "host",
                             "revision",
                             "target",
                             "sourceId",
                             "title",
                             "body",
                             "kind",
                             "format",
                             "formats",
                             "bytes",
                             "paths",
                             "section",
                             "value",
                             "message",
                             "deviceId",
                             "active",
                             "hotkey",
                             "tray",
                             "operation",
                             "metadataOnly",
                             "editable",
                             "windowId"};

// Digits appear here as strings, so a numeric argument can also arrive with the wrong type.
const char* const kTexts[] = {"pointer",   "key",         "text",     "scroll", "chord",
                              "move",      "down",        "up",       "KeyA",   "KeyV",
                              "ShiftLeft", "ControlLeft", "MetaLeft", "Enter",  "1",
                              "0",         "text/plain",  "screen",   "a",      ""};

// Recursion is bounded by depth: the choices run to 9 at depths 0 to 2 but stop at 7 from depth 3,
// which leaves out the list and the map. A list at depth 1 may thus hold a list at depth 2, whose
// elements at depth 3 are plain values. Once the input is used up the range draw gives its
// minimum, 0, so the value is a null QVariant.
QVariant anyValue(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange(0, depth > 2 ? 7 : 9)) {
        case 0:
            return QVariant();
        case 1:
            return in.ConsumeBool();
        case 2:
            // Small values cluster around zero, where sign and range checks turn; the next case
            // covers the whole 64-bit range.
            return qlonglong(in.ConsumeIntegralInRange<qint64>(-3, 3));
        case 3:
            return qlonglong(in.ConsumeIntegral<qint64>());
        case 4:
            // Straddles both ends of 0 to 1, so values just inside and just outside that interval
            // are common.
            return in.ConsumeFloatingPointInRange(-0.5, 1.5);
        case 5:
            // Spans the lowest to the largest finite double, so NaN and infinity do not come from
            // here.
            return in.ConsumeFloatingPoint<double>();
        case 6:
            return QString::fromLatin1(in.PickValueInArray(kTexts));
        case 7:
            return QString::fromStdString(in.ConsumeRandomLengthString(24));
        case 8: {
            QVariantList list;
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
                list.append(anyValue(in, depth + 1));
            return list;
        }
        default: {
            QVariantMap map;
            // Inserting a key that was already drawn replaces its value, so the map can end up
            // with fewer than n entries.
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
                map.insert(QString::fromLatin1(in.PickValueInArray(kKeys)),
                           anyValue(in, depth + 1));
            return map;
        }
    }
}

// About one call in ten passes a bare value of any type instead of a map. With no bytes left the
// draw is 0, which takes this same branch and yields null arguments.
QVariant anyArguments(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange(0, 9) == 0)
        return anyValue(in, 0);
    QVariantMap map;
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        const QString key = in.ConsumeIntegralInRange(0, 7) == 0
                                ? QString::fromStdString(in.ConsumeRandomLengthString(12))
                                : QString::fromLatin1(in.PickValueInArray(kKeys));
        // Values start at depth 1 because the argument map itself counts as level 0, leaving two
        // levels of containers inside it.
        map.insert(key, anyValue(in, 1));
    }
    return map;
}

// Mouse moves and presses, key presses, scrolls and text all count as real input here; only a key
// or button going up passes.
bool releaseOnly(const SimInputEvent& e) {
    if (e.kind == SimInputEvent::Kind::Key)
        return !e.down;
    return e.kind == SimInputEvent::Kind::Mouse && e.mouse == platform::MouseEvent::Up;
}

void checkInputEvent(const SimInputEvent& e, const QList<platform::DisplayInfo>& displays) {
    switch (e.kind) {
        case SimInputEvent::Kind::Mouse: {
            bool inside = false;
            for (const auto& d : displays)
                inside = inside || d.bounds.contains(e.point);
            // The point must lie on at least one display, so a point in a gap between two displays
            // fails even if it is within their joint outline.
            FUZZ_CHECK(inside);
            FUZZ_CHECK(e.button >= 0 && e.button <= 2);
            break;
        }
        case SimInputEvent::Kind::Scroll:
            FUZZ_CHECK(std::abs(e.wheel1) <= 1200);
            // The second wheel value is optional, and its absence is valid.
            FUZZ_CHECK(!e.wheel2 || std::abs(*e.wheel2) <= 1200);
            break;
        case SimInputEvent::Kind::Text:
            FUZZ_CHECK(!e.text.empty() && e.text.size() <= 512);
            // Control characters are refused at both ends: a line feed (0x0a) or delete (0x7f)
            // fails, while a space (0x20) and 0xa0 pass.
            for (char32_t c : e.text)
                FUZZ_CHECK(c >= 0x20 && !(c >= 0x7f && c <= 0x9f));
            break;
        case SimInputEvent::Kind::Key:
            break;
    }
}

// Counts callbacks instead of noting that one came, so that a second answer shows up. The response
// kept is the latest one.
struct Answer {
    int count = 0;
    MethodResponse response;
};

// Handles pending events without waiting for new ones. Repeated passes also deliver work that an
// earlier pass queued.
void pump() {
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Must be set before the application object is constructed, which is when Qt chooses its
    // platform plugin; no screen is then needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static, so one application serves every input of the process.
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    FakeClock clock;
    MessengerLink link;
    MethodChannel channel(link.appEnd(), QString::fromLatin1(native::kHostChannel));
    platform::sim::SimPlatform sim = platform::sim::createSimPlatform();
    platform::sim::SimInput* input = sim.input;
    // Copied before the platform is moved into the host; input events are later checked against
    // this list.
    const QList<platform::DisplayInfo> displays = sim.displays->all;
    auto host = std::make_unique<native::KelvoHost>(link.nativeEnd(), nullptr,
                                                    std::move(sim.platform), &clock);

    // Kept for the whole run, past each call's own turn, so that a late second answer is still
    // counted and caught at the end.
    std::vector<std::shared_ptr<Answer>> answers;
    for (int calls = in.ConsumeIntegralInRange(1, 8); calls > 0 && in.remaining_bytes() > 0;
         --calls) {
        const QString method = in.ConsumeIntegralInRange(0, 9) == 0
                                   ? QString::fromStdString(in.ConsumeRandomLengthString(20))
                                   : QString::fromLatin1(in.PickValueInArray(kMethods));
        const QVariant arguments = anyArguments(in);
        // Sampled before the call, since the call itself may arm or disarm control. The event
        // count is taken here for the same reason: events from that index on are the ones checked
        // against this call.
        const bool armed = host->control().armed;
        const qsizetype before = input->events.size();

        auto answer = std::make_shared<Answer>();
        answers.push_back(answer);
        // The callback holds its own reference to the answer, so it may run at any later time.
        channel.invokeMethod(method, arguments, [answer](const MethodResponse& r) {
            ++answer->count;
            answer->response = r;
        });
        // Calls that wait for the system answer once it does, or once their time limit passes.
        for (int round = 0; round < 4 && answer->count == 0; ++round) {
            // The first pass runs before the clock moves, so a call that needs no time limit is
            // answered at time zero. An unanswered one gets up to four advances, 240'000 in total.
            pump();
            if (answer->count == 0)
                clock.advance(60'000);
        }
        // Delivers what the last advance set off, and gives a duplicate answer the chance to
        // appear before the count is checked.
        pump();
        FUZZ_CHECK(answer->count == 1);
        FUZZ_CHECK(answer->response.code != QLatin1String("UNANSWERED"));

        const bool succeeded = answer->response.kind == MethodResponse::Kind::Value;
        // Both conditions are needed: with control unarmed, even a successful "input" may add
        // nothing but a release.
        const bool mayPost = armed && succeeded &&
                             (method == QLatin1String("input") ||
                              method == QLatin1String("sessionClipboardShortcut"));
        for (qsizetype i = before; i < input->events.size(); ++i)
            FUZZ_CHECK(mayPost || releaseOnly(input->events[i]));
        if (method == QLatin1String("input")) {
            if (!succeeded) {
                for (qsizetype i = before; i < input->events.size(); ++i)
                    FUZZ_CHECK(releaseOnly(input->events[i]));
            } else {
                // Exactly one new event: with 5 events before the call there must be 6 after it,
                // and the last is the one checked.
                FUZZ_CHECK(input->events.size() == before + 1);
                checkInputEvent(input->events.back(), displays);
            }
        }
    }

    // Tear-down answers whatever still waits; nothing is answered twice.
    host.reset();
    // With the host gone, queued work and timers get a last chance to run, the clock moving well
    // beyond the 240'000 a single call can use. An answer delivered a second time by any of them
    // raises its count to 2 and fails the check below.
    pump();
    clock.advance(600'000);
    pump();
    for (const auto& a : answers)
        FUZZ_CHECK(a->count == 1);
    return 0;
}
