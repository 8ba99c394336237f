/*
 * Turns the state of a session into the texts, links and actions that the start cards bind to.
 * Free functions build the wording from plain values, and StartCards feeds them from the session
 * on every read, so apart from the two button states nothing shown is cached. A change of the
 * session runs follow(), which keeps the answer buttons matched to the current requester and then
 * emits changed; a change of the screen only emits changed. An answer to a request travels from
 * RequestAnswerState through answerRequest() and the screen's act() to runAnswer(), while a
 * consent answer goes straight to the session.
 */
#include "app/session_screen/start_cards.h"

#include <QQmlEngine>

#include "app/core/api/api.h"
#include "app/core/design/kelvo_theme.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/labels.h"
#include "app/host/support_link.h"
#include "app/session/remote_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_verification.h"

namespace kelvo::app {

namespace {

// Only the space character is removed, so "123 456" becomes "123456" while a tab or a dash would
// stay.
QString blanksRemoved(const QString& code) {
    QString out = code;
    out.remove(QLatin1Char(' '));
    return out;
}

}  // namespace

QString expiryLabel(const std::optional<QDateTime>& expires, const QDateTime& now, bool arabic) {
    if (!expires || !expires->isValid())
        return {};
    // The order matters for the sign: the result is positive while the expiry still lies ahead and
    // negative once it has passed.
    const qint64 ms = now.msecsTo(*expires);
    const AppLocalizations& t = l10nFor(arabic);
    if (ms < 0)
        return t.cardExpired();
    // Whole seconds are cut, not rounded: 65,900 ms gives 65 and reads "1:05", and the last 999 ms
    // read "0:00" before the expired text takes over. Minutes are not split into hours, so an hour
    // and a half reads "90:00".
    const qint64 seconds = ms / 1000;
    return t.cardExpiresIn(
        QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

QString invitationText(const QString& code, const QString& passcode, const QString& server) {
    if (code.isEmpty())
        return {};
    return QStringLiteral("Kelvo session: ") + blanksRemoved(code) + QLatin1Char('\n') +
           QStringLiteral("Passcode: ") + passcode + QLatin1Char('\n') +
           QStringLiteral("Server: ") + server;
}

QString invitationCodes(const QString& code, const std::optional<QString>& requesterName) {
    if (!code.isEmpty())
        return QStringLiteral("codes");
    // What counts is whether a requester is present, not whether the name has text: an empty name
    // still gives "none".
    return requesterName ? QStringLiteral("none") : QStringLiteral("pending");
}

QUrl joinLink(const QString& server, const QString& code) {
    return codeLink(server, QStringLiteral("join"), code);
}

SignalNoticeView signalNotice(const QVariantMap& signal, bool arabic) {
    const QString level = signal.value(QStringLiteral("level")).toString();
    const bool high = level == QLatin1String("high");
    // Any level other than the two known ones, a missing one included, shows no notice at all.
    if (!high && level != QLatin1String("caution"))
        return {};
    const AppLocalizations& t = l10nFor(arabic);
    QStringList lines;
    // Reasons that are not a list count as none: nothing in them can be read as a reason.
    const QVariant reasons = signal.value(QStringLiteral("reasons"));
    if (reasons.typeId() == QMetaType::QVariantList || reasons.typeId() == QMetaType::QStringList) {
        // Lines keep the order in which the reasons arrive. Entries that are not strings and
        // reasons without a text here are skipped, so one odd entry doesn't hide the others.
        for (const QVariant& r : reasons.toList()) {
            if (r.typeId() != QMetaType::QString)
                continue;
            const QString reason = r.toString();
            if (reason == QLatin1String("new_account"))
                lines.append(t.cardSignalNewAccount());
            else if (reason == QLatin1String("many_recent_hosts"))
                lines.append(t.cardSignalManyHosts());
            else if (reason == QLatin1String("reported"))
                lines.append(t.cardSignalReported());
        }
    }
    // A caution needs at least one known reason to be shown, while "high" is shown even with its
    // headline alone. For example, caution with only an unknown reason gives nothing, and caution
    // with "reported" gives two lines.
    if (lines.isEmpty() && !high)
        return {};
    lines.prepend(high ? t.cardSignalHigh() : t.cardSignalCaution());
    return {lines.join(QLatin1Char('\n')), high ? KelvoTone::Danger : KelvoTone::Warning};
}

QString requestLine(const QString& requesterName, const Json& participant, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    // The trimmed text only decides whether the name is blank; a name that has text is passed on
    // with its outer blanks intact.
    const auto orOther = [&](const QString& name) {
        return name.trimmed().isEmpty() ? t.cardTheOtherPersonStart() : name;
    };
    // Being a JSON object is enough to choose the agent wording. A missing "agent" or "onBehalfOf"
    // falls back to the neutral name, and requesterName is then not used.
    if (participant.is_object()) {
        const QString agent = getString(participant, "agent").value_or(QString());
        const QString person = getString(participant, "onBehalfOf").value_or(QString());
        return t.cardAgentRequestLine(orOther(agent), orOther(person));
    }
    return t.cardRequestLine(orOther(requesterName));
}

QString identityLine(bool verified, const QString& workspace, const QString& emailDomain) {
    if (!verified)
        return {};
    QStringList parts;
    if (!workspace.isEmpty())
        parts.append(workspace);
    if (!emailDomain.isEmpty())
        parts.append(emailDomain);
    return parts.join(QStringLiteral(" · "));
}

// The cases are tested in order. A code with no requester and no approval gives "A"; an approval
// with a non-empty security code gives "B". Everything else gives "C", such as a requester who is
// not yet approved, or an approval whose security code has not arrived.
QString waitingView(const QString& code, const std::optional<QString>& requesterName, bool approved,
                    const std::optional<QString>& securityCode) {
    if (!code.isEmpty() && !requesterName && !approved)
        return QStringLiteral("A");
    if (approved && securityCode && !securityCode->isEmpty())
        return QStringLiteral("B");
    return QStringLiteral("C");
}

QString waitingLine(bool approved, const QString& peerName, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    const bool named = !peerName.trimmed().isEmpty();
    if (approved)
        return named ? t.cardWaitingToChoose(peerName) : t.cardWaitingForThemToChoose();
    return named ? t.cardEnteredTheCode(peerName) : t.cardWaitingToApprove();
}

// ---------------------------------------------------------------- RequestAnswerState

RequestAnswerState::RequestAnswerState(Clock& clock, int approveDelay, bool arabic,
                                       std::function<void(bool)> onAnswer, QObject* parent)
    : QObject(parent),
      left_(approveDelay > 0 ? approveDelay : 0),
      arabic_(arabic),
      onAnswer_(std::move(onAnswer)) {
    // Without a wait no timer is made, and approveEnabled() is true from the start. A negative
    // delay was already clamped to zero above.
    if (left_ > 0)
        timer_ = clock.repeating(1000, [this]() { tick(); });
}

// With a delay of 3 the label counts 3, 2, 1; the third tick brings the count to 0, stops the
// timer and enables Approve in the same change.
void RequestAnswerState::tick() {
    if (left_ > 0)
        --left_;
    if (left_ < 1)
        timer_.cancel();
    emit changed();
}

QString RequestAnswerState::approveLabel() const {
    const AppLocalizations& t = l10nFor(arabic_);
    return left_ < 1 ? t.cardApprove() : t.cardApproveIn(left_);
}

QString RequestAnswerState::declineLabel() const {
    return l10nFor(arabic_).cardDecline();
}

void RequestAnswerState::setArabic(bool arabic) {
    if (arabic_ == arabic)
        return;
    arabic_ = arabic;
    emit changed();
}

// The answer may remove this control (the request is answered): nothing here is touched after it.
void RequestAnswerState::approve() {
    // The wait is enforced here as well as through approveEnabled, so a call that doesn't come
    // from the enabled button can't skip it.
    if (left_ > 0 || !onAnswer_)
        return;
    // The callback is copied to a local because answering can destroy this object, and with it the
    // member that would otherwise still be running.
    const auto answer = onAnswer_;
    answer(true);
}

void RequestAnswerState::decline() {
    if (!onAnswer_)
        return;
    const auto answer = onAnswer_;
    answer(false);
}

// ---------------------------------------------------------------- ConsentCountdown

ConsentCountdown::ConsentCountdown(Clock& clock, bool arabic, std::function<void(bool)> onAnswer,
                                   QObject* parent)
    : QObject(parent), arabic_(arabic), onAnswer_(std::move(onAnswer)) {
    timer_ = clock.repeating(1000, [this]() { tick(); });
}

// The count never reaches 0: it starts at 60, 59 ticks bring it to 1, and the 60th declines. The
// full 60 seconds therefore pass before the automatic answer.
void ConsentCountdown::tick() {
    if (secondsLeft_ > 1) {
        --secondsLeft_;
        emit changed();
        return;
    }
    timer_.cancel();
    decline();
}

QString ConsentCountdown::declineLabel() const {
    const AppLocalizations& t = l10nFor(arabic_);
    // After Allow the count has stopped: a frozen number would read as a countdown still running.
    return allowed_ ? t.cardDecline() : t.cardDeclineIn(secondsLeft_);
}

QString ConsentCountdown::allowLabel() const {
    const AppLocalizations& t = l10nFor(arabic_);
    return allowed_ ? t.cardConnecting() : t.cardAllow();
}

void ConsentCountdown::setArabic(bool arabic) {
    if (arabic_ == arabic)
        return;
    arabic_ = arabic;
    emit changed();
}

// Works once, and not after a decline, whether that was pressed or came from the timer. The flag
// is set and the timer stopped before the callback runs, so neither a second press nor a late tick
// can send another answer.
void ConsentCountdown::allow() {
    if (allowed_ || answeredNo_)
        return;
    allowed_ = true;
    timer_.cancel();
    emit changed();
    if (const auto answer = onAnswer_)
        answer(true);
}

// Only an earlier decline blocks this; an earlier Allow does not, which lets the user cancel while
// the approval is still under way. The session can thus receive true and later false, but never
// false twice.
void ConsentCountdown::decline() {
    if (answeredNo_)
        return;
    answeredNo_ = true;
    timer_.cancel();
    emit changed();
    // Declining ends the session, which may remove the card: nothing here is touched after it.
    if (const auto answer = onAnswer_)
        answer(false);
}

// ---------------------------------------------------------------- StartCards

StartCards::StartCards(QObject* parent) : QObject(parent) {}

// The listeners are cut before the members are destroyed. The base class would drop them too, but
// only after the answer and consent objects that follow() works on are gone.
StartCards::~StartCards() {
    QObject::disconnect(screenListener_);
    QObject::disconnect(sessionListener_);
}

void StartCards::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    // Without this the previous screen would go on triggering changes here, since the new
    // connection doesn't replace the old one.
    QObject::disconnect(screenListener_);
    screen_ = screen;
    // The screen's ticker rebuilds it every second while a code expiry counts down.
    if (screen_)
        screenListener_ =
            connect(screen_, &SessionViewState::changed, this, [this]() { emit changed(); });
    follow();
}

// Everything tied to the old session is dropped before follow() runs. follow() compares requester
// names only, so without clearing answerFor_ a requester of the same name in the new session would
// keep the old buttons and their elapsed wait. The consent countdown goes too, because its
// callback holds the old session.
void StartCards::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    QObject::disconnect(sessionListener_);
    session_ = session;
    answer_.reset();
    answerFor_.reset();
    consent_.reset();
    if (session_)
        sessionListener_ = connect(session_, &RemoteSession::changed, this, [this]() { follow(); });
    follow();
}

void StartCards::setArabic(bool arabic) {
    if (arabic_ == arabic)
        return;
    arabic_ = arabic;
    // The button states keep their own copy of the language and must be told; the other texts read
    // arabic_ afresh each time.
    if (answer_)
        answer_->setArabic(arabic);
    if (consent_)
        consent_->setArabic(arabic);
    emit changed();
}

// Brings the answer buttons in line with the session, then announces the change. Only a host whose
// session is not yet approved has a requester here, so an approval gives nullopt and removes the
// buttons. Further changes with the same requester leave the running wait alone.
void StartCards::follow() {
    // One set of answer buttons per requester: a new requester never inherits another's wait.
    const std::optional<QString> requester = session_ && session_->isHost() && !session_->approved()
                                                 ? session_->requesterName()
                                                 : std::nullopt;
    if (requester != answerFor_) {
        answer_.reset();
        answerFor_ = requester;
        if (requester && session_) {
            QPointer<StartCards> self(this);
            // A verified requester can be approved at once, any other after 3 seconds. The wait is
            // fixed when the buttons are made.
            answer_ = std::make_unique<RequestAnswerState>(session_->context().clock,
                                                           session_->requesterVerified() ? 0 : 3,
                                                           arabic_, [self](bool allow) {
                                                               if (self)
                                                                   self->answerRequest(allow);
                                                           });
            // The cards own it: the view that reads it never deletes it.
            QQmlEngine::setObjectOwnership(answer_.get(), QQmlEngine::CppOwnership);
        }
    }
    emit changed();
}

// This getter has a side effect: the first read while consent is pending creates the countdown and
// starts its timer. Later reads return the same object, which lives until the session is replaced,
// so reading the property again doesn't restart the count.
ConsentCountdown* StartCards::consent() {
    // Made when the consent card first asks for it: the countdown starts when the card is shown.
    if (!consent_ && session_ && session_->consentPending()) {
        // The callback holds the session weakly and doesn't refer to this object, so an answer
        // after the session is gone does nothing.
        QPointer<RemoteSession> s = session_;
        consent_ =
            std::make_unique<ConsentCountdown>(session_->context().clock, arabic_, [s](bool allow) {
                if (s)
                    s->respondConsent(allow);
            });
        QQmlEngine::setObjectOwnership(consent_.get(), QQmlEngine::CppOwnership);
    }
    return consent_.get();
}

// Starts one answer at a time: answering_ is set before the task is handed over and cleared by
// runAnswer(), so a second press in between is ignored.
void StartCards::answerRequest(bool allow) {
    // The screen shows a refused answer; without one there is nowhere to say it failed.
    if (!session_ || !screen_ || answering_)
        return;
    setAnswering(true);
    QPointer<StartCards> self(this);
    QPointer<RemoteSession> s = session_;
    screen_->act([self, s, allow]() { return runAnswer(self, s, allow); });
}

// A static coroutine that takes its pointers by value: they are kept in its frame, and each turns
// null if its object is deleted while the answer is under way. For that reason self is tested
// again after the wait.
QCoro::Task<> StartCards::runAnswer(QPointer<StartCards> self, QPointer<RemoteSession> session,
                                    bool allow) {
    if (!session) {
        if (self)
            self->setAnswering(false);
        co_return;
    }
    QCoro::Task<> decision = session->approve(allow);
    std::exception_ptr failure;
    try {
        co_await std::move(decision);
    } catch (...) {
        // The failure is kept rather than handled here so that the answering state is cleared on
        // success and failure alike; it is then thrown on to the caller, which is the screen's
        // act().
        failure = std::current_exception();
    }
    if (self)
        self->setAnswering(false);
    if (failure)
        std::rethrow_exception(failure);
}

void StartCards::setAnswering(bool on) {
    if (answering_ == on)
        return;
    answering_ = on;
    emit changed();
}

// Grouped for reading. The copy actions and links use the session's raw code instead.
QString StartCards::sessionCode() const {
    return session_ ? formatCode(session_->code()) : QString();
}

QString StartCards::passcode() const {
    return session_ ? session_->passcode() : QString();
}

bool StartCards::hasCode() const {
    return session_ && !session_->code().isEmpty();
}

QString StartCards::codes() const {
    return session_ ? invitationCodes(session_->code(), session_->requesterName())
                    : QStringLiteral("pending");
}

QString StartCards::server() const {
    return session_ ? session_->context().api.base() : QString();
}

QString StartCards::invitation() const {
    return session_ ? invitationText(session_->code(), session_->passcode(), server()) : QString();
}

// Follows the buttons rather than the requester's name, so it is false for a viewer and once the
// session is approved.
bool StartCards::hasRequest() const {
    return answer_ != nullptr;
}

QString StartCards::requestText() const {
    if (!session_ || !session_->requesterName())
        return {};
    return requestLine(*session_->requesterName(), session_->participant(), arabic_);
}

bool StartCards::requesterVerified() const {
    return session_ && session_->requesterVerified();
}

QString StartCards::requesterIdentity() const {
    if (!session_)
        return {};
    return identityLine(session_->requesterVerified(), session_->requesterWorkspace(),
                        session_->requesterEmailDomain());
}

QString StartCards::signalText() const {
    return session_ ? signalNotice(session_->peerSignalMap(), arabic_).text : QString();
}

int StartCards::signalTone() const {
    return session_ ? signalNotice(session_->peerSignalMap(), arabic_).tone : 0;
}

QString StartCards::consentTitle() const {
    const AppLocalizations& t = l10nFor(arabic_);
    const QString name = session_ ? session_->technicianNameText().trimmed() : QString();
    return t.cardConsentTitle(name.isEmpty() ? t.cardTheOtherPersonStart() : name);
}

QString StartCards::technicianIdentity() const {
    if (!session_)
        return {};
    return identityLine(true, session_->technicianWorkspace(), session_->technicianEmailDomain());
}

// A present requester wins even when the name is empty; the session's own peer name is used only
// when there is no requester.
QString StartCards::peerName() const {
    if (!session_)
        return {};
    if (const auto& r = session_->requesterName())
        return *r;
    return session_->peerName();
}

QString StartCards::view() const {
    if (!session_)
        return QStringLiteral("C");
    const SessionVerification* v = session_->verification();
    // Before the verification object exists the security code counts as absent, so an approved
    // session shows "C" until the code is there.
    return waitingView(session_->code(), session_->requesterName(), session_->approved(),
                       v ? v->code() : std::nullopt);
}

QString StartCards::supportCode() const {
    return sessionCode();
}

QString StartCards::supportLinkText() const {
    if (!hasCode())
        return {};
    // Fully encoded, so characters with a special meaning in a URL stay escaped when the text is
    // pasted elsewhere.
    return supportLink(server(), session_->code()).toString(QUrl::FullyEncoded);
}

QString StartCards::expiry() const {
    if (!session_)
        return {};
    return expiryLabel(session_->codeExpires(), session_->context().clock.now(), arabic_);
}

QString StartCards::securityCode() const {
    const SessionVerification* v = session_ ? session_->verification() : nullptr;
    return v && v->code() ? *v->code() : QString();
}

QString StartCards::readCodeTitle() const {
    const AppLocalizations& t = l10nFor(arabic_);
    const QString name = peerName().trimmed();
    return name.isEmpty() ? t.cardReadCodeToOther() : t.cardReadCodeTo(name);
}

QString StartCards::waitingText() const {
    return session_ ? waitingLine(session_->approved(), peerName(), arabic_) : QString();
}

// True means that the text was handed to the screen, not that the clipboard accepted it.
bool StartCards::copy(const QString& text, const QString& copiedNotice) const {
    if (text.isEmpty() || !screen_)
        return false;
    screen_->copyText(text, copiedNotice);
    return true;
}

bool StartCards::copyInvitation() {
    // An empty notice is passed, as this card has no message of its own for a successful copy.
    return copy(invitation(), QString());
}

bool StartCards::copyJoinLink() {
    if (!hasCode())
        return false;
    return copy(joinLink(server(), session_->code()).toString(QUrl::FullyEncoded),
                l10nFor(arabic_).cardJoinLinkCopied());
}

bool StartCards::copyCode() {
    if (!hasCode())
        return false;
    // The stored code is copied, not the grouped form that sessionCode() shows.
    return copy(session_->code(), l10nFor(arabic_).cardCodeCopied());
}

bool StartCards::copyLink() {
    // Needs no check of its own: without a code the link text is empty, and copy() turns that into
    // false.
    return copy(supportLinkText(), l10nFor(arabic_).cardLinkCopied());
}

}  // namespace kelvo::app
