/*
 * Holds the state behind the session screen and carries out what the snapshot functions decide. A
 * change of the session, or of its renderer's stream, runs follow(), which takes a new snapshot,
 * picks region and body and passes the differences to apply(); that updates the local state and
 * emits signals for views and input. Window changes lead to away() or resumed(). User actions run
 * as coroutines through act(), which turns a thrown error into a notice. screenGoing() ends the
 * screen's part once by setting gone_, after which the session and window handlers do nothing.
 */
#include "app/session_screen/session_view_state.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/core/widgets/copy_button_state.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/remote_session.h"
#include "app/session_screen/connection_details.h"
#include "toolkit/errors.h"

namespace kelvo::app {

// --- SessionElapsedText ---

SessionElapsedText::SessionElapsedText(QObject* parent)
    : SessionElapsedText(Clock::system(), parent) {}

SessionElapsedText::SessionElapsedText(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {}

// The timer's callback captures a raw this, so it must not outlive the object.
SessionElapsedText::~SessionElapsedText() {
    timer_.cancel();
}

void SessionElapsedText::setLabel(const QString& label) {
    if (label_ == label)
        return;
    label_ = label;
    emit changed();
}

void SessionElapsedText::setSince(const QDateTime& since) {
    if (since_ == since)
        return;
    const bool wasSet = since_.isValid();
    since_ = since;
    // Only a start appearing or going touches the timer; a new start keeps the running one.
    if (wasSet != since_.isValid()) {
        timer_.cancel();
        if (since_.isValid())
            timer_ = clock_.repeating(1000, [this]() { emit changed(); });
    }
    emit changed();
}

// Without a valid start the label stands alone. With the label "Connected" and a start 65 seconds
// ago the text is "Connected · 01:05".
QString SessionElapsedText::text() const {
    if (!since_.isValid())
        return label_;
    return label_ + QStringLiteral(" · ") + formatElapsed(since_.msecsTo(clock_.now()));
}

// --- SessionViewState ---

namespace {

// The details sheet: open until the dialog closes. A failure to read the diagnostics goes to the
// tool's `act`, which shows it.
QCoro::Task<bool> openDiagnostics(QPointer<SessionViewState> screen) {
    // The opener holds only a QPointer, so a copy of it that is called after the screen was
    // destroyed finds null here and reports false.
    if (!screen)
        co_return false;
    QCoro::Task<> showing = screen->showDiagnosticsNow();
    co_await std::move(showing);
    co_return true;
}

}  // namespace

SessionViewState::SessionViewState(QObject* parent) : SessionViewState(Clock::system(), parent) {}

SessionViewState::SessionViewState(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), toolbar_(clock) {
    connect(&toolbar_, &ViewerToolbar::changed, this, &SessionViewState::changed);
    // A sheet that comes or goes enables or disables the tool that opens it.
    connect(&sheets_, &SessionSheets::changed, this, &SessionViewState::changed);
    // "Connection details" is the screen's own dialog.
    sheets_.add(SessionSheets::kDiagnostics,
                [screen = QPointer<SessionViewState>(this)]() { return openDiagnostics(screen); });
    // One ticker runs for the whole life of the screen; tick() decides each second whether there
    // is anything to refresh. Its callback captures a raw this, so screenGoing() has to cancel it.
    ticker_ = clock_.repeating(1000, [this]() { tick(); });
    if (auto* app = QCoreApplication::instance())
        quitListener_ =
            connect(app, &QCoreApplication::aboutToQuit, this, [this]() { quitting(); });
}

// The signals and cancellations of screenGoing() need a whole object, so they come first.
// Coroutines may still be waiting after this; they hold a token from life_ to find out that the
// screen has ended.
SessionViewState::~SessionViewState() {
    screenGoing();
    life_.end();
}

void SessionViewState::setSession(RemoteSession* session) {
    if (session_ == session || gone_)
        return;
    QObject::disconnect(listener_);
    QObject::disconnect(streamListener_);
    session_ = session;
    // The memory belongs to the previous session. Clearing the flag makes follow() take the first
    // reading of the new one as its baseline instead of reporting the difference between two
    // sessions as a display switch or a lost connection.
    remembered_ = false;
    if (session_) {
        listener_ = connect(session_, &RemoteSession::changed, this, [this]() { follow(); });
        // A stream attached to or taken from the renderer moves a viewer onto or off the stage.
        if (RTCVideoRenderer* renderer = session_->renderer())
            streamListener_ = connect(renderer, &RTCVideoRenderer::srcObjectChanged, this,
                                      [this]() { follow(); });
    }
    follow();
}

void SessionViewState::setArabic(bool arabic) {
    if (arabic_ == arabic)
        return;
    arabic_ = arabic;
    emit changed();
}

void SessionViewState::setKey(int key) {
    if (key_ == key)
        return;
    key_ = key;
    emit changed();
}

void SessionViewState::setWindow(QWindow* window) {
    if (window_ == window || gone_)
        return;
    for (const auto& c : lifecycle_)
        QObject::disconnect(c);
    lifecycle_.clear();
    window_ = window;
    // Having left the old window says nothing about the new one; a flag kept from before would
    // make the new window's first activation count as a return and trigger resumed().
    windowLeft_ = false;
    if (window_) {
        lifecycle_ << connect(window_, &QWindow::visibilityChanged, this,
                              [this](QWindow::Visibility v) { windowVisibility(v); });
        lifecycle_ << connect(window_, &QWindow::activeChanged, this,
                              [this]() { windowActive(window_ && window_->isActive()); });
        // The phone layout follows the window's size.
        lifecycle_ << connect(window_, &QWindow::widthChanged, this, [this]() { emit changed(); });
        lifecycle_ << connect(window_, &QWindow::heightChanged, this, [this]() { emit changed(); });
    }
    emit changed();
}

// Replaces all inputs, appFullscreen included, and emits changed() without comparing, unlike the
// setters for single values.
void SessionViewState::setInputs(Inputs inputs) {
    inputs_ = std::move(inputs);
    emit changed();
}

void SessionViewState::setAppFullscreen(bool on) {
    if (inputs_.appFullscreen == on)
        return;
    inputs_.appFullscreen = on;
    emit changed();
}

void SessionViewState::setKeyboardOpen(bool open) {
    if (keyboardOpen_ == open)
        return;
    keyboardOpen_ = open;
    emit changed();
}

void SessionViewState::setHoldStripOpen(bool open) {
    if (holdStripOpen_ == open)
        return;
    holdStripOpen_ = open;
    emit changed();
}

void SessionViewState::setTouchSeen(bool seen) {
    if (touchSeen_ == seen)
        return;
    touchSeen_ = seen;
    emit changed();
}

bool SessionViewState::phone() const {
    if (!window_)
        return false;
    return phoneLayout(QSizeF(window_->width(), window_->height()), touchSeen_);
}

void SessionViewState::follow() {
    if (gone_)
        return;
    snapshot_ = session_ ? SessionSnapshot::of(*session_) : SessionSnapshot{};
    region_ = session_ ? screenRegion(snapshot_) : ScreenRegion::Frame;
    // The check for a session matters here: a default snapshot is neither host nor terminal, so
    // screenBody() would answer ViewerWaiting for a screen that has no session at all.
    body_ = session_ ? screenBody(snapshot_) : ScreenBody::None;
    if (session_ && !remembered_) {
        memory_ = ConnectionMemory::first(snapshot_);
        remembered_ = true;
    } else if (session_) {
        apply(watchConnection(memory_, snapshot_, keyboardOpen_, holdStripOpen_));
    }
    emit changed();
}

void SessionViewState::apply(const ConnectionStep& step) {
    // Stored before any signal goes out: a slot that leads back into follow() then compares with
    // the new memory and does not repeat this step.
    memory_ = step.next;
    if (step.forgetViews)
        emit forgetViews();
    else if (step.rememberDisplay)
        emit rememberView(*step.rememberDisplay);
    if (step.resetStage) {
        emit touchFocusChanged();
        // Counters rather than flags, so two resets in a row are still two distinct values.
        // follow() emits changed() after this method, which is when readers learn of them.
        ++keyboardReset_;
        ++stageEpoch_;
    }
    if (step.releaseInput)
        emit releaseInputRequested();
    else if (step.clearInputState)
        emit clearInputStateRequested();
    // Written directly instead of through the setters, since follow() emits a single changed() for
    // the whole step.
    if (step.closeKeyboard)
        keyboardOpen_ = false;
    if (step.closeHoldStrip)
        holdStripOpen_ = false;
    // Comes after rememberView so that the view being left is saved before another takes its
    // place. A display number of -1 means that none is selected.
    if (step.restoreView)
        emit restoreView(step.restoreDisplay.value_or(-1));
}

void SessionViewState::tick() {
    if (!gone_ && session_ && tickerRebuilds(snapshot_))
        emit changed();
}

// Coming back takes a window that is both shown and active, and the two signals can arrive in
// either order. This handler and windowActive() each check the other condition, so the later
// signal calls resumed(); that clears windowLeft_, which keeps the pair from resuming twice.
void SessionViewState::windowVisibility(QWindow::Visibility visibility) {
    if (gone_)
        return;
    if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) {
        windowLeft_ = true;
        away();
    } else if (windowLeft_ && window_ && window_->isActive()) {
        resumed();
    }
}

void SessionViewState::windowActive(bool active) {
    if (gone_)
        return;
    if (!active) {
        // Set even when away() is not called, so merely switching to another window and back also
        // leads to resumed().
        windowLeft_ = true;
        // Keys the host holds for the viewer stay down while the user is elsewhere unless they
        // are let go of here; plain input is released by the window system itself.
        if (session_ && session_->hasHostModifierHolds())
            away();
    } else if (windowLeft_ && window_ && window_->isVisible() &&
               window_->visibility() != QWindow::Minimized) {
        resumed();
    }
}

// Lets go of everything the user was holding: the host is asked to release input, stage and
// keyboard state are reset, and both strips close. Unlike apply(), it has no caller that emits
// changed() afterwards, so it does so itself.
void SessionViewState::away() {
    if (gone_)
        return;
    emit touchFocusChanged();
    ++keyboardReset_;
    emit releaseInputRequested();
    ++stageEpoch_;
    keyboardOpen_ = false;
    holdStripOpen_ = false;
    emit changed();
}

void SessionViewState::resumed() {
    // Cleared ahead of the early return, so a return to a terminal session is used up too and not
    // tried again at the next activation.
    windowLeft_ = false;
    if (gone_ || !session_ || session_->terminal())
        return;
    // The refresh runs on after this method returns and the session can be destroyed before it
    // does, hence a QPointer and not a plain one.
    QPointer<RemoteSession> session = session_;
    session->retryNow();
    act([session]() -> QCoro::Task<> {
        if (!session)
            co_return;
        QCoro::Task<> refreshing = session->refreshSessionCapabilities();
        co_await std::move(refreshing);
    });
}

// Only a viewer's session is told about the closing application; a host returns early.
void SessionViewState::quitting() {
    if (gone_ || !session_ || session_->isHost())
        return;
    session_->pageClosing();
}

void SessionViewState::screenGoing() {
    if (gone_)
        return;
    ticker_.cancel();
    toolbar_.stop();
    for (const auto& c : lifecycle_)
        QObject::disconnect(c);
    lifecycle_.clear();
    QObject::disconnect(quitListener_);
    QObject::disconnect(listener_);
    QObject::disconnect(streamListener_);
    // Emitted while gone_ is still false and after the session's listeners were cut, so a change
    // of the session caused by the release no longer reaches follow().
    emit releaseInputRequested();
    ++keyboardReset_;
    // Set before the picker and notices are dismissed: anything their closing sets off finds the
    // screen gone, and notice() shows nothing more.
    gone_ = true;
    picker_.dismiss();
    notices_.dismiss();
}

// Trimming serves only the test for a blank name; a name with other characters is returned as the
// peer gave it.
QString SessionViewState::title() const {
    if (session_ && !session_->peerName().trimmed().isEmpty())
        return session_->peerName();
    return l10nFor(arabic_).sessionSupportSession();
}

QString SessionViewState::statusLine() const {
    if (!session_)
        return {};
    return localizedState(session_->status(), arabic_);
}

// An invalid date means that no time is running, the same convention
// SessionElapsedText::setSince() uses to stop its timer.
QDateTime SessionViewState::connectedSince() const {
    if (!session_ || session_->terminal() || !session_->connectedAt())
        return {};
    return *session_->connectedAt();
}

bool SessionViewState::terminal() const {
    return session_ && session_->terminal();
}

bool SessionViewState::showEndButton() const {
    return session_ && !session_->consentPending();
}

QString SessionViewState::endLabel() const {
    const auto& t = l10nFor(arabic_);
    return terminal() ? t.close() : t.endSession();
}

// The returned task is dropped on purpose: a QCoro coroutine starts at once and continues without
// its task object. Nobody awaits it, so errors have to be handled inside runAct().
void SessionViewState::act(std::function<QCoro::Task<>()> action) {
    runAct(std::move(action));
}

// The action is taken by value so that it lives in the coroutine frame. A lambda coroutine reads
// its captures from the lambda object, which must therefore exist until the awaited task has
// finished.
QCoro::Task<> SessionViewState::runAct(std::function<QCoro::Task<>()> action) {
    auto token = life_.token();
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // The token is tested before notice() and arabic_ are used, because the screen may have ended
    // during the wait; the failure is then dropped.
    if (failure && token)
        notice(errorText(failure, arabic_));
}

void SessionViewState::notice(const QString& text) {
    if (!text.isEmpty() && !gone_)
        notices_.show(text);
}

namespace {
SessionViewState::ClipboardWriter& clipboardWriter() {
    // One writer shared by all screens in the process. While it is empty, copyText() falls back to
    // writeClipboardText().
    static SessionViewState::ClipboardWriter writer;
    return writer;
}
}  // namespace

void SessionViewState::setClipboardWriter(ClipboardWriter writer) {
    clipboardWriter() = std::move(writer);
}

void SessionViewState::copyText(const QString& text, const QString& copiedNotice) {
    const QPointer<SessionViewState> self(this);
    act([self, text, copiedNotice]() -> QCoro::Task<> {
        if (!self || text.isEmpty())
            co_return;
        const bool written = clipboardWriter() ? clipboardWriter()(text) : writeClipboardText(text);
        // The sentence is already in the person's language: errorText shows it as it is.
        if (!written)
            throw Refusal(l10nFor(self->arabic()).copyFailed());
        self->notice(copiedNotice);
    });
}

// A milder form of away(): the keyboard and the hold strip stay open and keyboardReset_ keeps its
// value.
void SessionViewState::pauseStage() {
    if (gone_)
        return;
    emit touchFocusChanged();
    emit releaseInputRequested();
    ++stageEpoch_;
    emit changed();
}

// Closes one layer per call, the menus before the side panel and stage pan, which go together.
// True means something was dismissed; with two layers open, two calls return true and the third
// returns false.
bool SessionViewState::dismissControls() {
    if (gone_)
        return false;
    if (toolbar_.moreOpen()) {
        toolbar_.setMoreOpen(false);
        return true;
    }
    if (toolbar_.keyboardMenuOpen()) {
        toolbar_.setKeyboardMenuOpen(false);
        return true;
    }
    if (sidePanelOpen_ || stagePan_) {
        sidePanelOpen_ = false;
        if (stagePan_)
            emit stagePanOffRequested();
        emit changed();
        return true;
    }
    return false;
}

// One button with two stages: on a running session it ends the session, on a terminal one it runs
// onClose. ending_ blocks a second press while the first is still waiting.
QCoro::Task<> SessionViewState::endOrClose() {
    auto token = life_.token();
    if (ending_ || closed_ || !session_ || gone_)
        co_return;
    ending_ = true;
    emit changed();
    QPointer<RemoteSession> session = session_;
    std::exception_ptr failure;
    try {
        if (session->terminal()) {
            if (inputs_.onClose) {
                // A copy, since setInputs() can replace inputs_ while the close step is being
                // awaited, and the running callback must keep its captures.
                auto close = inputs_.onClose;
                QCoro::Task<> closing = close();
                co_await std::move(closing);
                // Only a close that happened ends the screen's part: the shell disposes the
                // session when it takes it away, and a second press then has nothing left to
                // close, even where the close step finished before the screen was removed. A
                // "Go back" to one of its questions leaves the session held, and Close closes.
                closed_ = !session || session->disposed();
            }
        } else {
            QCoro::Task<> ending = session->end();
            co_await std::move(ending);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!token)
        co_return;
    // Cleared after success and failure alike, so that the button can be pressed again.
    ending_ = false;
    // A failed end would otherwise leave the user pressing a button that does nothing.
    if (failure)
        notice(errorText(failure, arabic_));
    emit changed();
}

}  // namespace kelvo::app
