#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "app/session_screen/viewer_tools.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class RemoteSession;
class SessionViewState;
class StageInput;
class StageViewState;

// The viewer's tools on the stage: the catalogue bound to the screen's steps (what each tool
// does), the desktop toolbar's lists and placement, and the openers. The catalogue is decided as
// values (viewer_tools.h); this object only reads the session and the view state into
// `ToolFacts` and runs the step a tool names.
class ViewerTools : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(kelvo::app::StageViewState* stage READ stage WRITE setStage NOTIFY changed)
    Q_PROPERTY(kelvo::app::StageInput* input READ input WRITE setInput NOTIFY changed)
    Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY changed)
    Q_PROPERTY(double windowHeight READ windowHeight WRITE setWindowHeight NOTIFY changed)
    // Below 1050 wide the tools are in "More session tools".
    Q_PROPERTY(bool compact READ compact NOTIFY changed)
    // {"step", "icon", "label", "enabled", "selected", "badge"} per tool.
    Q_PROPERTY(QVariantList inlineTools READ inlineToolsList NOTIFY listsChanged)
    Q_PROPERTY(QVariantList menuTools READ menuToolsList NOTIFY listsChanged)
    Q_PROPERTY(QVariantMap fitTool READ fitToolMap NOTIFY listsChanged)
    // Empty while the view is neither filled nor zoomed in.
    Q_PROPERTY(QVariantMap panTool READ panToolMap NOTIFY listsChanged)
    Q_PROPERTY(bool canPaste READ canPaste NOTIFY changed)
    Q_PROPERTY(int unreadChat READ unreadChat NOTIFY changed)
    Q_PROPERTY(bool trackpad READ trackpad NOTIFY changed)
    // Where the toolbar or its handle sits in the band.
    Q_PROPERTY(double startInset READ startInset NOTIFY changed)
    Q_PROPERTY(double topInset READ topInset NOTIFY changed)
    Q_PROPERTY(double endInset READ endInset NOTIFY changed)
    Q_PROPERTY(double barHeight READ barHeight NOTIFY changed)
    // The "More session tools" menu's size limits.
    Q_PROPERTY(double menuMinWidth READ menuMinWidth NOTIFY changed)
    Q_PROPERTY(double menuMaxWidth READ menuMaxWidth NOTIFY changed)
    Q_PROPERTY(double menuMaxHeight READ menuMaxHeight NOTIFY changed)
    // The handle shows the control element while control is off, and the link's pill on a fair
    // or poor link.
    Q_PROPERTY(bool handleControl READ handleControl NOTIFY changed)
    Q_PROPERTY(bool handleLink READ handleLink NOTIFY changed)

public:
    explicit ViewerTools(QObject* parent = nullptr);
    ~ViewerTools() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    StageViewState* stage() const { return stage_; }
    void setStage(StageViewState* stage);
    StageInput* input() const { return input_; }
    void setInput(StageInput* input);
    double windowWidth() const { return windowWidth_; }
    void setWindowWidth(double width);
    double windowHeight() const { return windowHeight_; }
    void setWindowHeight(double height);

    // The reading the catalogue is decided from.
    ToolFacts facts() const;
    // The catalogue with its actions; a tool without one is shown disabled.
    QList<SessionMenuAction> viewerTools(bool includeShortcuts = true);
    QList<SessionMenuAction> quickActions();
    SessionMenuAction bind(const ToolRow& row);

    bool compact() const;
    QVariantList inlineToolsList() const { return inline_; }
    QVariantList menuToolsList() const { return menu_; }
    QVariantMap fitToolMap() const { return fit_; }
    QVariantMap panToolMap() const { return pan_; }
    bool canPaste() const;
    int unreadChat() const;
    bool trackpad() const { return trackpad_; }
    double startInset() const;
    double topInset() const;
    double endInset() const;
    double barHeight() const;
    double menuMinWidth() const;
    double menuMaxWidth() const;
    double menuMaxHeight() const;
    bool handleControl() const;
    bool handleLink() const;

    // Runs the tool that names this step (toolStepName), when it has an action now.
    Q_INVOKABLE void run(const QString& step);
    // "More session tools": opening pauses the stage.
    Q_INVOKABLE void setMoreOpen(bool open);
    Q_INVOKABLE void pasteNow() { pasteFromDevice(); }

    // The steps of the catalogue that are not openers.
    void togglePanel();
    void rightClick();
    void toggleDrawing();
    void clearMarks();
    void toggleSound();
    void toggleFullScreen();
    // The keyboard palette asks for the host hold strip: only while the host can hold keys for
    // the viewer; the palette's menu closes and the composer strip gives way to the strip.
    Q_INVOKABLE void openHostHoldStrip();
    // Paste from this device: "pasted" is all; "staged" on a host that can paste offers
    // "Paste on computer" in a notice that stays; anything else is told in a short notice.
    QCoro::Task<> pasteFromDevice();
    // The openers: each completes once its sheet has closed.
    QCoro::Task<> openKeyboard();
    QCoro::Task<> openClipboard();
    QCoro::Task<> openSendKeys();
    QCoro::Task<> browseFolder();
    QCoro::Task<> openReport();
    QCoro::Task<> showDiagnostics();
    // The four choosers over the screen's option picker; each pauses the stage first, and a
    // dismissal, or a screen gone meanwhile, changes nothing.
    QCoro::Task<> chooseDisplay();
    QCoro::Task<> chooseTouchMode();
    QCoro::Task<> chooseZoom();
    QCoro::Task<> chooseQuality();
    // The quick tools sheet: nothing while it is open already, while the side panel is open or
    // once the session ended; the tool chosen there runs after the sheet closed, only while
    // the screen and the session are still there.
    QCoro::Task<> openQuickMenu();
    bool quickMenuOpen() const { return quickMenuOpen_; }

signals:
    void changed();
    // The toolbar's lists changed (not on every change of the session, so the buttons and the
    // menu's items stay as they are while nothing of them changed).
    void listsChanged();

private:
    void choose(ToolStep step);
    void refresh();
    RemoteSession* session() const;
    bool sheetFor(ToolStep step, QString* name) const;
    QVariantMap toolMap(const SessionMenuAction& action, ToolStep step) const;
    QCoro::Task<bool> openSheet(QString name, bool pause, bool release);

    LifetimeGuard life_;
    QPointer<SessionViewState> screen_;
    QPointer<StageViewState> stage_;
    QPointer<StageInput> input_;
    QList<QMetaObject::Connection> links_;
    double windowWidth_ = 0;
    double windowHeight_ = 0;
    bool trackpad_ = false;
    bool quickMenuOpen_ = false;
    QVariantList inline_;
    QVariantList menu_;
    QVariantMap fit_;
    QVariantMap pan_;
};

}  // namespace kelvo::app
