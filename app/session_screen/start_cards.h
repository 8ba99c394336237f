#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/remote_session.h"
#include "app/session_screen/session_view_state.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

// The text under the support code: empty without an expiry, "Expired" once it has passed, else
// "Expires in M:SS" of the time left (whole minutes without a leading zero, two-digit seconds).
QString expiryLabel(const std::optional<QDateTime>& expires, const QDateTime& now, bool arabic);

// What "Copy invitation" puts on the clipboard: the code as stored (no grouping blanks), the
// passcode and the server address, one per line. Without a code there is nothing to invite to:
// the text is empty, never a half-written invitation.
QString invitationText(const QString& code, const QString& passcode, const QString& server);

// What the invitation card shows where the codes go: "codes" once the session has its code;
// "pending" while it has none yet and nobody asks (the codes are on their way: a progress state,
// not empty boxes); "none" for a session that never gets codes (a share ask: the asker is the
// request, there is nothing to send).
QString invitationCodes(const QString& code, const std::optional<QString>& requesterName);

// The server address with the path "/" and the single query parameter join=code.
QUrl joinLink(const QString& server, const QString& code);

// The risk notice for the server's signal about an account: the text (empty: nothing shown) and
// its tone (KelvoTone: danger for "high", warning for "caution").
struct SignalNoticeView {
    QString text;
    int tone = 0;
    bool operator==(const SignalNoticeView&) const = default;
};
SignalNoticeView signalNotice(const QVariantMap& signal, bool arabic);

// The request line of the invitation card: "<name> would like to connect.", or for an AI agent
// ("participant" with "agent" and "onBehalfOf") the agent and the person it acts for; an empty
// name reads "The other person".
QString requestLine(const QString& requesterName, const Json& participant, bool arabic);

// The workspace and e-mail domain under a verified helper's pill, the non-empty ones joined by
// " · "; nothing for an unverified one (anyone can type those).
QString identityLine(bool verified, const QString& workspace, const QString& emailDomain);

// Which view the viewer's waiting card shows: "A" the code to share, "B" the security code to
// read out, "C" what it waits for.
QString waitingView(const QString& code, const std::optional<QString>& requesterName, bool approved,
                    const std::optional<QString>& securityCode);

// The line of view C; `peerName` is the requester's name, else the session's peer name.
QString waitingLine(bool approved, const QString& peerName, bool arabic);

// The answer buttons under a request to connect: Approve waits `approveDelay` seconds (counting
// down on its label) before it can be pressed; Decline works at once. One per requester.
class RequestAnswerState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the start cards for each requester.")
    Q_PROPERTY(int left READ left NOTIFY changed)
    Q_PROPERTY(bool approveEnabled READ approveEnabled NOTIFY changed)
    Q_PROPERTY(QString approveLabel READ approveLabel NOTIFY changed)
    Q_PROPERTY(QString declineLabel READ declineLabel NOTIFY changed)

public:
    RequestAnswerState(Clock& clock, int approveDelay, bool arabic,
                       std::function<void(bool)> onAnswer, QObject* parent = nullptr);

    int left() const { return left_; }
    bool approveEnabled() const { return left_ < 1; }
    QString approveLabel() const;
    QString declineLabel() const;
    bool counting() const { return timer_.isActive(); }
    void setArabic(bool arabic);

    // Presses: Approve does nothing while it still counts.
    Q_INVOKABLE void approve();
    Q_INVOKABLE void decline();

signals:
    void changed();

private:
    void tick();

    int left_;
    bool arabic_;
    std::function<void(bool)> onAnswer_;
    Timer timer_;
};

// The consent card's countdown: "Decline (60)" counting down once a second and declining by
// itself when it runs out. Allow stops it for good (a slow approval after Allow must not be
// declined), and reads "Connecting…" disabled; Decline stays as an explicit cancel.
class ConsentCountdown : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the start cards for the consent card.")
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
    Q_PROPERTY(bool allowed READ allowed NOTIFY changed)
    Q_PROPERTY(QString declineLabel READ declineLabel NOTIFY changed)
    Q_PROPERTY(QString allowLabel READ allowLabel NOTIFY changed)

public:
    static constexpr int kSeconds = 60;

    ConsentCountdown(Clock& clock, bool arabic, std::function<void(bool)> onAnswer,
                     QObject* parent = nullptr);

    int secondsLeft() const { return secondsLeft_; }
    bool allowed() const { return allowed_; }
    bool counting() const { return timer_.isActive(); }
    QString declineLabel() const;
    QString allowLabel() const;
    void setArabic(bool arabic);

    Q_INVOKABLE void allow();
    Q_INVOKABLE void decline();

signals:
    void changed();

private:
    void tick();

    int secondsLeft_ = kSeconds;
    bool arabic_;
    bool allowed_ = false;
    bool answeredNo_ = false;
    std::function<void(bool)> onAnswer_;
    Timer timer_;
};

// What the three start cards (the host's invitation, the host's consent, the viewer's waiting
// card) show and do, read from the session on every change of it or of the screen (whose ticker
// makes the expiry count down). Times and countdowns run on the session's clock.
class StartCards : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic WRITE setArabic NOTIFY changed)
    // Invitation.
    Q_PROPERTY(QString sessionCode READ sessionCode NOTIFY changed)
    Q_PROPERTY(QString passcode READ passcode NOTIFY changed)
    Q_PROPERTY(bool hasCode READ hasCode NOTIFY changed)
    Q_PROPERTY(QString codes READ codes NOTIFY changed)
    Q_PROPERTY(QString invitation READ invitation NOTIFY changed)
    Q_PROPERTY(bool hasRequest READ hasRequest NOTIFY changed)
    Q_PROPERTY(QString requestText READ requestText NOTIFY changed)
    Q_PROPERTY(bool requesterVerified READ requesterVerified NOTIFY changed)
    Q_PROPERTY(QString requesterIdentity READ requesterIdentity NOTIFY changed)
    Q_PROPERTY(bool answering READ answering NOTIFY changed)
    Q_PROPERTY(kelvo::app::RequestAnswerState* answer READ answer NOTIFY changed)
    // The risk notice of the invitation's request and of the consent card.
    Q_PROPERTY(QString signalText READ signalText NOTIFY changed)
    Q_PROPERTY(int signalTone READ signalTone NOTIFY changed)
    // Consent.
    Q_PROPERTY(QString consentTitle READ consentTitle NOTIFY changed)
    Q_PROPERTY(QString technicianIdentity READ technicianIdentity NOTIFY changed)
    Q_PROPERTY(kelvo::app::ConsentCountdown* consent READ consent NOTIFY changed)
    // Viewer waiting.
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(QString supportCode READ supportCode NOTIFY changed)
    Q_PROPERTY(QString supportLinkText READ supportLinkText NOTIFY changed)
    Q_PROPERTY(QString expiry READ expiry NOTIFY changed)
    Q_PROPERTY(QString securityCode READ securityCode NOTIFY changed)
    Q_PROPERTY(QString readCodeTitle READ readCodeTitle NOTIFY changed)
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)

public:
    explicit StartCards(QObject* parent = nullptr);
    ~StartCards() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);
    bool arabic() const { return arabic_; }
    void setArabic(bool arabic);

    QString sessionCode() const;
    QString passcode() const;
    bool hasCode() const;
    QString codes() const;
    QString invitation() const;
    bool hasRequest() const;
    QString requestText() const;
    bool requesterVerified() const;
    QString requesterIdentity() const;
    bool answering() const { return answering_; }
    RequestAnswerState* answer() const { return answer_.get(); }
    QString signalText() const;
    int signalTone() const;
    QString consentTitle() const;
    QString technicianIdentity() const;
    ConsentCountdown* consent();
    QString view() const;
    QString supportCode() const;
    QString supportLinkText() const;
    QString expiry() const;
    QString securityCode() const;
    QString readCodeTitle() const;
    QString waitingText() const;

    // The copy buttons go through the screen's copy step (`SessionViewState::copyText`): a
    // refused write shows its notice, a good one the card's notice where it has one. False when
    // there was nothing to copy (no code yet) or no screen to copy through.
    Q_INVOKABLE bool copyInvitation();
    Q_INVOKABLE bool copyJoinLink();
    Q_INVOKABLE bool copyCode();
    Q_INVOKABLE bool copyLink();

signals:
    void changed();

private:
    void follow();
    void answerRequest(bool allow);
    void setAnswering(bool on);
    bool copy(const QString& text, const QString& copiedNotice) const;
    QString peerName() const;
    QString server() const;
    static QCoro::Task<> runAnswer(QPointer<StartCards> self, QPointer<RemoteSession> session,
                                   bool allow);

    QPointer<SessionViewState> screen_;
    QPointer<RemoteSession> session_;
    QMetaObject::Connection screenListener_;
    QMetaObject::Connection sessionListener_;
    bool arabic_ = false;
    bool answering_ = false;
    // The requester the answer buttons belong to: a new requester gets buttons of its own.
    std::optional<QString> answerFor_;
    std::unique_ptr<RequestAnswerState> answer_;
    std::unique_ptr<ConsentCountdown> consent_;
};

}  // namespace kelvo::app
