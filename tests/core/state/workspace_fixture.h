#pragma once

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/native/secure_vault.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace.h"
#include "app/network/wake_on_lan.h"
#include "tests/support/await.h"
#include "tests/support/server_hooks.h"
#include "tests/support/task.h"
#include "toolkit/fake_clock.h"

namespace kelvo::test {

inline const QString kListsPassword = QStringLiteral("correct horse battery");

// A workspace on a fake clock against a real test server, with this computer's hardware
// address and the wake packet's destination (a loopback listener) under the test's control.
struct WorkspaceFixture {
    FakeClock clock;
    std::shared_ptr<app::MemoryPreferences> prefs = std::make_shared<app::MemoryPreferences>();
    std::shared_ptr<app::MemorySecureVault> vault = std::make_shared<app::MemorySecureVault>();
    std::optional<QString> mac = QStringLiteral("02:00:00:00:00:0a");
    QString hostName = QStringLiteral("studio-pc");
    QUdpSocket wakeListener;
    std::unique_ptr<app::Workspace> ws;
    int notifications = 0;

    app::Workspace& make(const QString& base) {
        prefs->setValue(QStringLiteral("server"), base);
        wakeListener.bind(QHostAddress::LocalHost, 0);
        app::Workspace::Dependencies deps{&clock, nullptr, prefs, false, vault};
        deps.localMacAddress = [this]() { return mac; };
        deps.localHostName = [this]() { return hostName; };
        deps.sendWakePacket = [this](QString address) {
            // Never the real network: the packets go to a listener of this test.
            return app::sendWakePacket(
                std::move(address), clock,
                {QHostAddress::LocalHost, wakeListener.localPort(), wakeListener.localPort()});
        };
        ws = std::make_unique<app::Workspace>(std::move(deps));
        QObject::connect(ws.get(), &app::Workspace::changed, [this]() { ++notifications; });
        auto init = startTask(ws->initialize());
        QDeadlineTimer deadline(5000);
        while (!init.isReady() && !deadline.hasExpired()) {
            clock.flush();
            kelvo::test::waitForEvents(10);
        }
        return *ws;
    }

    // Waits for a task, moving the fake clock by step ms on every turn when step > 0.
    template <typename T>
    Future<T> await(QCoro::Task<T> task, qint64 step = 0, int timeoutMs = 8000) {
        Future<T> f = startTask(std::move(task));
        QDeadlineTimer deadline(timeoutMs);
        while (!f.isReady() && !deadline.hasExpired()) {
            kelvo::test::waitForEvents(10);
            if (step > 0 && !f.isReady()) {
                // Real time passes too, so that answers of the server can arrive before the
                // fake clock runs out any request's limit.
                QTest::qWait(5);
                clock.advance(step);
            }
        }
        return f;
    }

    bool signIn(const QString& email) {
        auto in = await(ws->signIn({email, kListsPassword, std::nullopt, std::nullopt}));
        if (!in.isReady())
            return false;
        if (auto e = apiFailure(in)) {
            qWarning() << "sign-in failed:" << e->message();
            return false;
        }
        return ws->signedIn();
    }
};

// Accounts and server hooks.
struct ServerAccounts {
    QString base;
    int counter = 0;

    // Answers the e-mail address, or empty; extra joins the account's description.
    QString create(Json extra = Json::object(), Json* answer = nullptr) {
        const QString email = QStringLiteral("lists%1-%2@kelvo.test")
                                  .arg(++counter)
                                  .arg(QCoreApplication::applicationPid());
        extra["email"] = toStd(email);
        extra["password"] = toStd(kListsPassword);
        const auto a = callServer(base, "POST", "/__test/accounts", extra);
        if (answer)
            *answer = a.body;
        return a.status == 200 ? email : QString();
    }
    QString token(const QString& email) const {
        const auto a =
            callServer(base, "POST", "/api/auth/login",
                       Json{{"email", toStd(email)}, {"password", toStd(kListsPassword)}});
        return getString(a.body, "token").value_or(QString());
    }
    int hits(const QString& email, const QString& call) const {
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("email"), email);
        q.addQueryItem(QStringLiteral("call"), call);
        return int(
            getInt(callServer(base, "GET", "/__test/hits?" + q.toString(QUrl::FullyEncoded)).body,
                   "hits")
                .value_or(-1));
    }
    Json presence(const QString& deviceId) const {
        return callServer(base, "GET", "/__test/presence?deviceId=" + deviceId).body;
    }
};

// A request with a bearer token, outside the client under test.
inline HookAnswer callAs(const QString& base, const QString& token, const QByteArray& verb,
                         const QString& path, const std::optional<Json>& body = std::nullopt,
                         const QString& workspace = {}) {
    QList<std::pair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer " + token.toUtf8()}};
    if (!workspace.isEmpty())
        headers.append({"X-Kelvo-Workspace", workspace.toUtf8()});
    return callServer(base, verb, path, body, headers, 8000);
}

}  // namespace kelvo::test
