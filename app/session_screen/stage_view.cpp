#include "app/session_screen/stage_view.h"

#include <cmath>

#include "app/core/l10n/l10n.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session_screen/session_viewport.h"
#include "app/session_screen/stage_input.h"

namespace kelvo::app {

QString connectionWord(std::optional<ConnectionQuality> quality, bool arabic) {
    const auto& t = l10nFor(arabic);
    switch (quality.value_or(ConnectionQuality::good)) {
        case ConnectionQuality::fair:
            return t.stageConnectionFair();
        case ConnectionQuality::poor:
            return t.stageConnectionPoor();
        case ConnectionQuality::good:
            break;
    }
    return t.stageConnectionGood();
}

QString connectionTooltip(std::optional<ConnectionQuality> quality,
                          std::optional<double> roundTripMs, bool arabic) {
    const auto& t = l10nFor(arabic);
    const QString word = connectionWord(quality, arabic);
    if (!roundTripMs)
        return t.stageConnectionTooltip(word);
    return t.stageConnectionTooltipRoundTrip(word, qint64(std::llround(*roundTripMs)));
}

QColor connectionDotColour(bool connected, std::optional<ConnectionQuality> quality) {
    static const QColor kGreen(0x4F, 0xD6, 0x9C), kAmber(0xFF, 0xC8, 0x57),
        kOrange(0xFF, 0x8A, 0x65);
    if (!connected)
        return kAmber;
    switch (quality.value_or(ConnectionQuality::good)) {
        case ConnectionQuality::fair:
            return kAmber;
        case ConnectionQuality::poor:
            return kOrange;
        case ConnectionQuality::good:
            break;
    }
    return kGreen;
}

ControlElement controlButton(const ControlElementInputs& in, bool arabic) {
    const auto& t = l10nFor(arabic);
    // White at 18 %: the view-only pill and the request while it cannot be pressed.
    static const QColor kTranslucent(255, 255, 255, 46);
    ControlElement e;
    if (in.peerViewOnly) {
        e.form = ControlElement::Form::ViewOnly;
        e.text = t.stageViewOnly();
        e.background = kTranslucent;
        if (!in.terminal)
            e.since = in.connectedAt;
        return e;
    }
    if (in.control) {
        e.form = ControlElement::Form::Control;
        e.text = in.canSendInput ? t.stageYouHaveControl() : t.stageControlPaused();
        e.background = in.canSendInput ? QColor(0x0A, 0x7A, 0x4B) : QColor(0x0E, 0x1A, 0x2B);
        return e;
    }
    e.form = ControlElement::Form::Request;
    e.text = in.controlRequestPending ? t.stageWaitingForApproval() : t.stageRequestControl();
    e.enabled = in.ready && in.desktopAvailable != false && !in.controlRequestPending;
    // A pressable request takes the theme's filled-button colour; the view picks it.
    e.background = e.enabled ? QColor() : kTranslucent;
    return e;
}

QString controlFormName(ControlElement::Form form) {
    switch (form) {
        case ControlElement::Form::ViewOnly:
            return QStringLiteral("viewOnly");
        case ControlElement::Form::Control:
            return QStringLiteral("control");
        case ControlElement::Form::Request:
            break;
    }
    return QStringLiteral("request");
}

// --- StageViewMemory ---

void StageViewMemory::setDefaults(std::optional<bool> fillPortrait,
                                  std::optional<bool> fillLandscape) {
    fillPortrait_ = fillPortrait;
    fillLandscape_ = fillLandscape;
}

bool StageViewMemory::orientationFill(bool landscape, bool phone) const {
    return landscape ? fillLandscape_.value_or(phone) : fillPortrait_.value_or(false);
}

bool StageViewMemory::fill(std::optional<int> display, bool landscape, bool phone) const {
    if (display) {
        const auto it = fills_.constFind(key(*display, landscape));
        if (it != fills_.constEnd())
            return *it;
    }
    return orientationFill(landscape, phone);
}

void StageViewMemory::chooseFill(std::optional<int> display, bool landscape, bool fill) {
    if (display)
        fills_.insert(key(*display, landscape), fill);
    (landscape ? fillLandscape_ : fillPortrait_) = fill;
}

void StageViewMemory::remember(std::optional<int> display, std::optional<bool> landscape,
                               const StageView& view, bool phone) {
    if (!display || !landscape)
        return;
    const qint64 k = key(*display, *landscape);
    views_.insert(k, view);
    if (!fills_.contains(k))
        fills_.insert(k, orientationFill(*landscape, phone));
}

StageView StageViewMemory::restore(std::optional<int> display,
                                   std::optional<bool> landscape) const {
    return views_.value(key(display.value_or(-1), landscape.value_or(false)), StageView{});
}

void StageViewMemory::forget() {
    fills_.clear();
    views_.clear();
}

// --- StageViewState ---

StageViewState::StageViewState(QObject* parent) : StageViewState(Clock::system(), parent) {}

StageViewState::StageViewState(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

StageViewState::~StageViewState() {
    for (const auto& link : screenLinks_)
        QObject::disconnect(link);
    for (const auto& link : inputLinks_)
        QObject::disconnect(link);
}

void StageViewState::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    for (const auto& link : screenLinks_)
        QObject::disconnect(link);
    screenLinks_.clear();
    screen_ = screen;
    if (screen_) {
        const auto display = [](int d) { return d >= 0 ? std::optional<int>(d) : std::nullopt; };
        screenLinks_ = {
            connect(screen_, &SessionViewState::changed, this,
                    [this]() {
                        readDefaults();
                        applyView();
                        emit changed();
                    }),
            connect(screen_, &SessionViewState::forgetViews, this, [this]() { forgetViews(); }),
            connect(screen_, &SessionViewState::rememberView, this,
                    [this, display](int d) { rememberView(display(d)); }),
            connect(screen_, &SessionViewState::restoreView, this,
                    [this, display](int d) { restoreView(display(d)); }),
            connect(screen_, &SessionViewState::releaseInputRequested, this,
                    [this]() {
                        if (input_)
                            input_->releaseInput();
                    }),
            connect(screen_, &SessionViewState::clearInputStateRequested, this,
                    [this]() {
                        if (input_)
                            input_->clearInputState();
                    }),
            connect(screen_, &SessionViewState::stagePanOffRequested, this,
                    [this]() {
                        if (!stagePan_)
                            return;
                        stagePan_ = false;
                        applyView();
                        emit changed();
                    }),
        };
    }
    readDefaults();
    applyView();
    emit changed();
}

void StageViewState::setInput(StageInput* input) {
    if (input_ == input)
        return;
    for (const auto& link : inputLinks_)
        QObject::disconnect(link);
    inputLinks_.clear();
    input_ = input;
    if (input_)
        inputLinks_ = {
            connect(input_, &StageInput::viewChanged, this, [this]() { takeInputView(); }),
            connect(input_, &QQuickItem::widthChanged, this, &StageViewState::stageRectChanged),
            connect(input_, &QQuickItem::heightChanged, this, &StageViewState::stageRectChanged),
        };
    applyView();
    emit changed();
}

void StageViewState::setAreaSize(QSizeF size) {
    if (area_ == size)
        return;
    area_ = size;
    if (!area_.isEmpty()) {
        // Turning the window keeps each orientation's view of the display.
        const bool now = landscape();
        if (lastLandscape_ && *lastLandscape_ != now) {
            memory_.remember(display(), lastLandscape_, view_, phone_);
            view_ = memory_.restore(display(), now);
        }
        lastLandscape_ = now;
    }
    applyView();
    emit changed();
}

void StageViewState::setPhone(bool phone) {
    if (phone_ == phone)
        return;
    phone_ = phone;
    applyView();
    emit changed();
}

RemoteSession* StageViewState::session() const {
    return screen_ ? screen_->session() : nullptr;
}

std::optional<int> StageViewState::display() const {
    RemoteSession* s = session();
    return s && s->displays() ? s->displays()->selectedDisplay() : std::nullopt;
}

void StageViewState::readDefaults() {
    // The stored defaults are taken once, when the shell has given them; after that only this
    // screen changes its copies.
    if (defaultsRead_ || !screen_)
        return;
    const SessionViewState::Inputs& in = screen_->inputs();
    memory_.setDefaults(in.fillPortrait, in.fillLandscape);
    defaultsRead_ = bool(in.setSessionFit);
}

bool StageViewState::fill() const {
    return memory_.fill(display(), landscape(), phone_);
}

double StageViewState::bandHeight() const {
    // 70 while the toolbar is shown or pinned, 48 while only its handle is.
    return stage_rules::bandHeight(area_.height(), !screen_ || screen_->toolbar()->tall());
}

double StageViewState::screenTop() const {
    return stage_rules::screenTop(phone_, bandHeight(), 0);
}

bool StageViewState::desktopShown() const {
    RemoteSession* s = session();
    return !s || !s->controlPart() || s->controlPart()->desktopAvailable() != false;
}

QString StageViewState::peerLabel() const {
    RemoteSession* s = session();
    if (s && !s->peerName().trimmed().isEmpty())
        return s->peerName();
    return l10nFor(screen_ && screen_->arabic()).stageRemoteDevice();
}

QString StageViewState::connectionWordNow() const {
    RemoteSession* s = session();
    return connectionWord(s ? s->connectionQuality() : std::nullopt, screen_ && screen_->arabic());
}

QColor StageViewState::connectionDot() const {
    RemoteSession* s = session();
    return connectionDotColour(s && s->connected(), s ? s->connectionQuality() : std::nullopt);
}

QString StageViewState::connectionTooltipNow() const {
    RemoteSession* s = session();
    return connectionTooltip(s ? s->connectionQuality() : std::nullopt,
                             s ? s->roundTripMs() : std::nullopt, screen_ && screen_->arabic());
}

ControlElement StageViewState::control() const {
    ControlElementInputs in;
    if (RemoteSession* s = session()) {
        in.peerViewOnly = s->peerViewOnly();
        in.control = s->control();
        in.canSendInput = s->input() && s->input()->canSendInput();
        in.controlRequestPending = s->controlRequestPending();
        in.ready = s->ready();
        if (s->controlPart())
            in.desktopAvailable = s->controlPart()->desktopAvailable();
        in.terminal = s->terminal();
        in.connectedAt = s->connectedAt();
    }
    return controlButton(in, screen_ && screen_->arabic());
}

bool StageViewState::controlPending() const {
    RemoteSession* s = session();
    return s && s->controlRequestPending();
}

QString StageViewState::endLabel() const {
    return l10nFor(screen_ && screen_->arabic()).endSession();
}

QString StageViewState::screenLabel() const {
    return l10nFor(screen_ && screen_->arabic()).stageRemoteScreen();
}

QRectF StageViewState::stageRect() const {
    return input_ ? input_->project().stage() : QRectF();
}

QString StageViewState::elapsedText() const {
    const auto since = control().since;
    return since ? formatElapsed(since->msecsTo(clock_.now())) : QString();
}

void StageViewState::pause() {
    if (input_)
        input_->releaseInput();
}

void StageViewState::setFill(bool fill) {
    readDefaults();
    // Leaving stage pan releases the held input already (the input item does it as its mode
    // switches); otherwise the stage is paused here.
    if (!stagePan_)
        pause();
    const bool inLandscape = landscape();
    memory_.chooseFill(display(), inLandscape, fill);
    view_.zoom = 1;
    view_.panCenter = QPointF(0.5, 0.5);
    stagePan_ = false;
    applyView();
    emit changed();
    if (!screen_ || !screen_->inputs().setSessionFit)
        return;
    auto store = screen_->inputs().setSessionFit;
    // The choice stays in effect for this screen even when storing it fails.
    screen_->act([store, inLandscape, fill]() -> QCoro::Task<> {
        store(inLandscape, fill);
        co_return;
    });
}

void StageViewState::setZoom(double zoom) {
    view_.zoom = zoom;
    if (zoom == 1)
        view_.panCenter = QPointF(0.5, 0.5);
    applyView();
    emit changed();
}

void StageViewState::toggleStagePan() {
    // The input item releases whatever is held when its pan mode switches.
    stagePan_ = !stagePan_;
    applyView();
    emit changed();
}

void StageViewState::requestControl() {
    RemoteSession* s = session();
    if (!s || !s->controlPart() || !control().enabled)
        return;
    s->controlPart()->requestControl();
}

void StageViewState::rememberView(std::optional<int> display) {
    memory_.remember(display, lastLandscape_, view_, phone_);
}

void StageViewState::restoreView(std::optional<int> display) {
    view_ = memory_.restore(display, lastLandscape_);
    applyView();
    emit changed();
}

void StageViewState::forgetViews() {
    memory_.forget();
    applyView();
    emit changed();
}

void StageViewState::applyView() {
    if (!input_ || applying_)
        return;
    applying_ = true;
    input_->setPhone(phone_);
    input_->setFill(fill());
    input_->setZoom(view_.zoom);
    input_->setPanCenter(view_.panCenter);
    input_->setStagePan(stagePan_);
    if (screen_)
        screen_->setStagePanShown(stagePan_);
    applying_ = false;
    emit stageRectChanged();
}

void StageViewState::takeInputView() {
    if (applying_ || !input_)
        return;
    // Pinching and stage pan move the view in the input item; the memory keeps what it shows.
    const StageView now{input_->zoom(), input_->panCenter(), view_.cursor};
    // The aspect or the fill may have moved the picture without changing the view.
    emit stageRectChanged();
    if (now == view_)
        return;
    view_ = now;
    emit changed();
}

}  // namespace kelvo::app
