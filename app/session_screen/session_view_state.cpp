#include "app/session_screen/session_view_state.h"

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/remote_session.h"

namespace kelvo::app {

QString formatElapsed(qint64 milliseconds) {
    const qint64 total = milliseconds > 0 ? milliseconds / 1000 : 0;
    const qint64 h = total / 3600, m = (total % 3600) / 60, s = total % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(two(m), two(s));
    return two(m) + QLatin1Char(':') + two(s);
}

SessionViewState::SessionViewState(QObject* parent) : SessionViewState(Clock::system(), parent) {}

SessionViewState::SessionViewState(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {}

SessionViewState::~SessionViewState() {
    life_.end();
    QObject::disconnect(listener_);
    QObject::disconnect(streamListener_);
}

void SessionViewState::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    QObject::disconnect(listener_);
    QObject::disconnect(streamListener_);
    session_ = session;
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

void SessionViewState::follow() {
    snapshot_ = session_ ? SessionSnapshot::of(*session_) : SessionSnapshot{};
    region_ = session_ ? screenRegion(snapshot_) : ScreenRegion::Frame;
    body_ = session_ ? screenBody(snapshot_) : ScreenBody::None;
    // The ticker runs only while there is a start time to count from.
    const bool counting = session_ && !session_->terminal() && session_->connectedAt();
    if (counting && !ticker_.isActive())
        ticker_ = clock_.repeating(1000, [this]() { tick(); });
    else if (!counting)
        ticker_.cancel();
    emit changed();
}

void SessionViewState::tick() {
    emit changed();
}

QString SessionViewState::title() const {
    if (session_ && !session_->peerName().trimmed().isEmpty())
        return session_->peerName();
    return l10nFor(arabic_).sessionSupportSession();
}

QString SessionViewState::statusLine() const {
    if (!session_)
        return {};
    const QString label = localizedState(session_->status(), arabic_);
    const auto& since = session_->connectedAt();
    if (session_->terminal() || !since)
        return label;
    return label + QStringLiteral(" · ") + formatElapsed(since->msecsTo(clock_.now()));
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

void SessionViewState::act(std::function<QCoro::Task<>()> action) {
    runAct(std::move(action));
}

QCoro::Task<> SessionViewState::runAct(std::function<QCoro::Task<>()> action) {
    auto token = life_.token();
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && token)
        notice(errorText(failure, arabic_));
}

void SessionViewState::notice(const QString& text) {
    if (!text.isEmpty())
        notices_.show(text);
}

bool SessionViewState::dismissControls() {
    return false;
}

QCoro::Task<> SessionViewState::endOrClose() {
    auto token = life_.token();
    if (ending_ || !session_)
        co_return;
    ending_ = true;
    emit changed();
    QPointer<RemoteSession> session = session_;
    // A failing step leaves the session as it is; the session's own error line tells the user.
    try {
        if (session->terminal()) {
            if (inputs_.onClose) {
                auto close = inputs_.onClose;
                co_await close();
            }
        } else {
            co_await session->end();
        }
    } catch (...) {
    }
    if (token) {
        ending_ = false;
        emit changed();
    }
}

}  // namespace kelvo::app
