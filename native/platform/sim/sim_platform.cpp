/*
 * Implements the platform interfaces in memory: calls are recorded in plain fields, and answers
 * follow switches that a test sets beforehand. createSimPlatform() fills the platform's slots and
 * returns it with a typed handle to each part, through which the test reads and steers what the
 * host code does. Keychain and notification answers go through the event loop, so a test must let
 * it run, whereas screen-capture requests and commands are answered inside the call unless
 * deferred. Device keys pass through to the OpenSSL implementation.
 */
#include "native/platform/sim/sim_platform.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "native/platform/x11/openssl_device_keys.h"

namespace kelvo::platform::sim {

bool SimInput::postKey(quint16 virtualKey, bool down, quint64 flags, bool modifier) {
    // A refused key leaves no event, so the list holds just what was accepted.
    if (failingKeys.contains(virtualKey))
        return false;
    SimInputEvent e;
    e.kind = SimInputEvent::Kind::Key;
    e.virtualKey = virtualKey;
    e.down = down;
    e.flags = flags;
    e.modifier = modifier;
    events.append(e);
    return true;
}

bool SimInput::postMouse(MouseEvent type, QPointF point, int button, quint64 flags) {
    if (failMouse)
        return false;
    SimInputEvent e;
    e.kind = SimInputEvent::Kind::Mouse;
    e.mouse = type;
    e.point = point;
    e.button = button;
    e.flags = flags;
    events.append(e);
    // Any accepted mouse event moves the pointer, button presses included; a refused one leaves it
    // where it was.
    pointer = point;
    return true;
}

bool SimInput::postScroll(qint32 wheel1, std::optional<qint32> wheel2) {
    SimInputEvent e;
    e.kind = SimInputEvent::Kind::Scroll;
    e.wheel1 = wheel1;
    // Kept optional, so a missing second wheel can be told from a delta of 0.
    e.wheel2 = wheel2;
    events.append(e);
    return true;
}

// The whole text becomes one event: two scalars give one entry holding both. A refusal records
// nothing, in line with the interface's rule that a refused text types nothing.
bool SimInput::typeText(const std::vector<char32_t>& scalars) {
    if (failText)
        return false;
    SimInputEvent e;
    e.kind = SimInputEvent::Kind::Text;
    e.text = scalars;
    events.append(e);
    return true;
}

void SimPermissions::requestScreenCapture(std::function<void(std::optional<bool>)> done) {
    if (deferScreenRequests) {
        // The request stays open until someone runs the stored callback.
        pendingScreenRequests.append(std::move(done));
        return;
    }
    done(screenRequestAnswer);
}

bool SimPermissions::openSettings(const QString& section) {
    // Recorded even when the answer is false, so attempts can be checked too.
    openedSections.append(section);
    return settingsOpen;
}

// A single awake display at the origin, so its local coordinates equal the global ones.
DisplayInfo SimDisplays::standard() {
    DisplayInfo d;
    d.id = 1;
    d.uuid = QStringLiteral("0E9A53C4-1D2B-4E5F-8A6B-7C8D9E0F1A2B");
    d.bounds = QRectF(0, 0, 1920, 1080);
    d.active = true;
    return d;
}

std::optional<DisplayInfo> SimDisplays::display(quint32 id) {
    for (const DisplayInfo& d : std::as_const(all))
        if (d.id == id)
            return d;
    return std::nullopt;
}

// Queuing keeps the interface's promise: the callback never runs inside the call that asked, and
// answers come in call order. This object is the context, so answers still pending are dropped
// when it is destroyed. While hang is set, the callback is stored and its result discarded.
void SimKeychain::answer(Done done, KeychainResult result) {
    if (hang) {
        swallowed_.append(std::move(done));
        return;
    }
    QMetaObject::invokeMethod(
        this, [done = std::move(done), result] { done(result); }, Qt::QueuedConnection);
}

void SimKeychain::read(const QString& service, const QString& account, Done done) {
    ++calls;
    KeychainResult r;
    if (readFailure) {
        // The status needs no change, since a KeychainResult starts as Failed; write() and
        // remove() rely on this too.
        r.code = *readFailure;
    } else if (auto it = items.constFind({service, account}); it != items.cend()) {
        r.status = KeychainResult::Status::Ok;
        r.data = it.value();
    } else {
        r.status = KeychainResult::Status::NotFound;
    }
    answer(std::move(done), r);
}

void SimKeychain::write(const QString& service, const QString& account, const QByteArray& data,
                        Done done) {
    ++calls;
    KeychainResult r;
    if (writeFailure) {
        r.code = *writeFailure;
    } else {
        // The item changes at once and only the answer is delayed, so a read made right after sees
        // the new data, and a write whose answer hangs has still taken effect.
        items.insert({service, account}, data);
        r.status = KeychainResult::Status::Ok;
    }
    answer(std::move(done), r);
}

void SimKeychain::remove(const QString& service, const QString& account, Done done) {
    ++calls;
    KeychainResult r;
    if (removeFailure) {
        r.code = *removeFailure;
    } else {
        r.status = items.remove({service, account}) ? KeychainResult::Status::Ok
                                                    : KeychainResult::Status::NotFound;
    }
    answer(std::move(done), r);
}

SimDeviceKeys::SimDeviceKeys() : real_(std::make_unique<x11::OpenSslDeviceKeys>()) {}
SimDeviceKeys::~SimDeviceKeys() = default;

std::optional<QByteArray> SimDeviceKeys::generate() {
    if (failGenerate)
        return std::nullopt;
    // Counts calls that get past the switch, whether or not a key results.
    ++generated;
    return real_->generate();
}

std::optional<QByteArray> SimDeviceKeys::publicPoint(const QByteArray& privateKey) {
    if (failExport)
        return std::nullopt;
    auto point = real_->publicPoint(privateKey);
    if (point && compressedExport) {
        // The point is 65 bytes: 4, then x in bytes 1 to 32, then y. The last byte holds y's
        // lowest bit, which picks the prefix: a y ending in 0x7B is odd and gives 3, an even one
        // gives 2. With x appended the result has 33 bytes.
        const char prefix = (static_cast<unsigned char>(point->back()) & 1) ? 3 : 2;
        return QByteArray(1, prefix) + point->mid(1, 32);
    }
    return point;
}

std::optional<QByteArray> SimDeviceKeys::sign(const QByteArray& privateKey,
                                              const QByteArray& message) {
    if (failSign)
        return std::nullopt;
    return real_->sign(privateKey, message);
}

void RecordingCommandRunner::run(const QString& program, const QStringList& arguments,
                                 std::function<void(bool)> done) {
    // Recorded before the answer, so the callback already finds the command in the list. No
    // program is started.
    commands.append({program, arguments});
    done(succeed);
}

FocusedElement SimFocus::standardElement() {
    FocusedElement e;
    e.pid = 4242;
    e.app = QStringLiteral("org.example.editor");
    e.window = QStringLiteral("window-1");
    e.windowFrame = QRectF(100, 100, 800, 600);
    e.element = QStringLiteral("field-1");
    e.elementWindow = e.window;
    // Lies inside the window: x 200 to 600 within 100 to 900, y 200 to 240 within 100 to 700.
    e.elementFrame = QRectF(200, 200, 400, 40);
    e.kind = FocusKind::Editable;
    return e;
}

std::optional<FocusedElement> SimFocus::focusedElement() {
    ++reads;
    // Copied before the hook runs, so a hook that moves the focus leaves this answer as it was and
    // shows only in the next read.
    const std::optional<FocusedElement> now = element;
    if (afterRead)
        afterRead();
    return now;
}

std::optional<QByteArray> SimPasteboard::data(const QString& mimeType) {
    // The hook runs before the contents are looked at, so a replacement made in it is what this
    // read returns.
    if (onRead)
        onRead();
    if (!contents)
        return std::nullopt;
    if (mimeType == QLatin1String("text/plain")) {
        if (!contents->hasText())
            return std::nullopt;
        return contents->text().toUtf8();
    }
    // QMimeData gives an empty array for a format it lacks; the check turns that into none.
    if (!contents->hasFormat(mimeType))
        return std::nullopt;
    return contents->data(mimeType);
}

QList<QUrl> SimPasteboard::urls() {
    if (onRead)
        onRead();
    return contents ? contents->urls() : QList<QUrl>();
}

std::optional<qint64> SimPasteboard::replace(std::unique_ptr<QMimeData> c) {
    // A refusal changes neither contents nor count, so callers see the clipboard as untouched.
    if (failReplace || !c)
        return std::nullopt;
    contents = std::move(c);
    // Answers the count after the step: 4 becomes 5 and 5 is returned.
    return ++count;
}

// Plays another program's copy: failReplace does not apply, and null empties the clipboard yet
// still counts as a change.
void SimPasteboard::copyFromElsewhere(std::unique_ptr<QMimeData> c) {
    contents = std::move(c);
    ++count;
}

void SimStatusItem::show(const StatusMenu& m, std::function<void()> s, std::function<void()> o,
                         std::function<void()> q) {
    shown = true;
    menu = m;
    // The status text overwrites any tooltip set earlier.
    toolTip = m.status;
    ++builds;
    stop = std::move(s);
    open = std::move(o);
    quit = std::move(q);
}

void SimNotifications::notify(const QString& title, const QString& body,
                              std::function<void(bool)> done) {
    // Decided at the call, so changing refuse before the answer arrives has no effect on it. The
    // queued call hangs on the application object and captures nothing of this one, so it does not
    // depend on this object's lifetime.
    const bool posting = !refuse;
    if (posting)
        posted.append({title, body});
    // Answered later, like a real service.
    QMetaObject::invokeMethod(
        qApp,
        [done, posting] {
            if (done)
                done(posting);
        },
        Qt::QueuedConnection);
}

bool SimHotKey::registerKey(std::function<void()> pressed) {
    // Refused attempts count too, and they leave an earlier registration and its callback in
    // place.
    ++registrations;
    if (takenElsewhere)
        return false;
    held = true;
    pressedCallback = std::move(pressed);
    return true;
}

void SimHotKey::press() {
    if (!held || !pressedCallback)
        return;
    // The callback is copied into the queued call, so registering another one before the event
    // loop runs does not alter this press.
    QMetaObject::invokeMethod(
        qApp, [cb = pressedCallback] { cb(); }, Qt::QueuedConnection);
}

namespace {
// Puts a new sim part into its platform slot and hands back the test's handle to it.
template <typename Part, typename Slot>
Part* install(Slot& slot) {
    auto part = std::make_unique<Part>();
    // Taken before the move empties part. The slot owns the object, so the handle is valid only as
    // long as the slot keeps it.
    Part* handle = part.get();
    slot = std::move(part);
    return handle;
}
}  // namespace

SimPlatform createSimPlatform() {
    SimPlatform sim;
    sim.platform = std::make_unique<Platform>();
    // The Platform lives on the heap, so moving the returned SimPlatform leaves the handles valid;
    // they must not be used once the platform is destroyed.
    Platform& p = *sim.platform;
    sim.input = install<SimInput>(p.input);
    sim.permissions = install<SimPermissions>(p.permissions);
    sim.displays = install<SimDisplays>(p.displays);
    sim.focus = install<SimFocus>(p.focus);
    sim.keychain = install<SimKeychain>(p.keychain);
    sim.deviceKeys = install<SimDeviceKeys>(p.deviceKeys);
    sim.screenLock = install<SimScreenLock>(p.screenLock);
    sim.pasteboard = install<SimPasteboard>(p.pasteboard);
    sim.statusItem = install<SimStatusItem>(p.statusItem);
    sim.notifications = install<SimNotifications>(p.notifications);
    sim.hotKey = install<SimHotKey>(p.hotKey);
    sim.idleInhibitor = install<SimIdleInhibitor>(p.idleInhibitor);
    return sim;
}

}  // namespace kelvo::platform::sim
