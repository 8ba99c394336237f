#include "app/core/widgets/text_export.h"

#include "app/core/l10n/l10n.h"
#include "toolkit/errors.h"

namespace kelvo::app {

QCoro::Task<> exportText(QPointer<QObject> view, bool arabic, LocalFileSaver& saver,
                         QString suggestedName, QString text,
                         std::function<void(const QString&)> showNotice) {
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
        failure = exceptionText(std::current_exception());
    }
    if (view)
        showNotice(failure);
}

}  // namespace kelvo::app
