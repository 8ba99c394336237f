/*
 * Writes a received file to disk through a partial file and reads local files to send, keeping
 * most blocking system calls on worker threads. On the way in, chooseIncoming gets a path and
 * DiskIncoming::open creates and reserves the partial file. Writes then append to it, and commit
 * flushes it and renames it into place, while discard removes it. On the way out, an OutgoingFile
 * carries a size measured up front and a function that makes a LocalFileStream, which opens the
 * file at its first read. Worker jobs hold shared state rather than the object that queued them,
 * so a job does not depend on that object's members.
 */
#include "app/session_services/file_store_native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <QDebug>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "app/core/native/native_helpers.h"
#include "toolkit/errors.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {

namespace {

// chooseIncoming appends this suffix and DiskIncoming::open strips it to build alternative names,
// so both must use the same constant.
const QString kPartialSuffix = QStringLiteral(".kelvopart");
const QString kUnreadable = QStringLiteral("This file could not be read.");
const QString kCopiedChanged = QStringLiteral("The copied file changed. Copy it again to send it.");
// Upper bound for one read, and so for the memory one chunk takes.
constexpr qint64 kReadChunkBytes = 1'048'576;

// The result is a temporary, so its constData() is good only within the full expression that makes
// the system call.
QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// Reads errno, so it must run before any other call that could overwrite it. A full disk during a
// write gives text such as "write: No space left on device".
[[noreturn]] void failErrno(const char* what) {
    throw Refusal(QStringLiteral("%1: %2").arg(QLatin1String(what),
                                               QString::fromLocal8Bit(std::strerror(errno))));
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped: if 60 of 100
// bytes are taken, data moves on by 60 and length becomes 40.
void writeAll(int fd, const char* data, qint64 length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failErrno("write");
        }
        data += n;
        length -= n;
    }
}

// Reserves `size` bytes for the file: the blocks themselves where the file system can, else a
// check of the free space before the length is set (a length alone would leave a sparse file
// that runs out of room half-way).
bool reserve(int fd, qint64 size) {
    if (size <= 0)
        return true;
    // Mode 0 also sets the file length, so the partial file has its full size before any data
    // arrives and its size does not show progress.
    if (::fallocate(fd, 0, 0, off_t(size)) == 0)
        return true;
    // Only a missing fallocate leads to the fallback; any other error, such as a full disk, is
    // final.
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    struct statvfs room {};
    if (::fstatvfs(fd, &room) != 0)
        return false;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. With 1,000
    // blocks of 4,096 bytes, 4,096,000 bytes are free, so a size of 5,000,000 is refused.
    if (qint64(room.f_bavail) * qint64(room.f_frsize) < size)
        return false;
    return ::ftruncate(fd, off_t(size)) == 0;
}

}  // namespace

// The open partial file; touched only on the sink's worker thread.
struct DiskIncoming::File {
    int fd = -1;
    QString path;
    bool closed = false;
    // The descriptor number may be reused by another open in the process once it is closed, so a
    // second close could hit an unrelated file. The closed flag also makes later writes and
    // commits refuse.
    void closeOnce() {
        if (closed)
            return;
        closed = true;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~File() { closeOnce(); }
};

QCoro::Task<QString> placeOnDisk(QString partialPath, QString finalPath) {
    SerialWorker worker;
    Future<QString> placed = worker.run([partialPath, finalPath] {
        if (::rename(nativePath(partialPath).constData(), nativePath(finalPath).constData()) != 0)
            failErrno("rename");
        // The new name is durable only once the folder itself is on the disk.
        const QByteArray folder = nativePath(QFileInfo(finalPath).absolutePath());
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The rename has already happened, so failing to open or sync the folder does not fail the
        // placement.
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return finalPath;
    });
    QString placedPath = co_await placed;
    co_return placedPath;
}

DiskIncoming::DiskIncoming(std::shared_ptr<File> file, QString partialPath, Place place,
                           std::unique_ptr<SerialWorker> worker)
    : file_(std::move(file)),
      partialPath_(std::move(partialPath)),
      place_(std::move(place)),
      worker_(std::move(worker)) {}

// Destruction closes the descriptor through File but does not delete the partial file; only
// discard() does that.
DiskIncoming::~DiskIncoming() {
    worker_.reset();
}

QCoro::Task<std::shared_ptr<DiskIncoming>> DiskIncoming::open(QString partialPath, qint64 size,
                                                              Place place) {
    auto worker = std::make_unique<SerialWorker>();
    auto file = std::make_shared<File>();
    Future<bool> made = worker->run([file, partialPath, size] {
        QString path = partialPath;
        QString base = partialPath;
        if (base.endsWith(kPartialSuffix))
            base.chop(kPartialSuffix.size());
        int fd = -1;
        // The first try uses the plain name and up to 15 more use random ones: when
        // "a.pdf.kelvopart" is taken, the next is like "a.pdf.1f2e3d4c.kelvopart". Any error other
        // than an existing name ends the loop at once.
        for (int attempt = 0; attempt < 16; ++attempt) {
            // O_EXCL makes the open fail on an existing name, symbolic links included, so the
            // later unlink calls concern a file created here.
            fd = ::open(nativePath(path).constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0 || errno != EEXIST)
                break;
            // Someone else's file of that name stays as it is.
            path = base + QLatin1Char('.') + toHexLower(secureRandomBytes(4)) + kPartialSuffix;
        }
        if (fd < 0) {
            qWarning().noquote() << "The partial file could not be created:" << path
                                 << std::strerror(errno);
            return false;
        }
        if (!reserve(fd, size)) {
            qWarning().noquote() << "No room for" << size << "bytes at" << path << ":"
                                 << std::strerror(errno);
            ::close(fd);
            ::unlink(nativePath(path).constData());
            return false;
        }
        // Set only after the reservation succeeded; on the failure paths above, the job has
        // cleaned up itself and File stays empty.
        file->fd = fd;
        file->path = path;
        return true;
    });
    bool ok = false;
    // An exception from the job ends in the same refusal as a false result.
    try {
        ok = co_await made;
    } catch (...) {
    }
    if (!ok)
        throw Refusal(file_text::kNotSaved);
    // Copied before file is moved below, because the order in which call arguments are evaluated
    // is not fixed.
    const QString actual = file->path;
    co_return std::shared_ptr<DiskIncoming>(
        new DiskIncoming(std::move(file), actual, std::move(place), std::move(worker)));
}

QCoro::Task<> DiskIncoming::write(QByteArray bytes) {
    Future<void> done = worker_->run([file = file_, bytes] {
        if (file->closed)
            throw Refusal(QStringLiteral("The partial file is closed."));
        writeAll(file->fd, bytes.constData(), bytes.size());
    });
    co_await done;
}

// The data is flushed before the rename, so the final name does not appear ahead of its contents
// being on disk. Since the descriptor is closed either way, a second commit is refused.
QCoro::Task<> DiskIncoming::commit() {
    Future<void> flushed = worker_->run([file = file_] {
        if (file->closed)
            throw Refusal(QStringLiteral("The partial file is closed."));
        const int fd = file->fd;
        const bool synced = ::fsync(fd) == 0;
        // close() may change errno, so the fsync error is kept and restored for failErrno.
        const int saved = errno;
        file->closeOnce();
        if (!synced) {
            errno = saved;
            failErrno("fsync");
        }
    });
    co_await flushed;
    const QString placed = co_await place_(partialPath_);
    savedPath_ = placed;
    // Set last: if the flush or the placement throws, the sink still counts as unfinished and
    // discard() removes the partial file.
    committed_ = true;
}

QCoro::Task<> DiskIncoming::discard() {
    // A committed file is the person's now; only an unfinished partial file is removed.
    const bool committed = committed_;
    Future<void> done = worker_->run([file = file_, committed] {
        file->closeOnce();
        if (!committed && !file->path.isEmpty()) {
            ::unlink(nativePath(file->path).constData());
            // An empty path turns a repeated discard into a no-op, so it cannot delete a newer
            // file of the same name.
            file->path.clear();
        }
    });
    try {
        co_await done;
    } catch (...) {
    }
}

// ---- choosing a place

namespace {
// Built on first use and empty until setSaveDialog is called, in which case chooseIncoming falls
// back to chooseSavePath.
SaveDialog& saveDialog() {
    static SaveDialog dialog;
    return dialog;
}
}  // namespace

void setSaveDialog(SaveDialog dialog) {
    saveDialog() = std::move(dialog);
}

QCoro::Task<std::shared_ptr<IncomingFile>> chooseIncoming(QString name, qint64 size) {
    // A copy stays in the coroutine frame while the dialog is open, so replacing the installed
    // dialog meanwhile does not destroy the one running.
    const SaveDialog dialog = saveDialog();
    std::optional<QString> chosen;
    if (dialog)
        chosen = co_await dialog(name);
    else
        chosen = co_await chooseSavePath(name);
    if (!chosen || chosen->isEmpty())
        co_return std::shared_ptr<IncomingFile>();
    const QString finalPath = *chosen;
    DiskIncoming::Place place = [finalPath](QString partial) {
        return placeOnDisk(std::move(partial), finalPath);
    };
    // The partial file lies in the folder of the final path, as a rename cannot cross file
    // systems.
    std::shared_ptr<DiskIncoming> sink =
        co_await DiskIncoming::open(finalPath + kPartialSuffix, size, std::move(place));
    co_return sink;
}

// ---- reading local files

namespace {

// Reads bytes 0 to `size` of a file on a worker thread, a chunk at a time. `check` runs on the
// worker with the open descriptor before the first read; its failure fails the stream.
class LocalFileStream : public ByteStream {
public:
    using Check = std::function<void(int fd)>;
    LocalFileStream(QString path, qint64 size, Check check)
        : state_(std::make_shared<State>()), worker_(std::make_unique<SerialWorker>()) {
        state_->path = std::move(path);
        state_->remaining = size;
        state_->check = std::move(check);
    }
    ~LocalFileStream() override { cancel(); }

    QCoro::Task<std::optional<QByteArray>> next() override {
        Future<std::optional<QByteArray>> chunk =
            worker_->run([state = state_]() -> std::optional<QByteArray> {
                // Opening waits for the first next(), so an unread stream holds no descriptor. The
                // opened flag prevents a second open: after a failed one, a further call reads
                // from -1 and is refused too.
                if (state->fd < 0 && !state->opened) {
                    state->opened = true;
                    state->fd = ::open(nativePath(state->path).constData(), O_RDONLY | O_CLOEXEC);
                    if (state->fd < 0)
                        throw Refusal(kUnreadable);
                    if (state->check)
                        state->check(state->fd);
                }
                // Tested after the open and the check, so even an empty file must exist and pass
                // the check before the stream ends.
                if (state->remaining <= 0)
                    return std::nullopt;
                // A size of 2,500,000 gives chunks of at most 1,048,576, 1,048,576 and 402,848
                // bytes. Bytes added to the file after it was measured are not read.
                QByteArray bytes(qsizetype(qMin(state->remaining, kReadChunkBytes)),
                                 Qt::Uninitialized);
                ssize_t n;
                do {
                    n = ::read(state->fd, bytes.data(), size_t(bytes.size()));
                } while (n < 0 && errno == EINTR);
                if (n < 0)
                    throw Refusal(kUnreadable);
                // A file that ended early yields its end; the sender notices the missing bytes.
                if (n == 0)
                    return std::nullopt;
                // Cuts off the uninitialized tail after a short read; the rest comes with the next
                // call.
                bytes.truncate(qsizetype(n));
                state->remaining -= n;
                return bytes;
            });
        std::optional<QByteArray> read = co_await chunk;
        co_return read;
    }
    void cancel() override {
        if (!worker_)
            return;
        // Queued behind any read in progress, so the descriptor is not closed under it. The result
        // is not awaited, and the job keeps State alive by itself.
        auto closed = worker_->run([state = state_] {
            if (state->fd >= 0)
                ::close(state->fd);
            state->fd = -1;
        });
        Q_UNUSED(closed);
    }

private:
    struct State {
        QString path;
        qint64 remaining = 0;
        int fd = -1;
        bool opened = false;
        Check check;
        ~State() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialWorker> worker_;
};

}  // namespace

// Unlike sourceClipboardFile, this calls stat on the caller's thread and passes no check, so a
// later change of the file is not compared. Each call of file.open starts a new stream at byte 0.
OutgoingFile openLocalFile(const QString& path) {
    struct stat st {};
    if (::stat(nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Refusal(kUnreadable);
    OutgoingFile file;
    file.name = QFileInfo(path).fileName();
    file.size = qint64(st.st_size);
    const qint64 size = file.size;
    file.open = [path, size]() -> std::unique_ptr<ByteStream> {
        return std::make_unique<LocalFileStream>(path, size, nullptr);
    };
    return file;
}

QCoro::Task<std::optional<OutgoingFile>> sourceClipboardFile(QString path, qint64 limit) {
    // A system call would end the path at an embedded NUL and look at a different file than the
    // one named.
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        co_return std::nullopt;
    struct Found {
        bool ok = false;
        qint64 size = 0;
        qint64 mtimeNs = 0;
    };
    SerialWorker worker;
    Future<Found> looked = worker.run([path] {
        Found found;
        struct stat st {};
        if (::stat(nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return found;
        found.ok = true;
        found.size = qint64(st.st_size);
        // Whole nanoseconds in one integer make the later comparison exact: 1,700,000,000 s and 5
        // ns become 1,700,000,000,000,000,005, well within 64 bits.
        found.mtimeNs = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        return found;
    });
    const Found found = co_await looked;
    // A file of exactly limit bytes is still accepted.
    if (!found.ok || found.size > limit)
        co_return std::nullopt;
    OutgoingFile file;
    file.name = sanitizeFileName(path.section(QLatin1Char('/'), -1));
    file.size = found.size;
    file.open = [path, found]() -> std::unique_ptr<ByteStream> {
        // The descriptor that is read must still be the file that was offered.
        return std::make_unique<LocalFileStream>(path, found.size, [found](int fd) {
            struct stat st {};
            // fstat looks at the open descriptor, not the path, which may by now lead to another
            // file. A different type, size or modification time fails the stream before its first
            // byte is read.
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || qint64(st.st_size) != found.size ||
                qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec != found.mtimeNs)
                throw Refusal(kCopiedChanged);
        });
    };
    co_return file;
}

}  // namespace kelvo::app
