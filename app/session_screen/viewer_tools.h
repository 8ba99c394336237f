#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace kelvo::app {

// The tools a viewer can keep as favourites in the quick tools, in their fixed order; the member
// name is the stored form.
enum class SessionShortcut {
    keyboard,
    touchMode,
    paste,
    clipboard,
    fit,
    displays,
    chatFiles,
    keys,
    rightClick,
    pan,
    zoom,
    quality,
    draw,
    browseFiles,
    call,
    audio,
    fullScreen,
    connection,
};

QString shortcutName(SessionShortcut shortcut);
std::optional<SessionShortcut> shortcutNamed(const QString& name);
// The favourite's fixed label (the tool itself may read otherwise, e.g. "Stop drawing").
QString shortcutLabel(SessionShortcut shortcut, bool arabic);
QList<SessionShortcut> allShortcuts();

// What choosing a tool does; the screen binds each to its own step.
enum class ToolStep {
    OpenKeyboard,
    Paste,
    RequestDisplays,
    ChooseDisplay,
    TogglePanel,
    OpenClipboard,
    ChooseQuality,
    ChooseZoom,
    ChooseTouchMode,
    RightClick,
    ToggleDrawing,
    ClearMarks,
    BrowseFolder,
    OpenSendKeys,
    ToggleMicrophone,
    HangUp,
    StartCall,
    ToggleSound,
    ToggleFullScreen,
    ShowDiagnostics,
    OpenReport,
    Fit,
    Fill,
    TogglePan,
};

QString toolStepName(ToolStep step);

// One tool as the screens show it at this moment. No action: shown disabled.
struct SessionMenuAction {
    QString icon;
    QString label;
    std::function<void()> action;
    int badge = 0;
    bool selected = false;
    std::optional<SessionShortcut> shortcut;
};

// One row of the catalogue as decided from the facts: the step it runs, and whether it can run
// now. The screen turns it into a `SessionMenuAction` by binding the step.
struct ToolRow {
    ToolStep step = ToolStep::OpenKeyboard;
    QString icon;
    QString label;
    bool enabled = true;
    int badge = 0;
    bool selected = false;
    std::optional<SessionShortcut> shortcut;

    bool operator==(const ToolRow&) const = default;
};

// Everything the catalogue is decided from: the session's reading and the screen's view state.
struct ToolFacts {
    bool ready = false;
    bool canSendInput = false;
    bool phone = false;
    bool touchSeen = false;
    QStringList displayNames;
    int availableDisplayCount = 0;
    bool displayRequestPending = false;
    bool displaySwitchPending = false;
    std::optional<int> selectedDisplay;
    bool unattended = false;
    bool control = false;
    bool sidePanelOpen = false;
    int unreadChat = 0;
    // Incoming transfers still waiting in "offered".
    int offeredIncoming = 0;
    bool hasReceivedClipboardItem = false;
    QString quality = QStringLiteral("Auto");
    QString effectiveQuality;
    double zoom = 1;
    bool fill = false;
    bool stagePan = false;
    bool trackpad = false;
    bool drawing = false;
    QString peerPlatform;
    int annotations = 0;
    bool canBrowseFolders = false;
    // "idle", "calling", "ringing", "active".
    QString callPhase = QStringLiteral("idle");
    bool canCall = false;
    bool micMuted = false;
    bool sharedAudioMuted = false;
    bool appFullscreen = false;
};

// Right-click is offered to a host whose pointer has a second button.
bool supportsSecondary(const QString& peerPlatform);
// Offered only in the phone layout or once a touch gesture ended on the stage.
bool touchOnly(const ToolFacts& f);

// The catalogue, in its fixed order; `includeShortcuts` false leaves out "Send key combinations"
// (the desktop toolbar and its menu).
QList<ToolRow> viewerTools(const ToolFacts& f, bool arabic, bool includeShortcuts = true);
// The fit tool, the pan tool while the view is filled or zoomed in, then the whole catalogue.
QList<ToolRow> quickActions(const ToolFacts& f, bool arabic);
// The fit tool alone (the toolbar has it as a button of its own), and the pan tool (only while
// filled or zoomed in).
ToolRow fitTool(const ToolFacts& f, bool arabic);
std::optional<ToolRow> panTool(const ToolFacts& f, bool arabic);
// The toolbar's inline buttons on a wide window: the catalogue without its shortcuts, leaving
// out the keyboard (the palette stands for it).
QList<ToolRow> inlineTools(const ToolFacts& f, bool arabic);

QString qualityLabel(const QString& preset, bool arabic);
QString currentQualityLabel(const QString& quality, const QString& effectiveQuality, bool arabic);
// The gesture hint sentence of a touch mode for the host's platform.
QString touchHint(const QString& peerPlatform, bool trackpad, bool arabic);
// The display chooser's label of one display name: a name that reads as a whole number gets
// the display word.
QString displayOptionLabel(const QString& name, bool arabic);

// The four presets of the quality chooser, in order.
QStringList qualityPresets();
// The zoom chooser's values, in order.
QList<double> zoomChoices();

}  // namespace kelvo::app
