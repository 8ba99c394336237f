/*
 * Publishes one folder for listing and reading, with blocking file system calls run on serial
 * workers and the bookkeeping kept in the coroutines. open() fixes the root handle, list()
 * registers what it finds under generated ids, and read() accepts such an id and answers a file
 * whose stream opens lazily. A file therefore has to be listed before it can be read. Every access
 * goes through walk(), which starts again from the root handle and compares device and inode with
 * those recorded at listing time. Failures surface as Refusal with a text meant for display.
 */
#include "app/session_services/shared_folder_native.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/session_services/serial_worker.h"
#include "toolkit/errors.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {

using namespace folder_text;

// The published folder's own handle, opened once; every item is reached from it.
struct SharedFolder::Root {
    // Stays -1 until open() has accepted the path; closed with the last owner, which may be a file
    // stream that outlives the SharedFolder.
    int fd = -1;
    QString path;
    SerialWorker worker;  // listings and checks, one after another
    ~Root() {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// What the worker learns about one directory item. It carries no id, because ids are given after
// the wait, in the coroutine, so the worker touches neither entries_ nor counter_.
struct Raw {
    QString name;
    bool folder = false;
    qint64 size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// Sole owner of a file descriptor, where -1 means none. Declaring the moves removes copying, so
// two objects cannot close the same number.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& o) noexcept {
        // Closes the descriptor held so far; walk() relies on this to drop each parent folder as
        // it steps down.
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor to a new owner, who must close it from then on.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The names from the root down to an item.
QStringList componentsOf(const QString& root, const QString& path) {
    if (path == root)
        return {};
    // The path must lie below the root. With root "/srv/pub" and path "/srv/pub/a/b.txt", the
    // extra 1 skips the slash and the answer is "a", "b.txt"; the root itself gives an empty list.
    return path.mid(root.size() + 1).split(QLatin1Char('/'));
}

// Opens the item at `components` below the root handle, one name at a time, never through a
// link, and checks that it is what it should be: a folder or a regular file, and when `device`
// is given the very item that was listed. Answers the open descriptor.
Descriptor walk(int rootFd, const QStringList& components, bool folder, const struct stat* listed,
                const QString& changedText = kChanged) {
    // Works on a duplicate, so stepping down and closing never touch the root handle itself. With
    // no components the duplicate is the answer.
    Descriptor current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0)
        throw Refusal(changedText);
    for (qsizetype i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
        // Each name before the last has to be a folder, whatever kind the last one is.
        if (!last || folder)
            flags |= O_DIRECTORY;
        else
            flags |= O_NONBLOCK;  // a FIFO put in the file's place must not hold the reader
        const QByteArray name = QFile::encodeName(components.at(i));
        // Any of these names would make openat() stay in place, climb up or cross several levels
        // in one step.
        if (name.isEmpty() || name == "." || name == ".." || name.contains('/'))
            throw Refusal(changedText);
        const int next = ::openat(current.get(), name.constData(), flags);
        if (next < 0) {
            // O_NOFOLLOW makes opening a symbolic link fail with ELOOP. Where O_DIRECTORY is set
            // too, the platform may report ENOTDIR instead, which ends in the text for a changed
            // item.
            if (errno == ELOOP)
                throw Refusal(kLinks);
            throw Refusal(changedText);
        }
        current = Descriptor(next);
    }
    // Asks the open descriptor and not the path, so the answer concerns the very item the caller
    // will use, even if the name now leads elsewhere.
    struct stat st {};
    if (::fstat(current.get(), &st) != 0)
        throw Refusal(changedText);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        throw Refusal(changedText);
    if (listed && (st.st_dev != listed->st_dev || st.st_ino != listed->st_ino))
        throw Refusal(changedText);
    // O_NONBLOCK was needed for the opening alone; now that the item is known to be a regular
    // file, reads go back to blocking mode.
    if (!folder) {
        const int fl = ::fcntl(current.get(), F_GETFL);
        if (fl >= 0)
            ::fcntl(current.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return current;
}

// Fills in the two fields that walk() compares; the others stay zero and must not be relied on.
struct stat identity(const SharedFolder::Entry& e) {
    struct stat st {};
    st.st_dev = e.device;
    st.st_ino = e.inode;
    return st;
}

// Hidden names, control characters, separators and colons are left out. The length counts UTF-16
// units, so a character outside the basic plane uses two of the 240.
bool listable(const QString& name) {
    if (name.isEmpty() || name.size() > SharedFolder::kMaxNameUnits ||
        name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u <= 0x1F || u == 0x7F || u == u'/' || u == u'\\' || u == u':')
            return false;
    }
    return true;
}

// Streams a listed file from its own descriptor: pieces of at most 64 KiB, the size fixed when
// the file was offered.
class SharedFileStream : public ByteStream {
public:
    // Shared with the job on the worker, so the descriptor and the root stay valid while a read is
    // running even if the stream object is gone.
    struct State {
        int rootFd = -1;
        // Keeps the root handle open, since rootFd is a plain number that owns nothing.
        std::shared_ptr<void> keepRoot;
        QStringList components;
        struct stat listed {};
        // Bytes still owed to the receiver; starts at size and falls with each piece.
        qint64 remaining = 0;
        qint64 size = 0;
        int fd = -1;
        bool opened = false;
        bool checkedEnd = false;
        std::function<void(const QString&)> afterCheck;
        QString path;
        ~State() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    explicit SharedFileStream(std::shared_ptr<State> state)
        : state_(std::move(state)), worker_(std::make_unique<SerialWorker>()) {}

    QCoro::Task<std::optional<QByteArray>> next() override {
        Future<std::optional<QByteArray>> piece =
            worker_->run([s = state_]() -> std::optional<QByteArray> {
                // Opening waits for the first piece, so a file that is offered but never read
                // costs no descriptor.
                if (!s->opened) {
                    s->opened = true;
                    // The path is checked first; the bytes then come only from a descriptor
                    // that is the listed file itself.
                    walk(s->rootFd, s->components, false, &s->listed, kFileChanged);
                    if (s->afterCheck)
                        s->afterCheck(s->path);
                    Descriptor fd = walk(s->rootFd, s->components, false, &s->listed, kFileChanged);
                    struct stat st {};
                    // The receiver was told this size, so a file that has grown or shrunk since
                    // then is refused before any byte is sent.
                    if (::fstat(fd.get(), &st) != 0 || qint64(st.st_size) != s->size)
                        throw Refusal(kFileChanged);
                    s->fd = fd.release();
                }
                if (s->remaining <= 0) {
                    // After the last byte the path is walked once more, so a file replaced during
                    // the transfer ends in a Refusal and not in a normal end. An empty file comes
                    // here on its first call.
                    if (!s->checkedEnd) {
                        s->checkedEnd = true;
                        walk(s->rootFd, s->components, false, &s->listed);
                    }
                    return std::nullopt;
                }
                // With 150,000 bytes and full reads the pieces are 65,536, 65,536 and 18,928.
                // Bytes appended meanwhile are not read, as remaining sets the limit.
                QByteArray bytes(qsizetype(qMin(s->remaining, SharedFolder::kReadPieceBytes)),
                                 Qt::Uninitialized);
                ssize_t n;
                do {
                    n = ::read(s->fd, bytes.data(), size_t(bytes.size()));
                } while (n < 0 && errno == EINTR);
                // End of file while bytes are still owed means the file was cut short, so it fails
                // like a read error.
                if (n <= 0)
                    throw Refusal(kFileChanged);
                // A short read is normal: the piece shrinks to what came and the next call carries
                // on from there.
                bytes.truncate(qsizetype(n));
                s->remaining -= n;
                return bytes;
            });
        std::optional<QByteArray> read = co_await piece;
        co_return read;
    }

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialWorker> worker_;
};

}  // namespace

SharedFolder::SharedFolder(std::shared_ptr<Root> root, QString path, Clock& clock)
    : handle_(std::move(root)),
      root_(std::move(path)),
      shareKey_(QString::number(secureRandomUInt32(), 16)),
      clock_(clock) {}

SharedFolder::~SharedFolder() = default;

QCoro::Task<std::shared_ptr<SharedFolder>> SharedFolder::open(QString path, Clock& clock) {
    auto root = std::make_shared<Root>();
    Future<QString> opened = root->worker.run([path, root = root.get()] {
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        if (path.isEmpty() || ::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw Refusal(kNotFolder);
        char resolved[PATH_MAX];
        if (!::realpath(native.constData(), resolved))
            throw Refusal(kNotFolder);
        const QString real = QFile::decodeName(resolved);
        const QString absolute =
            QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
        // The path must already be in resolved form, so a link at any level, a ".." or a trailing
        // slash is refused: "/srv/pub/" differs from "/srv/pub". The file system root is refused
        // as too broad.
        if (absolute != real || real == QLatin1String("/"))
            throw Refusal(kNotSpecific);
        root->fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (root->fd < 0)
            throw Refusal(kNotSpecific);
        return real;
    });
    const QString real = co_await opened;
    root->path = real;
    // The constructor is private, which rules out std::make_shared here.
    co_return std::shared_ptr<SharedFolder>(new SharedFolder(std::move(root), real, clock));
}

QCoro::Task<Json> SharedFolder::list(QString token, qint64 page) {
    // Keeps the object alive across the waits below, even if the caller lets go of it.
    const std::shared_ptr<SharedFolder> self = shared_from_this();
    // Pages 0 to 59 of 40 entries cover exactly the 2400 items that may be registered.
    if (page < 0 || page > kMaxPage)
        throw Refusal(kFolderUnavailable);
    Entry folder;
    // Cannot collide with a generated id, as those contain a hyphen.
    if (token == QLatin1String("root")) {
        folder.path = root_;
        folder.folder = true;
    } else {
        const auto it = entries_.constFind(token);
        if (it == entries_.constEnd() || !it->folder)
            throw Refusal(kFolderUnavailable);
        folder = *it;
    }
    const QStringList components = componentsOf(root_, folder.path);
    const bool isRoot = token == QLatin1String("root");
    // For the root these fields are zero, since it was never listed, which is why walk() gets
    // nullptr in its place.
    const struct stat listed = identity(folder);
    const int rootFd = handle_->fd;
    if (!listings_.contains(token)) {
        const int registeredBefore = int(entries_.size());
        // Shared by the worker and the watchdog: the worker counts up the items it meets, the
        // watchdog asks it to stop.
        auto seen = std::make_shared<std::atomic_int>(0);
        auto cancelled = std::make_shared<std::atomic_bool>(false);
        const auto after = afterCheck;
        Future<QList<Raw>> read = handle_->worker.run([=]() -> QList<Raw> {
            Descriptor fd = walk(rootFd, components, true, isRoot ? nullptr : &listed);
            if (after)
                after(folder.path);
            struct stat before {};
            ::fstat(fd.get(), &before);
            DIR* dir = ::fdopendir(fd.get());
            if (!dir)
                throw Refusal(kChanged);
            // The directory stream owns the descriptor from here and closedir() closes it; without
            // the release it would be closed twice.
            fd.release();
            QList<Raw> kept;
            int count = 0;
            try {
                while (struct dirent* item = ::readdir(dir)) {
                    // Looked at between items, so a readdir() call that hangs is not interrupted;
                    // the caller is freed by the rejected promise instead.
                    if (cancelled->load())
                        throw Refusal(kListingTimedOut);
                    const QByteArray raw(item->d_name);
                    if (raw == "." || raw == "..")
                        continue;
                    seen->store(++count);
                    // Everything counts towards the caps, also what is not shown.
                    if (count > kMaxItems || registeredBefore + kept.size() >= kMaxItems)
                        throw Refusal(kTooBig);
                    const QString name = QFile::decodeName(raw);
                    if (!listable(name))
                        continue;
                    struct stat st {};
                    // Asks about the item itself and not a link's target, so links drop out at the
                    // type check below. An item that vanished meanwhile is skipped.
                    if (::fstatat(::dirfd(dir), raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
                        continue;
                    Raw r;
                    r.name = name;
                    r.folder = S_ISDIR(st.st_mode);
                    r.size = r.folder ? 0 : qint64(st.st_size);
                    r.device = st.st_dev;
                    r.inode = st.st_ino;
                    kept.append(r);
                }
            } catch (...) {
                ::closedir(dir);
                throw;
            }
            ::closedir(dir);
            // The folder is still the one that was read.
            walk(rootFd, components, true, &before);
            return kept;
        });
        // The next item has 8 s to arrive; a folder that stops answering fails the listing.
        Promise<QList<Raw>> result;
        read.then([read, result]() mutable {
            try {
                result.resolve(read.get());
            } catch (...) {
                result.reject(std::current_exception());
            }
        });
        int lastSeen = -1;
        Timer watchdog =
            clock_.repeating(kItemWaitMs, [seen, cancelled, result, lastSeen]() mutable {
                const int now = seen->load();
                // Starting from -1, the first tick at 8 s only records the count. A count that is
                // the same at two ticks running stops the listing.
                if (now == lastSeen) {
                    cancelled->store(true);
                    result.rejectWith(Refusal(kListingTimedOut));
                }
                lastSeen = now;
            });
        Future<QList<Raw>> done = result.future();
        QList<Raw> raw = co_await done;
        watchdog.cancel();
        // Another call for the same folder may have finished during the wait; its listing is then
        // used, so no item gets a second id.
        if (!listings_.contains(token)) {
            // Other listings may have registered items during the wait. With 2000 before, 200
            // added meanwhile and 300 read here, the total of 2500 exceeds 2400 and nothing is
            // registered.
            if (registeredBefore != entries_.size() && entries_.size() + raw.size() > kMaxItems)
                throw Refusal(kTooBig);
            // Folders come first, then names without regard to case. The sorted result is stored,
            // so later pages continue the same order.
            std::sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) {
                if (a.folder != b.folder)
                    return a.folder;
                return a.name.toLower() < b.name.toLower();
            });
            QList<Entry> listing;
            for (const Raw& r : raw) {
                Entry e;
                e.id = shareKey_ + QLatin1Char('-') + QString::number(++counter_);
                e.path = folder.path + QLatin1Char('/') + r.name;
                e.name = r.name;
                e.folder = r.folder;
                e.size = r.size;
                e.device = r.device;
                e.inode = r.inode;
                entries_.insert(e.id, e);
                listing.append(e);
            }
            listings_.insert(token, listing);
        }
    } else {
        // A known folder is not read again: its path and identity are checked and the stored
        // listing is served, even if items have come or gone.
        Future<void> checked = handle_->worker.run(
            [=] { walk(rootFd, components, true, isRoot ? nullptr : &listed); });
        co_await checked;
    }
    const QList<Entry>& listing = listings_[token];
    Json entries = Json::array();
    // With 95 entries, page 2 starts at 80 and holds 15, and "more" is false because 120 is not
    // below 95. A page past the end is empty.
    const qsizetype from = qsizetype(page) * kPageEntries;
    for (qsizetype i = from; i < listing.size() && i < from + kPageEntries; ++i) {
        const Entry& e = listing.at(i);
        entries.push_back(Json{
            {"id", toStd(e.id)}, {"name", toStd(e.name)}, {"folder", e.folder}, {"size", e.size}});
    }
    co_return Json{{"entries", entries}, {"more", from + kPageEntries < listing.size()}};
}

QCoro::Task<OutgoingFile> SharedFolder::read(QString token) {
    const std::shared_ptr<SharedFolder> self = shared_from_this();
    const auto it = entries_.constFind(token);
    if (it == entries_.constEnd() || it->folder)
        throw Refusal(kFileUnavailable);
    // Copied, because the table may change during the wait and leave the iterator invalid.
    const Entry entry = *it;
    const QStringList components = componentsOf(root_, entry.path);
    const struct stat listed = identity(entry);
    const int rootFd = handle_->fd;
    // Measured afresh, as the size recorded by the listing may be out of date.
    Future<qint64> measured = handle_->worker.run([=] {
        Descriptor fd = walk(rootFd, components, false, &listed);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            throw Refusal(kChanged);
        return qint64(st.st_size);
    });
    const qint64 size = co_await measured;
    if (size > kFileLimitBytes)
        throw Refusal(kFileTooLarge);
    OutgoingFile file;
    file.name = entry.name;
    file.size = size;
    const std::shared_ptr<Root> root = handle_;
    const auto after = afterCheck;
    // Captures the root and not the SharedFolder, so the file can still be sent after the folder
    // object is gone. Each call makes a new state that starts at the first byte.
    file.open = [root, components, listed, size, after,
                 path = entry.path]() -> std::unique_ptr<ByteStream> {
        auto state = std::make_shared<SharedFileStream::State>();
        state->rootFd = root->fd;
        state->keepRoot = root;
        state->components = components;
        state->listed = listed;
        state->size = size;
        state->remaining = size;
        state->afterCheck = after;
        state->path = path;
        return std::make_unique<SharedFileStream>(std::move(state));
    };
    co_return file;
}

}  // namespace kelvo::app
