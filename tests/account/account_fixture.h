#pragma once

#include <QDateTime>
#include <QUrlQuery>
#include <QtTest>
#include <functional>

#include "tests/core/state/workspace_fixture.h"
#include "tests/support/test_server_process.h"
#include "testserver/server_state.h"
#include "tests/support/await.h"

namespace kelvo::test {

// The sign-in screens' tests: a workspace on a fake clock against a real test server, and the
// server's hooks for the codes it "e-mailed", scripted answers and the bodies it received.
struct AccountServer {
    QString base;
    int counter = 0;

    QString newEmail(const char* tag) {
        return QStringLiteral("%1%2-%3@kelvo.test")
            .arg(QString::fromLatin1(tag))
            .arg(++counter)
            .arg(QCoreApplication::applicationPid());
    }
    // Seeds an account with the lists password; answers its address.
    QString account(const char* tag, Json extra = Json::object()) {
        const QString email = newEmail(tag);
        extra["email"] = toStd(email);
        extra["password"] = toStd(kListsPassword);
        const auto a = callServer(base, "POST", "/__test/accounts", extra);
        return a.status == 200 ? email : QString();
    }
    QString lastCode(const QString& email) const {
        return getString(callServer(base, "GET",
                                    "/__test/last-code?email=" + QUrl::toPercentEncoding(email))
                             .body,
                         "code")
            .value_or(QString());
    }
    void script(const QString& path, Json body, int status = 200, int delayMs = 0) const {
        Json s{{"path", toStd(path)}, {"status", status}, {"delayMs", delayMs}};
        if (!body.is_null())
            s["body"] = std::move(body);
        QCOMPARE(callServer(base, "POST", "/__test/auth-script", s).status, 200);
    }
    Json received(const QString& path) const {
        return callServer(base, "GET", "/__test/auth-body?path=" + QUrl::toPercentEncoding(path))
            .body;
    }
    Json lastBody(const QString& path) const {
        const Json r = received(path);
        const auto it = r.find("body");
        return it == r.end() ? Json() : *it;
    }
    int calls(const QString& path) const {
        return int(getInt(received(path), "calls").value_or(-1));
    }
};

// The current authenticator code for a base32 key.
inline QString totpNow(const QString& base32Key) {
    const auto key = testserver::base32Decode(base32Key);
    return key ? testserver::totpCode(*key, QDateTime::currentSecsSinceEpoch()) : QString();
}

// Spins the event loop until the condition holds, moving the fake clock by step ms each turn.
inline bool spinUntil(FakeClock& clock, const std::function<bool()>& done, qint64 step = 0,
                      int timeoutMs = 8000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        kelvo::test::waitForEvents(10);
        if (step > 0 && !done()) {
            QTest::qWait(2);
            clock.advance(step);
        }
    }
    return done();
}

}  // namespace kelvo::test
