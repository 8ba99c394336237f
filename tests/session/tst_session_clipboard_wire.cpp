// The clipboard between two machines: host and viewer are two kelvo-session-peer processes, each
// in its own network namespace and on its own X server of this test's, with the real host
// channel and the X display's clipboard. A test window on each display copies as another
// program would; the other display's clipboard is read back as another X client reads it.
#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/native/host/focus_fields.h"
#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"
#include "tests/support/xvfb_display.h"
#include "toolkit/secure_random.h"
// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// The shared screen of the host's display.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 640;

// Asks `done` again every 100 ms until it holds; false once `timeoutMs` passed without.
bool pollUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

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

Json clipboardState(SessionPeerProcess& peer) {
    Json state;
    if (!peer.call({{"cmd", "clipboardState"}}, 15000, &state).isEmpty())
        return Json::object();
    return state;
}

bool clipboardStateBecomes(SessionPeerProcess& peer, const std::function<bool(const Json&)>& done,
                           int timeoutMs = 20000) {
    return pollUntil([&] { return done(clipboardState(peer)); }, timeoutMs);
}

bool clipboardBecomes(const QByteArray& display, const QString& text) {
    return pollUntil([&] { return readXClipboard(display) == text; });
}

// A file of `size` random bytes; its SHA-256 in lower-case hexadecimal.
QString writeRandomFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    const QByteArray bytes = secureRandomBytes(int(size));
    f.write(bytes);
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString sha256Of(const QString& path) {
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !h.addData(&f))
        return {};
    return QString::fromLatin1(h.result().toHex());
}

QList<Json> incomingTransfers(const Json& state) {
    QList<Json> out;
    if (const Json* list = getArray(state, "transfers"))
        for (const Json& t : *list)
            if (getBool(t, "incoming") == true)
                out.append(t);
    return out;
}

int count(const Json& state, const char* key) {
    return int(getInt(state, key).value_or(-1));
}

// Asks `peer` for `command` until its answer (left in `answer`) satisfies `done`.
bool askUntil(SessionPeerProcess& peer, const char* command, Json& answer,
              const std::function<bool(const Json&)>& done) {
    return pollUntil([&] {
        peer.call({{"cmd", command}}, 15000, &answer);
        return done(answer);
    });
}

// The text `peer` answered `command` with; where the call failed or the answer is no text, what
// came instead in angle brackets, which no expected answer matches.
QString answerOf(SessionPeerProcess& peer, const char* command, int timeoutMs) {
    Json answer;
    const QString error = peer.call({{"cmd", command}}, timeoutMs, &answer);
    if (!error.isEmpty())
        return QStringLiteral("<%1>").arg(error);
    if (!answer.is_string())
        return QStringLiteral("<%1>").arg(QString::fromStdString(dumpJson(answer)));
    return QString::fromStdString(answer.get<std::string>());
}

// The host's clipboard holds a PNG of `size` bytes whose SHA-256 is `sha256`.
void expectHostImage(SessionPeerProcess& host, std::optional<qint64> size,
                     std::optional<QString> sha256) {
    Json image;
    QCOMPARE(host.call({{"cmd", "clipboardImage"}}, 15000, &image), QString());
    QVERIFY2(!image.is_null(), "the host's clipboard holds no PNG");
    QCOMPARE(getInt(image, "size"), size);
    QCOMPARE(getString(image, "sha256"), sha256);
}

}  // namespace

class TestSessionClipboardWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void textCopiedOnTheViewerReachesTheHostWithoutEcho();
    void sharedImageAppliesByteForByte();
    void pasteToHostLandsInTheFocusedField();
    void copiedFilesPasteAsTransfers_data();
    void copiedFilesPasteAsTransfers();
    void focusProbeAfterAClickNamesTheField();

private:
    void bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer);
    void takeControl(SessionPeerProcess& host, SessionPeerProcess& viewer);
    void shareClipboards(SessionPeerProcess& host, SessionPeerProcess& viewer);
    // The viewer controls the host, and both share their clipboards.
    void takeControlAndShare(SessionPeerProcess& host, SessionPeerProcess& viewer);
    // The two session processes, each on its own display.
    struct Peers {
        std::unique_ptr<SessionPeerProcess> host, viewer;
    };
    Peers startPeers();
    Peers peers_;

    std::unique_ptr<NetworkNamespace> a_, b_;
    TestServerProcess server_;
    QString base_;
    std::unique_ptr<UnixToTcpRelay> relay_;
    XvfbDisplay hostX_, viewerX_;
    Person hana_;
};

void TestSessionClipboardWire::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QVERIFY2(hostX_.start(QSize(kScreenWidth, kScreenHeight)), qPrintable(hostX_.error()));
    QVERIFY2(viewerX_.start(QSize(kScreenWidth, kScreenHeight)), qPrintable(viewerX_.error()));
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

// Every test (every row) has two fresh session processes, the viewer joined and approved and the
// host's screen shared; a test whose bring-up failed does not run.
void TestSessionClipboardWire::init() {
    peers_ = startPeers();
    bringUp(*peers_.host, *peers_.viewer);
}

void TestSessionClipboardWire::cleanup() {
    peers_.viewer.reset();
    peers_.host.reset();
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

TestSessionClipboardWire::Peers TestSessionClipboardWire::startPeers() {
    const QByteArray display = qgetenv("DISPLAY");
    const QStringList args{QStringLiteral("--x-host"), QStringLiteral("--x-clipboard")};
    Peers peers;
    qputenv("DISPLAY", hostX_.displayName());
    peers.host = std::make_unique<SessionPeerProcess>(a_->name(), relay_->path(), args);
    qputenv("DISPLAY", viewerX_.displayName());
    peers.viewer = std::make_unique<SessionPeerProcess>(b_->name(), relay_->path(), args);
    qputenv("DISPLAY", display);
    return peers;
}

void TestSessionClipboardWire::takeControl(SessionPeerProcess& host, SessionPeerProcess& viewer) {
    QCOMPARE(viewer.call({{"cmd", "requestControl"}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "controlRequested") == true; }));
    QCOMPARE(host.call({{"cmd", "answerControl"}, {"allow", true}}, 20000), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "canSendInput") == true; }));
}

void TestSessionClipboardWire::shareClipboards(SessionPeerProcess& host,
                                               SessionPeerProcess& viewer) {
    QCOMPARE(host.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    QCOMPARE(viewer.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    // Both permissions reach the other side before a paste: with control paste a viewer may
    // paste sooner, but a permission arriving during the paste would end it "cancelled".
    auto peerAllows = [](const Json& s) { return getBool(s, "peerEnabled") == true; };
    QVERIFY2(clipboardStateBecomes(host, peerAllows, 30000),
             dumpJson(clipboardState(host)).c_str());
    QVERIFY2(clipboardStateBecomes(viewer, peerAllows, 30000),
             dumpJson(clipboardState(viewer)).c_str());
    auto canPaste = [](const Json& s) { return getBool(s, "canPaste") == true; };
    QVERIFY2(clipboardStateBecomes(viewer, canPaste, 30000),
             dumpJson(clipboardState(viewer)).c_str());
}

void TestSessionClipboardWire::takeControlAndShare(SessionPeerProcess& host,
                                                   SessionPeerProcess& viewer) {
    takeControl(host, viewer);
    if (QTest::currentTestFailed())
        return;
    shareClipboards(host, viewer);
}

void TestSessionClipboardWire::textCopiedOnTheViewerReachesTheHostWithoutEcho() {
    SessionPeerProcess& host = *peers_.host;
    SessionPeerProcess& viewer = *peers_.viewer;

    FocusFields hostFields, viewerFields;
    QVERIFY(hostFields.start(hostX_.displayName()));
    QVERIFY(viewerFields.start(viewerX_.displayName()));
    // What the viewer's display held before sharing began is not sent.
    QVERIFY(!viewerFields.command(QStringLiteral("copy before the session")).startsWith("<"));

    QCOMPARE(host.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    QCOMPARE(viewer.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    auto syncing = [](const Json& s) { return getBool(s, "syncing") == true; };
    QVERIFY2(clipboardStateBecomes(host, syncing), dumpJson(clipboardState(host)).c_str());
    QVERIFY2(clipboardStateBecomes(viewer, syncing), dumpJson(clipboardState(viewer)).c_str());

    // Text copied on the viewer's display lands on the host's X clipboard.
    const QString first =
        QString::fromUtf8("Copied on the viewer \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7");
    QVERIFY(!viewerFields.command(QStringLiteral("copy ") + first).startsWith("<"));
    QVERIFY2(clipboardBecomes(hostX_.displayName(), first),
             qPrintable(readXClipboard(hostX_.displayName()).value_or("<nothing>")));
    QCOMPARE(count(clipboardState(viewer), "sent"), 1);

    // The host copies something of its own; once it reached the viewer, the host has sampled
    // since it wrote the viewer's text, and it sent only its own.
    const QString second = QStringLiteral("Copied on the host");
    QVERIFY(!hostFields.command(QStringLiteral("copy ") + second).startsWith("<"));
    QVERIFY2(clipboardBecomes(viewerX_.displayName(), second),
             (dumpJson(clipboardState(host)) + " / " + dumpJson(clipboardState(viewer)) + " / " +
              toStd(readXClipboard(hostX_.displayName()).value_or("<nothing>")))
                 .c_str());
    QCOMPARE(count(clipboardState(host), "sent"), 1);
    QCOMPARE(count(clipboardState(host), "received"), 1);

    // The same the other way: the viewer's next copy goes, the host's text did not come back.
    const QString third = QStringLiteral("Copied on the viewer again");
    QVERIFY(!viewerFields.command(QStringLiteral("copy ") + third).startsWith("<"));
    QVERIFY2(clipboardBecomes(hostX_.displayName(), third),
             (dumpJson(clipboardState(host)) + " / " + dumpJson(clipboardState(viewer))).c_str());
    const Json v = clipboardState(viewer);
    QCOMPARE(count(v, "sent"), 2);
    QCOMPARE(count(v, "received"), 1);
    QCOMPARE(count(clipboardState(host), "sent"), 1);
    QCOMPARE(count(clipboardState(host), "received"), 2);
}

void TestSessionClipboardWire::sharedImageAppliesByteForByte() {
    SessionPeerProcess& host = *peers_.host;
    SessionPeerProcess& viewer = *peers_.viewer;
    FocusFields viewerFields;
    QVERIFY(viewerFields.start(viewerX_.displayName()));
    QCOMPARE(host.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    QCOMPARE(viewer.call({{"cmd", "clipboardAllow"}, {"allow", true}}), QString());
    // Each side learned which items the other writes.
    auto knowsPeer = [](const Json& s) { return getBool(s, "canShare") == true; };
    QVERIFY2(clipboardStateBecomes(viewer, knowsPeer), dumpJson(clipboardState(viewer)).c_str());

    // A picture copied on the viewer's display, shared, and applied on the host.
    QVERIFY(!viewerFields.command(QStringLiteral("copyimage 640 400")).startsWith("<"));
    Json copied;
    QVERIFY2(askUntil(viewer, "clipboardImage", copied,
                      [](const Json& image) { return !image.is_null(); }),
             "the viewer's clipboard holds no PNG");
    QCOMPARE(answerOf(viewer, "clipboardShare", 40000), QStringLiteral("shared"));
    QVERIFY(clipboardStateBecomes(host,
                                  [](const Json& s) { return getBool(s, "hasReceived") == true; }));
    QCOMPARE(answerOf(host, "clipboardApply", 40000), QStringLiteral("copied"));
    expectHostImage(host, getInt(copied, "size"), getString(copied, "sha256"));
}

void TestSessionClipboardWire::pasteToHostLandsInTheFocusedField() {
    SessionPeerProcess& host = *peers_.host;
    SessionPeerProcess& viewer = *peers_.viewer;
    FocusFields hostFields, viewerFields;
    QVERIFY(hostFields.start(hostX_.displayName()));
    QVERIFY(viewerFields.start(viewerX_.displayName()));
    QCOMPARE(hostFields.command(QStringLiteral("focus editable")).startsWith("<"), false);
    QCOMPARE(hostFields.command(QStringLiteral("clear")).startsWith("<"), false);

    takeControlAndShare(host, viewer);
    if (QTest::currentTestFailed())
        return;

    // The host's accessibility bus has seen the field take the focus.
    Json focus;
    const bool editable = askUntil(host, "clipboardFocus", focus, [](const Json& f) {
        return getString(f, "kind") == QStringLiteral("editable");
    });
    QVERIFY2(editable, dumpJson(focus).c_str());

    const QString words = QStringLiteral("pasted through the session");
    QVERIFY(!viewerFields.command(QStringLiteral("copy ") + words).startsWith("<"));
    QCOMPARE(answerOf(viewer, "clipboardPaste", 40000), QStringLiteral("pasted"));
    QString field;
    pollUntil(
        [&] {
            field = hostFields.command(QStringLiteral("text"));
            return field == words;
        },
        15000);
    QCOMPARE(field, words);

    // A 4 MiB picture takes the item channel and lands on the host's clipboard whole.
    Json written;
    QCOMPARE(viewer.call({{"cmd", "clipboardWriteImage"}, {"size", 4 << 20}}, 30000, &written),
             QString());
    auto canPaste = [](const Json& s) { return getBool(s, "canPaste") == true; };
    QVERIFY(clipboardStateBecomes(viewer, canPaste, 30000));
    const QString result = answerOf(viewer, "clipboardPaste", 60000);
    QVERIFY2(result == QStringLiteral("pasted") || result == QStringLiteral("staged"),
             qPrintable(result));
    expectHostImage(host, 4 << 20, getString(written, "sha256"));
}

void TestSessionClipboardWire::copiedFilesPasteAsTransfers_data() {
    QTest::addColumn<QString>("list");
    QTest::newRow("a URI list") << QStringLiteral("uris");
    QTest::newRow("the desktop list alone") << QStringLiteral("desktop");
}

void TestSessionClipboardWire::copiedFilesPasteAsTransfers() {
    QFETCH(QString, list);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("arrived")));
    const QStringList names{QStringLiteral("notes.txt"), QStringLiteral("photo.bin")};
    const QList<qint64> sizes{70'001, 300'000};
    QStringList digests;
    for (int i = 0; i < names.size(); ++i)
        digests.append(writeRandomFile(dir.filePath(names[i]), sizes[i]));
    QVERIFY(!digests.contains(QString()));

    SessionPeerProcess& host = *peers_.host;
    SessionPeerProcess& viewer = *peers_.viewer;
    takeControlAndShare(host, viewer);
    if (QTest::currentTestFailed())
        return;

    // A file manager on the viewer's display copies the two files.
    FocusFields viewerFields;
    QVERIFY(viewerFields.start(viewerX_.displayName()));
    QCOMPARE(viewerFields.command(QStringLiteral("copyfiles %1 %2 %3")
                                      .arg(list, dir.filePath(names[0]), dir.filePath(names[1]))),
             QStringLiteral("copyfiles"));
    QCOMPARE(answerOf(viewer, "clipboardPaste", 40000), QStringLiteral("filesOffered"));

    // The host sees two ordinary offers, in order, and takes both.
    const bool offered =
        host.waitFor([](const Json& s) { return incomingTransfers(s).size() == 2; }, 20000);
    QVERIFY2(offered, dumpJson(host.state()).c_str());
    const QList<Json> offers = incomingTransfers(host.state());
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(getString(offers[i], "name"), std::optional<QString>(names[i]));
        QCOMPARE(getInt(offers[i], "size"), std::optional<qint64>(sizes[i]));
        QCOMPARE(getString(offers[i], "state"), std::optional<QString>("offered"));
        QCOMPARE(host.call({{"cmd", "acceptFile"},
                            {"id", offers[i]["id"]},
                            {"path", toStd(dir.filePath(QStringLiteral("arrived/") + names[i]))}},
                           15000),
                 QString());
    }
    const bool saved = host.waitFor(
        [](const Json& s) {
            const QList<Json> t = incomingTransfers(s);
            return t.size() == 2 && getString(t[0], "state") == QStringLiteral("saved") &&
                   getString(t[1], "state") == QStringLiteral("saved");
        },
        60000);
    QVERIFY2(saved, dumpJson(host.state()).c_str());
    for (int i = 0; i < 2; ++i) {
        const QString arrived = dir.filePath(QStringLiteral("arrived/") + names[i]);
        QCOMPARE(QFileInfo(arrived).size(), sizes[i]);
        QCOMPARE(sha256Of(arrived), digests[i]);
    }
}

void TestSessionClipboardWire::focusProbeAfterAClickNamesTheField() {
    SessionPeerProcess& host = *peers_.host;
    SessionPeerProcess& viewer = *peers_.viewer;
    FocusFields hostFields;
    QVERIFY(hostFields.start(hostX_.displayName()));
    QVERIFY(!hostFields.command(QStringLiteral("focus editable")).startsWith("<"));
    takeControl(host, viewer);
    if (QTest::currentTestFailed())
        return;
    Json actions;
    QVERIFY2(askUntil(viewer, "actionsState", actions,
                      [](const Json& a) { return getBool(a, "peerEditableFocus") == true; }),
             dumpJson(actions).c_str());

    // Where the field really is on the host's screen, as fractions of it.
    const QStringList place =
        hostFields.command(QStringLiteral("bounds")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QCOMPARE(place.size(), 4);
    const double x = place[0].toDouble() / kScreenWidth;
    const double y = place[1].toDouble() / kScreenHeight;
    const double width = place[2].toDouble() / kScreenWidth;
    const double height = place[3].toDouble() / kScreenHeight;
    const double cx = x + width / 2;
    const double cy = y + height / 2;

    // A click in the middle of the field, then the viewer asks what it landed on (again after a
    // click whose report came too soon after a focus change to be sure).
    Json probe;
    const bool editable = pollUntil(
        [&] {
            for (const char* phase : {"move", "down", "up"})
                if (!viewer.call({{"cmd", "pointer"}, {"x", cx}, {"y", cy}, {"phase", phase}})
                         .isEmpty())
                    return false;
            probe = Json();
            viewer.call({{"cmd", "focusProbe"}}, 15000, &probe);
            return getString(probe, "kind") == QStringLiteral("editable");
        },
        40000);
    QVERIFY2(editable, dumpJson(probe).c_str());
    const Json* bounds = probe.contains("bounds") ? &probe["bounds"] : nullptr;
    QVERIFY2(bounds && bounds->is_object(), dumpJson(probe).c_str());
    QVERIFY2(qAbs(getNumber(*bounds, "x").value_or(-1) - x) <= 0.02, dumpJson(probe).c_str());
    QVERIFY2(qAbs(getNumber(*bounds, "y").value_or(-1) - y) <= 0.02, dumpJson(probe).c_str());
    QVERIFY2(qAbs(getNumber(*bounds, "width").value_or(-1) - width) <= 0.02,
             dumpJson(probe).c_str());
    QVERIFY2(qAbs(getNumber(*bounds, "height").value_or(-1) - height) <= 0.02,
             dumpJson(probe).c_str());
}

QTEST_GUILESS_MAIN(TestSessionClipboardWire)
#include "tst_session_clipboard_wire.moc"
