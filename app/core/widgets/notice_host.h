#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>

#include "toolkit/clock.h"

namespace kelvo::app {

// The transient notice of one page scaffold: the latest text is shown until it dismisses itself
// after kShowMs; a new notice replaces the shown one and starts the time again.
class NoticeHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    // The label of the notice's one action; empty for a plain notice.
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)

public:
    static constexpr qint64 kShowMs = 4000;

    explicit NoticeHost(QObject* parent = nullptr) : QObject(parent) {}
    QString text() const { return text_; }
    bool shown() const { return shown_; }

    Q_INVOKABLE void show(const QString& text);
    // A notice with an action: it stays until dismissed or acted on.
    void showWithAction(const QString& text, const QString& label, std::function<void()> action);
    QString actionLabel() const { return actionLabel_; }
    // Runs the action once and dismisses the notice.
    Q_INVOKABLE void runAction();
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    QString text_;
    QString actionLabel_;
    std::function<void()> action_;
    bool shown_ = false;
    Timer hide_;
};

}  // namespace kelvo::app
