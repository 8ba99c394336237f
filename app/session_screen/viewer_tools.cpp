/*
 * Turns a snapshot of the session and the view into the ordered rows of tools the screen offers,
 * each with its label, icon, badge and enabled state. viewerTools builds the catalogue;
 * quickActions puts the fit and pan rows ahead of it, and inlineTools filters the keyboard out of
 * it. No step is run here: a row only names its ToolStep, and the caller binds that to an action.
 * The tables at the top translate shortcuts to and from their stored text, and the label helpers
 * at the end serve the option choosers.
 */
#include "app/session_screen/viewer_tools.h"

#include <QRegularExpression>
#include <cmath>

#include "app/core/l10n/l10n.h"

namespace kelvo::app {
namespace {

// Ties an enum value to its stored text. Both lookups and the listing read the same table, so the
// two directions cannot disagree.
struct ShortcutEntry {
    SessionShortcut shortcut;
    const char* name;
};

// The order here is the order allShortcuts returns. Renaming a string makes shortcutNamed find
// nothing for text saved under the old one. A new shortcut needs an entry here and a case in
// shortcutLabel; without the entry its name is empty and the list leaves it out.
constexpr ShortcutEntry kShortcuts[] = {
    {SessionShortcut::keyboard, "keyboard"},
    {SessionShortcut::touchMode, "touchMode"},
    {SessionShortcut::paste, "paste"},
    {SessionShortcut::clipboard, "clipboard"},
    {SessionShortcut::fit, "fit"},
    {SessionShortcut::displays, "displays"},
    {SessionShortcut::chatFiles, "chatFiles"},
    {SessionShortcut::keys, "keys"},
    {SessionShortcut::rightClick, "rightClick"},
    {SessionShortcut::pan, "pan"},
    {SessionShortcut::zoom, "zoom"},
    {SessionShortcut::quality, "quality"},
    {SessionShortcut::draw, "draw"},
    {SessionShortcut::browseFiles, "browseFiles"},
    {SessionShortcut::call, "call"},
    {SessionShortcut::audio, "audio"},
    {SessionShortcut::fullScreen, "fullScreen"},
    {SessionShortcut::connection, "connection"},
};

// Packs the arguments into a row. The badge comes after selected, so a row with a badge has to
// spell out selected as well.
ToolRow row(ToolStep step, const char* icon, QString label, bool enabled,
            std::optional<SessionShortcut> shortcut, bool selected = false, int badge = 0) {
    ToolRow r;
    r.step = step;
    r.icon = QLatin1String(icon);
    r.label = std::move(label);
    r.enabled = enabled;
    r.shortcut = shortcut;
    r.selected = selected;
    r.badge = badge;
    return r;
}

// The fit and pan rows both hang on this test, so the pan row exists exactly when the fit row
// reads as the way back to the whole picture.
bool filledOrZoomed(const ToolFacts& f) {
    return f.fill || f.zoom > 1;
}

}  // namespace

QString shortcutName(SessionShortcut shortcut) {
    for (const auto& e : kShortcuts)
        if (e.shortcut == shortcut)
            return QLatin1String(e.name);
    return {};
}

// The match is exact, including case: "touchMode" is found, "touchmode" is not. Unknown text gives
// nullopt instead of some default tool, so the caller decides what to do with it.
std::optional<SessionShortcut> shortcutNamed(const QString& name) {
    for (const auto& e : kShortcuts)
        if (name == QLatin1String(e.name))
            return e.shortcut;
    return std::nullopt;
}

QList<SessionShortcut> allShortcuts() {
    QList<SessionShortcut> out;
    for (const auto& e : kShortcuts)
        out << e.shortcut;
    return out;
}

QString shortcutLabel(SessionShortcut shortcut, bool arabic) {
    const auto& t = l10nFor(arabic);
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new shortcut. The return after the switch covers values outside the enum.
    switch (shortcut) {
        case SessionShortcut::keyboard:
            return t.toolsKeyboard();
        case SessionShortcut::touchMode:
            return t.toolsTouchInputMode();
        case SessionShortcut::paste:
            return t.toolsPaste();
        case SessionShortcut::clipboard:
            return t.toolsClipboard();
        case SessionShortcut::fit:
            return t.toolsFitToWindow();
        case SessionShortcut::displays:
            return t.toolsDisplays();
        case SessionShortcut::chatFiles:
            return t.toolsChatFiles();
        case SessionShortcut::keys:
            return t.toolsSendKeyCombinations();
        case SessionShortcut::rightClick:
            return t.toolsRightClick();
        case SessionShortcut::pan:
            return t.toolsPanView();
        case SessionShortcut::zoom:
            return t.toolsZoom();
        case SessionShortcut::quality:
            return t.toolsVideoQuality();
        case SessionShortcut::draw:
            return t.toolsDrawOnScreen();
        case SessionShortcut::browseFiles:
            return t.toolsBrowseRemoteFiles();
        case SessionShortcut::call:
            return t.toolsStartCall();
        case SessionShortcut::audio:
            return t.toolsMuteSound();
        case SessionShortcut::fullScreen:
            return t.toolsFullScreen();
        case SessionShortcut::connection:
            return t.toolsConnectionDetails();
    }
    return {};
}

// ViewerTools puts this text in each tool's map, and its run method compares a given step with it.
// The names must stay distinct: if two steps shared one, run would take whichever row comes first.
QString toolStepName(ToolStep step) {
    switch (step) {
        case ToolStep::OpenKeyboard:
            return QStringLiteral("openKeyboard");
        case ToolStep::Paste:
            return QStringLiteral("paste");
        case ToolStep::RequestDisplays:
            return QStringLiteral("requestDisplays");
        case ToolStep::ChooseDisplay:
            return QStringLiteral("chooseDisplay");
        case ToolStep::TogglePanel:
            return QStringLiteral("togglePanel");
        case ToolStep::OpenClipboard:
            return QStringLiteral("openClipboard");
        case ToolStep::ChooseQuality:
            return QStringLiteral("chooseQuality");
        case ToolStep::ChooseZoom:
            return QStringLiteral("chooseZoom");
        case ToolStep::ChooseTouchMode:
            return QStringLiteral("chooseTouchMode");
        case ToolStep::RightClick:
            return QStringLiteral("rightClick");
        case ToolStep::ToggleDrawing:
            return QStringLiteral("toggleDrawing");
        case ToolStep::ClearMarks:
            return QStringLiteral("clearMarks");
        case ToolStep::BrowseFolder:
            return QStringLiteral("browseFolder");
        case ToolStep::OpenSendKeys:
            return QStringLiteral("openSendKeys");
        case ToolStep::ToggleMicrophone:
            return QStringLiteral("toggleMicrophone");
        case ToolStep::HangUp:
            return QStringLiteral("hangUp");
        case ToolStep::StartCall:
            return QStringLiteral("startCall");
        case ToolStep::ToggleSound:
            return QStringLiteral("toggleSound");
        case ToolStep::ToggleFullScreen:
            return QStringLiteral("toggleFullScreen");
        case ToolStep::ShowDiagnostics:
            return QStringLiteral("showDiagnostics");
        case ToolStep::OpenReport:
            return QStringLiteral("openReport");
        case ToolStep::Fit:
            return QStringLiteral("fit");
        case ToolStep::Fill:
            return QStringLiteral("fill");
        case ToolStep::TogglePan:
            return QStringLiteral("togglePan");
    }
    return {};
}

// Compared exactly and in lower case. Any other text, such as the empty platform of a session
// without input, counts as having no second button.
bool supportsSecondary(const QString& peerPlatform) {
    return peerPlatform == QLatin1String("windows") || peerPlatform == QLatin1String("macos") ||
           peerPlatform == QLatin1String("linux");
}

bool touchOnly(const ToolFacts& f) {
    return f.phone || f.touchSeen;
}

// Conditions add or drop rows but do not reorder the rest. A tool that is only blocked for now,
// say because the session is not ready, stays as a disabled row; one that has no place at all,
// such as clearing marks when there are none, is left out.
QList<ToolRow> viewerTools(const ToolFacts& f, bool arabic, bool includeShortcuts) {
    const auto& t = l10nFor(arabic);
    using S = SessionShortcut;
    QList<ToolRow> out;
    // 1, 2: the keyboard; paste has a button of its own outside the phone layout.
    out << row(ToolStep::OpenKeyboard, "keyboard", t.toolsKeyboard(), f.canSendInput, S::keyboard);
    if (f.phone)
        out << row(ToolStep::Paste, "paste", t.toolsPaste(), f.canSendInput, S::paste);
    // 3, 4: the host's other screens, asked for until two are approved, then switched among.
    if (f.displayNames.size() < 2 && f.availableDisplayCount > 1)
        out << row(ToolStep::RequestDisplays, "monitor",
                   f.displayRequestPending ? t.toolsWaitingForAnswer()
                                           : t.toolsAskOtherScreens(f.availableDisplayCount),
                   f.ready && !f.displayRequestPending, S::displays);
    // The two display blocks exclude each other. With one approved name and three available
    // screens the row above asks for more; with two approved names this one switches, even if a
    // third screen is still available.
    if (f.displayNames.size() >= 2) {
        // A pending switch outranks the selection in the label. The selected index counts from 0
        // and people count from 1, so index 1 among three names is passed on as 2 and 3.
        QString label;
        if (f.displaySwitchPending)
            label = t.toolsSwitchingDisplay();
        else if (!f.selectedDisplay)
            label = t.toolsDisplays();
        else
            label = t.toolsDisplayOf(*f.selectedDisplay + 1, f.displayNames.size());
        // An unattended session also needs control before it may switch; an attended one may
        // switch without it.
        out << row(ToolStep::ChooseDisplay, "monitor", label,
                   f.ready && !f.displaySwitchPending && !(f.unattended && !f.control),
                   S::displays);
    }
    // 5-8.
    out << row(ToolStep::TogglePanel, "forum", t.toolsChatFiles(), true, S::chatFiles,
               f.sidePanelOpen, f.unreadChat + f.offeredIncoming);
    // This badge is a mark and not a count: 1 once something was received, else 0.
    out << row(ToolStep::OpenClipboard, "clipboardArrow", t.toolsClipboard(), f.ready, S::clipboard,
               false, f.hasReceivedClipboardItem ? 1 : 0);
    out << row(ToolStep::ChooseQuality, "tune",
               currentQualityLabel(f.quality, f.effectiveQuality, arabic), f.ready, S::quality);
    // Zoom 1.5 reads as 150 percent and marks the row as selected; only exactly 1 gives the plain
    // label. The row stays enabled before the session is ready.
    out << row(ToolStep::ChooseZoom, "zoomIn",
               f.zoom != 1 ? t.toolsZoomPercent(qRound64(f.zoom * 100)) : t.toolsZoom(), true,
               S::zoom, f.zoom != 1);
    // 9, 10: only where a touch is the way in.
    if (touchOnly(f))
        out << row(ToolStep::ChooseTouchMode, "touch", t.toolsTouchInputMode(), f.canSendInput,
                   S::touchMode, f.trackpad);
    // Drawing and panning disable this row even when input may be sent, so it can be present and
    // still not usable.
    if (touchOnly(f) && supportsSecondary(f.peerPlatform))
        out << row(ToolStep::RightClick, "mouse", t.toolsRightClick(),
                   f.canSendInput && !f.drawing && !f.stagePan, S::rightClick);
    // 11-14.
    out << row(ToolStep::ToggleDrawing, "draw",
               f.drawing ? t.toolsStopDrawing() : t.toolsDrawOnScreen(), f.ready, S::draw,
               f.drawing);
    // Passes nullopt because no SessionShortcut stands for this tool, so it cannot be kept as a
    // favourite.
    if (f.annotations > 0)
        out << row(ToolStep::ClearMarks, "layersClear", t.toolsClearMarks(), true, std::nullopt);
    if (f.canBrowseFolders)
        out << row(ToolStep::BrowseFolder, "folderOpen", t.toolsBrowseRemoteFiles(), true,
                   S::browseFiles);
    if (includeShortcuts)
        out << row(ToolStep::OpenSendKeys, "keys", t.toolsSendKeyCombinations(), f.canSendInput,
                   S::keys);
    // 15: the call.
    if (f.callPhase == QLatin1String("active")) {
        out << row(ToolStep::ToggleMicrophone, f.micMuted ? "micOff" : "mic",
                   f.micMuted ? t.toolsUnmuteMicrophone() : t.toolsMuteMicrophone(), true,
                   std::nullopt, f.micMuted);
        // Hanging up and starting a call carry the same shortcut, so one favourite follows the
        // call: it ends an active one, cancels one being placed and otherwise starts one.
        out << row(ToolStep::HangUp, "callCrossed", t.toolsEndCall(), true, S::call);
    } else if (f.callPhase == QLatin1String("calling")) {
        out << row(ToolStep::HangUp, "ringing", t.toolsCancelCall(), true, S::call, true);
    } else if (f.canCall) {
        // Tested last, so a call already active or being placed keeps its hang-up row whatever
        // canCall says.
        out << row(ToolStep::StartCall, "call", t.toolsStartCall(), true, S::call);
    }
    // 16-19.
    out << row(ToolStep::ToggleSound, f.sharedAudioMuted ? "volumeOff" : "volumeUp",
               f.sharedAudioMuted ? t.toolsUnmuteSound() : t.toolsMuteSound(), true, S::audio);
    out << row(ToolStep::ToggleFullScreen, f.appFullscreen ? "fullscreenExit" : "fullscreen",
               f.appFullscreen ? t.toolsExitFullScreen() : t.toolsFullScreen(), true,
               S::fullScreen);
    out << row(ToolStep::ShowDiagnostics, "monitorHeart", t.toolsConnectionDetails(), true,
               S::connection);
    out << row(ToolStep::OpenReport, "flag", t.toolsReportProblem(), true, std::nullopt);
    return out;
}

// One button with two faces. At zoom 2, or while filled, it offers to fit; at zoom 1 and unfilled
// it offers to fill. Both faces carry the fit shortcut, so a favourite survives the change.
ToolRow fitTool(const ToolFacts& f, bool arabic) {
    const auto& t = l10nFor(arabic);
    if (filledOrZoomed(f))
        return row(ToolStep::Fit, "fitScreen", t.toolsFitToWindow(), true, SessionShortcut::fit);
    return row(ToolStep::Fill, "aspectRatio", t.toolsFillScreen(), true, SessionShortcut::fit);
}

// Gives no row at all, instead of a disabled one, while the view is neither filled nor magnified.
std::optional<ToolRow> panTool(const ToolFacts& f, bool arabic) {
    if (!filledOrZoomed(f))
        return std::nullopt;
    return row(ToolStep::TogglePan, "panTool", l10nFor(arabic).toolsPanView(), true,
               SessionShortcut::pan, f.stagePan);
}

// ViewerTools::run searches this list, so it has to hold each row the toolbar can show, the fit
// and pan buttons included.
QList<ToolRow> quickActions(const ToolFacts& f, bool arabic) {
    QList<ToolRow> out{fitTool(f, arabic)};
    if (auto pan = panTool(f, arabic))
        out << *pan;
    out << viewerTools(f, arabic, true);
    return out;
}

QList<ToolRow> inlineTools(const ToolFacts& f, bool arabic) {
    QList<ToolRow> out;
    // The keyboard row is recognised by its label and not by its step. That works as long as both
    // labels come from the same language and no other tool shares the text.
    const QString keyboard = l10nFor(arabic).toolsKeyboard();
    for (const ToolRow& r : viewerTools(f, arabic, false))
        if (r.label != keyboard)
            out << r;
    return out;
}

// Presets are matched by their untranslated text, which is also the value ViewerTools passes on
// when one is chosen. Whatever matches none of the three tests, "Balanced" included, reads as
// balanced.
QString qualityLabel(const QString& preset, bool arabic) {
    const auto& t = l10nFor(arabic);
    if (preset == QLatin1String("Auto"))
        return t.toolsQualityAutomatic();
    if (preset == QLatin1String("Data saver"))
        return t.toolsQualityDataSaver();
    if (preset == QLatin1String("High detail"))
        return t.toolsQualityHighDetail();
    return t.toolsQualityBalanced();
}

// On "Auto" the label also names the preset in effect: an effective "Data saver" puts that
// preset's label into the automatic one. With a fixed preset the effective value is ignored.
QString currentQualityLabel(const QString& quality, const QString& effectiveQuality, bool arabic) {
    if (quality == QLatin1String("Auto"))
        return l10nFor(arabic).toolsQualityAutomaticWith(qualityLabel(effectiveQuality, arabic));
    return qualityLabel(quality, arabic);
}

// Only "android" has hints of its own; other platforms, and an unknown one, share the general
// pair.
QString touchHint(const QString& peerPlatform, bool trackpad, bool arabic) {
    const auto& t = l10nFor(arabic);
    if (peerPlatform == QLatin1String("android"))
        return trackpad ? t.toolsHintAndroidTouchpad() : t.toolsHintAndroidTouch();
    return trackpad ? t.toolsHintTouchpad() : t.toolsHintTouch();
}

QString displayOptionLabel(const QString& name, bool arabic) {
    // Static, so the pattern is built once and not for each option. Only the digits 0 to 9 count:
    // "2" gets the display word, while "Screen 2" and an empty name come back unchanged.
    static const QRegularExpression whole(QStringLiteral("^[0-9]+$"));
    if (whole.match(name).hasMatch())
        return l10nFor(arabic).toolsDisplayNamed(name);
    return name;
}

// These strings are values as well as a listing: qualityLabel tests for them by text, so a preset
// renamed here alone would read as balanced.
QStringList qualityPresets() {
    return {QStringLiteral("Auto"), QStringLiteral("High detail"), QStringLiteral("Balanced"),
            QStringLiteral("Data saver")};
}

// The chooser labels 1 as fitting the window and turns the others into 150%, 200% and 300%.
QList<double> zoomChoices() {
    return {1, 1.5, 2, 3};
}

}  // namespace kelvo::app
