// Where received files go and what offered names become: the disk sink on real files (a tmpfs
// that this test mounts in its own mount namespace stands for a full disk), the copied-file
// source, the name sanitiser and the progress figures.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "app/session_services/file_store_native.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/errors.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

bool privateMounts = false;

// The failure's text, empty on success. (QCoro's waitFor never returns from a task that fails,
// so the failure is caught inside a coroutine.)
QCoro::Task<QString> caught(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return exceptionText(std::current_exception());
    }
    co_return QString();
}

QString failureOf(QCoro::Task<> task) {
    return QCoro::waitFor(caught(std::move(task)));
}

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList names(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

DiskIncoming::Place placeAt(const QString& finalPath) {
    return [finalPath](QString partial) { return placeOnDisk(std::move(partial), finalPath); };
}

// The file's bytes, or the stream's failure text in `why`.
QCoro::Task<QByteArray> readAll(OutgoingFile file, QString* why = nullptr) {
    std::unique_ptr<ByteStream> stream = file.open();
    QByteArray all;
    try {
        while (true) {
            std::optional<QByteArray> chunk = co_await stream->next();
            if (!chunk)
                break;
            all += *chunk;
        }
    } catch (...) {
        if (why)
            *why = exceptionText(std::current_exception());
    }
    co_return all;
}

}  // namespace

class TestFileStore : public QObject {
    Q_OBJECT
private slots:
    void writtenFileIsMovedIntoPlace();
    void existingPartialFileIsKept();
    void placeWithoutRoomFailsBeforeAnyByte();
    void discardRemovesOnlyWhatTheSinkMade();
    void copiedFileSource();
    void sanitisedNames_data();
    void sanitisedNames();
    void progressSamplesAndTimeLeft();
};

void TestFileStore::writtenFileIsMovedIntoPlace() {
    QTemporaryDir dir;
    const QString target = dir.filePath("a.txt");
    auto sink = QCoro::waitFor(DiskIncoming::open(target + ".kelvopart", 11, placeAt(target)));
    QCOMPARE(sink->partialPath(), target + ".kelvopart");
    // The whole length is taken at once, and only the owner may read it meanwhile.
    QFileInfo partial(sink->partialPath());
    QCOMPARE(partial.size(), 11);
    QCOMPARE(partial.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QCoro::waitFor(sink->write("hello "));
    QCoro::waitFor(sink->write("world"));
    QCoro::waitFor(sink->commit());
    QCOMPARE(sink->savedPath(), std::optional<QString>(target));
    QCOMPARE(contents(target), QByteArray("hello world"));
    QCOMPARE(names(dir.path()), QStringList{"a.txt"});
    // A committed file is the person's: a later discard leaves it.
    QCoro::waitFor(sink->discard());
    QCOMPARE(contents(target), QByteArray("hello world"));

    // An empty file is created empty and moved to its name.
    const QString empty = dir.filePath("empty");
    auto none = QCoro::waitFor(DiskIncoming::open(empty + ".kelvopart", 0, placeAt(empty)));
    QCoro::waitFor(none->commit());
    QVERIFY(QFileInfo(empty).isFile());
    QCOMPARE(QFileInfo(empty).size(), 0);
}

void TestFileStore::existingPartialFileIsKept() {
    QTemporaryDir dir;
    const QString target = dir.filePath("x");
    QVERIFY(writeFile(target + ".kelvopart", "someone else's"));
    auto sink = QCoro::waitFor(DiskIncoming::open(target + ".kelvopart", 3, placeAt(target)));
    QVERIFY(sink->partialPath() != target + ".kelvopart");
    QVERIFY(sink->partialPath().endsWith(".kelvopart"));
    QCoro::waitFor(sink->write("new"));
    QCoro::waitFor(sink->commit());
    QCOMPARE(contents(target), QByteArray("new"));
    QCOMPARE(contents(target + ".kelvopart"), QByteArray("someone else's"));

    // Discarding another transfer into the same place removes its own partial file only.
    auto other = QCoro::waitFor(DiskIncoming::open(target + ".kelvopart", 3, placeAt(target)));
    QCoro::waitFor(other->write("abc"));
    QCoro::waitFor(other->discard());
    QCOMPARE(names(dir.path()), (QStringList{"x", "x.kelvopart"}));
    QCOMPARE(contents(target + ".kelvopart"), QByteArray("someone else's"));

    // A link planted at the partial name is not followed.
    QVERIFY(QFile::remove(target + ".kelvopart"));
    const QString victim = dir.filePath("victim");
    QVERIFY(writeFile(victim, "keep"));
    QVERIFY(QFile::link(victim, target + ".kelvopart"));
    auto third = QCoro::waitFor(DiskIncoming::open(target + ".kelvopart", 4, placeAt(target)));
    QCoro::waitFor(third->write("data"));
    QCoro::waitFor(third->discard());
    QCOMPARE(contents(victim), QByteArray("keep"));
}

void TestFileStore::placeWithoutRoomFailsBeforeAnyByte() {
    if (!privateMounts)
        QSKIP("needs its own mount namespace (run as root)");
    QTemporaryDir dir;
    const QString small = dir.filePath("small");
    QVERIFY(QDir().mkdir(small));
    QVERIFY2(::mount("tmpfs", small.toLocal8Bit().constData(), "tmpfs", 0, "size=8m") == 0,
             strerror(errno));
    const QString target = small + "/big.bin";
    const QString why = failureOf([](QString t) -> QCoro::Task<> {
        co_await DiskIncoming::open(t + ".kelvopart", 16ll << 20, placeAt(t));
    }(target));
    QCOMPARE(why, file_text::kNotSaved);
    QCOMPARE(names(small), QStringList());
    // A file that fits is taken.
    auto fits = QCoro::waitFor(DiskIncoming::open(target + ".kelvopart", 4 << 20, placeAt(target)));
    QCoro::waitFor(fits->write(QByteArray(4 << 20, 'a')));
    QCoro::waitFor(fits->commit());
    QCOMPARE(QFileInfo(target).size(), 4 << 20);
    ::umount(small.toLocal8Bit().constData());
}

void TestFileStore::discardRemovesOnlyWhatTheSinkMade() {
    QTemporaryDir dir;
    const QString target = dir.filePath("d");
    auto sink = QCoro::waitFor(DiskIncoming::open(target + ".kelvopart", 1 << 20, placeAt(target)));
    QCoro::waitFor(sink->write(QByteArray(1000, 'z')));
    QVERIFY(QFileInfo::exists(target + ".kelvopart"));
    QCoro::waitFor(sink->discard());
    QCOMPARE(names(dir.path()), QStringList());
    // Writes after the discard fail: nothing comes back.
    QVERIFY(!failureOf(sink->write("late")).isEmpty());
    QCOMPARE(names(dir.path()), QStringList());
}

void TestFileStore::copiedFileSource() {
    QTemporaryDir dir;
    const QString path = dir.filePath("copied:name.txt");
    QVERIFY(writeFile(path, "0123456789"));
    QVERIFY(!QCoro::waitFor(sourceClipboardFile("relative.txt", 100)));
    QVERIFY(!QCoro::waitFor(sourceClipboardFile(dir.path(), 100)));
    QVERIFY(!QCoro::waitFor(sourceClipboardFile(dir.filePath("missing"), 100)));
    QVERIFY(!QCoro::waitFor(sourceClipboardFile(path, 9)));
    auto file = QCoro::waitFor(sourceClipboardFile(path, 10));
    QVERIFY(file);
    QCOMPARE(file->name, QString("copied_name.txt"));
    QCOMPARE(file->size, 10);
    QCOMPARE(QCoro::waitFor(readAll(*file)), QByteArray("0123456789"));
    // Touched after it was copied: its stream refuses it.
    struct utimbuf times {
        1'000'000, 1'000'000
    };
    QCOMPARE(::utime(path.toLocal8Bit().constData(), &times), 0);
    QString why;
    QCOMPARE(QCoro::waitFor(readAll(*file, &why)), QByteArray());
    QCOMPARE(why, QString("The copied file changed. Copy it again to send it."));
}

void TestFileStore::sanitisedNames_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("shown");
    QTest::newRow("separators") << "../a\\b.txt"
                                << "_a_b.txt";
    QTest::newRow("device name") << "CON.txt"
                                 << "_CON.txt";
    QTest::newRow("numbered device") << "com1"
                                     << "_com1";
    QTest::newRow("not a device") << "com10"
                                  << "com10";
    QTest::newRow("blanks only") << "   "
                                 << "file";
    QTest::newRow("dots only") << "..."
                               << "file";
    QTest::newRow("direction marks") << QString::fromUtf8("a\u202Etxt.exe\u2066") << "atxt.exe";
    QTest::newRow("controls") << QString("a\tb\x7f") << "a_b_";
    QTest::newRow("long with extension")
        << QString(296, QLatin1Char('n')) + ".pdf" << QString(196, QLatin1Char('n')) + ".pdf";
    QTest::newRow("long extension")
        << QString(250, QLatin1Char('n')) + "." + QString(24, QLatin1Char('e'))
        << QString(200, QLatin1Char('n'));
}

void TestFileStore::sanitisedNames() {
    QFETCH(QString, offered);
    QFETCH(QString, shown);
    QCOMPARE(sanitizeFileName(offered), shown);
}

void TestFileStore::progressSamplesAndTimeLeft() {
    Transfer t;
    t.size = 10'000'000;
    t.advance(1000, 50'000);
    QVERIFY(!t.rate);
    QVERIFY(!t.timeLeft());
    // Less than a second later: the sample and the rate stay.
    t.advance(500'000, 50'999);
    QVERIFY(!t.rate);
    QCOMPARE(t.done, 500'000);
    t.advance(1'001'000, 51'000);
    QCOMPARE(*t.rate, 1'000'000.0);
    t.advance(3'001'000, 52'000);
    QCOMPARE(*t.rate, 0.7 * 1'000'000 + 0.3 * 2'000'000);
    QCOMPARE(*t.timeLeft(), qint64(std::ceil((10'000'000 - 3'001'000) / 1'300'000.0)));
    // A rate too small for any clock gives no time left.
    t.rate = 1e-300;
    QVERIFY(!t.timeLeft());
    t.rate = 0.0;
    QVERIFY(!t.timeLeft());
}

int main(int argc, char** argv) {
    // Mounts made here stay in this process: its own mount namespace, private from the root.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        privateMounts = true;
    QCoreApplication app(argc, argv);
    TestFileStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_file_store.moc"
