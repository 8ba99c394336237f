#include "app/core/native/native_helpers.h"

#include <QFileDialog>
#include <QHostInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <utility>

#include "app/core/l10n/l10n.h"
#include "app/core/native/native_host.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

// Texts are made outside the coroutines: GCC 12 cannot keep string-literal temporaries alive
// across co_await.
Future<QVariant> fullscreenCall(bool enabled) {
    return NativeHost::channel().call(QString::fromLatin1("fullscreen"),
                                      QVariantMap{{QString::fromLatin1("enabled"), enabled}});
}

std::optional<QString> chooseWithDialog(const QString& suggestedName) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString path = QFileDialog::getSaveFileName(
        nullptr, QString(), folder.isEmpty() ? suggestedName : folder + u'/' + suggestedName);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

// The catalogue's English sentence travels; errorText shows it in the interface language. The
// system's own reason is English only, so it goes to the log instead.
[[noreturn]] void writeFailed(const QString& reason) {
    qWarning("Saving a file failed: %s", qPrintable(reason));
    throw Refusal(l10nFor(false).errFileNotSaved());
}

}  // namespace

QCoro::Task<> setAppFullscreen(bool enabled) {
    co_await fullscreenCall(enabled);
}

std::optional<QString> localHostName() {
    const QString name = QHostInfo::localHostName();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

namespace {

std::optional<QString>& queuedSavePath() {
    static std::optional<QString> path;
    return path;
}

std::optional<QString>& queuedOpenPath() {
    static std::optional<QString> path;
    return path;
}

std::optional<QString> pickWithDialog() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString path = QFileDialog::getOpenFileName(nullptr, QString(), folder);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

}  // namespace

QCoro::Task<std::optional<QString>> chooseSavePath(QString suggestedName) {
    if (std::optional<QString> queued = std::exchange(queuedSavePath(), std::nullopt))
        co_return queued;
    co_return chooseWithDialog(suggestedName);
}

void answerNextSaveDialog(QString path) {
    queuedSavePath() = std::move(path);
}

QCoro::Task<std::optional<QString>> chooseOpenPath() {
    if (std::optional<QString> queued = std::exchange(queuedOpenPath(), std::nullopt))
        co_return queued;
    co_return pickWithDialog();
}

void answerNextOpenDialog(QString path) {
    queuedOpenPath() = std::move(path);
}

QCoro::Task<std::optional<QString>> chooseLocalFolder(QString title) {
    const QString folder = QFileDialog::getExistingDirectory(
        nullptr, title, QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    if (folder.isEmpty())
        co_return std::nullopt;
    co_return folder;
}

QCoro::Task<bool> saveLocalFile(QString fileName, QByteArray bytes, SaveFileChooser chooser) {
    std::optional<QString> path;
    if (chooser)
        path = co_await chooser(fileName);
    else
        path = co_await chooseSavePath(fileName);
    if (!path)
        co_return false;
    // Written beside the target and moved over it at the end, so a failed write never leaves
    // half a file in place of the old one.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        writeFailed(file.errorString());
    co_return true;
}

}  // namespace kelvo::app
