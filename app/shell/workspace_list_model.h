#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class Workspace;

// The "Workspaces" dialog: the user's workspaces, loaded once per opening, the current one
// marked and not choosable. Its answer: a workspace id, "" to join one, none for Cancel or a
// tap outside.
class WorkspaceListModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the shell")
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // One map per workspace, in the server's order: id, name, subtitle, current.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    WorkspaceListModel(Workspace& workspace, QObject* parent = nullptr);
    ~WorkspaceListModel() override;

    bool loading() const { return loading_; }
    const QString& error() const { return error_; }
    QVariantList rows() const;
    bool arabic() const { return arabic_; }
    bool closed() const { return closed_; }

    // Loads the rows (the opener calls it once as the dialog opens).
    void load();
    Q_INVOKABLE void choose(const QString& id);
    Q_INVOKABLE void joinWorkspace();
    Q_INVOKABLE void cancel();

    Future<std::optional<QString>> result() const { return answer_.future(); }

signals:
    void changed();
    void finished();

private:
    QCoro::Task<> loadRows();
    void finish(std::optional<QString> answer);

    LifetimeGuard life_;
    Workspace* ws_;
    bool arabic_;
    bool loading_ = false;
    bool closed_ = false;
    QString error_;
    std::vector<Json> rows_;
    Promise<std::optional<QString>> answer_;
};

// "Join a workspace": the invite code (kept without the blanks around it), the busy flag and the
// error under the field. Its answer: the accepted workspace, or none for Cancel.
class JoinWorkspaceModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the shell")
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    static constexpr int kMaxLength = 100;

    JoinWorkspaceModel(Workspace& workspace, QObject* parent = nullptr);
    ~JoinWorkspaceModel() override;

    const QString& code() const { return code_; }
    void setCode(const QString& text);
    bool busy() const { return busy_; }
    const QString& error() const { return error_; }
    bool arabic() const { return arabic_; }
    bool closed() const { return closed_; }

    Q_INVOKABLE void accept();
    QCoro::Task<> acceptTask();
    Q_INVOKABLE void cancel();

    Future<std::optional<Json>> result() const { return answer_.future(); }

signals:
    void changed();
    void finished();

private:
    void finish(std::optional<Json> workspace);

    LifetimeGuard life_;
    Workspace* ws_;
    bool arabic_;
    QString code_;
    bool busy_ = false;
    bool closed_ = false;
    QString error_;
    Promise<std::optional<Json>> answer_;
};

}  // namespace kelvo::app
