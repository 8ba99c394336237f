/*
 * Works out which banners and notices a session calls for, hands them to QML as plain maps, and
 * carries out the buttons on them. `SessionNoticesState` joins the session's facts with view state
 * that QML sets, such as drawing, the area's size and the side panel, and raises `changed`
 * whenever one of these or the screen changes. Buttons travel as action names: `buttonList` writes
 * them and `run` reads them back. Access to the session goes through `session()`, which gives null
 * once the screen is gone, so late reads come back empty and late presses do nothing.
 */
#include "app/session_screen/session_banners.h"

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/session/remote_session.h"
#include "app/session/session_control.h"
#include "app/session/session_input.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/file_store_native.h"
#include "app/session_services/session_recording.h"

namespace kelvo::app {

// The switch has no default, so a compiler that checks enum switches can point out a kind that was
// added without a name. The last kind breaks out to the final return, which gives every path a
// value.
QString bannerKindName(BannerKind kind) {
    switch (kind) {
        case BannerKind::Reconnect:
            return QStringLiteral("reconnect");
        case BannerKind::Error:
            return QStringLiteral("error");
        case BannerKind::IncomingCall:
            return QStringLiteral("incomingCall");
        case BannerKind::CallNotice:
            return QStringLiteral("callNotice");
        case BannerKind::RecordingRequest:
            return QStringLiteral("recordingRequest");
        case BannerKind::SavedRecording:
            break;
    }
    return QStringLiteral("savedRecording");
}

// The blocks are independent, so several banners can stand at once, in the order of this code. The
// first four are held back when the session is terminal; the two about recordings are not, so a
// recording can still be saved after the end.
QList<SessionBanner> sessionBanners(const NoticeFacts& f, bool arabic) {
    const auto& t = l10nFor(arabic);
    QList<SessionBanner> out;
    // The reference points into the list and is good only until the next append. Each block below
    // fills in its banner completely before another one is added.
    const auto add = [&out](BannerKind kind) -> SessionBanner& {
        SessionBanner b;
        b.kind = kind;
        out.append(b);
        return out.last();
    };
    if (f.reconnecting && !f.terminal) {
        SessionBanner& b = add(BannerKind::Reconnect);
        b.title = t.noticeReconnecting();
        b.lines = reconnectLines(f, arabic);
        b.live = true;
        b.buttons = {{NoticeAction::RetryNow, t.noticeTryNow(), false}};
    }
    if (f.error && !f.terminal) {
        SessionBanner& b = add(BannerKind::Error);
        b.text = errorText(*f.error, arabic);
        b.buttons = {{NoticeAction::DismissError, t.bannerDismiss(), false}};
    }
    if (!f.terminal && f.callPhase == CallPhase::ringing) {
        SessionBanner& b = add(BannerKind::IncomingCall);
        // The fallback is chosen on the name as `noticeName` returns it, so a name that comes out
        // empty there does not leave a hole in the sentence.
        const QString name = noticeName(f.peerName);
        b.text = t.noticeCallRinging(name.isEmpty() ? t.theOtherPerson() : name);
        b.live = true;
        b.buttons = {{NoticeAction::DeclineCall, t.notNow(), false},
                     {NoticeAction::AnswerCall, t.noticeAnswer(), true}};
        // Set for this banner alone; the others leave it unset, and `banners` sends them with an
        // empty string.
        b.focus = NoticeAction::DeclineCall;
    }
    if (!f.terminal && f.callNotice) {
        SessionBanner& b = add(BannerKind::CallNotice);
        b.text = callNoticeText(*f.callNotice, f.peerName, arabic);
        b.live = true;
        b.buttons = {{NoticeAction::DismissCallNotice, t.bannerDismiss(), false}};
    }
    if (f.recordingRequested) {
        SessionBanner& b = add(BannerKind::RecordingRequest);
        b.text = t.bannerRecordingAsk();
        b.buttons = {{NoticeAction::DeclineRecording, t.noticeDeclineRecording(), false},
                     {NoticeAction::AllowRecording, t.noticeAllowRecording(), true}};
    }
    if (f.recordedBytes) {
        SessionBanner& b = add(BannerKind::SavedRecording);
        b.text = t.bannerRecordingReady();
        b.buttons = {{NoticeAction::SaveRecording, t.bannerSaveRecording(), false}};
    }
    return out;
}

// The pointer is taken by value, so it lives in the coroutine itself and turns null if the session
// is destroyed during a wait. With nothing recorded, no dialog opens.
QCoro::Task<> saveRecordingOf(QPointer<RemoteSession> session) {
    if (!session || !session->recordingPart() || !session->hasRecordedBytes())
        co_return;
    QCoro::Task<std::optional<QString>> choosing = chooseSavePlace(kRecordingFileName);
    const std::optional<QString> place = co_await std::move(choosing);
    // The dialog may outlast the session or its recording part, so both are looked up again. A
    // closed dialog gives no place, and the recording stays for another try.
    if (!place || !session || !session->recordingPart())
        co_return;
    // An exception from the copy leaves the coroutine here, so the discard below is not reached
    // and the bytes are kept.
    QCoro::Task<> copying = session->recordingPart()->saveRecording(*place);
    co_await std::move(copying);
    // Only a recording that reached its place is let go of.
    if (session)
        session->discardRecording();
}

namespace {

// The action goes out as a name, which QML hands back to `run` when the button is pressed.
// `noticeActionName` and `noticeActionFromName` must therefore agree on every action used.
QVariantList buttonList(const QList<NoticeButton>& buttons) {
    QVariantList out;
    for (const NoticeButton& b : buttons)
        out.append(QVariantMap{{QStringLiteral("action"), noticeActionName(b.action)},
                               {QStringLiteral("label"), b.label},
                               {QStringLiteral("filled"), b.filled}});
    return out;
}

}  // namespace

SessionNoticesState::SessionNoticesState(QObject* parent) : QObject(parent) {}

SessionNoticesState::~SessionNoticesState() {
    // Makes the token held by a save in progress test false, so that it leaves `saving_` alone
    // when it resumes.
    life_.end();
}

void SessionNoticesState::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    // The old screen must stop raising `changed` here before the new one is connected.
    QObject::disconnect(screenLink_);
    screen_ = screen;
    // The screen rebuilds on every change of the session and every second of a reconnect.
    if (screen_)
        screenLink_ =
            connect(screen_, &SessionViewState::changed, this, &SessionNoticesState::changed);
    emit changed();
}

void SessionNoticesState::setDrawing(bool on) {
    // Equal values return early, here and in the setters below, so a QML binding that writes the
    // same value again does not make every property be read anew.
    if (drawing_ == on)
        return;
    drawing_ = on;
    emit changed();
}

void SessionNoticesState::setAreaSize(QSizeF size) {
    if (area_ == size)
        return;
    area_ = size;
    emit changed();
}

void SessionNoticesState::setGripEdge(const QString& edge) {
    if (gripEdge_ == edge)
        return;
    gripEdge_ = edge;
    emit changed();
}

void SessionNoticesState::setSidePanelOpen(bool open) {
    if (sidePanelOpen_ == open)
        return;
    sidePanelOpen_ = open;
    emit changed();
}

// Collects the inputs and leaves the arithmetic to `overlayLayout`. Without a screen or a session,
// the matching inputs keep their defaults, so there is a layout in every state.
OverlayLayout SessionNoticesState::layout() const {
    OverlayInputs in;
    in.area = area_;
    // A name that is not an edge counts as the bottom edge.
    in.gripEdge = gripEdgeFromName(gripEdge_).value_or(GripEdge::Bottom);
    in.sidePanelOpen = sidePanelOpen_;
    if (screen_) {
        in.phone = screen_->phone();
        if (RemoteSession* s = session()) {
            in.control = s->control();
            // The composer strip shows while the keyboard is open and text can go to the host.
            in.composerShown = screen_->keyboardOpen() && s->input() && s->input()->canSendText();
        }
    }
    return overlayLayout(in);
}

// The one gate to the session. A result that is not null also proves that `screen_` is set, which
// is why the methods below use `screen_` without a test of its own.
RemoteSession* SessionNoticesState::session() const {
    return screen_ && !screen_->gone() ? screen_->session() : nullptr;
}

NoticeFacts SessionNoticesState::facts() const {
    RemoteSession* s = session();
    // Without a session the default facts are used. Drawing is known to this object and not to the
    // session, so it is added afterwards.
    NoticeFacts f = s ? NoticeFacts::of(*s) : NoticeFacts{};
    f.drawing = drawing_;
    return f;
}

QVariantList SessionNoticesState::notices() const {
    // Tested before `screen_->arabic()` is reached: with no screen the list is empty.
    if (!session())
        return {};
    QVariantList out;
    for (const StageNotice& n : stageNotices(facts(), screen_->arabic()))
        out.append(QVariantMap{{QStringLiteral("kind"), noticeKindName(n.kind)},
                               {QStringLiteral("text"), n.text},
                               {QStringLiteral("lines"), n.lines},
                               {QStringLiteral("code"), n.code},
                               {QStringLiteral("transferId"), n.transferId},
                               {QStringLiteral("buttons"), buttonList(n.buttons)},
                               {QStringLiteral("closable"), n.closable},
                               {QStringLiteral("bubble"), n.bubble},
                               {QStringLiteral("centred"), n.centred},
                               {QStringLiteral("live"), n.live}});
    return out;
}

// An empty map means that nothing covers the picture.
QVariantMap SessionNoticesState::cover() const {
    if (!session())
        return {};
    const std::optional<PeerScreenCover> c = peerScreenCover(facts(), screen_->arabic());
    if (!c)
        return {};
    return {{QStringLiteral("icon"), c->icon},
            {QStringLiteral("title"), c->title},
            {QStringLiteral("text"), c->text}};
}

QVariantList SessionNoticesState::banners() const {
    if (!session())
        return {};
    QVariantList out;
    for (const SessionBanner& b : sessionBanners(facts(), screen_->arabic()))
        out.append(
            QVariantMap{{QStringLiteral("kind"), bannerKindName(b.kind)},
                        {QStringLiteral("title"), b.title},
                        {QStringLiteral("text"), b.text},
                        {QStringLiteral("lines"), b.lines},
                        {QStringLiteral("buttons"), buttonList(b.buttons)},
                        {QStringLiteral("focus"), b.focus ? noticeActionName(*b.focus) : QString()},
                        {QStringLiteral("live"), b.live}});
    return out;
}

// An unknown name, or a press after the session has gone, is ignored. Plain calls use `s` right
// away; actions that wait run through the screen's `act` and capture `held` instead, because `s`
// could dangle by the time they resume.
void SessionNoticesState::run(const QString& name) {
    RemoteSession* s = session();
    const std::optional<NoticeAction> action = noticeActionFromName(name);
    if (!s || !action)
        return;
    QPointer<RemoteSession> held = s;
    switch (*action) {
        case NoticeAction::OpenClipboard:
            emit openClipboardRequested();
            return;
        case NoticeAction::DeclineCall:
        case NoticeAction::AnswerCall: {
            // Both buttons share one path and differ only in this flag, which is worked out now
            // and copied into the coroutine.
            const bool accept = *action == NoticeAction::AnswerCall;
            screen_->act([held, accept]() -> QCoro::Task<> {
                if (!held)
                    co_return;
                QCoro::Task<> answering = held->answerCall(accept);
                co_await std::move(answering);
            });
            return;
        }
        case NoticeAction::RetryNow:
            s->retryNow();
            return;
        case NoticeAction::RetryNativeInput:
            // A session may have no control part; the press then does nothing.
            if (SessionControl* c = s->controlPart())
                c->retryNativeInput();
            return;
        case NoticeAction::DeclineRecording:
        case NoticeAction::AllowRecording:
            s->answerRecording(*action == NoticeAction::AllowRecording);
            return;
        case NoticeAction::StopRecording:
            // The host stops its recording and announces it.
            s->send(Json{{"type", "record.stop"}});
            return;
        case NoticeAction::DismissError:
            s->clearError();
            return;
        case NoticeAction::DismissCallNotice:
            s->dismissCallNotice();
            return;
        case NoticeAction::SaveRecording: {
            // One save at a time: a second press would open a second dialog.
            if (saving_)
                return;
            // Set before the coroutine starts, so a second press is refused from this moment on,
            // and not only once the dialog is up.
            saving_ = true;
            emit changed();
            auto token = life_.token();
            QPointer<SessionNoticesState> self = this;
            screen_->act([held, token, self]() -> QCoro::Task<> {
                // The failure is kept aside so that the flag is cleared on both ways out. Without
                // this, a failed copy would leave `saving_` true and block every later save.
                std::exception_ptr failure;
                try {
                    QCoro::Task<> saving = saveRecordingOf(held);
                    co_await std::move(saving);
                } catch (...) {
                    failure = std::current_exception();
                }
                // Touches the flag only while this object lives; the save itself depends on the
                // session and goes on without it.
                if (token && self) {
                    self->saving_ = false;
                    emit self->changed();
                }
                // Thrown again after the clean-up, so that `act` gets the failure as if it had not
                // been caught here.
                if (failure)
                    std::rethrow_exception(failure);
            });
            return;
        }
    }
}

// Closes a notice, so it takes the names of notice kinds and not those of banners or actions. Each
// case clears the state in the session that the notice is made from, so it does not come back at
// the next read.
void SessionNoticesState::dismiss(const QString& name) {
    RemoteSession* s = session();
    const std::optional<NoticeKind> kind = noticeKindFromName(name);
    if (!s || !kind)
        return;
    switch (*kind) {
        case NoticeKind::CallNotice:
            s->dismissCallNotice();
            break;
        case NoticeKind::DisplaysDenied:
            s->dismissDisplayDenied();
            break;
        case NoticeKind::ControlDenied:
            s->dismissControlDenied();
            break;
        case NoticeKind::Error:
            s->clearError();
            break;
        // The other kinds have nothing to clear from here, so the call is ignored.
        default:
            break;
    }
}

}  // namespace kelvo::app
