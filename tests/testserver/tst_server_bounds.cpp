// What a hostile caller of the test server can send without taking it down or growing it
// without end: numbers beyond any route's range, overlong names, floods of signalling frames
// for an absent side, ended sessions, abuse reports, guessed join codes and a joiner the host
// has not let in. Real sockets to the real server.
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include "tests/support/signed_up_person.h"
#include "tests/support/test_server_process.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// A missing or non-string value becomes an empty QString, so a wrong answer fails a comparison
// instead of throwing from get.
QString text(const Json& v) {
    return v.is_string() ? toQString(v.get<std::string>()) : QString();
}

// One signalling socket, authenticated with a ticket, keeping every frame it receives.
class SignallingSide {
public:
    // The handlers are connected before open, so neither the connect nor an early frame can be
    // missed. They capture this, so the object has to stay where it was built. The ticket travels
    // in the first frame once the socket is up, not in the URL.
    SignallingSide(const QUrl& base, const QString& ticket) {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& t) {
            frames.push_back(parseJson(t.toUtf8()).value_or(Json()));
        });
        QObject::connect(&ws_, &QWebSocket::connected, [this, ticket]() {
            ws_.sendTextMessage(toQString(
                dumpJson(Json{{"type", "auth"}, {"ticket", toStd(ticket)}, {"resumable", true}})));
        });
        QObject::connect(&ws_, &QWebSocket::disconnected, [this]() { closed = true; });
        QUrl url = base;
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/ws"));
        ws_.open(url);
    }
    // The wait also ends when the server closes the socket, so a refused ticket gives false at
    // once instead of after the full timeout. A ready frame followed by a close counts as not
    // ready too.
    bool ready() {
        return eventually([this]() { return count("ready") > 0 || closed; }) && !closed;
    }
    void send(const Json& frame) { ws_.sendTextMessage(toQString(dumpJson(frame))); }
    // Counts over the whole history of the socket, not since the last look, so a test that expects
    // a count of zero also notices a frame that came much earlier.
    int count(const QString& type) const {
        int n = 0;
        for (const Json& f : frames)
            n += text(f.value("type", Json())) == type ? 1 : 0;
        return n;
    }
    // Everything the server had sent before it answers a ping now has arrived.
    bool settled() {
        // The pongs are counted before the ping goes out, so one from an earlier call cannot end
        // the wait. Frames on one WebSocket arrive in order, which is why the new pong marks the
        // end of what was sent before it. A closed socket gives true as well: callers that need it
        // open check closed themselves.
        const int pongs = count("pong");
        send(Json{{"type", "ping"}});
        return eventually([&]() { return count("pong") > pongs || closed; });
    }
    int closeCode() const { return int(ws_.closeCode()); }

    std::vector<Json> frames;
    bool closed = false;

private:
    // Declared last and so destroyed first: a signal raised while the socket is torn down still
    // finds frames and closed alive.
    QWebSocket ws_;
};

}  // namespace

// Qt Test runs the slots in the order declared here, against one server and two people set up at
// the start. What a test stores or uses up on the server is still there for the tests after it, so
// moving or adding one can change what a later one finds.
class TestServerBounds : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void outOfRangeNumbersAreRefused_data();
    void outOfRangeNumbersAreRefused();
    void grantOfAHugeSpanChangesNothing();
    void overlongNamesAreRefused_data();
    void overlongNamesAreRefused();
    void framesForAnAbsentSideAreBounded_data();
    void framesForAnAbsentSideAreBounded();
    void endedSessionsAreRemoved();
    void abuseReportsAreBounded();
    void guessedPasscodesAreRateLimited();
    void failedJoinsOfOneAddressAreRateLimited();
    void unapprovedJoinerReachesNotTheHost_data();
    void unapprovedJoinerReachesNotTheHost();

private:
    // Without a token the request carries no Authorization header, which is how the tests act as
    // an anonymous joiner or reporter.
    HookAnswer call(const QByteArray& verb, const QString& path, const Json& body,
                    const QString& token = {}) {
        QList<std::pair<QByteArray, QByteArray>> headers;
        if (!token.isEmpty())
            headers.append({"Authorization", ("Bearer " + token).toUtf8()});
        return callServer(base_, verb, path, body, headers);
    }
    // A share of Hana's computer: its id, code, passcode and the host's ticket.
    Json share() {
        const HookAnswer a =
            call("POST", "/api/sessions", Json{{"deviceId", toStd(hana_.deviceId)}}, hana_.token);
        return a.status == 200 ? a.body : Json();
    }
    // Gives back the body alone, with a ticket on success and an error text on refusal. The status
    // is lost, so a test that needs it posts the join itself.
    Json join(const Json& shared, const QString& passcode) {
        return call("POST", "/api/sessions/join",
                    Json{{"code", shared["session"]["code"]},
                         {"passcode", toStd(passcode)},
                         {"name", "Vera"}})
            .body;
    }

    TestServerProcess server_;
    QString base_;
    Person hana_, vic_;
};

// When a check fails here, Qt Test does not run the other tests. The device ids are checked
// because later paths and bodies are built from them.
void TestServerBounds::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
    hana_ = signUp(base_, QStringLiteral("Hana"));
    vic_ = signUp(base_, QStringLiteral("Vic"));
    QVERIFY(!hana_.deviceId.isEmpty() && !vic_.deviceId.isEmpty());
}

void TestServerBounds::outOfRangeNumbersAreRefused_data() {
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("signedIn");
    // DEVICE and USER are placeholders that the test replaces with real ids. A day is 86,400,000
    // ms, so 200,000,000,000 days come to about 1.7e19 ms, past the 9.2e18 or so that a signed
    // 64-bit number holds.
    QTest::newRow("grant days") << QByteArray("PUT") << "/api/unattended/DEVICE/grants/USER"
                                << R"({"control": true, "days": 200000000000})" << true;
    // This is 2^64 - 1: it fits an unsigned 64-bit number, but cast to a signed one it would turn
    // into -1.
    QTest::newRow("grant days beyond 64 bits")
        << QByteArray("PUT") << "/api/unattended/DEVICE/grants/USER"
        << R"({"days": 18446744073709551615})" << true;
    QTest::newRow("grant days negative")
        << QByteArray("PUT") << "/api/unattended/DEVICE/grants/USER"
        << R"({"days": -5})" << true;
    // The exponent makes this a floating-point number to the JSON parser, and one far too large to
    // convert to any 64-bit integer.
    QTest::newRow("grant days fraction")
        << QByteArray("PUT") << "/api/unattended/DEVICE/grants/USER"
        << R"({"days": 1e300})" << true;
    // The largest signed 64-bit number: added to a clock that already stands above zero, it
    // overflows.
    QTest::newRow("clock advance") << QByteArray("POST") << "/__test/unattended/clock"
                                   << R"({"advanceMs": 9223372036854775807})" << false;
    // Added to a clock above zero this does not overflow, but it would leave the clock far below
    // zero, so a check for overflow alone would let it through.
    QTest::newRow("clock rewind") << QByteArray("POST") << "/__test/unattended/clock"
                                  << R"({"advanceMs": -9223372036854775807})" << false;
    QTest::newRow("answer delay") << QByteArray("POST") << "/__test/delay"
                                  << R"({"path": "/health", "ms": 100000000000})" << false;
    // 4294967696 is 2^32 + 400. Cut to 32 bits it would become 400, which looks like an ordinary
    // status, so the range has to be checked before the number is narrowed.
    QTest::newRow("scripted failure status")
        << QByteArray("POST") << "/__test/fail"
        << R"({"path": "/health", "status": 4294967696})" << false;
    QTest::newRow("scripted sign-in delay")
        << QByteArray("POST") << "/__test/auth-script"
        << R"({"path": "/api/me", "delayMs": 5000000000})" << false;
    QTest::newRow("recent sign-in age") << QByteArray("POST") << "/__test/recent-sign-in"
                                        << R"({"maxAgeMs": 9223372036854775807})" << false;
    QTest::newRow("preview seconds")
        << QByteArray("POST") << "/__test/unattended"
        << R"({"preview": true, "previewSeconds": 9000000000000000})" << false;
    // 3,000,000,000 lies between the largest signed and the largest unsigned 32-bit number
    // (2,147,483,647 and 4,294,967,295), so it would come out negative in a signed one.
    QTest::newRow("signalling grace") << QByteArray("POST") << "/__test/signalling/options"
                                      << R"({"graceSeconds": 3000000000})" << false;
    // Here the number arrives as text in the query string and not as JSON. The empty body makes
    // the test pass no body at all.
    QTest::newRow("scripted answer status")
        << QByteArray("GET") << "/__test/reply?status=99999999999"
        << "" << false;
}

void TestServerBounds::outOfRangeNumbersAreRefused() {
    QFETCH(QByteArray, verb);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(bool, signedIn);
    path.replace(QStringLiteral("DEVICE"), hana_.deviceId)
        .replace(QStringLiteral("USER"), vic_.userId);
    QList<std::pair<QByteArray, QByteArray>> headers;
    if (signedIn)
        headers.append({"Authorization", ("Bearer " + hana_.token).toUtf8()});
    const HookAnswer a = callServer(
        base_, verb, path, body.isEmpty() ? std::nullopt : parseJson(body.toUtf8()), headers);
    QCOMPARE(a.status, 400);
    QCOMPARE(getString(a.body, "code"), QStringLiteral("out_of_range"));
    // Two wordings are accepted, since a number can be refused for its own range or for where it
    // would move the clock.
    QVERIFY(
        getString(a.body, "error").value_or(QString()).contains(QStringLiteral("whole number")) ||
        getString(a.body, "error").value_or(QString()).contains(QStringLiteral("clock")));
    // Asked after each row, so a server that answered the refusal and then went down is caught at
    // the row that caused it.
    QCOMPARE(callServer(base_, "GET", "/health").status, 200);
}

// A grant's expiry is the clock plus its span: the overflowing span is refused before anything
// is stored, and a sound one still ends in the future.
void TestServerBounds::grantOfAHugeSpanChangesNothing() {
    const QString grant = "/api/unattended/" + hana_.deviceId + "/grants/" + vic_.userId;
    // Unattended access to Hana's computer is switched on first, so that the 400 below can be put
    // down to the span and not to a computer without such access.
    QCOMPARE(call("PUT", "/api/unattended/" + hana_.deviceId,
                  Json{{"enabled", true}, {"control", true}, {"reboot", false}}, hana_.token)
                 .status,
             200);
    QCOMPARE(
        call("PUT", grant, Json{{"control", true}, {"days", 200000000000LL}}, hana_.token).status,
        400);
    // Vic must have no grant at all here. This leans on the earlier grant rows having been refused
    // as well: one stored by them would show up in this list.
    HookAnswer list = call("GET", "/api/unattended", Json(), hana_.token);
    for (const Json& g : list.body["grants"])
        QVERIFY(text(g["user_id"]) != vic_.userId);
    // 36,500 days are about a hundred years, or some 3.2e12 ms, which added to today's clock stays
    // far inside 64 bits.
    QCOMPARE(call("PUT", grant, Json{{"control", true}, {"days", 36500}}, hana_.token).status, 200);
    list = call("GET", "/api/unattended", Json(), hana_.token);
    bool found = false;
    for (const Json& g : list.body["grants"]) {
        if (text(g["user_id"]) != vic_.userId)
            continue;
        found = true;
        QVERIFY(g["expires"].is_number_integer());
        // The expiry is compared in milliseconds since the epoch with this process's own clock. A
        // sum that had wrapped round to a negative number would fail here.
        QVERIFY(g["expires"].get<qint64>() > QDateTime::currentMSecsSinceEpoch());
    }
    QVERIFY(found);
}

void TestServerBounds::overlongNamesAreRefused_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("status");
    // 200 characters are still accepted and 201 are not, so these two rows pin the bound from both
    // sides.
    QTest::newRow("joiner's name at the bound") << "join" << 200 << 200;
    QTest::newRow("joiner's name past it") << "join" << 201 << 400;
    // A length of 1 is a marker for the megabyte name and not a real length, so a row for a
    // one-letter name cannot be added as it stands.
    QTest::newRow("joiner's name of a megabyte") << "join" << 1 << 400;
    QTest::newRow("customer's name past the bound") << "claim" << 201 << 400;
    QTest::newRow("device name past the bound") << "device" << 201 << 400;
    QTest::newRow("renamed device past the bound") << "rename" << 201 << 400;
    QTest::newRow("onboarding name past the bound") << "onboarding" << 201 << 400;
}

// Each route first gets what it needs to succeed, such as a live share with its right passcode, so
// the name is the one thing left to refuse. A route that matches no branch leaves the answer as
// constructed, without any request.
void TestServerBounds::overlongNamesAreRefused() {
    QFETCH(QString, route);
    QFETCH(int, length);
    QFETCH(int, status);
    // Half a million characters (a megabyte as UTF-8) when asked for "1".
    const QString name =
        length == 1 ? QString(512 * 1024, QChar(0x00e9)) : QString(length, QLatin1Char('n'));
    HookAnswer a;
    if (route == "join") {
        const Json shared = share();
        a = call("POST", "/api/sessions/join",
                 Json{{"code", shared["session"]["code"]},
                      {"passcode", shared["passcode"]},
                      {"name", toStd(name)}});
    } else if (route == "claim") {
        // The claim needs the code of a real support session, which is opened here for Vic's
        // computer.
        const HookAnswer support = call("POST", "/api/support/sessions",
                                        Json{{"deviceId", toStd(vic_.deviceId)}}, vic_.token);
        a = call("POST", "/api/support/claim",
                 Json{{"code", support.body["session"]["code"]}, {"name", toStd(name)}});
    } else if (route == "device") {
        a = call("POST", "/api/devices",
                 Json{{"name", toStd(name)},
                      {"platform", "linux"},
                      {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}},
                 vic_.token);
    } else if (route == "rename") {
        a = call("PATCH", "/api/devices/" + vic_.deviceId, Json{{"name", toStd(name)}}, vic_.token);
    } else if (route == "onboarding") {
        a = call("PATCH", "/api/onboarding", Json{{"name", toStd(name)}}, vic_.token);
    }
    QCOMPARE(a.status, status);
    // The accepted row ends with its status; a refused one must also carry the code that tells a
    // long name from other bad input, and a text to show.
    if (status == 400) {
        QCOMPARE(getString(a.body, "code"), QStringLiteral("too_long"));
        QVERIFY(getString(a.body, "error"));
    }
}

void TestServerBounds::framesForAnAbsentSideAreBounded_data() {
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("padBytes");
    QTest::addColumn<int>("atMostKept");
    // The bounds are 2,000 frames and 8 MiB.
    QTest::newRow("many small frames") << 6000 << 16 << 2000;
    // 8 MiB are 8,192 KiB, and 8,192 / 900 is just over 9, so at most nine of these frames fit.
    // Here the bytes are the limit that bites, while in the row above 2,000 frames of 16 bytes of
    // padding stay far below 8 MiB.
    QTest::newRow("few large frames") << 40 << 900 * 1024 << 9;
}

// The host floods a viewer that never connected: the viewer, once it comes, gets the newest
// frames within the bound, in order, and the server never held more.
void TestServerBounds::framesForAnAbsentSideAreBounded() {
    QFETCH(int, frames);
    QFETCH(int, padBytes);
    QFETCH(int, atMostKept);
    // One answer carries the tickets of both sides, so the host can connect now while the viewer's
    // ticket stays unused until the flood is over.
    const HookAnswer grant =
        callServer(base_, "POST", "/__test/unattended", Json{{"control", false}});
    QCOMPARE(grant.status, 200);
    SignallingSide host(server_.baseUrl(), text(grant.body["host"]["hostTicket"]));
    QVERIFY(host.ready());
    const std::string pad(size_t(padBytes), 'c');
    for (int i = 0; i < frames; ++i)
        host.send(Json{{"type", "ice"}, {"n", i}, {"candidate", pad}});
    // The server must have taken in the whole flood before the viewer connects. Otherwise the rest
    // would reach the viewer live, without being kept first, and the count below could exceed the
    // bound.
    QVERIFY(host.settled());
    SignallingSide viewer(server_.baseUrl(), text(grant.body["viewer"]["ticket"]));
    QVERIFY(viewer.ready());
    // Frames without an n, such as the ready one, read as -1 and never match. The wait ends at the
    // last number sent, 5999 for the row of 6,000, and has a longer limit because large frames
    // take time.
    QVERIFY(eventually(
        [&]() {
            return !viewer.frames.empty() && viewer.frames.back().value("n", -1) == frames - 1;
        },
        30000));
    std::vector<int> got;
    for (const Json& f : viewer.frames)
        if (text(f.value("type", Json())) == "ice")
            got.push_back(f["n"].get<int>());
    QVERIFY2(int(got.size()) <= atMostKept, qPrintable(QString::number(got.size())));
    // With fewer than two frames the loop below would compare nothing and pass.
    QVERIFY(got.size() >= 2);
    // Steps of exactly one, together with the last number awaited above, leave no gap: a full
    // queue in the first row holds 4000 to 5999.
    for (size_t i = 1; i < got.size(); ++i)
        QCOMPARE(got[i], got[i - 1] + 1);  // the newest ones, in order: the oldest were dropped
}

void TestServerBounds::endedSessionsAreRemoved() {
    QStringList ids;
    // The count has to be larger than the number of ended sessions the server keeps, or the first
    // id would still be found below. If that number is raised, this one has to grow with it.
    for (int i = 0; i < 260; ++i) {
        const HookAnswer grant = callServer(base_, "POST", "/__test/unattended", Json::object());
        const QString id = text(grant.body["viewer"]["sessionId"]);
        QVERIFY(!id.isEmpty());
        QCOMPARE(callServer(base_, "POST", "/__test/signalling/end", Json{{"sessionId", toStd(id)}})
                     .status,
                 200);
        ids << id;
    }
    // The oldest ended ones are gone; the most recent stay readable as ended.
    QVERIFY(eventually([&]() {
        return callServer(base_, "GET", "/__test/signalling?sessionId=" + ids.first()).status ==
               404;
    }));
    const HookAnswer last = callServer(base_, "GET", "/__test/signalling?sessionId=" + ids.last());
    QCOMPARE(last.status, 200);
    QCOMPARE(last.body["status"], Json("ended"));
}

void TestServerBounds::abuseReportsAreBounded() {
    // The details are 4 MiB less 200 bytes, which leaves room for the other fields, so the whole
    // body stays just under 4 MiB. The 413 therefore has to come from a smaller bound.
    const Json huge{{"code", "123456789"},
                    {"reason", "spam"},
                    {"details", std::string(4 * 1024 * 1024 - 200, 'd')}};
    const HookAnswer refused = call("POST", "/api/abuse/reports", huge);
    QCOMPARE(refused.status, 413);
    QVERIFY(getString(refused.body, "error"));
    // The loop index serves as the details, so each report can be told apart. Of the numbers 0 to
    // 1099 the last thousand, 100 to 1099, should remain.
    for (int i = 0; i < 1100; ++i)
        QCOMPARE(call("POST", "/api/abuse/reports",
                      Json{{"code", "123456789"}, {"reason", "spam"}, {"details", i}})
                     .status,
                 200);
    const HookAnswer kept = callServer(base_, "GET", "/__test/abuse");
    QVERIFY(kept.body["reports"].is_array());
    QCOMPARE(int(kept.body["reports"].size()), 1000);
    // The newest are the ones kept.
    QCOMPARE(kept.body["reports"].back()["details"], Json(1099));
}

// Five wrong passcodes of one code stop its joins for the window, the right one too, with the
// text the client shows as "Too many tries".
void TestServerBounds::guessedPasscodesAreRateLimited() {
    // A fresh share starts with no failed tries, so the fifth wrong one is still answered in the
    // ordinary way and the limit shows on the sixth join.
    const Json shared = share();
    const QString right = text(shared["passcode"]);
    QString wrong = right;
    // Changing one digit to another known one makes the passcode surely wrong: one starting with 0
    // gets a 1, any other gets a 0.
    wrong[0] = right[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    // The text is the same for each wrong try and does not say that the passcode was the part that
    // failed.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(text(join(shared, wrong)["error"]),
                 QStringLiteral(
                     "This invitation is unavailable or expired. Ask the host for a new code."));
    // The right passcode is used here: were the limit looked at only after a mismatch, this join
    // would succeed. It is posted directly because join() drops the status.
    const HookAnswer limited = call(
        "POST", "/api/sessions/join",
        Json{{"code", shared["session"]["code"]}, {"passcode", toStd(right)}, {"name", "Vera"}});
    QCOMPARE(limited.status, 429);
    QVERIFY(getString(limited.body, "error").value_or(QString()).startsWith("Rate limit exceeded"));
    // Another share is not touched by it.
    const Json other = share();
    // A ticket for the second share shows that the lock belongs to the code and not to the caller,
    // who is the same in both cases.
    QVERIFY(getString(join(other, text(other["passcode"])), "ticket"));
}

// Raw requests from one loopback address: codes that name no session count too, and a header
// naming another address changes nothing.
void TestServerBounds::failedJoinsOfOneAddressAreRateLimited() {
    // A raw socket lets the test choose its source address by binding to it, with port 0 leaving
    // the port to the system, and add a header line of its own. The header passed in has to end
    // with its own line break, as it is placed straight before Content-Length.
    const auto joinFrom = [this](const QString& source, const QByteArray& extraHeader) {
        QTcpSocket s;
        s.bind(QHostAddress(source), 0);
        s.connectToHost(QHostAddress::LocalHost, server_.port());
        const QByteArray body = R"({"code":"000000000","passcode":"000000","name":"Eve"})";
        QObject::connect(&s, &QTcpSocket::connected, [&]() {
            s.write(
                "POST /api/sessions/join HTTP/1.1\r\nHost: x\r\nContent-Type: "
                "application/json\r\n" +
                extraHeader + "Content-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
        });
        QByteArray in;
        QObject::connect(&s, &QTcpSocket::readyRead, [&]() { in += s.readAll(); });
        // The wait ends at the closing brace of the JSON answer or when the connection is gone,
        // whichever comes first.
        eventually(
            [&]() { return in.endsWith('}') || s.state() == QAbstractSocket::UnconnectedState; });
        // "HTTP/1.1 " is nine characters long, so the three after it are the status: "HTTP/1.1 404
        // ..." gives 404. With no answer the result is 0, which matches none of the expected
        // values.
        return in.mid(9, 3).toInt();
    };
    // Twenty failures are answered as an unknown code and the next one is limited. The address is
    // one that no other test here binds to, so its count starts at zero.
    for (int i = 0; i < 20; ++i)
        QCOMPARE(joinFrom(QStringLiteral("127.0.0.44"), {}), 404);
    QCOMPARE(joinFrom(QStringLiteral("127.0.0.44"), {}), 429);
    QCOMPARE(joinFrom(QStringLiteral("127.0.0.44"), "X-Kelvo-Peer: 127.0.0.45\r\n"), 429);
    // The neighbouring address still gets a plain 404, so the count is kept for each source
    // address and not for all joins together.
    QCOMPARE(joinFrom(QStringLiteral("127.0.0.45"), {}), 404);
}

void TestServerBounds::unapprovedJoinerReachesNotTheHost_data() {
    QTest::addColumn<QString>("type");
    QTest::newRow("answer") << "answer";
    QTest::newRow("ice") << "ice";
    QTest::newRow("end") << "end";
    // This is no frame type: it makes the test end the session with a request instead. Both rows
    // containing "end" share the branches where the joiner leaves.
    QTest::newRow("end over HTTP") << "http end";
}

void TestServerBounds::unapprovedJoinerReachesNotTheHost() {
    QFETCH(QString, type);
    const Json shared = share();
    const QString id = text(shared["session"]["id"]);
    SignallingSide host(server_.baseUrl(), text(shared["ticket"]));
    QVERIFY(host.ready());
    const Json joined = join(shared, text(shared["passcode"]));
    SignallingSide viewer(server_.baseUrl(), text(joined["ticket"]));
    QVERIFY(viewer.ready());
    // The host does learn that somebody asks to join; what must not pass is anything the joiner
    // sends before the decision.
    QVERIFY(eventually([&]() { return host.count("request") == 1; }));
    // The joiner's own ticket is the only proof sent here, without a sign-in. The 200 means that
    // the request was accepted, and the checks below show that it did not end the session for the
    // host.
    if (type == "http end") {
        QCOMPARE(
            call("POST", "/api/sessions/" + id + "/end", Json{{"ticket", joined["ticket"]}}).status,
            200);
    } else {
        // One frame carries both an sdp and a candidate, so the same line serves the answer, ice
        // and end rows.
        viewer.send(Json{{"type", toStd(type)}, {"sdp", "v=0"}, {"candidate", "c"}});
    }
    if (type.contains("end")) {
        // The joiner leaves; the host goes on waiting for another.
        QVERIFY(eventually([&]() { return viewer.closed; }));
        QCOMPARE(viewer.closeCode(), 1000);
    } else {
        // The pong shows that the server has dealt with the viewer's frame. Without this wait the
        // host's check below could run before the frame had even been read.
        QVERIFY(viewer.settled());
    }
    // Anything passed on to the host would arrive ahead of this pong, so the counts of zero below
    // mean that nothing was sent and not that it was still on its way. As settled() also accepts a
    // closed socket, closed is checked separately.
    QVERIFY(host.settled());
    QVERIFY(!host.closed);
    QCOMPARE(host.count("answer") + host.count("ice") + host.count("ended"), 0);
    const HookAnswer state = callServer(base_, "GET", "/__test/signalling?sessionId=" + id);
    QVERIFY(text(state.body["status"]) != "ended");
    QCOMPARE(state.body["hostConnected"], Json(true));

    // Once let in, the same frames reach the host.
    if (type.contains("end")) {
        // The first joiner has gone, so another has to join to be let in. The same code and
        // passcode work again, because an unapproved joiner's leaving does not use up the share.
        const Json again = join(shared, text(shared["passcode"]));
        QVERIFY(getString(again, "ticket"));
        SignallingSide second(server_.baseUrl(), text(again["ticket"]));
        QVERIFY(second.ready());
        // The decision is made over HTTP with Hana's sign-in, not through the host's socket.
        QCOMPARE(
            call("POST", "/api/sessions/" + id + "/decision", Json{{"approve", true}}, hana_.token)
                .status,
            200);
        QVERIFY(eventually([&]() { return second.count("approved") == 1; }));
        second.send(Json{{"type", "end"}});
        // An approved joiner's end does reach the host, as an "ended" frame. The HTTP row uses the
        // socket for this second half as well.
        QVERIFY(eventually([&]() { return host.count("ended") == 1; }));
    } else {
        QCOMPARE(
            call("POST", "/api/sessions/" + id + "/decision", Json{{"approve", true}}, hana_.token)
                .status,
            200);
        // The joiner waits for its approval before sending again, since a frame that overtook the
        // decision would be treated like the first one.
        QVERIFY(eventually([&]() { return viewer.count("approved") == 1; }));
        viewer.send(Json{{"type", toStd(type)}, {"sdp", "v=0"}, {"candidate", "c"}});
        QVERIFY(eventually([&]() { return host.count(type) == 1; }));
    }
}

QTEST_GUILESS_MAIN(TestServerBounds)
#include "tst_server_bounds.moc"
