// The clipboard between two machines: host and viewer are two kelvo-session-peer processes, each
// in its own network namespace and on its own X server of this test's, with the real host
// channel and the X display's clipboard. A test window on each display copies as another
// program would; the other display's clipboard is read back as another X client reads it.
#include <QDir>
#include <QProcess>
#include <QtTest>

#include "tests/native/host/focus_fields.h"
#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"
// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// An Xvfb of the test's own, stopped by its pid when the fixture goes.
class OwnXServer {
public:
    bool start(QString* error) {
        server_.setProcessChannelMode(QProcess::SeparateChannels);
        server_.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1024x640x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server_.waitForStarted(5000)) {
            *error = QStringLiteral("Xvfb did not start");
            return false;
        }
        QDeadlineTimer deadline(10000);
        QByteArray out;
        while (!out.contains('\n') && !deadline.hasExpired()) {
            server_.waitForReadyRead(100);
            out += server_.readAllStandardOutput();
        }
        if (!out.contains('\n')) {
            *error = QStringLiteral("Xvfb named no display");
            return false;
        }
        name_ = ":" + out.trimmed();
        return true;
    }
    ~OwnXServer() {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(3000))
                server_.kill();
            server_.waitForFinished(2000);
        }
    }
    QByteArray name() const { return name_; }

private:
    QProcess server_;
    QByteArray name_;
};

// The display's CLIPBOARD as UTF-8 text, asked for as any other X client asks; none when no
// owner answered within the time.
std::optional<QString> readXClipboard(const QByteArray& displayName, int timeoutMs = 3000) {
    Display* d = XOpenDisplay(displayName.constData());
    if (!d)
        return std::nullopt;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom property = XInternAtom(d, "KELVO_TEST_CLIPBOARD", False);
    XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
    XFlush(d);
    std::optional<QString> text;
    QDeadlineTimer deadline(timeoutMs);
    bool answered = false;
    while (!answered && !deadline.hasExpired()) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != SelectionNotify)
                continue;
            answered = true;
            if (e.xselection.property == None)
                break;
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type,
                                   &format, &items, &after, &data) == Success &&
                data) {
                text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(items));
                XFree(data);
            }
            break;
        }
        if (!answered)
            QThread::msleep(10);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return text;
}

// Waits until the display's clipboard holds `text`.
bool clipboardBecomes(const QByteArray& display, const QString& text, int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (readXClipboard(display) == text)
            return true;
        QTest::qWait(100);
    }
    return false;
}

Json clipboardState(SessionPeerProcess& peer) {
    Json state;
    if (!peer.call({{"cmd", "clipboardState"}}, 15000, &state).isEmpty())
        return Json::object();
    return state;
}

bool clipboardStateBecomes(SessionPeerProcess& peer, const std::function<bool(const Json&)>& done,
                           int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (done(clipboardState(peer)))
            return true;
        QTest::qWait(100);
    }
    return false;
}

int count(const Json& state, const char* key) {
    return int(getInt(state, key).value_or(-1));
}

}  // namespace

class TestSessionClipboardWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void textCopiedOnTheViewerReachesTheHostWithoutEcho();
    void sharedImageAppliesByteForByte();
    void pasteToHostLandsInTheFocusedField();

private:
    void bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer);

    std::unique_ptr<NetworkNamespace> a_, b_;
    TestServerProcess server_;
    QString base_;
    std::unique_ptr<UnixToTcpRelay> relay_;
    OwnXServer hostX_, viewerX_;
    Person hana_;
};

void TestSessionClipboardWire::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QVERIFY2(hostX_.start(&why), qPrintable(why));
    QVERIFY2(viewerX_.start(&why), qPrintable(why));
    QString error;
    a_ = NetworkNamespace::createLinkedPair(&b_, &error);
    QVERIFY2(a_ && b_, qPrintable(error));
    QVERIFY(server_.start());
    base_ = server_.baseUrl().toString();
    relay_ = std::make_unique<UnixToTcpRelay>(
        QDir::temp().filePath(QStringLiteral("kelvo-clipboard-relay-%1.sock")
                                  .arg(QCoreApplication::applicationPid())),
        server_.port());
    QVERIFY(relay_->listening());
    hana_ = signUp(base_, "Hana");
    QVERIFY(!hana_.deviceId.isEmpty());
}

void TestSessionClipboardWire::cleanupTestCase() {
    if (relay_)
        QFile::remove(relay_->path());
}

void TestSessionClipboardWire::bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer) {
    QVERIFY(host.started() && viewer.started());
    QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana_.token)}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "configure"}, {"role", "viewer"}}), QString());
    QCOMPARE(host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana_.deviceId)}}), QString());
    QCOMPARE(viewer.call({{"cmd", "join"},
                          {"code", host.state()["code"]},
                          {"passcode", host.state()["passcode"]},
                          {"name", "Vera"}}),
             QString());
    QVERIFY(host.waitFor(
        [](const Json& s) { return getString(s, "status") == QString("Approval requested"); }));
    QCOMPARE(host.call({{"cmd", "approve"}, {"allow", true}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "approved") == true; }));
    Json screens;
    QCOMPARE(host.call({{"cmd", "screens"}}, 15000, &screens), QString());
    QVERIFY2(screens.is_array() && !screens.empty(), dumpJson(screens).c_str());
    QCOMPARE(host.call({{"cmd", "share"}, {"source", screens[0]}}), QString());
    auto ready = [](const Json& s) {
        return getBool(s, "ready") == true && getString(s, "securityCode").has_value();
    };
    QVERIFY(host.waitFor(ready, 30000));
    QVERIFY(viewer.waitFor(ready, 30000));
    // The host's clipboard permission goes out once its person confirmed the code.
    QCOMPARE(host.call({{"cmd", "confirmCode"}}), QString());
}

void TestSessionClipboardWire::textCopiedOnTheViewerReachesTheHostWithoutEcho() {
    const QByteArray display = qgetenv("DISPLAY");
    const QStringList args{QStringLiteral("--x-host"), QStringLiteral("--x-clipboard")};
    qputenv("DISPLAY", hostX_.name());
    SessionPeerProcess host(a_->name(), relay_->path(), args);
    qputenv("DISPLAY", viewerX_.name());
    SessionPeerProcess viewer(b_->name(), relay_->path(), args);
    qputenv("DISPLAY", display);
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;

    FocusFields hostFields, viewerFields;
    QVERIFY(hostFields.start(hostX_.name()));
    QVERIFY(viewerFields.start(viewerX_.name()));
    // What the viewer's display held before sharing began is not sent.
    QVERIFY(!viewerFields.command(QStringLiteral("copy before the session")).startsWith("<"));

    QCOMPARE(host.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    QCOMPARE(viewer.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    auto syncing = [](const Json& s) { return getBool(s, "syncing") == true; };
    QVERIFY2(clipboardStateBecomes(host, syncing), dumpJson(clipboardState(host)).c_str());
    QVERIFY2(clipboardStateBecomes(viewer, syncing), dumpJson(clipboardState(viewer)).c_str());

    // Text copied on the viewer's display lands on the host's X clipboard.
    const QString first = QString::fromUtf8("Copied on the viewer \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7");
    QVERIFY(!viewerFields.command(QStringLiteral("copy ") + first).startsWith("<"));
    QVERIFY2(clipboardBecomes(hostX_.name(), first),
             qPrintable(readXClipboard(hostX_.name()).value_or("<nothing>")));
    QCOMPARE(count(clipboardState(viewer), "sent"), 1);

    // The host copies something of its own; once it reached the viewer, the host has sampled
    // since it wrote the viewer's text, and it sent only its own.
    const QString second = QStringLiteral("Copied on the host");
    QVERIFY(!hostFields.command(QStringLiteral("copy ") + second).startsWith("<"));
    QVERIFY2(clipboardBecomes(viewerX_.name(), second),
             (dumpJson(clipboardState(host)) + " / " + dumpJson(clipboardState(viewer)) + " / " +
              toStd(readXClipboard(hostX_.name()).value_or("<nothing>")))
                 .c_str());
    QCOMPARE(count(clipboardState(host), "sent"), 1);
    QCOMPARE(count(clipboardState(host), "received"), 1);

    // The same the other way: the viewer's next copy goes, the host's text did not come back.
    const QString third = QStringLiteral("Copied on the viewer again");
    QVERIFY(!viewerFields.command(QStringLiteral("copy ") + third).startsWith("<"));
    QVERIFY2(clipboardBecomes(hostX_.name(), third),
             (dumpJson(clipboardState(host)) + " / " + dumpJson(clipboardState(viewer))).c_str());
    const Json v = clipboardState(viewer);
    QCOMPARE(count(v, "sent"), 2);
    QCOMPARE(count(v, "received"), 1);
    QCOMPARE(count(clipboardState(host), "sent"), 1);
    QCOMPARE(count(clipboardState(host), "received"), 2);
}

void TestSessionClipboardWire::sharedImageAppliesByteForByte() {
    const QByteArray display = qgetenv("DISPLAY");
    const QStringList args{QStringLiteral("--x-host"), QStringLiteral("--x-clipboard")};
    qputenv("DISPLAY", hostX_.name());
    SessionPeerProcess host(a_->name(), relay_->path(), args);
    qputenv("DISPLAY", viewerX_.name());
    SessionPeerProcess viewer(b_->name(), relay_->path(), args);
    qputenv("DISPLAY", display);
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    FocusFields viewerFields;
    QVERIFY(viewerFields.start(viewerX_.name()));
    QCOMPARE(host.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    QCOMPARE(viewer.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    // Each side learned which items the other writes.
    auto knowsPeer = [](const Json& s) { return getBool(s, "canShare") == true; };
    QVERIFY2(clipboardStateBecomes(viewer, knowsPeer), dumpJson(clipboardState(viewer)).c_str());

    // A picture copied on the viewer's display, shared, and applied on the host.
    QVERIFY(!viewerFields.command(QStringLiteral("copyimage 640 400")).startsWith("<"));
    Json copied;
    QDeadlineTimer deadline(20000);
    while (copied.is_null() && !deadline.hasExpired()) {
        QCOMPARE(viewer.call({{"cmd", "clipboardImage"}}, 15000, &copied), QString());
        if (copied.is_null())
            QTest::qWait(100);
    }
    QVERIFY2(!copied.is_null(), "the viewer's clipboard holds no PNG");
    Json code;
    QCOMPARE(viewer.call({{"cmd", "clipboardShare"}}, 40000, &code), QString());
    QCOMPARE(QString::fromStdString(code.get<std::string>()), QStringLiteral("shared"));
    QVERIFY(clipboardStateBecomes(host, [](const Json& s) { return getBool(s, "hasReceived") == true; }));
    QCOMPARE(host.call({{"cmd", "clipboardApply"}}, 40000, &code), QString());
    QCOMPARE(QString::fromStdString(code.get<std::string>()), QStringLiteral("copied"));
    Json applied;
    QCOMPARE(host.call({{"cmd", "clipboardImage"}}, 15000, &applied), QString());
    QVERIFY2(!applied.is_null(), "the host's clipboard holds no PNG");
    QCOMPARE(getInt(applied, "size"), getInt(copied, "size"));
    QCOMPARE(getString(applied, "sha256"), getString(copied, "sha256"));
}

void TestSessionClipboardWire::pasteToHostLandsInTheFocusedField() {
    const QByteArray display = qgetenv("DISPLAY");
    const QStringList args{QStringLiteral("--x-host"), QStringLiteral("--x-clipboard")};
    qputenv("DISPLAY", hostX_.name());
    SessionPeerProcess host(a_->name(), relay_->path(), args);
    qputenv("DISPLAY", viewerX_.name());
    SessionPeerProcess viewer(b_->name(), relay_->path(), args);
    qputenv("DISPLAY", display);
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    FocusFields hostFields, viewerFields;
    QVERIFY(hostFields.start(hostX_.name()));
    QVERIFY(viewerFields.start(viewerX_.name()));
    QCOMPARE(hostFields.command(QStringLiteral("focus editable")).startsWith("<"), false);
    QCOMPARE(hostFields.command(QStringLiteral("clear")).startsWith("<"), false);

    // The viewer controls the host, and both share their clipboards (automatic sync off on the
    // viewer, so only the action moves the text).
    QCOMPARE(viewer.call({{"cmd", "requestControl"}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "controlRequested") == true; }));
    QCOMPARE(host.call({{"cmd", "answerControl"}, {"allow", true}}, 20000), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "canSendInput") == true; }));
    QCOMPARE(host.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    QCOMPARE(viewer.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    auto canPaste = [](const Json& s) { return getBool(s, "canPaste") == true; };
    QVERIFY2(clipboardStateBecomes(viewer, canPaste, 30000),
             dumpJson(clipboardState(viewer)).c_str());

    // The host's accessibility bus has seen the field take the focus.
    Json focus;
    QDeadlineTimer focused(20000);
    while (getString(focus, "kind") != QStringLiteral("editable") && !focused.hasExpired()) {
        host.call({{"cmd", "clipboardFocus"}}, 15000, &focus);
        if (getString(focus, "kind") != QStringLiteral("editable"))
            QTest::qWait(200);
    }
    QVERIFY2(getString(focus, "kind") == QStringLiteral("editable"), dumpJson(focus).c_str());

    const QString words = QStringLiteral("pasted through the session");
    QVERIFY(!viewerFields.command(QStringLiteral("copy ") + words).startsWith("<"));
    Json code;
    QCOMPARE(viewer.call({{"cmd", "clipboardPaste"}}, 40000, &code), QString());
    QCOMPARE(QString::fromStdString(code.get<std::string>()), QStringLiteral("pasted"));
    QDeadlineTimer deadline(15000);
    QString field;
    while (field != words && !deadline.hasExpired()) {
        field = hostFields.command(QStringLiteral("text"));
        if (field != words)
            QTest::qWait(100);
    }
    QCOMPARE(field, words);

    // A 4 MiB picture takes the item channel and lands on the host's clipboard whole.
    Json written;
    QCOMPARE(viewer.call({{"cmd", "clipboardWriteImage"}, {"size", 4 << 20}}, 30000, &written),
             QString());
    QVERIFY(clipboardStateBecomes(viewer, canPaste, 30000));
    QCOMPARE(viewer.call({{"cmd", "clipboardPaste"}}, 60000, &code), QString());
    const QString result = QString::fromStdString(code.get<std::string>());
    QVERIFY2(result == QStringLiteral("pasted") || result == QStringLiteral("staged"),
             qPrintable(result));
    Json arrived;
    QCOMPARE(host.call({{"cmd", "clipboardImage"}}, 15000, &arrived), QString());
    QVERIFY2(!arrived.is_null(), "the host's clipboard holds no PNG");
    QCOMPARE(getInt(arrived, "size"), std::optional<qint64>(4 << 20));
    QCOMPARE(getString(arrived, "sha256"), getString(written, "sha256"));
}

QTEST_GUILESS_MAIN(TestSessionClipboardWire)
#include "tst_session_clipboard_wire.moc"
