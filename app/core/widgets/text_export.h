#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

#include "app/core/native/native_helpers.h"

class QQuickItem;

namespace kelvo::app {

class Workspace;

// Saves bytes where the person chooses through the system's save dialog. Failures are thrown.
class LocalFileSaver {
public:
    enum class Outcome { Saved, Cancelled };
    virtual ~LocalFileSaver() = default;
    virtual QCoro::Task<Outcome> saveLocalFile(QByteArray bytes, QString suggestedName) = 0;
};

// The system's save dialog (saveLocalFile): a Qt file dialog, or the chooser given.
class SystemFileSaver final : public LocalFileSaver {
public:
    explicit SystemFileSaver(SaveFileChooser chooser = {}) : chooser_(std::move(chooser)) {}
    QCoro::Task<Outcome> saveLocalFile(QByteArray bytes, QString suggestedName) override;

private:
    SaveFileChooser chooser_;
};

namespace kit {
// The saver the views' exports use: the system's save dialog unless a test chose the path.
LocalFileSaver& fileSaver();
void setSaveFileChooser(SaveFileChooser chooser);  // empty: the system's dialog again
}  // namespace kit

// Offers the text as a UTF-8 file and reports the outcome as a notice: "Export saved." when it
// was saved, the failure's text when it failed, nothing when the person cancelled. Nothing is
// shown once the view has been destroyed.
QCoro::Task<> exportText(QObject* view, bool arabic, LocalFileSaver& saver, QString suggestedName,
                         QString text, std::function<void(const QString&)> showNotice);

// The same from a view: its texts follow the workspace's language and the outcome shows in the
// notice of the nearest page scaffold above the view.
QCoro::Task<> exportText(QQuickItem* view, const Workspace& workspace, LocalFileSaver& saver,
                         QString suggestedName, QString text);

// Shows the text in the notice of the nearest PageScaffold above the item; false, and nothing
// shown, when there is none.
bool showNotice(QQuickItem* item, const QString& text);

}  // namespace kelvo::app
