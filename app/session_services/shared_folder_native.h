#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>
#include <sys/types.h>

#include "app/session_services/file_transfer.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

namespace folder_text {
inline const QString kNotFolder = QStringLiteral("Choose a local folder.");
inline const QString kNotSpecific = QStringLiteral("Choose a specific local folder without links.");
inline const QString kTooBig = QStringLiteral("Choose a smaller folder to share.");
inline const QString kChanged = QStringLiteral("The shared item has changed.");
inline const QString kLinks = QStringLiteral("Links cannot be shared.");
inline const QString kFolderUnavailable = QStringLiteral("The shared folder is unavailable.");
inline const QString kFileUnavailable = QStringLiteral("The shared file is unavailable.");
inline const QString kFileTooLarge = QStringLiteral("The shared file exceeds 10 GB.");
inline const QString kFileChanged = QStringLiteral("The shared file has changed.");
inline const QString kListingTimedOut = QStringLiteral("The shared folder did not answer in time.");
}  // namespace folder_text

// The host's read-only view of one published folder. Every item is reached from the folder's
// own handle, one name at a time and never through a link, and must still be the very file or
// folder that was listed (same device and inode), so nothing outside the folder can be listed
// or read however the tree changes meanwhile. Directory reads and file reads run off the event
// loop.
class SharedFolder : public std::enable_shared_from_this<SharedFolder> {
public:
    static constexpr int kPageEntries = 40;
    static constexpr int kMaxPage = 59;
    static constexpr int kMaxItems = 2400;
    static constexpr qint64 kItemWaitMs = 8000;
    static constexpr qsizetype kMaxTokenUnits = 32;
    static constexpr qsizetype kMaxNameUnits = 240;
    static constexpr qint64 kReadPieceBytes = 65'536;

    struct Entry {
        QString id;
        QString path;
        QString name;
        bool folder = false;
        qint64 size = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };

    static QCoro::Task<std::shared_ptr<SharedFolder>> open(QString path, Clock& clock);
    ~SharedFolder();

    // {"entries": [{"id", "name", "folder", "size"}...], "more": bool}
    QCoro::Task<Json> list(QString token, qint64 page);
    QCoro::Task<OutgoingFile> read(QString token);

    const QString& root() const { return root_; }
    const QString& shareKey() const { return shareKey_; }
    int registered() const { return int(entries_.size()); }

    // Runs on the reading thread after an item's path was checked and before it is opened:
    // tests change the tree there.
    std::function<void(const QString& path)> afterCheck;

private:
    struct Root;
    SharedFolder(std::shared_ptr<Root> root, QString path, Clock& clock);

    std::shared_ptr<Root> handle_;
    QString root_;
    QString shareKey_;
    int counter_ = 0;
    QHash<QString, Entry> entries_;
    QHash<QString, QList<Entry>> listings_;
    Clock& clock_;
};

}  // namespace kelvo::app
