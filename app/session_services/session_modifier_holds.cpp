/*
 * Keeps modifier keys down on the host for as long as the viewer has them switched on. The viewer
 * sends its whole key list under a rising ticket and then repeats keep-alives; the host presses or
 * releases the difference, answers, and lets the keys go when the keep-alives stop. Input sent
 * during a hold carries its ticket, so the host can drop what belonged to a hold that has ended.
 * Keys held this way are tracked apart from those pressed on the keyboard, and a generation
 * counter raised by a full release tells suspended coroutines that their state is out of date.
 */
#include "app/session_services/session_modifier_holds.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/core/native/native_host.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_input.h"
#include "app/session/session_recovery.h"
#include "app/session_services/session_actions.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

QVariantMap keyEvent(const QString& code, bool down, bool guard = false) {
    QVariantMap event{{QStringLiteral("action"), QStringLiteral("key")},
                      {QStringLiteral("key"), code},
                      {QStringLiteral("down"), down}};
    if (guard)
        event.insert(QStringLiteral("guardForeground"), true);
    return event;
}

// "button" as an integer; absent counts as 0.
std::optional<int> buttonOf(const Json& message) {
    const auto it = message.find("button");
    if (it == message.end() || it->is_null())
        return 0;
    if (!it->is_number_integer())
        return std::nullopt;
    return int(it->get<qint64>());
}

// A positive integer of the message, or none.
std::optional<int> positive(const Json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer())
        return std::nullopt;
    const qint64 v = it->get<qint64>();
    if (v < 1 || v > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(v);
}

}  // namespace

SessionModifierHolds::SessionModifierHolds(SessionContext& ctx) : ctx_(ctx) {}
SessionModifierHolds::~SessionModifierHolds() = default;

// Presses follow this order and releases run it backwards, so Control goes down first and comes up
// last.
const QStringList& SessionModifierHolds::modifierOrder() {
    static const QStringList order{QStringLiteral("ControlLeft"), QStringLiteral("ShiftLeft"),
                                   QStringLiteral("AltLeft"), QStringLiteral("MetaLeft")};
    return order;
}

bool SessionModifierHolds::isModifier(const QString& code) {
    return modifierOrder().contains(code);
}

std::optional<qint64> SessionModifierHolds::wireEpoch() const {
    return ctx_.actions ? ctx_.actions->_wireEpoch() : std::nullopt;
}

// --- Viewer ---------------------------------------------------------------------------------

bool SessionModifierHolds::viewerSupported() const {
    if (ctx_.isHost || !ctx_.approved || !ctx_.input || !ctx_.input->canSendInput())
        return false;
    if (ctx_.recovery && ctx_.recovery->reconnectDeadline())
        return false;
    if (!hostOffersHolds_ || !wireEpoch())
        return false;
    // This build's host implements holds on X11 as well.
    const QString& platform = ctx_.input->peerPlatform();
    return platform == QLatin1String("windows") || platform == QLatin1String("macos") ||
           platform == QLatin1String("linux");
}

void SessionModifierHolds::toggle(const QString& code) {
    if (!viewerSupported() || !isModifier(code))
        return;
    if (requested_.contains(code))
        requested_.removeAll(code);
    else
        requested_.append(code);
    // A change sends the full list under a new ticket: with Control held under ticket 4, adding
    // Shift sends ticket 5 with both keys. The old ticket's timers stop and start again only while
    // something is still requested.
    currentTicket_ = ++ticketCounter_;
    const int ticket = currentTicket_;
    send(ticket, requested_);
    keepAliveTimer_.cancel();
    replyTimer_.cancel();
    if (!requested_.isEmpty())
        armViewerTimers(ticket);
    if (ctx_.notify)
        ctx_.notify();
}

void SessionModifierHolds::armViewerTimers(int ticket) {
    replyTimer_ = ctx_.clock.singleShot(kReplyWaitMs, [this]() { clearViewer(true); });
    keepAliveTimer_ = ctx_.clock.repeating(kKeepAliveMs, [this, ticket]() {
        if (viewerSupported())
            send(ticket, std::nullopt);
        else
            clearViewer(true);
    });
}

void SessionModifierHolds::send(int ticket, const std::optional<QStringList>& keys) {
    const auto epoch = wireEpoch();
    if (!epoch)
        return;
    // The host tells the two uses apart by the field's presence: no "keys" is a keep-alive, an
    // empty array releases everything.
    Json message{{"type", "input.hold"}, {"epoch", *epoch}, {"ticket", ticket}};
    if (keys) {
        Json list = Json::array();
        for (const QString& k : *keys)
            list.push_back(toStd(k));
        message["keys"] = list;
    }
    ctx_.channel->send(message);
}

void SessionModifierHolds::clearViewer(bool sendRelease) {
    const bool wasEmpty = requested_.isEmpty();
    requested_.clear();
    keepAliveTimer_.cancel();
    replyTimer_.cancel();
    if (wasEmpty)
        return;
    // The release needs a fresh ticket, because the host ignores a key list whose ticket is not
    // above the highest it has accepted.
    if (sendRelease && ctx_.channel->ready()) {
        currentTicket_ = ++ticketCounter_;
        send(currentTicket_, QStringList{});
    }
    notifySoon();
}

void SessionModifierHolds::notifySoon() {
    // Queued so that the listener runs after the current call has returned; the token and the
    // disposed flag cover a session that ends before then.
    const LifetimeToken alive = ctx_.lifetime.token();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive]() {
            if (alive && !ctx_.disposed && ctx_.notify)
                ctx_.notify();
        },
        Qt::QueuedConnection);
}

Json SessionModifierHolds::bindInput(Json message) const {
    if (requested_.isEmpty())
        return message;
    const auto epoch = wireEpoch();
    message["holdTicket"] = currentTicket_;
    if (epoch)
        message["holdEpoch"] = *epoch;
    return message;
}

void SessionModifierHolds::receiveResult(const Json& m) {
    const auto epoch = getInt(m, "epoch");
    if (!viewerSupported() || !epoch || epoch != wireEpoch())
        return;
    // Handled before the ticket check, so a reset of the host's input counts even when it is
    // reported for an older hold.
    if (getBool(m, "resetInput") == true) {
        ++inputResetCount_;
        notifySoon();
    }
    if (requested_.isEmpty() || getInt(m, "ticket") != currentTicket_)
        return;
    // A confirmation restarts the wait, so the hold lasts only while the host keeps answering the
    // keep-alives.
    if (getBool(m, "held") == true)
        replyTimer_ = ctx_.clock.singleShot(kReplyWaitMs, [this]() { clearViewer(true); });
    else
        clearViewer();
}

void SessionModifierHolds::hostCapabilities(const Json& message) {
    hostOffersHolds_ = getBool(message, "hostModifierHold") == true;
    if (!hostOffersHolds_)
        clearViewer();
}

// --- Host -----------------------------------------------------------------------------------

bool SessionModifierHolds::hostSupported() const {
    return ctx_.isHost && !ctx_.options.privilegedHost &&
           (!ctx_.approval || ctx_.approval->participant().is_null()) && NativeHost::canControl();
}

void SessionModifierHolds::reply(int ticket, bool held, bool resetInput) {
    const auto epoch = wireEpoch();
    if (!epoch)
        return;
    Json message{
        {"type", "input.hold.result"}, {"epoch", *epoch}, {"ticket", ticket}, {"held", held}};
    if (resetInput)
        message["resetInput"] = true;
    ctx_.channel->send(message);
}

QCoro::Task<> SessionModifierHolds::waitRetiring() {
    // Loops because another retirement may have begun before this coroutine resumes. The future is
    // copied since retiring_ can be emptied during the wait.
    while (retiring_) {
        Future<void> done = retiring_->done;
        co_await done;
    }
}

QCoro::Task<> SessionModifierHolds::receive(Json m) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const auto epoch = getInt(m, "epoch");
    const auto ticket = positive(m, "ticket");
    if (!hostSupported() || !epoch || epoch != wireEpoch() || !ticket)
        co_return;
    co_await waitRetiring();
    if (!alive)
        co_return;
    if (!ctx_.actions || !ctx_.actions->_permitted() || epoch != wireEpoch())
        co_return;
    const auto keysIt = m.find("keys");
    if (keysIt == m.end()) {
        // A keep-alive extends only the live ticket, and only while it holds keys. For others the
        // answer is held false, on which the viewer drops its request if that ticket is still its
        // current one.
        if (*ticket == liveTicket_ && !held_.isEmpty()) {
            deadlineTimer_ = ctx_.clock.singleShot(kHostDeadlineMs,
                                                   [this, t = *ticket]() { retire(t, true); });
            reply(*ticket, true);
        } else {
            reply(*ticket, false);
        }
        co_return;
    }
    // After ticket 6, lists with ticket 5 or 6 are ignored. The whole list is checked before
    // highestTicket_ moves, so a malformed or repeated key changes nothing and gets no answer.
    if (*ticket <= highestTicket_ || !keysIt->is_array() || keysIt->size() > 4)
        co_return;
    QSet<QString> wanted;
    for (const Json& k : *keysIt) {
        if (!k.is_string())
            co_return;
        const QString code = toQString(k.get<std::string>());
        if (!isModifier(code) || wanted.contains(code))
            co_return;
        wanted.insert(code);
    }
    // Taken over before the first key event, so that a retirement or full release during the waits
    // below makes this run stale.
    highestTicket_ = *ticket;
    liveTicket_ = *ticket;
    deadlineTimer_ =
        ctx_.clock.singleShot(kHostDeadlineMs, [this, t = *ticket]() { retire(t, true); });
    const int generation = generation_;
    const auto stale = [&]() {
        return !alive || generation_ != generation || liveTicket_ != *ticket ||
               epoch != wireEpoch();
    };
    const QStringList& order = modifierOrder();
    // Release what the new request no longer holds, in reverse modifier order.
    for (auto it = order.crbegin(); it != order.crend(); ++it) {
        const QString code = *it;
        if (!held_.contains(code) || wanted.contains(code))
            continue;
        // A key that is also down from the keyboard stays down; only the hold's claim on it ends,
        // and the keyboard's own release lifts it later.
        if (!ownPressed_.contains(code)) {
            bool failed = false;
            try {
                const QVariantMap event = keyEvent(code, false);
                co_await NativeHost::input(event);
            } catch (const PlatformError&) {
                // Only noted here, because C++ does not allow co_await inside a catch handler.
                failed = true;
            }
            if (!alive)
                co_return;
            if (failed) {
                // After a failed release the key may still be down, so everything pressed is
                // released and the viewer is told that its input was reset.
                co_await releaseAll();
                if (!alive)
                    co_return;
                reply(*ticket, false, true);
                co_return;
            }
            if (stale())
                co_return;
        }
        held_.remove(code);
    }
    // Press the wanted keys in modifier order.
    for (const QString& code : order) {
        if (!wanted.contains(code) || held_.contains(code))
            continue;
        // Entered before the press is awaited, so that a retirement starting meanwhile finds the
        // key and releases it too.
        held_.insert(code);
        if (ownPressed_.contains(code))
            continue;
        bool failed = false;
        try {
            const QVariantMap event = keyEvent(code, true, true);
            co_await NativeHost::input(event);
        } catch (const PlatformError&) {
            failed = true;
        }
        if (!alive)
            co_return;
        if (failed) {
            if (stale())
                co_return;
            // A refused press (the focus left the shared display, say) was never made.
            held_.remove(code);
            retire(*ticket, true);
            co_await waitRetiring();
            co_return;
        }
        if (stale())
            co_return;
    }
    // After an empty list no ticket stays live, so later keep-alives for it are answered with held
    // false.
    if (held_.isEmpty()) {
        liveTicket_ = 0;
        deadlineTimer_.cancel();
    }
    reply(*ticket, !held_.isEmpty());
}

void SessionModifierHolds::retire(int ticket, bool notify) {
    if (ticket == 0 || ticket != liveTicket_)
        return;
    // Clearing the live ticket first makes a second call for the same ticket return above.
    // retiring_ is set before expire starts, so that input and new requests wait for the releases.
    liveTicket_ = 0;
    deadlineTimer_.cancel();
    Promise<void> done;
    const int id = ++retiringRuns_;
    retiring_ = Retiring{id, done.future()};
    expire(ticket, notify, done);
    // The run may have finished at once; then nothing waits for it.
    if (retiring_ && retiring_->id == id && retiring_->done.isReady())
        retiring_.reset();
}

QCoro::Task<> SessionModifierHolds::expire(int ticket, bool notify, Promise<void> done) {
    const LifetimeToken alive = ctx_.lifetime.token();
    // The task runs inside retire's call up to its first wait, so the counter still holds the
    // number just given to this run.
    const int id = retiringRuns_;
    const int generation = generation_;
    QStringList toRelease;
    const QStringList& order = modifierOrder();
    for (auto it = order.crbegin(); it != order.crend(); ++it)
        if (held_.contains(*it) && !ownPressed_.contains(*it))
            toRelease.append(*it);
    held_.clear();
    bool failed = false;
    bool reset = false;
    for (const QString& code : std::as_const(toRelease)) {
        // A full release happened during the wait and already covered the remaining keys. Going on
        // could lift keys pressed since, so the run stops and sends no answer.
        if (generation_ != generation) {
            reset = true;
            break;
        }
        try {
            const QVariantMap event = keyEvent(code, false);
            co_await NativeHost::input(event);
        } catch (const PlatformError&) {
            failed = true;
        }
        if (!alive) {
            // Resolved even when the session is gone, or coroutines waiting for this run would
            // stay suspended.
            done.resolve();
            co_return;
        }
        if (failed)
            break;
    }
    if (failed) {
        co_await releaseAll();
        if (!alive) {
            done.resolve();
            co_return;
        }
    }
    if (!reset && (notify || failed))
        reply(ticket, false, failed);
    // Emptied before the waiters resume, since waitRetiring looks at it again. The number check
    // leaves a later run's entry in place.
    if (retiring_ && retiring_->id == id)
        retiring_.reset();
    done.resolve();
}

QCoro::Task<> SessionModifierHolds::beforeInput() {
    const LifetimeToken alive = ctx_.lifetime.token();
    // Input waits until the keys of an ended hold are up; otherwise a plain letter could still
    // arrive as a shortcut.
    co_await waitRetiring();
    Q_UNUSED(alive);
}

std::optional<Json> SessionModifierHolds::admitInput(const Json& m) const {
    const auto ticket = m.find("holdTicket");
    if (ticket == m.end())
        return m;
    const auto epoch = getInt(m, "holdEpoch");
    if (hostSupported() && !held_.isEmpty() && getInt(m, "holdTicket") == liveTicket_ &&
        epoch && epoch == wireEpoch())
        return m;
    // The input's hold is over, so it passes only if it releases a key or button recorded as down;
    // dropping that would leave it stuck.
    const QString action = getString(m, "action").value_or(QString());
    if (action == QLatin1String("key") && getBool(m, "down") == false &&
        keysDown_.contains(getString(m, "key").value_or(QString())))
        return m;
    if (action == QLatin1String("pointer") && getString(m, "phase") == QStringLiteral("up")) {
        const auto button = buttonOf(m);
        if (button && buttonsDown_.contains(*button) && lastPointer_) {
            // The release happens where the pointer was last recorded: if that was 120, 80, an
            // "up" carrying 300, 200 goes on as 120, 80 and drags nothing along.
            Json moved = m;
            moved["x"] = lastPointer_->first;
            moved["y"] = lastPointer_->second;
            return moved;
        }
    }
    return std::nullopt;
}

QCoro::Task<> SessionModifierHolds::keyboardKey(Json message, QString code, bool down) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const int generation = generation_;
    // A held key is already down, so typing it is only noted. If the keyboard releases it first,
    // it stays down for the hold; if the hold ends first, it stays down until the keyboard's
    // release.
    if (!held_.contains(code)) {
        const QVariantMap event = keyEvent(code, down);
        co_await NativeHost::input(event);
        if (!alive)
            co_return;
    }
    Q_UNUSED(message);
    // A full release during the wait has emptied ownPressed_; noting this press now would claim a
    // key that is no longer down.
    if (generation_ != generation)
        co_return;
    if (down)
        ownPressed_.insert(code);
    else
        ownPressed_.remove(code);
}

void SessionModifierHolds::recordInput(const Json& m, int generation) {
    // An event from before a full release must not mark keys or buttons as down again.
    if (generation != generation_)
        return;
    const QString action = getString(m, "action").value_or(QString());
    if (action == QLatin1String("key")) {
        const QString key = getString(m, "key").value_or(QString());
        if (getBool(m, "down") == true)
            keysDown_.insert(key);
        else
            keysDown_.remove(key);
    } else if (action == QLatin1String("pointer")) {
        const auto x = getNumber(m, "x");
        const auto y = getNumber(m, "y");
        if (x && y)
            lastPointer_ = std::make_pair(*x, *y);
        const auto button = buttonOf(m);
        const auto phase = getString(m, "phase");
        if (button && phase == QStringLiteral("down"))
            buttonsDown_.insert(*button);
        else if (button && phase == QStringLiteral("up"))
            buttonsDown_.remove(*button);
    }
}

QStringList SessionModifierHolds::withoutOwned(const QStringList& keys) const {
    QStringList out;
    for (const QString& k : keys)
        if (!held_.contains(k) && !ownPressed_.contains(k))
            out.append(k);
    return out;
}

QCoro::Task<> SessionModifierHolds::releaseAll(bool notifyViewer) {
    const LifetimeToken alive = ctx_.lifetime.token();
    // Read before released() sets it to 0. The state is cleared ahead of the native call, so
    // waiting coroutines become stale even if that call fails.
    const int ticket = liveTicket_;
    released(false);
    try {
        co_await NativeHost::releasePressed();
    } catch (const PlatformError&) {
    } catch (const MissingPluginException&) {
    }
    if (!alive)
        co_return;
    if (notifyViewer && ticket != 0)
        reply(ticket, false, true);
}

void SessionModifierHolds::released(bool notifyViewer) {
    const int ticket = liveTicket_;
    nativeReleased();
    if (notifyViewer && ticket != 0)
        reply(ticket, false, true);
}

void SessionModifierHolds::nativeReleased() {
    // The new generation is what stops suspended runs from acting on the sets cleared here.
    // highestTicket_ is left alone, so key lists older than the release stay refused.
    ++generation_;
    liveTicket_ = 0;
    deadlineTimer_.cancel();
    held_.clear();
    ownPressed_.clear();
    keysDown_.clear();
    buttonsDown_.clear();
    lastPointer_.reset();
}

void SessionModifierHolds::invalidate() {
    // Serves both roles: on a host nothing is requested, on a viewer no ticket is live, so one
    // half does nothing. The host's retirement sends no answer unless a release fails.
    clearViewer(true);
    if (liveTicket_ != 0)
        retire(liveTicket_, false);
}

}  // namespace kelvo::app
