/*
 * Drives the static calls of SessionPlatform against a scripted native host and checks both
 * directions: the arguments that go out and the values made from whatever comes back. For each
 * data row init() builds a fresh link and host and binds NativeHost to the app end, so the calls
 * recorded in host_ belong to that row alone. A test scripts the answer first, then runs the task
 * with runTask, then inspects the result and the recorded calls. In many tables an invalid
 * QVariant stands for "no value" or "no call made". The clipboard of the toolkit is shared by the
 * whole process, so the tests that use it set it and clear it themselves.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>
#include <memory>

#include "app/core/native/native_host.h"
#include "app/session_services/session_platform.h"
#include "tests/core/native/run_task.h"
#include "tests/support/scripted_host_channel.h"
#include "toolkit/binary_messenger.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

using Kind = ScriptedHostChannel::Answer::Kind;

// The first bytes of a PNG whose header names width x height, padded to `size` bytes.
QByteArray pngHead(quint32 width, quint32 height, qsizetype size = 64) {
    // The length 16 is passed explicitly because the literal holds zero bytes, at which a plain C
    // string would end: 8 bytes of signature, 4 of chunk length (13) and 4 of chunk type.
    QByteArray b("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
    // PNG stores both sizes with the high byte first, hence the shifts from 24 down to 0: 4096 is
    // 0x1000 and becomes 00 00 10 00. Width fills bytes 16 to 19 and height bytes 20 to 23.
    for (quint32 v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            b.append(char((v >> shift) & 0xff));
    // Padding only lengthens. A size below 24 would still return the 24 bytes already built, so
    // callers must ask for at least that many to get the exact length.
    if (b.size() < size)
        b.append(QByteArray(size - b.size(), '\0'));
    return b;
}

// The revision is fixed at 4, so the rows that expect the image to be accepted must list revision
// 4 as well.
QVariantMap pngAnswer(const QByteArray& bytes) {
    return {{"format", "image/png"}, {"bytes", bytes}, {"revision", 4}};
}

}  // namespace

// Qt Test calls each slot once per row of the slot with the same name plus _data, with init()
// before and cleanup() after every row. A slot renamed without its _data partner loses its rows,
// and QFETCH then fails.
class TestSessionPlatform : public QObject {
    Q_OBJECT
private slots:
    // These two names are reserved by Qt Test; as private slots they are run around the tests and
    // are not counted as tests.
    void init();
    void cleanup();
    void capabilities_data();
    void capabilities();
    void focus_data();
    void focus();
    void readAnswers_data();
    void readAnswers();
    void readArguments_data();
    void readArguments();
    void readWithoutTheMethod();
    void readFiles_data();
    void readFiles();
    void writeReceipt_data();
    void writeReceipt();
    void writeFile();
    void shortcut_data();
    void shortcut();
    void cancel();
    void pngCheck_data();
    void pngCheck();

private:
    // Lets one table cover all three outcomes of a host call; value is used only for Kind::Value,
    // which is why the error and missing-method rows pass an invalid QVariant.
    void scriptAnswer(const QString& method, Kind kind, const QVariant& value);
    // Declared before host_, which is built on its native end, so that the implicit destruction
    // order also takes the host down first.
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<ScriptedHostChannel> host_;
};

// The order matters: the host needs the link's native end, and the app end is bound last, when
// there is already a host to answer.
void TestSessionPlatform::init() {
    link_ = std::make_unique<MessengerLink>();
    host_ = std::make_unique<ScriptedHostChannel>(link_->nativeEnd());
    NativeHost::bind(link_->appEnd());
}

// Undoes init() backwards. NativeHost is unbound first so that it does not keep the app end of a
// link about to be destroyed, and the host goes before the link it was built on.
void TestSessionPlatform::cleanup() {
    NativeHost::bind(nullptr);
    host_.reset();
    link_.reset();
}

// The error code and message are fixed because the tests that use this helper look only at the
// outcome, not at the code.
void TestSessionPlatform::scriptAnswer(const QString& method, Kind kind, const QVariant& value) {
    if (kind == Kind::Value)
        host_->answerValue(method, value);
    else if (kind == Kind::Error)
        host_->answerError(method, "NOT_NOW", "Not now");
    else
        host_->answerNotImplemented(method);
}

// The expected map names every key in every row, so an absent or malformed entry has to come out
// as false or as an empty list, not as a missing key.
void TestSessionPlatform::capabilities_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QVariantMap>("expect");
    const QVariantList none;
    const QVariantMap allFalse{
        {"horizontalScroll", false}, {"scrollTarget", false},      {"editableFocus", false},
        {"clipboardRevision", false}, {"clipboardOwner", false},   {"clipboardGuardedKeys", false},
        {"clipboardFiles", false},   {"clipboardAdapter", false}, {"clipboardRead", QStringList{}},
        {"clipboardWrite", QStringList{}}};
    // What this build's native host answers.
    QVariantMap linux = allFalse;
    // Starts from allFalse and turns on what the answer below supports. The two keys left false
    // show two ways to get there: clipboardOwner is answered false, and scrollTarget is answered
    // with the text "yes", which does not count as true.
    linux["horizontalScroll"] = true;
    linux["editableFocus"] = true;
    linux["clipboardRevision"] = true;
    linux["clipboardFiles"] = true;
    linux["clipboardGuardedKeys"] = true;
    // The answer has no such key. It is expected to be true here and false in the other rows, so
    // it is derived from the answer and not copied from it.
    linux["clipboardAdapter"] = true;
    // Lists keep the order of the answer but lose unknown formats, repeats and values that are not
    // text. The four read formats shrink to two, as text/html and the second text/plain drop out;
    // the write list loses the 7.
    linux["clipboardRead"] = QStringList{"text/plain", "image/png"};
    linux["clipboardWrite"] = QStringList{"image/png", "text/plain"};
    QTest::newRow("linux host")
        << Kind::Value
        << QVariant(QVariantMap{
               {"horizontalScroll", true},
               {"editableFocus", true},
               {"clipboardRead", QVariantList{"text/plain", "image/png", "text/html", "text/plain"}},
               {"clipboardWrite", QVariantList{"image/png", 7, "text/plain"}},
               {"clipboardFiles", true},
               {"clipboardRevision", true},
               {"clipboardOwner", false},
               {"clipboardGuardedKeys", true},
               {"scrollTarget", "yes"}})
        << linux;
    // A list holding a key name and true is still not a map, so nothing is taken from it.
    QTest::newRow("a list") << Kind::Value << QVariant(QVariantList{"editableFocus", true})
                            << allFalse;
    QTest::newRow("no answer") << Kind::Value << QVariant() << allFalse;
    QTest::newRow("platform error") << Kind::Error << QVariant() << allFalse;
    // A missing method differs from a failed one: the toolkit's clipboard can still carry plain
    // text both ways, so text/plain is reported, while after an error nothing is. clipboardAdapter
    // stays false, as the host offers none.
    QVariantMap toolkit = allFalse;
    toolkit["clipboardRead"] = QStringList{"text/plain"};
    toolkit["clipboardWrite"] = QStringList{"text/plain"};
    QTest::newRow("missing method") << Kind::NotImplemented << QVariant() << toolkit;
}

// Besides the result this pins the request: exactly one call, sent with no arguments at all, not
// with an empty map.
void TestSessionPlatform::capabilities() {
    QFETCH(Kind, kind);
    QFETCH(QVariant, answer);
    QFETCH(QVariantMap, expect);
    scriptAnswer("sessionCapabilities", kind, answer);
    const QVariantMap got = runTask(SessionPlatform::capabilities());
    QCOMPARE(got, expect);
    QCOMPARE(host_->calls().size(), 1);
    QVERIFY(!host_->calls().first().arguments.isValid());
}

// A focus is reported only when the target is a non-empty text. Flaws in the other fields cost
// only those fields: an unrecognised kind turns into "unknown", and bad bounds or an empty app are
// left out.
void TestSessionPlatform::focus_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QVariant>("expect");
    // Bounds are fractions of the display. These lie inside it, since 0.25 + 0.5 = 0.75 and 0.5 +
    // 0.125 = 0.625, and each is exact in binary, so they compare equal after the trip through the
    // codec.
    const QVariantMap bounds{{"x", 0.25}, {"y", 0.5}, {"width", 0.5}, {"height", 0.125}};
    QTest::newRow("editable with bounds")
        << Kind::Value
        << QVariant(QVariantMap{
               {"target", "f1"}, {"kind", "editable"}, {"app", "fields"}, {"bounds", bounds}})
        << QVariant(QVariantMap{
               {"target", "f1"}, {"kind", "editable"}, {"app", "fields"}, {"bounds", bounds}});
    QTest::newRow("kind editing")
        << Kind::Value << QVariant(QVariantMap{{"target", "f1"}, {"kind", "editing"}})
        << QVariant(QVariantMap{{"target", "f1"}, {"kind", "unknown"}});
    // 0.5 + 0.6 = 1.1 runs past the right edge, so the bounds are dropped as a whole, not clamped.
    // The empty app disappears too, while target and kind survive.
    QTest::newRow("x + width above 1")
        << Kind::Value
        << QVariant(QVariantMap{
               {"target", "f2"},
               {"kind", "protected"},
               {"app", ""},
               {"bounds", QVariantMap{{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 0.1}}}})
        << QVariant(QVariantMap{{"target", "f2"}, {"kind", "protected"}});
    // An area without height is no area, even though every number is within 0 to 1.
    QTest::newRow("zero height")
        << Kind::Value
        << QVariant(QVariantMap{
               {"target", "f3"},
               {"kind", "other"},
               {"bounds", QVariantMap{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 0}}}})
        << QVariant(QVariantMap{{"target", "f3"}, {"kind", "other"}});
    // The edge itself is allowed: 0 + 1 = 1 on both axes. The host may send whole numbers, which
    // come out as doubles.
    QTest::newRow("whole display, integer bounds")
        << Kind::Value
        << QVariant(QVariantMap{
               {"target", "f4"},
               {"kind", "other"},
               {"bounds", QVariantMap{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}})
        << QVariant(QVariantMap{
               {"target", "f4"},
               {"kind", "other"},
               {"bounds", QVariantMap{{"x", 0.0}, {"y", 0.0}, {"width", 1.0}, {"height", 1.0}}}});
    QTest::newRow("empty target") << Kind::Value
                                  << QVariant(QVariantMap{{"target", ""}, {"kind", "editable"}})
                                  << QVariant();
    QTest::newRow("no answer") << Kind::Value << QVariant() << QVariant();
    QTest::newRow("error") << Kind::Error << QVariant() << QVariant();
    QTest::newRow("missing") << Kind::NotImplemented << QVariant() << QVariant();
}

void TestSessionPlatform::focus() {
    QFETCH(Kind, kind);
    QFETCH(QVariant, answer);
    QFETCH(QVariant, expect);
    scriptAnswer("sessionFocus", kind, answer);
    const auto got = runTask(SessionPlatform::focus());
    // Presence is compared first: on a mismatch QCOMPARE leaves the function, so the comparison
    // below runs only when both sides have a value or is skipped when neither has.
    QCOMPARE(got.has_value(), expect.isValid());
    if (got)
        QCOMPARE(*got, expect.toMap());
}

// Two kinds of flaw are kept apart. A bad revision or owner is dropped and the item stays; a bad
// format, empty text or an unacceptable image means there is no item.
void TestSessionPlatform::readAnswers_data() {
    QTest::addColumn<QStringList>("formats");
    QTest::addColumn<bool>("metadataOnly");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QVariant>("expect");
    const QStringList both{"image/png", "text/plain"};
    // 4096 x 4096 = 16,777,216 pixels, the largest area accepted. One more on each side gives 4097
    // x 4097 = 16,785,409, which is refused.
    const QByteArray png = pngHead(4096, 4096);
    QTest::newRow("text, integer revision")
        << both << false
        << QVariant(QVariantMap{
               {"format", "text/plain"}, {"text", "hello"}, {"revision", 12}, {"owner", "ed"}})
        << QVariant(QVariantMap{
               {"format", "text/plain"}, {"text", "hello"}, {"revision", 12}, {"owner", "ed"}});
    QTest::newRow("text revision kept")
        << both << false
        << QVariant(QVariantMap{{"format", "text/plain"}, {"text", "a"}, {"revision", "r7"}})
        << QVariant(QVariantMap{{"format", "text/plain"}, {"text", "a"}, {"revision", "r7"}});
    // An empty revision names nothing, so it is treated like an absent one; the empty owner goes
    // the same way.
    QTest::newRow("empty text revision")
        << both << false
        << QVariant(
               QVariantMap{{"format", "text/plain"}, {"text", "a"}, {"revision", ""}, {"owner", ""}})
        << QVariant(QVariantMap{{"format", "text/plain"}, {"text", "a"}});
    QTest::newRow("fractional revision")
        << both << false
        << QVariant(QVariantMap{{"format", "text/plain"}, {"text", "a"}, {"revision", 1.5}})
        << QVariant(QVariantMap{{"format", "text/plain"}, {"text", "a"}});
    QTest::newRow("empty text") << both << false
                                << QVariant(QVariantMap{{"format", "text/plain"}, {"text", ""}})
                                << QVariant();
    QTest::newRow("16,777,216 pixels")
        << both << false << QVariant(pngAnswer(png))
        << QVariant(QVariantMap{{"format", "image/png"}, {"bytes", png}, {"revision", 4}});
    QTest::newRow("4097 x 4097") << both << false << QVariant(pngAnswer(pngHead(4097, 4097)))
                                 << QVariant();
    // The byte limit is 8 x 1024 x 1024 = 8,388,608, inclusive. The picture is only 10 x 10 here,
    // so the length alone decides.
    QTest::newRow("8,388,609 bytes")
        << both << false << QVariant(pngAnswer(pngHead(10, 10, 8388609))) << QVariant();
    QTest::newRow("8,388,608 bytes")
        << both << false << QVariant(pngAnswer(pngHead(10, 10, 8388608)))
        << QVariant(QVariantMap{
               {"format", "image/png"}, {"bytes", pngHead(10, 10, 8388608)}, {"revision", 4}});
    // A well-formed image is still refused when the caller did not ask for that format: the host's
    // choice is checked against the request.
    QTest::newRow("image not wanted")
        << QStringList{"text/plain"} << false << QVariant(pngAnswer(png)) << QVariant();
    QTest::newRow("image as text")
        << both << false << QVariant(QVariantMap{{"format", "image/png"}, {"text", "x"}})
        << QVariant();
    QTest::newRow("a list") << both << false << QVariant(QVariantList{"text/plain"}) << QVariant();
    QTest::newRow("no answer") << both << false << QVariant() << QVariant();
    // A metadata read needs no content. Revision and format are each kept if valid, and one of
    // them is enough; with neither there is no value.
    QTest::newRow("metadata") << both << true
                              << QVariant(QVariantMap{{"revision", 9}, {"format", "text/plain"}})
                              << QVariant(QVariantMap{{"revision", 9}, {"format", "text/plain"}});
    QTest::newRow("metadata, unknown format")
        << both << true << QVariant(QVariantMap{{"revision", 9}, {"format", "text/html"}})
        << QVariant(QVariantMap{{"revision", 9}});
    QTest::newRow("metadata, nothing valid")
        << both << true << QVariant(QVariantMap{{"revision", ""}}) << QVariant();
}

void TestSessionPlatform::readAnswers() {
    QFETCH(QStringList, formats);
    QFETCH(bool, metadataOnly);
    QFETCH(QVariant, answer);
    QFETCH(QVariant, expect);
    host_->answerValue("sessionClipboardRead", answer);
    // Read as a host read with a file limit of 0, so no file format takes part and the rows deal
    // with text, images and metadata only.
    const auto got = runTask(SessionPlatform::readClipboard(formats, true, 0, metadataOnly));
    QCOMPARE(got.has_value(), expect.isValid());
    if (got)
        QCOMPARE(*got, expect.toMap());
}

// Covers how the format list is rebuilt before it is sent. Unknown formats and repeats go, and a
// local read with a file limit gains the local files format, placed just before text/plain or at
// the end if text is not wanted.
void TestSessionPlatform::readArguments_data() {
    QTest::addColumn<QStringList>("formats");
    QTest::addColumn<bool>("host");
    QTest::addColumn<qint64>("maxFileBytes");
    QTest::addColumn<bool>("metadataOnly");
    // The arguments sent, or none when no call is made.
    QTest::addColumn<QVariant>("sent");
    QTest::newRow("files before text")
        << QStringList{"image/png", "text/plain"} << false << qint64(1000) << false
        << QVariant(QVariantMap{
               {"formats", QStringList{"image/png", "application/x-kelvo-local-files", "text/plain"}},
               {"metadataOnly", false},
               {"maxFileBytes", qint64(1000)},
               {"host", false}});
    QTest::newRow("files before text alone")
        << QStringList{"text/plain"} << false << qint64(1) << false
        << QVariant(QVariantMap{
               {"formats", QStringList{"application/x-kelvo-local-files", "text/plain"}},
               {"metadataOnly", false},
               {"maxFileBytes", qint64(1)},
               {"host", false}});
    QTest::newRow("files after an image")
        << QStringList{"image/png"} << false << qint64(1) << false
        << QVariant(QVariantMap{
               {"formats", QStringList{"image/png", "application/x-kelvo-local-files"}},
               {"metadataOnly", false},
               {"maxFileBytes", qint64(1)},
               {"host", false}});
    // Being a host read keeps files out although the limit is 5; the limit is sent all the same.
    // Of the four formats text/html and the second text/plain are removed, which leaves text/plain
    // and image/png in the order they first appeared.
    QTest::newRow("host read: no files, reduced formats")
        << QStringList{"text/html", "text/plain", "image/png", "text/plain"} << true << qint64(5)
        << false
        << QVariant(QVariantMap{{"formats", QStringList{"text/plain", "image/png"}},
                                {"metadataOnly", false},
                                {"maxFileBytes", qint64(5)},
                                {"host", true}});
    // An empty format list does not stop a metadata read, as it would an ordinary one. The
    // arguments then have no maxFileBytes entry.
    QTest::newRow("metadata without formats")
        << QStringList{} << true << qint64(0) << true
        << QVariant(
               QVariantMap{{"formats", QStringList{}}, {"metadataOnly", true}, {"host", true}});
    // text/html is the only format asked for and is not supported, so the list becomes empty and
    // the host is not called.
    QTest::newRow("nothing wanted") << QStringList{"text/html"} << false << qint64(0) << false
                                    << QVariant();
}

void TestSessionPlatform::readArguments() {
    QFETCH(QStringList, formats);
    QFETCH(bool, host);
    QFETCH(qint64, maxFileBytes);
    QFETCH(bool, metadataOnly);
    QFETCH(QVariant, sent);
    // The answer is empty because only the outgoing call is of interest; the result of the read is
    // thrown away.
    host_->answerValue("sessionClipboardRead", QVariant());
    runTask(SessionPlatform::readClipboard(formats, host, maxFileBytes, metadataOnly));
    if (!sent.isValid()) {
        QVERIFY(host_->calls().isEmpty());
        // Must leave here, since first() below needs a non-empty list.
        return;
    }
    QCOMPARE(host_->calls().size(), 1);
    QCOMPARE(host_->calls().first().method, QString("sessionClipboardRead"));
    QVariantMap args = host_->calls().first().arguments.toMap();
    // Lists cross the codec as lists of values.
    args["formats"] = args["formats"].toStringList();
    QCOMPARE(args, sent.toMap());
}

// Covers the way round a host that lacks the read method: a local read of text falls back to the
// toolkit's clipboard. The scripted answer stays in force for the reads that follow, until
// answerError() replaces it.
void TestSessionPlatform::readWithoutTheMethod() {
    host_->answerNotImplemented("sessionClipboardRead");
    QGuiApplication::clipboard()->setText("local words");
    const auto local = runTask(SessionPlatform::readClipboard({"image/png", "text/plain"}));
    QVERIFY(local.has_value());
    // The fallback item has no revision or owner. The extra parentheses keep the commas inside the
    // braces from splitting the macro's arguments.
    QCOMPARE(*local, (QVariantMap{{"format", "text/plain"}, {"text", "local words"}}));
    // The toolkit's clipboard never serves the peer, an image-only read or a metadata read.
    QVERIFY(!runTask(SessionPlatform::readClipboard({"text/plain"}, true)).has_value());
    QVERIFY(!runTask(SessionPlatform::readClipboard({"image/png"})).has_value());
    QVERIFY(!runTask(SessionPlatform::readClipboard({"text/plain"}, false, 0, true)).has_value());
    // With the clipboard emptied the same local read finds no text and gives no item, not an item
    // with empty text.
    QGuiApplication::clipboard()->clear();
    QVERIFY(!runTask(SessionPlatform::readClipboard({"text/plain"})).has_value());
    // A platform error is no item, whatever the toolkit holds.
    QGuiApplication::clipboard()->setText("local words");
    host_->answerError("sessionClipboardRead", "BUSY");
    QVERIFY(!runTask(SessionPlatform::readClipboard({"text/plain"})).has_value());
    // Leaves nothing behind for the tests that run later in the same process.
    QGuiApplication::clipboard()->clear();
}

// An empty list in the paths column means that no files are expected at all.
void TestSessionPlatform::readFiles_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<bool>("temporary");
    // Shows the filter and the cap together: the second "/a", the empty text and the number 3 are
    // skipped, and of the five paths left only the first four are kept, so "/e" is lost. Skipped
    // entries do not use up the cap. Without a "temporary" entry the flag is false.
    QTest::newRow("repeated and empty paths")
        << QVariant(QVariantMap{
               {"format", "application/x-kelvo-local-files"},
               {"paths", QVariantList{"/a", "/a", "", "/b", 3, "/c", "/d", "/e"}}})
        << QStringList{"/a", "/b", "/c", "/d"} << false;
    QTest::newRow("temporary")
        << QVariant(QVariantMap{{"format", "application/x-kelvo-local-files"},
                                {"paths", QVariantList{"/tmp/x"}},
                                {"temporary", true}})
        << QStringList{"/tmp/x"} << true;
    QTest::newRow("no paths")
        << QVariant(QVariantMap{{"format", "application/x-kelvo-local-files"},
                                {"paths", QVariantList{""}}})
        << QStringList{} << false;
    // Valid text is no answer to a read for files, yet the general read in the second half of the
    // test accepts it.
    QTest::newRow("text instead")
        << QVariant(QVariantMap{{"format", "text/plain"}, {"text", "a"}}) << QStringList{}
        << false;
}

void TestSessionPlatform::readFiles() {
    QFETCH(QVariant, answer);
    QFETCH(QStringList, paths);
    QFETCH(bool, temporary);
    host_->answerValue("sessionClipboardRead", answer);
    const auto files = runTask(SessionPlatform::readClipboardFiles(4096));
    QCOMPARE(files.has_value(), !paths.isEmpty());
    if (files) {
        QCOMPARE(files->paths, paths);
        QCOMPARE(files->temporary, temporary);
    }
    QCOMPARE(host_->calls().size(), 1);
    const QVariantMap args = host_->calls().first().arguments.toMap();
    // The files-only read asks for this single format, without a text format to fall back on, and
    // marks itself as local.
    QCOMPARE(args["formats"].toStringList(), QStringList{"application/x-kelvo-local-files"});
    QCOMPARE(args["maxFileBytes"].toLongLong(), 4096);
    QCOMPARE(args["host"], QVariant(false));
    // The same answer, through a local read that allows files.
    host_->clearCalls();
    const auto read = runTask(SessionPlatform::readClipboard({"text/plain"}, false, 4096));
    // A general read has two ways to succeed: at least one usable path, or the text of the last
    // row, since text/plain was asked for. The row whose only path is empty has neither.
    QCOMPARE(read.has_value(), !paths.isEmpty() || answer.toMap()["format"] == "text/plain");
    if (read && !paths.isEmpty())
        QCOMPARE(read->value("paths").toStringList(), paths);
    // No limit, no call.
    host_->clearCalls();
    // The answer is still scripted, so the missing result comes from the limit of 0 and not from a
    // silent host.
    QVERIFY(!runTask(SessionPlatform::readClipboardFiles(0)).has_value());
    QVERIFY(host_->calls().isEmpty());
}

// Each row gives the item, the host's answer, the receipt made from it and the arguments sent. The
// two rows without arguments script a true answer, so their refusal can only come from the check
// made before the call.
void TestSessionPlatform::writeReceipt_data() {
    QTest::addColumn<QVariantMap>("item");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QVariantMap>("receipt");
    // The arguments sent, or none when no call is made.
    QTest::addColumn<QVariant>("sent");
    const QVariantMap text{{"format", "text/plain"}, {"text", "hi"}, {"revision", 3}};
    // The item's own revision 3 is not passed on, and host is filled in as false when the item
    // does not set it.
    const QVariantMap sentText{{"format", "text/plain"}, {"text", "hi"}, {"host", false}};
    QVariantMap hostText = text;
    hostText["host"] = true;
    QVariantMap sentHost = sentText;
    sentHost["host"] = true;
    const QVariantMap ok{{"ok", true}};
    const QVariantMap refused{{"ok", false}};
    QTest::newRow("map with revision")
        << hostText << Kind::Value << QVariant(QVariantMap{{"ok", true}, {"revision", 41}})
        << QVariantMap{{"ok", true}, {"revision", 41}} << QVariant(sentHost);
    // The write itself worked, so an unusable revision is left out and the receipt stays ok.
    QTest::newRow("map, bad revision")
        << text << Kind::Value << QVariant(QVariantMap{{"ok", true}, {"revision", ""}}) << ok
        << QVariant(sentText);
    // A refusal carries no revision, even though the host sent a usable 2.
    QTest::newRow("map not ok") << text << Kind::Value
                                << QVariant(QVariantMap{{"ok", false}, {"revision", 2}}) << refused
                                << QVariant(sentText);
    QTest::newRow("true") << text << Kind::Value << QVariant(true) << ok << QVariant(sentText);
    QTest::newRow("false") << text << Kind::Value << QVariant(false) << refused
                           << QVariant(sentText);
    // A host may answer with a map or a plain bool; a text is neither, and "ok" does not pass for
    // true.
    QTest::newRow("text answer") << text << Kind::Value << QVariant("ok") << refused
                                 << QVariant(sentText);
    QTest::newRow("platform error") << text << Kind::Error << QVariant() << refused
                                    << QVariant(sentText);
    // A write marked as host gets no help from the toolkit's clipboard when the method is missing.
    // writeFile() shows the local text write that does.
    QTest::newRow("missing, host write")
        << hostText << Kind::NotImplemented << QVariant() << refused << QVariant(sentHost);
    QTest::newRow("empty text, no call")
        << QVariantMap{{"format", "text/plain"}, {"text", ""}} << Kind::Value << QVariant(true)
        << refused << QVariant();
    // The bytes are checked as a PNG before sending; 100 bytes are long enough, so it is the
    // missing header that stops them.
    QTest::newRow("not a png, no call")
        << QVariantMap{{"format", "image/png"}, {"bytes", QByteArray(100, 'x')}} << Kind::Value
        << QVariant(true) << refused << QVariant();
}

void TestSessionPlatform::writeReceipt() {
    QFETCH(QVariantMap, item);
    QFETCH(Kind, kind);
    QFETCH(QVariant, answer);
    QFETCH(QVariantMap, receipt);
    QFETCH(QVariant, sent);
    scriptAnswer("sessionClipboardWrite", kind, answer);
    QCOMPARE(runTask(SessionPlatform::writeClipboardReceipt(item)), receipt);
    if (!sent.isValid()) {
        QVERIFY(host_->calls().isEmpty());
    } else {
        QCOMPARE(host_->calls().size(), 1);
        QCOMPARE(host_->calls().first().arguments.toMap(), sent.toMap());
    }
    host_->clearCalls();
    // The short form must agree with the receipt's ok for the same item and answer.
    QCOMPARE(runTask(SessionPlatform::writeClipboard(item)), receipt["ok"].toBool());
}

// A file write returns only a bool. An empty path is refused before any call, and a false answer,
// an error and a missing method all give false.
void TestSessionPlatform::writeFile() {
    QVERIFY(!runTask(SessionPlatform::writeClipboardFile(QString())));
    QVERIFY(host_->calls().isEmpty());
    host_->answerValue("sessionClipboardWrite", QVariantMap{{"ok", true}, {"revision", 2}});
    QVERIFY(runTask(SessionPlatform::writeClipboardFile("/home/u/a.txt")));
    QCOMPARE(host_->calls().size(), 1);
    const QVariantMap args = host_->calls().first().arguments.toMap();
    QCOMPARE(args["format"], QVariant("application/x-kelvo-local-files"));
    // The single path travels as a list of one, the same shape in which a read returns paths.
    QCOMPARE(args["paths"].toStringList(), QStringList{"/home/u/a.txt"});
    QCOMPARE(args["host"], QVariant(false));
    host_->answerValue("sessionClipboardWrite", false);
    QVERIFY(!runTask(SessionPlatform::writeClipboardFile("/a")));
    host_->answerError("sessionClipboardWrite", "DENIED");
    QVERIFY(!runTask(SessionPlatform::writeClipboardFile("/a")));
    // Unlike text, a file has no fallback to the toolkit when the method is missing.
    host_->answerNotImplemented("sessionClipboardWrite");
    QVERIFY(!runTask(SessionPlatform::writeClipboardFile("/a")));

    // Without the method a local text write goes to the toolkit's clipboard.
    QGuiApplication::clipboard()->clear();
    const QVariantMap text{{"format", "text/plain"}, {"text", "to the toolkit"}};
    // The method is still unanswered from above, so the text takes the other way. The receipt has
    // ok but no revision, and the clipboard was cleared first so that old text could not satisfy
    // the next check.
    QCOMPARE(runTask(SessionPlatform::writeClipboardReceipt(text)), (QVariantMap{{"ok", true}}));
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("to the toolkit"));
    QGuiApplication::clipboard()->clear();
}

// The called column separates requests refused beforehand from those the host turned down. All
// uncalled rows script true, so a request that slipped through would show up as pressed.
void TestSessionPlatform::shortcut_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QVariant>("revision");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("called");
    QTest::addColumn<bool>("pressed");
    QTest::newRow("paste") << "paste" << QVariant(7) << "f1" << QVariant(true) << true << true;
    QTest::newRow("copy, text revision")
        << "copy" << QVariant("r2") << "f1" << QVariant(true) << true << true;
    QTest::newRow("refused by the host")
        << "paste" << QVariant(7) << "f1" << QVariant(false) << true << false;
    // Only a bare true counts as pressed; the map form that a clipboard write accepts is not
    // enough here.
    QTest::newRow("map answer") << "paste" << QVariant(7) << "f1"
                                << QVariant(QVariantMap{{"ok", true}}) << true << false;
    // The operation must be one that is known: paste and copy pass, cut does not.
    QTest::newRow("cut") << "cut" << QVariant(7) << "f1" << QVariant(true) << false << false;
    QTest::newRow("empty target") << "paste" << QVariant(7) << "" << QVariant(true) << false
                                  << false;
    QTest::newRow("empty revision")
        << "paste" << QVariant("") << "f1" << QVariant(true) << false << false;
    QTest::newRow("no revision") << "paste" << QVariant() << "f1" << QVariant(true) << false
                                 << false;
    // A revision follows the same rule as in the reads, a whole number or a non-empty text, but
    // here a bad one stops the request instead of being dropped.
    QTest::newRow("fractional revision")
        << "copy" << QVariant(2.5) << "f1" << QVariant(true) << false << false;
}

void TestSessionPlatform::shortcut() {
    QFETCH(QString, operation);
    QFETCH(QVariant, revision);
    QFETCH(QString, target);
    QFETCH(QVariant, answer);
    QFETCH(bool, called);
    QFETCH(bool, pressed);
    host_->answerValue("sessionClipboardShortcut", answer);
    QCOMPARE(runTask(SessionPlatform::clipboardShortcut(operation, revision, target)), pressed);
    QCOMPARE(host_->calls().size(), called ? 1 : 0);
    if (called) {
        const QVariantMap args = host_->calls().first().arguments.toMap();
        QCOMPARE(args["operation"], QVariant(operation));
        QCOMPARE(args["target"], QVariant(target));
        // Compared as text so that one line serves both the number 7 and the text "r2", whatever
        // integer type the codec gives back.
        QCOMPARE(args["revision"].toString(), revision.toString());
        // The caller passes no such flag; a shortcut is always sent as a host request.
        QCOMPARE(args["host"], QVariant(true));
    }
}

// Cancelling reports nothing back, so an error and a missing method are both absorbed. The count
// of 2 shows that the first failure does not keep the second cancel from being sent.
void TestSessionPlatform::cancel() {
    host_->answerError("sessionClipboardCancel", "INVALID_PACKET");
    runTask(SessionPlatform::cancelClipboardRead());
    host_->answerNotImplemented("sessionClipboardCancel");
    runTask(SessionPlatform::cancelClipboardRead());
    QCOMPARE(host_->calls().size(), 2);
    QCOMPARE(host_->calls().first().method, QString("sessionClipboardCancel"));
    QVERIFY(!host_->calls().first().arguments.isValid());
}

// The rows sit on both sides of each limit: length, area and the fixed header bytes.
void TestSessionPlatform::pngCheck_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    // 33 bytes are the signature (8) plus a whole header chunk: length 4, type 4, data 13 and
    // checksum 4. The bytes after the height are zeros here and still pass, so the checksum is not
    // verified.
    QTest::newRow("33 bytes") << pngHead(1, 1, 33) << true;
    QTest::newRow("32 bytes") << pngHead(1, 1, 32) << false;
    QTest::newRow("8,388,608 bytes") << pngHead(1, 1, 8388608) << true;
    QTest::newRow("8,388,609 bytes") << pngHead(1, 1, 8388609) << false;
    // Zero needs a test of its own, because an area of 0 lies below the pixel limit.
    QTest::newRow("zero width") << pngHead(0, 5) << false;
    QTest::newRow("zero height") << pngHead(5, 0) << false;
    // The limit applies to the area and not to a side: 16,777,216 x 1 is as large as 4096 x 4096.
    QTest::newRow("16,777,216 x 1") << pngHead(16777216, 1) << true;
    QTest::newRow("16,777,217 x 1") << pngHead(16777217, 1) << false;
    QTest::newRow("4097 x 4097") << pngHead(4097, 4097) << false;
    QTest::newRow("4096 x 4096") << pngHead(4096, 4096) << true;
    // In 32 bits 0xffffffff x 0xffffffff wraps to 1, which would pass as a tiny image; the area
    // has to be judged without that wrap.
    QTest::newRow("huge width, wraps") << pngHead(0xffffffffu, 0xffffffffu) << false;
    // This head and the two after it are acceptable 2 x 2 images with one byte changed, so each
    // refusal is due to that byte alone. Byte 11 is the low byte of the chunk length, 13 turned
    // into 14.
    QByteArray chunk = pngHead(2, 2);
    chunk[11] = 0x0e;
    QTest::newRow("header chunk length 14") << chunk << false;
    QByteArray type = pngHead(2, 2);
    // Byte 12 is the first letter of the chunk type, which is compared with case.
    type[12] = 'i';
    QTest::newRow("header type ihdr") << type << false;
    QByteArray signature = pngHead(2, 2);
    signature[0] = 'P';
    QTest::newRow("no signature") << signature << false;
}

// The check is a plain function of the bytes, so no answer is scripted and no task is run.
void TestSessionPlatform::pngCheck() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QCOMPARE(SessionPlatform::isClipboardPng(bytes), accepted);
}

// Makes a GUI application before the tests run, which QGuiApplication::clipboard() needs.
QTEST_MAIN(TestSessionPlatform)
#include "tst_session_platform.moc"
