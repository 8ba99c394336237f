#pragma once
// The media bridge's native end as a script, shared by the proxy tests.
#include <QList>
#include <functional>
#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

#include "tests/support/bridge_client.h"
#include "toolkit/errors.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

// The native end as a script: records every call and answers from a table.
struct ScriptedNative {
    MessengerLink link;
    QList<MethodCall> calls;
    std::function<void(const MethodCall&, MethodResult)> answer;
    std::map<QString, std::shared_ptr<EventEmitter>> emitters;

    ScriptedNative() {
        MethodChannel(link.nativeEnd(), "VelmoWebRTC.Method")
            .setMethodCallHandler([this](const MethodCall& c, MethodResult r) {
                calls.append(c);
                if (c.method == "initialize") {
                    r.success(QString());
                    return;
                }
                if (answer)
                    answer(c, r);
                else
                    r.success();
            });
    }
    QList<MethodCall> named(const QString& m) const {
        QList<MethodCall> out;
        for (const auto& c : calls)
            if (c.method == m)
                out.append(c);
        return out;
    }
    EventEmitter& emitter(const QString& channel, bool queue = false) {
        auto& e = emitters[channel];
        if (!e) {
            e = std::make_shared<EventEmitter>(queue);
            EventChannel(link.nativeEnd(), channel).setStreamHandler(e);
        }
        return *e;
    }
};

// QCoro::waitFor never returns from a task that throws, so failures are caught in a task first.
template <typename T>
QCoro::Task<QString> describeFailure(QCoro::Task<T> task) {
    QString text;
    try {
        co_await task;
    } catch (const KelvoException& e) {
        text = e.text();
    } catch (const std::exception& e) {
        text = QString::fromLatin1("other:") + QString::fromUtf8(e.what());
    }
    co_return text;
}

template <typename T>
QString failureOf(QCoro::Task<T> task) {
    return QCoro::waitFor(describeFailure(std::move(task)));
}

}  // namespace kelvo::test
