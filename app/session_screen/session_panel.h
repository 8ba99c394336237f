#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/remote_session.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class SessionViewState;

// The chat and files panel's rules as values: the texts, the cards and where the side panel
// stands. Everything here reads plain transfers, so it is tested without a session or a window.
namespace panel {

// How many files may be received at once; a further accept is refused by the session.
inline constexpr int kMaxReceiving = SessionTransfers::kMaxReceiving;
// The longest message the field takes.
inline constexpr int kMaxMessageLength = 2000;
// The desktop side panel's width.
inline constexpr qreal kSideWidth = 340;

// "Send a file · up to 2 GB": the smaller of the service's limit (none at 0 or below) and 10 GiB.
QString sendFileLabel(qint64 maxFileBytes, bool preparing, bool arabic);
// "59 s", "1 min", "2 min": whole seconds under a minute (at least 1), otherwise minutes rounded
// up, so a minute and a second reads two minutes and a minute exactly one.
QString timeLeftText(qint64 seconds, bool arabic);
// "1.5 MB of 4 MB · 512 KB/s · about 5 s left"; the rate part only with a rate and a time left.
QString fileProgress(const Transfer& transfer, bool arabic);
// How many of the transfers are being received now.
int receivingCount(const QList<TransferPtr>& transfers);
// Accepting an incoming offer is possible only while fewer than two files are coming in.
bool canAcceptMore(const QList<TransferPtr>& transfers);

// One transfer card: {"id", "name", "line" (size · state), "savedLine", "running" (progress
// bar with a value), "saving" (progress bar without one), "progress" (0..1), "progressLine",
// "showAccept", "acceptEnabled", "acceptTip", "showSave", "showCopy", "stopLabel" (empty: none)}.
QVariantMap transferCard(const Transfer& transfer, const QList<TransferPtr>& all,
                         bool fileClipboard, bool arabic);
// One incoming offer's card body: {"id", "title", "line", "warning", "acceptEnabled",
// "acceptTip"}. `peer` is the other person's name, empty when unknown.
QVariantMap offerCard(const Transfer& transfer, const QList<TransferPtr>& all, const QString& peer,
                      bool arabic);
// The incoming transfers still waiting for an answer, in the session's order.
QList<TransferPtr> offeredFiles(const QList<TransferPtr>& transfers);

// Where the side panel stands in the stage's layer of `layer` size. The phone layout puts it at
// the end edge down to the keyboard when the window is wider than high (at most 0.6 of the
// width and 420), else full width at the bottom resting on the keyboard (at most 0.65 of the
// window's height and the layer's height less the keyboard). `rtl` puts the end edge left.
QRectF sidePanelRect(bool phone, QSizeF window, QSizeF layer, qreal keyboardInset, bool rtl);

// Asks for a place for the offered file and accepts it there. Nothing happens when no place was
// chosen; a refusal of the session (two files already coming, the offer gone meanwhile) answers
// the sentence to show, since the session only drops the chosen file.
using ChooseIncoming =
    std::function<QCoro::Task<std::shared_ptr<IncomingFile>>(QString name, qint64 size)>;
using AcceptIncoming =
    std::function<QCoro::Task<>(TransferPtr transfer, std::shared_ptr<IncomingFile> sink)>;
QCoro::Task<std::optional<QString>> acceptOffer(TransferPtr transfer, ChooseIncoming choose,
                                                AcceptIncoming accept,
                                                std::function<QList<TransferPtr>()> transfers,
                                                bool arabic);

// The file picker: the chosen path or none. `preparing` reports the picker's work on the chosen
// file. The session screen installs the system's dialog; tests install a script.
using OpenFileDialog =
    std::function<QCoro::Task<std::optional<QString>>(std::function<void(bool)> preparing)>;
void setOpenFileDialog(OpenFileDialog dialog);
// The app's dialog for picking a file to send, unless one was installed. Received files ask
// through the app's save dialog (`chooseIncoming`).
void installSystemFileDialogs();

}  // namespace panel

// The panel's state kept by the screen: the message text (kept while the panel is closed) and
// whether the picker is preparing a file. A child of the `SessionViewState`.
class PanelMemory : public QObject {
    Q_OBJECT
public:
    explicit PanelMemory(QObject* parent = nullptr) : QObject(parent) {}
    static PanelMemory* of(SessionViewState* screen);

    QString chatText;
    bool preparingFile = false;
    // The screen's own steps (picking and offering a file) check it after every wait.
    LifetimeGuard life;

signals:
    void changed();
};

// The chat and files panel over one screen and its session: the chat, the message field, the
// file tab's cards and the offers, and their actions. Used by the side panel over the viewer's
// stage, by the host's sharing screen, and by the offers' cards.
class SessionPanelState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY changed)
    // {"text", "mine"}, oldest first.
    Q_PROPERTY(QVariantList chat READ chat NOTIFY changed)
    Q_PROPERTY(QString chatText READ chatText WRITE setChatText NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(int maxMessageLength READ maxMessageLength CONSTANT)
    Q_PROPERTY(QString sendFileLabel READ sendFileLabel NOTIFY changed)
    Q_PROPERTY(bool canSendFile READ canSendFile NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(QVariantList offers READ offers NOTIFY changed)
    // Unread messages and incoming offers waiting for an answer.
    Q_PROPERTY(int badge READ badge NOTIFY changed)

public:
    explicit SessionPanelState(QObject* parent = nullptr);
    ~SessionPanelState() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);

    QVariantList chat() const;
    QString chatText() const;
    void setChatText(const QString& text);
    bool ready() const;
    bool canSend() const;
    int maxMessageLength() const { return panel::kMaxMessageLength; }
    QString sendFileLabel() const;
    bool canSendFile() const;
    QVariantList cards() const;
    QVariantList offers() const;
    int badge() const;

    // The send button: the field's text goes out when it is worth sending.
    Q_INVOKABLE void sendMessage();
    // Enter in the field: the text is handed to the session as it is; the field clears only
    // when the message went out, so a text the session did not take stays to be sent again.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void accept(const QString& id);
    Q_INVOKABLE void stop(const QString& id);
    Q_INVOKABLE void save(const QString& id);
    Q_INVOKABLE void copyToClipboard(const QString& id);
    Q_INVOKABLE void sendFile();
    // Opens or closes the side panel; whatever was unread counts as read.
    Q_INVOKABLE void togglePanel();
    // The side panel's rectangle in a layer of `layer` size (see panel::sidePanelRect).
    Q_INVOKABLE QRectF sideRect(QSizeF layer, qreal keyboardInset) const;

signals:
    void changed();

private:
    void follow();
    bool arabic() const;
    TransferPtr find(const QString& id) const;

    QPointer<SessionViewState> screen_;
    QPointer<RemoteSession> session_;
    QPointer<PanelMemory> memory_;
    QMetaObject::Connection listener_;
    QMetaObject::Connection screenListener_;
    QMetaObject::Connection memoryListener_;
};

}  // namespace kelvo::app
