// RemoteSession's clipboard: the sync of plain text wired to the main channel, the session's
// three clipboard gates, and the sentences of the clipboard actions' results.
#include "app/core/l10n/l10n.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session/session_recovery.h"
#include "app/session_services/clipboard_actions.h"
#include "app/session_services/file_transfer.h"
#include "app/session_services/session_actions.h"
#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_clipboard_actions.h"
#include "app/session_services/session_platform.h"
#include "app/session_services/session_transfers.h"
#include "app/session_services/session_verification.h"

namespace kelvo::app {

namespace {

// Each wrapper here takes the message by value, so its own coroutine frame holds the data and
// nothing points back into the handler's argument. With no co_await inside, the work is done
// before the task is returned.
QCoro::Task<> takePermission(SessionClipboard* sync, Json message) {
    sync->peerPermission(message);
    co_return;
}

// A transfer without a text field, or one that arrives while the gate is closed, is dropped
// without an answer. The gate is asked again for each message, because control of an unattended
// host can change between two of them.
QCoro::Task<> takeTransfer(RemoteSession* session, Json message) {
    const std::optional<QString> text = getString(message, "text");
    if (!text || !session->_clipboardAllowed())
        co_return;
    try {
        QCoro::Task<> received = session->clipboardSync()->receive(*text);
        co_await std::move(received);
    } catch (...) {
        // A failed write leaves the text pending; nothing is shown.
    }
}

// Only an unattended host answers, and only while no participant is set; a viewer or an attended
// host ignores the request. For such a host _clipboardAllowed() also demands the unattended
// clipboard setting and control, so all of these must hold at the moment the request arrives. The
// message's content plays no part.
QCoro::Task<> serveRequest(RemoteSession* session, Json) {
    if (!session->isHost() || !session->unattended() || !session->_clipboardAllowed() ||
        !session->participant().is_null())
        co_return;
    try {
        QCoro::Task<> sent = session->clipboardSync()->sendCurrent();
        co_await std::move(sent);
    } catch (...) {
        // Nothing to send, or the clipboard failed: the request goes unanswered.
    }
}

// The older single-message form, written straight to this device's clipboard.
QCoro::Task<> takeOlderForm(RemoteSession* session, TextClipboard* clipboard, Json message) {
    SessionClipboard* sync = session->clipboardSync();
    const std::optional<QString> text = getString(message, "text");
    // This path writes to the clipboard without going through receive(), so it must check every
    // rule itself. The peer's permission counts only once it is known: with peerKnown() false the
    // text may pass, with peerKnown() true it also needs mayReceive(). A running clipboard action
    // blocks the write, which would otherwise change the clipboard under it.
    if (!session->isHost() || !session->_clipboardAllowed() || !sync->enabled() ||
        session->clipboardActionBusy() || sync->direction() == QLatin1String("send") ||
        (sync->peerKnown() && !sync->mayReceive()) || !text ||
        !SessionClipboard::validText(*text) || !clipboard)
        co_return;
    try {
        QCoro::Task<bool> written = clipboard->writeText(*text);
        co_await std::move(written);
    } catch (...) {
    }
}

QCoro::Task<> takeAction(SessionClipboardActions* actions, Json message) {
    // The mere presence of "shareFrom" chooses the path, whatever its value: with it the message
    // belongs to a shared item, without it to a copy or paste action.
    if (message.contains("shareFrom"))
        actions->receiveShared(message);
    else
        actions->receive(message);
    co_return;
}

}  // namespace

void RemoteSession::wireClipboard() {
    // Item channels are the clipboard actions'; file channels stay the transfers'.
    auto claimedBefore = channel_->claimChannel;
    // The claimer found here is kept and called for other labels. wireFiles() assigns claimChannel
    // without keeping an earlier one, so it has to run before this method; in the other order item
    // channels would no longer reach the clipboard actions.
    channel_->claimChannel = [this,
                              claimedBefore](const std::shared_ptr<RTCDataChannelNative>& channel) {
        const QString label = channel->label();
        if (!label.startsWith(kClipboardChannelPrefix))
            return claimedBefore && claimedBefore(channel);
        SessionClipboardActions* actions = clipboardActions();
        // A label with the clipboard prefix that the actions don't accept is left unclaimed. It is
        // not passed to the earlier claimer, so the transfers never see an item channel.
        if (!actions || !actions->acceptsChannel(label))
            return false;
        actions->receiveChannel(label, std::make_shared<ChannelFilePort>(channel));
        return true;
    };
    channel_->registerHandler(QStringLiteral("clipboard.permission"), [this](Json message) {
        return takePermission(clipboardSync(), std::move(message));
    });
    channel_->registerHandler(QStringLiteral("clipboard.transfer"), [this](Json message) {
        return takeTransfer(this, std::move(message));
    });
    channel_->registerHandler(QStringLiteral("clipboard.request"), [this](Json message) {
        return serveRequest(this, std::move(message));
    });
    channel_->registerHandler(QStringLiteral("clipboard"), [this](Json message) {
        // Called for its side effect: it creates textClipboard_ when there is none yet. Without it
        // the first message of this form would hand a null clipboard to takeOlderForm(), which
        // would drop the text.
        clipboardSync();
        return takeOlderForm(this, textClipboard_.get(), std::move(message));
    });
}

// Wires both directions: the hooks let the clipboard actions read state from the session actions,
// and interactions->clipboard lets the session actions call back. The hooks hold a raw pointer
// taken from actions_, so that object must exist before this call and must outlive every use of
// the hooks.
void RemoteSession::wireClipboardActions() {
    // The session actions own the epochs, the interaction counter, the permission and the
    // capabilities; the clipboard actions plug into their dispatch.
    SessionInteractions* interactions = actions_.get();
    clipboardActionHooks.wireEpoch = [interactions]() -> std::optional<int> {
        const std::optional<qint64> epoch = interactions->_wireEpoch();
        return epoch ? std::optional<int>(int(*epoch)) : std::nullopt;
    };
    clipboardActionHooks.actionEpoch = [interactions] { return interactions->actionEpoch(); };
    clipboardActionHooks.interaction = [interactions] { return interactions->interaction(); };
    clipboardActionHooks.permitted = [interactions] { return interactions->_permitted(); };
    clipboardActionHooks.nativeCapabilities = [interactions] {
        return interactions->nativeCapabilities();
    };
    clipboardActionHooks.hostCapabilities = [interactions] {
        return interactions->hostCapabilities();
    };
    // The host's own setting when it offers control paste; the one a viewer's host announced.
    clipboardActionHooks.controlPaste = [this, interactions]() -> std::optional<bool> {
        if (isHost())
            return offersControlPaste() ? std::optional<bool>(controlPasteAllowed_) : std::nullopt;
        const QVariant announced =
            interactions->hostCapabilities().value(QStringLiteral("controlPaste"));
        // The type is checked first because toBool() turns a missing value into false. The viewer
        // would then take "the host has not said" for "the host refuses"; with the check it gets
        // no value instead.
        if (announced.typeId() != QMetaType::Bool)
            return std::nullopt;
        return announced.toBool();
    };
    interactions->clipboard.receive = [this](Json message) {
        return takeAction(clipboardActions(), std::move(message));
    };
    interactions->clipboard.busy = [this] { return clipboardActionBusy(); };
    interactions->clipboard.inputStarted = [this] { clipboardActions()->inputStarted(); };
    interactions->clipboard.epochEnded = [this](bool announce) {
        clipboardActions()->invalidate(announce);
    };
    interactions->clipboard.advertise = [this](const QStringList& formats) {
        clipboardSync()->advertiseClipboardItems(formats);
    };
    // What a host announces about itself, so a viewer gives no value here, while the hook above
    // gives a viewer its host's answer. On a host the two must agree, as both rest on
    // offersControlPaste() and controlPasteAllowed_.
    interactions->clipboard.controlPaste = [this]() -> std::optional<bool> {
        if (!isHost() || !offersControlPaste())
            return std::nullopt;
        return controlPasteAllowed_;
    };
    // The main channel's readiness, on every change of its state and before the session's own
    // announcements go out.
    auto readyBefore = channel_->readyChanged;
    channel_->readyChanged = [this, readyBefore](bool ready) {
        if (readyBefore)
            readyBefore(ready);
        if (ctx_.disposed || ctx_.over())
            return;
        SessionClipboard* sync = clipboardSync();
        // Only a change of the connected state counts. A second ready=true while connected starts
        // no new load, and ready=false while already disconnected invalidates nothing.
        const bool wasConnected = sync->connected();
        sync->connection(ready);
        if (sync->connected() && !wasConnected && !clipboardCapabilitiesLoading_) {
            // Dropping the task does not stop the load: a QCoro task starts at once and runs on
            // without its handle. The loading flag keeps a quick drop and return of the channel
            // from starting a second load beside the first.
            auto loading = loadClipboardCapabilities();
            Q_UNUSED(loading);
        }
        // The member is tested rather than clipboardActions() called, so that losing the channel
        // never creates the actions just to invalidate them.
        if (!sync->connected() && wasConnected && clipboardActions_)
            clipboardActions_->invalidate(false);
    };
}

// Takes effect only before the sync exists. The sync keeps a raw pointer to textClipboard_, so
// replacing the object later would leave that pointer dangling.
void RemoteSession::_useTextClipboard(std::unique_ptr<TextClipboard> clipboard) {
    if (!clipboardSync_)
        textClipboard_ = std::move(clipboard);
}

// Created on first use, and the same object is returned from then on. privilegedHost() and
// unattendedClipboard() are read once, at that first call, so both must be settled before anything
// asks for the sync.
SessionClipboard* RemoteSession::clipboardSync() {
    if (clipboardSync_)
        return clipboardSync_.get();
    if (!textClipboard_)
        textClipboard_ = std::make_unique<PlatformTextClipboard>();
    SessionClipboard::Setup setup;
    setup.clock = &ctx_.clock;
    setup.clipboard = textClipboard_.get();
    setup.privilegedHost = privilegedHost();
    setup.unattendedClipboard = unattendedClipboard();
    setup.sender = [this](const Json& message) { _sendClipboard(message); };
    // A new permission state outdates every action of the old one.
    setup.onChanged = [this] {
        // clipboardSync_ is still empty while the SessionClipboard constructor runs, so a change
        // reported from inside it skips this step instead of reaching through a null pointer.
        if (clipboardSync_ && actions_)
            actions_->clipboardChanged(clipboardSync_->stateRevision());
        _notify();
    };
    clipboardSync_ = std::make_unique<SessionClipboard>(std::move(setup));
    return clipboardSync_.get();
}

// The basic gate for clipboard text. A privileged host is refused outright; a viewer and an
// attended host pass; an unattended host needs both its clipboard setting and control. So an
// unattended host with the setting on but control off gets false.
bool RemoteSession::_clipboardAllowed() const {
    if (privilegedHost())
        return false;
    if (!isHost() || !unattended())
        return true;
    return unattendedClipboard() && control();
}

// The stricter gate, used for shared items, copied files and the control paste setting. It starts
// from _clipboardAllowed() and adds the conditions of the moment, so it can be false while the
// basic gate is open.
bool RemoteSession::clipboardAvailable() const {
    if (!_clipboardAllowed() || preview())
        return false;
    // An AI agent on a host reaches the clipboard only while it has full control.
    if (isHost() && !participant().is_null() && !agentFullControl())
        return false;
    if (control_->desktopAvailable() == false)
        return false;
    // Without a verification object this test blocks nothing. Once beginVerification() has made
    // one, a host stays closed until the code is confirmed; a viewer is not held back here.
    if (isHost() && ctx_.verification && !ctx_.verification->confirmed())
        return false;
    return true;
}

// The last check before text leaves this device, made at sending time because the gates may have
// closed since the sync prepared the message. Only the two types that carry text are stopped.
// Others, such as permission messages, still go out, so the peer can learn that the clipboard is
// now closed.
void RemoteSession::_sendClipboard(const Json& message) {
    const std::optional<QString> type = getString(message, "type");
    const bool carriesText =
        type == QStringLiteral("clipboard") || type == QStringLiteral("clipboard.transfer");
    if (carriesText &&
        (!_clipboardAllowed() || (isHost() && !participant().is_null() && !agentFullControl())))
        return;
    send(message);
}

bool RemoteSession::clipboardActionBusy() const {
    return clipboardActions_ && clipboardActions_->busy();
}

// As with the text clipboard, the actions hold a raw pointer to the platform, so it can be
// replaced only before they are created.
void RemoteSession::_useClipboardPlatform(std::unique_ptr<ClipboardPlatform> platform) {
    if (!clipboardActions_)
        clipboardPlatform_ = std::move(platform);
}

// Built on first use, on top of the sync. The closures look up clipboardActionHooks at each call,
// so the actions may be created before the hooks are set and will pick them up later. Until then
// they see neutral values: no wire epoch, action epoch 1, interaction 0, not permitted and no host
// capabilities.
SessionClipboardActions* RemoteSession::clipboardActions() {
    if (clipboardActions_)
        return clipboardActions_.get();
    SessionClipboard* sync = clipboardSync();
    if (!clipboardPlatform_)
        clipboardPlatform_ = std::make_unique<NativeClipboardPlatform>();
    SessionClipboardActions::Session s;
    s.clock = &ctx_.clock;
    s.isHost = isHost();
    s.sync = sync;
    s.platform = clipboardPlatform_.get();
    s.send = [this](const Json& m) { send(m); };
    s.wireEpoch = [this] {
        return clipboardActionHooks.wireEpoch ? clipboardActionHooks.wireEpoch()
                                              : std::optional<int>();
    };
    s.actionEpoch = [this] {
        return clipboardActionHooks.actionEpoch ? clipboardActionHooks.actionEpoch() : 1;
    };
    s.interaction = [this] {
        return clipboardActionHooks.interaction ? clipboardActionHooks.interaction() : 0;
    };
    s.permitted = [this] {
        return clipboardActionHooks.permitted && clipboardActionHooks.permitted();
    };
    s.clipboardAllowed = [this] { return _clipboardAllowed(); };
    // Shared items are a person's: an agent's full control reaches the clipboard, not them.
    s.sharedAllowed = [this] {
        // Evaluated afresh at each call. For a viewer the participant test passes at once;
        // approval, a ready channel, no pending reconnect and no pending display switch are needed
        // on both sides.
        return clipboardAvailable() && (!isHost() || participant().is_null()) && approved() &&
               ready() && !ctx_.over() && !recovery_->reconnectDeadline() &&
               !displays_->displaySwitchPending();
    };
    s.nativeCapabilities = [this] {
        return clipboardActionHooks.nativeCapabilities ? clipboardActionHooks.nativeCapabilities()
                                                       : clipboardCapabilities_;
    };
    s.hostCapabilities = [this] {
        return clipboardActionHooks.hostCapabilities ? clipboardActionHooks.hostCapabilities()
                                                     : QVariantMap();
    };
    s.controlPaste = [this] {
        return clipboardActionHooks.controlPaste ? clipboardActionHooks.controlPaste()
                                                 : std::optional<bool>();
    };
    s.ready = [this] { return ready(); };
    s.openPort = [this](QString label) { return _openTransferPort(std::move(label)); };
    s.notify = [this] { _notify(); };
    s.maxFileBytes = [this] { return maxFileBytes(); };
    s.availableFileOffers = [this] { return availableFileOffers(); };
    s.offerFile = [this](OutgoingFile file) {
        try {
            return offerStream(std::move(file)) != nullptr;
        } catch (...) {
            // Refused (not ready, too large, no free slot): the next path may still go.
            return false;
        }
    };
    clipboardActions_ = std::make_unique<SessionClipboardActions>(std::move(s));
    return clipboardActions_.get();
}

QCoro::Task<> RemoteSession::loadClipboardCapabilities() {
    // This device's clipboard formats, told to the peer for shared items. The session actions
    // load and announce the full capabilities once they supply their hooks; this covers shares
    // until then.
    if (clipboardActionHooks.nativeCapabilities)
        co_return;
    // Taken before the wait, since the session may be destroyed during it. The result goes into a
    // local in the coroutine's frame, and no member is touched until the token has been checked.
    const LifetimeToken alive = ctx_.lifetime.token();
    clipboardCapabilitiesLoading_ = true;
    QVariantMap loaded;
    try {
        QCoro::Task<QVariantMap> loading = SessionPlatform::capabilities();
        loaded = co_await std::move(loading);
    } catch (...) {
        // A failed load is an empty capability map.
    }
    if (!alive)
        co_return;
    clipboardCapabilitiesLoading_ = false;
    clipboardCapabilities_ = loaded;
    // The channel may have dropped while the load ran. The map is kept all the same; only the
    // advertising is skipped, and with the loading flag cleared the next connection can start a
    // load of its own.
    if (!clipboardSync()->connected())
        co_return;
    const QStringList writable = SessionClipboardActions::_formats(
        clipboardCapabilities_.value(QStringLiteral("clipboardWrite")));
    clipboardSync()->advertiseClipboardItems(writable);
    _notify();
}

bool RemoteSession::canPasteOnHost() const {
    static const QStringList kPlatforms{QStringLiteral("windows"), QStringLiteral("macos"),
                                        QStringLiteral("linux")};
    return !isHost() && input_->canSendInput() && !clipboardActionBusy() &&
           !recovery_->reconnectDeadline() && kPlatforms.contains(input_->peerPlatform());
}

// Sends only the paste shortcut, so the host pastes what its own clipboard already holds and no
// content travels. That is why the result says the shortcut was sent and not that anything was
// pasted. A macOS host gets MetaLeft+KeyV, a Windows or Linux host ControlLeft+KeyV.
QCoro::Task<QString> RemoteSession::pasteOnHost() {
    if (!canPasteOnHost())
        co_return clipboard_result::kUnavailable;
    const bool mac = input_->peerPlatform() == QLatin1String("macos");
    input_->sendKeyChord(
        {mac ? QStringLiteral("MetaLeft") : QStringLiteral("ControlLeft"), QStringLiteral("KeyV")});
    co_return clipboard_result::kShortcutSent;
}

// Not const, like the other forwards below, because clipboardActions() may have to create the
// actions, and with them the sync, on the first question.
bool RemoteSession::canPasteToHost() {
    return clipboardActions()->canStart(QStringLiteral("paste"));
}

QCoro::Task<QString> RemoteSession::pasteToHost() {
    return clipboardActions()->start(QStringLiteral("paste"));
}

bool RemoteSession::canCopyToDevice() {
    return clipboardActions()->canStart(QStringLiteral("copy"));
}

QCoro::Task<QString> RemoteSession::copyToDevice() {
    return clipboardActions()->start(QStringLiteral("copy"));
}

bool RemoteSession::canSendClipboardItem() {
    return clipboardActions()->canShare();
}

QCoro::Task<QString> RemoteSession::sendClipboardItem() {
    return clipboardActions()->shareItem();
}

QStringList RemoteSession::sharedClipboardFormats() {
    return clipboardActions()->shareFormats();
}

bool RemoteSession::hasReceivedClipboardItem() {
    return clipboardActions()->hasReceived();
}

QCoro::Task<QString> RemoteSession::applyReceivedClipboardItem() {
    return clipboardActions()->applyReceived();
}

// Brings the sync in line with the session's state. Once the session is over the sync is closed,
// and the test before close() keeps later calls from closing it again when it is neither connected
// nor enabled.
void RemoteSession::clipboardStateChanged() {
    if (ctx_.disposed)
        return;
    SessionClipboard* sync = clipboardSync();
    if (ctx_.over()) {
        if (sync->connected() || sync->enabled())
            sync->close();
        return;
    }
    // A host's announcements before its person confirmed the security code did not go out.
    if (isHost() && ctx_.verification && ctx_.verification->confirmed() &&
        !clipboardConfirmedAnnounced_ && sync->connected()) {
        // Set before announce(), so that a change notice raised by the announcement can't lead
        // back here and announce a second time.
        clipboardConfirmedAnnounced_ = true;
        sync->announce();
    }
}

// Tells whether control paste can exist on this device at all, not whether it is allowed. An
// adapter alone is not enough: with clipboardAdapter true and an empty clipboardWrite list the
// answer is false, as nothing could be written.
bool RemoteSession::offersControlPaste() const {
    if (!isHost() || !participant().is_null() || privilegedHost() ||
        (unattended() && !unattendedClipboard()) || !actions_)
        return false;
    const QVariantMap native = actions_->nativeCapabilities();
    return native.value(QStringLiteral("clipboardAdapter")).toBool() &&
           !SessionClipboardActions::_formats(native.value(QStringLiteral("clipboardWrite")))
                .isEmpty();
}

// An unattended host may offer control paste but can't change the setting here; it uses
// controlPasteAllowed_ as it stands.
bool RemoteSession::canConfigureControlPaste() const {
    return isHost() && !unattended() && offersControlPaste() && clipboardAvailable();
}

void RemoteSession::allowControlPaste(bool allow) {
    if (!canConfigureControlPaste() || allow == controlPasteAllowed_)
        return;
    // The order matters. The hooks read this member when they are called, so it must hold the new
    // value before the announcement goes out, and actions begun under the old setting are
    // invalidated before the peer hears of the new one.
    controlPasteAllowed_ = allow;
    actions_->invalidate();
    auto announcing = actions_->announceNativeTools();
    Q_UNUSED(announcing);
    _notify();
}

bool RemoteSession::supportsFileClipboard() const {
    return actions_ &&
           actions_->nativeCapabilities().value(QStringLiteral("clipboardFiles")).toBool();
}

// Being const, this looks at clipboardSync_ directly and creates nothing: while no sync exists,
// the answer is false.
bool RemoteSession::canSendCopiedFiles() const {
    return clipboardAvailable() && ready() && approved() && !recovery_->reconnectDeadline() &&
           clipboardSync_ && clipboardSync_->maySend() && supportsFileClipboard();
}

// Turns a result code into its sentence. kUnavailable and any code without a branch of its own end
// at the last line, so a new code needs a branch here or the user is told that the clipboard is
// unavailable.
QString RemoteSession::clipboardActionMessage(bool arabic, const QString& code) {
    const AppLocalizations& l = l10nFor(arabic);
    namespace r = clipboard_result;
    if (code == r::kCopied)
        return l.clipboardCopied();
    if (code == r::kPasted)
        return l.clipboardPasted();
    if (code == r::kShortcutSent)
        return l.clipboardShortcutSent();
    if (code == r::kStaged)
        return l.clipboardStaged();
    if (code == r::kReceived)
        return l.clipboardReceived();
    if (code == r::kNoSelection)
        return l.clipboardNoSelection();
    if (code == r::kShared)
        return l.clipboardShared();
    if (code == r::kEmpty)
        return l.clipboardEmpty();
    if (code == r::kFilesOffered)
        return l.clipboardFilesOffered();
    if (code == r::kEmptyFiles)
        return l.clipboardEmptyFiles();
    if (code == r::kCancelled)
        return l.clipboardCancelled();
    return l.clipboardUnavailable();
}

}  // namespace kelvo::app
