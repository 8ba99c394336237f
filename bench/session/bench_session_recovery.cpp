// How long a real session takes to show the host's screen again after its link comes back from a
// 5 s cut: host and viewer are two kelvo-session-peer processes in two network namespaces (one
// veth pair, nftables cuts it, loopback to the test server stays). Beside it, a bare webrtcbin
// pair's fresh connect in a namespace of the same kind: the floor an engine rebuild pays.
// Frames are read every 200 ms in the viewer process, so figures have that resolution.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "bench/webrtc/raw_webrtc_pair.h"
#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"
#include "tests/support/test_server_process.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Measures how long a viewer needs to recover from a link cut. main links two namespaces, starts a
// test server behind a relay and signs up one account. In each run it starts two new peer
// processes, lets bringUp take them to decoded frames, cuts and restores the link, and times the
// viewer's way back. It then runs this same program with --raw in the host's namespace to time a
// bare pair, and line prints the collected times.
constexpr int kRuns = 3;
constexpr int kCutMs = 5000;

// A state without the field gives an empty optional, which equals no text, so the check is simply
// false.
bool status(const Json& s, const char* text) {
    return getString(s, "status") == QString::fromLatin1(text);
}

// One raw pair's connect inside this process (run under `ip netns exec`).
int rawConnect() {
    bench::RawWebrtcPair pair;
    QElapsedTimer t;
    t.start();
    if (!pair.connect(15000))
        return 1;
    // The number stands alone on standard output because main, in the calling process, trims that
    // output and parses it with toLongLong.
    std::printf("%lld\n", t.elapsed());
    return 0;
}

struct Account {
    QString token;
    QString deviceId;
};

// The order matters: the account must exist before the login, and the device request carries the
// login's token. Four random bytes give 8 hex digits in the email, which keep one account apart
// from another. A field missing from an answer leaves its string empty.
Account signUp(const QString& base) {
    const QString email =
        QStringLiteral("bench-%1@example.test").arg(toHexLower(secureRandomBytes(4)));
    const QString password = QStringLiteral("correct horse battery");
    callServer(base, "POST", "/__test/accounts",
               Json{{"email", toStd(email)}, {"password", toStd(password)}, {"name", "Hana"}});
    const HookAnswer login =
        callServer(base, "POST", "/api/auth/login",
                   Json{{"email", toStd(email)}, {"password", toStd(password)}, {"locale", "en"}});
    Account a;
    a.token = getString(login.body, "token").value_or(QString());
    const HookAnswer device =
        callServer(base, "POST", "/api/devices",
                   Json{{"name", "Hana's computer"},
                        {"platform", "linux"},
                        {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}},
                   {{"Authorization", ("Bearer " + a.token).toUtf8()}});
    if (const Json* d = getObject(device.body, "device"))
        a.deviceId = getString(*d, "id").value_or(QString());
    return a;
}

// Returns false at the first step that fails; an empty answer from call counts as success. The
// order is fixed: the join uses the code and passcode from the host's state after startHost, and
// the viewer must see its approval before the host shares.
bool bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer, const Account& hana) {
    if (!host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana.token)}})
             .isEmpty() ||
        !viewer.call({{"cmd", "configure"}, {"role", "viewer"}}).isEmpty() ||
        !host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana.deviceId)}}).isEmpty())
        return false;
    if (!viewer
             .call({{"cmd", "join"},
                    {"code", host.state()["code"]},
                    {"passcode", host.state()["passcode"]},
                    {"name", "Vera"}})
             .isEmpty())
        return false;
    if (!host.waitFor([](const Json& s) { return status(s, "Approval requested"); }) ||
        !host.call({{"cmd", "approve"}, {"allow", true}}).isEmpty() ||
        !viewer.waitFor([](const Json& s) { return getBool(s, "approved") == true; }) ||
        !host.call({{"cmd", "share"}}).isEmpty())
        return false;
    auto ready = [](const Json& s) {
        return getBool(s, "ready") == true && getString(s, "securityCode").has_value();
    };
    if (!host.waitFor(ready, 20000) || !viewer.waitFor(ready, 20000) ||
        !host.call({{"cmd", "confirmCode"}}).isEmpty())
        return false;
    // More than 10 decoded frames show that the picture is running, so the cut hits a live session
    // and not one that is still starting.
    return viewer.waitFor([](const Json& s) { return s.value("framesDecoded", 0) > 10; }, 20000);
}

void line(const char* what, QList<qint64> ms) {
    if (ms.isEmpty()) {
        std::printf("  %-46s no run completed\n", what);
        return;
    }
    // The list is a copy, so the caller's order is kept. Index size / 2 is the middle of three
    // runs (3 / 2 = 1) and the larger of two.
    std::sort(ms.begin(), ms.end());
    std::printf("  %-46s runs %d  median %5lld ms  min %5lld ms  max %5lld ms\n", what,
                int(ms.size()), ms.at(ms.size() / 2), ms.first(), ms.last());
}

}  // namespace

int main(int argc, char** argv) {
    // The child started for the raw figure leaves here, before it could set up namespaces and a
    // server of its own.
    if (argc > 1 && QByteArray(argv[1]) == "--raw") {
        QCoreApplication app(argc, argv);
        return rawConnect();
    }
    QCoreApplication app(argc, argv);
    QString why;
    // Without a display the second test is not evaluated, so `why` stays empty and the message
    // falls back to "no X display".
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !NetworkNamespace::available(&why)) {
        std::printf("bench_session_recovery: skipped (%s)\n",
                    qPrintable(why.isEmpty() ? QStringLiteral("no X display") : why));
        return 0;
    }
    std::unique_ptr<NetworkNamespace> a, b;
    QString error;
    a = NetworkNamespace::createLinkedPair(&b, &error);
    if (!a) {
        std::printf("bench_session_recovery: %s\n", qPrintable(error));
        return 1;
    }
    TestServerProcess server;
    if (!server.start())
        return 1;
    const QString base = server.baseUrl().toString();
    // A Unix socket with a file path can be reached from both network namespaces, so the peers
    // keep their way to the server while the veth link is cut. The process id keeps the paths of
    // parallel benches apart.
    UnixToTcpRelay relay(
        QDir::temp().filePath(
            QStringLiteral("kelvo-bench-recovery-%1.sock").arg(app.applicationPid())),
        server.port());
    const Account hana = signUp(base);

    QList<qint64> connected, pictures, raw;
    for (int run = 0; run < kRuns; ++run) {
        SessionPeerProcess host(a->name(), relay.path());
        SessionPeerProcess viewer(b->name(), relay.path());
        if (!bringUp(host, viewer, hana)) {
            std::printf("run %d: the session did not come up\n", run);
            continue;
        }
        a->cutPeerLink();
        // The kCutMs wait begins once the viewer has noticed the loss, or after 10 s without that
        // status.
        viewer.waitFor([](const Json& s) { return status(s, "Reconnecting"); }, 10000);
        QTest::qWait(kCutMs);
        // Taken while the link is still down, so frames decoded earlier cannot count as recovery:
        // with 240 here, the wait ends at 241.
        const qint64 before = viewer.state().value("framesDecoded", qint64(0));
        QElapsedTimer since;
        a->restoreLink();
        since.start();
        qint64 connectedAt = -1;
        const bool back = viewer.waitFor(
            [&](const Json& s) {
                // Noted before the frame test, so a state that shows both Connected and new frames
                // still fills both figures. Without that status, connectedAt stays -1 and the run
                // adds only a picture time.
                if (connectedAt < 0 && status(s, "Connected"))
                    connectedAt = since.elapsed();
                return s.value("framesDecoded", qint64(0)) > before;
            },
            40000);
        if (back) {
            pictures.append(since.elapsed());
            if (connectedAt >= 0)
                connected.append(connectedAt);
        } else {
            std::printf("run %d: no frames within 40 s of the link's return\n", run);
        }
        host.call({{"cmd", "end"}});
        viewer.waitFor([](const Json& s) { return getBool(s, "terminal") == true; });

        QString out;
        // Runs after the session has ended, so the two do not compete for the machine. A child
        // that exits with an error adds no figure.
        if (a->run({QCoreApplication::applicationFilePath(), QStringLiteral("--raw")}, &out) == 0)
            raw.append(out.trimmed().toLongLong());
    }
    QFile::remove(relay.path());
    std::printf("session recovery after a %d s link cut, two processes in two namespaces\n",
                kCutMs / 1000);
    line("link back -> viewer status Connected", connected);
    line("link back -> frames decoded again", pictures);
    line("raw: fresh bare webrtcbin pair connects (floor)", raw);
    return 0;
}
