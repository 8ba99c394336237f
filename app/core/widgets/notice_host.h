#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "toolkit/clock.h"

namespace kelvo::app {

// The transient notice of one page scaffold: the latest text is shown until it dismisses itself
// after kShowMs; a new notice replaces the shown one and starts the time again.
class NoticeHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)

public:
    static constexpr qint64 kShowMs = 4000;

    explicit NoticeHost(QObject* parent = nullptr) : QObject(parent) {}
    QString text() const { return text_; }
    bool shown() const { return shown_; }

    Q_INVOKABLE void show(const QString& text);
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    QString text_;
    bool shown_ = false;
    Timer hide_;
};

}  // namespace kelvo::app
