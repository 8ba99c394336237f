#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

// Saves bytes where the person chooses through the system's save dialog. Failures are thrown.
class LocalFileSaver {
public:
    enum class Outcome { Saved, Cancelled };
    virtual ~LocalFileSaver() = default;
    virtual QCoro::Task<Outcome> saveLocalFile(QByteArray bytes, QString suggestedName) = 0;
};

// Offers the text as a UTF-8 file and reports the outcome as a notice: "Export saved." when it
// was saved, the failure's text when it failed, nothing when the person cancelled. Nothing is
// shown once the view has left the screen (view null).
QCoro::Task<> exportText(QPointer<QObject> view, bool arabic, LocalFileSaver& saver,
                         QString suggestedName, QString text,
                         std::function<void(const QString&)> showNotice);

}  // namespace kelvo::app
