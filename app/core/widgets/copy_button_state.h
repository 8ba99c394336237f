#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>

#include "toolkit/clock.h"

namespace kelvo::app {

// Writes plain text to the system clipboard; false when there is none or it refused the text.
bool writeClipboardText(const QString& text);

// The state of one copy button: the outcome of the last press, shown for 3 s after the last
// press, then back to none. Destroying the state (the button leaving the screen) cancels the
// reset, so it never fires into a removed button.
class CopyButtonState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Result result READ result NOTIFY resultChanged)

public:
    enum Result { None, Copied, Failed };
    Q_ENUM(Result)

    static constexpr qint64 kResetMs = 3000;

    // Writes plain text to the system clipboard; false when the write failed.
    using ClipboardWriter = std::function<bool(const QString&)>;

    explicit CopyButtonState(QObject* parent = nullptr);
    Result result() const { return result_; }

    Q_INVOKABLE void press(const QString& text);

    // For tests: the writer every state made from now on uses (null: the system clipboard).
    static void setClipboardWriter(ClipboardWriter writer);

signals:
    void resultChanged();

private:
    void setResult(Result r);
    Result result_ = None;
    Timer reset_;
};

}  // namespace kelvo::app
