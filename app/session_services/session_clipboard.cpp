/*
 * Keeps plain text in step between this device's clipboard and a peer's, over JSON messages, while
 * both sides permit it. Permission, direction and connection changes pass through reset(), which
 * makes running reads and writes stale and, if both sides sync automatically, restarts a timed
 * sample() that sends newly copied text. Incoming text is held as pending by receive() and put on
 * the clipboard by apply(), which also records it as seen so that the next sample does not send it
 * back. Two clipboard backends serve these reads and writes, each caching the last text to avoid
 * asking for it again.
 */
#include "app/session_services/session_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/session_services/clipboard_actions.h"
#include "app/session_services/session_platform.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

const QString kBoth = QStringLiteral("both");
const QString kSend = QStringLiteral("send");
const QString kReceive = QStringLiteral("receive");
const QString kNone = QStringLiteral("none");
const QString kNoText = QStringLiteral("Copy plain text of up to 16,000 characters first.");

// "none" is left out on purpose: setDirection() ignores it, and peerPermission() turns it, like
// any unknown word, into kNone, which blocks both ways.
bool isDirection(const QString& value) {
    return value == kBoth || value == kSend || value == kReceive;
}

}  // namespace

// ---- QtTextClipboard

namespace {
// A process without a graphical application has no clipboard.
QClipboard* toolkitClipboard() {
    // The cast also yields null when no application object exists yet, so callers must handle a
    // null clipboard.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    return QGuiApplication::clipboard();
}
}  // namespace

QtTextClipboard::QtTextClipboard() {
    // The change signal is subscribed to here and nowhere else, so the graphical application must
    // exist before this object; otherwise changed_ stays false and readText() keeps answering from
    // the cache.
    if (QClipboard* clipboard = toolkitClipboard())
        QObject::connect(clipboard, &QClipboard::dataChanged, this, [this] { changed_ = true; });
}

QCoro::Task<std::optional<QString>> QtTextClipboard::readText() {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        co_return std::nullopt;
    if (changed_) {
        // Cleared before the read, so a change signalled while text() is still fetching sets the
        // flag again and the next call reads once more.
        changed_ = false;
        cached_ = clipboard->text(QClipboard::Clipboard);
    }
    // A copy: this compiler moves a member named in co_return.
    const QString text = cached_;
    co_return text;
}

QCoro::Task<bool> QtTextClipboard::writeText(QString text) {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        co_return false;
    // setText() can raise dataChanged before it returns, which sets changed_; the flag therefore
    // has to be cleared after this call, not before.
    clipboard->setText(text, QClipboard::Clipboard);
    // This process owns the selection now: the text is known without asking anyone.
    changed_ = false;
    cached_ = text;
    co_return true;
}

// ---- PlatformTextClipboard

QCoro::Task<std::optional<QString>> PlatformTextClipboard::readText() {
    // Works in two steps: a first look yields the revision, and the text is fetched in a second
    // call when that revision differs from the remembered one. With revision 7 remembered, a look
    // that says 7 returns cached_, and one that says 8 reads again.
    const QStringList text{kClipboardText};
    QCoro::Task<std::optional<QVariantMap>> looking =
        SessionPlatform::readClipboard(text, false, 0, true);
    std::optional<QVariantMap> meta;
    meta = co_await std::move(looking);
    const QVariant revision = meta ? meta->value(QStringLiteral("revision")) : QVariant();
    if (!revision.isValid()) {
        QCoro::Task<std::optional<QString>> reading = toolkit_.readText();
        std::optional<QString> plain;
        plain = co_await std::move(reading);
        co_return plain;
    }
    if (revision_.isValid() && revision.toString() == revision_.toString()) {
        const QString known = cached_;
        co_return known;
    }
    QCoro::Task<std::optional<QVariantMap>> reading = SessionPlatform::readClipboard(text);
    std::optional<QVariantMap> read;
    read = co_await std::move(reading);
    // No text on the clipboard reads as empty text; the revision is learnt either way.
    const QString now = read && read->value(QStringLiteral("format")).toString() == kClipboardText
                            ? read->value(QStringLiteral("text")).toString()
                            : QString();
    // This is the revision from the first look. If the clipboard changed between the two calls,
    // the next look reports a different revision and the text is read again, so no change is
    // missed.
    revision_ = revision;
    cached_ = now;
    co_return now;
}

QCoro::Task<bool> PlatformTextClipboard::writeText(QString text) {
    QCoro::Task<QVariantMap> writing = SessionPlatform::writeClipboardReceipt(
        QVariantMap{{QStringLiteral("format"), kClipboardText}, {QStringLiteral("text"), text}});
    QVariantMap receipt;
    receipt = co_await std::move(writing);
    const bool ok = receipt.value(QStringLiteral("ok")).toBool();
    // A failed write leaves text and revision as they were, so the cache still describes what was
    // last read. After a successful one, the receipt's revision lets the next readText() answer
    // without fetching this text back.
    if (ok) {
        cached_ = text;
        revision_ = receipt.value(QStringLiteral("revision"));
    }
    co_return ok;
}

// ---- SessionClipboard

SessionClipboard::SessionClipboard(Setup setup) : setup_(std::move(setup)) {
    if (!setup_.clock)
        setup_.clock = &Clock::system();
    // An ordinary session syncs automatically, an unattended one works by request, and a
    // privileged host does neither, even if unattendedClipboard is set too.
    const bool privileged = setup_.privilegedHost;
    auto_ = !privileged && !setup_.unattendedClipboard;
    requestMode_ = setup_.unattendedClipboard && !privileged;
}

SessionClipboard::~SessionClipboard() {
    // Coroutines suspended in a clipboard call may resume after this object is gone; ending the
    // lifetime turns their tokens false, and they return without touching members.
    lifetime_.end();
}

bool SessionClipboard::validText(const QString& text) {
    return validClipboardText(text);
}

// Both directions are seen from their own side: this device sends if it is not set to "receive"
// and the peer's setting is "both" or "receive". A peer at kNone matches neither.
bool SessionClipboard::maySend() const {
    return connected_ && enabled_ && peerEnabled_ && direction_ != kReceive &&
           (peerDirection_ == kBoth || peerDirection_ == kReceive);
}

bool SessionClipboard::mayReceive() const {
    return connected_ && enabled_ && peerEnabled_ && direction_ != kSend &&
           (peerDirection_ == kBoth || peerDirection_ == kSend);
}

// Direction plays no part here: sampling runs even when sending is not allowed, and sample()
// checks maySend() before each send.
bool SessionClipboard::syncing() const {
    return connected_ && enabled_ && peerEnabled_ && auto_ && peerAuto_;
}

void SessionClipboard::changed() {
    if (setup_.onChanged)
        setup_.onChanged();
}

void SessionClipboard::allow(bool value) {
    if (value == enabled_)
        return;
    enabled_ = value;
    ++shareRevision_;
    reset();
    announce();
    changed();
}

void SessionClipboard::setDirection(const QString& value) {
    if (!isDirection(value) || value == direction_)
        return;
    direction_ = value;
    ++shareRevision_;
    reset();
    // A peer that has not announced a direction is not told of the change. announcedDirection_
    // then lags behind, and peerPermission() catches up once the peer's message carries one.
    if (peerAnnouncesDirection_)
        announce();
    changed();
}

void SessionClipboard::connection(bool open) {
    if (open == connected_)
        return;
    // Set before reset() and announce(), since both depend on it: announce() sends nothing while
    // disconnected.
    connected_ = open;
    ++shareRevision_;
    // Nothing learnt from one peer may carry over to the next. The direction falls back to "both",
    // the value assumed for peers that send none, and peerEnabled_ blocks exchange until a new
    // permission arrives.
    if (!open) {
        peerEnabled_ = false;
        peerKnown_ = false;
        peerAuto_ = false;
        peerServesRequests_ = false;
        peerAnnouncesDirection_ = false;
        peerShareRevision_.reset();
        peerShareFormats_.clear();
        ownShareFormats_.reset();
        peerDirection_ = kBoth;
        announcedDirection_.reset();
    }
    reset();
    if (open)
        announce();
}

// Nothing is announced to the peer. As enabled_ is cleared, a later connection exchanges no text
// until allow(true) is called.
void SessionClipboard::close() {
    enabled_ = false;
    peerEnabled_ = false;
    connected_ = false;
    reset();
}

void SessionClipboard::quickExchange(bool paused) {
    if (paused == paused_)
        return;
    paused_ = paused;
    // A read begun before the switch is discarded even if the pause has ended by the time it
    // returns. Dropping the baseline makes the first sample after the pause a new starting point,
    // so text copied meanwhile is not sent by itself.
    ++writeGeneration_;
    baselineKnown_ = false;
}

void SessionClipboard::advertiseClipboardItems(const QStringList& formats) {
    ownShareFormats_ = QSet<QString>(formats.begin(), formats.end());
    announce();
}

void SessionClipboard::announce() {
    if (!connected_)
        return;
    // Recorded before sending, so peerPermission() sees that the peer has the current direction
    // and the two sides do not keep answering each other.
    announcedDirection_ = direction_;
    Json message{{"type", "clipboard.permission"},
                 {"allow", enabled_},
                 {"auto", auto_},
                 {"direction", toStd(direction_)}};
    if (ownShareFormats_) {
        message["shareRevision"] = shareRevision_;
        Json list = Json::array();
        // A fixed order, image first, so repeated announcements are equal.
        for (const QString& f : {kClipboardPng, kClipboardText})
            if (ownShareFormats_->contains(f))
                list.push_back(toStd(f));
        message["shareWrite"] = list;
    }
    if (requestMode_)
        message["request"] = true;
    if (setup_.sender)
        setup_.sender(message);
}

void SessionClipboard::peerPermission(const Json& message) {
    const bool allow = getBool(message, "allow") == true;
    const bool autoSync = getBool(message, "auto") == true;
    const bool request = getBool(message, "request") == true;

    std::optional<int> shareRevision;
    QSet<QString> shareFormats;
    const std::optional<qint64> revision = getInt(message, "shareRevision");
    const auto write = message.find("shareWrite");
    // Revision and formats are taken together or not at all: a revision outside 1 to the largest
    // int, or a missing list, leaves both empty. Unknown formats in a valid list are skipped.
    if (revision && *revision > 0 && *revision <= std::numeric_limits<int>::max() &&
        write != message.end() && write->is_array()) {
        shareRevision = int(*revision);
        for (const Json& f : *write)
            if (f.is_string()) {
                const QString format = toQString(f.get<std::string>());
                if (format == kClipboardPng || format == kClipboardText)
                    shareFormats.insert(format);
            }
    }

    peerAnnouncesDirection_ = message.contains("direction");
    if (peerAnnouncesDirection_ && announcedDirection_ != direction_)
        announce();

    // A message without a direction means "both", while one with an unreadable direction means
    // kNone, so a malformed value closes the exchange instead of opening it.
    QString direction = kBoth;
    if (peerAnnouncesDirection_) {
        const std::optional<QString> value = getString(message, "direction");
        direction = value && isDirection(*value) ? *value : kNone;
    }

    // A repeated announcement stops here. Going on would reset the baseline and drop pending text
    // although nothing changed.
    if (peerKnown_ && direction == peerDirection_ && allow == peerEnabled_ &&
        autoSync == peerAuto_ && request == peerServesRequests_ &&
        shareRevision == peerShareRevision_ && shareFormats == peerShareFormats_)
        return;
    peerDirection_ = direction;
    peerEnabled_ = allow;
    peerAuto_ = autoSync;
    peerServesRequests_ = request;
    peerShareRevision_ = shareRevision;
    peerShareFormats_ = shareFormats;
    peerKnown_ = true;
    reset();
    changed();
}

void SessionClipboard::reset() {
    // Coroutines compare this number after each wait and drop their result if it moved.
    ++stateRevision_;
    sampleTimer_.cancel();
    lastSeenText_.reset();
    baselineKnown_ = false;
    pendingText_.reset();
    if (!syncing())
        return;
    // The first sample starts at once, to set the baseline without waiting a full interval. Its
    // task is not awaited; the coroutine runs on by itself.
    auto first = sample();
    Q_UNUSED(first);
    sampleTimer_ = setup_.clock->repeating(kSampleMs, [this] {
        auto next = sample();
        Q_UNUSED(next);
    });
}

// Sends text that differs from the previous sample. The first read after a reset is just
// remembered: if it finds "a", nothing goes out; "b" at the next tick is sent, and a further "b"
// is not.
QCoro::Task<> SessionClipboard::sample() {
    if (sampling_ || applying_ || paused_ || !syncing() || !setup_.clipboard)
        co_return;
    const LifetimeToken alive = lifetime_.token();
    const int revision = stateRevision_;
    const int generation = writeGeneration_;
    sampling_ = true;
    std::optional<QString> text;
    try {
        text = co_await setup_.clipboard->readText();
    } catch (...) {
        if (alive)
            sampling_ = false;
        throw;
    }
    if (!alive)
        co_return;
    // The wait may have spanned a reset, a write by apply() or a pause, so the text may be
    // outdated and must become neither a message nor the baseline.
    if (revision != stateRevision_ || generation != writeGeneration_ || !syncing() || paused_) {
        sampling_ = false;
        co_return;
    }
    if (!text) {
        // After a failed read the next good one only sets the baseline, since what was copied in
        // between is unknown.
        baselineKnown_ = false;
        sampling_ = false;
        co_return;
    }
    if (baselineKnown_ && *text != lastSeenText_ && validText(*text) && maySend()) {
        if (setup_.sender)
            setup_.sender(Json{{"type", "clipboard.transfer"}, {"text", toStd(*text)}});
        lastSentAt_ = setup_.clock->now();
        ++sentCount_;
        changed();
    }
    baselineKnown_ = true;
    lastSeenText_ = *text;
    sampling_ = false;
}

QCoro::Task<> SessionClipboard::receive(QString text) {
    if (!mayReceive() || paused_ || !validText(text))
        co_return;
    const LifetimeToken alive = lifetime_.token();
    // One text is held at a time, and a newer one replaces it. Outside automatic and request mode
    // it waits here for a call to apply().
    pendingText_ = text;
    lastReceivedAt_ = setup_.clock->now();
    ++receivedCount_;
    if (syncing() || requestMode_) {
        const bool written = co_await apply();
        if (!alive)
            co_return;
        if (written)
            co_return;
    }
    changed();
}

QCoro::Task<bool> SessionClipboard::apply() {
    if (!pendingText_ || !mayReceive() || applying_ || paused_ || !setup_.clipboard)
        co_return false;
    const LifetimeToken alive = lifetime_.token();
    const QString text = *pendingText_;
    const int revision = stateRevision_;
    // Makes a sample already reading discard its result, while applying_ keeps new ones from
    // starting. Otherwise text read before the write could be sent, or replace the baseline set
    // below.
    ++writeGeneration_;
    applying_ = true;
    bool written = false;
    try {
        written = co_await setup_.clipboard->writeText(text);
    } catch (...) {
        if (alive)
            applying_ = false;
        throw;
    }
    if (!alive)
        co_return false;
    // A reset during the write has already cleared the pending text and the baseline, and they
    // must stay that way.
    if (revision != stateRevision_) {
        applying_ = false;
        co_return false;
    }
    if (!written) {
        // The text stays pending; the clipboard tools offer it again.
        applying_ = false;
        co_return false;
    }
    lastSeenText_ = text;
    baselineKnown_ = true;
    // Another text may have arrived during the write; it differs from the one written and stays
    // pending.
    if (pendingText_ == text)
        pendingText_.reset();
    changed();
    applying_ = false;
    co_return true;
}

bool SessionClipboard::maySendOnce(bool legacy) const {
    if (paused_ || direction_ == kReceive)
        return false;
    // The legacy form is for a peer that has sent no permission message, so there are no peer
    // settings to check.
    if (legacy)
        return connected_ && enabled_ && !peerKnown_;
    return maySend();
}

QCoro::Task<> SessionClipboard::sendCurrent(bool legacy) {
    if (!maySendOnce(legacy) || !setup_.clipboard)
        co_return;
    const LifetimeToken alive = lifetime_.token();
    const int revision = stateRevision_;
    const std::optional<QString> text = co_await setup_.clipboard->readText();
    // Permission may have been withdrawn during the read; the send is then dropped silently, and
    // the refusal below is kept for unsuitable text.
    if (!alive || revision != stateRevision_ || !maySendOnce(legacy))
        co_return;
    if (!text || !validText(*text))
        throw Refusal(kNoText);
    if (setup_.sender)
        setup_.sender(
            Json{{"type", legacy ? "clipboard" : "clipboard.transfer"}, {"text", toStd(*text)}});
    lastSentAt_ = setup_.clock->now();
    ++sentCount_;
    changed();
}

// Sends no text itself: a peer that announced "request" is asked for its clipboard, and its text
// is handled by receive().
void SessionClipboard::requestCurrent() {
    if (mayReceive() && peerServesRequests_ && setup_.sender)
        setup_.sender(Json{{"type", "clipboard.request"}});
}

}  // namespace kelvo::app
