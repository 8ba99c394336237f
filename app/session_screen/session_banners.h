#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include "app/session_screen/session_view_state.h"
#include "app/session_screen/stage_notices.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// The banners between the frame's header and its body, top to bottom.
enum class BannerKind {
    Reconnect,
    Error,
    IncomingCall,
    CallNotice,
    RecordingRequest,
    SavedRecording
};
QString bannerKindName(BannerKind kind);

struct SessionBanner {
    BannerKind kind = BannerKind::Reconnect;
    // Reconnect: "Reconnecting…" above the lines.
    QString title;
    QString text;
    QStringList lines;
    QList<NoticeButton> buttons;
    // The button that takes the keyboard focus when the banner is shown.
    std::optional<NoticeAction> focus;
    bool live = false;
    bool operator==(const SessionBanner&) const = default;
};

// Every banner whose condition holds, in order. After the end only the recording request and a
// waiting recording remain.
QList<SessionBanner> sessionBanners(const NoticeFacts& f, bool arabic);

// The suggested name of a saved recording.
inline const QString kRecordingFileName = QStringLiteral("kelvo-session.mp4");

// "Save recording": the save dialog with the suggested name; once a place was chosen the
// recording is copied there from its temporary file (never read into memory) and only then
// discarded. A cancelled dialog changes nothing; a failed copy fails (the recording stays).
QCoro::Task<> saveRecordingOf(QPointer<RemoteSession> session);

// The notices of the viewer's stage, the peer screen cover and the frame's banners over the
// screen's session, rebuilt with the screen. Their buttons run here; the answers to the call go
// through the screen's `act`, so a failure shows as its notice.
class SessionNoticesState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    // The viewer's drawing mode (the drawing tool switches it).
    Q_PROPERTY(bool drawing READ drawing WRITE setDrawing NOTIFY changed)
    // Each a map: "kind", "text", "lines", "code", "transferId", "buttons" ([{"action", "label",
    // "filled"}]), "closable", "bubble", "centred", "live".
    Q_PROPERTY(QVariantList notices READ notices NOTIFY changed)
    // {"icon", "title", "text"}, empty while the host's screen can be shown.
    Q_PROPERTY(QVariantMap cover READ cover NOTIFY changed)
    Q_PROPERTY(bool hasCover READ hasCover NOTIFY changed)
    // Each a map: "kind", "title", "text", "lines", "buttons", "focus", "live".
    Q_PROPERTY(QVariantList banners READ banners NOTIFY changed)
    // A save of the recording is on its way.
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    // The overlay over the stage: its size, the grip's stored edge ("left", "right", "top",
    // "bottom"), whether the side panel is open, and where its parts go (`overlayLayout`).
    Q_PROPERTY(QSizeF areaSize READ areaSize WRITE setAreaSize NOTIFY changed)
    Q_PROPERTY(QString gripEdge READ gripEdge WRITE setGripEdge NOTIFY changed)
    Q_PROPERTY(bool sidePanelOpen READ sidePanelOpen WRITE setSidePanelOpen NOTIFY changed)
    Q_PROPERTY(bool controlButtonShown READ controlButtonShown NOTIFY changed)
    Q_PROPERTY(double controlBottom READ controlBottom NOTIFY changed)
    Q_PROPERTY(bool gripShown READ gripShown NOTIFY changed)
    Q_PROPERTY(bool noticesAtTop READ noticesAtTop NOTIFY changed)
    Q_PROPERTY(double noticesTop READ noticesTop NOTIFY changed)
    Q_PROPERTY(double noticesBottom READ noticesBottom NOTIFY changed)
    Q_PROPERTY(double noticesX READ noticesX NOTIFY changed)
    Q_PROPERTY(double noticesWidth READ noticesWidth NOTIFY changed)
    Q_PROPERTY(QRectF coverColumn READ coverColumnRect NOTIFY changed)

public:
    explicit SessionNoticesState(QObject* parent = nullptr);
    ~SessionNoticesState() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    bool drawing() const { return drawing_; }
    void setDrawing(bool on);
    bool saving() const { return saving_; }
    QSizeF areaSize() const { return area_; }
    void setAreaSize(QSizeF size);
    QString gripEdge() const { return gripEdge_; }
    void setGripEdge(const QString& edge);
    bool sidePanelOpen() const { return sidePanelOpen_; }
    void setSidePanelOpen(bool open);
    OverlayLayout layout() const;
    bool controlButtonShown() const { return layout().controlButton; }
    double controlBottom() const { return layout().controlBottom; }
    bool gripShown() const { return layout().grip; }
    bool noticesAtTop() const { return layout().noticesAtTop; }
    double noticesTop() const { return layout().noticesTop; }
    double noticesBottom() const { return layout().noticesBottom; }
    double noticesX() const { return layout().noticesX; }
    double noticesWidth() const { return layout().noticesWidth; }
    QRectF coverColumnRect() const { return coverColumn(area_); }

    NoticeFacts facts() const;
    QVariantList notices() const;
    QVariantMap cover() const;
    bool hasCover() const { return !cover().isEmpty(); }
    QVariantList banners() const;

    // A notice's or a banner's button by its action's name (`noticeActionName`).
    Q_INVOKABLE void run(const QString& action);
    // A notice's close button by the notice's kind (`noticeKindName`).
    Q_INVOKABLE void dismiss(const QString& kind);

signals:
    void changed();
    // Buttons whose dialogs belong to the screen's tools.
    void openClipboardRequested();
    void connectionDetailsRequested();

private:
    RemoteSession* session() const;

    LifetimeGuard life_;
    QPointer<SessionViewState> screen_;
    QMetaObject::Connection screenLink_;
    bool drawing_ = false;
    bool saving_ = false;
    QSizeF area_;
    QString gripEdge_ = QStringLiteral("bottom");
    bool sidePanelOpen_ = false;
};

}  // namespace kelvo::app
