/*
 * Holds the state behind the first-sign-in form and offers it to QML as properties that share one
 * change signal, so any change makes QML read them all again. Texts flow in through the setters,
 * and start() checks and sends them. Until a workspace is set, the actions do nothing.
 */
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace.h"

namespace kelvo::app {

// The first-sign-in form: the user's name, the team's name (owners only) and this device's
// name (registered devices only), sent with the workspace's onboarding call.
class OnboardingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::Workspace* workspace READ workspace WRITE setWorkspace NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    Q_PROPERTY(QString device READ device WRITE setDevice NOTIFY changed)
    Q_PROPERTY(bool showTeam READ showTeam NOTIFY changed)
    Q_PROPERTY(bool showDevice READ showDevice NOTIFY changed)
    Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
    Q_PROPERTY(QString teamError READ teamError NOTIFY changed)
    Q_PROPERTY(QString deviceError READ deviceError NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString startLabel READ startLabel NOTIFY changed)

public:
    // QML creates the model this way and sets the workspace property afterwards.
    explicit OnboardingModel(QObject* parent = nullptr) : QObject(parent) {}
    explicit OnboardingModel(Workspace& workspace, QObject* parent = nullptr);

    Workspace* workspace() const { return ws_; }
    // Takes the initial texts from the workspace the first time one is given.
    void setWorkspace(Workspace* workspace);
    // These return the text as kept for editing, with outer spaces; trimming happens only on
    // sending.
    QString name() const { return name_; }
    QString team() const { return team_; }
    QString device() const { return device_; }
    void setName(const QString& text);
    void setTeam(const QString& text);
    void setDevice(const QString& text);
    bool showTeam() const;
    bool showDevice() const;
    // Set by a start and cleared by an edit of the same field; empty means there is nothing to
    // show.
    QString nameError() const { return nameError_; }
    QString teamError() const { return teamError_; }
    QString deviceError() const { return deviceError_; }
    bool busy() const { return busy_; }
    QString error() const { return error_; }
    QString startLabel() const;

    Q_INVOKABLE void start();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void switchLanguage();
    // The awaitable form of start(); a failed send ends up in error().
    QCoro::Task<> startTask();

signals:
    void changed();

private:
    // Not owned, and not reset when the workspace is destroyed, so the workspace must outlive its
    // use here. Once set it can be replaced but not set back to null.
    Workspace* ws_ = nullptr;
    // Cut to field_limit::kOnboarding on every assignment.
    QString name_, team_, device_;
    QString nameError_, teamError_, deviceError_;
    bool busy_ = false;
    QString error_;
};

}  // namespace kelvo::app
