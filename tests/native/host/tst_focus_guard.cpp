/*
 * Checks what the host lets a viewer do with the focused field and the clipboard on a live X
 * display. The bus, the login service and the field process are set up once, while every test gets
 * a host of its own that is already authorized. Calls go in through the host channel, and their
 * effect is read from the outside, by asking the field process which text and keys it received.
 * Most clipboard calls carry a revision and shortcuts a focus target as well, both taken from an
 * earlier answer, so the order of the calls matters. IncrementalOwner and bare X connections stand
 * in for other clipboard owners.
 */
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QtTest>
#include <atomic>
#include <future>
#include <thread>

#include <poll.h>

#include "native/host/host_context.h"
#include "native/platform/x11/x11_connection.h"
#include "native/platform/x11/x11_pasteboard.h"
#include "tests/native/host/focus_fields.h"
#include "tests/native/host/host_harness.h"
#include "tests/support/fake_login1_service.h"
#include "tests/support/xorg_dummy_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// A clipboard owner on a connection of its own, in a thread of its own, that hands out one PNG
// in increments of 64 KiB, as clients do with items larger than one request.
class IncrementalOwner {
public:
    explicit IncrementalOwner(QByteArray png) : png_(std::move(png)) {}
    // The thread looks at the flag between polls of at most 20 ms, so the join is short.
    // Destroying a thread that is still joinable would end the process; one that was never started
    // is not joinable.
    ~IncrementalOwner() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Blocks until the thread owns the clipboard or has failed, so a read made after a true answer
    // meets this owner. The promise lives on this stack frame, and run must not touch it once the
    // value is set.
    bool start() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        return started.get();
    }
    // Counts the chunks written after the announcement, the closing empty one included. Atomic
    // because the test reads it while the thread may still be running.
    std::atomic<int> increments{0};

private:
    void run(std::promise<bool>& ready) {
        // A connection used by this thread alone, so Xlib needs no locking between threads. With a
        // null name it opens the display in DISPLAY.
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) {
            ready.set_value(false);
            return;
        }
        // Never shown; the window is there to own the selection and to receive the requests.
        const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
        const Atom targets = XInternAtom(dpy, "TARGETS", False);
        const Atom png = XInternAtom(dpy, "image/png", False);
        const Atom incr = XInternAtom(dpy, "INCR", False);
        XSetSelectionOwner(dpy, clipboard, w, CurrentTime);
        XSync(dpy, False);
        // Asks the server who the owner is, because a claim can be turned down without an error to
        // the claimant.
        ready.set_value(XGetSelectionOwner(dpy, clipboard) == w);
        Window requestor = None;
        Atom property = None;
        qsizetype sent = -1;  // -1: no transfer running
        while (!stop_) {
            // Empties Xlib's own queue before polling. Events already read from the socket sit
            // there, and poll would not report them.
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type == SelectionRequest) {
                    const XSelectionRequestEvent& r = e.xselectionrequest;
                    XSelectionEvent reply{};
                    reply.type = SelectionNotify;
                    reply.requestor = r.requestor;
                    reply.selection = r.selection;
                    reply.target = r.target;
                    reply.time = r.time;
                    reply.property = r.property;
                    if (r.target == targets) {
                        // Offers PNG as the one kind of content, so a reader that goes by this
                        // list asks for nothing else.
                        const Atom list[] = {targets, png};
                        XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(list), 2);
                    } else if (r.target == png) {
                        // Has to be selected before the reply goes out. The requestor's deletion
                        // of the property is the signal for the first chunk, and it would be
                        // missed if the requestor were faster than the selection.
                        XSelectInput(dpy, r.requestor, PropertyChangeMask);
                        // Properties of format 32 are passed to Xlib as an array of C long, even
                        // where a long has 64 bits. An int here would be read past its end.
                        const long size = long(png_.size());
                        XChangeProperty(dpy, r.requestor, r.property, incr, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(&size), 1);
                        requestor = r.requestor;
                        property = r.property;
                        sent = 0;
                    } else {
                        // A reply without a property tells the requestor that the conversion was
                        // refused, so it does not wait for data.
                        reply.property = None;
                    }
                    XSendEvent(dpy, r.requestor, False, NoEventMask,
                               reinterpret_cast<XEvent*>(&reply));
                    XFlush(dpy);
                } else if (e.type == PropertyNotify && sent >= 0 &&
                           e.xproperty.window == requestor && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyDelete) {
                    // Each deletion by the requestor asks for the next chunk. A picture of 300000
                    // bytes goes out as four chunks of 65536, one of 37856 and one of 0, which
                    // makes six increments.
                    const qsizetype n = std::min<qsizetype>(64 * 1024, png_.size() - sent);
                    XChangeProperty(dpy, requestor, property, png, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(png_.constData() + sent),
                                    int(n));
                    XFlush(dpy);
                    ++increments;
                    // The empty chunk ends the transfer. With -1 later deletions of the property
                    // are ignored until a new request sets it to 0.
                    sent = n == 0 ? -1 : sent + n;
                }
            }
            // Sleeps until the server sends something, but no longer than 20 ms, so that the stop
            // flag is noticed on a quiet connection.
            pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
        // The clipboard is left without an owner once this window is gone.
        XDestroyWindow(dpy, w);
        XCloseDisplay(dpy);
    }

    QByteArray png_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// The focus guard and the session clipboard on the suite's X display, against a real
// application whose fields answer on the accessibility bus.
class TestFocusGuard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void kinds_data();
    void kinds();
    void stableTargetAndNewOneAfterReturning();
    void notArmedGivesNothing();
    void writeAndPasteReachTheField();
    void wrongRevisionRefusesAndKeepsTheStagedOne();
    void anotherClientCopyingBetweenSteps();
    void failedWriteKeepsTheUsersClipboard();
    void guardedKeysOnTheOtherOutput();
    void textTypedWithoutHeldModifiers_data();
    void textTypedWithoutHeldModifiers();
    void terminalGetsNoShortcut();
    void screenSaverMakesTheSessionUnapproved();
    void switchedAwaySessionIsNotApproved();
    void silentOwnerHoldsUpNoCall();
    void imageOfAnotherClient();
    void largeItemInIncrements();
    void modifiersAndSleepOnTheDummyXorg();

private:
    QVariantMap focusOn(const QString& field, const QString& kind);

    bool xset(const QStringList& arguments, const QByteArray& display = {});

    // Declared before the service that runs on it, so the service is destroyed while its bus is
    // still there.
    PrivateBus systemBus_;
    std::unique_ptr<FakeLogin1Service> login1_;
    // Given by reference to the platform of every host, and declared before host_ so that it
    // outlives the last one.
    FakeClock clock_;
    std::unique_ptr<HostHarness> host_;
    std::unique_ptr<FocusFields> fields_;
};

void TestFocusGuard::initTestCase() {
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "these tests need the X display of scripts/test");
    QVERIFY2(!qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty(), "these tests need a session bus");
    // logind of this session on a system bus of the test's own (the test machines have none);
    // set before anything in this process reaches for the system bus.
    QVERIFY(systemBus_.start());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus_.address().toUtf8());
    login1_ = std::make_unique<FakeLogin1Service>(systemBus_.address());
    QVERIFY(login1_->start(true, false));
    // One process serves all tests, so typed text and recorded keys carry over from one to the
    // next. Tests that count keys send "clear" first.
    fields_ = std::make_unique<FocusFields>();
    QVERIFY(fields_->start());
}

void TestFocusGuard::init() {
    // A new host per test starts without targets or staged revisions of the previous one. It has
    // to be authorized here, since focus and clipboard calls give nothing while control is off.
    host_ = std::make_unique<HostHarness>(platform::createSystemPlatform(clock_));
    QVERIFY(host_->call("authorize", QVariantMap{{"enabled", true}}).isValue());
    // A known place for the window, on which the bounds checked in kinds depend.
    fields_->command(QStringLiteral("move 100 100"));
}

void TestFocusGuard::cleanup() {
    // The host goes first, so it does not react to the state being put back below.
    host_.reset();
    // Put back here and not just in the tests that change it, because a failed check leaves a test
    // before its own last lines. The field is set before the state is announced, so both agree for
    // whoever asks on hearing of it.
    login1_->active = true;
    login1_->setState(QStringLiteral("active"));
    xset({"s", "reset"});
}

bool TestFocusGuard::xset(const QStringList& arguments, const QByteArray& display) {
    QProcess p;
    if (!display.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        p.setProcessEnvironment(env);
    }
    p.start(QStringLiteral("xset"), arguments);
    // True needs a normal exit with code 0 within five seconds; a program that could not be
    // started counts as false. Without a display name the child uses the DISPLAY of this process.
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Moves the focus and waits until the accessibility bus reports it.
QVariantMap TestFocusGuard::focusOn(const QString& field, const QString& kind) {
    // Asks the host every 100 ms for up to 15 seconds, since the report travels from the field
    // over the accessibility bus and lags behind the command.
    fields_->command(QStringLiteral("focus ") + field);
    QVariantMap report;
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        report = host_->call("sessionFocus").response.value.toMap();
        if (report.value("kind").toString() == kind)
            break;
        QTest::qWait(100);
    }
    // The last report is returned even if the wanted kind never came, and it is empty when the
    // host gave none. Callers have to check what they rely on.
    return report;
}

void TestFocusGuard::kinds_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("kind");
    // A read-only field is reported, with a target of its own, but not as editable.
    QTest::newRow("read-only") << "readonly"
                               << "other";
    QTest::newRow("editable") << "editable"
                              << "editable";
}

void TestFocusGuard::kinds() {
    QFETCH(QString, field);
    QFETCH(QString, kind);
    const QVariantMap report = focusOn(field, kind);
    QCOMPARE(report.value("kind").toString(), kind);
    // The target is a text of 36 characters with its letters in upper case, and other tests pass
    // it back as it came.
    QCOMPARE(report.value("target").toString().size(), 36);
    QCOMPARE(report.value("target").toString(), report.value("target").toString().toUpper());
    // The name is cut to 15 characters, the length Linux keeps of a process's short name.
    QCOMPARE(report.value("app").toString(), QString("kelvo-focus-fie"));
    const QVariantMap bounds = report.value("bounds").toMap();
    // Bounds are fractions of the display, not pixels. With the window moved to x 100 on a display
    // 1920 wide, the field starts at 100 / 1920 = 0.052 or further right.
    QVERIFY(bounds.value("x").toDouble() > 0.05 && bounds.value("x").toDouble() < 0.3);
    QVERIFY(bounds.value("width").toDouble() > 0 && bounds.value("width").toDouble() < 0.3);
}

void TestFocusGuard::stableTargetAndNewOneAfterReturning() {
    const QString first = focusOn("editable", "editable").value("target").toString();
    QVERIFY(!first.isEmpty());
    // Asking again without a change of focus must not make a new target, or a shortcut could never
    // name the current one.
    QCOMPARE(host_->call("sessionFocus").response.value.toMap().value("target").toString(), first);
    const QString other = focusOn("readonly", "other").value("target").toString();
    QVERIFY(!other.isEmpty());
    QVERIFY(other != first);
    // The same field gets a new target after the focus has been elsewhere, so a target remembered
    // from before the detour no longer matches.
    const QString back = focusOn("editable", "editable").value("target").toString();
    QVERIFY(!back.isEmpty());
    QVERIFY(back != first);
    // A release forgets the focus too.
    QVERIFY(host_->call("releaseInput").isValue());
    const QString afterRelease =
        host_->call("sessionFocus").response.value.toMap().value("target").toString();
    QVERIFY(!afterRelease.isEmpty());
    QVERIFY(afterRelease != back);
}

void TestFocusGuard::notArmedGivesNothing() {
    QCOMPARE(focusOn("editable", "editable").value("kind").toString(), QString("editable"));
    // Unlike releaseInput, which leaves sessionFocus working, this turns control off. The call is
    // then still answered as a value, but a null one, and not as an error.
    QVERIFY(host_->call("release").isValue());
    const HostAnswer a = host_->call("sessionFocus");
    QVERIFY(a.isValue());
    QVERIFY(!a.response.value.isValid());
}

void TestFocusGuard::writeAndPasteReachTheField() {
    const QString target = focusOn("editable", "editable").value("target").toString();
    QVERIFY(!target.isEmpty());
    // The time makes the text differ from anything an earlier run or test left behind, so seeing
    // it in the field proves this very paste.
    const QString text =
        QStringLiteral("pasted by the viewer %1").arg(QDateTime::currentMSecsSinceEpoch());
    const QVariantMap written =
        host_
            ->call("sessionClipboardWrite",
                   QVariantMap{{"format", "text/plain"}, {"text", text}, {"host", true}})
            .response.value.toMap();
    QCOMPARE(written.value("ok"), QVariant(true));
    // The write stages the text under this revision, and the paste has to name it together with
    // the target of the focused field.
    const qint64 revision = written.value("revision").toLongLong();
    const HostAnswer paste = host_->call(
        "sessionClipboardShortcut",
        QVariantMap{{"operation", "paste"}, {"target", target}, {"revision", revision}});
    QCOMPARE(paste.response.value, QVariant(true));
    // The field asks this process for the text and types it in.
    QDeadlineTimer deadline(10000);
    QString seen;
    while (!deadline.hasExpired()) {
        // The wait also runs the event loop. This process owns the clipboard now and has to answer
        // the field's request, so a plain sleep would keep the text from arriving.
        QTest::qWait(100);
        seen = fields_->command("text");
        if (seen == text)
            break;
    }
    QCOMPARE(seen, text);
    // The staged revision served that one paste.
    QCOMPARE(
        host_
            ->call("sessionClipboardShortcut",
                   QVariantMap{{"operation", "paste"}, {"target", target}, {"revision", revision}})
            .response.value,
        QVariant(false));
}

void TestFocusGuard::wrongRevisionRefusesAndKeepsTheStagedOne() {
    const QString target = focusOn("editable", "editable").value("target").toString();
    const QVariantMap written =
        host_
            ->call("sessionClipboardWrite",
                   QVariantMap{{"format", "text/plain"}, {"text", "staged"}, {"host", true}})
            .response.value.toMap();
    const qint64 revision = written.value("revision").toLongLong();
    // Target and operation are right, so the refusal can only come from the revision, which is 7
    // above the staged one.
    QCOMPARE(host_
                 ->call("sessionClipboardShortcut",
                        QVariantMap{
                            {"operation", "paste"}, {"target", target}, {"revision", revision + 7}})
                 .response.value,
             QVariant(false));
    // Looks into the host's state directly: a refused paste must not use up the staged revision,
    // whereas a successful one does.
    QCOMPARE(host_->host->control().stagedClipboardRevision, std::optional<qint64>(revision));
}

void TestFocusGuard::anotherClientCopyingBetweenSteps() {
    // With metadataOnly the answer carries the revision, against which the copy below is compared.
    const QVariantMap meta =
        host_->call("sessionClipboardRead", QVariantMap{{"metadataOnly", true}, {"host", true}})
            .response.value.toMap();
    QVERIFY(meta.contains("revision"));
    const qint64 before = meta.value("revision").toLongLong();
    QCOMPARE(fields_->command("copy from another client"), QString("copy"));
    const QVariantMap after =
        host_->call("sessionClipboardRead", QVariantMap{{"metadataOnly", true}, {"host", true}})
            .response.value.toMap();
    // A copy made by another process has to raise the revision although the host took no part in
    // it.
    QVERIFY(after.value("revision").toLongLong() > before);
    QCOMPARE(host_
                 ->call("sessionClipboardRead",
                        QVariantMap{{"formats", QVariantList{"text/plain"}}, {"host", true}})
                 .response.value.toMap()
                 .value("text")
                 .toString(),
             QString("from another client"));

    // The owner changes while the contents are being fetched: the read answers nothing.
    std::shared_ptr<platform::x11::X11Connection> other = platform::x11::X11Connection::open();
    // This connection claims the clipboard but never handles an event, so requests for its
    // contents stay unanswered.
    QVERIFY(other);
    Display* dpy = other->display();
    const Window w = XCreateSimpleWindow(dpy, other->root(), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    // Taking the selection between the revision and the contents: a copy is a new revision,
    // so a shortcut or a read tied to the old one must not go ahead.
    const qint64 revision =
        host_->call("sessionClipboardRead", QVariantMap{{"metadataOnly", true}, {"host", true}})
            .response.value.toMap()
            .value("revision")
            .toLongLong();
    // The revision was read just before, so this claim makes it outdated. The sync ensures that
    // the server has handled the claim before the next call.
    XSetSelectionOwner(dpy, clipboard, w, CurrentTime);
    XSync(dpy, False);
    // A valid target is fetched after the change of owner, which leaves the outdated revision as
    // the reason for the refusal.
    const QString target = focusOn("editable", "editable").value("target").toString();
    QCOMPARE(
        host_
            ->call("sessionClipboardShortcut",
                   QVariantMap{{"operation", "copy"}, {"target", target}, {"revision", revision}})
            .response.value,
        QVariant(false));
    // Nobody answers for the contents of that owner: nothing is read.
    const HostAnswer read =
        host_->call("sessionClipboardRead",
                    QVariantMap{{"formats", QVariantList{"text/plain"}}, {"host", true}}, 15000);
    // Giving up on the owner is answered as a null value, not as an error.
    QVERIFY(read.isValue());
    QVERIFY(!read.response.value.isValid());
    // Destroying the window frees the clipboard, so the silent owner is not left to the next test.
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
}

void TestFocusGuard::failedWriteKeepsTheUsersClipboard() {
    QCOMPARE(fields_->command("copy the user's own text"), QString("copy"));
    // Each refused write leaves the clipboard as the user had it.
    const QVariantList refused{
        QVariantMap{{"format", "text/plain"}, {"text", QString(16001, QChar('x'))}, {"host", true}},
        QVariantMap{{"format", "text/plain"}, {"text", ""}, {"host", true}},
        QVariantMap{{"format", "application/x-kelvo-local-files"},
                    {"paths", QVariantList{"/tmp"}},
                    {"host", true}},
    };
    for (const QVariant& args : refused)
        QCOMPARE(host_->call("sessionClipboardWrite", args).response.value, QVariant(false));
    // Reading the text back shows that its owner is still the field process: a refused write must
    // not claim the clipboard first and fail afterwards.
    QCOMPARE(host_
                 ->call("sessionClipboardRead",
                        QVariantMap{{"formats", QVariantList{"text/plain"}}, {"host", true}})
                 .response.value.toMap()
                 .value("text")
                 .toString(),
             QString("the user's own text"));
}

// Two monitors: the focused window on the one that is not shared keeps the viewer's keys out,
// while pointer input, which lands where the viewer sees it, still goes through.
void TestFocusGuard::guardedKeysOnTheOtherOutput() {
    // A server of the test's own, since two monitors are needed and the suite's display should
    // keep its layout.
    XorgDummyDisplay server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    QVERIFY2(server.xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--primary"}),
             qPrintable(server.error()));
    // The second output has to be given the mode before it can be switched to it.
    QVERIFY2(server.xrandr({"--addmode", "DUMMY1", "1920x1080"}), qPrintable(server.error()));
    // Placing DUMMY1 to the left gives it root x 0 to 1919 and moves the primary DUMMY0 to 1920 to
    // 3839.
    QVERIFY2(server.xrandr({"--output", "DUMMY1", "--mode", "1920x1080", "--left-of", "DUMMY0"}),
             qPrintable(server.error()));
    FocusFields fields;
    QVERIFY(fields.start(server.displayName()));
    // Declared before the harness, whose platform refers to it.
    FakeClock clock;
    HostHarness host(platform::createSystemPlatform(clock, server.displayName()));
    QVERIFY(host.call("authorize", QVariantMap{{"enabled", true}}).isValue());
    // guardForeground asks for the check of the focused window; the pointer event below carries it
    // as well and must pass all the same.
    const QVariantMap key{
        {"action", "key"}, {"key", "KeyA"}, {"down", true}, {"guardForeground", true}};
    const QVariantMap keyUp{
        {"action", "key"}, {"key", "KeyA"}, {"down", false}, {"guardForeground", true}};
    const QVariantMap point{{"action", "pointer"},
                            {"x", 0.5},
                            {"y", 0.5},
                            {"phase", "move"},
                            {"guardForeground", true}};

    // Root x 100 is on the left monitor, which is not the shared one.
    QCOMPARE(fields.command("move 100 100"), QString("move"));
    // The move takes effect some time after the command is answered, so the host is asked until it
    // sees the window on the other monitor.
    QTRY_COMPARE_WITH_TIMEOUT(
        host.call("foregroundTarget").response.value.toMap().value("onApprovedDisplay"),
        QVariant(false), 10000);
    const HostAnswer refused = host.call("input", key);
    QVERIFY(refused.isError("UNSEEN_WINDOW"));
    QCOMPARE(refused.response.message, QString("The keyboard focus is not on the shared screen"));
    QVERIFY(host.call("input", point).isValue());
    // The focused field of that window is withheld too, not just the keys.
    QVERIFY(!host.call("sessionFocus").response.value.isValid());

    // On the shared monitor the same key goes through.
    QCOMPARE(fields.command("move 2100 100"), QString("move"));
    QTRY_COMPARE_WITH_TIMEOUT(
        host.call("foregroundTarget").response.value.toMap().value("onApprovedDisplay"),
        QVariant(true), 10000);
    QVERIFY(host.call("input", key).isValue());
    // Lets the key up again, so it does not stay pressed and repeat on the server.
    QVERIFY(host.call("input", keyUp).isValue());
}

void TestFocusGuard::textTypedWithoutHeldModifiers_data() {
    QTest::addColumn<QString>("modifier");
    QTest::newRow("Control") << "ControlLeft";
    QTest::newRow("Alt") << "AltLeft";
    QTest::newRow("Super") << "MetaLeft";
    // With Shift left in effect the text would arrive as "AC"; the check for "a" and "c" covers
    // that.
    QTest::newRow("Shift") << "ShiftLeft";
}

// With a modifier held for the viewer, typed text still arrives as plain characters (with
// Control held it would otherwise select all and copy), and the modifier is held again after.
void TestFocusGuard::textTypedWithoutHeldModifiers() {
    QFETCH(QString, modifier);
    QVERIFY(!focusOn("editable", "editable").isEmpty());
    // Drops keys recorded by earlier tests, as the check below counts them exactly.
    QCOMPARE(fields_->command("clear"), QString("clear"));
    QVERIFY(host_->call("input", QVariantMap{{"action", "key"}, {"key", modifier}, {"down", true}})
                .isValue());
    QVERIFY(host_->call("input", QVariantMap{{"action", "text"}, {"text", "ac"}}).isValue());
    // Still held: a key typed now carries it.
    QVERIFY(host_->call("input", QVariantMap{{"action", "key"}, {"key", "KeyB"}, {"down", true}})
                .isValue());
    QVERIFY(host_->call("input", QVariantMap{{"action", "key"}, {"key", "KeyB"}, {"down", false}})
                .isValue());
    // Ends the holding of the modifier, which was pressed above without a matching key up.
    QVERIFY(host_->call("release").isValue());
    QStringList keys;
    QDeadlineTimer deadline(10000);
    // The keys reach the field process some time after the host has answered, so it is asked until
    // all three are there: "a" and "c" from the text and the "B" key.
    while (!deadline.hasExpired()) {
        keys = fields_->command("keys").split(' ', Qt::SkipEmptyParts);
        if (keys.size() >= 3)
            break;
        QTest::qWait(100);
    }
    QCOMPARE(keys.size(), 3);
    // The part after the slash holds the modifiers seen with the key, and 0 means none.
    QCOMPARE(keys.mid(0, 2), (QStringList{"a/0", "c/0"}));
    // The third key must carry a modifier: the host has to press it again after the text, or the
    // viewer's held key would be lost.
    QVERIFY2(!keys[2].endsWith("/0"), qPrintable(keys[2]));
}

// A terminal takes Ctrl+C as an interrupt for the program in it: no shortcut goes there.
void TestFocusGuard::terminalGetsNoShortcut() {
    // The terminal is reported with the same kind as the read-only field, so the kind by itself
    // does not tell a caller that shortcuts are refused there.
    const QVariantMap report = focusOn("terminal", "other");
    QCOMPARE(report.value("kind").toString(), QString("other"));
    QCOMPARE(fields_->command("clear"), QString("clear"));
    // A current revision and the current target, so neither can be the cause of the refused copy.
    const qint64 revision =
        host_->call("sessionClipboardRead", QVariantMap{{"metadataOnly", true}, {"host", true}})
            .response.value.toMap()
            .value("revision")
            .toLongLong();
    QCOMPARE(host_
                 ->call("sessionClipboardShortcut", QVariantMap{{"operation", "copy"},
                                                                {"target", report.value("target")},
                                                                {"revision", revision}})
                 .response.value,
             QVariant(false));
    // The write itself is not what is being refused here: its revision is passed on, and the paste
    // into the terminal has to fail.
    const QVariantMap written =
        host_
            ->call("sessionClipboardWrite",
                   QVariantMap{{"format", "text/plain"}, {"text", "rm -rf ~"}, {"host", true}})
            .response.value.toMap();
    QCOMPARE(
        host_
            ->call("sessionClipboardShortcut", QVariantMap{{"operation", "paste"},
                                                           {"target", report.value("target")},
                                                           {"revision", written.value("revision")}})
            .response.value,
        QVariant(false));
    // Time for a wrongly sent key to arrive, as its absence cannot be waited for.
    QTest::qWait(300);
    // A bare "ok" comes back as an empty string, while a lost reply would be "<failed>" and fail
    // the comparison.
    QCOMPARE(fields_->command("keys"), QString());
}

void TestFocusGuard::screenSaverMakesTheSessionUnapproved() {
    QVERIFY(!focusOn("editable", "editable").isEmpty());
    QVERIFY(xset({"s", "activate"}));
    // The saver's state reaches the host some time after xset has ended, hence the repeated
    // asking.
    QTRY_VERIFY_WITH_TIMEOUT(!host_->call("sessionFocus").response.value.isValid(), 5000);
    // The clipboard is closed to the viewer as well while the saver is on, and the refusal is a
    // plain false.
    QCOMPARE(host_
                 ->call("sessionClipboardWrite",
                        QVariantMap{{"format", "text/plain"}, {"text", "x"}, {"host", true}})
                 .response.value,
             QVariant(false));
    QVERIFY(xset({"s", "reset"}));
    // Approval comes back by itself, without authorizing again.
    QTRY_VERIFY_WITH_TIMEOUT(host_->call("sessionFocus").response.value.isValid(), 5000);
}

void TestFocusGuard::switchedAwaySessionIsNotApproved() {
    QVERIFY(!focusOn("editable", "editable").isEmpty());
    login1_->active = false;
    login1_->setState(QStringLiteral("online"));
    // Asked once and without a retry, unlike in the screen saver test: the first call after the
    // change already has to see it.
    QVERIFY(!host_->call("sessionFocus").response.value.isValid());
    QCOMPARE(host_
                 ->call("sessionClipboardWrite",
                        QVariantMap{{"format", "text/plain"}, {"text", "x"}, {"host", true}})
                 .response.value,
             QVariant(false));
    login1_->active = true;
    login1_->setState(QStringLiteral("active"));
    QVERIFY(host_->call("sessionFocus").response.value.isValid());
}

// A client that owns the clipboard and never answers: every call still answers within the
// clipboard's own bound, and "release" is not held up behind them.
void TestFocusGuard::silentOwnerHoldsUpNoCall() {
    QVERIFY(!focusOn("editable", "editable").isEmpty());
    std::shared_ptr<platform::x11::X11Connection> other = platform::x11::X11Connection::open();
    QVERIFY(other);
    Display* dpy = other->display();
    const Window w = XCreateSimpleWindow(dpy, other->root(), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
    XSync(dpy, False);
    // A failed check returns from the test early, and the guard still gives the clipboard up then.
    // It is declared after the connection, so it runs while that is still open.
    auto destroy = qScopeGuard([&] {
        XDestroyWindow(dpy, w);
        XSync(dpy, False);
    });

    QElapsedTimer elapsed;
    elapsed.start();
    // The three calls are sent without waiting in between, so the later ones come in while the
    // read still waits for the owner.
    auto read = host_->send(
        "sessionClipboardRead",
        QVariantMap{
            {"formats", QVariantList{"image/png", "application/x-kelvo-local-files", "text/plain"}},
            {"host", true}});
    auto write = host_->send("sessionClipboardWrite",
                             QVariantMap{{"format", "text/plain"}, {"text", "x"}, {"host", true}});
    auto release = host_->send("releaseInput");
    // Waits for the last call alone. The check that follows shows that the two sent before it have
    // been answered by then.
    QTRY_VERIFY_WITH_TIMEOUT(release->answered, 30000);
    const qint64 took = elapsed.elapsed();
    QVERIFY(read->answered && write->answered);
    QVERIFY(read->isValue());
    // A read that ran into the bound gives a null value, even though three formats were asked for.
    QVERIFY(!read->response.value.isValid());
    // Whether the write takes is the server's to decide (the silent owner's claim may be newer
    // than the time Qt asks with); it is answered either way, and nothing is left half done.
    QVERIFY(write->isValue());
    QVERIFY(write->response.value == QVariant(false) ||
            write->response.value.toMap().value("ok") == QVariant(true));
    // One bound for the owner's silence (its target list is asked once), with room for a slow
    // machine; waiting on the owner format by format took several times as long.
    QVERIFY2(took < 3 * platform::x11::X11Pasteboard::kTransferBoundMs + 1000,
             qPrintable(QString::number(took)));
}

// The same on a real X server with the dummy driver: typed text under a held Control and the
// screen saver. (Neither this server nor Xvfb has the DPMS extension, so powered-down monitors
// cannot be shown here.)
void TestFocusGuard::modifiersAndSleepOnTheDummyXorg() {
    XorgDummyDisplay server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    // A single output, so the field's window is on the shared screen and the guard for unseen
    // windows does not interfere.
    QVERIFY2(server.xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--primary"}),
             qPrintable(server.error()));
    FocusFields fields;
    QVERIFY(fields.start(server.displayName()));
    FakeClock clock;
    HostHarness host(platform::createSystemPlatform(clock, server.displayName()));
    QVERIFY(host.call("authorize", QVariantMap{{"enabled", true}}).isValue());
    QCOMPARE(fields.command("focus editable"), QString("focus editable"));
    // The accessibility bus reports the focus later than the command's reply, so the keys are sent
    // once the host itself sees the field.
    QTRY_VERIFY_WITH_TIMEOUT(
        host.call("sessionFocus").response.value.toMap().value("kind") == QVariant("editable"),
        15000);

    QCOMPARE(fields.command("clear"), QString("clear"));
    QVERIFY(
        host.call("input", QVariantMap{{"action", "key"}, {"key", "ControlLeft"}, {"down", true}})
            .isValue());
    QVERIFY(host.call("input", QVariantMap{{"action", "text"}, {"text", "ac"}}).isValue());
    // Lifts the held Control without turning control off, as the focus is asked for again further
    // down.
    QVERIFY(host.call("releaseInput").isValue());
    // Exactly two keys without modifiers. Had Control stayed in effect, the field would have taken
    // them as shortcuts.
    QTRY_COMPARE_WITH_TIMEOUT(fields.command("keys"), QString("a/0 c/0"), 10000);
    QCOMPARE(fields.command("text"), QString("ac"));

    // The saver belongs to one server, so xset has to be pointed at the test's own and not at the
    // suite's display.
    QVERIFY(xset({"s", "activate"}, server.displayName()));
    QTRY_VERIFY_WITH_TIMEOUT(!host.call("sessionFocus").response.value.isValid(), 5000);
    QVERIFY(xset({"s", "reset"}, server.displayName()));
    QTRY_VERIFY_WITH_TIMEOUT(host.call("sessionFocus").response.value.isValid(), 5000);
}

// Another client's image comes through the bounded reader whole.
void TestFocusGuard::imageOfAnotherClient() {
    QCOMPARE(fields_->command("copyimage 300 200"), QString("copyimage"));
    QVariantMap r;
    QDeadlineTimer deadline(10000);
    // The host may still see the previous owner right after the copy, so it is asked until an
    // image comes back.
    while (!deadline.hasExpired()) {
        r = host_
                ->call("sessionClipboardRead",
                       QVariantMap{{"formats", QVariantList{"image/png", "text/plain"}},
                                   {"host", true}})
                .response.value.toMap();
        if (r.value("format") == QVariant("image/png"))
            break;
        QTest::qWait(100);
    }
    QCOMPARE(r.value("format").toString(), QString("image/png"));
    const QImage image = QImage::fromData(r.value("bytes").toByteArray(), "png");
    QCOMPARE(image.size(), QSize(300, 200));
    // The colour in the middle shows that the pixels arrived and not just a header with the right
    // size.
    QCOMPARE(image.pixelColor(150, 100), QColor(0x20, 0x80, 0xc0));
    QVERIFY(r.value("revision").toLongLong() > 0);
}

void TestFocusGuard::largeItemInIncrements() {
    // A picture of noise, so that it does not compress below several increments.
    QImage image(400, 300, QImage::Format_RGB32);
    // A fixed start value gives the same picture in every run, so the PNG's size does not vary by
    // chance.
    quint32 seed = 12345;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The multiplication wraps modulo 2^32, which is well defined for unsigned numbers.
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short cycles and would compress well,
            // so the upper 24 bits become the colour.
            image.setPixel(x, y, seed >> 8);
        }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "PNG"));
    // The 400 x 300 pixels hold 360000 bytes of colour, and noise hardly shrinks. More than 4 *
    // 65536 = 262144 bytes means at least five chunks with data, plus the empty one.
    QVERIFY(png.size() > 4 * 64 * 1024);
    IncrementalOwner owner(png);
    QVERIFY(owner.start());
    // The owner serves the chunks from its own thread, while this one is busy in the call.
    const QVariantMap r =
        host_
            ->call("sessionClipboardRead",
                   QVariantMap{{"formats", QVariantList{"image/png"}}, {"host", true}})
            .response.value.toMap();
    QCOMPARE(r.value("format").toString(), QString("image/png"));
    QCOMPARE(r.value("bytes").toByteArray().size(), png.size());
    // Compared as a whole, since a chunk repeated or put in the wrong place could keep the size
    // right.
    QVERIFY(r.value("bytes").toByteArray() == png);
    // Shows that the picture really came in pieces and not in a single property.
    QVERIFY(owner.increments.load() > 4);
}

QTEST_MAIN(TestFocusGuard)
#include "tst_focus_guard.moc"
