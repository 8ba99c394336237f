#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/method_channel.h"
#include "toolkit/observable.h"

namespace kelvo::app {

class RemoteSession;

// What the host shell reads of the attached session, and the two things it asks of it. A
// session view notifies (changed) after each change of the session it shows.
class HostShellSession : public Observable {
    Q_OBJECT
public:
    struct Agent {
        QString agent;       // the AI agent's display name, may be empty
        QString onBehalfOf;  // the person it acts for, may be empty
    };

    using Observable::Observable;

    virtual bool isHost() const = 0;
    virtual bool terminal() const = 0;
    virtual bool approved() const = 0;
    virtual bool capturing() const = 0;  // the host has a capture stream
    virtual bool connected() const = 0;
    virtual bool control() const = 0;
    virtual bool controlRequested() const = 0;
    virtual bool agentFullControl() const = 0;
    virtual std::optional<QString> requesterName() const = 0;
    virtual std::optional<QString> peerName() const = 0;
    virtual std::optional<Agent> agent() const = 0;

    virtual QCoro::Task<> end() = 0;
    virtual QCoro::Task<> setControl(bool on) = 0;
};

// The shell's view of a real RemoteSession; it follows the session's notifications and lives as
// a child of it.
class RemoteSessionShellView final : public HostShellSession {
    Q_OBJECT
public:
    explicit RemoteSessionShellView(RemoteSession& session);

    bool isHost() const override;
    bool terminal() const override;
    bool approved() const override;
    bool capturing() const override;
    bool connected() const override;
    bool control() const override;
    bool controlRequested() const override;
    // Full control of an AI agent comes with the agent's own participant; none in this build.
    bool agentFullControl() const override { return false; }
    std::optional<QString> requesterName() const override;
    std::optional<QString> peerName() const override;
    std::optional<Agent> agent() const override;
    QCoro::Task<> end() override;
    QCoro::Task<> setControl(bool on) override;

private:
    QPointer<RemoteSession> session_;
};

// The label of the other side of a session, in the given language: an AI agent's words, else the
// peer's name, else the requester's name; none when nothing is known.
std::optional<QString> helperLabel(const HostShellSession& session, bool arabic);

// The application-logic end of the native shell: the status item and its menu ("shell.update"),
// notifications ("shell.notify"), the window title ("shell.title"), and Stop and the emergency
// key coming back from the native side. One per process.
class HostShell : public QObject {
    Q_OBJECT
public:
    static HostShell& instance();

    void setLanguage(bool arabic);
    void attach(HostShellSession* session);
    void setUnattendedEnabled(bool enabled);
    bool unattendedEnabled() const { return unattendedEnabled_; }

    // The emergency-key sentence, or none while the key is not known to be held.
    std::optional<QString> panicNote() const;
    // Answers a call from the native side; acts only for an attached host session.
    QCoro::Task<> handleNativeCall(MethodCall call);

    bool arabic() const { return arabic_; }
    bool bound() const { return bound_; }
    bool hotkeyReady() const { return hotkeyReady_; }
    const QString& lastUpdate() const { return lastUpdate_; }
    HostShellSession* session() const { return session_.data(); }

    // Back to the state of a new process (tests).
    void resetForTesting();

private:
    HostShell() = default;

    void bind();
    void sync();
    void update(QVariantMap map);
    void tell(HostShellSession& session, const QString& label);
    void notifyUser(const QString& title, const QString& body);
    void invoke(const QString& method, const QVariantMap& arguments);
    QString label() const;
    QString keySentence() const;

    QPointer<HostShellSession> session_;
    QMetaObject::Connection listener_;
    bool arabic_ = false;
    bool bound_ = false;
    QString lastUpdate_;
    bool unattendedEnabled_ = false;
    std::optional<QString> knockName_;
    bool connectedTold_ = false;
    bool controlAskSeen_ = false;
    bool controlSeen_ = false;
    // The emergency key is not promised to the user until the native shell said it holds it.
    bool hotkeyReady_ = false;
    quint64 generation_ = 0;  // ends answers meant for a shell reset in between (tests)
};

}  // namespace kelvo::app
