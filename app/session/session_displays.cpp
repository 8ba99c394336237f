/*
 * Lets a viewer switch between the host's screens, with both ends of the exchange in one class.
 * The host builds a list of approved displays under a revision number and announces it; the viewer
 * picks an index from it and sends that back with the revision and a request number. Before
 * sharing the chosen screen, the host checks again that the list still matches the connected
 * displays, then answers with the outcome and the control state. Whatever changes the list raises
 * the revision, which is how work suspended in between learns that its list is outdated. Control
 * is given back after a switch only if nobody else turned it off.
 */
#include "app/session/session_displays.h"

#include "app/core/native/native_host.h"
#include "app/media_bridge/desktop_capturer_native.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_sharing.h"
#include "toolkit/errors.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// Asks for whole screens only, so windows never enter the display list.
QCoro::Task<QList<DesktopSourcePtr>> listScreens() {
    const QList<SourceType> types{SourceType::Screen};
    QCoro::Task<QList<DesktopSourcePtr>> listing =
        DesktopCapturerNative::instance().getSources(types);
    QList<DesktopSourcePtr> screens = co_await std::move(listing);
    co_return screens;
}

QCoro::Task<> nothing() {
    co_return;
}

std::optional<qint64> integer(const Json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

}  // namespace

// Handlers are registered here, so the context's channel has to exist before this object is built.
SessionDisplays::SessionDisplays(SessionContext& ctx) : ctx_(ctx) {
    SessionChannel& channel = *ctx_.channel;
    channel.registerHandler(QStringLiteral("display.select"),
                            [this](Json m) { return onSelect(std::move(m)); });
    channel.registerHandler(QStringLiteral("display.check"), [this](Json m) {
        onCheck(m);
        return nothing();
    });
    channel.registerHandler(QStringLiteral("display.request"), [this](Json) {
        onRequest();
        return nothing();
    });
    channel.registerHandler(QStringLiteral("display.denied"), [this](Json) {
        displayRequestPending_ = false;
        displayRequestDenied_ = true;
        return nothing();
    });
    channel.registerHandler(QStringLiteral("display.access"), [this](Json m) {
        onAccess(m);
        return nothing();
    });
    channel.registerHandler(QStringLiteral("display.result"), [this](Json m) {
        onResult(m);
        return nothing();
    });
    channel.registerHandler(QStringLiteral("display.available"), [this](Json m) {
        const auto count = integer(m, "count");
        // A count out of range is ignored and the former one kept.
        if (count && *count >= 0 && *count <= kMaxDisplays) {
            availableDisplayCount_ = int(*count);
            notify();
        }
        return nothing();
    });
}

SessionDisplays::~SessionDisplays() = default;

void SessionDisplays::notify() {
    if (ctx_.notify && !ctx_.disposed)
        ctx_.notify();
}

bool SessionDisplays::hostReady() const {
    return ctx_.channel->ready() && !ctx_.ended && !ctx_.terminal();
}

// Only an explicit false refuses. No policy function, as in an attended session, and a function
// that cannot tell yet both allow switching.
bool SessionDisplays::policyAllows() const {
    return !policyIsCurrent_ || policyIsCurrent_() != false;
}

// With fewer than two approved displays there is nothing to switch to, so an empty list also means
// not allowed.
bool SessionDisplays::displaySwitchAllowed() const {
    return approved_.size() >= 2 && policyAllows();
}

// Host: the announcements.

void SessionDisplays::announceDisplays() {
    if (!ctx_.isHost)
        return;
    const bool allowed = displaySwitchAllowed();
    const std::optional<QString>& shared = ctx_.sharing->sharedSourceId();
    // Stays -1 when the shared screen is not in the approved list; the viewer reads that as no
    // selection.
    int selected = -1;
    Json names = Json::array();
    for (int i = 0; i < approved_.size(); ++i) {
        if (shared && approved_.at(i).sourceId == *shared)
            selected = i;
        names.push_back(toStd(approved_.at(i).name));
    }
    // When switching is not allowed the count is 0 and the names are left out. The message still
    // goes out, because it is what takes an earlier list away from the viewer.
    Json message{{"type", "display.access"},
                 {"count", allowed ? int(approved_.size()) : 0},
                 {"revision", displayRevision_},
                 {"selected", selected}};
    if (allowed)
        message["names"] = names;
    ctx_.channel->send(message);
}

QCoro::Task<> SessionDisplays::announceDisplayCount() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || ctx_.unattended || displayCountAnnounced_)
        co_return;
    if (ctx_.verification && !ctx_.verification->confirmed())
        co_return;  // tried again with the next announcements
    // Set before the listing suspends, so a second call meanwhile does not announce again. The
    // verification check stands above it so that an unconfirmed session does not use up its one
    // announcement.
    displayCountAnnounced_ = true;
    QList<DesktopSourcePtr> screens;
    try {
        screens = co_await listScreens();
    } catch (...) {
        co_return;
    }
    if (!alive || !hostReady())
        co_return;
    ctx_.channel->send(Json{{"type", "display.available"},
                            {"count", std::min<qsizetype>(screens.size(), kMaxDisplays)}});
}

// Host: approving.

QCoro::Task<> SessionDisplays::allowDisplaySwitching(bool allow) {
    // Attended sessions only; an unattended one gets its list through offerUnattendedDisplays(),
    // with a policy and the saved displays.
    if (!ctx_.isHost || ctx_.unattended)
        co_return;
    QCoro::Task<> switching = setDisplaySwitching(allow, nullptr, std::nullopt);
    co_await std::move(switching);
}

QCoro::Task<> SessionDisplays::offerUnattendedDisplays(
    std::optional<QHash<QString, QString>> saved,
    std::function<std::optional<bool>()> policyIsCurrent) {
    if (!ctx_.isHost || !ctx_.unattended)
        co_return;
    QCoro::Task<> switching =
        setDisplaySwitching(true, std::move(policyIsCurrent), std::move(saved));
    co_await std::move(switching);
}

// Withdraws the old list first and then builds a new one, so between the two the viewer is offered
// nothing. A call with allow false stops after the withdrawal.
QCoro::Task<> SessionDisplays::setDisplaySwitching(
    bool allow, std::function<std::optional<bool>()> policyIsCurrent,
    std::optional<QHash<QString, QString>> saved) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !ctx_.channel->ready())
        co_return;
    // Raising the revision outdates an earlier run still waiting for its screens, as well as a
    // selection in progress.
    const int revision = ++displayRevision_;
    approved_.clear();
    policyIsCurrent_ = std::move(policyIsCurrent);
    announceDisplays();
    notify();
    if (!allow)
        co_return;

    QList<DesktopSourcePtr> screens = co_await listScreens();
    if (!alive)
        co_return;
    if (screens.size() > kMaxDisplays)
        screens = screens.mid(0, kMaxDisplays);
    QList<Approved> kept;
    for (const DesktopSourcePtr& source : std::as_const(screens)) {
        const QString id = source->id();
        std::optional<QString> identity;
        // A display whose identity cannot be read is left out, since a later switch could not
        // prove that it is still the same one.
        try {
            identity = co_await NativeHost::displayIdentity(id);
        } catch (const PlatformError&) {
        } catch (const MissingPluginException&) {
        }
        if (!alive)
            co_return;
        if (!identity)
            continue;
        // A saved display that is not connected now is simply not offered.
        if (saved) {
            // Both the id and the identity must match the saved pair. A different monitor that now
            // has a saved id is skipped.
            const auto it = saved->constFind(id);
            if (it == saved->cend() || *it != *identity)
                continue;
        }
        kept.append(Approved{id, *identity, source->name()});
    }
    // Listing and identity reads suspended this run. A newer call, a lost channel or a policy that
    // went stale makes its result worthless.
    if (revision != displayRevision_ || !hostReady() || !policyAllows())
        co_return;
    const std::optional<QString>& shared = ctx_.sharing->sharedSourceId();
    bool sharedKept = false;
    for (const Approved& a : std::as_const(kept))
        if (shared && a.sourceId == *shared)
            sharedKept = true;
    // The list counts only if it contains the screen being shared and at least one more. With
    // three screens of which one has no identity, two remain, and they are offered if the shared
    // one is among them.
    if (sharedKept && kept.size() >= 2) {
        approved_ = kept;
        announceDisplays();
        notify();
        co_return;
    }
    // In an attended session the caller gets a refusal to show; an unattended one just goes on
    // without a list.
    if (!ctx_.unattended)
        throw Refusal(kConnectAnotherDisplay);
}

void SessionDisplays::invalidateDisplays(int revision) {
    // Only the first call for a given list acts. If the capture check voids revision 4, the
    // current one becomes 5, and a second call with 4 neither clears anything nor fails the
    // session again.
    if (revision != displayRevision_)
        return;
    ++displayRevision_;
    approved_.clear();
    policyIsCurrent_ = nullptr;
    ctx_.fail(kDisplayLayoutChanged);
}

// Requests.

void SessionDisplays::requestDisplays() {
    // The pending flag blocks repeated requests until the host denies or announces more than one
    // display.
    if (ctx_.isHost || !ctx_.channel->ready() || displayRequestPending_)
        return;
    displayRequestPending_ = true;
    displayRequestDenied_ = false;
    ctx_.channel->send(Json{{"type", "display.request"}});
    notify();
}

void SessionDisplays::onRequest() {
    // Only raises the card. Nothing is raised when switching is already allowed, or in an
    // unattended session.
    if (!ctx_.unattended && !displaySwitchAllowed())
        displaySwitchRequested_ = true;
}

// A refusal from allowDisplaySwitching() reaches the caller; the card is already gone by then.
QCoro::Task<> SessionDisplays::answerDisplayRequest(bool allow) {
    const LifetimeToken alive = ctx_.lifetime.token();
    displaySwitchRequested_ = false;
    notify();
    if (allow) {
        co_await allowDisplaySwitching(true);
        co_return;
    }
    ctx_.channel->send(Json{{"type", "display.denied"}});
    Q_UNUSED(alive);
}

// Switching, viewer.

void SessionDisplays::switchRemoteDisplay(int index) {
    if (ctx_.isHost || !ctx_.channel->ready() || displaySwitchPending_)
        return;
    // Choosing the display already shown, or an index outside the announced names, sends nothing.
    if ((selectedDisplay_ && index == *selectedDisplay_) || index < 0 ||
        index >= displayNames_.size())
        return;
    // Sent ahead of the selection, so the release is asked for while the former display is still
    // the shared one.
    ctx_.channel->send(Json{{"type", "input.release"}});
    displaySwitchPending_ = true;
    // Remembered so that onResult() can tell control lost in the switch from control that was
    // never there.
    controlBeforeSwitch_ = ctx_.control->control();
    viewerNotice_.reset();
    ++displaySelectRequest_;
    Json select{{"type", "display.select"}, {"index", index}, {"request", displaySelectRequest_}};
    // An index means something only within one list. With the revision, the host can refuse a
    // choice made from an older list, where the same index may have been another screen.
    if (peerDisplayRevision_)
        select["revision"] = *peerDisplayRevision_;
    ctx_.channel->send(select);
    displaySwitchTimer_ = ctx_.clock.singleShot(kSwitchWaitMs, [this]() { switchTimedOut(); });
    notify();
}

void SessionDisplays::switchTimedOut() {
    if (!displaySwitchPending_)
        return;
    // The switch stays pending: the timer only shows a notice and asks the host for the result
    // again. Only a matching answer or clear() ends it.
    viewerNotice_ = kSwitchSlow;
    ctx_.channel->send(Json{{"type", "display.check"}, {"request", displaySelectRequest_}});
    notify();
}

void SessionDisplays::channelReady() {
    // The answer may have been lost with the former channel, so the result is asked for again
    // under the same request number.
    if (!ctx_.isHost && displaySwitchPending_)
        ctx_.channel->send(Json{{"type", "display.check"}, {"request", displaySelectRequest_}});
}

// Switching, host.

QCoro::Task<> SessionDisplays::onSelect(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.channel->ready())
        co_return;
    const std::optional<qint64> request = integer(message, "request");
    // A copy, because approved_ can be emptied while this coroutine is suspended. The revision
    // taken with it tells later whether the copy still holds.
    const QList<Approved> approved = approved_;
    const int revision = displayRevision_;
    SessionControl& control = *ctx_.control;
    const bool controlBefore = control.control();
    // The expected number of switch-offs. It is compared again after the share to decide whether
    // control may come back.
    int offCount = control.controlOffCount();

    bool ok = false;
    try {
        const std::optional<qint64> index = integer(message, "index");
        const auto asked = message.find("revision");
        // A missing or null revision is accepted, a non-integer one is not. With the list at
        // revision 3, a selection made from revision 2 is stale.
        const bool staleRevision =
            asked != message.end() && !asked->is_null() &&
            !(asked->is_number_integer() && asked->get<qint64>() == qint64(revision));
        const bool refused = !displaySwitchAllowed() || control.desktopAvailable() == false ||
                             !index || *index < 0 || *index >= approved.size() ||
                             ctx_.sharing->shareInProgress() || staleRevision;
        if (!refused) {
            const Approved wanted = approved.at(int(*index));
            QList<DesktopSourcePtr> screens = co_await listScreens();
            if (!alive)
                co_return;
            // The whole approved list must still be connected, not just the wanted screen. One
            // unplugged display voids the list, and the viewer is told through the announcement
            // that comes with the result.
            bool allPresent = true;
            for (const Approved& a : approved) {
                bool found = false;
                for (const DesktopSourcePtr& s : std::as_const(screens))
                    if (s->id() == a.sourceId)
                        found = true;
                allPresent = allPresent && found;
            }
            if (!allPresent) {
                invalidateDisplays(revision);
            } else {
                // A screen that is already shared needs no new capture, and the request goes
                // straight to the success test.
                if (ctx_.sharing->sharedSourceId() != wanted.sourceId) {
                    // The identity is read again right before the capture starts: a display that
                    // moved or was replaced under the same id is never shared in its place.
                    std::optional<QString> identity;
                    // A failed read leaves the identity empty, which can never equal the approved
                    // one, so the switch is called off below.
                    try {
                        identity = co_await NativeHost::displayIdentity(wanted.sourceId);
                    } catch (...) {
                    }
                    if (!alive)
                        co_return;
                    const bool stillSame = ctx_.channel->ready() && revision == displayRevision_ &&
                                           identity == wanted.identity && displaySwitchAllowed();
                    if (!stillSame) {
                        invalidateDisplays(revision);
                    } else {
                        // The share itself turns control off once when it was on; that one
                        // switch-off is the share's, not a person's.
                        if (control.control() || control.controlWanted())
                            ++offCount;
                        // The same check runs inside the share, before the capture starts and
                        // before its picture replaces the shared one: an anytime-access policy
                        // that went stale meanwhile (the owner saved other screens, or turned
                        // anytime access off) shares nothing new.
                        std::function<bool()> captureCheck = [this, alive, revision]() {
                            // The token comes first because the rest reads members of this object,
                            // which may be gone when the share calls back.
                            if (!alive)
                                return false;
                            const bool allowed = ctx_.channel->ready() &&
                                                 revision == displayRevision_ &&
                                                 displaySwitchAllowed();
                            if (!allowed)
                                invalidateDisplays(revision);
                            return allowed;
                        };
                        QCoro::Task<> sharing = ctx_.sharing->share(
                            wanted.sourceId, ctx_.sharing->captureFrameRate(),
                            ctx_.sharing->captureAudio(), std::move(captureCheck));
                        co_await std::move(sharing);
                        if (!alive)
                            co_return;
                    }
                }
                // Success is judged by what is shared now, not by share() having returned, and the
                // list must still be the one the index came from.
                ok = ctx_.sharing->sharedSourceId() == wanted.sourceId &&
                     revision == displayRevision_ && displaySwitchAllowed();
                // Say the count was 4 with control on, so 5 is expected after the share. If
                // someone also switched control off meanwhile, it reads 6, and control stays off.
                if (ok && controlBefore && control.displayControllable() && !control.control() &&
                    control.controlOffCount() == offCount) {
                    // Failing to restore control does not fail the switch: ok stays true, and the
                    // result's "control" field tells the viewer that it only sees the screen.
                    Future<void> on = control.change(true);
                    try {
                        co_await on;
                    } catch (...) {
                    }
                    if (!alive)
                        co_return;
                }
            }
        }
    } catch (...) {
        // A refused or failed share still gets an answer, so the viewer's switch does not stay
        // pending.
        ok = false;
    }
    if (!alive)
        co_return;
    // Kept so that onCheck() can repeat the outcome. A selection without a request number cannot
    // be asked about later and is not stored.
    if (request)
        lastResult_ = qMakePair(ok, *request);
    sendResult(ok, request);
}

void SessionDisplays::sendResult(bool ok, const std::optional<qint64>& request) {
    // The list goes out before the result, so the new selection and revision are sent before the
    // message that ends the viewer's wait.
    announceDisplays();
    Json result{{"type", "display.result"}, {"ok", ok}, {"control", ctx_.control->control()}};
    if (request)
        result["request"] = *request;
    ctx_.channel->send(result);
}

void SessionDisplays::onCheck(const Json& message) {
    const std::optional<qint64> request = integer(message, "request");
    if (!request || !ctx_.channel->ready())
        return;
    // Only the latest numbered result is remembered. After request 7 succeeded, a check for 7
    // repeats true, while a check for 8 gets false.
    const bool ok = lastResult_ && lastResult_->second == *request && lastResult_->first;
    sendResult(ok, request);
}

// The viewer's reading.

void SessionDisplays::onAccess(const Json& message) {
    const std::optional<qint64> count = integer(message, "count");
    if (!count || *count < 0 || *count > kMaxDisplays)
        return;
    const Json* names = getArray(message, "names");
    // Names are used only if there is one for each display; otherwise they could not be matched to
    // indexes, and numbers are shown.
    const bool namesFit = names && names->size() == size_t(*count);
    QStringList shown;
    for (int i = 0; i < int(*count); ++i) {
        QString name;
        // An unusable name falls back to its position counted from 1: the names "Left" and a blank
        // one are shown as "Left" and "2".
        if (namesFit && (*names)[size_t(i)].is_string()) {
            const QString raw = toQString((*names)[size_t(i)].get<std::string>());
            if (raw.size() <= kMaxNameUnits && !raw.trimmed().isEmpty())
                name = raw.trimmed();
        }
        shown.append(name.isEmpty() ? QString::number(i + 1) : name);
    }
    displayNames_ = shown;
    // A count of 0 leaves the request pending, because the host also announces 0 while it is still
    // putting the new list together.
    if (*count > 1)
        displayRequestPending_ = false;
    const std::optional<qint64> revision = integer(message, "revision");
    const std::optional<qint64> selected = integer(message, "selected");
    peerDisplayRevision_ = revision;
    // Out-of-range values, including the host's -1, mean that no listed display is selected.
    if (selected && *selected >= 0 && *selected < *count)
        selectedDisplay_ = int(*selected);
    else
        selectedDisplay_.reset();
    notify();
}

void SessionDisplays::onResult(const Json& message) {
    if (!displaySwitchPending_)
        return;
    const auto request = message.find("request");
    const bool unnumbered = request == message.end() || request->is_null();
    // A numbered result must answer the latest selection, so a late one for an earlier choice is
    // dropped. A result without a number is accepted only from a host whose list carried no
    // revision either.
    const bool matches = (!unnumbered && request->is_number_integer() &&
                          request->get<qint64>() == displaySelectRequest_) ||
                         (unnumbered && !peerDisplayRevision_);
    if (!matches)
        return;
    displaySwitchTimer_.cancel();
    displaySwitchPending_ = false;
    // A switch that worked can still leave a notice: if the viewer had control before and the host
    // now reports false, it is told that it sees the display without controlling it. A missing
    // "control" field raises no such notice.
    if (getBool(message, "ok") != true)
        viewerNotice_ = kSwitchFailed;
    else if (controlBeforeSwitch_ && getBool(message, "control") == false)
        viewerNotice_ = kSeenNotControlled;
    else
        viewerNotice_.reset();
    notify();
}

// Drops the state of both roles. With approved_ empty, displaySwitchAllowed() is false, so a
// selection still waiting on the host fails its next check.
void SessionDisplays::clear() {
    displaySwitchTimer_.cancel();
    displaySwitchPending_ = false;
    displayNames_.clear();
    peerDisplayRevision_.reset();
    selectedDisplay_.reset();
    approved_.clear();
    policyIsCurrent_ = nullptr;
}

}  // namespace kelvo::app
