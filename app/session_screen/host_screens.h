#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSizeF>
#include <QVariantList>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/desktop_capturer_native.h"
#include "app/media_bridge/rtc_video_view.h"
#include "app/session/remote_session.h"
#include "app/session_screen/session_view_state.h"
#include "toolkit/future.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// ---------------------------------------------------------------- pure rules

// Where a video of `video`'s size stands inside `box` when it is fitted whole and centred: the
// whole box while the video's size is not known yet.
QRectF containedVideo(const QSizeF& box, const QSizeF& video);

// The centres of the viewer's marks in a box showing the shared display fitted whole: each point
// (x, y) is a fraction of the display, so it maps into the fitted video, never into the bars
// beside it. Points outside 0..1 (or not two numbers) are dropped; at most 300 are kept, the
// newest.
QList<QPointF> markCentres(const QVariantList& points, const QSizeF& box, const QSizeF& video);

// The whole minutes an agent's full control has left, rounded up: 61 s gives 2, 60 s 1, under
// one second 0.
int agentMinutesLeft(qint64 timeLeftMs);
// "n min left" / the Arabic phrase with its plural form.
QString agentMinutesPhrase(int minutes, bool arabic);

// What the sharing pills read from the session, as a value.
struct SharingFacts {
    bool connected = false;
    bool control = false;
    std::optional<ConnectionQuality> quality;
    bool codeConfirmed = false;
    bool recording = false;
    bool unattended = false;
    bool requesterVerified = false;
    bool agent = false;
    bool agentFullControl = false;
    qint64 agentTimeLeftMs = 0;

    static SharingFacts of(const RemoteSession& session);
};

struct SharingPill {
    QString kind;  // "control", "connection", "code", "recording", "account", "agent"
    QString text;
    int tone = 0;  // KelvoTone
};

// The status pills of the sharing card, in their order.
QList<SharingPill> sharingPills(const SharingFacts& facts, bool arabic);

// How the status card names the other side: an agent's words, the peer's name, or the lower-case
// "the other person".
QString sharingLabel(const RemoteSession& session, bool arabic);
// The control request card's title: the viewer asks, or the host itself asked before the code
// was compared (then the card only asks to compare first).
QString controlCardTitle(const QString& peerName, bool hostAsked, bool arabic);
QString displayCardTitle(const QString& peerName, bool arabic);

// ---------------------------------------------------------------- state

// What the host screens keep for the life of the session screen: the "Include sound" choice
// and whether the open control card came from the host's own "Allow control". Kept as a child
// of the screen's state so a rebuilt region finds the same values.
class HostScreenMemory : public QObject {
    Q_OBJECT
public:
    explicit HostScreenMemory(QObject* parent = nullptr) : QObject(parent) {}
    static HostScreenMemory* of(SessionViewState* screen);

    bool includeSound = false;
    bool hostAskedControl = false;
};

// The choose screen and the sharing step: "Share my screen" lists the displays; one is shared at
// once, any other count opens "Choose a screen" (the tiles, Cancel). Also the confirmation asked
// before the viewer may switch among the displays.
class HostShareState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY changed)
    Q_PROPERTY(bool includeSound READ includeSound WRITE setIncludeSound NOTIFY changed)
    // The "Choose a screen" dialog is open, with one tile per display: {"name", "image" (a data
    // URL, empty without a thumbnail)}.
    Q_PROPERTY(bool choosing READ choosing NOTIFY changed)
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    // The display-switching confirmation is open.
    Q_PROPERTY(bool confirmingDisplays READ confirmingDisplays NOTIFY changed)

public:
    explicit HostShareState(QObject* parent = nullptr);
    ~HostShareState() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);
    bool includeSound() const;
    void setIncludeSound(bool on);
    bool choosing() const { return choosing_; }
    QVariantList tiles() const;
    bool confirmingDisplays() const { return confirmation_.has_value(); }

    // "Share my screen": the whole step runs in the screen's `act`.
    Q_INVOKABLE void shareMyScreen();
    // A tile: closes the dialog, then shares that display in an `act` of its own.
    Q_INVOKABLE void pick(int index);
    // Cancel or a dismissed dialog: closes it, nothing else.
    Q_INVOKABLE void cancelChoice();

    // Asks the host whether the viewer may switch among the displays; true only for Allow.
    QCoro::Task<bool> confirmDisplaySharing();
    Q_INVOKABLE void answerDisplaySharing(bool allow);

    // The displays of the open dialog (tests).
    const QList<DesktopSourcePtr>& sources() const { return sources_; }

signals:
    void changed();

private:
    static QCoro::Task<> runShare(QPointer<HostShareState> self, QPointer<RemoteSession> session);
    static QCoro::Task<> runPick(QPointer<RemoteSession> session, QString source, bool audio);
    void openChoice(QList<DesktopSourcePtr> sources);

    QPointer<SessionViewState> screen_;
    QPointer<RemoteSession> session_;
    bool choosing_ = false;
    QList<DesktopSourcePtr> sources_;
    std::optional<Promise<bool>> confirmation_;
};

// The host sharing screen's decisions: the status card, the control and display request cards,
// the preview's marks. Reads the session afresh on each of its changes.
class HostSharingState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY changed)
    // The status card.
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QVariantList pills READ pills NOTIFY changed)
    Q_PROPERTY(QString codeLine READ codeLine NOTIFY changed)
    Q_PROPERTY(bool showComparison READ showComparison NOTIFY changed)
    Q_PROPERTY(bool codeKnown READ codeKnown NOTIFY changed)
    // The six digits, without the gap.
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)
    Q_PROPERTY(QString panicNote READ panicNote NOTIFY changed)
    Q_PROPERTY(bool showControlButton READ showControlButton NOTIFY changed)
    Q_PROPERTY(bool controlOn READ controlOn NOTIFY changed)
    Q_PROPERTY(bool canOfferControl READ canOfferControl NOTIFY changed)
    // The control request card.
    Q_PROPERTY(bool showControlCard READ showControlCard NOTIFY changed)
    Q_PROPERTY(QString controlTitle READ controlTitle NOTIFY changed)
    Q_PROPERTY(bool cardCodeConfirmed READ cardCodeConfirmed NOTIFY changed)
    Q_PROPERTY(QString askToReadLine READ askToReadLine NOTIFY changed)
    Q_PROPERTY(bool canAllowControl READ canAllowControl NOTIFY changed)
    // The display request card.
    Q_PROPERTY(bool showDisplayCard READ showDisplayCard NOTIFY changed)
    Q_PROPERTY(QString displayTitle READ displayTitle NOTIFY changed)
    // An AI agent's part of the card.
    Q_PROPERTY(bool agent READ agent NOTIFY changed)
    Q_PROPERTY(bool agentFullControl READ agentFullControl NOTIFY changed)
    Q_PROPERTY(bool agentModeChangeFailed READ agentModeChangeFailed NOTIFY changed)
    Q_PROPERTY(bool secretEntry READ secretEntry NOTIFY changed)
    // The preview's marks ([x, y] fractions of the display).
    Q_PROPERTY(QVariantList marks READ marks NOTIFY changed)

public:
    explicit HostSharingState(QObject* parent = nullptr);
    ~HostSharingState() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);

    bool connected() const;
    QString title() const;
    QVariantList pills() const;
    QString codeLine() const;
    bool showComparison() const;
    bool codeKnown() const;
    QString code() const;
    bool canConfirm() const;
    QString panicNote() const;
    bool showControlButton() const;
    bool controlOn() const;
    bool canOfferControl() const;
    bool showControlCard() const;
    QString controlTitle() const;
    bool cardCodeConfirmed() const;
    QString askToReadLine() const;
    bool canAllowControl() const;
    bool showDisplayCard() const;
    QString displayTitle() const;
    QVariantList marks() const;
    bool agent() const;
    bool agentFullControl() const;
    bool agentModeChangeFailed() const;
    bool secretEntry() const;

    Q_INVOKABLE void switchToSupervised();
    Q_INVOKABLE void setSecretEntry(bool on);
    Q_INVOKABLE void confirmCode();
    Q_INVOKABLE void codeDifferent();
    Q_INVOKABLE void stopControl();
    Q_INVOKABLE void offerControl();
    Q_INVOKABLE void answerControl(bool allow);
    Q_INVOKABLE void answerDisplay(bool allow);

signals:
    void changed();

private:
    void follow();
    bool arabic() const;
    QString peerOrOther() const;
    HostScreenMemory* memory() const;

    QPointer<SessionViewState> screen_;
    QPointer<RemoteSession> session_;
    QMetaObject::Connection listener_;
};

// ---------------------------------------------------------------- items

// The viewer's marks over the shared preview: an amber ring for each point, inside the fitted
// video and clipped to it. Takes no pointer input.
class Marks : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList points READ points WRITE setPoints NOTIFY pointsChanged)
    Q_PROPERTY(QSizeF videoSize READ videoSize WRITE setVideoSize NOTIFY videoSizeChanged)
    // The rounded corners of the box the marks stand in; nothing is drawn beyond them.
    Q_PROPERTY(
        qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)

public:
    static constexpr qreal kRadius = 8;
    static constexpr qreal kStroke = 3;

    explicit Marks(QQuickItem* parent = nullptr);

    const QVariantList& points() const { return points_; }
    void setPoints(const QVariantList& points);
    QSizeF videoSize() const { return videoSize_; }
    void setVideoSize(const QSizeF& size);
    qreal cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(qreal radius);
    // Where the rings are drawn now (tests).
    QList<QPointF> centres() const;

    void paint(QPainter* painter) override;

signals:
    void pointsChanged();
    void videoSizeChanged();
    void cornerRadiusChanged();

private:
    QVariantList points_;
    QSizeF videoSize_;
    qreal cornerRadius_ = 0;
};

// The host's own preview of what it shares: the session's renderer, fitted whole.
class SharedPreviewVideo : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(QSizeF videoSize READ videoSize NOTIFY videoSizeChanged)

public:
    explicit SharedPreviewVideo(QQuickItem* parent = nullptr);

    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);
    QSizeF videoSize() const;
    RTCVideoView* view() const { return view_; }

signals:
    void sessionChanged();
    void videoSizeChanged();

private:
    RTCVideoView* view_;
    QPointer<RemoteSession> session_;
    QMetaObject::Connection sizeListener_;
};

}  // namespace kelvo::app
