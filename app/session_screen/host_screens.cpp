/*
 * Works out what the host sees while sharing a screen and carries the host's answers back to the
 * session. Free functions turn session facts into pills, titles and rectangles, and two QObject
 * states expose these as properties behind a single changed signal. HostShareState lists the
 * displays and shares one, while HostSharingState reads the session again whenever it changes.
 * Both reach the same HostScreenMemory through the session screen. Asynchronous work is handed to
 * the screen's act with the session held in a QPointer, so a session deleted in the meantime reads
 * as null. The painted items place the marks and the preview with the same fitted rectangle.
 */
#include "app/session_screen/host_screens.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <cmath>

#include "app/core/design/kelvo_theme.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/labels.h"
#include "app/core/native/native_host.h"
#include "app/host/host_shell.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_sharing.h"
#include "app/session/session_verification.h"
#include "app/session_services/session_quality.h"

namespace kelvo::app {

namespace {

constexpr int kMaxMarks = 300;

// Reads v as a number in 0..1, both ends included. On failure *out is left untouched, so callers
// must test the result first. NaN passes both range comparisons, so only the isfinite check stops
// it.
bool fraction(const QVariant& v, double* out) {
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d) || d < 0 || d > 1)
        return false;
    *out = d;
    return true;
}

// Keeps the digits in their order and drops the rest, so "123 456" becomes "123456".
QString digitsOf(const QString& code) {
    QString out;
    for (const QChar c : code)
        if (c.isDigit())
            out.append(c);
    return out;
}

// Runs one of the session's operations while the session lives.
template <typename Step>
QCoro::Task<> onSession(QPointer<RemoteSession> session, Step step) {
    // The step may start some time after the button press, so the session is checked here and not
    // only where the step was queued.
    if (!session)
        co_return;
    QCoro::Task<> running = step(*session);
    co_await std::move(running);
}

}  // namespace

// ---------------------------------------------------------------- pure rules

QRectF containedVideo(const QSizeF& box, const QSizeF& video) {
    // An empty box gives an empty rectangle, which markCentres and Marks::paint take as nothing to
    // draw.
    if (box.isEmpty())
        return {};
    // Also guards the division below, as a size with zero height counts as empty.
    if (video.isEmpty())
        return QRectF(QPointF(0, 0), box);
    // Only the aspect ratio matters, not the pixel size. A 1920x1080 video in a 1600x1000 box
    // fills 1600x900, with a bar of 50 above and below.
    return RTCVideoView::fittedBox(box, video.width() / video.height());
}

// With a 200x100 box and a 100x100 video the fitted area starts at x 50 and is 100 wide, so the
// point (0.5, 0.25) lands at (100, 25).
QList<QPointF> markCentres(const QVariantList& points, const QSizeF& box, const QSizeF& video) {
    const QRectF area = containedVideo(box, video);
    QList<QPointF> out;
    if (area.isEmpty())
        return out;
    // The cut comes before the points are checked, so malformed entries among the newest 300 use
    // up places and older ones do not fill in. With 310 points the loop starts at index 10.
    const qsizetype first = std::max<qsizetype>(0, points.size() - kMaxMarks);
    for (qsizetype i = first; i < points.size(); ++i) {
        const QVariantList pair = points[i].toList();
        double x = 0, y = 0;
        // The size test must stay first, because it keeps pair[0] and pair[1] within the list. A
        // bad entry is skipped without ending the loop.
        if (pair.size() != 2 || !fraction(pair[0], &x) || !fraction(pair[1], &y))
            continue;
        out.append(QPointF(area.left() + x * area.width(), area.top() + y * area.height()));
    }
    return out;
}

int agentMinutesLeft(qint64 timeLeftMs) {
    // Whole seconds are taken first, so 60,999 ms counts as 60 s and gives 1 minute, while 999 ms
    // gives 0. A negative time also gives 0.
    const qint64 seconds = timeLeftMs > 0 ? timeLeftMs / 1000 : 0;
    // Adding 59 before the integer division rounds up: 61 s gives 120 / 60 = 2, and 60 s gives 119
    // / 60 = 1.
    return int((seconds + 59) / 60);
}

// The one, two, few and other split follows Arabic plural forms, but the same choice is made for
// both languages. Zero and counts from 11 up take the last form.
QString agentMinutesPhrase(int minutes, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    if (minutes == 1)
        return t.hostMinutesLeftOne();
    if (minutes == 2)
        return t.hostMinutesLeftTwo();
    if (minutes >= 3 && minutes <= 10)
        return t.hostMinutesLeftFew(minutes);
    return t.hostMinutesLeftOther(minutes);
}

// Copies the facts out in one go, so sharingPills works on plain values and can be run without a
// session.
SharingFacts SharingFacts::of(const RemoteSession& session) {
    SharingFacts f;
    f.connected = session.connected();
    f.control = session.control();
    f.quality = session.connectionQuality();
    // A session without a verification object counts as not confirmed here, so no code pill
    // appears. HostSharingState::cardCodeConfirmed treats the same case the other way round.
    f.codeConfirmed = session.verification() && session.verification()->confirmed();
    f.recording = session.recording();
    f.unattended = session.unattended();
    f.requesterVerified = session.requesterVerified();
    f.agent = session.participant().is_object();
    f.agentFullControl = session.agentFullControl();
    f.agentTimeLeftMs = session.agentFullTimeLeft();
    return f;
}

// The order of the appends is the order on the card. The control and agent pills each come in one
// of two wordings, while the code and recording pills appear only when their fact is true.
QList<SharingPill> sharingPills(const SharingFacts& f, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    QList<SharingPill> pills;
    if (f.control)
        pills.append({QStringLiteral("control"), t.hostPillControlOn(), KelvoTone::Neutral});
    else
        pills.append({QStringLiteral("control"), t.hostPillViewOnly(), KelvoTone::Success});
    if (f.connected) {
        // A connection not yet measured is shown as good. Only poor loses the success tone; fair
        // differs from good in its word alone.
        const ConnectionQuality q = f.quality.value_or(ConnectionQuality::good);
        const QString word = q == ConnectionQuality::poor   ? t.hostPillPoor()
                             : q == ConnectionQuality::fair ? t.hostPillFair()
                                                            : t.hostPillGood();
        pills.append({QStringLiteral("connection"), word,
                      q == ConnectionQuality::poor ? KelvoTone::Neutral : KelvoTone::Success});
    }
    if (f.codeConfirmed)
        pills.append({QStringLiteral("code"), t.hostPillCodeMatched(), KelvoTone::Success});
    if (f.recording)
        pills.append({QStringLiteral("recording"), t.hostPillRecording(), KelvoTone::Neutral});
    // An unattended session gets no account pill at all, neither verified nor guest.
    if (!f.unattended) {
        if (f.requesterVerified)
            pills.append(
                {QStringLiteral("account"), t.hostPillVerifiedAccount(), KelvoTone::Success});
        else
            pills.append(
                {QStringLiteral("account"), t.hostPillUnverifiedGuest(), KelvoTone::Warning});
    }
    if (f.agent) {
        // The time left is used only under full control. For example, 125,000 ms is 125 s, (125 +
        // 59) / 60 gives 3 minutes, and 3 selects the "few" phrase.
        if (f.agentFullControl)
            pills.append({QStringLiteral("agent"),
                          t.hostPillFullControl(
                              agentMinutesPhrase(agentMinutesLeft(f.agentTimeLeftMs), arabic)),
                          KelvoTone::Warning});
        else
            pills.append({QStringLiteral("agent"), t.hostPillSupervised(), KelvoTone::Neutral});
    }
    return pills;
}

// Tries the agent's label, then the peer's name, then the generic words. An agent for which
// helperLabel returns nothing falls through to the name.
QString sharingLabel(const RemoteSession& session, bool arabic) {
    if (session.participant().is_object()) {
        RemoteSessionShellView view(const_cast<RemoteSession&>(session));
        if (const auto label = helperLabel(view, arabic))
            return *label;
    }
    // Trimming is only for the test, so a name made of spaces counts as missing while a real name
    // is returned with its spacing kept.
    if (!session.peerName().trimmed().isEmpty())
        return session.peerName();
    return l10nFor(arabic).hostOtherPersonLower();
}

QString controlCardTitle(const QString& peerName, bool hostAsked, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    // When the host asked, the peer's name plays no part in the title.
    if (hostAsked)
        return t.hostCompareBeforeControl();
    return t.hostAsksToControl(peerName.trimmed().isEmpty() ? t.theOtherPerson() : peerName);
}

QString displayCardTitle(const QString& peerName, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    return t.hostAsksOtherScreens(peerName.trimmed().isEmpty() ? t.theOtherPerson() : peerName);
}

// ---------------------------------------------------------------- memory

HostScreenMemory* HostScreenMemory::of(SessionViewState* screen) {
    // Callers pass their QPointer straight in, so a screen that was never set or is already
    // deleted ends here, and they must handle the null result.
    if (!screen)
        return nullptr;
    // Searching direct children only keeps the lookup to the object created below. Both state
    // classes therefore share one instance per screen.
    if (auto* found = screen->findChild<HostScreenMemory*>(QString(), Qt::FindDirectChildrenOnly))
        return found;
    // The first lookup creates the memory, even when it comes from a property read. The screen is
    // its parent and deletes it.
    return new HostScreenMemory(screen);
}

// ---------------------------------------------------------------- sharing step

HostShareState::HostShareState(QObject* parent) : QObject(parent) {}

HostShareState::~HostShareState() {
    // A confirmation still asked when the screen goes answers no.
    if (confirmation_)
        confirmation_->resolve(false);
}

void HostShareState::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    screen_ = screen;
    // The sound choice is stored with the screen, so a new screen can change includeSound as well.
    emit changed();
}

void HostShareState::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    session_ = session;
    emit changed();
}

bool HostShareState::includeSound() const {
    const HostScreenMemory* m = HostScreenMemory::of(screen_);
    return m && m->includeSound;
}

// Without a screen there is nowhere to keep the choice, and the call does nothing.
void HostShareState::setIncludeSound(bool on) {
    HostScreenMemory* m = HostScreenMemory::of(screen_);
    if (!m || m->includeSound == on)
        return;
    m->includeSound = on;
    emit changed();
}

// Built anew from sources_ on each read, in the same order, so a tile's position is the index that
// pick expects.
QVariantList HostShareState::tiles() const {
    QVariantList out;
    for (const DesktopSourcePtr& s : sources_) {
        QString image;
        // A display without a thumbnail still gets its tile, with an empty image. Skipping it
        // would shift the indexes of the tiles after it.
        if (s->thumbnail() && !s->thumbnail()->isEmpty())
            image = QStringLiteral("data:image/png;base64,") +
                    QString::fromLatin1(s->thumbnail()->toBase64());
        out.append(
            QVariantMap{{QStringLiteral("name"), s->name()}, {QStringLiteral("image"), image}});
    }
    return out;
}

void HostShareState::shareMyScreen() {
    if (!screen_ || !session_)
        return;
    QPointer<HostShareState> self(this);
    QPointer<RemoteSession> session(session_);
    // runShare is a static coroutine that takes its pointers by value. They live in its own frame,
    // so it does not depend on this lambda's captures or on the state object staying alive.
    screen_->act([self, session]() { return runShare(self, session); });
}

QCoro::Task<> HostShareState::runShare(QPointer<HostShareState> self,
                                       QPointer<RemoteSession> session) {
    if (!session)
        co_return;
    QCoro::Task<QList<DesktopSourcePtr>> listing = session->sharing()->screens();
    QList<DesktopSourcePtr> sources = co_await std::move(listing);
    // The screen may have gone while the displays were listed.
    if (!self || !session)
        co_return;
    // An empty list goes on to openChoice too, so the dialog then opens without tiles.
    if (sources.size() == 1) {
        // Read before the sharing starts, because self may be gone once the coroutine has waited
        // again.
        const bool audio = self->includeSound();
        QCoro::Task<> sharing = session->sharing()->share(sources.first()->id(), 30, audio);
        co_await std::move(sharing);
        co_return;
    }
    self->openChoice(std::move(sources));
}

void HostShareState::openChoice(QList<DesktopSourcePtr> sources) {
    sources_ = std::move(sources);
    choosing_ = true;
    emit changed();
}

void HostShareState::pick(int index) {
    // The choosing_ test also drops a second press on a tile, as the first one has already closed
    // the dialog.
    if (!choosing_ || index < 0 || index >= sources_.size())
        return;
    // The id is copied before cancelChoice clears sources_; read afterwards, the index would point
    // into an empty list.
    const QString source = sources_[index]->id();
    cancelChoice();
    if (!screen_ || !session_)
        return;
    QPointer<RemoteSession> session(session_);
    // The sound choice is fixed at the moment of the pick. runPick then needs nothing from this
    // object, which may be gone before it finishes.
    const bool audio = includeSound();
    screen_->act([session, source, audio]() { return runPick(session, source, audio); });
}

QCoro::Task<> HostShareState::runPick(QPointer<RemoteSession> session, QString source, bool audio) {
    if (!session)
        co_return;
    QCoro::Task<> sharing = session->sharing()->share(source, 30, audio);
    co_await std::move(sharing);
}

void HostShareState::cancelChoice() {
    // Returning early when nothing is open avoids a needless changed signal. An open dialog with
    // no displays still closes, because choosing_ is tested as well.
    if (!choosing_ && sources_.isEmpty())
        return;
    choosing_ = false;
    sources_.clear();
    emit changed();
}

QCoro::Task<bool> HostShareState::confirmDisplaySharing() {
    // A confirmation asked again replaces the open one, which answers no.
    if (confirmation_)
        confirmation_->resolve(false);
    confirmation_.emplace();
    // The future is taken before the signal goes out, since a handler could answer at once and
    // reset confirmation_.
    Future<bool> answer = confirmation_->future();
    emit changed();
    // The answer can come from the destructor, so nothing after this wait may touch the object;
    // only the local result is returned.
    const bool allowed = co_await answer;
    co_return allowed;
}

void HostShareState::answerDisplaySharing(bool allow) {
    if (!confirmation_)
        return;
    // The promise is copied out and the confirmation closed before the answer is given. Code
    // resumed by the answer therefore finds no open confirmation and may ask a new one without
    // this call wiping it. A second answer finds nothing open and is ignored.
    Promise<bool> promise = *confirmation_;
    confirmation_.reset();
    emit changed();
    promise.resolve(allow);
}

// ---------------------------------------------------------------- sharing screen

HostSharingState::HostSharingState(QObject* parent) : QObject(parent) {}

HostSharingState::~HostSharingState() {
    QObject::disconnect(listener_);
}

void HostSharingState::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    screen_ = screen;
    // The language and the memory both come from the screen, so the texts have to be read again.
    follow();
}

void HostSharingState::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    // The old connection goes first; otherwise a session no longer shown would keep triggering
    // follow().
    QObject::disconnect(listener_);
    session_ = session;
    if (session_)
        listener_ = connect(session_, &RemoteSession::changed, this, [this]() { follow(); });
    follow();
}

// Runs on each change of the session, on a new screen or session and after offerControl. The flag
// is settled before the signal, so controlTitle is never read with a stale one. The single signal
// makes QML read all the properties again.
void HostSharingState::follow() {
    // The host's own "Allow control" titles the card only until that card is answered.
    if (HostScreenMemory* m = memory();
        m && m->hostAskedControl && !(session_ && session_->controlPart()->controlRequested()))
        m->hostAskedControl = false;
    emit changed();
}

bool HostSharingState::arabic() const {
    return screen_ && screen_->arabic();
}

HostScreenMemory* HostSharingState::memory() const {
    return HostScreenMemory::of(screen_);
}

QString HostSharingState::peerOrOther() const {
    if (session_ && !session_->peerName().trimmed().isEmpty())
        return session_->peerName();
    return l10nFor(arabic()).theOtherPerson();
}

bool HostSharingState::connected() const {
    return session_ && session_->connected();
}

// While connected this says who can see the screen; otherwise it shows the session's status in
// words.
QString HostSharingState::title() const {
    if (!session_)
        return {};
    if (session_->connected())
        return l10nFor(arabic()).hostCanSeeYourScreen(sharingLabel(*session_, arabic()));
    return localizedState(session_->status(), arabic());
}

QVariantList HostSharingState::pills() const {
    QVariantList out;
    if (!session_)
        return out;
    // QML receives plain maps, so the keys kind, text and tone are a contract with the markup that
    // reads them.
    for (const SharingPill& p : sharingPills(SharingFacts::of(*session_), arabic()))
        out.append(QVariantMap{{QStringLiteral("kind"), p.kind},
                               {QStringLiteral("text"), p.text},
                               {QStringLiteral("tone"), p.tone}});
    return out;
}

QString HostSharingState::codeLine() const {
    const SessionVerification* v = session_ ? session_->verification() : nullptr;
    if (!v || !v->confirmed() || !v->code())
        return {};
    // The code as one left-to-right run, so its two groups never swap places in Arabic.
    return l10nFor(arabic()).securityCode() + QStringLiteral(": ") + QChar(0x202A) + *v->code() +
           QChar(0x202C);
}

// Hidden while a control request is open, as that card has its own code check through
// cardCodeConfirmed and canAllowControl. Without a verification object there is nothing to
// compare.
bool HostSharingState::showComparison() const {
    const SessionVerification* v = session_ ? session_->verification() : nullptr;
    return v && !v->confirmed() && !session_->controlPart()->controlRequested();
}

bool HostSharingState::codeKnown() const {
    const SessionVerification* v = session_ ? session_->verification() : nullptr;
    return v && v->code().has_value();
}

// Empty until the session has a code; codeKnown tells that case apart.
QString HostSharingState::code() const {
    const SessionVerification* v = session_ ? session_->verification() : nullptr;
    return v && v->code() ? digitsOf(*v->code()) : QString();
}

bool HostSharingState::canConfirm() const {
    return session_ && session_->ready();
}

QString HostSharingState::panicNote() const {
    // Promised only once the native side holds the key.
    if (!HostShell::instance().hotkeyReady() || NativeHost::panicHotkey().isEmpty())
        return {};
    return l10nFor(arabic()).hostPanicNote(NativeHost::panicHotkey());
}

// With a session, either this or showControlCard is true, so the button gives way to the card.
// Without a session both are false.
bool HostSharingState::showControlButton() const {
    return session_ && !session_->controlPart()->controlRequested();
}

bool HostSharingState::controlOn() const {
    return session_ && session_->control();
}

bool HostSharingState::canOfferControl() const {
    return session_ && session_->connected() && session_->controlPart()->displayControllable();
}

bool HostSharingState::showControlCard() const {
    return session_ && session_->controlPart()->controlRequested();
}

// The memory is null without a screen, and the title then reads as a request from the viewer.
QString HostSharingState::controlTitle() const {
    const HostScreenMemory* m = memory();
    return controlCardTitle(session_ ? session_->peerName() : QString(), m && m->hostAskedControl,
                            arabic());
}

bool HostSharingState::cardCodeConfirmed() const {
    // A session without a check counts as confirmed.
    const SessionVerification* v = session_ ? session_->verification() : nullptr;
    return !v || v->confirmed();
}

QString HostSharingState::askToReadLine() const {
    return l10nFor(arabic()).hostAskToReadCode(peerOrOther());
}

bool HostSharingState::canAllowControl() const {
    // False only when a check exists, is not confirmed and has no code yet, since the host then
    // has nothing to compare. With a code known it is true even before confirmation.
    return cardCodeConfirmed() || codeKnown();
}

bool HostSharingState::showDisplayCard() const {
    return session_ && session_->displays()->displaySwitchRequested();
}

QString HostSharingState::displayTitle() const {
    return displayCardTitle(session_ ? session_->peerName() : QString(), arabic());
}

QVariantList HostSharingState::marks() const {
    return session_ ? session_->annotationList() : QVariantList();
}

bool HostSharingState::agent() const {
    return session_ && session_->participant().is_object();
}

bool HostSharingState::agentFullControl() const {
    // agent() is false without a session, so testing it first also protects the dereference that
    // follows.
    return agent() && session_->agentFullControl();
}

bool HostSharingState::agentModeChangeFailed() const {
    return agent() && session_->agentModeChangeFailed();
}

bool HostSharingState::secretEntry() const {
    return session_ && session_->secretEntry();
}

void HostSharingState::switchToSupervised() {
    if (!screen_ || !session_)
        return;
    QPointer<RemoteSession> s(session_);
    // The lambda holds a QPointer and not a raw pointer, because act decides when it runs.
    // onSession checks it then and does nothing if the session is gone. The other actions passed
    // to act below follow the same pattern.
    screen_->act([s]() { return onSession(s, [](RemoteSession& r) { return r.setAgentMode(); }); });
}

void HostSharingState::setSecretEntry(bool on) {
    if (session_)
        session_->setSecretEntry(on);
}

void HostSharingState::confirmCode() {
    if (!screen_ || !session_)
        return;
    QPointer<RemoteSession> s(session_);
    screen_->act(
        [s]() { return onSession(s, [](RemoteSession& r) { return r.confirmSharePeer(); }); });
}

void HostSharingState::codeDifferent() {
    if (!screen_ || !session_)
        return;
    QPointer<RemoteSession> s(session_);
    screen_->act(
        [s]() { return onSession(s, [](RemoteSession& r) { return r.reportCodeMismatch(); }); });
}

void HostSharingState::stopControl() {
    if (!screen_ || !session_)
        return;
    QPointer<RemoteSession> s(session_);
    screen_->act(
        [s]() { return onSession(s, [](RemoteSession& r) { return r.setControl(false); }); });
}

void HostSharingState::offerControl() {
    if (!session_)
        return;
    // Before the code is compared the session raises the request card instead of granting; the
    // card then says the host asked, not the viewer.
    const SessionVerification* v = session_->verification();
    // The flag is raised before the call below, so a card that opens during that call already has
    // the host's title. A session without a check, or with a confirmed one, leaves it alone.
    if (v && !v->confirmed())
        if (HostScreenMemory* m = memory())
            m->hostAskedControl = true;
    session_->controlPart()->offerControl();
    // Clears the flag again if the call left no request open, and updates the card.
    follow();
}

void HostSharingState::answerControl(bool allow) {
    if (!screen_ || !session_)
        return;
    QPointer<RemoteSession> s(session_);
    screen_->act([s, allow]() {
        return onSession(
            s, [allow](RemoteSession& r) { return r.controlPart()->answerControlRequest(allow); });
    });
}

void HostSharingState::answerDisplay(bool allow) {
    if (!screen_ || !session_)
        return;
    QPointer<RemoteSession> s(session_);
    screen_->act([s, allow]() {
        return onSession(
            s, [allow](RemoteSession& r) { return r.displays()->answerDisplayRequest(allow); });
    });
}

// ---------------------------------------------------------------- items

Marks::Marks(QQuickItem* parent) : QQuickPaintedItem(parent) {
    // Presses pass through to whatever lies beneath the marks.
    setAcceptedMouseButtons(Qt::NoButton);
    setAntialiasing(true);
    // The centres are worked out from the item's size, so a resize moves them even when the points
    // stay the same.
    connect(this, &QQuickItem::widthChanged, this, [this]() { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this]() { update(); });
}

void Marks::setPoints(const QVariantList& points) {
    // Unlike the other setters this one does not compare, so each assignment signals and repaints.
    points_ = points;
    emit pointsChanged();
    update();
}

void Marks::setVideoSize(const QSizeF& size) {
    if (videoSize_ == size)
        return;
    videoSize_ = size;
    emit videoSizeChanged();
    update();
}

void Marks::setCornerRadius(qreal radius) {
    if (cornerRadius_ == radius)
        return;
    cornerRadius_ = radius;
    emit cornerRadiusChanged();
    update();
}

QList<QPointF> Marks::centres() const {
    return markCentres(points_, size(), videoSize_);
}

void Marks::paint(QPainter* painter) {
    // The same rectangle that markCentres uses, so the rings and their clip agree. While the video
    // size is unknown it is the whole box.
    const QRectF area = containedVideo(size(), videoSize_);
    if (area.isEmpty())
        return;
    QPainterPath inside;
    inside.addRoundedRect(QRectF(QPointF(0, 0), size()), cornerRadius_, cornerRadius_);
    QPainterPath clip;
    clip.addRect(area);
    // Clips to the overlap of the rounded box and the video. A mark at fraction 0 has its centre
    // on the video's edge, so half of its ring is cut off and does not spill onto the bars.
    painter->setClipPath(inside.intersected(clip));
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0xFF, 0xBC, 0x42));
    pen.setWidthF(kStroke);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // The pen is centred on the radius: with a radius of 8 and a stroke of 3, a ring covers 6.5 to
    // 9.5 from its centre.
    for (const QPointF& c : centres())
        painter->drawEllipse(c, kRadius, kRadius);
}

SharedPreviewVideo::SharedPreviewVideo(QQuickItem* parent)
    : QQuickItem(parent), view_(new RTCVideoView(this)) {
    // The view is a child item and does not follow its parent's size by itself, so both dimensions
    // are passed on.
    const auto fit = [this]() { view_->setSize(size()); };
    connect(this, &QQuickItem::widthChanged, this, fit);
    connect(this, &QQuickItem::heightChanged, this, fit);
}

void SharedPreviewVideo::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    // Without this, the previous session's renderer would go on signalling size changes for a
    // preview that no longer shows it.
    QObject::disconnect(sizeListener_);
    session_ = session;
    RTCVideoRenderer* renderer = session_ ? session_->renderer() : nullptr;
    view_->setRenderer(renderer);
    // Any change of the renderer is passed on as a possible size change; readers then fetch the
    // current size through videoSize().
    if (renderer)
        sizeListener_ = connect(renderer, &RTCVideoRenderer::changed, this,
                                &SharedPreviewVideo::videoSizeChanged);
    emit sessionChanged();
    // The new session's video may have another size at once, before its renderer reports a change.
    emit videoSizeChanged();
}

QSizeF SharedPreviewVideo::videoSize() const {
    RTCVideoRenderer* renderer = session_ ? session_->renderer() : nullptr;
    if (!renderer)
        return {};
    // The size comes straight from the renderer on each call and is not cached. Without a renderer
    // the default QSizeF is returned, which counts as empty, and containedVideo answers an empty
    // video size with the whole box.
    return QSizeF(renderer->videoWidth(), renderer->videoHeight());
}

}  // namespace kelvo::app
