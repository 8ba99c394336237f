/*
 * Checks the host's rules for focus reports, the session clipboard, shortcuts and the shell by
 * changing the simulated platform, sending method calls and looking at both the answer and what
 * reached the simulated devices. Calls for the viewer work only after "authorize" has armed the
 * host. From then on "sessionFocus" gives a target and "sessionClipboardWrite" a revision, and a
 * shortcut has to present both. A new harness is built for each test and data row, so no armed
 * state, held key or staged revision carries over. Some tests call the X11 classes directly or
 * build a harness around a window of their own.
 */
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtTest>

#include "native/host/host_context.h"
#include "native/host/host_focus.h"
#include "native/host/host_pasteboard.h"
#include "native/host/kelvo_shell.h"
#include "native/platform/x11/atspi_focus.h"
#include "native/platform/x11/tray_status_item.h"
#include "native/platform/x11/x11_focus.h"
#include "tests/native/host/host_harness.h"

using namespace kelvo;
using namespace kelvo::test;
using platform::FocusKind;

namespace {

// The single colour compresses so well that even a 4096 by 4096 PNG stays far below 8 MiB, which
// lets the limit tests exceed the dimensions without exceeding the byte size.
QByteArray encoded(int width, int height, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // Without a plug-in for the format nothing is written and the result stays empty, so
    // readReencodesOtherImages() looks for the plug-in first.
    QImageWriter(&buffer, format).write(image);
    return out;
}

QByteArray png(int width, int height) {
    return encoded(width, height, "png");
}

// The CRC-32 that PNG chunks carry, worked out bit by bit. A correct checksum matters because a
// broken chunk could be refused for that reason instead of for being animated.
quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xffffffffu;
    for (char c : data) {
        // Without the cast a negative char would be sign-extended and disturb the upper 24 bits.
        crc ^= quint8(c);
        // The subtraction turns the lowest bit into a mask: 1 gives all ones and applies the
        // polynomial, 0 gives zero and leaves only the shift.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers with the most significant byte first, so 8 becomes the bytes 0, 0, 0, 8.
QByteArray be32(quint32 v) {
    QByteArray b(4, 0);
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// The same picture with an animation control chunk: an animated PNG of two frames.
QByteArray animatedPng() {
    QByteArray p = png(8, 8);
    // Two frames, and 0 plays, which in this chunk means repeating without end.
    const QByteArray body = QByteArray("acTL") + be32(2) + be32(0);
    // The length field counts only the 8 data bytes, while the checksum covers the chunk type as
    // well as the data.
    const QByteArray chunk = be32(8) + body + be32(crc32(body));
    // The signature takes 8 bytes and the header chunk 25 (4 length, 4 type, 13 data, 4 checksum),
    // so the insertion point is offset 33. The control chunk must come before the image data to
    // count.
    p.insert(8 + 25, chunk);  // after the signature and the header chunk
    return p;
}

// The host flag is a QVariant so that a test can also pass an invalid value or one of the wrong
// type. True marks a request made for the viewer, false the app's own use.
QVariantMap text(const QString& t, const QVariant& host = true) {
    return {{"format", "text/plain"}, {"text", t}, {"host", host}};
}

QVariantMap filePaths(const QVariantList& paths) {
    return {{"format", "application/x-kelvo-local-files"}, {"paths", paths}, {"host", true}};
}

}  // namespace

// The focus guard, the session clipboard and the shell over the sim platform: the rules
// themselves, including the ones a real desktop cannot be made to show on demand.
class TestSessionHost : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void kindMapping_data();
    void kindMapping();
    void reportKindsAndBounds_data();
    void reportKindsAndBounds();
    void boundsClippedAtTheEdge();
    void focusMovingDuringTheLookupGivesNothing();
    void ownProcessInFrontGivesNothing();
    void elementOfAnotherWindowGivesNothing();
    void treeWindowMatchesTheServersWindow_data();
    void treeWindowMatchesTheServersWindow();
    void lockedScreenGivesNothing();
    void unapprovedSessionRefuses_data();
    void unapprovedSessionRefuses();
    void terminalFocusGetsNoShortcut_data();
    void terminalFocusGetsNoShortcut();

    void writeLimits_data();
    void writeLimits();
    void writeFiles_data();
    void writeFiles();
    void readPrefersTheRequestedOrder();
    void readTextLimit();
    void readReencodesOtherImages_data();
    void readReencodesOtherImages();
    void readSkipsNonLocalFilesAndKeepsFour_data();
    void readSkipsNonLocalFilesAndKeepsFour();
    void contentsChangingDuringTheReadGiveNothing();
    void guardedWithoutHostFlag();
    void protectedFocusRefusesAndConsumes();
    void unknownFocusRefuses();
    void copyWhileAModifierIsHeld();
    void pastePostsControlV();

    void hotKeyRegisteredOnceWhileActive();
    void hotKeyHeldElsewhere();
    void hotKeyReleasesHeldInputBeforePanic();
    void stopReleasesBeforeStop();
    void menus_data();
    void menus();
    void trayMenu_data();
    void trayMenu();
    void refusedNotificationFallsBack();
    void residentCloseHidesAndNotifiesOnce();
    void withoutTrayHostCloseMinimises();
    void idleInhibitedWhileSharing();
    void titleSetWhenNotEmpty();

private:
    // Enables the host for viewer requests, which are refused until then. A failed check in here
    // returns only from arm(): the test is marked as failed but its body goes on.
    void arm();
    std::unique_ptr<HostHarness> h_;
    // The methods the host has called on the app, in order of arrival.
    QStringList appCalls_;
};

void TestSessionHost::init() {
    h_ = std::make_unique<HostHarness>();
    appCalls_.clear();
    // Answers the host's calls with success, so that calls such as "shell.panic" get a reply.
    h_->channel.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        appCalls_.append(call.method);
        result.success();
    });
}

void TestSessionHost::cleanup() {
    h_.reset();
}

void TestSessionHost::arm() {
    QVERIFY(h_->call("authorize", QVariantMap{{"enabled", true}}).isValue());
}

void TestSessionHost::kindMapping_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("statesRead");
    QTest::addColumn<quint64>("states");
    QTest::addColumn<int>("kind");
    // The states form one 64-bit set, so the constants need the 64-bit suffix: shifting a plain
    // int by 43 would be undefined.
    const quint64 editable = 1ull << 7, readOnly = 1ull << 43;
    // The role wins over the states: a password field is protected although it is also editable.
    QTest::newRow("password") << "password text" << true << editable << int(FocusKind::Protected);
    QTest::newRow("editable text") << "text" << true << editable << int(FocusKind::Editable);
    QTest::newRow("entry") << "entry" << true << editable << int(FocusKind::Editable);
    // Read-only wins over editable, so text that cannot be typed into is not reported as editable.
    QTest::newRow("read-only text")
        << "text" << true << (editable | readOnly) << int(FocusKind::Other);
    QTest::newRow("not editable") << "text" << true << quint64(0) << int(FocusKind::Other);
    // States that could not be read give Unknown, unlike an empty set, which was read and gives
    // Other. The shortcut rules treat the two differently.
    QTest::newRow("states unreadable") << "text" << false << quint64(0) << int(FocusKind::Unknown);
    QTest::newRow("button") << "push button" << true << quint64(0) << int(FocusKind::Other);
    // Without a role the field might be a password field, so the editable state alone must not
    // make it editable.
    QTest::newRow("no role") << "" << true << editable << int(FocusKind::Unknown);
    // A terminal is an "other" focus; that it is a terminal is told apart (no shortcuts there).
    QTest::newRow("terminal") << "terminal" << true << quint64(0) << int(FocusKind::Other);
}

void TestSessionHost::kindMapping() {
    QFETCH(QString, role);
    QFETCH(bool, statesRead);
    QFETCH(quint64, states);
    QFETCH(int, kind);
    // An empty role or unread states in the table stand for a failed query, passed on as an empty
    // optional.
    const auto r = role.isEmpty() ? std::nullopt : std::optional<QString>(role);
    const auto s = statesRead ? std::optional<quint64>(states) : std::nullopt;
    QCOMPARE(int(platform::x11::AtspiFocus::kindOf(r, s)), kind);
    QCOMPARE(platform::x11::AtspiFocus::isTerminal(r), role == QLatin1String("terminal"));
}

void TestSessionHost::reportKindsAndBounds_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    QTest::newRow("editable") << int(FocusKind::Editable) << "editable";
    QTest::newRow("protected") << int(FocusKind::Protected) << "protected";
    QTest::newRow("other") << int(FocusKind::Other) << "other";
    QTest::newRow("unknown") << int(FocusKind::Unknown) << "unknown";
}

void TestSessionHost::reportKindsAndBounds() {
    QFETCH(int, kind);
    QFETCH(QString, name);
    arm();
    h_->sim.focus->element->kind = FocusKind(kind);
    const QVariantMap r = h_->call("sessionFocus").response.value.toMap();
    QCOMPARE(r.value("kind").toString(), name);
    QCOMPARE(r.value("app").toString(), QString("org.example.editor"));
    const QVariantMap b = r.value("bounds").toMap();
    // Bounds are fractions of the display, not pixels. The expected values describe an element of
    // 400 by 40 at (200, 200) on a display of 1920 by 1080, so x is about 0.104.
    QCOMPARE(b.value("x").toDouble(), 200.0 / 1920);
    QCOMPARE(b.value("y").toDouble(), 200.0 / 1080);
    QCOMPARE(b.value("width").toDouble(), 400.0 / 1920);
    QCOMPARE(b.value("height").toDouble(), 40.0 / 1080);
}

void TestSessionHost::boundsClippedAtTheEdge() {
    arm();
    auto& e = *h_->sim.focus->element;
    e.windowFrame = QRectF(1000, 100, 800, 600);
    // The element runs from 1720 to 2020, 100 pixels past the right edge at 1920, with its centre
    // at 1870. Clipped, it is 200 wide, and 1720/1920 + 200/1920 is exactly 1.
    e.elementFrame = QRectF(1720, 200, 300, 40);  // the centre still on the display
    // The server's window frame has to move together with the one in the element's report, or the
    // two would no longer describe the same window.
    h_->sim.focus->frame = e.windowFrame;
    const QVariantMap b = h_->call("sessionFocus").response.value.toMap().value("bounds").toMap();
    QCOMPARE(b.value("x").toDouble() + b.value("width").toDouble(), 1.0);
}

void TestSessionHost::focusMovingDuringTheLookupGivesNothing() {
    arm();
    const QString first =
        h_->call("sessionFocus").response.value.toMap().value("target").toString();
    QVERIFY(!first.isEmpty());
    // Asking again about an unchanged field must return the same target, or a target would be out
    // of date as soon as it was reported.
    QCOMPARE(h_->call("sessionFocus").response.value.toMap().value("target").toString(), first);
    // Runs after the element has been read and moves the focus to another field, so the host must
    // notice the change before it answers.
    h_->sim.focus->afterRead = [this] { h_->sim.focus->element->element = "field-2"; };
    QVERIFY(!h_->call("sessionFocus").response.value.isValid());
    h_->sim.focus->afterRead = nullptr;
    h_->sim.focus->element->element = "field-1";
    // A failed lookup in between gives the same field a new target.
    const QString again =
        h_->call("sessionFocus").response.value.toMap().value("target").toString();
    QVERIFY(!again.isEmpty());
    // The field is the same as at the start, yet its target differs, so one handed out before the
    // failed lookup no longer matches.
    QVERIFY(again != first);
}

void TestSessionHost::ownProcessInFrontGivesNothing() {
    arm();
    // The focused window now belongs to this very process, as if the host's own window were in
    // front.
    h_->sim.focus->element->pid = QCoreApplication::applicationPid();
    QVERIFY(!h_->call("sessionFocus").response.value.isValid());
}

// The application's active window in the accessibility tree is not the focused X window (an
// application with several windows): its focused element is not the one the viewer types into.
void TestSessionHost::elementOfAnotherWindowGivesNothing() {
    arm();
    // Proves that the report works beforehand, so the refusal below can only come from the changed
    // window.
    QVERIFY(h_->call("sessionFocus").response.value.isValid());
    h_->sim.focus->element->elementWindow = QStringLiteral("atspi:other-window");
    QVERIFY(!h_->call("sessionFocus").response.value.isValid());
}

void TestSessionHost::treeWindowMatchesTheServersWindow_data() {
    QTest::addColumn<QRectF>("tree");
    QTest::addColumn<bool>("same");
    // The X server's window is (100, 100, 800, 600).
    QTest::newRow("identical") << QRectF(100, 100, 800, 600) << true;
    // Two pixels larger on each side than the server's window, as with a thin frame.
    QTest::newRow("border") << QRectF(98, 98, 804, 604) << true;
    // A window drawing its own decoration reports its frame without the shadow margin.
    QTest::newRow("shadow margin") << QRectF(126, 120, 748, 560) << true;
    // The same size but 900 pixels to the right: size alone does not identify a window.
    QTest::newRow("another window") << QRectF(1000, 100, 800, 600) << false;
    // This lies wholly inside the server's window, 200 pixels in from the left and right and 150
    // from the top and bottom, so being contained is not enough either. The accepted shadow margin
    // is only 26 and 20.
    QTest::newRow("a dialog inside") << QRectF(300, 250, 400, 300) << false;
}

void TestSessionHost::treeWindowMatchesTheServersWindow() {
    QFETCH(QRectF, tree);
    QFETCH(bool, same);
    QCOMPARE(platform::x11::X11Focus::sameWindow(tree, QRectF(100, 100, 800, 600)), same);
}

void TestSessionHost::lockedScreenGivesNothing() {
    arm();
    // The host stays armed; the lock alone must stop it. The two calls refuse in different ways:
    // the focus report gives no value, the clipboard write gives false.
    h_->sim.screenLock->isLocked = true;
    QVERIFY(!h_->call("sessionFocus").response.value.isValid());
    QCOMPARE(h_->call("sessionClipboardWrite", text("x")).response.value, QVariant(false));
}

void TestSessionHost::unapprovedSessionRefuses_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("screen locked") << "locked";
    QTest::newRow("display asleep") << "asleep";
    QTest::newRow("session switched away") << "inactive";
    QTest::newRow("display inactive") << "display";
}

void TestSessionHost::unapprovedSessionRefuses() {
    QFETCH(QString, what);
    arm();
    // The target and revision are obtained while the session is still usable, so the shortcut
    // below presents valid ones and is refused because of the session state alone.
    const QString target =
        h_->call("sessionFocus").response.value.toMap().value("target").toString();
    QVERIFY(!target.isEmpty());
    const qint64 revision = h_->call("sessionClipboardWrite", text("staged"))
                                .response.value.toMap()
                                .value("revision")
                                .toLongLong();
    if (what == "locked")
        h_->sim.screenLock->isLocked = true;
    else if (what == "asleep")
        h_->sim.displays->all[0].asleep = true;
    else if (what == "inactive")
        h_->sim.screenLock->active = false;
    else
        h_->sim.displays->all[0].active = false;
    // Cleared so that anything found in the list later was posted by the refused calls.
    h_->sim.input->events.clear();
    QVERIFY(!h_->call("sessionFocus").response.value.isValid());
    QCOMPARE(h_->call("sessionClipboardWrite", text("x")).response.value, QVariant(false));
    QVERIFY(!h_->call("sessionClipboardRead", QVariantMap{{"metadataOnly", true}, {"host", true}})
                 .response.value.isValid());
    QCOMPARE(
        h_->call("sessionClipboardShortcut",
                 QVariantMap{{"operation", "copy"}, {"target", target}, {"revision", revision}})
            .response.value,
        QVariant(false));
    QVERIFY(h_->sim.input->events.isEmpty());
    // The app's own use is not the viewer's and stays allowed.
    QCOMPARE(
        h_->call("sessionClipboardWrite", text("mine", false)).response.value.toMap().value("ok"),
        QVariant(true));
}

void TestSessionHost::terminalFocusGetsNoShortcut_data() {
    QTest::addColumn<QString>("operation");
    QTest::newRow("copy") << "copy";
    QTest::newRow("paste") << "paste";
}

void TestSessionHost::terminalFocusGetsNoShortcut() {
    QFETCH(QString, operation);
    arm();
    h_->sim.focus->element->kind = FocusKind::Other;
    // The kind stays Other in both halves of the test; only this flag changes, so it alone decides
    // whether the shortcut is sent.
    h_->sim.focus->element->terminal = true;
    const QVariantMap report = h_->call("sessionFocus").response.value.toMap();
    // The report itself is unchanged: a terminal is an "other" focus.
    QCOMPARE(report.value("kind").toString(), QString("other"));
    // The write gives the paste row a staged revision to present, which rules out a missing one as
    // the cause of the refusal.
    const qint64 revision = h_->call("sessionClipboardWrite", text("ls"))
                                .response.value.toMap()
                                .value("revision")
                                .toLongLong();
    h_->sim.input->events.clear();
    QCOMPARE(h_->call("sessionClipboardShortcut", QVariantMap{{"operation", operation},
                                                              {"target", report.value("target")},
                                                              {"revision", revision}})
                 .response.value,
             QVariant(false));
    QVERIFY(h_->sim.input->events.isEmpty());
    // The same focus outside a terminal gets the shortcut.
    h_->sim.focus->element->terminal = false;
    // A new target and revision are fetched, so that this second attempt does not depend on what
    // the refused one left behind.
    const QVariant target = h_->call("sessionFocus").response.value.toMap().value("target");
    const qint64 again = h_->call("sessionClipboardWrite", text("ls"))
                             .response.value.toMap()
                             .value("revision")
                             .toLongLong();
    QCOMPARE(
        h_->call("sessionClipboardShortcut",
                 QVariantMap{{"operation", operation}, {"target", target}, {"revision", again}})
            .response.value,
        QVariant(true));
}

void TestSessionHost::writeLimits_data() {
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<bool>("written");
    // These letters take two bytes each in UTF-8, 32000 in all, and are accepted, while 16001
    // one-byte letters are refused below. The limit therefore counts UTF-16 units, not bytes.
    QTest::newRow("16000 units") << text(QString(16000, QChar(0x05d0))) << true;
    QTest::newRow("16001 units") << text(QString(16001, QChar('x'))) << false;
    QTest::newRow("empty") << text("") << false;
    // A number is refused rather than converted to the text "5".
    QTest::newRow("not a text") << QVariantMap{{"format", "text/plain"},
                                               {"text", 5},
                                               {"host", true}}
                                << false;
    QTest::newRow("png") << QVariantMap{{"format", "image/png"},
                                        {"bytes", png(16, 16)},
                                        {"host", true}}
                         << true;
    QTest::newRow("png 4096 square")
        << QVariantMap{{"format", "image/png"}, {"bytes", png(4096, 4096)}, {"host", true}} << true;
    // One pixel more on each side than the largest accepted picture. The file itself is still
    // small, so it is the dimensions that are refused.
    QTest::newRow("png 4097 square")
        << QVariantMap{{"format", "image/png"}, {"bytes", png(4097, 4097)}, {"host", true}}
        << false;
    QTest::newRow("animated png") << QVariantMap{{"format", "image/png"},
                                                 {"bytes", animatedPng()},
                                                 {"host", true}}
                                  << false;
    // The bytes are examined, so the declared format alone does not get them through.
    QTest::newRow("not a png") << QVariantMap{{"format", "image/png"},
                                              {"bytes", QByteArray("GIF89a....")},
                                              {"host", true}}
                               << false;
    // The reverse of the 4097 case: a picture of only 8 by 8 whose padding takes the data past 8
    // MiB.
    QTest::newRow("over 8 MiB") << QVariantMap{{"format", "image/png"},
                                               {"bytes",
                                                png(8, 8) + QByteArray(8 * 1024 * 1024, 0)},
                                               {"host", true}}
                                << false;
    QTest::newRow("unknown format")
        << QVariantMap{{"format", "text/html"}, {"text", "<b>"}, {"host", true}} << false;
}

void TestSessionHost::writeLimits() {
    QFETCH(QVariantMap, args);
    QFETCH(bool, written);
    arm();
    // The simulated clipboard counts its changes, and that count serves as the revision.
    const qint64 before = h_->sim.pasteboard->count;
    const QVariant answer = h_->call("sessionClipboardWrite", args).response.value;
    if (written) {
        QCOMPARE(answer.toMap().value("ok"), QVariant(true));
        // One successful write moves the count by exactly one, for example from 5 to 6, and the
        // answer and the host's staged revision must both name the new value.
        QCOMPARE(answer.toMap().value("revision").toLongLong(), before + 1);
        QCOMPARE(h_->host->control().stagedClipboardRevision, std::optional<qint64>(before + 1));
    } else {
        QCOMPARE(answer, QVariant(false));
        QCOMPARE(h_->sim.pasteboard->count, before);  // the user's clipboard is untouched
        QVERIFY(!h_->host->control().stagedClipboardRevision);
    }
}

void TestSessionHost::writeFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("written");
    QTest::newRow("regular file") << "file" << true;
    QTest::newRow("directory") << "directory" << false;
    QTest::newRow("symbolic link") << "link" << false;
    QTest::newRow("relative path") << "relative" << false;
    // The same acceptable file is given twice, so the number of paths is the only reason to
    // refuse.
    QTest::newRow("two paths") << "two" << false;
    QTest::newRow("missing") << "missing" << false;
}

void TestSessionHost::writeFiles() {
    QFETCH(QString, kind);
    QFETCH(bool, written);
    arm();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("report.txt");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("contents");
    f.close();
    // The link points to the regular file that is accepted by itself, so the row shows that links
    // are refused and not followed.
    QVERIFY(QFile::link(file, dir.filePath("link.txt")));
    QVariantList paths;
    if (kind == "file")
        paths = {file};
    else if (kind == "directory")
        paths = {dir.path()};
    else if (kind == "link")
        paths = {dir.filePath("link.txt")};
    else if (kind == "relative")
        paths = {"report.txt"};
    else if (kind == "two")
        paths = {file, file};
    else
        paths = {dir.filePath("gone.txt")};
    const QVariant answer = h_->call("sessionClipboardWrite", filePaths(paths)).response.value;
    // A refusal is the plain value false, which converts to an empty map, so "ok" then reads as
    // false too.
    QCOMPARE(answer.toMap().value("ok").toBool(), written);
    if (written)
        QCOMPARE(h_->sim.pasteboard->contents->urls(), QList<QUrl>{QUrl::fromLocalFile(file)});
}

void TestSessionHost::readPrefersTheRequestedOrder() {
    arm();
    auto both = std::make_unique<QMimeData>();
    both->setText("words");
    both->setData("image/png", png(4, 4));
    h_->sim.pasteboard->copyFromElsewhere(std::move(both));
    // The order of the formats is the caller's preference: the clipboard offers both, and the
    // picture must win because it is named first.
    const QVariantMap args{{"formats", QVariantList{"image/png", "text/plain"}}, {"host", true}};
    QVariantMap r = h_->call("sessionClipboardRead", args).response.value.toMap();
    QCOMPARE(r.value("format").toString(), QString("image/png"));
    // A PNG within the limits is passed on byte for byte, without being encoded again.
    QCOMPARE(r.value("bytes").toByteArray(), png(4, 4));
    QCOMPARE(r.value("revision").toLongLong(), h_->sim.pasteboard->count);

    auto onlyText = std::make_unique<QMimeData>();
    onlyText->setText("words");
    h_->sim.pasteboard->copyFromElsewhere(std::move(onlyText));
    // The same request now falls through to its second format, because the clipboard no longer
    // holds a picture.
    r = h_->call("sessionClipboardRead", args).response.value.toMap();
    QCOMPARE(r.value("format").toString(), QString("text/plain"));
    QCOMPARE(r.value("text").toString(), QString("words"));

    const QVariantMap meta{
        {"metadataOnly", true}, {"formats", QVariantList{"text/plain"}}, {"host", true}};
    // With metadataOnly the answer holds the revision and nothing else, even though a format is
    // requested and the clipboard has text for it.
    QCOMPARE(h_->call("sessionClipboardRead", meta).response.value.toMap(),
             (QVariantMap{{"revision", h_->sim.pasteboard->count}}));
}

void TestSessionHost::readReencodesOtherImages_data() {
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<bool>("oversizedPng");
    QTest::newRow("tiff") << "image/tiff" << QByteArray("tiff") << false;
    QTest::newRow("jpeg") << "image/jpeg" << QByteArray("jpeg") << false;
    // The clipboard does offer a PNG, but it is over the size limit, so the host has to turn to
    // the TIFF beside it.
    QTest::newRow("png over 8 MiB beside a tiff") << "image/tiff" << QByteArray("tiff") << true;
}

void TestSessionHost::readReencodesOtherImages() {
    QFETCH(QString, mime);
    QFETCH(QByteArray, format);
    QFETCH(bool, oversizedPng);
    // Which formats can be written depends on the installed image plug-ins, so a missing one skips
    // the row instead of failing it.
    if (!QImageWriter::supportedImageFormats().contains(format))
        QSKIP("this Qt has no image plug-in for the format");
    arm();
    auto m = std::make_unique<QMimeData>();
    m->setData(mime, encoded(12, 10, format.constData()));
    if (oversizedPng)
        m->setData("image/png", png(8, 8) + QByteArray(8 * 1024 * 1024, 0));
    h_->sim.pasteboard->copyFromElsewhere(std::move(m));
    const QVariantMap r =
        h_->call("sessionClipboardRead",
                 QVariantMap{{"formats", QVariantList{"image/png"}}, {"host", true}})
            .response.value.toMap();
    QCOMPARE(r.value("format").toString(), QString("image/png"));
    const QImage image = QImage::fromData(r.value("bytes").toByteArray(), "png");
    // The size tells which source was used: the picture to be converted is 12 by 10, the oversized
    // PNG only 8 by 8.
    QCOMPARE(image.size(), QSize(12, 10));
}

void TestSessionHost::readTextLimit() {
    arm();
    const QVariantMap args{{"formats", QVariantList{"text/plain"}}, {"host", true}};
    auto m = std::make_unique<QMimeData>();
    m->setText(QString(16000, QChar('y')));
    h_->sim.pasteboard->copyFromElsewhere(std::move(m));
    // The longest accepted text must come back whole; its length is the same 16000 units as for
    // writing.
    QCOMPARE(h_->call("sessionClipboardRead", args)
                 .response.value.toMap()
                 .value("text")
                 .toString()
                 .size(),
             16000);
    m = std::make_unique<QMimeData>();
    m->setText(QString(16001, QChar('y')));
    h_->sim.pasteboard->copyFromElsewhere(std::move(m));
    // One unit more gives no value at all rather than a shortened text.
    QVERIFY(!h_->call("sessionClipboardRead", args).response.value.isValid());
}

// The limit of four is applied to file URLs before those of other computers are dropped. In the
// "remote host" row the remote file is the first, /b the second, /d the third and /e the fourth;
// the web link is not counted and /f comes too late, which leaves /b, /d and /e.
void TestSessionHost::readSkipsNonLocalFilesAndKeepsFour_data() {
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("paths");
    // Links that are not files do not count toward the first four.
    QTest::newRow("link first") << QList<QUrl>{QUrl("https://example.org/x"), QUrl("file:///a"),
                                               QUrl("file:///b"), QUrl("file:///c"),
                                               QUrl("file:///d")}
                                << QStringList{"/a", "/b", "/c", "/d"};
    QTest::newRow("six files") << QList<QUrl>{QUrl("file:///a"), QUrl("file:///b"),
                                              QUrl("file:///c"), QUrl("file:///d"),
                                              QUrl("file:///e"), QUrl("file:///f")}
                               << QStringList{"/a", "/b", "/c", "/d"};
    // Files of another computer count but are not given.
    QTest::newRow("remote host") << QList<QUrl>{QUrl("file://remote.example/a"),
                                                QUrl("file:///b"),
                                                QUrl("https://example.org/c"),
                                                QUrl("file://localhost/d"),
                                                QUrl("file:///e"),
                                                QUrl("file:///f")}
                                 << QStringList{"/b", "/d", "/e"};
    // With no file among the URLs the read gives no value, not an empty list.
    QTest::newRow("only links") << QList<QUrl>{QUrl("https://example.org/c")} << QStringList{};
}

void TestSessionHost::readSkipsNonLocalFilesAndKeepsFour() {
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, paths);
    arm();
    auto m = std::make_unique<QMimeData>();
    m->setUrls(urls);
    h_->sim.pasteboard->copyFromElsewhere(std::move(m));
    const HostAnswer a = h_->call(
        "sessionClipboardRead",
        QVariantMap{{"formats", QVariantList{"application/x-kelvo-local-files"}}, {"host", true}});
    // Finding nothing to give is still a successful call without a value, not an error.
    QVERIFY(a.isValue());
    if (paths.isEmpty()) {
        QVERIFY(!a.response.value.isValid());
        return;
    }
    const QVariantMap r = a.response.value.toMap();
    QCOMPARE(r.value("paths").toStringList(), paths);
    // Unlike the text and picture answers, the one for files carries no revision.
    QVERIFY(!r.contains("revision"));
}

void TestSessionHost::contentsChangingDuringTheReadGiveNothing() {
    arm();
    auto m = std::make_unique<QMimeData>();
    m->setText("first");
    h_->sim.pasteboard->copyFromElsewhere(std::move(m));
    // Runs in the middle of the read and replaces the contents, so the text that was read no
    // longer belongs to the current revision.
    h_->sim.pasteboard->onRead = [this] {
        h_->sim.pasteboard->onRead = nullptr;
        auto other = std::make_unique<QMimeData>();
        other->setText("second");
        h_->sim.pasteboard->copyFromElsewhere(std::move(other));
    };
    // Neither "first" nor "second" may be returned: the answer is empty when the clipboard changes
    // during the read.
    QVERIFY(!h_->call("sessionClipboardRead",
                      QVariantMap{{"formats", QVariantList{"text/plain"}}, {"host", true}})
                 .response.value.isValid());
}

void TestSessionHost::guardedWithoutHostFlag() {
    // Disarmed: a request for the viewer, marked or not, touches nothing.
    for (const QVariant& host : {QVariant(true), QVariant(), QVariant("yes")}) {
        // The loop covers true, a missing flag and a value of the wrong type. Only an explicit
        // false marks the app's own use, so an unclear flag falls under the viewer's rules.
        QVariantMap args = text("x", host);
        if (!host.isValid())
            args.remove("host");
        QCOMPARE(h_->call("sessionClipboardWrite", args).response.value, QVariant(false));
        QVERIFY(
            !h_->call("sessionClipboardRead", QVariantMap{{"metadataOnly", true}, {"host", host}})
                 .response.value.isValid());
    }
    // The app's own use says so explicitly.
    QCOMPARE(
        h_->call("sessionClipboardWrite", text("mine", false)).response.value.toMap().value("ok"),
        QVariant(true));
    // The app's own write succeeds but stages no revision, so it does not prepare a paste for the
    // viewer.
    QVERIFY(!h_->host->control().stagedClipboardRevision);
}

void TestSessionHost::protectedFocusRefusesAndConsumes() {
    arm();
    h_->sim.focus->element->kind = FocusKind::Protected;
    const QString target =
        h_->call("sessionFocus").response.value.toMap().value("target").toString();
    // Writing to the clipboard is still allowed here; it is the paste into the protected field
    // that gets refused.
    const qint64 revision = h_->call("sessionClipboardWrite", text("secret?"))
                                .response.value.toMap()
                                .value("revision")
                                .toLongLong();
    h_->sim.input->events.clear();
    QCOMPARE(
        h_->call("sessionClipboardShortcut",
                 QVariantMap{{"operation", "paste"}, {"target", target}, {"revision", revision}})
            .response.value,
        QVariant(false));
    // The refused paste also uses up the staged revision, so the same one cannot be tried again
    // once the focus has moved on.
    QVERIFY(!h_->host->control().stagedClipboardRevision);
    QVERIFY(h_->sim.input->events.isEmpty());
}

void TestSessionHost::unknownFocusRefuses() {
    arm();
    h_->sim.focus->element->kind = FocusKind::Unknown;
    const QString target =
        h_->call("sessionFocus").response.value.toMap().value("target").toString();
    // The revision is the clipboard's current count, so the unknown focus is the only thing left
    // to refuse. Even a copy is not sent there.
    QCOMPARE(
        h_->call("sessionClipboardShortcut", QVariantMap{{"operation", "copy"},
                                                         {"target", target},
                                                         {"revision", h_->sim.pasteboard->count}})
            .response.value,
        QVariant(false));
}

void TestSessionHost::copyWhileAModifierIsHeld() {
    arm();
    const QString target =
        h_->call("sessionFocus").response.value.toMap().value("target").toString();
    // With Shift held down the posted keys would reach the application as Ctrl+Shift+C, which can
    // mean something else.
    QVERIFY(h_->call("input", QVariantMap{{"action", "key"}, {"key", "ShiftLeft"}, {"down", true}})
                .isValue());
    const QVariantMap copy{
        {"operation", "copy"}, {"target", target}, {"revision", h_->sim.pasteboard->count}};
    QCOMPARE(h_->call("sessionClipboardShortcut", copy).response.value, QVariant(false));
    QVERIFY(h_->call("input", QVariantMap{{"action", "key"}, {"key", "ShiftLeft"}, {"down", false}})
                .isValue());
    // The identical request succeeds after the release, so the refusal has used up neither the
    // target nor the revision.
    QCOMPARE(h_->call("sessionClipboardShortcut", copy).response.value, QVariant(true));
}

void TestSessionHost::pastePostsControlV() {
    arm();
    const QString target =
        h_->call("sessionFocus").response.value.toMap().value("target").toString();
    const qint64 revision = h_->call("sessionClipboardWrite", text("hello"))
                                .response.value.toMap()
                                .value("revision")
                                .toLongLong();
    // Cleared so that the indexes below start at the first event of the shortcut.
    h_->sim.input->events.clear();
    QCOMPARE(
        h_->call("sessionClipboardShortcut",
                 QVariantMap{{"operation", "paste"}, {"target", target}, {"revision", revision}})
            .response.value,
        QVariant(true));
    const auto& ev = h_->sim.input->events;
    // Exactly four events, nested so that Control is down around the whole press of V: Control
    // down, V down, V up, Control up.
    QCOMPARE(ev.size(), 4);
    QCOMPARE(ev[0].virtualKey, quint16(59));  // ControlLeft
    QVERIFY(ev[0].down);
    QCOMPARE(ev[1].virtualKey, quint16(9));  // KeyV
    QVERIFY(ev[1].down);
    QVERIFY(!ev[2].down);
    QCOMPARE(ev[3].virtualKey, quint16(59));
    QVERIFY(!ev[3].down);
    // The shortcut must leave no key recorded as held, or a later copy or paste would be refused
    // as if a modifier were down.
    QVERIFY(h_->host->control().pressed.isEmpty());
}

void TestSessionHost::hotKeyRegisteredOnceWhileActive() {
    const QVariantMap active{{"visible", true}, {"active", true}};
    QCOMPARE(h_->call("shell.update", active).response.value.toMap(),
             (QVariantMap{{"hotkey", true}, {"tray", true}}));
    // Repeating an update that changes nothing must not register the key a second time.
    h_->call("shell.update", active);
    QCOMPARE(h_->sim.hotKey->registrations, 1);
    QVERIFY(h_->sim.hotKey->held);
    // Leaving "active" out counts as not active, so the key is let go. The answer still says true:
    // false is what a failed registration gives, not a sign that the key is free.
    QCOMPARE(h_->call("shell.update", QVariantMap{{"visible", true}})
                 .response.value.toMap()
                 .value("hotkey"),
             QVariant(true));
    QVERIFY(!h_->sim.hotKey->held);
}

void TestSessionHost::hotKeyHeldElsewhere() {
    h_->sim.hotKey->takenElsewhere = true;
    const QVariantMap active{{"visible", true}, {"active", true}};
    QCOMPARE(h_->call("shell.update", active).response.value.toMap().value("hotkey"),
             QVariant(false));
    // The next update while active tries again.
    h_->sim.hotKey->takenElsewhere = false;
    // The update is the same as before, so a failed registration must not be remembered as done.
    QCOMPARE(h_->call("shell.update", active).response.value.toMap().value("hotkey"),
             QVariant(true));
    // The counter includes the failed attempt: one refused, one successful.
    QCOMPARE(h_->sim.hotKey->registrations, 2);
}

void TestSessionHost::hotKeyReleasesHeldInputBeforePanic() {
    arm();
    h_->call("shell.update", QVariantMap{{"visible", true}, {"active", true}});
    QVERIFY(h_->call("input",
                     QVariantMap{{"action", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "down"}})
                .isValue());
    // The host records the button as held, which is what has to be undone when the panic key is
    // pressed.
    QCOMPARE(h_->host->control().buttons.size(), 1);
    bool releasedFirst = false;
    // Replaces the handler from init() in order to look at the host's state at the very moment the
    // app receives the call. A check after the call could not tell which came first.
    h_->channel.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        appCalls_.append(call.method);
        // Three things must already be true: no button recorded as held, the host disarmed, and a
        // button release as the latest event sent to the desktop.
        releasedFirst = h_->host->control().buttons.isEmpty() && !h_->host->control().armed &&
                        h_->sim.input->events.last().mouse == platform::MouseEvent::Up;
        result.success();
    });
    h_->sim.hotKey->press();
    // The call travels to the app through the event loop, so the comparison is repeated until it
    // arrives.
    QTRY_COMPARE(appCalls_, QStringList{"shell.panic"});
    QVERIFY(releasedFirst);
}

void TestSessionHost::stopReleasesBeforeStop() {
    arm();
    h_->call("shell.update",
             QVariantMap{{"visible", true}, {"active", true}, {"stopLabel", "Stop sharing"}});
    QVERIFY(h_->call("input", QVariantMap{{"action", "key"}, {"key", "KeyA"}, {"down", true}})
                .isValue());
    // Acts as the user choosing Stop in the status menu while the viewer still holds a key down.
    h_->sim.statusItem->stop();
    QTRY_COMPARE(appCalls_, QStringList{"shell.stop"});
    QVERIFY(h_->host->control().pressed.isEmpty());
    // Stopping also disarms the host, so further viewer requests are refused until it is
    // authorized again.
    QVERIFY(!h_->host->control().armed);
}

void TestSessionHost::menus_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("rtl");
    QTest::newRow("sharing") << true << false;
    QTest::newRow("ready, Arabic") << false << true;
}

void TestSessionHost::menus() {
    QFETCH(bool, active);
    QFETCH(bool, rtl);
    const QVariantMap update{{"visible", true},
                             {"active", active},
                             {"rtl", rtl},
                             {"status", "Kelvo Remote is ready"},
                             {"stopLabel", "Stop sharing"},
                             {"openLabel", "Open Kelvo Remote"},
                             {"quitLabel", "Quit Kelvo Remote"}};
    h_->call("shell.update", update);
    QVERIFY(h_->sim.statusItem->shown);
    const platform::StatusMenu& m = h_->sim.statusItem->menu;
    QCOMPARE(m.active, active);
    QCOMPARE(m.rtl, rtl);
    QCOMPARE(m.status, QString("Kelvo Remote is ready"));
    // The status text is used twice, as a line of the menu and as the tool tip.
    QCOMPARE(h_->sim.statusItem->toolTip, QString("Kelvo Remote is ready"));
    h_->call("shell.update", QVariantMap{{"visible", false}});
    QVERIFY(!h_->sim.statusItem->shown);
}

// The expected entries follow from two choices. Stop appears only while sharing and only with a
// label, and Quit only while not sharing. The status line, a separator and Open are there in the
// three rows.
void TestSessionHost::trayMenu_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("stopLabel");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("sharing") << true << "Stop sharing" << false
                             << QStringList{"Sharing with Ana", "Stop sharing", "-", "Open"};
    QTest::newRow("sharing without a stop label")
        << true << "" << false << QStringList{"Sharing with Ana", "-", "Open"};
    QTest::newRow("not sharing, Arabic")
        << false << "Stop sharing" << true << QStringList{"Sharing with Ana", "-", "Open", "Quit"};
}

void TestSessionHost::trayMenu() {
    QFETCH(bool, active);
    QFETCH(QString, stopLabel);
    QFETCH(bool, rtl);
    QFETCH(QStringList, items);
    platform::x11::TrayStatusItem tray;
    // The fields are set by position: active, right-to-left, status, then the labels for stop,
    // open and quit. The four texts have the same type, so swapping two of them would still
    // compile.
    platform::StatusMenu m{active, rtl, "Sharing with Ana", stopLabel, "Open", "Quit"};
    QStringList chosen;
    tray.show(
        m, [&] { chosen << "stop"; }, [&] { chosen << "open"; }, [&] { chosen << "quit"; });
    QVERIFY(tray.visible());
    QStringList seen;
    for (QAction* a : tray.menu()->actions())
        seen << (a->isSeparator() ? QString("-") : a->text());
    QCOMPARE(seen, items);
    // The first entry only shows the status and cannot be chosen.
    QVERIFY(!tray.menu()->actions().first()->isEnabled());
    QCOMPARE(tray.menu()->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // Triggers the disabled status line as well, which must add nothing to the list because a
    // disabled action ignores trigger().
    for (QAction* a : tray.menu()->actions())
        if (!a->isSeparator())
            a->trigger();
    // The expected calls in menu order: "stop", "open" while sharing, only "open" without a stop
    // label, and "open", "quit" while not sharing.
    QStringList expected{"open"};
    if (active && !stopLabel.isEmpty())
        expected.prepend("stop");
    if (!active)
        expected.append("quit");
    QCOMPARE(chosen, expected);
    tray.hide();
    QVERIFY(!tray.visible());
}

void TestSessionHost::refusedNotificationFallsBack() {
    h_->call("shell.update", QVariantMap{{"visible", true}, {"status", "ready"}});
    h_->sim.notifications->refuse = true;
    // The app gets a normal answer although the desktop refuses the notification; the fallback is
    // the host's own affair.
    QVERIFY(
        h_->call("shell.notify", QVariantMap{{"title", "Ana wants to connect"}, {"body", "Open"}})
            .isValue());
    QTRY_COMPARE(h_->sim.notifications->attentionRequests, 1);
    // The title of the refused notification replaces "ready" as the tool tip, so the message can
    // still be found.
    QCOMPARE(h_->sim.statusItem->toolTip, QString("Ana wants to connect"));
}

void TestSessionHost::residentCloseHidesAndNotifiesOnce() {
    // Declared before the harness, which is given its address, so the window is destroyed after
    // it.
    QWindow window;
    HostHarness h(&window);
    window.show();
    native::KelvoShell* shell = h.host->shell();
    const QVariantMap resident{
        {"resident", true},
        {"hiddenTitle", "Kelvo Remote is still running"},
        {"hiddenBody", "Someone is still connected. Stop from the status icon."}};
    h.call("shell.update", resident);
    // False tells the window to refuse the close because the shell has already hidden it. The
    // repeated call below must answer the same without a second notification.
    QVERIFY(!shell->windowShouldClose());
    QVERIFY(!window.isVisible());
    QVERIFY(!shell->windowShouldClose());
    QTRY_COMPARE(h.sim.notifications->posted.size(), 1);
    QCOMPARE(h.sim.notifications->posted[0].title, QString("Kelvo Remote is still running"));
    // The end of the resident period brings the hidden window back.
    h.call("shell.update", QVariantMap{});
    QVERIFY(window.isVisible());
    // Outside a resident period the shell lets the close go ahead.
    QVERIFY(shell->windowShouldClose());
    // Quit always quits, also while resident.
    h.call("shell.update", resident);
    int quits = 0;
    shell->onQuit = [&] { ++quits; };
    shell->quitChosen();
    QCOMPARE(quits, 1);
    // Choosing Quit also ends the resident period, so a close during shutdown is not turned into
    // hiding.
    QVERIFY(!shell->resident());
}

// Without a tray host nothing could bring a hidden window back: it is minimised instead.
void TestSessionHost::withoutTrayHostCloseMinimises() {
    QWindow window;
    HostHarness h(&window);
    window.show();
    // Simulates a desktop where no tray shows the status item.
    h.sim.statusItem->trayHost = false;
    native::KelvoShell* shell = h.host->shell();
    h.call("shell.update", QVariantMap{{"resident", true}, {"visible", true}});
    QVERIFY(!shell->windowShouldClose());
    // The window still counts as visible while minimised, so the state flag on the next line is
    // what tells the two apart.
    QVERIFY(window.isVisible());
    QVERIFY(window.windowStates() & Qt::WindowMinimized);
    // Minimising counts as hidden by a close too, although the window was never made invisible.
    QVERIFY(shell->hiddenByClose());
    // Shown again, it is no longer minimised.
    shell->showWindow();
    QVERIFY(window.isVisible());
    QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
    // With a tray host the same close hides it behind the item.
    h.sim.statusItem->trayHost = true;
    // Only the tray host has changed and no new update was sent, so the shell must look for it at
    // the moment of the close.
    QVERIFY(!shell->windowShouldClose());
    QVERIFY(!window.isVisible());
}

void TestSessionHost::idleInhibitedWhileSharing() {
    // "active" alone is enough to keep the machine awake; the update does not ask for a visible
    // status item.
    h_->call("shell.update", QVariantMap{{"active", true}});
    QVERIFY(h_->sim.idleInhibitor->on);
    QCOMPARE(h_->sim.idleInhibitor->reason, QString("Sharing this screen"));
    h_->call("shell.update", QVariantMap{{"active", false}});
    QVERIFY(!h_->sim.idleInhibitor->on);
}

void TestSessionHost::titleSetWhenNotEmpty() {
    QWindow window;
    HostHarness h(&window);
    h.call("shell.title", QVariantMap{{"title", "Kelvo Remote - Ana"}});
    QCOMPARE(window.title(), QString("Kelvo Remote - Ana"));
    // An empty title is ignored, so the window keeps its last name instead of being left without
    // one.
    h.call("shell.title", QVariantMap{{"title", ""}});
    QCOMPARE(window.title(), QString("Kelvo Remote - Ana"));
}

QTEST_MAIN(TestSessionHost)
#include "tst_session_host.moc"
