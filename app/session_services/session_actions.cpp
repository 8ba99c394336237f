/*
 * Ties the clipboard and focus actions of a session to a numbered period, the action epoch, which
 * the host counts and the viewer follows. Whenever control, clipboard state or connection changes,
 * invalidate() starts a new period and drops what was pending, so messages from an earlier one no
 * longer match. The code also asks the native platform for its abilities, which the host announces
 * and the viewer stores as the host's. After an eligible input, both sides work together to learn
 * whether the focus landed in an editable field: the host reads it twice and answers only while
 * nothing else has happened.
 */
#include "app/session_services/session_actions.h"

#include <cmath>

#include "app/core/native/native_host.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session/session_peer.h"
#include "app/session/session_recovery.h"
#include "app/session/session_sharing.h"
#include "app/session_services/session_modifier_holds.h"
#include "app/session_services/session_platform.h"

namespace kelvo::app {

namespace {

// The flags a viewer copies from the host's announcement. The names must match the keys
// capabilities() writes.
const char* const kFlags[] = {"horizontalScroll", "scrollTarget",   "editableFocus",
                              "clipboardGuardedKeys", "clipboardOwner", "clipboardRevision"};

// Only a real boolean true counts; a missing key, a number or a text reads as false.
bool nativeFlag(const QVariantMap& map, const char* key) {
    const QVariant v = map.value(QString::fromLatin1(key));
    return v.typeId() == QMetaType::Bool && v.toBool();
}

Json formatList(const QStringList& formats) {
    Json list = Json::array();
    for (const QString& f : formats)
        list.push_back(toStd(f));
    return list;
}

// A finite number from 0 to 1 inclusive, as used for positions relative to the whole; anything
// else is none.
std::optional<double> unitNumber(const Json& m, const char* key) {
    const auto it = m.find(key);
    if (it == m.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < 0 || v > 1)
        return std::nullopt;
    return v;
}

// The viewer's check of the bounds a "focusResult" carries.
std::optional<QVariantMap> wireBounds(const Json& message) {
    const Json* b = getObject(message, "bounds");
    if (!b)
        return std::nullopt;
    const auto x = unitNumber(*b, "x");
    const auto y = unitNumber(*b, "y");
    const auto w = unitNumber(*b, "width");
    const auto h = unitNumber(*b, "height");
    // The box must have an area and lie inside the unit square: x 0.75 with width 0.25 passes,
    // with width 0.5 it fails. One bad value discards the whole box.
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0 || *x + *w > 1 || *y + *h > 1)
        return std::nullopt;
    return QVariantMap{{QStringLiteral("x"), *x},
                       {QStringLiteral("y"), *y},
                       {QStringLiteral("width"), *w},
                       {QStringLiteral("height"), *h}};
}

// A focus query that answers none after `limitMs`, whatever the native host does.
Future<std::optional<QVariantMap>> limitedFocus(Clock& clock, qint64 limitMs) {
    // The timer and the query share this promise, and whichever comes first settles it.
    Promise<std::optional<QVariantMap>> promise;
    auto limit = std::make_shared<Timer>();
    *limit = clock.singleShot(limitMs, [promise]() mutable { promise.resolve(std::nullopt); });
    // Promise and timer are handed over as parameters, which the coroutine frame keeps. Captures
    // would be gone with this temporary lambda after the first suspension.
    [](Promise<std::optional<QVariantMap>> p, std::shared_ptr<Timer> t) -> QCoro::Task<> {
        std::optional<QVariantMap> report;
        try {
            report = co_await SessionPlatform::focus();
        } catch (...) {
        }
        t->cancel();
        p.resolve(std::move(report));
    }(promise, limit);
    return promise.future();
}

}  // namespace

SessionInteractions::SessionInteractions(SessionContext& ctx) : ctx_(ctx) {}
// A probe still waiting on the host channel is settled here: its load finishes now instead of
// staying suspended for as long as the unanswered call is kept.
SessionInteractions::~SessionInteractions() {
    cancelProbe();
}

QStringList SessionInteractions::_formats(const QVariant& list) {
    const QStringList known = SessionPlatform::_knownFormats(list);
    QStringList out;
    // The result follows the order of this list, not that of the input, and drops every other
    // format.
    for (const char* f : {SessionPlatform::kPng, SessionPlatform::kText})
        if (known.contains(QString::fromLatin1(f)))
            out.append(QString::fromLatin1(f));
    return out;
}

QStringList SessionInteractions::_formats(const Json& list) {
    // The value may come from the peer, so anything but an array counts as no formats.
    if (!list.is_array())
        return {};
    return _formats(jsonToVariant(list));
}

bool SessionInteractions::hasAgent() const {
    return ctx_.isHost && ctx_.approval && !ctx_.approval->participant().is_null();
}

void SessionInteractions::send(const Json& message) {
    ctx_.channel->send(message);
}

void SessionInteractions::notify() {
    if (!ctx_.disposed && ctx_.notify)
        ctx_.notify();
}

// The epoch that messages must carry. The host's own counter is the authority; the viewer uses the
// last one announced to it and has none until then, even though its local counter moves as well.
std::optional<qint64> SessionInteractions::_wireEpoch() const {
    if (ctx_.isHost)
        return actionEpoch_;
    const QVariant epoch = hostCapabilities_.value(QStringLiteral("actionEpoch"));
    if (!epoch.isValid())
        return std::nullopt;
    return epoch.toLongLong();
}

// The gate for epoch-bound actions in both roles. The first tests apply to both; the viewer then
// only needs to be able to send input, while the host must also be able to apply it.
bool SessionInteractions::_permitted() const {
    const SessionControl& control = *ctx_.control;
    if (!ctx_.approved || !ctx_.channel->ready() || !control.control() || ctx_.over() ||
        ctx_.preview || ctx_.options.privilegedHost)
        return false;
    if (ctx_.recovery && ctx_.recovery->reconnectDeadline())
        return false;
    if (control.desktopAvailable() == false)
        return false;
    if (ctx_.displays && ctx_.displays->displaySwitchPending())
        return false;
    if (!ctx_.isHost)
        return ctx_.input && ctx_.input->canSendInput();
    if (hasAgent() || controlOff_)
        return false;
    if (ctx_.verification && !ctx_.verification->confirmed())
        return false;
    const SessionSharing* sharing = ctx_.sharing;
    // Without sharing the host refuses, whereas a missing recovery or verification object does not
    // block.
    if (!sharing || !ctx_.peer->captureStream() || !sharing->displayControllable() ||
        sharing->shareInProgress())
        return false;
    if (control.inputIssue() || control.permissionFailures() != 0 || control.inputPaused())
        return false;
    return !(ctx_.recovery && ctx_.recovery->inputPaused());
}

// --- Connection and capabilities ----------------------------------------------------------

void SessionInteractions::connection(bool open) {
    // Repeated reports of the same state must not start a new epoch or another probe.
    if (open == connected_)
        return;
    connected_ = open;
    if (!open) {
        cancelProbe();
        // Cleared so the first refresh after a reconnect is not held back by the spacing rule.
        lastRefreshAt_.reset();
        // A load still waiting from the old connection compares this counter and then leaves its
        // result unused.
        ++connectionCounter_;
        nativeCapabilities_.clear();
        hostCapabilities_.clear();
        capabilitiesLoad_.reset();
        // Whatever the host pressed for its viewer goes with the channel that asked for it.
        if (ctx_.isHost && ctx_.holds && ctx_.holds->hostSupported())
            ctx_.holds->releaseAll();
    }
    // Runs before the announcement below and sends nothing itself: a closed channel could not
    // carry it, and after opening the new epoch belongs to the announced capabilities.
    invalidate(false);
    if (open && !ctx_.options.privilegedHost) {
        if (ctx_.isHost && !hasAgent())
            announceNativeTools();
        else
            loadCapabilities();
    }
}

void SessionInteractions::sessionChanged() {
    // The end of a session is handled once; later changes of control no longer matter.
    if (seenOver_)
        return;
    if (ctx_.over()) {
        seenOver_ = true;
        invalidate();
        return;
    }
    const bool on = ctx_.control->control();
    if (on == seenControl_)
        return;
    seenControl_ = on;
    // Turning control off on the host let go of everything it pressed for the viewer.
    if (!on && ctx_.isHost && ctx_.holds)
        ctx_.holds->nativeReleased();
    controlChanged(on);
}

void SessionInteractions::clipboardChanged(int stateRevision) {
    // Only a new revision starts a new epoch, so the same state may be reported any number of
    // times.
    if (stateRevision == clipboardStateSeen_)
        return;
    clipboardStateSeen_ = stateRevision;
    invalidate();
}

void SessionInteractions::controlChanged(bool on) {
    // Set first, so that _permitted() already refuses on the host while invalidate() runs its
    // callbacks.
    controlOff_ = !on;
    invalidate();
    if (on)
        refreshNativeCapabilities();
}

Future<void> SessionInteractions::loadCapabilities() {
    if (hasAgent()) {
        Promise<void> done;
        done.resolve();
        return done.future();
    }
    if (!capabilitiesLoad_) {
        Promise<void> done;
        // Stored before load() starts, so a call made meanwhile joins this load. It stays after
        // completion too: a fresh probe requires resetting the member first.
        capabilitiesLoad_ = done.future();
        load(done);
    }
    return *capabilitiesLoad_;
}

void SessionInteractions::cancelProbe() {
    capabilityProbeTimer_.cancel();
    if (capabilityProbe_) {
        // Taken out of the member before it is resolved, because a resumed waiter may start
        // another probe there. The empty map means that no native tool is available.
        Promise<QVariantMap> probe = *capabilityProbe_;
        capabilityProbe_.reset();
        probe.resolve(QVariantMap{});
    }
}

QCoro::Task<> SessionInteractions::load(Promise<void> done) {
    // The token is taken before the wait; once it has ended, only the local promise may be
    // touched.
    const LifetimeToken alive = ctx_.lifetime.token();
    cancelProbe();
    const int counter = connectionCounter_;
    const int sequence = ++loadSequence_;
    // The probe's promise lives only in the member: a copy held across the wait below would keep
    // this frame alive through the future's own list of waiters.
    capabilityProbe_.emplace();
    Future<QVariantMap> answered = capabilityProbe_->future();
    // If the platform does not answer in time, the probe ends with an empty map, which is stored
    // like a real answer and turns every native flag off.
    capabilityProbeTimer_ = ctx_.clock.singleShot(kProbeLimitMs, [this]() { cancelProbe(); });
    [](SessionInteractions* self, LifetimeToken token, int serial) -> QCoro::Task<> {
        QVariantMap answer;
        try {
            answer = co_await SessionPlatform::capabilities();
        } catch (...) {
        }
        // Only the current probe takes the answer; a cancelled or replaced one was settled.
        if (!token || !self->capabilityProbe_ || self->loadSequence_ != serial)
            co_return;
        self->capabilityProbeTimer_.cancel();
        Promise<QVariantMap> probe = *self->capabilityProbe_;
        self->capabilityProbe_.reset();
        probe.resolve(answer);
    }(this, alive, sequence);
    QVariantMap answer;
    try {
        answer = co_await answered;
    } catch (...) {
        // The probe was dropped unsettled: nothing was learnt.
    }
    if (!alive) {
        done.resolve();
        co_return;
    }
    // The answer is stored only if the connection and the load are still those this call began
    // with. An overtaken load still resolves its promise, so its waiters go on.
    if (counter == connectionCounter_ && sequence == loadSequence_ && !ctx_.ended &&
        !ctx_.disposed) {
        nativeCapabilities_ = answer;
        if (!ctx_.options.privilegedHost && (!ctx_.isHost || !hasAgent()) && clipboard.advertise)
            clipboard.advertise(_formats(answer.value(QStringLiteral("clipboardWrite"))));
        notify();
    }
    done.resolve();
}

QCoro::Task<> SessionInteractions::announceNativeTools() {
    const LifetimeToken alive = ctx_.lifetime.token();
    Future<void> loaded = loadCapabilities();
    // The announcement waits for the load because capabilities() reads nativeCapabilities_, which
    // would give every flag as false while it is empty.
    co_await loaded;
    if (!alive || ctx_.over())
        co_return;
    ctx_.channel->announceInputCapabilities();
}

bool SessionInteractions::announcementPending() const {
    // True only on the host while a load is still running; a settled load or none at all means
    // nothing is pending.
    return ctx_.isHost && capabilitiesLoad_ && !capabilitiesLoad_->isReady();
}

void SessionInteractions::refreshNativeCapabilities() {
    if (!ctx_.isHost || hasAgent() || !connected_ || !ctx_.channel->ready() || ctx_.over() ||
        ctx_.preview || !NativeHost::canControl())
        return;
    // Without the reset loadCapabilities() would return the finished future and the old answer
    // would be announced again. Unlike refresh(), this path has no minimum spacing.
    capabilitiesLoad_.reset();
    announceNativeTools();
}

Json SessionInteractions::capabilities() const {
    Json keys{{"horizontalScroll", nativeFlag(nativeCapabilities_, "horizontalScroll")},
              {"scrollTarget", nativeFlag(nativeCapabilities_, "scrollTarget")}};
    // Only the two scroll flags are given here. Lacking an actionEpoch, the viewer has no wire
    // epoch and takes part in no epoch-bound action.
    if (ctx_.options.privilegedHost || hasAgent())
        return keys;
    keys["actionEpoch"] = actionEpoch_;
    for (const char* flag : {"editableFocus", "clipboardGuardedKeys", "clipboardOwner",
                             "clipboardRevision"})
        keys[flag] = nativeFlag(nativeCapabilities_, flag);
    // The key is left out when there is no value, so the viewer can tell "not stated" from false.
    if (clipboard.controlPaste)
        if (const auto paste = clipboard.controlPaste())
            keys["controlPaste"] = *paste;
    // Without the adapter both lists are empty, even if the platform named formats.
    const bool adapter = nativeFlag(nativeCapabilities_, "clipboardAdapter");
    keys["clipboardRead"] = formatList(
        adapter ? _formats(nativeCapabilities_.value(QStringLiteral("clipboardRead"))) : QStringList{});
    keys["clipboardWrite"] = formatList(
        adapter ? _formats(nativeCapabilities_.value(QStringLiteral("clipboardWrite"))) : QStringList{});
    return keys;
}

void SessionInteractions::peerCapabilities(const Json& m) {
    if (ctx_.isHost)
        return;
    const auto epochIt = m.find("actionEpoch");
    std::optional<qint64> epoch;
    // Zero, negative and non-integer epochs count as none.
    if (epochIt != m.end() && epochIt->is_number_integer() && epochIt->get<qint64>() > 0)
        epoch = epochIt->get<qint64>();
    // Compared before hostCapabilities_ is replaced, since that map holds the old epoch. Gaining
    // or losing an epoch is a change as well.
    if (_wireEpoch() != epoch)
        invalidate(false);
    // Built from nothing, so a flag missing from this message becomes false instead of keeping its
    // earlier value.
    QVariantMap next;
    for (const char* flag : kFlags)
        next.insert(QString::fromLatin1(flag), getBool(m, flag) == true);
    if (epoch)
        next.insert(QStringLiteral("actionEpoch"), *epoch);
    if (const auto paste = getBool(m, "controlPaste"))
        next.insert(QStringLiteral("controlPaste"), *paste);
    const auto read = m.find("clipboardRead");
    const auto write = m.find("clipboardWrite");
    next.insert(QStringLiteral("clipboardRead"),
                read != m.end() ? _formats(*read) : QStringList{});
    next.insert(QStringLiteral("clipboardWrite"),
                write != m.end() ? _formats(*write) : QStringList{});
    hostCapabilities_ = next;
    // The viewer's own tools matter here only if the host can exchange at least one clipboard
    // format within an epoch.
    if (epoch && (!next.value(QStringLiteral("clipboardRead")).toStringList().isEmpty() ||
                  !next.value(QStringLiteral("clipboardWrite")).toStringList().isEmpty()))
        loadCapabilities();
}

// --- Refresh and invalidation -------------------------------------------------------------

bool SessionInteractions::hostRefreshGate() const {
    // Serves both roles despite its name. On the viewer it ends by requiring an epoch, which
    // refresh() then reads without another test.
    if (!connected_ || !ctx_.channel->ready() || !ctx_.approved || ctx_.over() ||
        ctx_.options.privilegedHost || ctx_.preview)
        return false;
    if (ctx_.isHost && (hasAgent() || (ctx_.verification && !ctx_.verification->confirmed())))
        return false;
    if (ctx_.recovery && ctx_.recovery->reconnectDeadline())
        return false;
    if (clipboard.busy && clipboard.busy())
        return false;
    if (ctx_.isHost)
        return ctx_.channel->peerSessionActions();
    return _wireEpoch().has_value();
}

QCoro::Task<> SessionInteractions::refresh() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!hostRefreshGate())
        co_return;
    const qint64 now = ctx_.uptimeMs();
    // A call within the spacing is dropped, not postponed. The time is noted before the work
    // starts, so calls made during it are held back too.
    if (lastRefreshAt_ && now - *lastRefreshAt_ < kRefreshSpacingMs)
        co_return;
    lastRefreshAt_ = now;
    capabilitiesLoad_.reset();
    if (ctx_.isHost) {
        co_await announceNativeTools();
        co_return;
    }
    // The host answers this by running its own refresh() and announcing again, while the viewer
    // probes its own platform alongside.
    send(Json{{"type", "session.action"}, {"phase", "refresh"}, {"epoch", *_wireEpoch()}});
    Future<void> loaded = loadCapabilities();
    co_await loaded;
    Q_UNUSED(alive);
}

// Ends everything tied to the present period. For example, the host moves from epoch 4 to 5 and
// announces it; the viewer then invalidates its side, and a request it had already sent with 4 is
// dropped by the host's receive().
void SessionInteractions::invalidate(bool announce) {
    if (ctx_.holds)
        ctx_.holds->invalidate();
    if (ctx_.ended || ctx_.disposed)
        cancelProbe();
    // Both counters move, because a focus check compares the two and has to end here even if no
    // new input arrives.
    ++actionEpoch_;
    ++interaction_;
    clearFocus();
    // A press applied in the old epoch must not pair with a release in the new one.
    primaryDownApplied_ = false;
    tabDownApplied_ = false;
    if (clipboard.epochEnded)
        clipboard.epochEnded(announce);
    // Only the host announces, and only once a probe has found something; until then the epoch
    // travels with the capabilities.
    if (announce && ctx_.isHost && ctx_.channel->ready() && !nativeCapabilities_.isEmpty() &&
        !ctx_.ended && !ctx_.options.privilegedHost && !hasAgent() && !ctx_.preview)
        send(Json{{"type", "session.action"}, {"phase", "epoch"}, {"epoch", actionEpoch_}});
}

// --- Receiving ----------------------------------------------------------------------------

QCoro::Task<> SessionInteractions::receive(Json m) {
    // These go straight to the clipboard handler; the epoch, id and permission tests below concern
    // the other messages only.
    if (m.contains("shareFrom")) {
        if (clipboard.receive)
            co_await clipboard.receive(std::move(m));
        co_return;
    }
    const QString phase = getString(m, "phase").value_or(QString());
    const auto epoch = m.find("epoch");
    const bool intEpoch = epoch != m.end() && epoch->is_number_integer();
    if (!ctx_.isHost && phase == QLatin1String("epoch") && intEpoch) {
        const qint64 value = epoch->get<qint64>();
        // Epochs only rise: a viewer at 4 takes 5, while a repeated 4 or a late 3 falls through
        // and is dropped below. Without a known epoch, any positive one is taken.
        if (_wireEpoch().value_or(0) < value) {
            invalidate(false);
            hostCapabilities_.insert(QStringLiteral("actionEpoch"), value);
            notify();
            co_return;
        }
    }
    // Handled ahead of the general test because a refresh carries no id, but it must still name
    // the current epoch.
    if (ctx_.isHost && phase == QLatin1String("refresh") && intEpoch &&
        epoch->get<qint64>() == actionEpoch_ && ctx_.channel->peerSessionActions()) {
        co_await refresh();
        co_return;
    }
    const auto wire = _wireEpoch();
    const auto idIt = m.find("id");
    // The upper bound keeps the cast to int below exact.
    const bool validId =
        idIt != m.end() && idIt->is_number_integer() && idIt->get<qint64>() >= 1 &&
        idIt->get<qint64>() <= std::numeric_limits<int>::max();
    // A message from another epoch is dropped without an answer; the sender's own timer has to end
    // its wait.
    if (!intEpoch || !wire || epoch->get<qint64>() != *wire || !validId || !_permitted())
        co_return;
    const int id = int(idIt->get<qint64>());
    if (ctx_.isHost && phase == QLatin1String("focus")) {
        co_await hostFocus(id);
        co_return;
    }
    if (!ctx_.isHost && phase == QLatin1String("focusResult")) {
        focusResult(m);
        co_return;
    }
    // Phases that reached the wrong role, such as "focus" at a viewer, end here and are not taken
    // for clipboard messages.
    if (phase == QLatin1String("focus") || phase == QLatin1String("focusResult") ||
        phase == QLatin1String("epoch") || phase == QLatin1String("refresh"))
        co_return;
    if (clipboard.receive)
        co_await clipboard.receive(std::move(m));
}

// --- Input and focus ----------------------------------------------------------------------

Json SessionInteractions::outgoingInput(Json m) {
    // Any new input makes an earlier focus question pointless, so it is settled before this one
    // goes out.
    ++interaction_;
    clearFocus();
    if (clipboard.inputStarted)
        clipboard.inputStarted();
    const bool horizontal = hostCapabilities_.value(QStringLiteral("horizontalScroll")).toBool();
    const bool scrollTarget = hostCapabilities_.value(QStringLiteral("scrollTarget")).toBool();
    // The scroll is reduced to what the host announced: without horizontal scrolling deltaX and
    // smooth go, and without a scroll target the position goes.
    if (getString(m, "action") == QStringLiteral("scroll")) {
        Json copy = m;
        if (horizontal) {
            copy["smooth"] = true;
        } else {
            copy.erase("deltaX");
            copy.erase("smooth");
        }
        if (!scrollTarget) {
            copy.erase("x");
            copy.erase("y");
        }
        return copy;
    }
    if (hostCapabilities_.value(QStringLiteral("editableFocus")).toBool() && _permitted() &&
        input_rules::eligibleInput(m)) {
        // The interaction number travels with the input and later serves as the id of the focus
        // request, which lets the host match the two.
        focusProbeId_ = interaction_;
        Json copy = m;
        copy["interaction"] = interaction_;
        if (const auto wire = _wireEpoch())
            copy["actionEpoch"] = *wire;
        return copy;
    }
    return m;
}

int SessionInteractions::inputStarted() {
    clearFocus();
    // The returned number is a ticket for inputFinished(): if inputs 7 and 8 have started, the end
    // of 7 is ignored.
    return ++interaction_;
}

QCoro::Task<> SessionInteractions::inputFinished(Json m, int started, bool applied) {
    if (started != interaction_)
        co_return;
    const QString action = getString(m, "action").value_or(QString());
    // Tells whether the matching press was applied just before; a chord needs none. It must be
    // read before the two flags are rewritten below.
    bool previous = false;
    if (action == QLatin1String("pointer"))
        previous = primaryDownApplied_;
    else if (action == QLatin1String("chord"))
        previous = true;
    else if (action == QLatin1String("key"))
        previous = tabDownApplied_;
    const auto button = m.find("button");
    // A missing or null button counts as button 0, the primary one.
    const bool primary = button == m.end() || button->is_null() ||
                         (button->is_number_integer() && button->get<qint64>() == 0);
    // Both flags are rewritten by each input that gets here, so a press counts only for the input
    // directly behind it. A key event in between clears the pointer's flag.
    primaryDownApplied_ = applied && action == QLatin1String("pointer") &&
                          getString(m, "phase") == QStringLiteral("down") && primary;
    tabDownApplied_ = applied && action == QLatin1String("key") &&
                      getString(m, "key") == QStringLiteral("Tab") &&
                      getBool(m, "down") == true;
    const auto probed = m.find("interaction");
    // The input must carry the viewer's interaction number and the current epoch; one without
    // these tags starts no focus query.
    if (!_permitted() || !applied || !previous || !input_rules::eligibleInput(m) ||
        !nativeFlag(nativeCapabilities_, "editableFocus") || probed == m.end() ||
        !probed->is_number_integer() || probed->get<qint64>() <= 0 ||
        probed->get<qint64>() > std::numeric_limits<int>::max() ||
        getInt(m, "actionEpoch") != std::optional<qint64>(actionEpoch_))
        co_return;
    focusProbeId_ = int(probed->get<qint64>());
    // The first reading starts right after the input, before the viewer asks, and waits here for
    // hostFocus(). If no request comes in time, the timer drops it.
    focusAfterInput_ = limitedFocus(ctx_.clock, kFocusQueryMs);
    focusTimer_ = ctx_.clock.singleShot(kFocusLifeMs, [this]() { clearFocus(); });
}

QCoro::Task<> SessionInteractions::hostFocus(int id) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (focusProbeId_ != id || !nativeFlag(nativeCapabilities_, "editableFocus") || !_permitted())
        co_return;
    // Remembered before the waits, so that any input or invalidation during them can be noticed.
    const int interaction = interaction_;
    const int epoch = actionEpoch_;
    std::optional<Future<std::optional<QVariantMap>>> taken = focusAfterInput_;
    // Taking the probe out makes it answerable only once and keeps the life timer from clearing a
    // query that is in use.
    focusProbeId_.reset();
    focusAfterInput_.reset();
    focusTimer_.cancel();
    std::optional<QVariantMap> first;
    if (taken) {
        Future<std::optional<QVariantMap>> query = *taken;
        first = co_await query;
    }
    if (!alive)
        co_return;
    // A pause between the two readings gives the focus time to settle.
    co_await ctx_.clock.sleep(kFocusSettleMs);
    // The token is tested first, so no member is read after the session has gone. A stale check
    // sends nothing, and the viewer's request then runs out on its own timer.
    const auto stale = [&]() {
        return !alive || interaction_ != interaction || actionEpoch_ != epoch || !_permitted();
    };
    if (stale())
        co_return;
    Future<std::optional<QVariantMap>> again = limitedFocus(ctx_.clock, kFocusQueryMs);
    const std::optional<QVariantMap> second = co_await again;
    if (stale())
        co_return;
    std::optional<QVariantMap> report;
    // Only two readings that agree on target and kind are believed. If they differ, or one is
    // missing, the answer is "unknown" and carries no bounds.
    if (first && second && first->value(QStringLiteral("target")) ==
                               second->value(QStringLiteral("target")) &&
        first->value(QStringLiteral("kind")) == second->value(QStringLiteral("kind")))
        report = second;
    Json answer{{"type", "session.action"},
                {"phase", "focusResult"},
                {"epoch", actionEpoch_},
                {"id", id},
                {"kind", report ? toStd(report->value(QStringLiteral("kind")).toString())
                                : std::string("unknown")}};
    if (report && report->contains(QStringLiteral("bounds")))
        answer["bounds"] = variantToJson(report->value(QStringLiteral("bounds")));
    send(answer);
}

Future<std::optional<QVariantMap>> SessionInteractions::requestFocus() {
    // Answers none at once instead of waiting. There must be a tagged input to ask about, and only
    // one request may be open.
    if (ctx_.isHost || !_permitted() ||
        !hostCapabilities_.value(QStringLiteral("editableFocus")).toBool() || !focusProbeId_ ||
        focusRequest_) {
        Promise<std::optional<QVariantMap>> none;
        none.resolve(std::nullopt);
        return none.future();
    }
    Promise<std::optional<QVariantMap>> request;
    // The member and the local promise share one result, so settling the member later completes
    // the returned future.
    focusRequest_ = request;
    // Ends the wait with none if the host stays silent, as it does when its check went stale.
    focusTimer_ = ctx_.clock.singleShot(kFocusLifeMs, [this]() { clearFocus(); });
    Json message{{"type", "session.action"}, {"phase", "focus"}, {"id", *focusProbeId_}};
    if (const auto wire = _wireEpoch())
        message["epoch"] = *wire;
    send(message);
    return request.future();
}

void SessionInteractions::focusResult(const Json& m) {
    const QString kind = getString(m, "kind").value_or(QString());
    const bool known = kind == QLatin1String("editable") || kind == QLatin1String("protected") ||
                       kind == QLatin1String("other") || kind == QLatin1String("unknown");
    // A result for another id or with an unfamiliar kind is ignored and leaves the request open
    // until its timer.
    if (!focusProbeId_ || getInt(m, "id") != std::optional<qint64>(*focusProbeId_) ||
        !focusRequest_ || !_permitted() || !known)
        return;
    // Built before clearFocus(), which resets the id used here. Bounds that fail the check are
    // left out, but the kind still counts.
    QVariantMap answer{{QStringLiteral("kind"), kind},
                       {QStringLiteral("interaction"), *focusProbeId_}};
    if (const auto bounds = wireBounds(m))
        answer.insert(QStringLiteral("bounds"), *bounds);
    Promise<std::optional<QVariantMap>> request = *focusRequest_;
    // Emptied before clearFocus(), which would otherwise settle the request with none ahead of the
    // real answer.
    focusRequest_.reset();
    clearFocus();
    request.resolve(answer);
}

// Serves both roles: the host loses its stored query and the viewer's open request is answered
// with none. A native query already running goes on, but its result is no longer used.
void SessionInteractions::clearFocus() {
    focusProbeId_.reset();
    focusAfterInput_.reset();
    focusTimer_.cancel();
    if (focusRequest_) {
        Promise<std::optional<QVariantMap>> request = *focusRequest_;
        // Emptied before resolving, since the resumed caller may ask for the focus again at once.
        focusRequest_.reset();
        request.resolve(std::nullopt);
    }
}

}  // namespace kelvo::app
