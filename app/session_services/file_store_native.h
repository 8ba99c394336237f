#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session_services/file_transfer.h"
#include "app/session_services/serial_worker.h"

namespace kelvo::app {

// Moves a finished partial file to the chosen path (replacing a file of that name) and answers
// that path. Fails when the rename does (a folder in the way, another file system).
QCoro::Task<QString> placeOnDisk(QString partialPath, QString finalPath);

// A received file on disk. Its bytes go to a partial file beside the chosen path that this sink
// created itself (exclusively, mode 0600), with the whole length reserved when it is opened, so
// a place without room fails before the first byte. The commit flushes it to the disk and moves
// it into place; a discard deletes only the partial file it made. Every operation runs off the
// event loop, one after another.
class DiskIncoming : public IncomingFile {
public:
    using Place = std::function<QCoro::Task<QString>(QString partialPath)>;
    // `partialPath` is "<chosen path>.kelvopart"; when a file of that name exists it is left
    // alone and the partial file takes a unique name beside it. Fails with the "could not be
    // saved here" sentence.
    static QCoro::Task<std::shared_ptr<DiskIncoming>> open(QString partialPath, qint64 size,
                                                           Place place);
    ~DiskIncoming() override;

    QCoro::Task<> write(QByteArray bytes) override;
    QCoro::Task<> commit() override;
    QCoro::Task<> discard() override;
    QCoro::Task<bool> save() override { co_return true; }
    bool needsSaveStep() const override { return false; }
    std::optional<QString> savedPath() const override { return savedPath_; }
    // Where the bytes are being written.
    const QString& partialPath() const { return partialPath_; }

private:
    struct File;
    DiskIncoming(std::shared_ptr<File> file, QString partialPath, Place place,
                 std::unique_ptr<SerialWorker> worker);
    std::shared_ptr<File> file_;
    QString partialPath_;
    Place place_;
    std::optional<QString> savedPath_;
    bool committed_ = false;
    std::unique_ptr<SerialWorker> worker_;
};

// The platform's save dialog: given the suggested name, it answers the chosen path or none.
// Without one installed the app's own save dialog asks (`chooseSavePath`); tests install a script.
using SaveDialog = std::function<QCoro::Task<std::optional<QString>>(QString suggestedName)>;
void setSaveDialog(SaveDialog dialog);

// Asks where to save a received file; none when the person chose no place.
QCoro::Task<std::shared_ptr<IncomingFile>> chooseIncoming(QString name, qint64 size);

// A local file the person chose to send: its name, its current length and its bytes read off
// the event loop. Fails with "This file could not be read." when its length cannot be read.
OutgoingFile openLocalFile(const QString& path);

// A local file the person copied; none unless it is an absolute path to a regular file of at
// most `limit` bytes. Its stream fails with "The copied file changed. Copy it again to send it."
// when the file is no longer what was found.
QCoro::Task<std::optional<OutgoingFile>> sourceClipboardFile(QString path, qint64 limit);

}  // namespace kelvo::app
