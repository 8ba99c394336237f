// The host's shared folder on a real tree: what may be published, how it lists and pages, the
// caps, links and swaps in the way of a download, and the session side of publishing and
// browsing with its messages (on a fake clock).
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "app/session_services/session_folders.h"
#include "app/session_services/shared_folder_native.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::app::folder_text;

namespace {

// Truncates an existing file. The QFile flushes and closes when it goes out of scope, so later
// readers find the bytes once the call returns.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The failure's text, empty on success. (QCoro's waitFor never returns from a task that fails,
// so the failure is caught inside a coroutine.)
template <typename T>
QCoro::Task<QString> caught(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return exceptionText(std::current_exception());
    }
    co_return QString();
}

// Runs the task to its end and drops its result value. Wrapping it in caught turns a failure into
// an ordinary result, so waitFor is given a task that does finish.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
    return QCoro::waitFor(caught(std::move(task)));
}

// Reads a whole stream; answers what came before a failure and the failure's text.
QCoro::Task<QString> drain(OutgoingFile file, QByteArray* bytes) {
    // The file is a by-value parameter, so the coroutine keeps it alive across suspensions. The
    // array behind the pointer belongs to the caller, who must keep it until the task is done.
    std::unique_ptr<ByteStream> stream = file.open();
    try {
        while (true) {
            std::optional<QByteArray> piece = co_await stream->next();
            if (!piece)
                break;
            *bytes += *piece;
        }
    } catch (...) {
        co_return exceptionText(std::current_exception());
    }
    co_return QString();
}

QStringList namesOf(const Json& page) {
    QStringList out;
    for (const Json& e : page["entries"])
        out.append(getString(e, "name").value_or(QString()));
    return out;
}

QString idOf(const Json& page, const QString& name) {
    for (const Json& e : page["entries"])
        if (getString(e, "name") == name)
            return getString(e, "id").value_or(QString());
    return {};
}

}  // namespace

class TestSharedFolder : public QObject {
    Q_OBJECT
private slots:
    void init();
    void publishedPathMustBeAPlainFolder_data();
    void publishedPathMustBeAPlainFolder();
    void listsInPagesOfForty();
    void hiddenLinkedAndColonNamesAreSkippedButCounted();
    void registeredEntriesAreCapped();
    void fileReplacedByALinkIsRefused();
    void swapBetweenCheckAndOpenSendsNothing_data();
    void swapBetweenCheckAndOpenSendsNothing();
    void fileThatGrewIsOfferedWithItsNewSize();
    void hostAnswersRequestsAndWithdrawalCancelsFolderTransfers();
    void laterOfTwoPublicationsWins();
    void viewerRequestsEndOnTheirOwn();

private:
    // The shared folder sits one level inside the temporary directory, leaving room beside it for
    // files and links outside the publication.
    QString root() const { return dir_->filePath("shared"); }
    std::shared_ptr<SharedFolder> open() {
        return QCoro::waitFor(SharedFolder::open(root(), clock_));
    }
    std::unique_ptr<QTemporaryDir> dir_;
    // Lives for the whole run and is not reset by init, so tests may rely on time differences but
    // not on an absolute time.
    FakeClock clock_;
};

void TestSharedFolder::init() {
    // Runs before each test function and each data row. Replacing the pointer deletes the earlier
    // directory with its tree, so no files carry over.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(root()));
}

void TestSharedFolder::publishedPathMustBeAPlainFolder_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("why");
    QTest::newRow("the folder itself") << "shared" << QString();
    QTest::newRow("trailing slash") << "shared/" << kNotSpecific;
    // The link leads to the valid shared folder itself, so the refusal is about the path and not
    // its target. The dot-dot row likewise resolves to that same folder.
    QTest::newRow("through a link") << "link" << kNotSpecific;
    QTest::newRow("a dot-dot segment") << "shared/../shared" << kNotSpecific;
    QTest::newRow("a file") << "shared/file" << kNotFolder;
    QTest::newRow("missing") << "nothing" << kNotFolder;
    QTest::newRow("the file system root") << "/" << kNotSpecific;
}

void TestSharedFolder::publishedPathMustBeAPlainFolder() {
    QFETCH(QString, relative);
    QFETCH(QString, why);
    QVERIFY(QFile::link(root(), dir_->filePath("link")));
    QVERIFY(writeFile(root() + "/file", "x"));
    // QTemporaryDir::filePath takes relative names only, so the root path is used as it is.
    const QString path = relative == "/" ? relative : dir_->filePath(relative);
    QCOMPARE(failureOf(SharedFolder::open(path, clock_)), why);
}

void TestSharedFolder::listsInPagesOfForty() {
    // 95 files and 5 folders make 100 entries, hence pages of 40, 40 and 20. Numbers are padded to
    // three digits (7 becomes f007.txt), so order by name equals order by number.
    for (int i = 0; i < 95; ++i)
        QVERIFY(writeFile(root() + QString("/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), "abc"));
    for (int i = 0; i < 5; ++i)
        QVERIFY(QDir().mkdir(root() + QString("/Dir%1").arg(i)));
    auto folder = open();
    const Json p0 = QCoro::waitFor(folder->list("root", 0));
    const Json p1 = QCoro::waitFor(folder->list("root", 1));
    const Json p2 = QCoro::waitFor(folder->list("root", 2));
    QCOMPARE(p0["entries"].size(), 40u);
    QCOMPARE(p1["entries"].size(), 40u);
    QCOMPARE(p2["entries"].size(), 20u);
    QCOMPARE(getBool(p0, "more"), true);
    QCOMPARE(getBool(p1, "more"), true);
    QCOMPARE(getBool(p2, "more"), false);
    // Folders first, then by name in lower case.
    QCOMPARE(namesOf(p0).mid(0, 6),
             (QStringList{"Dir0", "Dir1", "Dir2", "Dir3", "Dir4", "f000.txt"}));
    // Index 4 is the last folder and index 5 the first file, with the three bytes of abc. The
    // defaults passed to value differ from the expected results, so an absent field fails too.
    QCOMPARE(p0["entries"][0].value("folder", false), true);
    QCOMPARE(p0["entries"][5].value("size", 0), 3);
    QVERIFY(idOf(p0, "Dir0").startsWith(folder->shareKey() + "-"));
    // At 40 a page, the cap of 2,400 entries fills pages 0 to 59, so 60 lies past the end of even
    // the largest listing.
    QCOMPARE(failureOf(folder->list("root", 60)), kFolderUnavailable);
    QCOMPARE(failureOf(folder->list("root", -1)), kFolderUnavailable);
    QCOMPARE(failureOf(folder->list("nope-1", 0)), kFolderUnavailable);
    // A file's token is no folder.
    QCOMPARE(failureOf(folder->list(idOf(p0, "f000.txt"), 0)), kFolderUnavailable);
    // A listed folder lists in turn; tokens of another publication mean nothing here.
    QVERIFY(writeFile(root() + "/Dir0/inner.txt", "i"));
    const Json inner = QCoro::waitFor(folder->list(idOf(p0, "Dir0"), 0));
    QCOMPARE(namesOf(inner), QStringList{"inner.txt"});
    // The path is the same but the publication is new, so it refuses the first one's tokens for
    // listing and for reading, each with its own message.
    auto again = open();
    QCOMPARE(failureOf(again->list(idOf(p0, "Dir0"), 0)), kFolderUnavailable);
    QCOMPARE(failureOf(again->read(idOf(inner, "inner.txt"))), kFileUnavailable);
}

void TestSharedFolder::hiddenLinkedAndColonNamesAreSkippedButCounted() {
    QVERIFY(writeFile(root() + "/.hidden", "h"));
    QVERIFY(writeFile(root() + "/a:b", "c"));
    QVERIFY(writeFile(root() + "/back\\slash", "c"));
    QVERIFY(writeFile(root() + "/shown", "s"));
    QVERIFY(writeFile(dir_->filePath("outside"), "o"));
    // One link leads to a file and one to a folder, both outside the share; following the second
    // would expose the whole temporary directory.
    QVERIFY(QFile::link(dir_->filePath("outside"), root() + "/link"));
    QVERIFY(QFile::link(dir_->path(), root() + "/folderlink"));
    QCOMPARE(namesOf(QCoro::waitFor(open()->list("root", 0))), QStringList{"shown"});

    // What is not shown still counts towards the items seen.
    const QString big = dir_->filePath("big");
    QVERIFY(QDir().mkdir(big));
    for (int i = 0; i < 2400; ++i)
        QVERIFY(writeFile(big + QString("/.h%1").arg(i), ""));
    auto many = QCoro::waitFor(SharedFolder::open(big, clock_));
    QCOMPARE(QCoro::waitFor(many->list("root", 0))["entries"].size(), 0u);
    QVERIFY(writeFile(big + "/.one-more", ""));
    // A new publication reads the folder afresh and meets 2,401 items, one over the cap, though
    // none of them would be shown.
    auto tooMany = QCoro::waitFor(SharedFolder::open(big, clock_));
    QCOMPARE(failureOf(tooMany->list("root", 0)), kTooBig);
}

void TestSharedFolder::registeredEntriesAreCapped() {
    // 3 at the top, 1,497 in A and 900 in B: 2,400 entries handed out.
    for (const char* sub : {"A", "B", "C"})
        QVERIFY(QDir().mkdir(root() + "/" + sub));
    for (int i = 0; i < 1497; ++i)
        QVERIFY(writeFile(root() + QString("/A/a%1").arg(i), ""));
    for (int i = 0; i < 900; ++i)
        QVERIFY(writeFile(root() + QString("/B/b%1").arg(i), ""));
    QVERIFY(writeFile(root() + "/C/c", ""));
    auto folder = open();
    const Json top = QCoro::waitFor(folder->list("root", 0));
    QVERIFY(failureOf(folder->list(idOf(top, "A"), 0)).isEmpty());
    QVERIFY(failureOf(folder->list(idOf(top, "B"), 0)).isEmpty());
    // Only the first page of A and of B was asked for, yet all their entries count: 3 + 1,497 +
    // 900 = 2,400. A listing registers the whole folder, not just the page returned.
    QCOMPARE(folder->registered(), 2400);
    QCOMPARE(failureOf(folder->list(idOf(top, "C"), 0)), kTooBig);
    // Pages of what is listed are still served.
    QCOMPARE(QCoro::waitFor(folder->list(idOf(top, "B"), 22))["entries"].size(), 20u);
}

void TestSharedFolder::fileReplacedByALinkIsRefused() {
    QVERIFY(writeFile(root() + "/doc.txt", "mine"));
    QVERIFY(writeFile(dir_->filePath("secret"), "secret"));
    auto folder = open();
    const Json top = QCoro::waitFor(folder->list("root", 0));
    // The token was issued while doc.txt was a plain file. Reading looks at the path again, so the
    // link now in its place is refused instead of followed.
    QVERIFY(QFile::remove(root() + "/doc.txt"));
    QVERIFY(QFile::link(dir_->filePath("secret"), root() + "/doc.txt"));
    QCOMPARE(failureOf(folder->read(idOf(top, "doc.txt"))), kLinks);
}

void TestSharedFolder::swapBetweenCheckAndOpenSendsNothing_data() {
    QTest::addColumn<bool>("hardLink");
    QTest::newRow("a link to a file outside") << false;
    // A hard link is an ordinary file and both contents are 6 bytes long, so neither a link check
    // nor a size check can tell the two apart; the refusal has to come from comparing more than
    // those.
    QTest::newRow("another file of the same size") << true;
}

void TestSharedFolder::swapBetweenCheckAndOpenSendsNothing() {
    QFETCH(bool, hardLink);
    QVERIFY(writeFile(root() + "/doc.txt", "public"));
    QVERIFY(writeFile(dir_->filePath("secret"), "secret"));
    auto folder = open();
    const Json top = QCoro::waitFor(folder->list("root", 0));
    const OutgoingFile file = QCoro::waitFor(folder->read(idOf(top, "doc.txt")));
    QCOMPARE(file.size, 6);
    const QString doc = root() + "/doc.txt";
    const QString secret = dir_->filePath("secret");
    // The tree changes in the moment between the check of the path and the open.
    folder->afterCheck = [doc, secret, hardLink](const QString& path) {
        if (path != doc)
            return;
        ::unlink(doc.toLocal8Bit().constData());
        if (hardLink)
            ::link(secret.toLocal8Bit().constData(), doc.toLocal8Bit().constData());
        else
            ::symlink(secret.toLocal8Bit().constData(), doc.toLocal8Bit().constData());
    };
    const OutgoingFile swapped = QCoro::waitFor(folder->read(idOf(top, "doc.txt")));
    QByteArray bytes;
    // The read still yields an offer; the refusal surfaces when drain asks the stream for its
    // first piece, before a byte is delivered.
    const QString why = QCoro::waitFor(drain(swapped, &bytes));
    QVERIFY(bytes.isEmpty());
    QVERIFY2(why == kFileChanged || why == kLinks, qPrintable(why));
    // The offer made before the swap refuses too: its bytes come only from the listed file.
    folder->afterCheck = nullptr;
    QByteArray early;
    const QString earlyWhy = QCoro::waitFor(drain(file, &early));
    QVERIFY(early.isEmpty());
    QVERIFY(!earlyWhy.isEmpty());
}

void TestSharedFolder::fileThatGrewIsOfferedWithItsNewSize() {
    QVERIFY(writeFile(root() + "/log.txt", "12345"));
    auto folder = open();
    const Json top = QCoro::waitFor(folder->list("root", 0));
    QCOMPARE(top["entries"][0].value("size", 0), 5);
    QFile f(root() + "/log.txt");
    QVERIFY(f.open(QIODevice::Append));
    f.write("678");
    f.close();
    const OutgoingFile grown = QCoro::waitFor(folder->read(idOf(top, "log.txt")));
    QCOMPARE(grown.size, 8);
    QByteArray bytes;
    QCOMPARE(QCoro::waitFor(drain(grown, &bytes)), QString());
    QCOMPARE(bytes, QByteArray("12345678"));
    // Shorter than offered when the stream starts: refused.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("1");
    f.close();
    QByteArray none;
    // The same offer is opened a second time. Each open starts a new stream, which finds 1 byte
    // where 8 were offered.
    QCOMPARE(QCoro::waitFor(drain(grown, &none)), kFileChanged);
    QVERIFY(none.isEmpty());
}

namespace {

// A session's side of the folder messages with its sends recorded.
struct Host {
    // The callbacks hold this, so a Host must stay where it was built and not be moved. Messages
    // of transfers and folders go into one list, in the order sent.
    explicit Host(FakeClock& clock, bool isHost = true) {
        SessionTransfers::Session t;
        t.clock = &clock;
        t.send = [this](const Json& m) { sent.append(m); };
        t.ready = [] { return true; };
        t.reconnecting = [] { return false; };
        t.maxFileBytes = [] { return kFileLimitBytes; };
        t.openPort = [](QString) -> QCoro::Task<std::shared_ptr<FilePort>> {
            // The co_return after the throw is not reached, but it makes the lambda a coroutine,
            // so the refusal is delivered through the task when awaited and not thrown at the
            // call.
            throw Refusal(file_text::kChannelClosed);
            co_return std::shared_ptr<FilePort>();
        };
        t.notify = [] {};
        transfers = std::make_unique<SessionTransfers>(std::move(t));
        SessionFolders::Session f;
        f.clock = &clock;
        f.isHost = isHost;
        f.send = [this](const Json& m) { sent.append(m); };
        f.ready = [] { return true; };
        f.over = [] { return false; };
        f.notify = [] {};
        f.agentParticipant = [] { return false; };
        f.controlOffCount = [] { return 0; };
        f.transfers = transfers.get();
        folders = std::make_unique<SessionFolders>(std::move(f));
    }
    QList<Json> of(const char* type) const {
        QList<Json> out;
        for (const Json& m : sent)
            if (getString(m, "type") == QString::fromLatin1(type))
                out.append(m);
        return out;
    }
    // Member order matters: folders is given a plain pointer to transfers, and both write to sent.
    // Destruction runs backwards, so folders goes first and sent last.
    QList<Json> sent;
    std::unique_ptr<SessionTransfers> transfers;
    std::unique_ptr<SessionFolders> folders;
};

}  // namespace

void TestSharedFolder::hostAnswersRequestsAndWithdrawalCancelsFolderTransfers() {
    QVERIFY(writeFile(root() + "/a.txt", "aaa"));
    QVERIFY(writeFile(root() + "/b.txt", "bbbb"));
    Host host(clock_);
    QCoro::waitFor(host.folders->_answerFolder(
        Json{{"type", "folder.request"}, {"request", 1}, {"token", "root"}, {"page", 0}}));
    // Nothing is published yet, hence the refusal. The default is the opposite of the expected
    // value, so an answer lacking the field fails as well.
    QCOMPARE(host.of("folder.result").last().value("ok", true), false);

    QCoro::waitFor(host.folders->publishFolder(root()));
    QCOMPARE(host.of("folder.access").last().value("allow", false), true);
    QCoro::waitFor(host.folders->_answerFolder(
        Json{{"type", "folder.request"}, {"request", 2}, {"token", "root"}, {"page", 0}}));
    const Json listing = host.of("folder.result").last();
    QCOMPARE(listing.value("request", 0), 2);
    QCOMPARE(listing.value("ok", false), true);
    QCOMPARE(namesOf(listing), (QStringList{"a.txt", "b.txt"}));
    QCOMPARE(listing.value("more", true), false);
    // Tokens longer than 32 units, and a file token to list, get no or a refusing answer.
    const int before = int(host.sent.size());
    QCoro::waitFor(host.folders->_answerFolder(Json{
        {"type", "folder.request"}, {"request", 3}, {"token", std::string(33, 'x')}, {"page", 0}}));
    QCOMPARE(int(host.sent.size()), before);

    // A download is an ordinary offer, remembered as the folder's.
    QCoro::waitFor(host.folders->_answerFolder(Json{{"type", "folder.request"},
                                                    {"request", 4},
                                                    {"token", toStd(idOf(listing, "a.txt"))},
                                                    {"page", 0},
                                                    {"download", true}}));
    QCOMPARE(host.of("folder.result").last().value("ok", false), true);
    QVERIFY(!host.of("folder.result").last().contains("entries"));
    QCOMPARE(host.of("file.offer").size(), 1);
    QCOMPARE(host.of("file.offer").last().value("size", 0), 3);
    QCOMPARE(host.folders->folderTransfers().size(), 1);
    // Another offer of this side, not from the folder.
    const TransferPtr other = host.transfers->offerStream(OutgoingFile::bytes("x"));
    // Fetched now because the withdrawal empties the list; the pointer keeps the transfer's state
    // readable afterwards.
    const TransferPtr fromFolder = host.folders->folderTransfers().first();

    QCoro::waitFor(host.folders->publishFolder(std::nullopt));
    QCOMPARE(fromFolder->state, transfer_state::kCancelled);
    QCOMPARE(other->state, transfer_state::kOffered);
    QCOMPARE(host.of("file.cancel").size(), 1);
    QCOMPARE(getString(host.of("file.cancel").last(), "id"), fromFolder->id);
    QCOMPARE(host.of("folder.access").last().value("allow", true), false);
    QVERIFY(host.folders->folderTransfers().isEmpty());
}

void TestSharedFolder::laterOfTwoPublicationsWins() {
    const QString second = dir_->filePath("second");
    QVERIFY(QDir().mkdir(second));
    Host host(clock_);
    // Both calls start before either is waited for, so the first is overtaken while under way. It
    // must end without failing and without an announcement: one folder.access goes out, while the
    // generation counts both calls.
    auto first = host.folders->publishFolder(root());
    auto later = host.folders->publishFolder(second);
    QCoro::waitFor(std::move(first));
    QCoro::waitFor(std::move(later));
    QVERIFY(host.folders->sharedFolder());
    QCOMPARE(host.folders->sharedFolder()->root(), second);
    QCOMPARE(host.of("folder.access").size(), 1);
    QCOMPARE(host.folders->folderGeneration(), 2);
}

void TestSharedFolder::viewerRequestsEndOnTheirOwn() {
    Host viewer(clock_, false);
    QCOMPARE(failureOf(viewer.folders->requestFolder("root", false, 0)), kHostUnavailable);
    viewer.folders->onFolderAccess(Json{{"type", "folder.access"}, {"allow", true}});
    QVERIFY(viewer.folders->canBrowseFolders());

    // No answer: the wait ends after 15 s.
    auto waiting = viewer.folders->requestFolder("root", false, 0);
    // The call sends its message at once, before anyone waits on the task. While it is pending, a
    // second request is refused instead of queued.
    QCOMPARE(viewer.of("folder.request").size(), 1);
    QCOMPARE(failureOf(viewer.folders->requestFolder("root", false, 0)), kHostUnavailable);
    // 14,999 + 1 = 15,000 ms on the fake clock, so the limit is reached without real waiting.
    clock_.advance(14'999);
    clock_.advance(1);
    QCOMPARE(failureOf(std::move(waiting)), kRequestTimedOut);

    // A late answer to an earlier request is ignored; the right one completes.
    auto second = viewer.folders->requestFolder("root", false, 0);
    // Answers are matched by request number. The timed-out request had 1 and this one has 2; the
    // two calls refused earlier used up no number.
    viewer.folders->_completeFolder(Json{{"request", 1}, {"ok", true}});
    viewer.folders->_completeFolder(
        Json{{"request", 2}, {"ok", true}, {"entries", Json::array()}, {"more", false}});
    const Json answer = QCoro::waitFor(std::move(second));
    QCOMPARE(answer.value("request", 0), 2);

    // The host withdraws while a request is pending: it fails as refused.
    auto third = viewer.folders->requestFolder("root", false, 0);
    viewer.folders->onFolderAccess(Json{{"type", "folder.access"}, {"allow", false}});
    QCOMPARE(failureOf(std::move(third)), kHostRefused);
    QVERIFY(!viewer.folders->canBrowseFolders());
}

// Creates a QCoreApplication without a GUI, which gives waitFor the event loop it runs while a
// task is suspended.
QTEST_GUILESS_MAIN(TestSharedFolder)
#include "tst_shared_folder.moc"
