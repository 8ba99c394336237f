#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <optional>

#include "app/session/remote_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_screen/stage_input.h"
#include "app/session_services/session_quality.h"
#include "toolkit/clock.h"

namespace kelvo::app {

// The word for the link's quality on the stage's band: "Good", "Fair" or "Poor"; an unknown
// quality counts as good.
QString connectionWord(std::optional<ConnectionQuality> quality, bool arabic);
// The connection block's tool tip: the word, with the round trip rounded to whole milliseconds
// when it was measured.
QString connectionTooltip(std::optional<ConnectionQuality> quality,
                          std::optional<double> roundTripMs, bool arabic);
// The band's connection dot: amber until connected, then green, amber or orange by quality.
QColor connectionDotColour(bool connected, std::optional<ConnectionQuality> quality);

// What the viewer's control element shows, from the session's state, first match winning: the
// host shares view-only; control is on (live or paused); else the request for control.
struct ControlElementInputs {
    bool peerViewOnly = false;
    bool control = false;
    bool canSendInput = false;
    bool controlRequestPending = false;
    bool ready = false;
    std::optional<bool> desktopAvailable;
    bool terminal = false;
    std::optional<QDateTime> connectedAt;
};

struct ControlElement {
    enum class Form { ViewOnly, Control, Request };
    Form form = Form::Request;
    QString text;
    // Only the request form can be pressed.
    bool enabled = false;
    QColor background;
    // The view-only pill's start time for its elapsed label (none once the session ended).
    std::optional<QDateTime> since;

    bool operator==(const ControlElement&) const = default;
};

ControlElement controlButton(const ControlElementInputs& in, bool arabic);
QString controlFormName(ControlElement::Form form);

// What the stage shows of one display in one orientation: magnification, the remote point at the
// centre of the stage area, the trackpad cursor.
struct StageView {
    double zoom = 1;
    QPointF panCenter{0.5, 0.5};
    QPointF cursor{0.5, 0.5};

    bool operator==(const StageView&) const = default;
};

// The stage's memory for the life of one session screen: the fill-or-fit choice per (display,
// orientation) with the orientation's own choice behind it, and the view per (display,
// orientation). Nothing is kept for a session without a selected display.
class StageViewMemory {
public:
    // The orientation's choices the stored defaults give; none leaves the built-in rule.
    void setDefaults(std::optional<bool> fillPortrait, std::optional<bool> fillLandscape);
    std::optional<bool> fillPortrait() const { return fillPortrait_; }
    std::optional<bool> fillLandscape() const { return fillLandscape_; }

    // The display's own choice, else the orientation's: landscape fills in the phone layout
    // unless told otherwise, portrait fits unless told otherwise.
    bool fill(std::optional<int> display, bool landscape, bool phone) const;
    // The user's choice: kept for the display (when one is selected) and as the orientation's.
    void chooseFill(std::optional<int> display, bool landscape, bool fill);

    // Keeps the view shown; a display without a choice of its own takes the orientation's
    // current one, so a later change of the orientation's choice leaves it as it was.
    void remember(std::optional<int> display, std::optional<bool> landscape, const StageView& view,
                  bool phone);
    // The view kept for the display in the orientation (none counting as landscape false), or
    // the starting view.
    StageView restore(std::optional<int> display, std::optional<bool> landscape) const;
    // The host's display list changed or the connection was lost: every display starts afresh.
    void forget();

    bool holdsFill(int display, bool landscape) const {
        return fills_.contains(key(display, landscape));
    }
    bool holdsView(int display, bool landscape) const {
        return views_.contains(key(display, landscape));
    }

private:
    static qint64 key(int display, bool landscape) {
        return qint64(display) * 2 + (landscape ? 1 : 0);
    }
    bool orientationFill(bool landscape, bool phone) const;

    std::optional<bool> fillPortrait_;
    std::optional<bool> fillLandscape_;
    QHash<qint64, bool> fills_;
    QHash<qint64, StageView> views_;
};

// The viewer stage's state beside the screen's: the fill choice and the view memory, the band at
// the top with its values (the peer, the connection, the control element), the remote screen's
// area below it, and stage pan. It drives the stage's input item (zoom, pan centre, fill, pan
// mode) and follows the screen's decisions about the view memory and the input.
class StageViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(kelvo::app::StageInput* input READ input WRITE setInput NOTIFY changed)
    Q_PROPERTY(QSizeF areaSize READ areaSize WRITE setAreaSize NOTIFY changed)
    Q_PROPERTY(bool phone READ phone WRITE setPhone NOTIFY changed)
    Q_PROPERTY(bool landscape READ landscape NOTIFY changed)
    Q_PROPERTY(bool fill READ fill NOTIFY changed)
    Q_PROPERTY(double zoom READ zoom NOTIFY changed)
    Q_PROPERTY(QPointF panCenter READ panCenter NOTIFY changed)
    Q_PROPERTY(bool stagePan READ stagePan NOTIFY changed)
    Q_PROPERTY(double bandHeight READ bandHeight NOTIFY changed)
    Q_PROPERTY(double screenTop READ screenTop NOTIFY changed)
    Q_PROPERTY(bool desktopShown READ desktopShown NOTIFY changed)
    Q_PROPERTY(QString peerLabel READ peerLabel NOTIFY changed)
    Q_PROPERTY(QString connectionWord READ connectionWordNow NOTIFY changed)
    Q_PROPERTY(QColor connectionDot READ connectionDot NOTIFY changed)
    Q_PROPERTY(QString connectionTooltip READ connectionTooltipNow NOTIFY changed)
    Q_PROPERTY(QString controlForm READ controlForm NOTIFY changed)
    Q_PROPERTY(QString controlText READ controlText NOTIFY changed)
    Q_PROPERTY(bool controlEnabled READ controlEnabled NOTIFY changed)
    // A request for control waits for the host's answer.
    Q_PROPERTY(bool controlPending READ controlPending NOTIFY changed)
    Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY changed)
    Q_PROPERTY(QDateTime controlSince READ controlSince NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)
    Q_PROPERTY(QString screenLabel READ screenLabel NOTIFY changed)
    // Where the remote screen is drawn inside the input item (the viewport's stage rectangle;
    // may reach beyond the item, which clips it); empty without an input item.
    Q_PROPERTY(QRectF stageRect READ stageRect NOTIFY stageRectChanged)

public:
    explicit StageViewState(QObject* parent = nullptr);
    StageViewState(Clock& clock, QObject* parent = nullptr);
    ~StageViewState() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    StageInput* input() const { return input_; }
    void setInput(StageInput* input);
    QSizeF areaSize() const { return area_; }
    void setAreaSize(QSizeF size);
    bool phone() const { return phone_; }
    void setPhone(bool phone);

    bool landscape() const { return area_.width() > area_.height(); }
    bool fill() const;
    double zoom() const { return view_.zoom; }
    QPointF panCenter() const { return view_.panCenter; }
    QPointF cursor() const { return view_.cursor; }
    bool stagePan() const { return stagePan_; }
    double bandHeight() const;
    double screenTop() const;
    // The remote screen is drawn unless the host said its desktop cannot be shown.
    bool desktopShown() const;
    QString peerLabel() const;
    QString connectionWordNow() const;
    QColor connectionDot() const;
    QString connectionTooltipNow() const;
    ControlElement control() const;
    QString controlForm() const { return controlFormName(control().form); }
    QString controlText() const { return control().text; }
    bool controlEnabled() const { return control().enabled; }
    bool controlPending() const;
    QColor controlBackground() const { return control().background; }
    QDateTime controlSince() const { return control().since.value_or(QDateTime()); }
    QString endLabel() const;
    QString screenLabel() const;
    QRectF stageRect() const;
    const StageViewMemory& memory() const { return memory_; }

    // Fill or fit for this display and orientation: the stage is paused (its held input
    // released), zoom, pan and stage pan start afresh, and the choice is stored as the
    // orientation's default through the screen's setter (a failure shows as a notice).
    Q_INVOKABLE void setFill(bool fill);
    // Stage pan mode on or off; whatever was held is released first.
    Q_INVOKABLE void toggleStagePan();
    // The zoom chooser's magnification; back at 1 the view is centred again.
    void setZoom(double zoom);
    // The control element's request.
    Q_INVOKABLE void requestControl();
    // The view-only pill's elapsed time.
    Q_INVOKABLE QString elapsedText() const;

    // The view memory's steps, as the screen's connection watch asks for them.
    void rememberView(std::optional<int> display);
    void restoreView(std::optional<int> display);
    void forgetViews();

signals:
    void changed();
    // The picture moved: its own notice, since the input item's size follows the band's height.
    void stageRectChanged();

private:
    RemoteSession* session() const;
    std::optional<int> display() const;
    void readDefaults();
    void applyView();
    void takeInputView();
    void pause();

    Clock& clock_;
    QPointer<SessionViewState> screen_;
    QPointer<StageInput> input_;
    QList<QMetaObject::Connection> screenLinks_;
    QList<QMetaObject::Connection> inputLinks_;
    QSizeF area_;
    bool phone_ = false;
    bool defaultsRead_ = false;
    StageViewMemory memory_;
    StageView view_;
    bool stagePan_ = false;
    std::optional<bool> lastLandscape_;
    bool applying_ = false;
};

}  // namespace kelvo::app
