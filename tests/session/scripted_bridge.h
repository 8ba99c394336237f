#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "app/media_bridge/web_rtc.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/json.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

// The media bridge's native end for tests of one real session: every data-channel frame the
// session writes is kept (parsed in `sent`, as written in `texts`), every other call answers
// success.
struct ScriptedBridge {
    ScriptedBridge() {
        app::WebRTC::resetForTesting();
        app::WebRTC::setMessenger(link.appEnd());
        methods.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            if (call.method == QLatin1String("dataChannelSend"))
                if (auto m = parseJson(
                        call.arguments.toMap().value(QStringLiteral("data")).toString().toUtf8()))
                    sent.append(*m);
            if (call.method == QLatin1String("dataChannelSend"))
                texts.append(call.arguments.toMap().value(QStringLiteral("data")).toString());
            result.success(QVariant());
        });
    }
    ~ScriptedBridge() { app::WebRTC::resetForTesting(); }
    QList<Json> ofType(const char* type) const {
        QList<Json> out;
        for (const Json& m : sent)
            if (getString(m, "type") == QString::fromLatin1(type))
                out.append(m);
        return out;
    }
    // The "type" of every frame in `texts`, in order.
    QStringList typesSent() const {
        QStringList types;
        for (const QString& text : texts)
            if (const auto m = parseJson(text.toUtf8()))
                types.append(getString(*m, "type").value_or(QString()));
        return types;
    }
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(app::kWebRtcMethodChannel)};
    QList<Json> sent;
    QStringList texts;
};

}  // namespace kelvo::test
