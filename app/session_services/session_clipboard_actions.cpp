/*
 * Runs clipboard copy, paste and share between the two ends of a session, with at most one action
 * in progress on each side, held in running_. A viewer's start() sends a request; for a copy the
 * host presses the copy shortcut, offers the new item and confirms it before the viewer writes it,
 * and for a paste the host notes its focus before the viewer's item is sent. A share skips the
 * request and opens with the item. Text travels inside the messages, while an image is announced
 * by size and follows on its own channel. The coroutines here can outlive both the action and this
 * object, so after a wait they test a lifetime token and then _active() before going on. An action
 * ends through finish(), which completes the future that start() or shareItem() awaits.
 */
#include "app/session_services/session_clipboard_actions.h"

#include <algorithm>

#include "app/session_services/file_store_native.h"
#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_platform.h"

namespace kelvo::app {

namespace r = clipboard_result;

namespace {

const QString kCopy = QStringLiteral("copy");
const QString kPaste = QStringLiteral("paste");
const QString kShare = QStringLiteral("share");
const QString kHost = QStringLiteral("host");
const QString kViewer = QStringLiteral("viewer");
// The host's copy shortcut gets this many looks, this far apart, to change the clipboard.
constexpr int kCopyPolls = 18;
// Together with kCopyPolls this gives 18 x 65 = 1170 ms of sleeping, plus the time the clipboard
// reads take.
constexpr qint64 kCopyPollMs = 65;

Json formatList(const QStringList& formats) {
    Json list = Json::array();
    for (const QString& f : formats)
        list.push_back(toStd(f));
    return list;
}

// Only arrays and strings carry over; anything else becomes an invalid variant. An array such as
// ["a", 3] gives a list of "a" and an invalid entry, which _formats() then passes over because it
// is not a text.
QVariant jsonToVariant(const Json& j) {
    if (j.is_array()) {
        QVariantList list;
        for (const Json& e : j)
            list.append(jsonToVariant(e));
        return list;
    }
    if (j.is_string())
        return toQString(j.get<std::string>());
    return {};
}

// A missing map and a missing key both give an empty text, so callers need just one isEmpty()
// test. Two absent values would compare equal, which is why a caller must rule out empty before it
// treats equality as a match.
QString textOf(const std::optional<QVariantMap>& map, const char* key) {
    if (!map)
        return {};
    return map->value(QString::fromLatin1(key)).toString();
}

// An unknown revision matches nothing, not even another unknown one. The comparison is made on
// text, so a number 7 and a text "7" count as the same revision.
bool sameRevision(const QVariant& a, const QVariant& b) {
    return a.isValid() && b.isValid() && a.toString() == b.toString();
}

// The task is taken by value so that it lives in this coroutine's frame until it ends. A QCoro
// task starts at once and runs on after its Task object is dropped, which lets finish() and
// invalidate() fire a cancellation without waiting for it.
QCoro::Task<> ignoreFailure(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

}  // namespace

// ---- NativeClipboardPlatform

QCoro::Task<std::optional<QVariantMap>> NativeClipboardPlatform::focus() {
    // Here and in the forwards below, the task and its result each get a named local instead of a
    // direct co_return of the await, for the compiler reason given in start().
    QCoro::Task<std::optional<QVariantMap>> asking = SessionPlatform::focus();
    std::optional<QVariantMap> report = co_await std::move(asking);
    co_return report;
}

QCoro::Task<std::optional<QVariantMap>> NativeClipboardPlatform::readClipboard(QStringList formats,
                                                                               bool host,
                                                                               qint64 maxFileBytes,
                                                                               bool metadataOnly) {
    QCoro::Task<std::optional<QVariantMap>> reading =
        SessionPlatform::readClipboard(std::move(formats), host, maxFileBytes, metadataOnly);
    std::optional<QVariantMap> read = co_await std::move(reading);
    co_return read;
}

QCoro::Task<QVariantMap> NativeClipboardPlatform::writeClipboardReceipt(QVariantMap item) {
    QCoro::Task<QVariantMap> writing = SessionPlatform::writeClipboardReceipt(std::move(item));
    QVariantMap receipt = co_await std::move(writing);
    co_return receipt;
}

QCoro::Task<bool> NativeClipboardPlatform::writeClipboard(QVariantMap item) {
    QCoro::Task<bool> writing = SessionPlatform::writeClipboard(std::move(item));
    const bool ok = co_await std::move(writing);
    co_return ok;
}

QCoro::Task<bool> NativeClipboardPlatform::clipboardShortcut(QString operation, QVariant revision,
                                                             QString target) {
    QCoro::Task<bool> pressing = SessionPlatform::clipboardShortcut(
        std::move(operation), std::move(revision), std::move(target));
    const bool pressed = co_await std::move(pressing);
    co_return pressed;
}

QCoro::Task<> NativeClipboardPlatform::cancelClipboardRead() {
    QCoro::Task<> cancelling = SessionPlatform::cancelClipboardRead();
    co_await std::move(cancelling);
}

// ---- SessionClipboardActions

SessionClipboardActions::SessionClipboardActions(Session session) : s_(std::move(session)) {}

// The lifetime ends before the action is released, so a coroutine that resumes from here on finds
// its token dead and returns without touching members.
SessionClipboardActions::~SessionClipboardActions() {
    lifetime_.end();
    if (running_)
        running_->release();
}

QString SessionClipboardActions::role() const {
    return s_.isHost ? kHost : kViewer;
}

// An unset callback, a missing key and a false value all read as "not capable".
bool SessionClipboardActions::capability(const char* key) const {
    return s_.nativeCapabilities &&
           s_.nativeCapabilities().value(QString::fromLatin1(key)).toBool();
}

// The result holds no duplicates and has a fixed order whatever the input: text, an unknown name,
// image, text comes out as image, text. The negotiation methods rely on that order when they
// filter one list by another.
QStringList SessionClipboardActions::_formats(const QVariant& list) {
    // Only a list names formats (a lone text or a map from a peer names none), and only its
    // texts count.
    QStringList named;
    if (list.typeId() == QMetaType::QStringList) {
        named = list.toStringList();
    } else if (list.typeId() == QMetaType::QVariantList) {
        for (const QVariant& f : list.toList())
            if (f.typeId() == QMetaType::QString)
                named.append(f.toString());
    }
    // The image before the text, whatever order they were named in: a clipboard that holds
    // both is read, copied, pasted and shared as its image.
    QStringList out;
    for (const QString& f : {kClipboardPng, kClipboardText})
        if (named.contains(f))
            out.append(f);
    return out;
}

// ---- the checks

bool SessionClipboardActions::_can(const QString& kind) const {
    // Both ends run this check, each from its own side. The capabilities that matter are the
    // host's in either role, so a viewer looks at what the host reported and a host at its own.
    if (!s_.permitted() || !s_.clipboardAllowed() || !s_.wireEpoch())
        return false;
    if (s_.isHost && !capability("clipboardAdapter"))
        return false;
    const QVariantMap caps = s_.isHost ? s_.nativeCapabilities() : s_.hostCapabilities();
    const SessionClipboard& sync = *s_.sync;
    if (kind == kCopy) {
        // A copy moves data from host to viewer, so the host must be allowed to send and the
        // viewer to receive. The three capabilities are what prepare() leans on: the revision
        // shows that the clipboard changed, the owner shows which application changed it, and the
        // guarded keys press the shortcut.
        const bool flows = s_.isHost ? sync.maySend() : sync.mayReceive();
        return flows && caps.value(QStringLiteral("clipboardRevision")).toBool() &&
               caps.value(QStringLiteral("clipboardOwner")).toBool() &&
               caps.value(QStringLiteral("clipboardGuardedKeys")).toBool();
    }
    if (kind == kPaste) {
        // Without an explicit paste setting, the ordinary sync direction decides.
        const std::optional<bool> setting = s_.controlPaste ? s_.controlPaste() : std::nullopt;
        if (!setting)
            return s_.isHost ? sync.mayReceive() : sync.maySend();
        // Own and peer values are mapped to host and viewer so that both ends evaluate the same
        // rule. An explicit setting still gives way to an enabled side whose direction opposes the
        // paste: a host set to "send" or a viewer set to "receive" blocks it, while the direction
        // of a disabled side does not count.
        const bool hostEnabled = s_.isHost ? sync.enabled() : sync.peerEnabled();
        const QString hostDirection = s_.isHost ? sync.direction() : sync.peerDirection();
        const bool viewerEnabled = s_.isHost ? sync.peerEnabled() : sync.enabled();
        const QString viewerDirection = s_.isHost ? sync.peerDirection() : sync.direction();
        return *setting && !(hostEnabled && hostDirection == QLatin1String("send")) &&
               !(viewerEnabled && viewerDirection == QLatin1String("receive"));
    }
    // Any other kind is refused, so a peer's request naming "share" gets no further than
    // hostRequest(); shares have their own check in _canShare().
    return false;
}

bool SessionClipboardActions::_canShare(bool sending) const {
    if (!s_.sharedAllowed() || !s_.sync->peerShareRevision())
        return false;
    return sending ? s_.sync->maySend() : s_.sync->mayReceive();
}

// This compares the pointer with running_, so an action that has finished or been replaced is dead
// even while a coroutine still holds it. Permission and epoch are evaluated afresh on each call,
// which means an action can turn inactive halfway when a permission is withdrawn. A share is tied
// to the action epoch, a copy or paste to the wire epoch.
bool SessionClipboardActions::_active(const std::shared_ptr<ClipboardAction>& action) const {
    if (!action || action != running_)
        return false;
    if (action->kind == kShare)
        return action->epoch == s_.actionEpoch() && _canShare(action->sendingShare);
    return s_.wireEpoch() == action->epoch && _can(action->kind);
}

// Written from the viewer's side: for a copy the host reads and the viewer writes, for a paste the
// other way round. If the viewer can write image and text but the host reads only text, a copy is
// left with text alone.
QStringList SessionClipboardActions::_negotiated(const QString& kind) const {
    const QVariantMap own = s_.nativeCapabilities();
    const QVariantMap host = s_.hostCapabilities ? s_.hostCapabilities() : QVariantMap();
    const bool copy = kind == kCopy;
    const QStringList mine = _formats(
        own.value(copy ? QStringLiteral("clipboardWrite") : QStringLiteral("clipboardRead")));
    const QStringList theirs = _formats(
        host.value(copy ? QStringLiteral("clipboardRead") : QStringLiteral("clipboardWrite")));
    QStringList out;
    for (const QString& f : mine)
        if (theirs.contains(f))
            out.append(f);
    return out;
}

// Only a viewer starts a copy or paste. An item being applied blocks it as well, since
// applyReceived() is then writing the same local clipboard.
bool SessionClipboardActions::canStart(const QString& kind) const {
    return !s_.isHost && !running_ && !applying_ && _can(kind) && !_negotiated(kind).isEmpty();
}

bool SessionClipboardActions::canShare() const {
    return !running_ && !applying_ && _canShare(true) && !shareFormats().isEmpty();
}

QStringList SessionClipboardActions::shareFormats() const {
    QStringList out;
    for (const QString& f :
         _formats(s_.nativeCapabilities().value(QStringLiteral("clipboardRead"))))
        if (s_.sync->peerShareFormats().contains(f))
            out.append(f);
    return out;
}

// The answer follows the current permissions, so it can turn false while the item stays staged,
// and true again if the permission returns before the item expires.
bool SessionClipboardActions::hasReceived() const {
    if (!staged_)
        return false;
    return staged_->shared ? _canShare(false) : _can(kCopy);
}

std::optional<ClipboardItem> SessionClipboardActions::stagedItem() const {
    if (!staged_)
        return std::nullopt;
    return staged_->item;
}

// ---- messages, begin and finish

Json SessionClipboardActions::message(const ClipboardAction& action, const char* phase) const {
    Json m{
        {"type", "session.action"}, {"phase", phase}, {"epoch", action.epoch}, {"id", action.id}};
    // Each side numbers the shares it starts with its own counter, so the same id can occur in
    // both directions. The sender's role beside the id tells them apart.
    if (action.shareFrom)
        m["shareFrom"] = toStd(*action.shareFrom);
    return m;
}

void SessionClipboardActions::sendPhase(const ClipboardAction& action, const char* phase,
                                        Json fields) {
    Json m = message(action, phase);
    // Extra fields are laid over the header, so a field named like a header key, such as "id",
    // would replace it.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        m[it.key()] = it.value();
    if (s_.send)
        s_.send(m);
}

void SessionClipboardActions::begin(const std::shared_ptr<ClipboardAction>& action) {
    // A new action drops an item still waiting to be applied, except for an outgoing share, which
    // brings in nothing that could take its place.
    if (!action->sendingShare) {
        stagedTimer_.cancel();
        staged_.reset();
    }
    // running_ must be set before the first message goes out, because replies are matched against
    // it. The quick exchange switched on here is switched off again in finish().
    running_ = action;
    s_.sync->quickExchange(true);
    // The action owns this timer, so a strong pointer in the callback would keep the action alive
    // through itself. The callback tests identity and not _active(), so an action that has lost
    // its permission, and for which answer() does nothing, is still ended here.
    const std::weak_ptr<ClipboardAction> weak = action;
    action->timer = s_.clock->singleShot(kClipboardActionMs, [this, weak] {
        const auto a = weak.lock();
        if (!a || a != running_)
            return;
        sendPhase(*a, "cancel");
        finish(a, r::kCancelled);
    });
    if (s_.notify)
        s_.notify();
}

void SessionClipboardActions::finish(const std::shared_ptr<ClipboardAction>& action,
                                     const QString& code, bool notify) {
    // Several paths can race to end one action, such as a timer, a peer message and a failed
    // transfer. The first one clears running_ and the later ones stop here.
    if (!action || action != running_)
        return;
    running_.reset();
    // A native read may still be pending after a cancellation, or after an "unavailable" that came
    // before readDone was set. Other endings leave the platform's read alone.
    if (code == r::kCancelled || (code == r::kUnavailable && !action->readDone)) {
        auto cancel = ignoreFailure(s_.platform->cancelClipboardRead());
        Q_UNUSED(cancel);
    }
    action->release();
    s_.sync->quickExchange(false);
    // By this point running_ is clear and the quick exchange is off, so whoever awaits the result
    // can start another action straight away.
    action->complete(code);
    if (notify && s_.notify)
        s_.notify();
}

// Tells the peer and ends the local action with the same code. For an inactive action neither
// happens, so callers may use it after a wait without testing _active() first.
void SessionClipboardActions::answer(const std::shared_ptr<ClipboardAction>& action,
                                     const QString& code) {
    if (!_active(action))
        return;
    sendPhase(*action, "result", Json{{"result", toStd(code)}});
    finish(action, code);
}

// Sends "cancel" and not "result" because either end may be the one that fails: both roles handle
// "cancel", while "result" is understood only by the viewer of a copy or paste and by the sender
// of a share.
void SessionClipboardActions::transferFailed(const std::shared_ptr<ClipboardAction>& action) {
    if (!_active(action))
        return;
    sendPhase(*action, "cancel");
    finish(action, r::kUnavailable);
}

void SessionClipboardActions::invalidate(bool announce) {
    stagedTimer_.cancel();
    staged_.reset();
    // applying_ stays set here; applyReceived() clears it once its write has settled or timed out.
    if (applying_) {
        auto cancel = ignoreFailure(s_.platform->cancelClipboardRead());
        Q_UNUSED(cancel);
    }
    if (!running_)
        return;
    // The copy is needed because finish() takes its argument by reference and resets running_.
    // Passing running_ itself would leave that reference empty halfway through.
    const std::shared_ptr<ClipboardAction> action = running_;
    // A host announces the end of shares only, a viewer that of any action, and neither does so
    // unless the session reports itself ready.
    if (announce && (!s_.isHost || action->shareFrom) && s_.ready && s_.ready())
        sendPhase(*action, "cancel");
    finish(action, r::kCancelled, false);
}

void SessionClipboardActions::inputStarted() {
    const std::shared_ptr<ClipboardAction> action = running_;
    if (s_.isHost || !action || action->shareFrom)
        return;
    // Input by the viewer's user cancels a copy at any stage, but a paste only until its item has
    // been offered. After that the host decides, through its own interaction checks.
    if (action->kind == kCopy || (action->kind == kPaste && !action->offered)) {
        sendPhase(*action, "cancel");
        finish(action, r::kCancelled);
    }
}

// ---- items

void SessionClipboardActions::offer(const std::shared_ptr<ClipboardAction>& action) {
    // Reading the clipboard and the host's "prepared" can finish in either order and both lead
    // here, so the flag keeps the item from being offered twice.
    if (!_active(action) || action->offered || !action->item)
        return;
    action->offered = true;
    const ClipboardItem& item = *action->item;
    Json fields{{"format", toStd(item.format)}};
    // Only the size of an image is announced; its bytes wait for the peer's "acceptImage". A text
    // is complete with this message.
    if (item.isImage())
        fields["size"] = qint64(item.bytes.size());
    else
        fields["text"] = toStd(item.text);
    if (action->shareFrom) {
        // The peer's own share revision is sent back to it. receiveShared() compares it with the
        // current one and drops an offer made under an earlier revision.
        const std::optional<int> revision = s_.sync->peerShareRevision();
        fields["shareRevision"] = revision ? Json(*revision) : Json();
    }
    sendPhase(*action, "item", std::move(fields));
}

void SessionClipboardActions::receiveItem(const std::shared_ptr<ClipboardAction>& action,
                                          const Json& m) {
    // A refused offer gets no reply here. The unchecked dereferences of text and size below depend
    // on this validation, so keep it ahead of them.
    if (!validClipboardOffer(m, action->formats))
        return;
    if (getString(m, "format") == kClipboardText) {
        action->transferStarted = true;
        auto t = receivedItem(action, ClipboardItem::ofText(*getString(m, "text")));
        Q_UNUSED(t);
        return;
    }
    // Recording the size does two things: acceptsChannel() now lets the image channel in, and the
    // phase handlers ignore a second "item".
    action->size = *getInt(m, "size");
    sendPhase(*action, "acceptImage");
}

// Texts and finished images meet here, and the item takes one of three ways: a share is staged for
// the user to apply, a viewer's copy is held until the host confirms it, and a host's paste is
// written to the clipboard.
QCoro::Task<> SessionClipboardActions::receivedItem(std::shared_ptr<ClipboardAction> action,
                                                    ClipboardItem item) {
    const LifetimeToken alive = lifetime_.token();
    if (!_active(action) || !validatedClipboardItem(item) || !_active(action)) {
        transferFailed(action);
        co_return;
    }
    if (action->shareFrom) {
        stageReceived(item, true);
        answer(action, r::kShared);
        co_return;
    }
    if (!s_.isHost) {
        action->item = std::move(item);
        // The viewer's clipboard is not touched yet. The flag makes viewerPhase() accept
        // "applyCopy", which it ignores when no verification was asked for.
        action->verifyRequested = true;
        sendPhase(*action, "verifyCopy");
        co_return;
    }
    // The host writes the viewer's item for the session, and presses Paste only where it can
    // show that the viewer's field still has the focus.
    QVariantMap write = item.toMap();
    write.insert(QStringLiteral("host"), true);
    QCoro::Task<QVariantMap> writing = s_.platform->writeClipboardReceipt(write);
    const QVariantMap receipt = co_await std::move(writing);
    if (!alive)
        co_return;
    if (!receipt.value(QStringLiteral("ok")).toBool()) {
        answer(action, r::kUnavailable);
        co_return;
    }
    const QVariant revision = receipt.value(QStringLiteral("revision"));
    const QString target = textOf(action->focus, "target");
    // Pressing Paste needs a known revision, a captured target, guarded keys and a field that is
    // not protected. If one is missing, the item stays on the host's clipboard and is reported as
    // staged, so the paste is not lost.
    if (revision.isValid() && !target.isEmpty() && capability("clipboardGuardedKeys") &&
        textOf(action->focus, "kind") != QLatin1String("protected")) {
        QCoro::Task<bool> checking = sameTarget(action);
        const bool same = co_await std::move(checking);
        if (!alive)
            co_return;
        // The focus query takes time, so activity and interaction are tested once more right
        // before the key press.
        if (same && _active(action) && s_.interaction() == action->interaction) {
            QCoro::Task<bool> pressing = s_.platform->clipboardShortcut(kPaste, revision, target);
            const bool pressed = co_await std::move(pressing);
            if (!alive)
                co_return;
            if (pressed) {
                answer(action, r::kPasted);
                co_return;
            }
        }
    }
    // Also reached when the target moved or the shortcut was refused.
    QCoro::Task<> staging = reportStage(action, revision);
    co_await std::move(staging);
}

QCoro::Task<> SessionClipboardActions::reportStage(std::shared_ptr<ClipboardAction> action,
                                                   QVariant revision) {
    const LifetimeToken alive = lifetime_.token();
    // Claims "staged" only if the clipboard does not show another revision. If the write gave 12
    // and the clipboard now says 13, something else has replaced the item and the action is
    // cancelled; with 12, or no readable revision, it counts as staged.
    if (revision.isValid() && capability("clipboardRevision")) {
        QCoro::Task<std::optional<QVariantMap>> reading =
            s_.platform->readClipboard(action->formats, true, 0, true);
        const std::optional<QVariantMap> meta = co_await std::move(reading);
        if (!alive)
            co_return;
        const QVariant now = meta ? meta->value(QStringLiteral("revision")) : QVariant();
        if (now.isValid() && !sameRevision(now, revision)) {
            answer(action, r::kCancelled);
            co_return;
        }
    }
    answer(action, r::kStaged);
}

// Asks for the focus afresh and compares it with the one captured in prepare(). It also returns
// false when this object has gone, so callers must test their own lifetime token before acting on
// the answer.
QCoro::Task<bool> SessionClipboardActions::sameTarget(std::shared_ptr<ClipboardAction> action) {
    const LifetimeToken alive = lifetime_.token();
    const QString target = textOf(action->focus, "target");
    // Without this, a missing old target would match a missing new one.
    if (target.isEmpty())
        co_return false;
    QCoro::Task<std::optional<QVariantMap>> asking = s_.platform->focus();
    std::optional<QVariantMap> fresh;
    fresh = co_await std::move(asking);
    if (!alive)
        co_return false;
    const bool same = textOf(fresh, "target") == target && _active(action) &&
                      s_.interaction() == action->interaction;
    co_return same;
}

// Replaces any earlier staged item and restarts its expiry. It does not notify by itself; its
// callers go on to finish() or notify on their own.
void SessionClipboardActions::stageReceived(ClipboardItem item, bool shared) {
    staged_ = Staged{std::move(item), shared};
    stagedTimer_ = s_.clock->singleShot(kClipboardActionMs, [this] {
        staged_.reset();
        if (s_.notify)
            s_.notify();
    });
}

// ---- item channels

QCoro::Task<> SessionClipboardActions::sendImage(std::shared_ptr<ClipboardAction> action) {
    const LifetimeToken alive = lifetime_.token();
    if (!action->item || !action->item->isImage())
        co_return;
    // A local copy keeps the bytes at hand whatever happens to action->item during the waits;
    // QByteArray shares its data, so this costs little.
    const QByteArray bytes = action->item->bytes;
    std::shared_ptr<FilePort> port;
    try {
        QCoro::Task<std::shared_ptr<FilePort>> opening = s_.openPort(action->label());
        port = co_await std::move(opening);
    } catch (...) {
    }
    if (!alive)
        co_return;
    if (!port) {
        transferFailed(action);
        co_return;
    }
    // The action ended while the port was opening. It never got to own the port, so the port has
    // to be closed here.
    if (!_active(action)) {
        port->close();
        co_return;
    }
    action->port = port;
    // The sender slot lies inside the action; the shared pointer in this coroutine's frame keeps
    // it valid until the transfer ends.
    QCoro::Task<bool> sending = sendClipboardImage(bytes, port, &action->sender);
    const bool sent = co_await std::move(sending);
    if (!alive)
        co_return;
    // Success ends nothing here: the action goes on until the receiving side replies with
    // "verifyCopy" or "result".
    if (!sent)
        transferFailed(action);
}

// A channel is taken only after an image offer has set the size, under the label of the running
// action, and just once, since the first one sets both port and transferStarted.
bool SessionClipboardActions::acceptsChannel(const QString& label) const {
    return running_ && _active(running_) && label == running_->label() && !running_->port &&
           running_->size && !running_->transferStarted;
}

void SessionClipboardActions::receiveChannel(const QString& label, std::shared_ptr<FilePort> port) {
    if (!acceptsChannel(label)) {
        port->close();
        return;
    }
    const std::shared_ptr<ClipboardAction> action = running_;
    action->port = port;
    action->transferStarted = true;
    // The action holds the receiver and the receiver holds these callbacks, so strong pointers
    // would form a cycle. Once the action has gone, lock() gives null and _active() answers false.
    const std::weak_ptr<ClipboardAction> weak = action;
    ClipboardImageReceiver::Callbacks callbacks;
    callbacks.active = [this, weak] { return _active(weak.lock()); };
    callbacks.onItem = [this, weak](QByteArray bytes) {
        if (const auto a = weak.lock()) {
            auto t = receivedItem(a, ClipboardItem::ofPng(std::move(bytes)));
            Q_UNUSED(t);
        }
    };
    callbacks.onFailed = [this, weak] {
        if (const auto a = weak.lock())
            transferFailed(a);
    };
    action->receiver = ClipboardImageReceiver::start(*action->size, port, std::move(callbacks));
}

// ---- viewer: copy and paste

QCoro::Task<QString> SessionClipboardActions::start(QString kind) {
    if (!canStart(kind))
        co_return r::kUnavailable;
    ++actionCounter_;
    // The wire epoch can be dereferenced because canStart() has just required it through _can().
    const auto action = std::make_shared<ClipboardAction>(actionCounter_, *s_.wireEpoch(), kind,
                                                          _negotiated(kind), s_.interaction());
    Future<QString> result = action->result.future();
    begin(action);
    sendPhase(*action, "request",
              Json{{"kind", toStd(kind)}, {"formats", formatList(action->formats)}});
    // The local clipboard is read while the host is still preparing, to save a round trip.
    // Whichever of the two finishes last sends the offer. A copy has nothing to read on this side.
    if (kind == kPaste) {
        auto reading = readOwn(action);
        Q_UNUSED(reading);
    }
    // Awaited into a named local: this compiler mishandles `co_return co_await`.
    const QString code = co_await result;
    co_return code;
}

QCoro::Task<> SessionClipboardActions::readOwn(std::shared_ptr<ClipboardAction> action) {
    const LifetimeToken alive = lifetime_.token();
    const bool paste = action->kind == kPaste;
    // Only a paste may carry copied files, and only within the session's file limit.
    const qint64 limit = paste ? _fileLimit() : 0;
    std::optional<QVariantMap> read;
    try {
        QCoro::Task<std::optional<QVariantMap>> reading =
            s_.platform->readClipboard(action->formats, false, limit, false);
        // A read that throws leaves the result empty and is treated like an empty clipboard.
        read = co_await std::move(reading);
    } catch (...) {
    }
    if (!alive)
        co_return;
    // Set before the activity test, so that a later "unavailable" does not cancel a read that is
    // already over.
    action->readDone = true;
    if (!_active(action))
        co_return;
    if (limit > 0 && read &&
        read->value(QStringLiteral("format")).toString() ==
            QLatin1String(SessionPlatform::kFiles)) {
        QCoro::Task<> offering =
            pasteFiles(action, read->value(QStringLiteral("paths")).toStringList(), limit);
        co_await std::move(offering);
        co_return;
    }
    const std::optional<ClipboardItem> item = read ? ClipboardItem::fromMap(*read) : std::nullopt;
    if (item && validatedClipboardItem(*item)) {
        action->item = item;
        // A paste's item waits for the host to have captured its target.
        if (!paste || action->prepared)
            offer(action);
        co_return;
    }
    if (!paste) {
        // Nothing was sent for this share yet.
        finish(action, r::kEmpty);
        co_return;
    }
    // The host has already been sent a request, so it must be told to stop. Locally the user
    // learns the difference: something was read but could not be used, or there was nothing at
    // all.
    sendPhase(*action, "cancel");
    finish(action, read ? r::kUnavailable : r::kEmpty);
}

qint64 SessionClipboardActions::_fileLimit() const {
    if (!capability("clipboardFiles") || !s_.maxFileBytes)
        return 0;
    // Clamped to between 0 and kFileLimitBytes. A negative session limit becomes 0, which
    // readOwn() takes as "no files".
    return std::max<qint64>(0, std::min(s_.maxFileBytes(), kFileLimitBytes));
}

QCoro::Task<> SessionClipboardActions::pasteFiles(std::shared_ptr<ClipboardAction> action,
                                                  QStringList paths, qint64 limit) {
    const LifetimeToken alive = lifetime_.token();
    // Asked again on every use, because an offer may take up a slot and others may do so during a
    // wait.
    auto slotFree = [this] { return s_.availableFileOffers && s_.availableFileOffers() > 0; };
    int offered = 0;
    const QStringList firstPaths = paths.mid(0, SessionPlatform::kMaxFilePaths);
    for (const QString& path : firstPaths) {
        if (!_active(action) || !slotFree())
            break;
        std::optional<OutgoingFile> file;
        try {
            QCoro::Task<std::optional<OutgoingFile>> looking = sourceClipboardFile(path, limit);
            file = co_await std::move(looking);
        } catch (...) {
        }
        if (!alive)
            co_return;
        // A path the file store refuses (missing, not a regular file, too large) is skipped.
        if (!file)
            continue;
        // Looking up the file was a wait, so the tests at the top of the loop are repeated before
        // the offer.
        if (!_active(action) || !slotFree())
            break;
        if (s_.offerFile && s_.offerFile(std::move(*file)))
            ++offered;
    }
    if (!alive || !_active(action))
        co_return;
    // The files follow the file transfer protocol; the host's paste has nothing to wait for.
    sendPhase(*action, "cancel");
    // One offered file is enough for success: with three paths of which the store refuses the
    // second, and the others accepted, offered is 2 and the result is kFilesOffered.
    finish(action, offered > 0 ? r::kFilesOffered : r::kEmptyFiles);
}

QCoro::Task<> SessionClipboardActions::viewerApplyCopy(std::shared_ptr<ClipboardAction> action) {
    const LifetimeToken alive = lifetime_.token();
    // Taking the item out of the action makes a repeated "applyCopy" harmless, since viewerPhase()
    // requires an item. The same test makes this dereference valid.
    ClipboardItem item = *std::exchange(action->item, std::nullopt);
    if (!_active(action) || s_.interaction() != action->interaction)
        co_return;
    QCoro::Task<bool> writing = s_.platform->writeClipboard(item.toMap());
    const bool written = co_await std::move(writing);
    if (!alive || !_active(action))
        co_return;
    // If the clipboard refuses the write, the item is kept so that the user can apply it later
    // through applyReceived(). The host is told "received" either way, because its part is done.
    if (!written)
        stageReceived(item, false);
    sendPhase(*action, "received");
    finish(action, written ? r::kCopied : r::kReceived);
}

// The flags on the action form the state machine: a phase that comes too early, twice or for the
// wrong kind fails its test and is ignored without ending the action.
void SessionClipboardActions::viewerPhase(const std::shared_ptr<ClipboardAction>& a,
                                          const QString& phase, const Json& m) {
    if (phase == QLatin1String("prepared")) {
        if (a->kind == kPaste && !a->prepared) {
            a->prepared = true;
            if (a->item)
                offer(a);
        }
    } else if (phase == QLatin1String("item")) {
        if (a->kind == kCopy && !a->transferStarted && !a->size)
            receiveItem(a, m);
    } else if (phase == QLatin1String("acceptImage")) {
        if (a->kind == kPaste && a->offered && !a->transferStarted && a->item &&
            a->item->isImage()) {
            a->transferStarted = true;
            auto t = sendImage(a);
            Q_UNUSED(t);
        }
    } else if (phase == QLatin1String("applyCopy")) {
        if (a->kind == kCopy && a->verifyRequested && a->item) {
            auto t = viewerApplyCopy(a);
            Q_UNUSED(t);
        }
    } else if (phase == QLatin1String("result")) {
        const QString code = getString(m, "result").value_or(QString());
        // The peer may report only outcomes that fit this stage: "staged" or "pasted" need an
        // offered paste, and "no selection" needs a copy. Other codes are dropped, and the action
        // stays open until a valid message or its timer.
        const bool accepted =
            (a->kind == kCopy && code == r::kNoSelection) ||
            (a->kind == kPaste && a->offered && (code == r::kStaged || code == r::kPasted)) ||
            code == r::kUnavailable || code == r::kCancelled;
        if (accepted)
            finish(a, code);
    } else if (phase == QLatin1String("cancel")) {
        finish(a, r::kCancelled);
    }
}

// ---- host: copy and paste

void SessionClipboardActions::hostRequest(const Json& m) {
    const std::optional<qint64> id = getInt(m, "id");
    const std::optional<QString> kind = getString(m, "kind");
    // Ids must rise but may skip: after 4, another 4 or a 3 is ignored and 6 is accepted. The
    // upper bound makes the narrowing to int below lossless.
    if (!id || *id <= lastRequestId_ || *id > std::numeric_limits<int>::max() || !kind ||
        !_can(*kind))
        return;
    // Recorded before the busy test, so a request answered with "unavailable" cannot be repeated
    // under the same id.
    lastRequestId_ = int(*id);
    const QVariantMap own = s_.nativeCapabilities();
    const QStringList mine = _formats(own.value(*kind == kCopy ? QStringLiteral("clipboardRead")
                                                               : QStringLiteral("clipboardWrite")));
    const auto requested = m.find("formats");
    QStringList formats;
    if (requested != m.end())
        for (const QString& f : _formats(jsonToVariant(*requested)))
            if (mine.contains(f))
                formats.append(f);
    const auto action = std::make_shared<ClipboardAction>(int(*id), s_.actionEpoch(), *kind,
                                                          formats, s_.interaction());
    // Here the new action serves only to address the reply. It never passes through begin(), so
    // the one already running is not disturbed.
    if (running_ || formats.isEmpty()) {
        sendPhase(*action, "result", Json{{"result", toStd(r::kUnavailable)}});
        return;
    }
    begin(action);
    auto t = prepare(action);
    Q_UNUSED(t);
}

QCoro::Task<> SessionClipboardActions::prepare(std::shared_ptr<ClipboardAction> action) {
    const LifetimeToken alive = lifetime_.token();
    QCoro::Task<std::optional<QVariantMap>> asking = s_.platform->focus();
    // The focus is captured before "prepared" goes out, so a paste is later compared with the
    // field that was focused before its item was sent.
    action->focus = co_await std::move(asking);
    if (!alive || !_active(action))
        co_return;
    if (action->kind == kPaste) {
        action->prepared = true;
        sendPhase(*action, "prepared");
        co_return;
    }
    // Copy: the focused application's selection, through its own copy shortcut.
    const QString target = textOf(action->focus, "target");
    const QString app = textOf(action->focus, "app");
    if (target.isEmpty() || s_.interaction() != action->interaction || app.isEmpty() ||
        textOf(action->focus, "kind") == QLatin1String("protected")) {
        answer(action, r::kUnavailable);
        co_return;
    }
    // The revision before the key press is the baseline for detecting a change. Only metadata is
    // read, as the old content is of no interest, and without a valid revision the shortcut is not
    // pressed.
    QCoro::Task<std::optional<QVariantMap>> reading =
        s_.platform->readClipboard(action->formats, true, 0, true);
    const std::optional<QVariantMap> before = co_await std::move(reading);
    if (!alive || !_active(action))
        co_return;
    const QVariant revision = before ? before->value(QStringLiteral("revision")) : QVariant();
    bool pressed = false;
    if (revision.isValid() && s_.interaction() == action->interaction) {
        QCoro::Task<bool> checking = sameTarget(action);
        const bool same = co_await std::move(checking);
        if (!alive)
            co_return;
        if (same) {
            QCoro::Task<bool> pressing = s_.platform->clipboardShortcut(kCopy, revision, target);
            pressed = co_await std::move(pressing);
            if (!alive)
                co_return;
        }
    }
    if (!pressed) {
        answer(action, r::kUnavailable);
        co_return;
    }
    for (int poll = 0; poll < kCopyPolls; ++poll) {
        co_await s_.clock->sleep(kCopyPollMs);
        if (!alive || !_active(action))
            co_return;
        if (s_.interaction() != action->interaction) {
            answer(action, r::kCancelled);
            co_return;
        }
        QCoro::Task<std::optional<QVariantMap>> looking =
            s_.platform->readClipboard(action->formats, true, 0, true);
        const std::optional<QVariantMap> meta = co_await std::move(looking);
        if (!alive || !_active(action))
            co_return;
        const QVariant now = meta ? meta->value(QStringLiteral("revision")) : QVariant();
        // No readable revision, or still the old one, means another look. With a baseline of 40
        // and polls giving 40, 40, 41, the third goes on to the checks below.
        if (!now.isValid() || sameRevision(now, revision))
            continue;
        // The clipboard changed: it must be the focused application's copy of that field.
        const QString owner = textOf(meta, "owner");
        if (owner != app)
            break;
        QCoro::Task<bool> checking = sameTarget(action);
        const bool focused = co_await std::move(checking);
        if (!alive)
            co_return;
        if (!focused)
            break;
        QCoro::Task<std::optional<QVariantMap>> full =
            s_.platform->readClipboard(action->formats, true, 0, false);
        const std::optional<QVariantMap> read = co_await std::move(full);
        if (!alive || !_active(action))
            co_return;
        const std::optional<ClipboardItem> item =
            read ? ClipboardItem::fromMap(*read) : std::nullopt;
        // The full read is a second look at the clipboard, which may have changed since the
        // metadata was read. Its revision and owner must both match, or the item could be
        // something other than the copy that was checked.
        if (!item || !sameRevision(item->revision, now) || item->owner != owner ||
            !validatedClipboardItem(*item))
            break;
        // The full read may have taken a while, so the focus is confirmed once more before
        // anything leaves the host.
        QCoro::Task<bool> still = sameTarget(action);
        const bool same = co_await std::move(still);
        if (!alive)
            co_return;
        if (!same)
            break;
        action->item = item;
        offer(action);
        co_return;
    }
    // Reached when the polls run out and also when a check above breaks off, so a copy by another
    // application or a moved focus is likewise reported as no selection.
    if (alive)
        answer(action, r::kNoSelection);
}

// Confirms that the offered item is still what the clipboard holds. If the offer had revision 41
// and the clipboard is now at 42, or another application owns it, or the focus has moved, the
// viewer is told "cancelled" and does not write the item.
QCoro::Task<> SessionClipboardActions::hostVerifyCopy(std::shared_ptr<ClipboardAction> action) {
    const LifetimeToken alive = lifetime_.token();
    QCoro::Task<std::optional<QVariantMap>> reading =
        s_.platform->readClipboard(action->formats, true, 0, true);
    const std::optional<QVariantMap> meta = co_await std::move(reading);
    if (!alive || !_active(action))
        co_return;
    bool confirmed =
        meta && action->item &&
        sameRevision(meta->value(QStringLiteral("revision")), action->item->revision) &&
        textOf(meta, "owner") == textOf(action->focus, "app");
    if (confirmed) {
        QCoro::Task<bool> checking = sameTarget(action);
        confirmed = co_await std::move(checking);
        if (!alive)
            co_return;
    }
    if (confirmed && _active(action) && s_.interaction() == action->interaction)
        sendPhase(*action, "applyCopy");
    else
        answer(action, r::kCancelled);
}

void SessionClipboardActions::hostPhase(const std::shared_ptr<ClipboardAction>& a,
                                        const QString& phase, const Json& m) {
    if (phase == QLatin1String("item")) {
        if (a->kind == kPaste && a->prepared && !a->transferStarted && !a->size)
            receiveItem(a, m);
    } else if (phase == QLatin1String("acceptImage")) {
        if (a->kind == kCopy && a->offered && !a->transferStarted && a->item &&
            a->item->isImage()) {
            a->transferStarted = true;
            auto t = sendImage(a);
            Q_UNUSED(t);
        }
    } else if (phase == QLatin1String("verifyCopy")) {
        // Verification runs once per copy, and only for an item that was really offered.
        if (a->kind == kCopy && a->offered && !a->verifyRequested) {
            a->verifyRequested = true;
            auto t = hostVerifyCopy(a);
            Q_UNUSED(t);
        }
    } else if (phase == QLatin1String("received")) {
        if (a->kind == kCopy && a->offered)
            finish(a, r::kCopied);
    } else if (phase == QLatin1String("cancel")) {
        finish(a, r::kCancelled);
    }
}

void SessionClipboardActions::receive(const Json& m) {
    const QString phase = getString(m, "phase").value_or(QString());
    // A request is handled first because no running action carries its id yet. Every other phase
    // must match the running action, so late messages of an earlier one are dropped; shares are
    // left to receiveShared().
    if (s_.isHost && phase == QLatin1String("request")) {
        hostRequest(m);
        return;
    }
    const std::optional<qint64> id = getInt(m, "id");
    const std::shared_ptr<ClipboardAction> action = running_;
    if (!id || !action || action->shareFrom || action->id != *id || !_active(action))
        return;
    if (s_.isHost)
        hostPhase(action, phase, m);
    else
        viewerPhase(action, phase, m);
}

// ---- shares

QCoro::Task<QString> SessionClipboardActions::shareItem() {
    if (!canShare())
        co_return r::kUnavailable;
    ++actionCounter_;
    // The action carries this side's role as its origin and is marked as sending. No request
    // precedes it, so the first message the peer sees is the item itself.
    const auto action = std::make_shared<ClipboardAction>(
        actionCounter_, s_.actionEpoch(), kShare, shareFormats(), s_.interaction(), role(), true);
    Future<QString> result = action->result.future();
    begin(action);
    auto reading = readOwn(action);
    Q_UNUSED(reading);
    const QString code = co_await result;
    co_return code;
}

void SessionClipboardActions::receiveShared(const Json& m) {
    const std::optional<qint64> id = getInt(m, "id");
    const std::optional<QString> from = getString(m, "shareFrom");
    if (!id || *id < 1 || *id > std::numeric_limits<int>::max() || !from ||
        (*from != kHost && *from != kViewer))
        return;
    const QString phase = getString(m, "phase").value_or(QString());
    if (phase == QLatin1String("item") && *from != role()) {
        const std::optional<qint64> revision = getInt(m, "shareRevision");
        // Shares count their ids apart from requests, and these too must rise. An offer made under
        // an outdated share revision is dropped without a reply.
        if (*id <= lastSharedId_ || !_canShare(false) || revision != s_.sync->shareRevision())
            return;
        // Used up even if the share is then refused as busy, so the sender needs a new id to try
        // again.
        lastSharedId_ = int(*id);
        const auto action = std::make_shared<ClipboardAction>(
            int(*id), s_.actionEpoch(), kShare,
            _formats(s_.nativeCapabilities().value(QStringLiteral("clipboardWrite"))),
            s_.interaction(), *from, false);
        // The receiving side never reads its own clipboard for a share, so there is no read for
        // finish() to cancel on failure.
        action->readDone = true;
        if (!running_ && !applying_ && validClipboardOffer(m, action->formats)) {
            begin(action);
            receiveItem(action, m);
        } else {
            sendPhase(*action, "result", Json{{"result", toStd(r::kUnavailable)}});
        }
        return;
    }
    const std::shared_ptr<ClipboardAction> action = running_;
    // A copy or paste has no origin, and an empty optional never equals a role, so share messages
    // cannot touch such an action.
    if (!action || action->shareFrom != *from || action->id != *id || !_active(action))
        return;
    if (phase == QLatin1String("cancel")) {
        finish(action, r::kCancelled);
        return;
    }
    // "cancel" works in both directions, but the phases below are replies and concern only the
    // side that sent the share.
    if (!action->sendingShare)
        return;
    if (phase == QLatin1String("result") && action->offered) {
        // Anything but "shared" counts as "unavailable", so an unexpected code from the peer still
        // ends the action.
        finish(action, getString(m, "result") == r::kShared ? r::kShared : r::kUnavailable);
    } else if (phase == QLatin1String("acceptImage") && action->offered &&
               !action->transferStarted && action->item && action->item->isImage()) {
        action->transferStarted = true;
        auto t = sendImage(action);
        Q_UNUSED(t);
    }
}

// ---- the staged item

QCoro::Task<QString> SessionClipboardActions::applyReceived() {
    if (!staged_ || !hasReceived() || running_)
        co_return r::kUnavailable;
    const LifetimeToken alive = lifetime_.token();
    // The item is taken out before the wait, so neither the expiry timer nor a second call can
    // reach it while it is being written.
    const Staged pair = *std::exchange(staged_, std::nullopt);
    stagedTimer_.cancel();
    const int epoch = s_.actionEpoch();
    applying_ = true;
    s_.sync->quickExchange(true);
    if (s_.notify)
        s_.notify();
    // The write gets 25 s; a time-out counts as a failed write.
    Promise<bool> done;
    Timer limit =
        s_.clock->singleShot(kClipboardActionMs, [done]() mutable { done.resolve(false); });
    // Everything the coroutine needs is passed as a parameter, because parameters are copied into
    // its frame while captures would stay in the lambda object. After a time-out the write can run
    // on longer than this function and its locals.
    auto write = [](ClipboardPlatform* platform, QVariantMap item,
                    Promise<bool> done) -> QCoro::Task<> {
        bool ok = false;
        try {
            QCoro::Task<bool> writing = platform->writeClipboard(std::move(item));
            ok = co_await std::move(writing);
        } catch (...) {
        }
        done.resolve(ok);
    };
    auto writing = write(s_.platform, pair.item.toMap(), done);
    Q_UNUSED(writing);
    Future<bool> finished = done.future();
    const bool written = co_await finished;
    if (!alive)
        co_return r::kCancelled;
    limit.cancel();
    applying_ = false;
    s_.sync->quickExchange(false);
    QString code = r::kCancelled;
    // Permissions and epoch may have changed during the write. If so, the result is "cancelled"
    // and the item is not staged again, even when the write failed.
    const bool still = pair.shared ? _canShare(false) : _can(kCopy);
    if (epoch == s_.actionEpoch() && still) {
        // A failed or timed-out write puts the item back with a fresh expiry, so the user can try
        // once more.
        if (!written)
            stageReceived(pair.item, pair.shared);
        code = written ? r::kCopied : r::kReceived;
    }
    if (s_.notify)
        s_.notify();
    co_return code;
}

}  // namespace kelvo::app
