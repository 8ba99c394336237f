#pragma once

// One real session with its real main-channel proxy for the session-action and hold tests: the
// media bridge's native end is scripted so every frame the session writes is seen, the host
// channel's native end records every call and answers as the test says, time is a fake clock.
#include <QtTest>
#include <functional>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_input.h"
#include "app/session/session_peer.h"
#include "app/session/session_sharing.h"
#include "app/session_services/session_actions.h"
#include "app/session_services/session_modifier_holds.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/await.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

// The host channel's native end. Every call is recorded. `answer` decides per call: a value, an
// error code ("!CODE"), or an empty optional to leave the call unanswered (held in `pending`).
struct ActionsHost {
    struct Reply {
        QVariant value;
        QString error;
        bool hold = false;
    };
    ActionsHost() {
        app::NativeHost::bind(link.appEnd());
        channel.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            calls.append({call.method, call.arguments});
            Reply r;
            if (answer)
                r = answer(call.method, call.arguments.toMap());
            if (r.hold) {
                pending.append(result);
                return;
            }
            if (!r.error.isEmpty())
                return result.error(r.error, QStringLiteral("refused"));
            result.success(r.value);
        });
    }
    ~ActionsHost() { app::NativeHost::bind(nullptr); }
    QList<QVariantMap> argumentsOf(const QString& method) const {
        QList<QVariantMap> out;
        for (const auto& [m, a] : calls)
            if (m == method)
                out.append(a.toMap());
        return out;
    }
    // "ControlLeft down" for each key event sent with "input".
    QStringList keyEvents() const {
        QStringList out;
        for (const QVariantMap& a : argumentsOf(QStringLiteral("input")))
            if (a.value("action") == QStringLiteral("key"))
                out.append(
                    a.value("key").toString() +
                    (a.value("down").toBool() ? QStringLiteral(" down") : QStringLiteral(" up")) +
                    (a.value("guardForeground").toBool() ? QStringLiteral(" guarded") : QString()));
        return out;
    }
    MessengerLink link;
    MethodChannel channel{link.nativeEnd(), QString::fromLatin1(app::NativeHost::kChannel)};
    QList<std::pair<QString, QVariant>> calls;
    std::function<Reply(const QString& method, const QVariantMap& args)> answer;
    QList<MethodResult> pending;
};

inline QString jsonText(const Json& j) {
    return toQString(dumpJson(j));
}

// A confirmed, approved, connected session with an open main channel; a host also shares a
// display that takes input and has control on.
// `unattended` makes it an anytime-access session.
inline std::unique_ptr<app::RemoteSession> makeActionSession(
    app::Api& api, FakeClock& clock, bool host,
    app::RemoteSession::Options options = app::RemoteSession::Options{}, bool unattended = false) {
    using namespace app;
    auto s = std::make_unique<RemoteSession>(api, host, options, clock);
    SessionContext& ctx = s->context();
    ctx.unattended = unattended;
    ctx.sessionId = QStringLiteral("rs1");
    ctx.verification = std::make_unique<SessionVerification>(host, ctx.sessionId);
    ctx.verification->markConfirmed();
    ctx.approved = true;
    ctx.connected = true;
    if (host) {
        SessionSharing& sharing = *s->sharing();
        sharing.getDisplayMedia = [](QVariantMap) -> QCoro::Task<MediaStreamPtr> {
            co_return MediaStreamNative::fromMap(QVariantMap{
                {"streamId", "screen"},
                {"ownerTag", "local"},
                {"videoTracks",
                 QVariantList{QVariantMap{{"id", "v1"}, {"kind", "video"}, {"enabled", true}}}}});
        };
        sharing.selectDisplay = [](std::optional<QString>) -> QCoro::Task<bool> { co_return true; };
        sharing.share(QStringLiteral("screen:0"));
        drainEvents(60);
    }
    s->controlPart()->takeReady(true);
    s->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents(60);
    s->_notify();
    drainEvents(60);
    return s;
}

// Lets every queued delivery run: each host-channel call of a step is a round trip on the loop.
inline void settle() {
    drainEvents(60);
}

inline void feed(app::RemoteSession& s, const Json& message) {
    s.channel()->receiveMessage(jsonText(message));
    settle();
}

}  // namespace kelvo::test
