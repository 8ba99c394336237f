/*
 * Tests how a viewer reaches another computer through the server: unattended connects, restarts,
 * previews and share asks, plus the inbox where the asked computer answers. The app code runs
 * against a real test server process. Client waits run on a fake clock, so a test waits until the
 * code is asleep, changes the server's state through its test hooks, then advances the clock by
 * that sleep. Results are read from both ends: the future's value or error text, and what the
 * server still holds afterwards. Waiting for the sleep before changing anything is what keeps the
 * order of events fixed.
 */
#include <QtTest>

#include "app/host/share_asks.h"
#include "app/host/support_link.h"
#include "app/host/unattended_requests.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/host/host_fixture.h"
#include "toolkit/errors.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// The presence events of a workspace, as its socket hands them on.
class PresenceSource : public QObject {
    Q_OBJECT
signals:
    // Tests emit this by hand in place of a socket; the message's type entry tells a new ask from
    // a closed one.
    void presenceEvents(const QVariantMap& message);
};

// A device with anytime access on and its owner signed in on an Api with a fake clock.
struct RequestBed {
    // Member order matters: the Api is built on the clock and the server's address, so it is
    // declared after them and destroyed first.
    TestServerProcess server;
    QString base;
    HostPerson owner;
    FakeClock clock;
    std::unique_ptr<app::Api> api;

    // The address is known once the server runs, and the sign-up supplies the token and device id
    // used by the last call. False means the bed cannot be used, so callers check it first.
    bool start() {
        if (!server.start())
            return false;
        base = server.baseUrl().toString();
        owner = signUpPerson(base, QStringLiteral("Hana"));
        api = std::make_unique<app::Api>(clock, base);
        api->setToken(owner.token);
        return callWithToken(base, owner.token, "PUT", "/api/unattended/" + owner.deviceId,
                             Json{{"enabled", true}, {"control", true}, {"reboot", true}})
                   .status == 200;
    }
    // Reads the server's own record rather than the client's view of it, so a test can see whether
    // a request was really made or deleted.
    Json state() {
        return callServer(base, "GET", "/__test/unattended/state?deviceId=" + owner.deviceId).body;
    }
    QList<Json> requests() {
        QList<Json> out;
        // The Json is kept in a named variable because list points into it. An answer without a
        // requests array gives an empty list.
        if (const Json st = state(); const Json* list = getArray(st, "requests"))
            for (const Json& q : *list)
                out.append(q);
        return out;
    }
    // Scripts the next count calls to a path to fail with this status. Status 0 stands for a call
    // that never gets an answer. A scripted create is still carried out on the server, which is
    // how the tests get a request the client has not heard of.
    void fail(const QString& path, int status, int count) {
        callServer(base, "POST", "/__test/unattended/fail",
                   Json{{"path", toStd(path)}, {"status", status}, {"count", count}});
    }
    // Puts a request straight into a status, in place of the host that would normally report it.
    // The client learns of it at its next poll.
    void setStatus(const QString& id, const QString& status) {
        callServer(base, "POST", "/__test/unattended/status",
                   Json{{"requestId", toStd(id)}, {"status", toStd(status)}});
    }
    // The next wait of a loop sleeping on the clock (no request in flight holds its 15 s timer).
    qint64 nextSleep(int timeoutMs = 8000, const std::function<bool()>& stop = {}) {
        // Polls in real time until the fake clock's next timer is short enough to be a sleep. A
        // timer beyond the cap belongs to a request in flight, so the loop keeps waiting for that
        // request to finish. The result is 0 when the time runs out or stop() ends the wait with
        // no sleep due; advancing by 0 then moves nothing.
        qint64 due = -1;
        const bool found = until(
            [&]() {
                due = clock.nextDueInMs();
                return (due > 0 && due <= unattended_wait_cap) || (stop && stop());
            },
            timeoutMs);
        return found && due > 0 && due <= unattended_wait_cap ? due : 0;
    }
    // The longest back-off is the longest sleep to expect, and it is below the 15 s request limit,
    // so the two kinds of timer cannot be confused.
    static constexpr qint64 unattended_wait_cap = app::unattended::kLongestBackOffMs;
};

QString failureText(const std::exception_ptr& e) {
    return exceptionText(e);
}

// Futures hand out copies: a session comes back shared.
QCoro::Task<std::shared_ptr<app::RemoteSession>> shared(
    QCoro::Task<std::unique_ptr<app::RemoteSession>> t) {
    std::unique_ptr<app::RemoteSession> s = co_await std::move(t);
    co_return std::shared_ptr<app::RemoteSession>(std::move(s));
}
QCoro::Task<bool> gotPreview(QCoro::Task<std::optional<app::DevicePreview>> t) {
    // A preview holds a live session, which is disposed here because the test needs to know just
    // whether one came. A failure in the task passes through the co_await to the future.
    std::optional<app::DevicePreview> p = co_await std::move(t);
    if (p && p->session)
        p->session->dispose();
    co_return p.has_value();
}

template <typename T>
QString failureOf(const Future<T>& f) {
    // Call it on a finished future. get() rethrows the task's exception; an empty string means
    // that the task succeeded.
    try {
        f.get();
    } catch (...) {
        return failureText(std::current_exception());
    }
    return QString();
}

}  // namespace

// Tests that talk to a server start their own, so requests, asks and scripted failures do not
// carry over from one function or data row to the next.
class TestHostRequests : public QObject {
    Q_OBJECT
private slots:
    void supportLinks_data();
    void supportLinks();
    void frameCounts();
    void attemptIdsAreVersionFour();
    void transientFailuresBackOff();
    void lostCreateIsResentAndDeletedByAttemptId();
    void serverChangeEndsQuietlyWithoutDelete();
    void statusesEndTheConnect_data();
    void statusesEndTheConnect();
    void idWithSlashIsOneSegment();
    void restart_data();
    void restart();
    void previewNotAcceptedAsPreviewIsRevoked();
    void askNeverAnsweredExpiresAndWithdraws();
    void askAcceptedWithoutTicketExpires();
    void askPollFailures_data();
    void askPollFailures();
    void inboxShowsOneDialogAndAnswersOnce();
    void inboxBodies_data();
    void inboxBodies();
    void inboxClosedAndBusy();
    void inboxAllowWhileBusyDeclines();
    void inboxExpiredAllowShowsText();
    void inboxAllowStartsHostSession();
};

// Path, query and fragment are dropped, while scheme, host and port stay. The code is
// percent-encoded: in 1+2&3=4 the plus becomes %2B, the ampersand %26 and the equals sign %3D,
// since a bare ampersand would end the help parameter.
void TestHostRequests::supportLinks_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("link");
    QTest::newRow("plain") << "https://kelvo.example"
                           << "123456789"
                           << "https://kelvo.example/?help=123456789";
    QTest::newRow("path and query go") << "https://kelvo.example:8443/app/x?y=1#f"
                                       << "123456789"
                                       << "https://kelvo.example:8443/?help=123456789";
    QTest::newRow("code encoded") << "http://127.0.0.1:9000"
                                  << "1+2&3=4"
                                  << "http://127.0.0.1:9000/?help=1%2B2%263%3D4";
}

void TestHostRequests::supportLinks() {
    QFETCH(QString, base);
    QFETCH(QString, code);
    QFETCH(QString, link);
    // Compared fully encoded, because a friendlier string form could decode the very characters
    // under test.
    QCOMPARE(app::supportLink(base, code).toString(QUrl::FullyEncoded), link);
}

void TestHostRequests::frameCounts() {
    using app::StatsReport;
    // Report c holds its count as text and d is of another type, so both are left out: 10 + 5.0 =
    // 15, whether the number is whole or floating.
    const QList<StatsReport> reports{
        {"a", "inbound-rtp", {{"framesDecoded", 10}}},
        {"b", "inbound-rtp", {{"framesDecoded", 5.0}}},
        {"c", "inbound-rtp", {{"framesDecoded", QStringLiteral("7")}}},
        {"d", "outbound-rtp", {{"framesDecoded", 100}}},
    };
    QCOMPARE(app::framesIn(reports, "inbound-rtp", "framesDecoded"), std::optional<qint64>(15));
    // No usable count gives an empty optional, not 0, so a caller can tell missing statistics from
    // a stream that has decoded no frame yet. The last check below shows a true 0.
    QCOMPARE(app::framesIn(reports, "remote-inbound-rtp", "framesDecoded"),
             std::optional<qint64>());
    QCOMPARE(app::framesIn({{"c", "inbound-rtp", {{"framesDecoded", QStringLiteral("7")}}}},
                           "inbound-rtp", "framesDecoded"),
             std::optional<qint64>());
    QCOMPARE(app::framesIn({{"z", "inbound-rtp", {{"framesDecoded", 0}}}}, "inbound-rtp",
                           "framesDecoded"),
             std::optional<qint64>(0));
}

void TestHostRequests::attemptIdsAreVersionFour() {
    // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
    // variant bits.
    const QRegularExpression re(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // Those four digits are a quarter of the sixteen possible, so a single id with unset variant
    // bits could pass by luck; fifty in a row would not.
    for (int i = 0; i < 50; ++i)
        QVERIFY(re.match(app::newConnectAttemptId()).hasMatch());
    QVERIFY(app::newConnectAttemptId() != app::newConnectAttemptId());
}

void TestHostRequests::transientFailuresBackOff() {
    RequestBed bed;
    QVERIFY(bed.start());
    // This fails the answer to the create, not the create itself.
    bed.fail(QStringLiteral("/api/unattended/") + bed.owner.deviceId + "/requests", 502, 1);
    int recovering = 0;
    bool cancelled = false;
    // cancelled is captured by reference and asked for again as the task runs, so setting it later
    // ends the connect.
    Future<std::shared_ptr<app::RemoteSession>> f = startTask(shared(app::connectUnattended(
        *bed.api, bed.owner.deviceId, [&]() { return cancelled; }, [&]() { ++recovering; },
        bed.clock)));
    QList<qint64> waits;
    // The create was made though its answer failed; its request fails four more times.
    QVERIFY2(until([&]() { return bed.requests().size() == 1; }), dumpJson(bed.state()).c_str());
    const QString path =
        app::unattendedRequestPath(getString(bed.requests().front(), "id").value_or(QString()));
    // Safe to script now: the client is asleep after the failed create and sends nothing until the
    // clock moves.
    bed.fail(path, 503, 4);
    waits << bed.nextSleep();
    bed.clock.advance(waits.last());
    for (int i = 0; i < 5; ++i) {
        waits << bed.nextSleep();
        bed.clock.advance(waits.last());
    }
    // Five failures in a row, one 502 and four 503, wait 1000, 2000, 4000, 8000 and again 8000,
    // where the doubling stops. The poll that then succeeds resets the wait to 1000.
    QCOMPARE(waits, QList<qint64>({1000, 2000, 4000, 8000, 8000, 1000}));
    // The callback fires once for the whole run of failures, not once per failure.
    QCOMPARE(recovering, 1);
    cancelled = true;
    bed.clock.advance(bed.nextSleep());
    QVERIFY(waitUntilReady(f));
    // Cancelling ends with a null session rather than an exception.
    QVERIFY(f.get() == nullptr);
    // Every exit but a session deletes the request.
    QVERIFY(until([&]() { return bed.requests().isEmpty(); }));
}

void TestHostRequests::lostCreateIsResentAndDeletedByAttemptId() {
    RequestBed bed;
    QVERIFY(bed.start());
    const QString create = QStringLiteral("/api/unattended/") + bed.owner.deviceId + "/requests";
    // The first create is made but its answer never comes.
    bed.fail(create, 0, 1);
    // Still false during the resend, then set once the server is seen to hold a single request.
    bool cancelled = false;
    Future<std::shared_ptr<app::RemoteSession>> f = startTask(shared(app::connectUnattended(
        *bed.api, bed.owner.deviceId, [&]() { return cancelled; }, {}, bed.clock)));
    QVERIFY2(until([&]() { return bed.requests().size() == 1; }), dumpJson(bed.state()).c_str());
    // The server stored the attempt id with the request. That is the shared name for it while the
    // client has no request id.
    const QString attempt = getString(bed.requests().front(), "attemptId").value_or(QString());
    QVERIFY(!attempt.isEmpty());
    // The create is still in flight, so the clock moves by the request limit to make it time out;
    // after that the loop falls into its usual back-off.
    bed.clock.advance(app::Api::kRequestLimitMs);
    bed.clock.advance(bed.nextSleep());
    // Sent again with the same attempt id: still one request.
    bed.clock.advance(bed.nextSleep());
    QCOMPARE(bed.requests().size(), 1);
    cancelled = true;
    bed.clock.advance(bed.nextSleep());
    QVERIFY(waitUntilReady(f));
    QVERIFY(until([&]() { return bed.requests().isEmpty(); }));

    // Cancelled before any answer named the request: deleted by its attempt id.
    bed.fail(create, 0, 1);
    cancelled = false;
    Future<std::shared_ptr<app::RemoteSession>> g = startTask(shared(app::connectUnattended(
        *bed.api, bed.owner.deviceId, [&]() { return cancelled; }, {}, bed.clock)));
    QVERIFY2(until([&]() { return bed.requests().size() == 1; }), dumpJson(bed.state()).c_str());
    // Set while the create is still unanswered, so the client has no request id when it stops.
    cancelled = true;
    // The timeout wakes the task, which then sees the cancel. No back-off is advanced here,
    // because the task ends instead of sleeping.
    bed.clock.advance(app::Api::kRequestLimitMs);
    QVERIFY(waitUntilReady(g));
    QVERIFY(g.get() == nullptr);
    QVERIFY(until([&]() { return bed.requests().isEmpty(); }));
}

void TestHostRequests::serverChangeEndsQuietlyWithoutDelete() {
    RequestBed bed;
    QVERIFY(bed.start());
    Future<std::shared_ptr<app::RemoteSession>> f =
        startTask(shared(app::connectUnattended(*bed.api, bed.owner.deviceId, {}, {}, bed.clock)));
    QVERIFY2(until([&]() { return bed.requests().size() == 1; }), dumpJson(bed.state()).c_str());
    // Waiting for the sleep makes sure no request is in flight when the address changes under the
    // task.
    const qint64 wait = bed.nextSleep();
    bed.api->setBase(QStringLiteral("http://127.0.0.1:1"));  // signed out to another server
    bed.clock.advance(wait);
    QVERIFY(waitUntilReady(f));
    QVERIFY(f.get() == nullptr);
    // Gives a delete sent by mistake time to reach the server before the count is read. The old
    // request is expected to remain, since the Api now points elsewhere.
    drainEvents(20);
    QCOMPARE(bed.requests().size(), 1);
}

// A status the client does not know ends the connect with the same text as expired, so a new
// server status cannot leave it polling. Code 0 marks rows with no HTTP status to check.
void TestHostRequests::statusesEndTheConnect_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("code");
    QTest::newRow("connected") << "connected"
                               << "This device already has an active session." << 409;
    QTest::newRow("refused") << "refused"
                             << "The host service on this computer refused the session." << 0;
    QTest::newRow("expired") << "expired"
                             << "The unattended request expired or was revoked." << 0;
    QTest::newRow("unknown") << "weird"
                             << "The unattended request expired or was revoked." << 0;
}

void TestHostRequests::statusesEndTheConnect() {
    QFETCH(QString, status);
    QFETCH(QString, error);
    QFETCH(int, code);
    RequestBed bed;
    QVERIFY(bed.start());
    Future<std::shared_ptr<app::RemoteSession>> f =
        startTask(shared(app::connectUnattended(*bed.api, bed.owner.deviceId, {}, {}, bed.clock)));
    QVERIFY2(until([&]() { return bed.requests().size() == 1; }), dumpJson(bed.state()).c_str());
    bed.setStatus(getString(bed.requests().front(), "id").value_or(QString()), status);
    // The status was set while the client slept or was about to, so this wake-up leads to the poll
    // that reads it.
    bed.clock.advance(bed.nextSleep());
    QVERIFY(waitUntilReady(f));
    QCOMPARE(failureOf(f), error);
    // The busy host is reported as an Api failure with status and code, so callers can tell it
    // apart without reading the text.
    if (code) {
        const auto e = apiFailure(f);
        QVERIFY(e);
        QCOMPARE(e->status(), code);
        QCOMPARE(e->code(), QStringLiteral("unattended_host_busy"));
    }
    // The delete follows an error as well as a cancel. It may still be on its way when the future
    // is ready, hence the wait.
    QVERIFY(until([&]() { return bed.requests().isEmpty(); }));
}

void TestHostRequests::idWithSlashIsOneSegment() {
    RequestBed bed;
    QVERIFY(bed.start());
    // The hook lets the test choose the id, here with a slash and a space in it.
    const HookAnswer made = callServer(
        bed.base, "POST", "/__test/unattended/request",
        Json{{"deviceId", toStd(bed.owner.deviceId)}, {"kind", "connect"}, {"id", "a/b c"}});
    QCOMPARE(getString(made.body, "requestId"), std::optional<QString>(QStringLiteral("a/b c")));
    // The slash becomes %2F and the space %20. Left bare, the slash would split the id into two
    // path segments and the server would look up another route.
    QCOMPARE(app::unattendedRequestPath(QStringLiteral("a/b c")),
             QStringLiteral("/api/unattended/requests/a%2Fb%20c"));
    // The round trip shows that the server decodes the segment back to the same id.
    Future<Json> f = startTask(bed.api->request(
        QStringLiteral("GET"), app::unattendedRequestPath(QStringLiteral("a/b c"))));
    QVERIFY(waitUntilReady(f));
    QCOMPARE(getString(f.get(), "status"), std::optional<QString>(QStringLiteral("pending")));
}

// Accepted is not a final answer for a restart: the client keeps polling until its own limit, then
// reports that no confirmation came. An empty error means success.
void TestHostRequests::restart_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("scheduled") << "scheduled"
                               << "";
    QTest::newRow("refused")
        << "refused"
        << "The host did not schedule this restart. Check the host before trying again.";
    QTest::newRow("stays accepted")
        << "accepted"
        << "The host did not confirm the restart. Check its status before trying again.";
}

void TestHostRequests::restart() {
    QFETCH(QString, status);
    QFETCH(QString, error);
    RequestBed bed;
    QVERIFY(bed.start());
    Future<void> f =
        startTask(app::requestUnattendedRestart(*bed.api, bed.owner.deviceId, bed.clock));
    QVERIFY2(until([&]() { return bed.requests().size() == 1; }), dumpJson(bed.state()).c_str());
    bed.setStatus(getString(bed.requests().front(), "id").value_or(QString()), status);
    // The bound of 70 keeps a task that never ends from hanging the test. The stop condition lets
    // nextSleep() return as soon as the future is ready, instead of waiting out its 8 s.
    for (int i = 0; i < 70 && !f.isReady(); ++i)
        bed.clock.advance(bed.nextSleep(8000, [&]() { return f.isReady(); }));
    QVERIFY(waitUntilReady(f));
    QCOMPARE(failureOf(f), error);
    // The viewer leaves a restart request in place.
    QCOMPARE(bed.requests().size(), 1);
}

void TestHostRequests::previewNotAcceptedAsPreviewIsRevoked() {
    RequestBed bed;
    QVERIFY(bed.start());
    Future<bool> f = startTask(gotPreview(
        app::requestDevicePreview(*bed.api, bed.owner.deviceId, {}, std::nullopt, bed.clock)));
    QVERIFY2(until([&]() { return bed.requests().size() == 1; }), dumpJson(bed.state()).c_str());
    // The hook changes the status alone, so the request reads as accepted with nothing that marks
    // it as a preview. The client must refuse it.
    bed.setStatus(getString(bed.requests().front(), "id").value_or(QString()), "accepted");
    bed.clock.advance(bed.nextSleep());
    QVERIFY(waitUntilReady(f));
    QCOMPARE(failureOf(f), QStringLiteral("The preview expired or the host could not share."));
    // The refused request is also deleted, so the host is not left with an accepted request that
    // nobody uses.
    QVERIFY(until([&]() { return bed.requests().isEmpty(); }));
}

void TestHostRequests::askNeverAnsweredExpiresAndWithdraws() {
    RequestBed bed;
    QVERIFY(bed.start());
    Future<std::shared_ptr<app::RemoteSession>> f =
        startTask(shared(app::askToShare(*bed.api, bed.owner.deviceId, {}, bed.clock)));
    // Reads the asks afresh from the server at each call. It is called again after the task ends,
    // when the ask's status has changed.
    auto asks = [&]() {
        QList<Json> out;
        if (const Json st = bed.state(); const Json* list = getArray(st, "asks"))
            for (const Json& a : *list)
                out.append(a);
        return out;
    };
    QVERIFY(until([&]() { return asks().size() == 1; }));
    // The first poll is a second after the ask.
    QCOMPARE(bed.nextSleep(), 1000);
    int polls = 0;
    // Steps the fake clock one sleep at a time, as an unanswered viewer would live through it. A
    // wait of 0 means that no sleep came up, mostly because the task has ended.
    while (!f.isReady() && polls < 200) {
        const qint64 wait = bed.nextSleep(8000, [&]() { return f.isReady(); });
        if (wait == 0)
            break;
        bed.clock.advance(wait);
        ++polls;
    }
    QVERIFY(waitUntilReady(f));
    QCOMPARE(failureOf(f), QStringLiteral("ShareAskExpired"));
    // Sleeps of 1000 ms, as the first one is, make 125 of them about 125 s of fake time. One
    // either way is allowed, as the end may fall just before or after a poll.
    QVERIFY(polls >= 124 && polls <= 126);
    // The withdrawal is what removes the question from the asked computer; the viewer giving up
    // alone would leave it open there.
    QVERIFY(until(
        [&]() { return getString(asks().front(), "status") == QStringLiteral("withdrawn"); }));
}

void TestHostRequests::askAcceptedWithoutTicketExpires() {
    RequestBed bed;
    QVERIFY(bed.start());
    Future<std::shared_ptr<app::RemoteSession>> f =
        startTask(shared(app::askToShare(*bed.api, bed.owner.deviceId, {}, bed.clock)));
    QString askId;
    // The ask's id is chosen by the server, so it is read from the server's state once the ask is
    // there.
    QVERIFY(until([&]() {
        const Json st = bed.state();
        if (const Json* list = getArray(st, "asks"); list && !list->empty())
            askId = getString(list->front(), "id").value_or(QString());
        return !askId.isEmpty();
    }));
    // Replaces the poll's answer with an accepted one that names a session but carries no ticket.
    // Without a ticket there is nothing to join with, so the client treats it as expired.
    callServer(bed.base, "POST", "/__test/session-answer",
               Json{{"path", toStd("/api/share-asks/" + askId)},
                    {"answer", {{"status", "accepted"}, {"sessionId", "x"}}}});
    bed.clock.advance(bed.nextSleep());
    QVERIFY(waitUntilReady(f));
    QCOMPARE(failureOf(f), QStringLiteral("ShareAskExpired"));
    QVERIFY(until([&]() {
        const Json st = bed.state();
        const Json* list = getArray(st, "asks");
        return list && getString(list->front(), "status") == QStringLiteral("withdrawn");
    }));
}

// A 503 counts as passing trouble, so the next poll goes on to read the decline. A 403 is final
// and its own text is what the caller sees, even though the owner declines afterwards.
void TestHostRequests::askPollFailures_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("error");
    QTest::newRow("a lost poll is asked again") << 503 << 1 << "ShareAskDeclined";
    QTest::newRow("a refused poll ends and withdraws") << 403 << 1 << "Scripted failure.";
}

void TestHostRequests::askPollFailures() {
    QFETCH(int, status);
    QFETCH(int, count);
    QFETCH(QString, error);
    RequestBed bed;
    QVERIFY(bed.start());
    Future<std::shared_ptr<app::RemoteSession>> f =
        startTask(shared(app::askToShare(*bed.api, bed.owner.deviceId, {}, bed.clock)));
    QString askId;
    QVERIFY(until([&]() {
        const Json st = bed.state();
        if (const Json* list = getArray(st, "asks"); list && !list->empty())
            askId = getString(list->front(), "id").value_or(QString());
        return !askId.isEmpty();
    }));
    // Set after the ask exists and before the first poll, which the next line then triggers.
    bed.fail("/api/share-asks/" + askId, status, count);
    bed.clock.advance(bed.nextSleep());
    // The owner declines from the asked computer.
    callWithToken(bed.base, bed.owner.token, "POST", "/api/share-asks/" + askId + "/answer",
                  Json{{"deviceId", toStd(bed.owner.deviceId)}, {"allow", false}});
    // The 503 row needs further polls to reach the decline; the 403 row may already be finished,
    // and then the loop ends at once.
    for (int i = 0; i < 5 && !f.isReady(); ++i)
        bed.clock.advance(bed.nextSleep(8000, [&]() { return f.isReady(); }));
    QVERIFY(waitUntilReady(f));
    QCOMPARE(failureOf(f), error);
}

namespace {

// A share-ask inbox of the owner's computer, with a dialog the test answers.
struct InboxBed {
    // Declared first, so the server, clock and Api outlive the inbox and the sessions built on
    // them.
    RequestBed bed;
    // The host session an allowed ask becomes runs on a media bridge of its own.
    MessengerLink mediaLink;
    // Created in start() and released last in the destructor, since host sessions run on it.
    std::unique_ptr<native::MediaBridgePlugin> media;
    PresenceSource presence;
    // The inbox asks for this through a callback, so a test can change it between the dialog and
    // its answer.
    bool busy = false;
    QStringList notices;
    QList<QVariantMap> dialogs;
    // One entry per dialog, at the same index as in dialogs: the promise a test resolves to
    // answer, and the future that becomes ready when the ask is closed from elsewhere.
    QList<std::pair<Promise<std::optional<bool>>, Future<void>>> open;
    std::vector<std::unique_ptr<app::RemoteSession>> sessions;
    std::unique_ptr<app::ShareAskInbox> inbox;

    bool start() {
        if (!bed.start())
            return false;
        // WebRTC state is process-wide, so what an earlier test left is cleared before this bed's
        // bridge is attached. The plugin exists before the app end is set, so that the first call
        // finds someone listening.
        app::WebRTC::resetForTesting();
        media = std::make_unique<native::MediaBridgePlugin>(mediaLink.nativeEnd());
        app::WebRTC::setMessenger(mediaLink.appEnd());
        app::ShareAskWorkspace ws;
        ws.api = bed.api.get();
        ws.deviceId = [this]() { return std::optional<QString>(bed.owner.deviceId); };
        ws.resumePresence = []() {};
        ws.source = &presence;
        // The callbacks stand in for the interface: words, dialog, busy state, notices and the new
        // session's owner. They capture this, so the bed must not move after start().
        inbox = std::make_unique<app::ShareAskInbox>(
            ws, []() { return app::ShareAskWords::of(false); },
            [this](QVariantMap event, Future<void> closed) -> QCoro::Task<std::optional<bool>> {
                // The dialog is recorded and left open. A test ends it by resolving the promise
                // with true or false; a closed ask resolves it with no value, so the waiting
                // coroutine ends without an answer to send.
                dialogs.append(event);
                Promise<std::optional<bool>> answer;
                open.append({answer, closed});
                closed.then([answer]() mutable { answer.resolve(std::nullopt); });
                co_return co_await answer.future();
            },
            [this]() { return busy; }, [this](QString text) { notices << text; },
            [this](std::unique_ptr<app::RemoteSession> s) { sessions.push_back(std::move(s)); },
            bed.clock);
        inbox->start();
        return true;
    }
    // A real ask of the owner's computer, made by the owner from elsewhere.
    QString makeAsk() {
        // Goes through the normal server route and not a test hook, so the ask has a real status
        // and deadline. An empty id means that the call failed.
        return getString(
                   callWithToken(bed.base, bed.owner.token, "POST",
                                 "/api/devices/" + bed.owner.deviceId + "/ask", Json::object())
                       .body,
                   "askId")
            .value_or(QString());
    }
    void announce(const QString& askId, const QString& workspace = QStringLiteral("Acme"),
                  bool sameAccount = false) {
        // The event is sent by hand with whatever id is given, so a test can announce an ask twice
        // or one the server has never seen. Draining the events lets the dialog coroutine start
        // before the caller looks.
        emit presence.presenceEvents(QVariantMap{{"type", "share.ask"},
                                                 {"askId", askId},
                                                 {"name", "Sam"},
                                                 {"workspace", workspace},
                                                 {"sameAccount", sameAccount}});
        drainEvents();
    }
    // An ask the server does not know gives an empty string, which matches none of the statuses
    // the tests compare with.
    QString askStatus(const QString& askId) {
        if (const Json st = bed.state(); const Json* list = getArray(st, "asks"))
            for (const Json& a : *list)
                if (getString(a, "id") == askId)
                    return getString(a, "status").value_or(QString());
        return QString();
    }
    ~InboxBed() {
        // Sessions are disposed first, then the inbox, while the bridge is still there to take
        // their closing calls; the objects are freed next and the bridge after them.
        for (auto& s : sessions)
            s->dispose();
        if (inbox)
            inbox->dispose();
        sessions.clear();
        media.reset();
    }
};

}  // namespace

void TestHostRequests::inboxShowsOneDialogAndAnswersOnce() {
    InboxBed b;
    QVERIFY(b.start());
    const QString id = b.makeAsk();
    b.announce(id);
    b.announce(id);
    // The same id announced twice opens one dialog, so a repeated presence event cannot stack
    // questions.
    QCOMPARE(b.dialogs.size(), 1);
    QCOMPARE(b.dialogs[0].value("title").toString(), app::ShareAskWords::of(false).askTitle("Sam"));
    b.open[0].first.resolve(false);
    QVERIFY(until([&]() { return b.askStatus(id) == QStringLiteral("declined"); }));
    // Announced again after the answer: no dialog, nothing sent.
    b.announce(id);
    QCOMPARE(b.dialogs.size(), 1);
    QVERIFY(b.notices.isEmpty());
}

// The other-account wording needs both a workspace name and a different account. With an empty
// name there is nothing to put in the text, so the plain body is used although sameAccount is
// false.
void TestHostRequests::inboxBodies_data() {
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<bool>("sameAccount");
    QTest::addColumn<bool>("otherAccount");
    QTest::newRow("other account") << "Acme" << false << true;
    QTest::newRow("same account") << "Acme" << true << false;
    QTest::newRow("no workspace") << "" << false << false;
}

void TestHostRequests::inboxBodies() {
    QFETCH(QString, workspace);
    QFETCH(bool, sameAccount);
    QFETCH(bool, otherAccount);
    InboxBed b;
    QVERIFY(b.start());
    // This id exists nowhere on the server, which shows that the dialog is built from the event
    // alone.
    b.announce(QStringLiteral("ask-x"), workspace, sameAccount);
    QCOMPARE(b.dialogs.size(), 1);
    const app::ShareAskWords w = app::ShareAskWords::of(false);
    QCOMPARE(b.dialogs[0].value("body").toString(),
             otherAccount ? w.askBodyOtherAccount(workspace) : w.askBody());
}

void TestHostRequests::inboxClosedAndBusy() {
    InboxBed b;
    QVERIFY(b.start());
    const QString id = b.makeAsk();
    b.announce(id);
    QCOMPARE(b.inbox->pendingCount(), 1);
    // What the server sends when an ask has been settled elsewhere.
    emit b.presence.presenceEvents(QVariantMap{{"type", "share.ask.closed"}, {"askId", id}});
    drainEvents();
    QCOMPARE(b.inbox->pendingCount(), 0);
    // The ready future is the dialog's signal to go away. The status then stays pending, because
    // closing must not be sent as a decline.
    QVERIFY(b.open[0].second.isReady());
    QCOMPARE(b.askStatus(id), QStringLiteral("pending"));
    // A non-text id is ignored; so is every ask while busy.
    emit b.presence.presenceEvents(QVariantMap{{"type", "share.ask"}, {"askId", 7}});
    b.busy = true;
    // A real ask with a new id, so nothing but the busy flag can keep its dialog from opening.
    b.announce(b.makeAsk());
    QCOMPARE(b.dialogs.size(), 1);
}

void TestHostRequests::inboxAllowWhileBusyDeclines() {
    InboxBed b;
    QVERIFY(b.start());
    const QString id = b.makeAsk();
    b.announce(id);
    // Set after the dialog opened: busy is read again when the answer comes, and an allow then
    // turns into a decline so that the asking side is not left waiting.
    b.busy = true;
    b.open[0].first.resolve(true);
    QVERIFY(until([&]() { return b.askStatus(id) == QStringLiteral("declined"); }));
    QVERIFY(b.sessions.empty());
}

void TestHostRequests::inboxExpiredAllowShowsText() {
    InboxBed b;
    QVERIFY(b.start());
    const QString id = b.makeAsk();
    b.announce(id);
    // Moves the server's clock, not the client's. The inbox still takes the ask for open, so its
    // allow reaches the server and is turned down there.
    callServer(b.bed.base, "POST", "/__test/unattended/clock",
               Json{{"advanceMs", app::share_ask::kDeadlineMs}});
    b.open[0].first.resolve(true);
    QVERIFY(until([&]() { return !b.notices.isEmpty(); }));
    QCOMPARE(b.notices, QStringList({"That request has expired. Ask them to send it again."}));
    // A decline that fails shows nothing.
    const QString second = b.makeAsk();
    b.announce(second);
    callServer(b.bed.base, "POST", "/__test/unattended/clock",
               Json{{"advanceMs", app::share_ask::kDeadlineMs}});
    // Index 1 is the second dialog. The server has expired this ask too, but the owner wanted
    // nothing to happen, so there is nothing to tell them.
    b.open[1].first.resolve(false);
    // No visible result can be waited for here, so events run for a while before the notice count
    // is checked again.
    drainEvents(50);
    QCOMPARE(b.notices.size(), 1);
}

void TestHostRequests::inboxAllowStartsHostSession() {
    InboxBed b;
    QVERIFY(b.start());
    const QString id = b.makeAsk();
    b.announce(id);
    b.open[0].first.resolve(true);
    // Starting a host session involves the server and the media bridge, so it gets 15 s. Notices
    // are printed on a timeout, since they carry the reason an allow failed.
    QVERIFY2(until([&]() { return !b.sessions.empty(); }, 15000), qPrintable(b.notices.join('|')));
    // The asked computer is the side that shares its screen, so its session must take the host
    // role.
    QVERIFY(b.sessions[0]->isHost());
    QCOMPARE(b.askStatus(id), QStringLiteral("accepted"));
}

// Nothing here opens a window, so a core application is enough and the tests run without a
// display.
QTEST_GUILESS_MAIN(TestHostRequests)
#include "tst_host_requests.moc"
