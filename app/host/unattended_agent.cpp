/*
 * Serves queued requests for this host without anyone present: a timer drives poll(), which asks
 * the server through signed calls, picks and checks a screen, accepts one request, shares into a
 * new session and gives that session to the onSession_ callback. Each server call goes through
 * proof(), which needs a challenge and a native signature before the real request. The settings
 * form a policy that poll() captures once and compares again after its waits, so a save made in
 * between is noticed. Because almost every step suspends, coroutines hold a lifetime token and
 * test it before touching the agent again. initialize() has to run before any timed polling
 * happens, and configure() saves to preferences before it changes the live fields.
 */
#include "app/host/unattended_agent.h"

#include <limits>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/core/state/preferences.h"
#include "app/host/host_payload.h"
#include "app/media_bridge/desktop_capturer_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_displays.h"
#include "app/session/session_peer.h"
#include "app/session/session_sharing.h"
#include "app/session_services/session_clipboard.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

const QString kNoScreenPermission =
    QStringLiteral("Restore Screen Recording permission on this host.");
const QString kNoDisplays = QStringLiteral("There are no available displays on this host.");
const QString kApprovedGone =
    QStringLiteral("The approved display is unavailable. Choose it again on this host.");
const QString kScreenChanged =
    QStringLiteral("The approved screen changed. Choose it again on this host.");
const QString kHostBusy = QStringLiteral("The host is busy.");
const QString kSaveRefused = QStringLiteral("Kelvo could not save the screen setting.");

// The poll ends without a request to handle.
struct NothingToDo {};

// The agent was destroyed during a wait: nothing of it may be touched any more; only what the
// poll's own frame holds (the session it made) is cleaned up.
struct AgentGone {};

// A failure that happened before the accept answered: the request stays queued.
struct BeforeAccept {
    // Kept as an exception_ptr so the original exception, with its type and text, survives the
    // rethrow and can be turned into a message in poll()'s outer handler.
    std::exception_ptr failure;
};

QString failureText(const std::exception_ptr& failure) {
    return exceptionText(failure);
}

// A null pointer or a non-object gives nullopt, while an empty object gives an empty map. Callers
// must keep the two apart: a null approved_ lets poll() choose among all screens, but an empty map
// still ties it to the saved display.
std::optional<QHash<QString, QString>> textMap(const Json* value) {
    if (!value || !value->is_object())
        return std::nullopt;
    QHash<QString, QString> out;
    for (auto it = value->begin(); it != value->end(); ++it)
        if (it.value().is_string())  // other values cannot name a screen and are left out
            out.insert(toQString(it.key()), toQString(it.value().get<std::string>()));
    return out;
}

}  // namespace

// Null sources are dropped and the order is kept, which matters because poll() falls back to the
// first entry when no primary display matches.
QCoro::Task<QList<HostDisplay>> enumerateHostDisplays() {
    const QList<SourceType> types{SourceType::Screen};
    const QList<DesktopSourcePtr> sources =
        co_await DesktopCapturerNative::instance().getSources(types);
    QList<HostDisplay> out;
    for (const DesktopSourcePtr& s : sources)
        if (s)
            out.append({s->id(), s->name()});
    co_return out;
}

// ----------------------------------------------------------------------- the real session

RemoteHostSession::RemoteHostSession(Clock& clock, const QString& base, bool lockOnEnd,
                                     bool clipboard)
    : api_(std::make_unique<Api>(clock, base)) {
    RemoteSession::Options options;
    options.lockOnEnd = lockOnEnd;
    options.unattendedClipboard = clipboard;
    // The session runs on *api_, so api_ is built first in the initializer list, and the
    // destructor drops the session before it closes the client.
    session_ = std::make_unique<RemoteSession>(*api_, true, options, clock);
    // Passing the inner session's changes on is what lets the agent wait for "connected" and
    // "ready" on this object without knowing about RemoteSession.
    connect(session_.get(), &Observable::changed, this, [this]() { notify(); });
}

RemoteHostSession::~RemoteHostSession() {
    // The token dies first, so a share() still suspended when this object goes returns at its
    // check and does not read session_. The session is then disposed and freed while the client it
    // uses still exists.
    lifetime_.end();
    if (session_)
        session_->dispose();
    session_.reset();
    api_->close();
}

QCoro::Task<> RemoteHostSession::attachUnattended(Json grant) {
    co_await session_->attachUnattended(std::move(grant), false);
}

QCoro::Task<> RemoteHostSession::share(QString source, int fps,
                                       std::function<bool()> allowCapture) {
    // Taken before the wait, because the session object can be deleted while the share is in
    // progress and every line after the wait reads session_.
    const LifetimeToken alive = lifetime_.token();
    std::optional<QString> chosen = source;
    co_await session_->sharing()->share(chosen, fps, false, std::move(allowCapture));
    if (!alive)
        co_return;
    // A share that did not take leaves the session's error; the agent reports it.
    if (!session_->peer() || !session_->peer()->captureStream()) {
        if (session_->error())
            throw Refusal(*session_->error());
    }
}

QCoro::Task<> RemoteHostSession::setControl(bool on) {
    co_await session_->setControl(on);
}
QCoro::Task<> RemoteHostSession::end() {
    co_await session_->end();
}
bool RemoteHostSession::connected() const {
    return session_->connected();
}
bool RemoteHostSession::terminal() const {
    return session_->terminal();
}
// Tests for a recorded connection time, not for a link that is up now. watchViewer() relies on the
// difference: a viewer who came and dropped is not one who never arrived.
bool RemoteHostSession::everConnected() const {
    return session_->context().connectedAt.has_value();
}
bool RemoteHostSession::ready() const {
    return session_->ready();
}
bool RemoteHostSession::unattendedClipboard() const {
    return session_->unattendedClipboard();
}
void RemoteHostSession::allowClipboard() {
    session_->clipboardSync()->allow(true);
}
QCoro::Task<> RemoteHostSession::offerDisplays(
    std::optional<QHash<QString, QString>> saved,
    std::function<std::optional<bool>()> policyIsCurrent) {
    QCoro::Task<> offering =
        session_->offerUnattendedDisplays(std::move(saved), std::move(policyIsCurrent));
    co_await std::move(offering);
}
// poll() calls this just before it deletes an unused session, and the destructor then disposes the
// inner session again, so the inner dispose() runs more than once for one object.
void RemoteHostSession::dispose() {
    session_->dispose();
    Observable::dispose();
}

// ----------------------------------------------------------------------- the agent

UnattendedAgent::UnattendedAgent(
    QString deviceId, std::function<bool()> isBusy,
    std::function<void(std::unique_ptr<UnattendedHostSession>)> onSession, QString base,
    Dependencies deps, QObject* parent)
    : Observable(parent),
      deviceId_(std::move(deviceId)),
      isBusy_(std::move(isBusy)),
      onSession_(std::move(onSession)),
      base_(std::move(base)),
      clock_(deps.clock ? *deps.clock : Clock::system()),
      prefs_(*deps.preferences),
      makeSession_(std::move(deps.makeSession)),
      listScreens_(std::move(deps.listScreens)),
      api_(std::make_unique<Api>(clock_, base_)) {
    // Missing dependencies are replaced here, except preferences: that pointer is dereferenced in
    // the initializer list and must not be null. The clock falls back to the system clock. clock_
    // and base_ are declared before api_, so they are ready when the client is built from them.
    if (!makeSession_) {
        makeSession_ = [this](bool lockOnEnd, bool clipboard) {
            return std::make_unique<RemoteHostSession>(clock_, base_, lockOnEnd, clipboard);
        };
    }
    if (!listScreens_)
        listScreens_ = []() { return enumerateHostDisplays(); };
}

UnattendedAgent::~UnattendedAgent() {
    // Ending the lifetime before dispose() means that a coroutine resumed while the client closes
    // already finds its token dead and leaves the agent's fields alone.
    lifetime_.end();
    dispose();
}

// Server and device are both part of the key, so one computer keeps separate settings per server.
// With base "B" and device "D" the record is stored under "unattended.B.D.settings".
QString UnattendedAgent::key() const {
    return QStringLiteral("unattended.") + base_ + QStringLiteral(".") + deviceId_;
}

// Reads one of two layouts. If the ".settings" record exists, it alone decides, even when it
// cannot be parsed; the separate keys count only in its absence. configure() writes just the
// record, so after a successful save the separate keys are no longer consulted.
void UnattendedAgent::loadSettings() {
    const QString prefix = key();
    const std::optional<QString> record = prefs_.stringValue(prefix + QStringLiteral(".settings"));
    if (record) {
        // A record that is not a JSON object counts as anytime access off: nothing is shared on
        // the strength of settings that cannot be read.
        const std::optional<Json> parsed = parseJson(record->toUtf8());
        if (!parsed || !parsed->is_object())
            return;
        // Comparing an optional with a bool also sets the default: a missing "enabled" or
        // "clipboard" reads as off, and a missing "lockOnEnd" reads as on.
        enabled_ = getBool(*parsed, "enabled") == true;
        lockOnEnd_ = getBool(*parsed, "lockOnEnd") != false;
        clipboard_ = getBool(*parsed, "clipboard") == true;
        display_ = getString(*parsed, "display");
        const auto approved = textMap(getObject(*parsed, "approved"));
        approved_ =
            approved ? std::make_shared<const QHash<QString, QString>>(*approved) : Approved();
        return;
    }
    enabled_ = prefs_.boolValue(prefix + QStringLiteral(".enabled")).value_or(false);
    if (!enabled_)
        return;
    display_ = prefs_.stringValue(prefix + QStringLiteral(".display"));
    clipboard_ = prefs_.boolValue(prefix + QStringLiteral(".clipboard")).value_or(false);
    QHash<QString, QString> approved;
    const QStringList pairs =
        prefs_.value(prefix + QStringLiteral(".approvedDisplays")).toStringList();
    // The list is flat: id, identity, id, identity. The i + 1 bound drops a trailing id that has
    // no identity, so five entries give two pairs, from i = 0 and i = 2.
    for (qsizetype i = 0; i + 1 < pairs.size(); i += 2)
        approved.insert(pairs[i], pairs[i + 1]);
    // This layout yields a non-null map even when no pairs were stored, so such a host stays tied
    // to display_ and is not treated as sharing every screen.
    approved_ = std::make_shared<const QHash<QString, QString>>(std::move(approved));
}

QCoro::Task<> UnattendedAgent::initialize() {
    loadSettings();
    if (disposed_)
        co_return;
    notify();
    // The timer starts before the first poll is awaited, so a slow first poll does not delay the
    // schedule. Ticks that arrive while a poll runs return at once on polling_. The task returned
    // to the timer callback is dropped, which a QCoro task survives: it keeps running.
    pollTimer_ = clock_.repeating(kPollIntervalMs, [this]() { poll(); });
    co_await poll();
}

// Builds the whole record, stores it, checks the store and only then updates the fields, so that a
// refused save leaves the agent working under its earlier policy.
QCoro::Task<> UnattendedAgent::configure(bool enabled, std::optional<QString> display,
                                         std::optional<QHash<QString, QString>> approvedDisplays,
                                         std::optional<bool> lockOnEnd, bool clipboard) {
    // No value for lockOnEnd keeps the current setting. The clipboard has no such form: it is
    // forced off whenever access is off.
    const bool lock = lockOnEnd.value_or(lockOnEnd_);
    const bool clip = enabled && clipboard;
    Json record = Json::object();
    record["enabled"] = enabled;
    record["display"] = display ? Json(toStd(*display)) : Json();
    if (approvedDisplays) {
        Json approved = Json::object();
        for (auto it = approvedDisplays->cbegin(); it != approvedDisplays->cend(); ++it)
            approved[toStd(it.key())] = toStd(it.value());
        record["approved"] = approved;
    } else {
        // An explicit null keeps "no list, every screen" distinct from an empty list when
        // loadSettings() reads the record back.
        record["approved"] = Json();
    }
    record["lockOnEnd"] = lock;
    record["clipboard"] = clip;
    const QString settingsKey = key() + QStringLiteral(".settings");
    const QString text = QString::fromStdString(dumpJson(record));
    prefs_.setValue(settingsKey, text);
    // Reading the value back is how a failed write is detected. The throw has to come before the
    // assignments below, or memory and disk would hold different policies.
    if (prefs_.stringValue(settingsKey) != text)
        throw Refusal(kSaveRefused);

    enabled_ = enabled;
    lockOnEnd_ = lock;
    clipboard_ = clip;
    display_ = display;
    // Always a new map object: sessions that captured the old one see their policy go stale.
    approved_ = approvedDisplays
                    ? std::make_shared<const QHash<QString, QString>>(*approvedDisplays)
                    : Approved();
    lastError_.reset();
    if (!disposed_)
        notify();
    // A turn-on takes effect now, not at the next tick. The caller waits for that whole poll,
    // unless one is already running, in which case this returns immediately.
    if (enabled_)
        co_await poll();
}

// Makes one signed call in three waits: get a challenge for this purpose and payload hash, have
// the native side sign its message, then send payload, challenge id and signature together. A null
// Json means the agent died during a wait, so callers test their own token before they read the
// answer.
QCoro::Task<Json> UnattendedAgent::proof(QString purpose, Json payload) {
    // Signing out or switching the server deletes the agent at once, possibly while one of
    // these waits runs: after each, a dead agent's call ends quietly with no answer.
    LifetimeToken alive = lifetime_.token();
    // The challenge request carries just the hash, and the payload itself travels in the last
    // call. The same payload object must serve both, or the hash would not match what is sent.
    const QString hash = hostPayloadHash(payload);
    Json challengeBody = Json::object();
    challengeBody["deviceId"] = toStd(deviceId_);
    challengeBody["purpose"] = toStd(purpose);
    challengeBody["payloadHash"] = toStd(hash);
    const QString post = QStringLiteral("POST");
    const QString challengePath = QStringLiteral("/api/unattended/challenge");
    Api* api = api_.get();
    const Json challenge = co_await api->request(post, challengePath, challengeBody);
    if (!alive)
        co_return Json();
    const std::optional<QString> message = getString(challenge, "message");
    const std::optional<QString> challengeId = getString(challenge, "challengeId");
    if (!message || !challengeId)
        throw ApiException(QStringLiteral("The server returned an unexpected response."), 502);

    const QVariantMap signArgs{{QStringLiteral("deviceId"), deviceId_},
                               {QStringLiteral("message"), *message}};
    const QString signMethod = QStringLiteral("host.sign");
    MethodChannel channel = NativeHost::channel();
    const QVariant signature = co_await channel.invokeMethod(signMethod, signArgs);
    if (!alive)
        co_return Json();
    // The type is tested as well as the text because QVariant converts freely: a number such as 5
    // would otherwise pass as the non-empty string "5".
    if (signature.typeId() != QMetaType::QString || signature.toString().isEmpty())
        throw PlatformError(QStringLiteral("INVALID_ANSWER"),
                            QStringLiteral("The device key gave no signature."));

    Json body = Json::object();
    body["deviceId"] = toStd(deviceId_);
    body["purpose"] = toStd(purpose);
    body["payload"] = payload;
    body["challengeId"] = toStd(*challengeId);
    body["signature"] = toStd(signature.toString());
    QString path = QStringLiteral("/api/unattended/agent");
    if (purpose == QLatin1String("poll"))
        path += QStringLiteral("?preview=1");
    const Json answer = co_await api->request(post, path, body);
    if (!alive)
        co_return Json();
    co_return answer;
}

// Compares the approved map by pointer, not by content, so saving the same two screens again still
// makes an earlier capture stale. Two null pointers are equal, however: a capture made under
// "every screen" stays current through another such save with the same display.
bool UnattendedAgent::policyIsCurrent(const Captured& captured) const {
    return !disposed_ && enabled_ && approved_ == captured.approved && display_ == captured.display;
}

// Checks that the source id still stands for the screen that was approved, and that the settings
// have not moved on. Both parameters are taken by value so that they live in the coroutine's frame
// across the wait.
QCoro::Task<bool> UnattendedAgent::stillApproved(Captured captured, QString source) {
    LifetimeToken alive = lifetime_.token();
    // With no map, or an empty one, there is no identity to compare, and the answer rests on
    // policyIsCurrent() alone.
    if (captured.approved && !captured.approved->isEmpty()) {
        const auto saved = captured.approved->constFind(source);
        if (saved == captured.approved->cend())
            co_return false;
        const QString expected = *saved;
        const std::optional<QString> now = co_await NativeHost::displayIdentity(source);
        // A screen that can no longer be identified gives nullopt, which differs from any expected
        // text and so counts as not approved.
        if (!alive || now != expected)
            co_return false;
    }
    // Evaluated after the identity lookup on purpose: settings saved during that wait make the
    // answer false.
    co_return policyIsCurrent(captured);
}

// With a limit of 3, the first and second failures of a request return false and leave it queued;
// the third returns true. The entry is removed then, so the count starts from zero if the same id
// turns up again.
bool UnattendedAgent::failedBeforeAccept(const QString& requestId) {
    const int count = ++preAcceptFailures_[requestId];
    if (count < kRefuseAfterFailures)
        return false;
    preAcceptFailures_.remove(requestId);
    return true;
}

void UnattendedAgent::arm(QPointer<UnattendedHostSession> session, std::shared_ptr<bool> armed) {
    // Runs on every change of the session and once directly, so it must tolerate being called too
    // early, too late or repeatedly. The shared flag is set before control is requested, which
    // stops a change signalled by setControl() from asking twice; a failed attempt is not
    // repeated.
    if (!session || *armed || !session->connected() || session->terminal() || !enabled_ ||
        disposed_)
        return;
    *armed = true;
    // The lambda captures nothing and takes everything as parameters: these are copied into the
    // coroutine frame, while captures would vanish with the temporary closure at the first
    // suspension.
    [](UnattendedAgent* self, LifetimeToken alive,
       QPointer<UnattendedHostSession> s) -> QCoro::Task<> {
        try {
            co_await s->setControl(true);
        } catch (...) {
            if (alive) {
                self->lastError_ = failureText(std::current_exception());
                self->notify();
            }
        }
    }(this, lifetime_.token(), session);
}

void UnattendedAgent::watchViewer(UnattendedHostSession* session, qint64 durationMs) {
    QPointer<UnattendedHostSession> s(session);
    // The session belongs to someone else by the time this fires, hence the QPointer. A session
    // that had a viewer at any point is left running, even if that viewer has gone.
    viewerTimer_ = clock_.singleShot(durationMs, [s]() {
        if (s && !s->terminal() && !s->everConnected())
            s->end();
    });
}

// Offers screen switching once, either now or at the first change that finds the session ready.
// The policy callback tests the token before it uses the agent, so it can outlive the agent and
// then answers false.
void UnattendedAgent::offerScreens(UnattendedHostSession* session, const Captured& captured) {
    QPointer<UnattendedHostSession> s(session);
    LifetimeToken alive = lifetime_.token();
    // The policy goes stale with any save of the settings, and with the agent itself.
    std::function<std::optional<bool>()> policy = [this, alive, captured]() -> std::optional<bool> {
        return alive && policyIsCurrent(captured);
    };
    auto offer = [s, saved = captured.approved, policy]() {
        if (!s)
            return;
        // Stays empty when the policy has no map, which the session reads as every identified
        // screen.
        std::optional<QHash<QString, QString>> map;
        if (saved)
            map = *saved;
        // A failed offer leaves switching off; the session goes on with the one screen.
        [](QPointer<UnattendedHostSession> target, std::optional<QHash<QString, QString>> m,
           std::function<std::optional<bool>()> p) -> QCoro::Task<> {
            try {
                QCoro::Task<> offering = target->offerDisplays(std::move(m), std::move(p));
                co_await std::move(offering);
            } catch (...) {
            }
        }(s, std::move(map), policy);
    };
    if (session->ready()) {
        offer();
        return;
    }
    // The slot needs its own connection handle, which exists only after connect() returns, so both
    // sides share it through a pointer. Disconnecting before the offer keeps a later change from
    // making a second one.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(session, &Observable::changed, this, [s, offer, connection]() {
        if (!s || !s->ready())
            return;
        disconnect(*connection);
        offer();
    });
}

// Handles at most one request from start to end. Until the hand-over the session lives in this
// frame, and the typed exceptions choose the exit: nothing to do, agent gone, failed before the
// accept, or any other failure.
QCoro::Task<> UnattendedAgent::poll() {
    if (disposed_ || polling_ || !enabled_)
        co_return;
    LifetimeToken alive = lifetime_.token();
    // After every wait: a destroyed agent ends the poll without touching itself.
    const auto stillHere = [&alive]() {
        if (!alive)
            throw AgentGone{};
    };
    // Set before the first wait and cleared at the very end, after any session cleanup, so polls
    // cannot overlap.
    polling_ = true;
    std::unique_ptr<UnattendedHostSession> session;
    QString requestId;
    bool accepted = false;
    bool attached = false;
    // C++ does not allow co_await inside a catch handler, so the handlers only record the decision
    // and the refusal is sent after them.
    bool refuse = false;
    try {
        const QVariantMap permissions = co_await NativeHost::permissions();
        stillHere();
        // This refusal happens outside the inner try blocks, so it is shown as lastError_ but is
        // neither counted nor reported to the server.
        if (permissions.value(QStringLiteral("screen")) != QVariant(true))
            throw Refusal(kNoScreenPermission);
        const QString pollPurpose = QStringLiteral("poll");
        const Json empty = Json::object();
        const Json answer = co_await proof(pollPurpose, empty);
        stillHere();
        lastError_.reset();
        // Checked again because the signed call took several waits, during which the owner may
        // have turned access off or the host may have become busy.
        if (isBusy_() || disposed_ || !enabled_)
            throw NothingToDo{};
        const std::vector<Json> requests = Api::rows(answer, "requests");
        if (requests.empty())
            throw NothingToDo{};
        // Just the first request is taken; the others are left for later polls.
        const Json& request = requests.front();
        requestId = getString(request, "id").value_or(QString());
        if (requestId.isEmpty())
            throw NothingToDo{};
        const QString kind = getString(request, "kind").value_or(QString());

        const QVariantMap again = co_await NativeHost::permissions();
        stillHere();
        // Permission can be withdrawn while the server call runs, so it is asked for a second time
        // before anything is promised to a viewer.
        if (again.value(QStringLiteral("screen")) != QVariant(true))
            throw Refusal(kNoScreenPermission);

        if (kind == QLatin1String("reboot")) {
            // This host cannot restart itself: say so instead of accepting a request it will
            // never carry out.
            Json payload{{"outcome", "refused"}, {"requestId", toStd(requestId)}};
            const QString resultPurpose = QStringLiteral("result");
            co_await proof(resultPurpose, payload);
            throw NothingToDo{};
        }
        const bool preview = kind == QLatin1String("preview");
        // The snapshot every later check is measured against. It shares the map instead of copying
        // it, which is what makes the pointer comparison in policyIsCurrent() work.
        const Captured captured{approved_, display_};

        // The screen is chosen and checked before any session exists.
        QString source;
        try {
            const QList<HostDisplay> screens = co_await listScreens_();
            stillHere();
            // Without a map the primary display wins, then the first in the list. For screens a
            // and b with primary b the source is b; if the primary is unknown it is a.
            if (!captured.approved) {
                const std::optional<QString> primary = co_await NativeHost::primaryDisplay();
                stillHere();
                for (const HostDisplay& d : screens)
                    if (primary && d.id == *primary)
                        source = d.id;
                if (source.isEmpty() && !screens.isEmpty())
                    source = screens.front().id;
                if (source.isEmpty())
                    throw Refusal(kNoDisplays);
            } else {
                // With a map there is no fallback: the saved display must be present, since
                // another screen would be one the owner did not choose for this.
                for (const HostDisplay& d : screens)
                    if (captured.display && d.id == *captured.display)
                        source = d.id;
                if (source.isEmpty())
                    throw Refusal(kApprovedGone);
            }
            const bool ok = co_await stillApproved(captured, source);
            stillHere();
            if (!ok)
                throw Refusal(kScreenChanged);
        } catch (const Refusal&) {
            // Only a Refusal is converted into a counted failure. AgentGone passes through to its
            // own handler, and other exceptions go to the general one.
            throw BeforeAccept{std::current_exception()};
        }

        // Built with the settings as they stand now and before the accept is sent. If the accept
        // or a later step fails, the code at the bottom of the poll ends it.
        session = makeSession_(lockOnEnd_, clipboard_);
        Json acceptPayload = Json::object();
        if (preview)
            acceptPayload["preview"] = true;
        acceptPayload["requestId"] = toStd(requestId);
        const QString acceptPurpose = QStringLiteral("accept");
        Json grant;
        try {
            grant = co_await proof(acceptPurpose, acceptPayload);
        } catch (...) {
            throw BeforeAccept{std::current_exception()};
        }
        stillHere();
        // From here until attached is set, a failure leaves the viewer with an accepted request
        // and no session, so the general handler asks for a refusal to be sent.
        accepted = true;
        preAcceptFailures_.remove(requestId);
        if (disposed_ || !enabled_ || isBusy_())
            throw Refusal(kHostBusy);

        co_await session->attachUnattended(grant);
        stillHere();
        attached = true;

        // Accepting and attaching took time, so the screen is checked once more. The result is not
        // thrown but handed to share() through allowCapture, which also tests the policy at the
        // moment it is called.
        const bool ok = co_await stillApproved(captured, source);
        stillHere();
        std::function<bool()> allowCapture = [this, alive, ok, captured]() {
            return alive && ok && policyIsCurrent(captured);
        };
        const int fps = preview ? kPreviewFps : kSessionFps;
        co_await session->share(source, fps, std::move(allowCapture));
        stillHere();

        // Only a boolean true grants control: any other value of a server's grant is no grant.
        const bool control = getBool(grant, "control") == true;
        // Needs all three: control was granted, the session was made with the clipboard, and the
        // setting is still on after the waits above.
        if (control && session->unattendedClipboard() && clipboard_)
            session->allowClipboard();
        // Switching makes sense only with a choice of screens: no map means all of them, while a
        // map of one entry leaves nothing to switch to.
        if (!preview && (!captured.approved || captured.approved->size() > 1))
            offerScreens(session.get(), captured);
        if (control) {
            QPointer<UnattendedHostSession> s(session.get());
            auto armed = std::make_shared<bool>(false);
            connect(session.get(), &Observable::changed, this,
                    [this, s, armed]() { arm(s, armed); });
            // Covers a session that connected before the slot above was attached; the shared flag
            // keeps the two routes from arming it twice.
            arm(s, armed);
        }
        if (!preview) {
            const std::optional<qint64> seconds = getInt(grant, "viewerWindowSeconds");
            // A window longer than a timer can wait is as long as one can.
            constexpr qint64 kLongestMs = std::numeric_limits<int>::max();
            // A missing, zero or negative window gives 90000 ms, and 120 seconds gives 120000. The
            // limit is 2147483 seconds, because 2147483647 / 1000 rounds down to that; testing by
            // division first keeps the multiplication from overflowing.
            watchViewer(session.get(), !seconds || *seconds <= 0      ? kDefaultViewerWindowMs
                                       : *seconds > kLongestMs / 1000 ? kLongestMs
                                                                      : *seconds * 1000);
        }
        handedOver_.removeAll(nullptr);
        // Recorded before the move, because the unique_ptr is empty afterwards. That emptiness
        // also makes the cleanup at the bottom skip a session that was handed over.
        handedOver_.append(QPointer<UnattendedHostSession>(session.get()));
        onSession_(std::move(session));
    } catch (const AgentGone&) {
    } catch (const NothingToDo&) {
    } catch (const BeforeAccept& before) {
        if (alive) {
            lastError_ = failureText(before.failure);
            refuse = failedBeforeAccept(requestId);
        }
    } catch (...) {
        if (alive)
            lastError_ = failureText(std::current_exception());
        // Limited to the gap between accept and attach. Earlier the request is still queued, and
        // later the session's own end informs the server.
        refuse = alive && accepted && !attached;
    }
    if (refuse && alive) {
        Json payload{{"outcome", "refused"}, {"requestId", toStd(requestId)}};
        const QString resultPurpose = QStringLiteral("result");
        try {
            co_await proof(resultPurpose, payload);
        } catch (...) {
            // The report is a courtesy to the viewer; the request expires on the server anyway.
        }
    }
    // A session that was not handed on ends here, also when the agent is gone: once attached,
    // its end tells the server.
    if (session) {
        try {
            co_await session->end();
        } catch (...) {
        }
        session->dispose();
        session.reset();
    }
    // Nothing above this line touches a member without testing the token, and polling_ is a
    // member, so a destroyed agent has to leave here.
    if (!alive)
        co_return;
    polling_ = false;
    if (!disposed_)
        notify();
}

QCoro::Task<> UnattendedAgent::endHandedSessions() {
    // Iterates over a copy because each wait lets a poll change handedOver_ or lets the agent be
    // deleted. No member is read after the first wait, and a session that fails to end does not
    // stop the others.
    const QList<QPointer<UnattendedHostSession>> sessions = handedOver_;
    handedOver_.removeAll(nullptr);
    for (const QPointer<UnattendedHostSession>& s : sessions) {
        if (!s || s->disposed() || s->terminal())
            continue;
        // The session's end withdraws control and tells the viewer; its owner closes it.
        QPointer<UnattendedHostSession> session = s;
        try {
            co_await session->end();
        } catch (...) {
        }
    }
}

void UnattendedAgent::dispose() {
    if (disposed_)
        return;
    // Set before the timers and the client are shut down, so a poll that resumes, or a policy
    // check made meanwhile, already sees the agent as finished. Sessions handed over earlier are
    // not ended here.
    disposed_ = true;
    pollTimer_.cancel();
    viewerTimer_.cancel();
    api_->close();
    Observable::dispose();
}

}  // namespace kelvo::app
