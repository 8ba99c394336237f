/*
 * Turns a session's chat and file transfers into the texts, cards and rectangles the panel shows,
 * and runs its buttons. The functions in `panel` compute from plain values, and SessionPanelState
 * feeds them from its session and its screen. Changes of the session, the screen or the shared
 * PanelMemory all end in the panel's `changed`, after which its properties are computed afresh.
 * Actions that wait for a dialog or a copy run as coroutines through the screen's `act`. Because
 * the screen or session can go away during a wait, these hold guarded pointers and test them again
 * before use.
 */
#include "app/session_screen/session_panel.h"

#include <algorithm>
#include <cmath>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/labels.h"
#include "app/core/native/native_helpers.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/file_store_native.h"
#include "app/session_services/session_platform.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace panel {

namespace {
namespace st = transfer_state;

QString key(const char* k) {
    return QString::fromLatin1(k);
}
}  // namespace

QString sendFileLabel(qint64 maxFileBytes, bool preparing, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    if (preparing)
        return t.filesPreparing();
    // A limit of 0 or below means none was given; taking the minimum regardless would announce 0
    // bytes. SessionPanelState passes 0 while it has no session, so the label then shows
    // kFileLimitBytes.
    const qint64 limit =
        maxFileBytes > 0 ? std::min(maxFileBytes, kFileLimitBytes) : kFileLimitBytes;
    return t.filesSendUpTo(fileSize(limit, t));
}

QString timeLeftText(qint64 seconds, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    // Zero seconds left still reads as 1, so a transfer that is running never claims to have no
    // time left.
    if (seconds < 60)
        return t.filesSeconds(std::max<qint64>(1, seconds));
    // Adding 59 before the whole division rounds up: 60 gives 119 / 60 = 1, 61 gives 120 / 60 = 2.
    return t.filesMinutes((seconds + 59) / 60);
}

QString fileProgress(const Transfer& transfer, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    QString line = t.filesProgress(fileSize(transfer.done, t), fileSize(transfer.size, t));
    const std::optional<qint64> left = transfer.timeLeft();
    // Both values are needed: with either one missing, the line stays at the amount done and the
    // total.
    if (transfer.rate && left) {
        const qint64 rate = qint64(std::llround(*transfer.rate));
        line +=
            QStringLiteral(" · ") + t.filesRateLeft(fileSize(rate, t), timeLeftText(*left, arabic));
    }
    return line;
}

int receivingCount(const QList<TransferPtr>& transfers) {
    return int(std::count_if(transfers.begin(), transfers.end(),
                             [](const TransferPtr& t) { return t && t->state == st::kReceiving; }));
}

bool canAcceptMore(const QList<TransferPtr>& transfers) {
    return receivingCount(transfers) < kMaxReceiving;
}

// Null entries are dropped here, which is why offers() can dereference the result without a check
// of its own.
QList<TransferPtr> offeredFiles(const QList<TransferPtr>& transfers) {
    QList<TransferPtr> out;
    for (const TransferPtr& t : transfers)
        if (t && t->incoming && t->state == st::kOffered)
            out.append(t);
    return out;
}

QVariantMap transferCard(const Transfer& transfer, const QList<TransferPtr>& all,
                         bool fileClipboard, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    const QString& s = transfer.state;
    // The state alone does not tell the direction: an outgoing file waiting for the peer's answer
    // is offered too, but must not get an accept button.
    const bool offeredIn = transfer.incoming && s == st::kOffered;
    const bool running = s == st::kSending || s == st::kReceiving;
    const std::optional<QString> saved = transfer.incoming && transfer.incomingFile
                                             ? transfer.incomingFile->savedPath()
                                             : std::nullopt;
    // Counted over the whole list, since one card's accept button depends on what the other
    // transfers are doing. With kMaxReceiving files in the receiving state, the remaining incoming
    // offers stay visible but disabled, with a tip.
    const bool acceptable = canAcceptMore(all);
    QString stopLabel;
    // An incoming offer is declined, while an outgoing offer or a transfer under way is cancelled.
    // In the other states, such as saving or saved, the label stays empty, which means no button.
    if (s == st::kOffered || s == st::kSending || s == st::kReceiving ||
        s == st::kAwaitingVerification)
        stopLabel = offeredIn ? t.filesDecline() : t.cancel();
    // Progress is done over size, so 3 MB of 4 MB gives 0.75. An empty file gives 0 instead of a
    // division by zero, and the clamp keeps the bar within its range if the count passes the
    // announced size.
    return QVariantMap{
        {key("id"), transfer.id},
        {key("name"), transfer.name},
        {key("line"),
         fileSize(transfer.size, t) + QStringLiteral(" · ") + localizedState(s, arabic)},
        {key("savedLine"), saved ? t.filesSavedTo(*saved) : QString()},
        {key("running"), running},
        {key("saving"), s == st::kSaving},
        {key("progress"), transfer.size > 0
                              ? std::clamp(double(transfer.done) / double(transfer.size), 0.0, 1.0)
                              : 0.0},
        {key("progressLine"), running ? fileProgress(transfer, arabic) : QString()},
        {key("showAccept"), offeredIn},
        {key("acceptEnabled"), offeredIn && acceptable},
        {key("acceptTip"), offeredIn && !acceptable ? t.filesWaitForTransfer() : QString()},
        {key("showSave"), s == st::kReadyToSave},
        {key("showCopy"), fileClipboard && s == st::kSaved && saved.has_value()},
        {key("stopLabel"), stopLabel},
    };
}

QVariantMap offerCard(const Transfer& transfer, const QList<TransferPtr>& all, const QString& peer,
                      bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    // Trimming only decides whether there is a name at all: one made of spaces falls back to the
    // general wording, any other is shown as it came.
    const QString who = peer.trimmed().isEmpty() ? t.theOtherPerson() : peer;
    const bool acceptable = canAcceptMore(all);
    return QVariantMap{
        {key("id"), transfer.id},
        {key("title"), t.fileOfferTitle(who)},
        // The name is isolated: a Latin name would otherwise pull the size into its run.
        {key("line"), QChar(0x2068) + transfer.name + QChar(0x2069) + QStringLiteral(" · ") +
                          fileSize(transfer.size, t)},
        {key("warning"), t.fileOfferWarning()},
        {key("acceptEnabled"), acceptable},
        {key("acceptTip"), acceptable ? QString() : t.filesWaitForTransfer()},
    };
}

QRectF sidePanelRect(bool phone, QSizeF window, QSizeF layer, qreal keyboardInset, bool rtl) {
    const qreal inset = std::max<qreal>(0, keyboardInset);
    // The desktop panel ignores the keyboard and takes the layer's full height. In a layer 1000
    // wide it starts at x = 660, or at 0 for right to left; a layer narrower than kSideWidth is
    // covered completely.
    if (!phone) {
        const qreal w = std::min(kSideWidth, layer.width());
        return QRectF(rtl ? 0 : layer.width() - w, 0, w, layer.height());
    }
    // For an 800 by 400 window and layer with a keyboard of 100, the width is min(480, 420, 800) =
    // 420, x is 380 and the height 300.
    if (window.width() > window.height()) {
        const qreal w = std::min({0.6 * window.width(), qreal(420), layer.width()});
        return QRectF(rtl ? 0 : layer.width() - w, 0, w,
                      std::max<qreal>(0, layer.height() - inset));
    }
    // For a 400 by 800 window and layer with a keyboard of 300, the height is min(520, 500) = 500
    // and the top is at 0; without a keyboard it is 520 and the top is at 280. The lower bounds of
    // 0 cover a keyboard taller than the layer.
    const qreal h = std::max<qreal>(0, std::min(0.65 * window.height(), layer.height() - inset));
    return QRectF(0, std::max<qreal>(0, layer.height() - inset - h), layer.width(), h);
}

// An empty answer means there is nothing to tell the user: the file was accepted, no place was
// chosen, or there was no transfer. `transfers` is a function and not a list because the count has
// to be taken after the dialog, during which other files may have started or ended.
QCoro::Task<std::optional<QString>> acceptOffer(TransferPtr transfer, ChooseIncoming choose,
                                                AcceptIncoming accept,
                                                std::function<QList<TransferPtr>()> transfers,
                                                bool arabic) {
    if (!transfer)
        co_return std::nullopt;
    const QString name = transfer->name;
    const qint64 size = transfer->size;
    QCoro::Task<std::shared_ptr<IncomingFile>> choosing = choose(name, size);
    std::shared_ptr<IncomingFile> sink = co_await std::move(choosing);
    if (!sink)
        co_return std::nullopt;
    // The count before the answer: the session refuses a third file while two are coming.
    const bool busy = !canAcceptMore(transfers());
    QCoro::Task<> accepting = accept(transfer, sink);
    co_await std::move(accepting);
    // The accepting task returns no value, so the outcome is read from the transfer: it was
    // accepted if it now holds exactly the file chosen here.
    if (transfer->incomingFile == sink)
        co_return std::nullopt;
    const AppLocalizations& t = l10nFor(arabic);
    // A transfer that is still offered can be accepted later, so it gets the busy sentence even if
    // the count was below the limit. Any other state means the offer is over.
    if (busy || transfer->state == st::kOffered)
        co_return t.filesAcceptRefusedBusy();
    co_return t.filesAcceptRefusedClosed();
}

namespace {
// The one slot for the picker, created empty on first use and shared by the setter, the installer
// and the sending step.
OpenFileDialog& openDialog() {
    static OpenFileDialog dialog;
    return dialog;
}

QCoro::Task<std::optional<QString>> systemOpen(std::function<void(bool)> preparing) {
    // The system's picker has the file ready when it answers.
    Q_UNUSED(preparing);
    return chooseOpenPath();
}
}  // namespace

void setOpenFileDialog(OpenFileDialog dialog) {
    openDialog() = std::move(dialog);
}

// Fills only an empty slot, so it may be called repeatedly and leaves a dialog set earlier in
// place.
void installSystemFileDialogs() {
    if (!openDialog())
        openDialog() = systemOpen;
}

}  // namespace panel

// ---------------------------------------------------------------- memory

PanelMemory* PanelMemory::of(SessionViewState* screen) {
    // The memory is a child of the screen, so it lives as long as the screen and is shared by
    // every panel state over it. That is how a half-written message survives a panel being
    // rebuilt. The first request creates it.
    if (!screen)
        return nullptr;
    if (auto* found = screen->findChild<PanelMemory*>(QString(), Qt::FindDirectChildrenOnly))
        return found;
    return new PanelMemory(screen);
}

// ---------------------------------------------------------------- the screen's steps

namespace {
QCoro::Task<> sendFileStep(QPointer<SessionViewState> screen) {
    PanelMemory* memory = PanelMemory::of(screen);
    // A copy, held by this coroutine through the wait: replacing the installed dialog meanwhile
    // would otherwise destroy the function whose picker is still open.
    const panel::OpenFileDialog dialog = panel::openDialog();
    if (!dialog || !memory)
        co_return;
    const LifetimeToken alive = memory->life.token();
    // The picker may report at any time, even after the screen has gone, so each call looks the
    // memory up again instead of keeping a pointer to it.
    auto preparing = [screen](bool on) {
        PanelMemory* m = screen && !screen->gone() ? PanelMemory::of(screen) : nullptr;
        if (m && m->preparingFile != on) {
            m->preparingFile = on;
            emit m->changed();
        }
    };
    QCoro::Task<std::optional<QString>> picking = dialog(preparing);
    std::optional<QString> path = co_await std::move(picking);
    if (!alive || !screen || screen->gone())
        co_return;
    // Must come before the check for a path: a picker that reported work and then returned nothing
    // would otherwise leave the send button disabled, since canSendFile() reads this flag.
    preparing(false);
    if (!path)
        co_return;
    // Read only after the wait, so the file goes to the session the screen has now.
    RemoteSession* session = screen->session();
    if (!session)
        co_return;
    OutgoingFile file = openLocalFile(*path);
    session->offerStream(std::move(file));
}
}  // namespace

void SessionViewState::sendFile() {
    panel::installSystemFileDialogs();
    QPointer<SessionViewState> self(this);
    // The guarded pointer is passed by value, so the coroutine owns its copy and does not depend
    // on this lambda staying alive.
    act([self]() { return sendFileStep(self); });
}

void SessionViewState::setSidePanelOpen(bool open) {
    if (sidePanelOpen_ == open)
        return;
    sidePanelOpen_ = open;
    emit changed();
}

void SessionViewState::setPanelTab(int tab) {
    // Only tabs 0 and 1 exist; any other number becomes 0. This happens before the comparison, so
    // asking for tab 5 while on tab 0 signals nothing.
    tab = tab == 1 ? 1 : 0;
    if (panelTab_ == tab)
        return;
    panelTab_ = tab;
    emit changed();
}

// ---------------------------------------------------------------- the panel

SessionPanelState::SessionPanelState(QObject* parent) : QObject(parent) {}

// QObject would cut the connections itself, but only after this class's members are destroyed, and
// follow() reads those members.
SessionPanelState::~SessionPanelState() {
    QObject::disconnect(listener_);
    QObject::disconnect(screenListener_);
    QObject::disconnect(memoryListener_);
}

void SessionPanelState::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    // The old links go first; otherwise the former screen and its memory would keep refreshing
    // this panel.
    QObject::disconnect(screenListener_);
    QObject::disconnect(memoryListener_);
    screen_ = screen;
    memory_ = PanelMemory::of(screen);
    if (screen_)
        screenListener_ = connect(screen_, &SessionViewState::changed, this, [this] { follow(); });
    // Forwarded directly, so text typed in one panel over this screen also refreshes the others.
    if (memory_)
        memoryListener_ =
            connect(memory_, &PanelMemory::changed, this, &SessionPanelState::changed);
    panel::installSystemFileDialogs();
    follow();
}

void SessionPanelState::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    QObject::disconnect(listener_);
    session_ = session;
    if (session_)
        listener_ = connect(session_, &RemoteSession::changed, this, [this] { follow(); });
    follow();
}

// The test for a non-zero count avoids needless writes, and ends the recursion should the reset
// make the session signal a change, which leads back here.
void SessionPanelState::follow() {
    // Whatever comes while the side panel is open counts as seen.
    if (session_ && screen_ && screen_->sidePanelOpen() && session_->unreadChat() != 0)
        session_->setUnreadChat(0);
    emit changed();
}

bool SessionPanelState::arabic() const {
    return screen_ && screen_->arabic();
}

QVariantList SessionPanelState::chat() const {
    QVariantList out;
    if (!session_)
        return out;
    for (const QVariant& entry : session_->chatList()) {
        const QVariantMap m = entry.toMap();
        out.append(QVariantMap{{QStringLiteral("text"), m.value(QStringLiteral("text"))},
                               {QStringLiteral("mine"), m.value(QStringLiteral("mine"))}});
    }
    return out;
}

QString SessionPanelState::chatText() const {
    return memory_ ? memory_->chatText : QString();
}

// The text is cut to kMaxMessageLength, so 2100 characters keep the first 2000. An overlong text
// never equals the stored one, so the signal goes out even when the cut result is unchanged, and
// the field can return to the stored text. This panel hears of it through its link to the memory.
void SessionPanelState::setChatText(const QString& text) {
    if (!memory_ || memory_->chatText == text)
        return;
    memory_->chatText = text.left(panel::kMaxMessageLength);
    emit memory_->changed();
}

bool SessionPanelState::ready() const {
    return session_ && session_->ready();
}

bool SessionPanelState::canSend() const {
    return ready() && !chatText().trimmed().isEmpty();
}

QString SessionPanelState::sendFileLabel() const {
    return panel::sendFileLabel(session_ ? session_->maxFileBytes() : 0,
                                memory_ && memory_->preparingFile, arabic());
}

bool SessionPanelState::canSendFile() const {
    return ready() && !(memory_ && memory_->preparingFile);
}

QVariantList SessionPanelState::cards() const {
    QVariantList out;
    if (!session_)
        return out;
    const QList<TransferPtr>& all = session_->transfers();
    const bool clipboard = session_->supportsFileClipboard();
    for (const TransferPtr& t : all)
        if (t)
            out.append(panel::transferCard(*t, all, clipboard, arabic()));
    return out;
}

QVariantList SessionPanelState::offers() const {
    QVariantList out;
    if (!session_)
        return out;
    const QList<TransferPtr>& all = session_->transfers();
    for (const TransferPtr& t : panel::offeredFiles(all))
        out.append(panel::offerCard(*t, all, session_->peerName(), arabic()));
    return out;
}

int SessionPanelState::badge() const {
    if (!session_)
        return 0;
    // Two unread messages and one open offer give 3. Opening the panel clears only the messages;
    // an offer counts until it leaves the offered state.
    return session_->unreadChat() + int(panel::offeredFiles(session_->transfers()).size());
}

void SessionPanelState::togglePanel() {
    if (!screen_)
        return;
    // Reset on closing as well as on opening, and before the switch, so listeners to the screen's
    // change already see the count at zero.
    if (session_)
        session_->setUnreadChat(0);
    screen_->setSidePanelOpen(!screen_->sidePanelOpen());
}

void SessionPanelState::sendMessage() {
    if (!canSend())
        return;
    submit();
}

void SessionPanelState::submit() {
    if (!session_ || !memory_)
        return;
    if (session_->message(chatText()))
        setChatText(QString());
}

// Buttons pass an id, and the transfer may have left the list since the card was drawn. The
// callers treat the empty result as nothing to do.
TransferPtr SessionPanelState::find(const QString& id) const {
    if (!session_)
        return {};
    for (const TransferPtr& t : session_->transfers())
        if (t && t->id == id)
            return t;
    return {};
}

void SessionPanelState::accept(const QString& id) {
    const TransferPtr transfer = find(id);
    if (!transfer || !screen_)
        return;
    QPointer<SessionViewState> screen = screen_;
    QPointer<RemoteSession> session = session_;
    const bool ar = arabic();
    const LifetimeToken alive = memory_ ? memory_->life.token() : LifetimeToken();
    // This lambda is itself a coroutine, so its captures live in the lambda object and not in the
    // coroutine's frame: `act` has to keep the lambda until the task is done.
    screen_->act([screen, session, transfer, ar, alive]() -> QCoro::Task<> {
        // If the session went away while the place was being chosen, the chosen file is discarded,
        // as nobody is left to fill it.
        panel::AcceptIncoming accept = [session](TransferPtr t,
                                                 std::shared_ptr<IncomingFile> sink) {
            return session ? session->acceptFile(std::move(t), std::move(sink)) : sink->discard();
        };
        auto listed = [session]() { return session ? session->transfers() : QList<TransferPtr>(); };
        QCoro::Task<std::optional<QString>> accepting =
            panel::acceptOffer(transfer, chooseIncoming, accept, listed, ar);
        const std::optional<QString> refused = co_await std::move(accepting);
        if (refused && alive && screen)
            screen->notice(*refused);
    });
}

// Serves both wordings of the stop button: declining an incoming offer and cancelling a transfer
// take the same call.
void SessionPanelState::stop(const QString& id) {
    if (const TransferPtr t = find(id); t && session_)
        session_->cancelFile(t);
}

void SessionPanelState::save(const QString& id) {
    const TransferPtr transfer = find(id);
    if (!transfer || !screen_)
        return;
    QPointer<RemoteSession> session = session_;
    screen_->act([session, transfer]() -> QCoro::Task<> {
        // Checked inside the step, because the session may be gone by the time it runs.
        if (!session)
            co_return;
        QCoro::Task<> saving = session->saveFile(transfer);
        co_await std::move(saving);
    });
}

void SessionPanelState::copyToClipboard(const QString& id) {
    const TransferPtr transfer = find(id);
    if (!transfer || !transfer->incomingFile || !screen_)
        return;
    // The path is taken before the step starts, so the copy works on its own string and no longer
    // needs the transfer.
    const std::optional<QString> path = transfer->incomingFile->savedPath();
    if (!path)
        return;
    QPointer<SessionViewState> screen = screen_;
    const bool ar = arabic();
    const QString saved = *path;
    const LifetimeToken alive = memory_ ? memory_->life.token() : LifetimeToken();
    screen_->act([screen, saved, ar, alive]() -> QCoro::Task<> {
        QCoro::Task<bool> writing = SessionPlatform::writeClipboardFile(saved);
        const bool copied = co_await std::move(writing);
        if (!alive || !screen)
            co_return;
        const AppLocalizations& t = l10nFor(ar);
        screen->notice(copied ? t.filesCopied() : t.clipboardUnavailable());
    });
}

void SessionPanelState::sendFile() {
    if (screen_)
        screen_->sendFile();
}

// The phone layout measures its share against the whole window, which can be larger than the
// layer. Without a window the layer stands in for it, and without a screen the desktop layout
// applies.
QRectF SessionPanelState::sideRect(QSizeF layer, qreal keyboardInset) const {
    QSizeF window = layer;
    if (screen_ && screen_->window())
        window = screen_->window()->size();
    return panel::sidePanelRect(screen_ && screen_->phone(), window, layer, keyboardInset,
                                arabic());
}

}  // namespace kelvo::app
