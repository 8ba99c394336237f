// The test server's devices, presence socket and wake relay, spoken to directly.
#include <QWebSocket>
#include <QtTest>

#include "tests/core/state/workspace_fixture.h"
#include "tests/support/test_server_process.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Sixteen bytes encode to 22 characters without "=" padding, the form registration accepts; a new
// value stands for another computer.
QString newSecret() {
    return toBase64UrlNoPad(secureRandomBytes(16));
}

// One presence connection as a client would open it.
struct PresenceClient {
    // The signal handler set up in open captures this, so the object has to stay where it is while
    // the socket lives.
    QWebSocket socket;
    QStringList received;
    // Optional, and called only for text that parses as JSON; received keeps each text message
    // either way.
    std::function<void(const Json&)> onFrame;

    // Connects the handler before opening, so no early message is missed, then runs the event loop
    // for up to five seconds. False means the connection was not established. The base address is
    // copied because replace changes its string in place.
    bool open(const QString& base) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& t) {
            received.append(t);
            if (onFrame)
                if (auto frame = parseJson(t.toUtf8()))
                    onFrame(*frame);
        });
        socket.open(QUrl(QString(base).replace("http://", "ws://") + "/ws"));
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                               5000);
    }
    void send(const Json& frame) { socket.sendTextMessage(toQString(dumpJson(frame))); }
    // Waits for the disconnect first, since the close code means nothing before it. A socket still
    // open after five seconds gives false, as does one closed with a different code.
    bool closedWith(QWebSocketProtocol::CloseCode code) {
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                               5000) &&
               socket.closeCode() == code;
    }
};

}  // namespace

// The tests share one server and its state, so each creates its own accounts, and a device found
// in a list or a presence lookup belongs to that test alone.
class TestPresenceHub : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void registrationIsIdempotentPerUserAndSecret();
    void registrationRefusesBadSecretsAndViewers_data();
    void registrationRefusesBadSecretsAndViewers();
    void presenceAuthAndPing();
    void refusedAuthentications_data();
    void refusedAuthentications();
    void wakeRelayedToAnOnlineRelay_data();
    void wakeRelayedToAnOnlineRelay();
    void wakeRefusals();

private:
    QString device(const QString& token, const QString& secret, const QString& workspace = {});
    TestServerProcess server_;
    ServerAccounts accounts_;
    QString base_;
};

void TestPresenceHub::initTestCase() {
    // Has to come first: the base address is read from the started server and then given to
    // accounts_, through which the tests create users.
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
    accounts_.base = base_;
}

// Registers a computer and returns its id, or an empty string when the status is not 200. The name
// is "Desk" for each device, which is the relay name wakeRelayedToAnOnlineRelay expects. Tests
// that need the refusal status call the endpoint themselves.
QString TestPresenceHub::device(const QString& token, const QString& secret,
                                const QString& workspace) {
    const auto a = callAs(
        base_, token, "POST", "/api/devices",
        Json{{"name", "Desk"}, {"platform", "linux"}, {"enrollment", toStd(secret)}}, workspace);
    return a.status == 200 ? getString(a.body["device"], "id").value_or(QString()) : QString();
}

// The id depends on the user and the secret together: repeating both returns the first id, while
// changing either one gives another. The workspace does not enter into it.
void TestPresenceHub::registrationIsIdempotentPerUserAndSecret() {
    Json mine;
    const QString email = accounts_.create(
        Json{{"workspaces",
              Json::array({{{"id", "reg-home"}, {"name", "Home"}},
                           {{"id", "reg-team"}, {"name", "Team"}, {"role", "technician"}}})}},
        &mine);
    const QString other = accounts_.create();
    const QString token = accounts_.token(email);
    const QString secret = newSecret();
    const QString first = device(token, secret);
    QVERIFY(!first.isEmpty());
    QCOMPARE(device(token, secret), first);
    QVERIFY(device(token, newSecret()) != first);
    // Another user with the same secret is another computer.
    QVERIFY(device(accounts_.token(other), secret) != first);
    // In another workspace the same computer joins that workspace's list.
    QCOMPARE(device(token, secret, "reg-team"), first);
    const auto listed = callAs(base_, token, "GET", "/api/devices", std::nullopt, "reg-team");
    // The user has registered two secrets by now, but only the first was used in reg-team, so
    // exactly one device is listed there.
    QCOMPARE(listed.body["devices"].size(), size_t(1));
    QCOMPARE(getString(listed.body["devices"][0], "id"), first);
    QCOMPARE(getString(listed.body["devices"][0], "owner"), getString(mine, "id"));
}

// Each row has one thing wrong. The owner rows isolate the secret (400), and the viewer row
// carries a well-formed secret, so its 403 can only come from the role.
void TestPresenceHub::registrationRefusesBadSecretsAndViewers_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<int>("status");
    QTest::newRow("short secret") << "owner"
                                  << "abc" << 400;
    QTest::newRow("padded secret") << "owner"
                                   << "AAAAAAAAAAAAAAAAAAAA==" << 400;
    QTest::newRow("viewer") << "viewer" << newSecret() << 403;
}

void TestPresenceHub::registrationRefusesBadSecretsAndViewers() {
    QFETCH(QString, role);
    QFETCH(QString, secret);
    QFETCH(int, status);
    // The rows run against the same server, so three random bytes, six hex digits, keep their
    // workspace ids apart.
    const QString email = accounts_.create(
        Json{{"workspaces", Json::array({{{"id", toStd("bad-" + toHexLower(secureRandomBytes(3)))},
                                          {"role", toStd(role)}}})}});
    const auto a =
        callAs(base_, accounts_.token(email), "POST", "/api/devices",
               Json{{"name", "Desk"}, {"platform", "linux"}, {"enrollment", toStd(secret)}});
    QCOMPARE(a.status, status);
}

void TestPresenceHub::presenceAuthAndPing() {
    const QString email = accounts_.create();
    const QString token = accounts_.token(email);
    const QString id = device(token, newSecret());
    PresenceClient client;
    QVERIFY(client.open(base_));
    client.send(Json{{"type", "auth"},
                     {"token", toStd(token)},
                     {"deviceId", toStd(id)},
                     {"shareRequests", true}});
    // Authentication is confirmed through the presence lookup, because the client gets no frame
    // for it. A missing field counts as offline here, so it cannot pass by accident.
    QTRY_VERIFY(getBool(accounts_.presence(id), "online").value_or(false));
    client.send(Json{{"type", "ping"}});
    // Compares the whole list, so it also checks that the accepted auth itself produced no
    // message.
    QTRY_COMPARE(client.received, QStringList{R"({"type":"pong"})"});
    const auto listed = callAs(base_, token, "GET", "/api/devices");
    QCOMPARE(getBool(listed.body["devices"][0], "online"), std::optional<bool>(true));
    client.socket.close();
    // The server learns of the close a little later, hence the polling. The default is turned
    // round to true, so a missing field does not pass as offline.
    QTRY_VERIFY(!getBool(accounts_.presence(id), "online").value_or(true));
}

void TestPresenceHub::refusedAuthentications_data() {
    QTest::addColumn<QString>("which");
    QTest::newRow("bad token") << "token";
    QTest::newRow("someone else's device") << "device";
    QTest::newRow("workspace the user is not in") << "workspace";
}

void TestPresenceHub::refusedAuthentications() {
    QFETCH(QString, which);
    const QString email = accounts_.create();
    const QString token = accounts_.token(email);
    QString id = device(token, newSecret());
    // The device is registered under a newly created second account, while the token sent stays
    // that of the first.
    if (which == "device")
        id = device(accounts_.token(accounts_.create()), newSecret());
    // Only the part named by the row is wrong; the other values stay valid, so the refusal can be
    // put down to that part.
    Json auth{{"type", "auth"},
              {"token", toStd(which == "token" ? QStringLiteral("bt-forged") : token)},
              {"deviceId", toStd(id)}};
    if (which == "workspace")
        auth["workspace"] = "somebody-elses";
    PresenceClient client;
    QVERIFY(client.open(base_));
    client.send(auth);
    QVERIFY(client.closedWith(QWebSocketProtocol::CloseCodePolicyViolated));
    // A refused auth must also leave the device offline, including the one that belongs to someone
    // else.
    QVERIFY(!getBool(accounts_.presence(id), "online").value_or(true));
}

void TestPresenceHub::wakeRelayedToAnOnlineRelay_data() {
    QTest::addColumn<QString>("answer");  // what the relay answers: "sent", "failed"
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("packet sent") << "sent" << 200 << true;
    QTest::newRow("packet not sent") << "failed" << 502 << false;
}

// The sleeper connects once to leave its wake details and disconnects; a second device then offers
// itself as relay, and the POST makes the server send it a wake order. The relay's "sent" value
// decides the outcome: true gives 200 with confirmed, false gives 502 with an error.
void TestPresenceHub::wakeRelayedToAnOnlineRelay() {
    QFETCH(QString, answer);
    QFETCH(int, status);
    QFETCH(bool, confirmed);
    const QString email = accounts_.create();
    const QString token = accounts_.token(email);
    const QString sleeper = device(token, newSecret());
    const QString relay = device(token, newSecret());
    {
        // The inner scope ends the connection by destroying the socket. The MAC address is sent
        // only here, so the later order shows that the server keeps it after the device has gone.
        PresenceClient wakeable;
        QVERIFY(wakeable.open(base_));
        wakeable.send(
            Json{{"type", "auth"},
                 {"token", toStd(token)},
                 {"deviceId", toStd(sleeper)},
                 {"wake", {{"mac", "0A:0B:0C:0D:0E:0F"}, {"relay", false}, {"receipt", false}}}});
        QTRY_VERIFY(getBool(accounts_.presence(sleeper), "online").value_or(false));
    }
    // Waking must not start before the server has noticed the disconnect, since a device that is
    // still online is refused, as wakeRefusals checks.
    QTRY_VERIFY(!getBool(accounts_.presence(sleeper), "online").value_or(true));
    PresenceClient relaying;
    QVERIFY(relaying.open(base_));
    Json order;
    // Runs while the POST below is still pending, so it depends on the event loop being served
    // during callAs. The request value is returned unchanged to tie the result to its order.
    relaying.onFrame = [&](const Json& frame) {
        if (getString(frame, "type") != QLatin1String("wake"))
            return;
        order = frame;
        relaying.send(Json{
            {"type", "wake.result"}, {"request", frame["request"]}, {"sent", answer == "sent"}});
    };
    relaying.send(Json{{"type", "auth"},
                       {"token", toStd(token)},
                       {"deviceId", toStd(relay)},
                       {"wake", nullptr},
                       {"wakeRelay", true}});
    // Without this wait the POST could overtake the auth message and find no relay online.
    QTRY_VERIFY(getBool(accounts_.presence(relay), "relay").value_or(false));
    const auto woken =
        callAs(base_, token, "POST", "/api/devices/" + sleeper + "/wake", Json::object());
    QCOMPARE(woken.status, status);
    // The sleeper sent this address in upper case; the order carries it in lower case.
    QCOMPARE(getString(order, "mac"), QStringLiteral("0a:0b:0c:0d:0e:0f"));
    QVERIFY(getString(order, "request"));
    if (confirmed) {
        QCOMPARE(getBool(woken.body, "confirmed"), std::optional<bool>(true));
        QCOMPARE(getString(woken.body, "relay"), QStringLiteral("Desk"));
    } else {
        QCOMPARE(getString(woken.body, "error"),
                 QStringLiteral("A connected device could not send the wake packet."));
    }
}

// Takes one device through three states, and the order matters: the first refusal needs a device
// that has never sent wake details, and once it has connected with them the server remembers them.
// The same POST is then refused because the device is online, and finally because no other device
// is there to relay.
void TestPresenceHub::wakeRefusals() {
    const QString email = accounts_.create();
    const QString token = accounts_.token(email);
    const QString plain = device(token, newSecret());
    auto wake = [&](const QString& id) {
        return callAs(base_, token, "POST", "/api/devices/" + id + "/wake", Json::object());
    };
    QCOMPARE(getString(wake(plain).body, "error"),
             QStringLiteral("This device is not set up to be woken."));
    // An unknown id is told apart by its status, not by an error text.
    QCOMPARE(wake("d-unknown").status, 404);
    {
        PresenceClient wakeable;
        QVERIFY(wakeable.open(base_));
        wakeable.send(
            Json{{"type", "auth"},
                 {"token", toStd(token)},
                 {"deviceId", toStd(plain)},
                 {"wake", {{"mac", "0a:0b:0c:0d:0e:01"}, {"relay", false}, {"receipt", false}}}});
        QTRY_VERIFY(getBool(accounts_.presence(plain), "online").value_or(false));
        QCOMPARE(getString(wake(plain).body, "error"),
                 QStringLiteral("This device is already online."));
    }
    // Until the disconnect is noticed, the answer would still be that the device is online.
    QTRY_VERIFY(!getBool(accounts_.presence(plain), "online").value_or(true));
    QCOMPARE(getString(wake(plain).body, "error"),
             QStringLiteral("No device on its network is online to wake it."));
}

// The sockets and the QTRY checks need a running event loop but no display, so a core application
// is enough. The moc include follows because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestPresenceHub)
#include "tst_presence_hub.moc"
