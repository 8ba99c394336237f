/*
 * Runs UnattendedAgent against a test server process, with a fake clock, preferences in memory and
 * a scripted host session. AgentBed holds these parts: start() signs up an owner and registers the
 * host key, a test queues requests through the server's test routes, and enable() or poll() makes
 * the agent fetch and handle them. Results are read from three places: the request status on the
 * server, the server's list of agent calls, and the steps each session logged. start() has to come
 * before the agent is made, because the agent is built from the address and device that it
 * obtains. Some tests skip the agent and send hand-made proofs, or decode stored settings without
 * a server.
 */
#include <openssl/evp.h>
#include <QtTest>

#include "app/core/state/preferences.h"
#include "app/host/host_payload.h"
#include "app/host/unattended_agent.h"
#include "tests/host/host_fixture.h"
#include "toolkit/errors.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// What a stand-in host session was asked to do.
struct SessionLog {
    QStringList steps;
    Json grant;
    QString source;
    int fps = 0;
    // The check passed to share(), kept so that a test can ask it again later, after the settings
    // have changed.
    std::function<bool()> allowCapture;
};

// The host session the agent drives, standing in for the engine's (which needs a viewer on the
// other end); it records each step and fails where the test says.
class ScriptedHostSession final : public app::UnattendedHostSession {
public:
    explicit ScriptedHostSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}
    // The step is logged before the failure is thrown, so a failed attach still shows up as the
    // first step.
    QCoro::Task<> attachUnattended(Json grant) override {
        log_->steps << QStringLiteral("attach");
        log_->grant = grant;
        if (failAttach)
            throw ApiException(
                QStringLiteral("Connection lost while setting up the remote session."), 0);
        co_return;
    }
    QCoro::Task<> share(QString source, int fps, std::function<bool()> allow) override {
        log_->steps << QStringLiteral("share");
        log_->source = source;
        log_->fps = fps;
        log_->allowCapture = allow;
        // The check is asked once as sharing begins, and a false answer refuses the share. An
        // empty function counts as permission.
        if (allow && !allow())
            throw Refusal(QStringLiteral("Display permission or layout changed."));
        co_return;
    }
    QCoro::Task<> setControl(bool on) override {
        log_->steps << (on ? QStringLiteral("control on") : QStringLiteral("control off"));
        co_return;
    }
    QCoro::Task<> end() override {
        log_->steps << QStringLiteral("end");
        terminal_ = true;
        co_return;
    }
    void dispose() override {
        log_->steps << QStringLiteral("dispose");
        Observable::dispose();
    }
    bool connected() const override { return connected_; }
    bool terminal() const override { return terminal_; }
    bool everConnected() const override { return everConnected_; }

    // Both flags are set before observers hear of it. A second call repeats the notification with
    // nothing changed, which the control test relies on.
    void connectViewer() {
        connected_ = everConnected_ = true;
        notify();
    }

    bool failAttach = false;

private:
    // Shared with the bed, so the steps stay readable after the agent has disposed of the session
    // and destroyed it.
    std::shared_ptr<SessionLog> log_;
    bool connected_ = false;
    bool terminal_ = false;
    bool everConnected_ = false;
};

// One computer with anytime access on, its key registered as a settings save registers it, and
// an agent on a fake clock.
struct AgentBed {
    TestServerProcess server;
    QString base;
    HostPerson owner;
    std::unique_ptr<KeyedHost> host;
    // The agent gets plain pointers to the clock and the preferences. They are declared before it,
    // so they are destroyed after it.
    FakeClock clock;
    app::MemoryPreferences prefs;
    std::unique_ptr<app::UnattendedAgent> agent;
    std::vector<std::shared_ptr<SessionLog>> logs;
    // Pointers that own nothing and turn null when a session is destroyed; the owner is the agent
    // or, after the handover, the list below.
    std::vector<QPointer<ScriptedHostSession>> made;
    // Takes ownership of the sessions the agent passes on, which keeps them alive for the rest of
    // the test. It stays empty when a request fails before the handover.
    std::vector<std::unique_ptr<app::UnattendedHostSession>> handed;
    QList<app::HostDisplay> screens{{QStringLiteral("1"), QStringLiteral("Screen 1")}};
    // Asked through a lambda each time, so a test may replace it even after the agent has been
    // made.
    std::function<bool()> busy = []() { return false; };
    bool failAttach = false;

    // Returns false at the first step that fails, so tests wrap it in QVERIFY. The control
    // argument becomes part of the policy stored on the server, not a setting of the agent.
    bool start(bool control = true) {
        if (!server.start())
            return false;
        base = server.baseUrl().toString();
        owner = signUpPerson(base, QStringLiteral("Hana"));
        host = std::make_unique<KeyedHost>();
        const Json key = host->publicKey(owner.deviceId);
        if (!key.is_object())
            return false;
        const HookAnswer put = callWithToken(
            base, owner.token, "PUT", "/api/unattended/" + owner.deviceId,
            Json{{"enabled", true}, {"control", control}, {"reboot", false}, {"publicKey", key}});
        return put.status == 200;
    }

    // Needs start() to have succeeded, since the device ID and the server address are handed over
    // here and stay fixed for this agent.
    void makeAgent() {
        app::UnattendedAgent::Dependencies deps;
        deps.clock = &clock;
        deps.preferences = &prefs;
        deps.makeSession = [this](bool, bool) {
            auto log = std::make_shared<SessionLog>();
            logs.push_back(log);
            auto s = std::make_unique<ScriptedHostSession>(log);
            // Copied when the session is made, so failAttach has to be set before the poll that
            // creates it.
            s->failAttach = failAttach;
            // The plain pointer is noted before ownership moves to the agent with the return.
            made.push_back(s.get());
            return s;
        };
        deps.listScreens = [this]() -> QCoro::Task<QList<app::HostDisplay>> { co_return screens; };
        agent = std::make_unique<app::UnattendedAgent>(
            owner.deviceId, [this]() { return busy(); },
            [this](std::unique_ptr<app::UnattendedHostSession> s) {
                handed.push_back(std::move(s));
            },
            base, deps);
    }

    // Turns anytime access on and waits for configure() to finish. That includes one poll, so a
    // request queued beforehand has already been handled when this returns. A second call reuses
    // the same agent and counts as another save.
    void enable(std::optional<QHash<QString, QString>> approved = std::nullopt,
                std::optional<QString> display = std::nullopt) {
        if (!agent)
            makeAgent();
        Future<void> f = startTask(agent->configure(true, display, approved, true, false));
        waitUntilReady(f, 20000);
    }

    // Runs one poll to its end.
    void poll() {
        Future<void> f = startTask(agent->poll());
        QVERIFY(waitUntilReady(f, 20000));
    }

    // Puts a request on the server as if a viewer had asked. Without an ID the server chooses one;
    // the result is the ID to pass to status(), or an empty string if the answer holds none.
    QString queue(const QString& kind, const QString& id = {}) {
        Json body{{"deviceId", toStd(owner.deviceId)}, {"kind", toStd(kind)}};
        if (!id.isEmpty())
            body["id"] = toStd(id);
        return getString(callServer(base, "POST", "/__test/unattended/request", body).body,
                         "requestId")
            .value_or(QString());
    }
    Json state() {
        return callServer(base, "GET", "/__test/unattended/state?deviceId=" + owner.deviceId).body;
    }
    QString status(const QString& requestId) {
        // The state is held in a variable of the condition because list points into it and must
        // not outlive it.
        if (const Json st = state(); const Json* list = getArray(st, "requests"))
            for (const Json& q : *list)
                if (getString(q, "id") == requestId)
                    return getString(q, "status").value_or(QString());
        return QStringLiteral("gone");
    }
    // The calls the server has recorded from the agent, refused ones included, since each entry
    // has its own ok flag. Tests also use the size to count polls.
    QList<Json> agentCalls() {
        QList<Json> out;
        if (const Json st = state(); const Json* list = getArray(st, "agentCalls"))
            for (const Json& c : *list)
                out.append(c);
        return out;
    }
    QString lastError() const { return agent->lastError().value_or(QString()); }
    // Asks the native host for the identity of a display, which is what an approval has to hold
    // for the agent to accept that screen.
    QString identity(const QString& source) {
        return host
            ->call(QStringLiteral("displayIdentity"),
                   QVariantMap{{QStringLiteral("sourceId"), source}})
            .toString();
    }
};

// Signs with a new P-256 key on each call, giving a well-formed signature that no registered key
// can match. The result is DER, or empty if any step fails.
QByteArray signWithFreshKey(const QByteArray& message) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t length = 0;
    QByteArray der;
    // The call with a null buffer only reports the largest size the signature may take.
    if (key && md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) > 0 &&
        EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       size_t(message.size())) > 0) {
        // A DER signature for P-256 takes at most 72 bytes but is often 70 or 71, so the buffer
        // starts at the upper size and is cut to the length the second call reports. Leftover
        // bytes would make it malformed.
        der.resize(qsizetype(length));
        if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           size_t(message.size())) > 0)
            der.resize(qsizetype(length));
        else
            der.clear();
    }
    // Both free functions accept null, so this also covers the case where creating the key or the
    // context failed.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace

class TestUnattendedAgent : public QObject {
    Q_OBJECT
private slots:
    // A slot ending in _data fills the table for the test of the same name. There is no shared
    // init() here: a test that needs a server makes its own AgentBed, so queued requests and call
    // counts start from nothing.
    void canonicalPayloadVectors_data();
    void canonicalPayloadVectors();
    void forgedOrReplayedProofsAreRefused();
    void withoutScreenPermissionNothingReachesTheServer();
    void emptyListClearsTheError();
    void onlyTheFirstQueuedRequestIsHandled();
    void busyHostLeavesRequestsQueued();
    void screenProblemsAreFoundBeforeASessionExists_data();
    void screenProblemsAreFoundBeforeASessionExists();
    void rebootIsRefused();
    void busyAfterTheAcceptRefusesAndEnds();
    void failedAttachIsRefused();
    void controlIsArmedOnceTheViewerConnects();
    void sessionWithoutViewerEndsAfterTheWindow();
    void previewIsSharedSlowlyWithoutTheWindow();
    void savingApprovedScreensMakesEarlierPolicyStale();
    void settingsDecoding_data();
    void settingsDecoding();
    void pollsEveryTenSecondsWithoutOverlap();
};

void TestUnattendedAgent::canonicalPayloadVectors_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("canonical");
    // The rows fix the form that gets hashed: object keys sorted at each level, array order kept,
    // and no spaces. Host and service must agree on it byte for byte, or the hashes differ.
    QTest::newRow("empty") << QByteArray("{}") << QByteArray("{}");
    QTest::newRow("accept") << QByteArray(R"({"requestId":"R1"})")
                            << QByteArray(R"({"requestId":"R1"})");
    QTest::newRow("preview before requestId") << QByteArray(R"({"requestId":"R1","preview":true})")
                                              << QByteArray(R"({"preview":true,"requestId":"R1"})");
    // Keys are sorted inside the array element too, but 3 stays ahead of the object, and the null
    // and false values are kept.
    QTest::newRow("nesting") << QByteArray(R"({"b":[3,{"z":null,"a":false}],"a":{"y":1,"x":-2}})")
                             << QByteArray(R"({"a":{"x":-2,"y":1},"b":[3,{"a":false,"z":null}]})");
    // Only what JSON requires stays escaped: the quote, backslash, newline and U+0001. The slash
    // is left alone, and the escaped U+00E9 comes out as its two UTF-8 bytes.
    QTest::newRow("escapes") << QByteArray("{\"t\":\"q\\\" b\\\\ n\\n c\\u0001 / \\u00e9\"}")
                             << QByteArray("{\"t\":\"q\\\" b\\\\ n\\n c\\u0001 / \xc3\xa9\"}");
    // U+FF61 sorts after U+1D11E as UTF-16 (0xD834 < 0xFF61) but before it as code points.
    QTest::newRow("UTF-16 key order")
        << QByteArray("{\"\xef\xbd\xa1\":1,\"\xf0\x9d\x84\x9e\":2,\"a\":3}")
        << QByteArray("{\"a\":3,\"\xf0\x9d\x84\x9e\":2,\"\xef\xbd\xa1\":1}");
}

void TestUnattendedAgent::canonicalPayloadVectors() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, canonical);
    const Json value = *parseJson(payload);
    QCOMPARE(QByteArray::fromStdString(app::canonicalHostPayload(value)), canonical);
    // The hash is the lower-case hex form of SHA-256 over the canonical bytes, computed here
    // independently from the expected text.
    QCOMPARE(app::hostPayloadHash(value),
             QString::fromLatin1(
                 QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex()));

    // The service hashes the payload its own way and accepts the signed call.
    AgentBed bed;
    QVERIFY(bed.start());
    bed.makeAgent();
    // proof() performs the whole exchange with the server, and the check below expects exactly one
    // recorded agent call from it.
    Future<Json> f = startTask(bed.agent->proof(QStringLiteral("result"), value));
    QVERIFY(waitUntilReady(f, 20000));
    const QList<Json> calls = bed.agentCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(getBool(calls.front(), "ok"), std::optional<bool>(true));
}

// Builds the proof by hand instead of through the agent, so that each case can spoil one part and
// leave the others valid.
void TestUnattendedAgent::forgedOrReplayedProofsAreRefused() {
    AgentBed bed;
    QVERIFY(bed.start());
    const Json payload = Json::object();
    // Asks for a challenge tied to one device, one purpose and one payload hash. The answer has
    // the message to sign and the ID to send back.
    auto challenge = [&](const QString& device, const QString& hash) {
        return callServer(bed.base, "POST", "/api/unattended/challenge",
                          Json{{"deviceId", toStd(device)},
                               {"purpose", "poll"},
                               {"payloadHash", toStd(hash)}})
            .body;
    };
    auto sign = [&](const QString& device, const QString& message) {
        return bed.host
            ->call(QStringLiteral("host.sign"), QVariantMap{{QStringLiteral("deviceId"), device},
                                                            {QStringLiteral("message"), message}})
            .toString();
    };
    // Sends the parts as given, even when they do not belong together; the payload in particular
    // need not be the one that was hashed.
    auto agentCall = [&](const QString& device, const Json& c, const Json& sent,
                         const QString& sig) {
        return callServer(
            bed.base, "POST", "/api/unattended/agent?preview=1",
            Json{{"deviceId", toStd(device)},
                 {"purpose", "poll"},
                 {"payload", sent},
                 {"challengeId", getString(c, "challengeId").value_or(QString()).toStdString()},
                 {"signature", toStd(sig)}});
    };

    // A proper call goes through once; the same challenge again is refused.
    const Json good = challenge(bed.owner.deviceId, app::hostPayloadHash(payload));
    // The device ID is part of the signed text, so a signature made for one device cannot pass as
    // one for another.
    const QString message = getString(good, "message").value_or(QString());
    QVERIFY(message.startsWith(QStringLiteral("kelvo-host-proof/1\n") + bed.owner.deviceId + "\n"));
    const QString sig = sign(bed.owner.deviceId, message);
    QVERIFY(!sig.isEmpty());
    QCOMPARE(agentCall(bed.owner.deviceId, good, payload, sig).status, 200);
    const HookAnswer replay = agentCall(bed.owner.deviceId, good, payload, sig);
    QCOMPARE(replay.status, 401);
    QCOMPARE(getString(replay.body, "code"),
             std::optional<QString>(QStringLiteral("host_proof_refused")));

    // A payload other than the one hashed.
    const Json other = challenge(bed.owner.deviceId, app::hostPayloadHash(payload));
    // The signature is correct for its message, but the challenge was bound to the hash of {}
    // while {"requestId":"R9"} is sent, so only the payload mismatch can cause the refusal.
    const Json changed{{"requestId", "R9"}};
    QCOMPARE(agentCall(bed.owner.deviceId, other, changed,
                       sign(bed.owner.deviceId, getString(other, "message").value_or(QString())))
                 .status,
             401);

    // A signature by a key that is not the device's.
    const Json third = challenge(bed.owner.deviceId, app::hostPayloadHash(payload));
    const QByteArray forged =
        signWithFreshKey(getString(third, "message").value_or(QString()).toUtf8());
    QVERIFY(!forged.isEmpty());
    QCOMPARE(agentCall(bed.owner.deviceId, third, payload, toBase64UrlNoPad(forged)).status, 401);

    // Another device whose record holds this key: its challenge cannot be signed by this
    // device's key, and this device's signature does not count for it.
    const HostPerson second = signUpPerson(bed.base, QStringLiteral("Omar"));
    callWithToken(bed.base, second.token, "PUT", "/api/unattended/" + second.deviceId,
                  Json{{"enabled", true},
                       {"control", false},
                       {"reboot", false},
                       {"publicKey", bed.host->publicKey(second.deviceId)}});
    const Json fourth = challenge(second.deviceId, app::hostPayloadHash(payload));
    // The signature reused here was made over the owner's first message, which names the owner's
    // device and belongs to another challenge.
    QCOMPARE(agentCall(second.deviceId, fourth, payload, sig).status, 401);

    // A host whose anytime access was turned off.
    callWithToken(bed.base, bed.owner.token, "PUT", "/api/unattended/" + bed.owner.deviceId,
                  Json{{"enabled", false}, {"control", false}, {"reboot", false}});
    // The host still signs with its registered key, so the only difference from the accepted call
    // is that the record on the server is now off.
    const Json fifth = challenge(bed.owner.deviceId, app::hostPayloadHash(payload));
    QCOMPARE(agentCall(bed.owner.deviceId, fifth, payload,
                       sign(bed.owner.deviceId, getString(fifth, "message").value_or(QString())))
                 .status,
             401);

    // And the agent shows the refusal as its last error.
    bed.makeAgent();
    // This turns access on only in the local agent. The server record stays off, so the poll
    // inside is refused.
    bed.enable();
    QCOMPARE(bed.lastError(), QStringLiteral("The host proof was refused."));
}

void TestUnattendedAgent::withoutScreenPermissionNothingReachesTheServer() {
    AgentBed bed;
    QVERIFY(bed.start());
    bed.host->permissions->screen = false;
    // A request is waiting, so an agent that skipped the permission check would have work to do
    // and would leave a trace on the server.
    bed.queue(QStringLiteral("connect"));
    bed.enable();
    QCOMPARE(bed.lastError(), QStringLiteral("Restore Screen Recording permission on this host."));
    // Checks the timed poll as well as the one from enable(): it stops at the same check and sends
    // nothing.
    bed.clock.advance(app::UnattendedAgent::kPollIntervalMs);
    QVERIFY(until([&]() { return !bed.agent->polling(); }));
    QCOMPARE(bed.lastError(), QStringLiteral("Restore Screen Recording permission on this host."));
    QVERIFY(bed.agentCalls().isEmpty());
    QVERIFY(bed.logs.empty());
}

void TestUnattendedAgent::emptyListClearsTheError() {
    AgentBed bed;
    QVERIFY(bed.start());
    bed.host->permissions->screen = false;
    bed.enable();
    QVERIFY(!bed.lastError().isEmpty());
    bed.host->permissions->screen = true;
    bed.poll();
    QCOMPARE(bed.agent->lastError(), std::optional<QString>());
    // Just one call, because the poll inside enable() stopped at the permission check before
    // reaching the server.
    QCOMPARE(bed.agentCalls().size(), 1);
    QVERIFY(bed.logs.empty());
}

void TestUnattendedAgent::onlyTheFirstQueuedRequestIsHandled() {
    AgentBed bed;
    QVERIFY(bed.start());
    // Fixed IDs make the two requests easy to tell apart, and the order of the two calls is the
    // order in the queue.
    const QString first = bed.queue(QStringLiteral("connect"), QStringLiteral("ur-a"));
    const QString second = bed.queue(QStringLiteral("connect"), QStringLiteral("ur-b"));
    bed.enable();
    QCOMPARE(bed.status(first), QStringLiteral("accepted"));
    // One poll takes one request; the second is left untouched for a later poll.
    QCOMPARE(bed.status(second), QStringLiteral("pending"));
    QCOMPARE(bed.logs.size(), size_t(1));
    QCOMPARE(bed.logs[0]->steps, QStringList({"attach", "share"}));
    // No display was chosen, so the only listed screen is used. A connect request is shared at 60
    // frames per second, a preview at 10.
    QCOMPARE(bed.logs[0]->source, QStringLiteral("1"));
    QCOMPARE(bed.logs[0]->fps, 60);
    QVERIFY(getString(bed.logs[0]->grant, "hostTicket").has_value());
    QCOMPARE(bed.handed.size(), size_t(1));
}

void TestUnattendedAgent::busyHostLeavesRequestsQueued() {
    AgentBed bed;
    QVERIFY(bed.start());
    const QString id = bed.queue(QStringLiteral("connect"));
    bed.busy = []() { return true; };
    bed.enable();
    QCOMPARE(bed.status(id), QStringLiteral("pending"));
    QVERIFY(bed.logs.empty());
    // Being busy before a request is taken is not an error: the request stays pending and nothing
    // is reported.
    QCOMPARE(bed.agent->lastError(), std::optional<QString>());
}

void TestUnattendedAgent::screenProblemsAreFoundBeforeASessionExists_data() {
    QTest::addColumn<bool>("approvedWrongIdentity");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("error");
    // Screen 9 is approved and chosen but is not in the bed's list, which only has screen 1.
    QTest::newRow("approved screen gone")
        << false << "9"
        << "The approved display is unavailable. Choose it again on this host.";
    // Screen 1 is listed, but the approval holds a different identity, so a matching ID alone is
    // not enough.
    QTest::newRow("identity changed")
        << true << "1"
        << "The approved screen changed. Choose it again on this host.";
}

void TestUnattendedAgent::screenProblemsAreFoundBeforeASessionExists() {
    QFETCH(bool, approvedWrongIdentity);
    QFETCH(QString, display);
    QFETCH(QString, error);
    AgentBed bed;
    QVERIFY(bed.start());
    const QString id = bed.queue(QStringLiteral("connect"));
    // Approves only the chosen display, with either its current identity or a text that cannot
    // match it.
    QHash<QString, QString> approved{{display, approvedWrongIdentity
                                                   ? QStringLiteral("another screen")
                                                   : bed.identity(display)}};
    bed.enable(approved, display);
    QCOMPARE(bed.lastError(), error);
    QVERIFY(bed.logs.empty());
    QCOMPARE(bed.status(id), QStringLiteral("pending"));
    // Failing again and again, the request is refused so the viewer hears of it.
    bed.poll();
    // The poll inside enable() was the first failure and this is the second, with the request
    // still pending. The third one refuses it.
    QCOMPARE(bed.status(id), QStringLiteral("pending"));
    bed.poll();
    QCOMPARE(bed.status(id), QStringLiteral("refused"));
    QVERIFY(bed.logs.empty());
}

void TestUnattendedAgent::rebootIsRefused() {
    AgentBed bed;
    QVERIFY(bed.start());
    const QString id = bed.queue(QStringLiteral("reboot"));
    bed.enable();
    QCOMPARE(bed.status(id), QStringLiteral("refused"));
    // A reboot request is answered without creating a session, so no steps are logged.
    QVERIFY(bed.logs.empty());
}

void TestUnattendedAgent::busyAfterTheAcceptRefusesAndEnds() {
    AgentBed bed;
    QVERIFY(bed.start());
    const QString id = bed.queue(QStringLiteral("connect"));
    int asked = 0;
    // Answers false the first time and true from then on, so the request gets past the first check
    // and the host turns busy before the session is used.
    bed.busy = [&asked]() { return ++asked > 1; };
    bed.enable();
    QCOMPARE(bed.lastError(), QStringLiteral("The host is busy."));
    QCOMPARE(bed.status(id), QStringLiteral("refused"));
    QCOMPARE(bed.logs.size(), size_t(1));
    // The session was made but never attached or shared. It still has to be ended and disposed of,
    // in that order, and must not be handed over.
    QCOMPARE(bed.logs[0]->steps, QStringList({"end", "dispose"}));
    QVERIFY(bed.handed.empty());
}

void TestUnattendedAgent::failedAttachIsRefused() {
    AgentBed bed;
    QVERIFY(bed.start());
    bed.failAttach = true;
    const QString id = bed.queue(QStringLiteral("connect"));
    bed.enable();
    QCOMPARE(bed.lastError(),
             QStringLiteral("Connection lost while setting up the remote session."));
    QCOMPARE(bed.status(id), QStringLiteral("refused"));
    // The same clean-up follows a failed attach, and share() is not reached. The error text is the
    // one the session threw.
    QCOMPARE(bed.logs[0]->steps, QStringList({"attach", "end", "dispose"}));
}

void TestUnattendedAgent::controlIsArmedOnceTheViewerConnects() {
    AgentBed bed;
    QVERIFY(bed.start(true));
    bed.queue(QStringLiteral("connect"));
    bed.enable();
    QCOMPARE(getBool(bed.logs[0]->grant, "control"), std::optional<bool>(true));
    // The grant allows control, but it is not switched on while no viewer is connected.
    QCOMPARE(bed.logs[0]->steps, QStringList({"attach", "share"}));
    QPointer<ScriptedHostSession> s = bed.made[0];
    s->connectViewer();
    // The second notification finds the viewer still connected and must not switch control on
    // again, hence the single step below.
    s->connectViewer();
    drainEvents();
    QCOMPARE(bed.logs[0]->steps, QStringList({"attach", "share", "control on"}));
}

void TestUnattendedAgent::sessionWithoutViewerEndsAfterTheWindow() {
    AgentBed bed;
    QVERIFY(bed.start());
    bed.queue(QStringLiteral("connect"));
    bed.enable();
    QCOMPARE(bed.handed.size(), size_t(1));
    // Stops one millisecond short of the window first, so the test pins the limit itself and not
    // merely that the session ends at some point.
    bed.clock.advance(app::UnattendedAgent::kDefaultViewerWindowMs - 1);
    QVERIFY(!bed.logs[0]->steps.contains(QStringLiteral("end")));
    bed.clock.advance(1);
    QVERIFY(bed.logs[0]->steps.contains(QStringLiteral("end")));
}

void TestUnattendedAgent::previewIsSharedSlowlyWithoutTheWindow() {
    AgentBed bed;
    QVERIFY(bed.start());
    const QString id = bed.queue(QStringLiteral("preview"));
    bed.enable();
    QCOMPARE(bed.status(id), QStringLiteral("accepted"));
    QCOMPARE(bed.logs[0]->fps, 10);
    QCOMPARE(getBool(bed.logs[0]->grant, "preview"), std::optional<bool>(true));
    // Control is false here although start() registered the host with control allowed, so a
    // preview does not inherit that permission.
    QCOMPARE(getBool(bed.logs[0]->grant, "control"), std::optional<bool>(false));
    // The accept payload named the preview, and the service verified it.
    bool sawPreviewAccept = false;
    for (const Json& c : bed.agentCalls())
        if (getString(c, "purpose") == QStringLiteral("accept") && getBool(c, "ok") == true)
            sawPreviewAccept = c["payload"].value("preview", false);
    QVERIFY(sawPreviewAccept);
    // Goes a full second past the window that ends a connect session with no viewer; a preview is
    // not subject to it.
    bed.clock.advance(app::UnattendedAgent::kDefaultViewerWindowMs + 1000);
    QVERIFY(!bed.logs[0]->steps.contains(QStringLiteral("end")));
}

void TestUnattendedAgent::savingApprovedScreensMakesEarlierPolicyStale() {
    AgentBed bed;
    QVERIFY(bed.start());
    bed.queue(QStringLiteral("connect"));
    const QHash<QString, QString> approved{{QStringLiteral("1"), QString()}};
    bed.makeAgent();
    const QString identity = bed.identity(QStringLiteral("1"));
    const QHash<QString, QString> real{{QStringLiteral("1"), identity}};
    bed.enable(real, QStringLiteral("1"));
    QCOMPARE(bed.handed.size(), size_t(1));
    QVERIFY(bed.logs[0]->allowCapture);
    // True while the saved approval is still the one this session was started under.
    QVERIFY(bed.logs[0]->allowCapture());
    // The same content saved again is a new approval: the running session's check fails.
    bed.enable(real, QStringLiteral("1"));
    // The session was given its check under the first save, so it may not go on capturing under
    // the second, even though the screen and its identity are equal.
    QVERIFY(!bed.logs[0]->allowCapture());
    Q_UNUSED(approved);
}

void TestUnattendedAgent::settingsDecoding_data() {
    // Settings come in two forms: one JSON record under .settings, or the older separate keys.
    // Each row stores one form and lists what the agent must read from it.
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("lockOnEnd");
    QTest::addColumn<bool>("clipboard");
    QTest::addColumn<QString>("display");
    QTest::addColumn<int>("approvedCount");  // -1: none (any screen)
    // A missing lockOnEnd counts as true, the more careful choice. The next row shows that a
    // stored false is respected.
    QTest::newRow("record without lockOnEnd")
        << QVariantMap{{".settings",
                        R"({"enabled":true,"display":"1","approved":{"1":"id"},"clipboard":true})"}}
        << true << true << true << "1" << 1;
    QTest::newRow("record with null approved")
        << QVariantMap{{".settings",
                        R"({"enabled":true,"display":null,"approved":null,"lockOnEnd":false,"clipboard":false})"}}
        << true << false << false << "" << -1;
    // The older .enabled key says true, but a damaged record must not fall back to it, so access
    // stays off.
    QTest::newRow("unreadable record counts as off")
        << QVariantMap{{".settings", "{not json"}, {".enabled", true}} << false << true << false
        << "" << -1;
    // A missing list in the older form gives an empty approval (0) and not the unrestricted one
    // (-1), so no screen counts as approved until the user chooses.
    QTest::newRow("older keys without approved list")
        << QVariantMap{{".enabled", true}, {".display", "1"}} << true << true << false << "1" << 0;
    // The older list alternates screen ID and identity. Here 1 goes with a and 2 with b, while 3
    // has no partner and is dropped, which leaves two.
    QTest::newRow("older keys with pairs and an odd tail")
        << QVariantMap{{".enabled", true},
                       {".display", "1"},
                       {".clipboard", true},
                       {".approvedDisplays", QStringList{"1", "a", "2", "b", "3"}}}
        << true << true << true << "1" << 2;
    // With access off the stored display is not read, so it comes back empty and the other values
    // are the defaults.
    QTest::newRow("older keys off ignore the rest")
        << QVariantMap{{".enabled", false}, {".display", "1"}} << false << true << false << ""
        << -1;
}

void TestUnattendedAgent::settingsDecoding() {
    QFETCH(QVariantMap, stored);
    QFETCH(bool, enabled);
    QFETCH(bool, lockOnEnd);
    QFETCH(bool, clipboard);
    QFETCH(QString, display);
    QFETCH(int, approvedCount);
    FakeClock clock;
    app::MemoryPreferences prefs;
    const QString device = QStringLiteral("0b7c1e9e-5a52-4a8e-9f2f-6d1f0f1e2a3b");
    // Keys contain both the server address and the device ID, so settings for one server or device
    // are not picked up for another.
    const QString prefix = QStringLiteral("unattended.http://127.0.0.1:1.") + device;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        prefs.setValue(prefix + it.key(), it.value());
    app::UnattendedAgent::Dependencies deps;
    deps.clock = &clock;
    deps.preferences = &prefs;
    app::UnattendedAgent agent(
        device, []() { return true; }, [](auto) {}, QStringLiteral("http://127.0.0.1:1"), deps);
    QCOMPARE(agent.key(), prefix);
    // No native host: the poll stops at the permission check without reaching the server.
    Future<void> f = startTask(agent.initialize());
    QVERIFY(waitUntilReady(f));
    QCOMPARE(agent.enabled(), enabled);
    QCOMPARE(agent.lockOnEnd(), lockOnEnd);
    QCOMPARE(agent.clipboard(), clipboard);
    QCOMPARE(agent.display().value_or(QString()), display);
    // Maps a missing list to -1 so that it stays distinct from an empty one, which gives 0.
    QCOMPARE(agent.approved() ? int(agent.approved()->size()) : -1, approvedCount);
}

void TestUnattendedAgent::pollsEveryTenSecondsWithoutOverlap() {
    AgentBed bed;
    QVERIFY(bed.start());
    bed.makeAgent();
    Future<void> configured =
        startTask(bed.agent->configure(true, std::nullopt, std::nullopt, true, false));
    QVERIFY(waitUntilReady(configured, 20000));
    Future<void> init = startTask(bed.agent->initialize());
    QVERIFY(waitUntilReady(init, 20000));
    const int afterStart = bed.agentCalls().size();
    // One call comes from the poll inside configure() and one from initialize().
    QCOMPARE(afterStart, 2);
    // A poll started while one runs does nothing.
    Future<void> a = startTask(bed.agent->poll());
    Future<void> b = startTask(bed.agent->poll());
    // The second future is ready at once, without waiting, because poll() returns immediately
    // while the first is still talking to the server.
    QVERIFY(b.isReady());
    QVERIFY(waitUntilReady(a, 20000));
    QCOMPARE(bed.agentCalls().size(), afterStart + 1);
    // The polls so far took no time on the fake clock, so a full interval has to pass from here:
    // nothing one millisecond before it, one more call when it is reached.
    bed.clock.advance(app::UnattendedAgent::kPollIntervalMs - 1);
    drainEvents();
    QCOMPARE(bed.agentCalls().size(), afterStart + 1);
    bed.clock.advance(1);
    // The timer fires on the fake clock, but the poll is a real exchange with the server process,
    // so the test has to wait for the call to appear.
    QVERIFY(until([&]() { return bed.agentCalls().size() == afterStart + 2; }, 20000));
}

QTEST_MAIN(TestUnattendedAgent)
#include "tst_unattended_agent.moc"
