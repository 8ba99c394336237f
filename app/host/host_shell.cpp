/*
 * Keeps the native shell in step with one attached session and carries Stop and the emergency key
 * back to it. A RemoteSessionShellView reads a RemoteSession live and repeats its change signal;
 * HostShell answers that signal with sync(), which works out the shell's state, sends it when its
 * text differs from the last one sent, and then lets tell() raise notifications for what is new.
 * In the other direction, bind() routes native calls to handleNativeCall(), which ends the session
 * or takes back control. The told and seen flags belong to the attached session, so attach()
 * clears them before it syncs.
 */
#include "app/host/host_shell.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "app/core/l10n/l10n.h"
#include "app/core/native/native_host.h"
#include "app/session/remote_session.h"
#include "app/session/session_peer.h"

namespace kelvo::app {

// ----------------------------------------------------------------------- the session view

RemoteSessionShellView::RemoteSessionShellView(RemoteSession& session)
    : HostShellSession(&session), session_(&session) {
    connect(&session, &Observable::changed, this, [this]() { notify(); });
}

bool RemoteSessionShellView::isHost() const {
    return session_ && session_->isHost();
}
// A session that is gone counts as terminal, while the yes-or-no getters around it answer false,
// so a lost session reads as ended and not as live.
bool RemoteSessionShellView::terminal() const {
    return !session_ || session_->terminal();
}
bool RemoteSessionShellView::approved() const {
    return session_ && session_->approved();
}
bool RemoteSessionShellView::capturing() const {
    return session_ && session_->peer() && session_->peer()->captureStream() != nullptr;
}
bool RemoteSessionShellView::connected() const {
    return session_ && session_->connected();
}
bool RemoteSessionShellView::control() const {
    return session_ && session_->control();
}
bool RemoteSessionShellView::controlRequested() const {
    return session_ && session_->controlRequestPending();
}
std::optional<QString> RemoteSessionShellView::requesterName() const {
    return session_ ? session_->requesterName() : std::nullopt;
}
std::optional<QString> RemoteSessionShellView::peerName() const {
    if (!session_ || session_->peerName().isEmpty())
        return std::nullopt;
    return session_->peerName();
}
// The name falls back from "agent" to "name" to an empty string: a participant with just a "name"
// of "Nova" gives Agent{"Nova", ""}.
std::optional<HostShellSession::Agent> RemoteSessionShellView::agent() const {
    if (!session_ || !session_->participant().is_object())
        return std::nullopt;
    const Json& p = session_->participant();
    return Agent{getString(p, "agent").value_or(getString(p, "name").value_or(QString())),
                 getString(p, "onBehalfOf").value_or(QString())};
}
// The view is a child of the session and can go with it while this waits, so the coroutine keeps
// its own pointer and touches no member after the await.
QCoro::Task<> RemoteSessionShellView::end() {
    if (QPointer<RemoteSession> s = session_)
        co_await s->end();
}
QCoro::Task<> RemoteSessionShellView::setControl(bool on) {
    if (QPointer<RemoteSession> s = session_)
        co_await s->setControl(on);
}

// An agent is looked at only when this side is the host. Its two blanks are filled separately:
// agent "Nova" with an empty onBehalfOf gives hostAgentLabel("Nova", theOtherPerson()).
std::optional<QString> helperLabel(const HostShellSession& session, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    if (session.isHost()) {
        if (const auto agent = session.agent()) {
            const QString other = t.theOtherPerson();
            return t.hostAgentLabel(agent->agent.isEmpty() ? other : agent->agent,
                                    agent->onBehalfOf.isEmpty() ? other : agent->onBehalfOf);
        }
    }
    if (const auto peer = session.peerName())
        return peer;
    return session.requesterName();
}

// ----------------------------------------------------------------------- the shell

HostShell& HostShell::instance() {
    static HostShell* shell = new HostShell();
    return *shell;
}

void HostShell::resetForTesting() {
    if (listener_)
        disconnect(listener_);
    session_.clear();
    arabic_ = false;
    lastUpdate_.clear();
    unattendedEnabled_ = false;
    knockName_.reset();
    connectedTold_ = controlAskSeen_ = controlSeen_ = false;
    hotkeyReady_ = false;
    // Answers to updates still under way carry the old number and are dropped in update();
    // otherwise a late one could set hotkeyReady_ again after the reset.
    ++generation_;
    if (bound_)
        NativeHost::channel().setMethodCallHandler({});
    bound_ = false;
}

void HostShell::setLanguage(bool arabic) {
    if (arabic == arabic_ && bound_)
        return;
    arabic_ = arabic;
    NativeHost::setArabic(arabic);
    bind();
    invoke(QStringLiteral("shell.title"),
           QVariantMap{{QStringLiteral("title"), l10nFor(arabic_).productName()}});
    lastUpdate_.clear();
    sync();
}

void HostShell::attach(HostShellSession* session) {
    if (session == session_.data())
        return;
    if (listener_)
        disconnect(listener_);
    session_ = session;
    // Cleared before sync(), so a session that is already connected or under control when attached
    // is announced at once, and nothing told about the previous one silences it.
    knockName_.reset();
    connectedTold_ = controlAskSeen_ = controlSeen_ = false;
    if (session)
        listener_ = connect(session, &Observable::changed, this, [this]() { sync(); });
    bind();
    sync();
}

void HostShell::setUnattendedEnabled(bool enabled) {
    if (enabled == unattendedEnabled_)
        return;
    unattendedEnabled_ = enabled;
    sync();
}

void HostShell::bind() {
    if (bound_)
        return;
    bound_ = true;
    // The inner lambda captures nothing and takes what it needs as parameters: those are copied
    // into the coroutine frame, while captures would die with the lambda object at the first
    // suspension.
    NativeHost::channel().setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        // The native side does not wait for the answer; it comes once the work is done.
        [](HostShell* self, MethodCall c, MethodResult r) -> QCoro::Task<> {
            try {
                co_await self->handleNativeCall(std::move(c));
                r.success();
            } catch (const std::exception& e) {
                r.error(QStringLiteral("error"), QString::fromUtf8(e.what()));
            }
        }(this, call, std::move(result));
    });
}

QString HostShell::label() const {
    if (session_)
        if (auto l = helperLabel(*session_, arabic_))
            return *l;
    return l10nFor(arabic_).theOtherPerson();
}

QString HostShell::keySentence() const {
    return l10nFor(arabic_).hostPanicNote(NativeHost::panicHotkey());
}

// Both are needed: a key name to show and the native shell's word that it holds the key.
std::optional<QString> HostShell::panicNote() const {
    if (NativeHost::panicHotkey().isEmpty() || !hotkeyReady_)
        return std::nullopt;
    return keySentence();
}

void HostShell::sync() {
    const AppLocalizations& t = l10nFor(arabic_);
    HostShellSession* s = session_.data();
    // A host session shows the shell until it is terminal, but counts as sharing only once
    // approved and capturing. With unattendedEnabled_ set and no session, visible is true, active
    // is false and the status is hostReady().
    const bool hostLive = s && s->isHost() && !s->terminal();
    const bool sharing = s && s->isHost() && s->approved() && s->capturing() && !s->terminal();
    const bool visible = hostLive || unattendedEnabled_;
    const QString who = label();
    QString status;
    // The strongest state wins: full control is tested before plain control, and control before
    // mere sharing, because the weaker conditions can hold at the same time.
    if (sharing && s->agentFullControl())
        status = t.hostFullControl(who);
    else if (sharing && s->control())
        status = t.hostInUse(who);
    else if (sharing)
        status = t.hostSharingWith(who);
    else
        status = t.hostReady();

    // The key order is kept in the text form used to tell one update from the next.
    const std::vector<std::pair<const char*, QVariant>> entries{
        {"visible", visible},
        {"active", sharing},
        {"resident", visible},
        {"status", status},
        {"stopLabel", t.hostStopSharing()},
        {"openLabel", t.hostOpenApp()},
        {"quitLabel", t.hostQuitApp()},
        {"noticeTitle", t.hostBeingShared()},
        {"hiddenTitle", t.hostStillRunning()},
        {"hiddenBody", t.hostStillConnected()},
        {"rtl", arabic_},
    };
    QVariantMap map;
    Json ordered = Json::object();
    for (const auto& [key, value] : entries) {
        map.insert(QString::fromLatin1(key), value);
        ordered[key] = variantToJson(value);
    }
    const QString text = QString::fromStdString(dumpJson(ordered));
    if (text != lastUpdate_) {
        lastUpdate_ = text;
        update(map);
    }
    // Runs even when no update was sent, since a connection, a knock or a control request need not
    // change any entry above.
    if (s && s->isHost())
        tell(*s, who);
}

// The answer comes later, so the callback keeps the active flag and generation as they were at
// sending. A failed call or an answer without a boolean hotkey leaves hotkeyReady_ as it was.
void HostShell::update(QVariantMap map) {
    const bool active = map.value(QStringLiteral("active")).toBool();
    const quint64 generation = generation_;
    NativeHost::channel().invokeMethod(
        QStringLiteral("shell.update"), map,
        [this, active, generation](const MethodResponse& response) {
            if (generation != generation_ || response.kind != MethodResponse::Kind::Value)
                return;
            const QVariantMap answer = response.value.toMap();
            const QVariant hotkey = answer.value(QStringLiteral("hotkey"));
            // Only an answer to an update that asked for the key says whether it is held.
            if (active && hotkey.typeId() == QMetaType::Bool)
                hotkeyReady_ = hotkey.toBool();
        });
}

void HostShell::tell(HostShellSession& s, const QString& who) {
    const AppLocalizations& t = l10nFor(arabic_);
    const std::optional<QString> requester = s.requesterName();
    // The name is remembered, so repeated signals for one waiting requester notify once; a
    // different name notifies again.
    if (requester && !s.approved() && requester != knockName_) {
        knockName_ = requester;
        const QString name = helperLabel(s, arabic_).value_or(*requester);
        notifyUser(t.hostWantsConnect(name), t.hostOpenToAnswer());
    }
    if (s.connected() && !connectedTold_) {
        connectedTold_ = true;
        notifyUser(t.hostIsConnected(who), t.hostTheyCanSee());
    }
    // Both edges are recorded but only the rising one notifies: a request that is withdrawn and
    // made again is announced a second time.
    if (s.controlRequested() != controlAskSeen_) {
        controlAskSeen_ = s.controlRequested();
        if (controlAskSeen_)
            notifyUser(t.hostAsksControl(who), t.hostOpenToAllow());
    }
    // The key sentence is added only if the native shell has already confirmed the key; otherwise
    // the body is empty.
    if (s.control() != controlSeen_) {
        controlSeen_ = s.control();
        if (controlSeen_)
            notifyUser(t.hostCanUseInput(who), panicNote().value_or(QString()));
    }
}

// The key works in two steps: a press with control granted takes control back and leaves the
// session running, a press without control ends it. Unknown methods do nothing and still count as
// success in bind().
QCoro::Task<> HostShell::handleNativeCall(MethodCall call) {
    QPointer<HostShellSession> s = session_;
    if (!s || !s->isHost())
        co_return;
    if (call.method == QLatin1String("shell.stop")) {
        co_await s->end();
    } else if (call.method == QLatin1String("shell.panic")) {
        if (s->control()) {
            co_await s->setControl(false);
            const AppLocalizations& t = l10nFor(arabic_);
            notifyUser(t.hostControlStopped(), t.hostPressAgain(NativeHost::panicHotkey()));
        } else {
            co_await s->end();
        }
    }
}

void HostShell::notifyUser(const QString& title, const QString& body) {
    invoke(QStringLiteral("shell.notify"), QVariantMap{{QStringLiteral("title"), title},
                                                       {QStringLiteral("body"), body},
                                                       {QStringLiteral("rtl"), arabic_}});
}

void HostShell::invoke(const QString& method, const QVariantMap& arguments) {
    // Nothing about these calls is shown: a host without a shell simply has none.
    NativeHost::channel().invokeMethod(method, arguments, [](const MethodResponse&) {});
}

}  // namespace kelvo::app
