#include "app/core/widgets/text_export.h"

#include <QQuickItem>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"
#include "toolkit/errors.h"

namespace kelvo::app {

// Callers pass named values, never temporaries that need converting: GCC 12 destroys a lambda
// that a co_await-ed call converts to its std::function parameter twice; a lambda holding a
// QPointer then drops the weak reference count of a QML item under the engine (seen as a crash
// when the engine is destroyed).
QCoro::Task<> exportText(QObject* target, bool arabic, LocalFileSaver& saver, QString suggestedName,
                         QString text, std::function<void(const QString&)> showNotice) {
    const QPointer<QObject> view(target);
    QString failure;
    try {
        const QByteArray bytes = text.toUtf8();
        const auto outcome = co_await saver.saveLocalFile(bytes, suggestedName);
        if (!view)
            co_return;
        if (outcome == LocalFileSaver::Outcome::Saved)
            showNotice(l10nFor(arabic).exportSaved());
        co_return;
    } catch (...) {
        failure = errorText(std::current_exception(), arabic);
    }
    if (view)
        showNotice(failure);
}

namespace {
SaveFileChooser& chosenPath() {
    static SaveFileChooser chooser;
    return chooser;
}
}  // namespace

QCoro::Task<LocalFileSaver::Outcome> SystemFileSaver::saveLocalFile(QByteArray bytes,
                                                                    QString suggestedName) {
    const SaveFileChooser chooser = chooser_ ? chooser_ : chosenPath();
    const bool saved = co_await app::saveLocalFile(suggestedName, bytes, chooser);
    co_return saved ? Outcome::Saved : Outcome::Cancelled;
}

namespace kit {

LocalFileSaver& fileSaver() {
    static SystemFileSaver saver;
    return saver;
}

void setSaveFileChooser(SaveFileChooser chooser) {
    chosenPath() = std::move(chooser);
}

}  // namespace kit

bool showNotice(QQuickItem* item, const QString& text) {
    for (QQuickItem* p = item; p; p = p->parentItem()) {
        if (p->objectName() == QLatin1String("kelvoPageScaffold"))
            return QMetaObject::invokeMethod(p, "showNotice", Q_ARG(QString, text));
    }
    return false;
}

QCoro::Task<> exportText(QQuickItem* view, const Workspace& workspace, LocalFileSaver& saver,
                         QString suggestedName, QString text) {
    const QPointer<QQuickItem> guard(view);
    const std::function<void(const QString&)> notify = [guard](const QString& notice) {
        if (guard)
            showNotice(guard, notice);
    };
    const bool arabic = workspace.arabic();
    co_await exportText(view, arabic, saver, suggestedName, text, notify);
}

}  // namespace kelvo::app
