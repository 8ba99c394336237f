#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace.h"
#include "app/host/host_access_model.h"
#include "app/host/unattended_agent.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// Which screens a viewer gets: every connected one (starting on the primary), one chosen
// screen, or the two or more screens older settings approved.
enum class ScreenScope { All, One, PreviouslyApproved };

// This computer's anytime-access settings: the values as edited and as last saved, read from
// the server's host entry (on or off, control, restart, service mode) and from the agent
// (screens, clipboard, locking). Saving writes the server first, then the agent, and registers
// or deletes the device key. Questions go out as questionRequested and come back through
// answerQuestion, so every rule runs the same with a window and without one.
class UnattendedPaneModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::Workspace* workspace READ workspace WRITE setWorkspace NOTIFY changed)
    Q_PROPERTY(kelvo::app::HostAccessModel* access READ access WRITE setAccess NOTIFY changed)
    Q_PROPERTY(QObject* agent READ agentObject WRITE setAgentObject NOTIFY changed)
    Q_PROPERTY(bool accessLoaded READ accessLoaded NOTIFY changed)
    Q_PROPERTY(QString accessError READ accessError NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(bool control READ control WRITE setControl NOTIFY changed)
    Q_PROPERTY(bool clipboardShown READ clipboardShown NOTIFY changed)
    Q_PROPERTY(bool clipboard READ clipboard WRITE setClipboard NOTIFY changed)
    Q_PROPERTY(bool lockOnEnd READ lockOnEnd WRITE setLockOnEnd NOTIFY changed)
    Q_PROPERTY(QString scope READ scopeName WRITE setScopeName NOTIFY changed)
    Q_PROPERTY(QVariantList scopeOptions READ scopeOptions NOTIFY changed)
    Q_PROPERTY(QString display READ displayText WRITE setDisplayText NOTIFY changed)
    Q_PROPERTY(QVariantList screens READ screensValue NOTIFY changed)
    Q_PROPERTY(bool serviceMode READ serviceMode NOTIFY changed)
    Q_PROPERTY(bool unsaved READ unsaved NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(QString agentError READ agentError NOTIFY changed)
    Q_PROPERTY(QVariantList people READ people NOTIFY changed)
    Q_PROPERTY(QVariantList members READ membersValue NOTIFY changed)
    Q_PROPERTY(bool canAddPerson READ canAddPerson NOTIFY changed)
    Q_PROPERTY(QString preselectedMember READ preselectedMember NOTIFY changed)

public:
    using ScreenLister = std::function<QCoro::Task<QList<HostDisplay>>()>;

    explicit UnattendedPaneModel(QObject* parent = nullptr);
    UnattendedPaneModel(Workspace& workspace, HostAccessModel& access, UnattendedAgent& agent,
                        QObject* parent = nullptr);
    ~UnattendedPaneModel() override;

    Workspace* workspace() const { return ws_; }
    void setWorkspace(Workspace* workspace);
    HostAccessModel* access() const { return access_; }
    void setAccess(HostAccessModel* access);
    UnattendedAgent* agent() const { return agent_; }
    void setAgent(UnattendedAgent* agent);
    QObject* agentObject() const;
    void setAgentObject(QObject* agent);
    // Null: enumerateHostDisplays.
    void setScreenLister(ScreenLister lister) { listScreens_ = std::move(lister); }

    // --- what the pane shows ---
    bool accessLoaded() const;
    QString accessError() const;
    bool loaded() const { return loaded_; }
    bool enabled() const { return edited_.enabled; }
    void setEnabled(bool on);
    bool control() const { return edited_.control; }
    void setControl(bool on);
    // Ticked only with control on too; the box is enabled only while control is on.
    bool clipboardShown() const { return edited_.clipboard && edited_.control; }
    bool clipboard() const { return edited_.clipboard; }
    void setClipboard(bool on);
    bool lockOnEnd() const { return edited_.lockOnEnd; }
    void setLockOnEnd(bool on);
    ScreenScope scope() const { return edited_.scope; }
    ScreenScope savedScope() const { return saved_.scope; }
    // Choosing One also lists the screens.
    void setScope(ScreenScope scope);
    QString scopeName() const;
    void setScopeName(const QString& name);
    // {"value", "label"} per choice; "previous" only while that is the saved scope.
    QVariantList scopeOptions() const;
    const std::optional<QString>& display() const { return edited_.display; }
    void setDisplay(std::optional<QString> display);
    QString displayText() const { return edited_.display.value_or(QString()); }
    void setDisplayText(const QString& id) { setDisplay(id); }
    const QList<HostDisplay>& screens() const { return screens_; }
    QVariantList screensValue() const;
    bool serviceMode() const { return serviceMode_; }
    bool unsaved() const;
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    QString errorText() const { return error_.value_or(QString()); }
    QString agentError() const;
    // One map per grant of this computer: userId, name, subtitle.
    QVariantList people() const;
    QVariantList membersValue() const;
    bool canAddPerson() const;
    // The signed-in user when a member, else the first member, else nobody.
    QString preselectedMember() const;

    // --- actions ---
    void accessChanged();
    QCoro::Task<> reload();
    QCoro::Task<> chooseDisplay();
    QCoro::Task<> save();
    QCoro::Task<> addPerson(QString memberId, bool control);
    QCoro::Task<> removePerson(QString userId, QString name);
    Q_INVOKABLE void choose() { chooseDisplay(); }
    Q_INVOKABLE void saveChanges() { save(); }
    Q_INVOKABLE void add(const QString& memberId, bool control) { addPerson(memberId, control); }
    Q_INVOKABLE void remove(const QString& userId, const QString& name) {
        removePerson(userId, name);
    }
    Q_INVOKABLE void retry() { reload(); }
    // The answer to a question: true confirmed; false or null not.
    Q_INVOKABLE void answerQuestion(int id, const QVariant& answer);

signals:
    void changed();
    // spec: title, message, confirmLabel, destructive.
    void questionRequested(int id, const QVariantMap& spec);

private:
    struct Values {
        bool enabled = false;
        bool control = false;
        bool reboot = false;
        bool lockOnEnd = true;
        bool clipboard = false;
        ScreenScope scope = ScreenScope::All;
        std::optional<QString> display;
    };
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    QCoro::Task<> saveSteps();
    Future<bool> confirm(QVariantMap spec);
    void listen();
    bool arabic() const;
    void edit(const std::function<void(Values&)>& change);

    LifetimeGuard life_;
    QPointer<Workspace> ws_;
    QPointer<HostAccessModel> access_;
    QPointer<UnattendedAgent> agent_;
    QMetaObject::Connection accessListener_;
    QMetaObject::Connection agentListener_;
    ScreenLister listScreens_;

    Values edited_;
    Values saved_;
    bool serviceMode_ = false;
    bool loaded_ = false;
    QList<HostDisplay> screens_;
    bool busy_ = false;
    std::optional<QString> error_;
    int nextQuestion_ = 1;
    QHash<int, Promise<bool>> questions_;
};

}  // namespace kelvo::app
