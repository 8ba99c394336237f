/*
 * Joins the tool catalogue to the running session: it gathers the facts from the screen, stage,
 * stage input and session, binds each row to the step it runs, and publishes the rows as maps for
 * the toolbar. Change signals from the screen, the stage and its input lead to refresh, which
 * rebuilds the lists. A chosen tool comes in through a bound action or through run, and many steps
 * pause the stage or release its input before they open something. Those flows are coroutines;
 * where they go on after a wait, they check the life token and their weak pointers again, because
 * the screen or the session may have gone meanwhile.
 */
#include "app/session_screen/viewer_tools_state.h"

#include "app/core/l10n/l10n.h"
#include "app/core/native/native_helpers.h"
#include "app/session/remote_session.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_screen/stage_input.h"
#include "app/session_screen/stage_view.h"
#include "app/session_screen/viewer_toolbar.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/json.h"

namespace kelvo::app {

ViewerTools::ViewerTools(QObject* parent) : QObject(parent) {}

ViewerTools::~ViewerTools() {
    // Ends the tokens the coroutines hold, so a dialog answered after this point finds its token
    // false and stops before it touches a member.
    life_.end();
}

void ViewerTools::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    // The links to the former screen are cut first, so its later changes no longer rebuild these
    // lists.
    for (const auto& link : links_)
        QObject::disconnect(link);
    links_.clear();
    screen_ = screen;
    if (screen_) {
        // The stored touch mode is read once, when the screen is set. From then on trackpad_ is
        // the mode in force, and chooseTouchMode changes it before it stores the choice.
        trackpad_ = screen_->inputs().touchpadMode;
        links_ << connect(screen_, &SessionViewState::changed, this, &ViewerTools::refresh);
    }
    // Needed for a null screen too: bind then attaches no action, so the published tools all turn
    // disabled.
    refresh();
}

void ViewerTools::setStage(StageViewState* stage) {
    if (stage_ == stage)
        return;
    stage_ = stage;
    if (stage_)
        connect(stage_, &StageViewState::changed, this, &ViewerTools::refresh);
    refresh();
}

void ViewerTools::setInput(StageInput* input) {
    if (input_ == input)
        return;
    input_ = input;
    if (input_)
        connect(input_, &StageInput::modeChanged, this, &ViewerTools::refresh);
    refresh();
}

void ViewerTools::setWindowWidth(double width) {
    if (windowWidth_ == width)
        return;
    windowWidth_ = width;
    // The lists do not depend on the width. The call is made for the changed signal at its end,
    // since compact is worked out from the width whenever it is read.
    refresh();
}

void ViewerTools::setWindowHeight(double height) {
    if (windowHeight_ == height)
        return;
    windowHeight_ = height;
    refresh();
}

// Asked of the screen each time and not kept here, so a missing screen and a screen without a
// session look alike to the callers.
RemoteSession* ViewerTools::session() const {
    return screen_ ? screen_->session() : nullptr;
}

// Reads everything afresh in one go, so rows decided from one result agree with each other.
// Without a session or screen the defaults come back: not ready, no input, zoom 1, no displays.
ToolFacts ViewerTools::facts() const {
    ToolFacts f;
    RemoteSession* s = session();
    if (!s || !screen_)
        return f;
    f.ready = s->ready();
    f.canSendInput = s->input() && s->input()->canSendInput();
    f.phone = screen_->phone();
    f.touchSeen = screen_->touchSeen();
    // Without a displays object the name list stays empty and the count 0, so the catalogue has
    // neither display row.
    if (const SessionDisplays* d = s->displays()) {
        f.displayNames = d->displayNames();
        f.availableDisplayCount = d->availableDisplayCount();
        f.displayRequestPending = d->displayRequestPending();
        f.displaySwitchPending = d->displaySwitchPending();
        f.selectedDisplay = d->selectedDisplay();
    }
    f.unattended = s->unattended();
    f.control = s->control();
    f.sidePanelOpen = screen_->sidePanelOpen();
    f.unreadChat = s->unreadChat();
    // Entries may be null and are skipped. The catalogue adds this count to the unread chat for
    // the panel's badge: 2 messages and 1 offered file show 3.
    for (const auto& t : s->transfers())
        if (t && t->incoming && t->state == transfer_state::kOffered)
            ++f.offeredIncoming;
    f.hasReceivedClipboardItem = s->hasReceivedClipboardItem();
    f.quality = s->quality();
    f.effectiveQuality = s->effectiveQuality();
    // Without a stage the view counts as unfilled at zoom 1, so the fit button offers to fill and
    // there is no pan tool.
    if (stage_) {
        f.zoom = stage_->zoom();
        f.fill = stage_->fill();
        f.stagePan = stage_->stagePan();
    }
    f.trackpad = trackpad_;
    f.drawing = input_ && input_->drawing();
    f.peerPlatform = s->input() ? s->input()->peerPlatform() : QString();
    f.annotations = int(s->annotationList().size());
    f.canBrowseFolders = s->canBrowseFolders();
    f.callPhase = s->callPhaseText();
    f.canCall = s->canCall();
    f.micMuted = s->micMuted();
    f.sharedAudioMuted = s->sharedAudioMuted();
    f.appFullscreen = screen_->appFullscreen();
    return f;
}

// Writes the name of the sheet a step opens and returns true; for a step without a sheet it
// returns false and leaves the name untouched. Both bind and openKeyboard ask here, so the sheet
// checked for and the sheet opened follow the same rule.
bool ViewerTools::sheetFor(ToolStep step, QString* name) const {
    switch (step) {
        case ToolStep::OpenKeyboard:
            // Outside the phone layout the keyboard means the palette. On a phone it is the
            // composer while the session's input can send text, else the phone keyboard. The
            // answer can change during a session, so it is worked out at each use.
            if (!screen_ || !screen_->phone())
                *name = SessionSheets::kKeyboardPalette;
            else if (session() && session()->input() && session()->input()->canSendText())
                *name = SessionSheets::kComposer;
            else
                *name = SessionSheets::kPhoneKeyboard;
            return true;
        case ToolStep::OpenClipboard:
            *name = SessionSheets::kClipboard;
            return true;
        case ToolStep::OpenSendKeys:
            *name = SessionSheets::kSendKeys;
            return true;
        case ToolStep::BrowseFolder:
            *name = SessionSheets::kFolderBrowser;
            return true;
        case ToolStep::OpenReport:
            *name = SessionSheets::kReport;
            return true;
        case ToolStep::ShowDiagnostics:
            *name = SessionSheets::kDiagnostics;
            return true;
        default:
            return false;
    }
}

// Copies the row's looks and attaches an action only if the tool can run. toolMap reads a missing
// action as disabled, so a row enabled by the facts still shows disabled when there is no screen
// or its sheet is not registered.
SessionMenuAction ViewerTools::bind(const ToolRow& row) {
    SessionMenuAction a;
    a.icon = row.icon;
    a.label = row.label;
    a.badge = row.badge;
    a.selected = row.selected;
    a.shortcut = row.shortcut;
    if (!row.enabled || !screen_)
        return a;
    QString sheet;
    // A tool whose sheet nobody registered has nothing to open.
    if (sheetFor(row.step, &sheet) && !screen_->sheets()->has(sheet))
        return a;
    // A menu may keep the action and run it after these tools are gone. It therefore holds a weak
    // pointer and a copy of the step, and nothing of the row.
    QPointer<ViewerTools> self(this);
    const ToolStep step = row.step;
    a.action = [self, step]() {
        if (!self || !self->screen_ || self->screen_->gone())
            return;
        ViewerTools& t = *self;
        // Looked up when the action runs, so the step reaches the session the screen has now and
        // not the one it had when the row was bound.
        RemoteSession* s = t.session();
        switch (step) {
            case ToolStep::OpenKeyboard:
                // A QCoro task starts at the call and runs on when its handle is dropped, so the
                // steps that open a sheet or a dialog are not waited for here.
                t.openKeyboard();
                break;
            case ToolStep::Paste:
                t.pasteFromDevice();
                break;
            case ToolStep::RequestDisplays:
                if (s && s->displays())
                    s->displays()->requestDisplays();
                break;
            case ToolStep::ChooseDisplay:
            case ToolStep::ChooseQuality:
            case ToolStep::ChooseZoom:
            case ToolStep::ChooseTouchMode:
                t.choose(step);
                break;
            case ToolStep::TogglePanel:
                t.togglePanel();
                break;
            case ToolStep::OpenClipboard:
                t.openClipboard();
                break;
            case ToolStep::RightClick:
                t.rightClick();
                break;
            case ToolStep::ToggleDrawing:
                t.toggleDrawing();
                break;
            case ToolStep::ClearMarks:
                t.clearMarks();
                break;
            case ToolStep::BrowseFolder:
                t.browseFolder();
                break;
            case ToolStep::OpenSendKeys:
                t.openSendKeys();
                break;
            case ToolStep::ToggleMicrophone:
                if (s)
                    s->setMicMuted(!s->micMuted());
                break;
            case ToolStep::HangUp:
            case ToolStep::StartCall: {
                // The session is held weakly because it may be gone by the time the coroutine
                // runs. Starting and hanging up share this path and differ only in the task they
                // make.
                QPointer<RemoteSession> session = s;
                const bool start = step == ToolStep::StartCall;
                t.screen_->act([session, start]() -> QCoro::Task<> {
                    if (!session)
                        co_return;
                    QCoro::Task<> calling = start ? session->startCall() : session->hangUp();
                    co_await std::move(calling);
                });
                break;
            }
            case ToolStep::ToggleSound:
                t.toggleSound();
                break;
            case ToolStep::ToggleFullScreen:
                t.toggleFullScreen();
                break;
            case ToolStep::ShowDiagnostics:
                t.showDiagnostics();
                break;
            case ToolStep::OpenReport:
                t.openReport();
                break;
            case ToolStep::Fit:
            case ToolStep::Fill:
                // One setter serves both faces of the fit button: Fill passes true, Fit passes
                // false.
                if (t.stage_)
                    t.stage_->setFill(step == ToolStep::Fill);
                break;
            case ToolStep::TogglePan:
                if (t.stage_)
                    t.stage_->toggleStagePan();
                break;
        }
    };
    return a;
}

QList<SessionMenuAction> ViewerTools::viewerTools(bool includeShortcuts) {
    QList<SessionMenuAction> out;
    const bool arabic = screen_ && screen_->arabic();
    // The namespace is spelled out because the member of the same name would otherwise hide the
    // free function.
    for (const ToolRow& r : app::viewerTools(facts(), arabic, includeShortcuts))
        out << bind(r);
    return out;
}

QList<SessionMenuAction> ViewerTools::quickActions() {
    QList<SessionMenuAction> out;
    const bool arabic = screen_ && screen_->arabic();
    for (const ToolRow& r : app::quickActions(facts(), arabic))
        out << bind(r);
    return out;
}

// The enabled flag says whether an action is attached, not what the facts said alone. The action
// itself stays out of the map; the step's name goes along so that run can find the row again.
QVariantMap ViewerTools::toolMap(const SessionMenuAction& action, ToolStep step) const {
    return QVariantMap{{QStringLiteral("step"), toolStepName(step)},
                       {QStringLiteral("icon"), action.icon},
                       {QStringLiteral("label"), action.label},
                       {QStringLiteral("enabled"), bool(action.action)},
                       {QStringLiteral("selected"), action.selected},
                       {QStringLiteral("badge"), action.badge}};
}

bool ViewerTools::compact() const {
    return compactToolbar(windowWidth_);
}

// Builds both lists and both single buttons from one reading of the facts, then replaces the
// published ones together, so a reader does not see a new list beside an old button.
void ViewerTools::refresh() {
    const bool arabic = screen_ && screen_->arabic();
    const ToolFacts f = facts();
    QVariantList inlined;
    for (const ToolRow& r : app::inlineTools(f, arabic))
        inlined << toolMap(bind(r), r.step);
    QVariantList menu;
    for (const ToolRow& r : app::viewerTools(f, arabic, false))
        menu << toolMap(bind(r), r.step);
    const ToolRow fitRow = app::fitTool(f, arabic);
    const QVariantMap fit = toolMap(bind(fitRow), fitRow.step);
    const auto panRow = app::panTool(f, arabic);
    const QVariantMap pan = panRow ? toolMap(bind(*panRow), panRow->step) : QVariantMap{};
    // The maps hold only text, flags and numbers, so they can be compared by value. Zooming from
    // 1.5 to 2 changes a label and sends listsChanged; a change that leaves the rows alike does
    // not, which spares whoever builds buttons from them.
    if (inlined != inline_ || menu != menu_ || fit != fit_ || pan != pan_) {
        inline_ = inlined;
        menu_ = menu;
        fit_ = fit;
        pan_ = pan;
        emit listsChanged();
    }
    // Sent even when the lists are the same, because insets, menu sizes and the unread count are
    // worked out when read and are not part of the comparison above.
    emit changed();
}

// Gates the keyboard as well as the paste: both flows check it again when they start, since input
// may have been withdrawn after the tool was drawn.
bool ViewerTools::canPaste() const {
    RemoteSession* s = session();
    return s && s->input() && s->input()->canSendInput();
}

int ViewerTools::unreadChat() const {
    RemoteSession* s = session();
    return s ? s->unreadChat() : 0;
}

double ViewerTools::startInset() const {
    return toolbarPlacement(stage_ ? stage_->bandHeight() : 0, false).start;
}

double ViewerTools::topInset() const {
    return toolbarPlacement(stage_ ? stage_->bandHeight() : 0, false).top;
}

double ViewerTools::endInset() const {
    // The end inset depends on the side panel alone, so a band height of 0 will do: 348 with the
    // panel open, 8 without.
    return toolbarPlacement(0, screen_ && screen_->sidePanelOpen()).end;
}

double ViewerTools::barHeight() const {
    return toolbarPlacement(stage_ ? stage_->bandHeight() : 0, false).height;
}

double ViewerTools::menuMinWidth() const {
    return phoneMenuStyle(windowHeight_).minWidth;
}

double ViewerTools::menuMaxWidth() const {
    return phoneMenuStyle(windowHeight_).maxWidth;
}

double ViewerTools::menuMaxHeight() const {
    // The insets keep their default of 0, so the limit follows the window height alone: 500 gives
    // 210.
    return phoneMenuStyle(windowHeight_).maxHeight;
}

bool ViewerTools::handleControl() const {
    RemoteSession* s = session();
    // False without a session as well, so the result cannot be read as having control.
    return s && !s->control();
}

bool ViewerTools::handleLink() const {
    RemoteSession* s = session();
    if (!s || !s->connected())
        return false;
    const auto q = s->connectionQuality();
    // A quality not known yet counts as no trouble; only a known value other than good does.
    return q && *q != ConnectionQuality::good;
}

// Rebuilds the rows from the present facts before it looks for the step. A tool that has vanished
// or become disabled since it was drawn therefore does nothing.
void ViewerTools::run(const QString& step) {
    const bool arabic = screen_ && screen_->arabic();
    const ToolFacts f = facts();
    QList<ToolRow> rows = app::quickActions(f, arabic);
    for (const ToolRow& r : rows) {
        if (toolStepName(r.step) != step)
            continue;
        const SessionMenuAction a = bind(r);
        if (a.action)
            a.action();
        // The search ends at the first match even when that row has no action.
        return;
    }
}

void ViewerTools::setMoreOpen(bool open) {
    if (!screen_)
        return;
    // Only going from closed to open pauses the stage. The toolbar ignores a repeated value
    // itself, but by then a second pause would already have happened.
    if (open && !screen_->toolbar()->moreOpen())
        screen_->pauseStage();
    screen_->toolbar()->setMoreOpen(open);
}

void ViewerTools::togglePanel() {
    if (!screen_)
        return;
    // The stage is paused and the keyboard closed whichever way the panel goes, opening or
    // closing.
    screen_->pauseStage();
    screen_->bumpKeyboardReset();
    screen_->setKeyboardOpen(false);
    screen_->setSidePanelOpen(!screen_->sidePanelOpen());
    // Cleared on closing too, so messages that arrived while the panel was open leave no badge
    // behind.
    if (RemoteSession* s = session())
        s->setUnreadChat(0);
}

void ViewerTools::rightClick() {
    if (!screen_ || !input_)
        return;
    emit screen_->touchFocusChanged();
    // The point is settled in order: the stage's cursor in touchpad mode, else the last pointer
    // position if there is one, else the centre of the view, with 0.5, 0.5 standing in when there
    // is no stage.
    QPointF point = stage_ ? stage_->panCenter() : QPointF(0.5, 0.5);
    if (trackpad_ && stage_)
        point = stage_->cursor();
    else if (const auto last = input_->lastPointer())
        point = *last;
    input_->click(point, 1);
}

void ViewerTools::toggleDrawing() {
    if (!input_)
        return;
    // Released before the mode changes, so a press begun as input is not left down once drawing
    // takes over, nor the other way round.
    input_->releaseInput();
    input_->setDrawing(!input_->drawing());
}

void ViewerTools::clearMarks() {
    RemoteSession* s = session();
    if (!s)
        return;
    // The marks go here at once and the other side is told afterwards, so clearing does not wait
    // for an answer.
    s->clearAnnotations();
    s->send(Json{{"type", "annotation.clear"}});
}

void ViewerTools::toggleSound() {
    if (RemoteSession* s = session())
        s->setSharedAudioMuted(!s->sharedAudioMuted());
}

void ViewerTools::openHostHoldStrip() {
    RemoteSession* s = session();
    if (!screen_ || screen_->gone() || !s || !s->canHoldHostModifiers())
        return;
    // The hold strip takes the place of the other keyboard surfaces, so the menu and the keyboard
    // close before it opens. Closing the menu also lets the toolbar's hide start again, unless the
    // pointer or the other menu still holds it.
    screen_->toolbar()->setKeyboardMenuOpen(false);
    emit screen_->touchFocusChanged();
    screen_->setKeyboardOpen(false);
    screen_->setHoldStripOpen(true);
}

void ViewerTools::toggleFullScreen() {
    if (!screen_)
        return;
    QPointer<SessionViewState> screen = screen_;
    // The target is fixed before the wait, so the switch and the callback after it report the same
    // state even if the screen's own reading changes in between.
    const bool on = !screen_->appFullscreen();
    screen_->act([screen, on]() -> QCoro::Task<> {
        QCoro::Task<> switching = setAppFullscreen(on);
        co_await std::move(switching);
        // The shell records the new state, which the screen then reads back.
        if (screen && !screen->gone() && screen->inputs().onFullscreen)
            screen->inputs().onFullscreen(on);
    });
}

void ViewerTools::choose(ToolStep step) {
    switch (step) {
        case ToolStep::ChooseDisplay:
            chooseDisplay();
            break;
        case ToolStep::ChooseQuality:
            chooseQuality();
            break;
        case ToolStep::ChooseZoom:
            chooseZoom();
            break;
        case ToolStep::ChooseTouchMode:
            chooseTouchMode();
            break;
        default:
            break;
    }
}

QCoro::Task<> ViewerTools::chooseDisplay() {
    auto token = life_.token();
    // Both pointers are weak and taken before the dialog, so the answer goes to the session that
    // was asked about, or to nobody if it has gone.
    QPointer<SessionViewState> screen = screen_;
    QPointer<RemoteSession> s = session();
    if (!screen || screen->gone() || !s || !s->displays())
        co_return;
    screen->pauseStage();
    const bool arabic = screen->arabic();
    std::vector<std::pair<int, QString>> options;
    const QStringList names = s->displays()->displayNames();
    // An option's value is its index in the name list, the number switchRemoteDisplay is given, so
    // the options must not be filtered or sorted without keeping that index.
    for (int i = 0; i < names.size(); ++i)
        options.emplace_back(i, displayOptionLabel(names[i], arabic));
    // With no selection reported, -1 matches none of the indexes.
    const int current = s->displays()->selectedDisplay().value_or(-1);
    QCoro::Task<std::optional<int>> asking =
        screen->pickOption(l10nFor(arabic).toolsSwitchDisplay(), std::move(options), current);
    const std::optional<int> chosen = co_await std::move(asking);
    if (!token || !chosen || !screen || screen->gone() || !s)
        co_return;
    // Input is let go while the old display is still the current one, so a held press does not
    // carry over to the new one.
    emit screen->releaseInputRequested();
    s->displays()->switchRemoteDisplay(*chosen);
}

QCoro::Task<> ViewerTools::chooseTouchMode() {
    auto token = life_.token();
    QPointer<SessionViewState> screen = screen_;
    if (!screen || screen->gone())
        co_return;
    screen->pauseStage();
    const bool arabic = screen->arabic();
    const auto& t = l10nFor(arabic);
    // Empty without a session or its input, in which case both hints are the general ones.
    const QString platform = facts().peerPlatform;
    // False is direct touch and true the touchpad, the same sense as trackpad_, so the present
    // mode can be handed over as the current option without translation.
    std::vector<std::pair<bool, QString>> options{{false, t.toolsDirectTouch()},
                                                  {true, t.toolsTouchpad()}};
    std::map<bool, QString> hints{{false, touchHint(platform, false, arabic)},
                                  {true, touchHint(platform, true, arabic)}};
    QCoro::Task<std::optional<bool>> asking = screen->pickOption(
        t.toolsTouchInputMode(), std::move(options), trackpad_, std::move(hints));
    const std::optional<bool> chosen = co_await std::move(asking);
    if (!token || !chosen || !screen || screen->gone())
        co_return;
    // Paused again after the dialog and before trackpad_ changes, so nothing begun under the old
    // mode runs on under the new one.
    screen->pauseStage();
    trackpad_ = *chosen;
    if (input_)
        input_->setDrawing(false);
    // Refreshed before the choice is stored, so the tool's selected state does not wait for the
    // store.
    refresh();
    // Copied out of the screen's inputs, as the coroutine below must not depend on the screen
    // still being there. The setter may be unset, and then the mode lasts only as long as
    // trackpad_ keeps it.
    auto store = screen->inputs().setTouchpadMode;
    const bool on = *chosen;
    screen->act([store, on]() -> QCoro::Task<> {
        if (store)
            store(on);
        co_return;
    });
}

QCoro::Task<> ViewerTools::chooseZoom() {
    auto token = life_.token();
    QPointer<SessionViewState> screen = screen_;
    if (!screen || screen->gone() || !stage_)
        co_return;
    screen->pauseStage();
    const auto& t = l10nFor(screen->arabic());
    std::vector<std::pair<double, QString>> options;
    // 1 is offered as fitting the window; 1.5 becomes "150%", rounded so that no decimals show.
    for (const double z : zoomChoices())
        options.emplace_back(
            z, z == 1 ? t.toolsFitToWindow() : QStringLiteral("%1%").arg(qRound(z * 100)));
    QCoro::Task<std::optional<double>> asking =
        screen->pickOption(t.toolsZoom(), std::move(options), stage_->zoom());
    const std::optional<double> chosen = co_await std::move(asking);
    // stage_ is a member and not a local copy, so it may have been replaced or cleared during the
    // dialog and is tested again before use.
    if (!token || !chosen || !screen || screen->gone() || !stage_)
        co_return;
    stage_->setZoom(*chosen);
}

QCoro::Task<> ViewerTools::chooseQuality() {
    auto token = life_.token();
    QPointer<SessionViewState> screen = screen_;
    QPointer<RemoteSession> s = session();
    if (!screen || screen->gone() || !s)
        co_return;
    // Paused like every other dialog, so a press in progress never stays down on the host.
    screen->pauseStage();
    const bool arabic = screen->arabic();
    std::vector<std::pair<QString, QString>> options;
    // The untranslated preset is the option's value and the translated label is only what is read,
    // so requestQuality gets the same text in either language.
    for (const QString& preset : qualityPresets())
        options.emplace_back(preset, qualityLabel(preset, arabic));
    QCoro::Task<std::optional<QString>> asking =
        screen->pickOption(l10nFor(arabic).toolsVideoQuality(), std::move(options), s->quality());
    const std::optional<QString> chosen = co_await std::move(asking);
    if (!token || !chosen || !screen || screen->gone() || !s)
        co_return;
    s->requestQuality(*chosen);
}

QCoro::Task<> ViewerTools::openQuickMenu() {
    auto token = life_.token();
    QPointer<SessionViewState> screen = screen_;
    QPointer<RemoteSession> s = session();
    // Refuses a second menu while one is open, and opens none beside the side panel, for a
    // terminal session or when no quick menu is registered.
    if (!screen || screen->gone() || !s || quickMenuOpen_ || screen->sidePanelOpen() ||
        s->terminal() || !screen->sheets()->hasQuickMenu())
        co_return;
    // The keyboard strips give way to the sheet.
    screen->setKeyboardOpen(false);
    screen->setHoldStripOpen(false);
    screen->pauseStage();
    // Set before the wait, so another call made while the sheet is opening is already turned away.
    quickMenuOpen_ = true;
    emit changed();
    // The sheet hands back the chosen action without running it. It runs at the very end, once the
    // menu counts as closed, so a tool that opens a sheet of its own does not meet the open menu.
    std::function<void()> chosen;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::function<void()>> showing = screen->sheets()->openQuickMenu();
        chosen = co_await std::move(showing);
    } catch (...) {
        // Kept and thrown again further down, so the open flag is cleared after a failure too.
        // Otherwise one failed opening would block the quick menu from then on.
        failure = std::current_exception();
    }
    // With the token ended these tools are gone: the flag must not be touched, and a failure has
    // nobody left to go to.
    if (!token)
        co_return;
    quickMenuOpen_ = false;
    emit changed();
    if (failure)
        std::rethrow_exception(failure);
    // The session may have ended while the menu was up, so an action chosen then is dropped.
    if (chosen && screen && !screen->gone() && s && !s->terminal())
        chosen();
}

// Shared by the tools that open a sheet: quiets the stage, waits for the sheet and returns its
// result. Pausing outranks releasing, so with both flags set only the pause happens. The name is
// taken by value because the coroutine must own it across the wait; a reference could dangle.
QCoro::Task<bool> ViewerTools::openSheet(QString name, bool pause, bool release) {
    auto token = life_.token();
    if (!screen_ || screen_->gone())
        co_return false;
    QPointer<SessionViewState> screen = screen_;
    if (pause)
        screen->pauseStage();
    else if (release)
        emit screen->releaseInputRequested();
    QCoro::Task<bool> opening = screen->sheets()->open(name);
    const bool result = co_await std::move(opening);
    // A screen that went during the wait turns the result into false, so callers do not act on a
    // true that came too late.
    if (!token || !screen || screen->gone())
        co_return false;
    co_return result;
}

QCoro::Task<> ViewerTools::pasteFromDevice() {
    auto token = life_.token();
    QPointer<RemoteSession> s = session();
    // The busy test keeps a second paste from starting while a clipboard action is still under
    // way.
    if (!s || !screen_ || !canPaste() || s->clipboardActionBusy())
        co_return;
    QPointer<SessionViewState> screen = screen_;
    emit screen->releaseInputRequested();
    QString result;
    try {
        QCoro::Task<QString> pasting = s->pasteToHost();
        result = co_await std::move(pasting);
    } catch (...) {
        // An exception ends here as a notice and goes no further. The token comes first because
        // after the wait even these tools may be gone.
        if (token && screen)
            screen->notice(RemoteSession::clipboardActionMessage(screen->arabic(), QString()));
        co_return;
    }
    if (!token || !screen || screen->gone() || !s)
        co_return;
    // Three outcomes follow: "pasted" is finished and says nothing, "staged" offers the second
    // step if the session can paste on the host, and whatever remains, including "staged" without
    // that ability, is explained by a message.
    if (result == QLatin1String("pasted"))
        co_return;
    const bool arabic = screen->arabic();
    if (result == QLatin1String("staged") && s->canPasteOnHost()) {
        const auto& t = l10nFor(arabic);
        screen->notices()->showWithAction(
            t.toolsReadyOnComputer(), t.toolsPasteOnComputer(), [s, screen]() {
                // The notice's button can be pressed long after this coroutine has ended, so the
                // session and the screen are held weakly and checked at the press.
                if (!s || !screen || screen->gone())
                    return;
                QPointer<RemoteSession> session = s;
                screen->act([session]() -> QCoro::Task<> {
                    if (!session)
                        co_return;
                    QCoro::Task<QString> pasting = session->pasteOnHost();
                    co_await std::move(pasting);
                });
            });
        co_return;
    }
    screen->notice(RemoteSession::clipboardActionMessage(arabic, result));
}

QCoro::Task<> ViewerTools::openKeyboard() {
    RemoteSession* s = session();
    if (!s || !screen_ || !canPaste())
        co_return;
    QString name;
    // The returned flag can be ignored, because this step has a sheet in each layout. The name is
    // asked for now and not at binding, as the choice may have changed since.
    sheetFor(ToolStep::OpenKeyboard, &name);
    // The keyboard takes the keys: whatever the stage holds is let go of first.
    QCoro::Task<bool> opening = openSheet(name, false, true);
    co_await std::move(opening);
}

QCoro::Task<> ViewerTools::openClipboard() {
    QCoro::Task<bool> opening = openSheet(SessionSheets::kClipboard, true, true);
    co_await std::move(opening);
}

QCoro::Task<> ViewerTools::openSendKeys() {
    QCoro::Task<bool> opening = openSheet(SessionSheets::kSendKeys, true, true);
    co_await std::move(opening);
}

QCoro::Task<> ViewerTools::browseFolder() {
    auto token = life_.token();
    QCoro::Task<bool> opening = openSheet(SessionSheets::kFolderBrowser, true, true);
    const bool sent = co_await std::move(opening);
    // Only a true result moves on to the panel; a sheet that ends with false leaves the panel as
    // it was.
    if (!token || !sent || !screen_ || screen_->gone())
        co_return;
    // What the browser fetched waits in the files panel.
    screen_->setPanelTab(1);
    // Opened after its tab is set, so the panel does not first appear on another tab.
    screen_->setSidePanelOpen(true);
}

QCoro::Task<> ViewerTools::openReport() {
    // Paused like every other dialog, so a press in progress never stays down on the host.
    QCoro::Task<bool> opening = openSheet(SessionSheets::kReport, true, true);
    co_await std::move(opening);
}

QCoro::Task<> ViewerTools::showDiagnostics() {
    QCoro::Task<bool> opening = openSheet(SessionSheets::kDiagnostics, true, true);
    co_await std::move(opening);
}

}  // namespace kelvo::app
