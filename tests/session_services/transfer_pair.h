/*
 * Gives transfer tests a working network path without a signalling server: BridgePair carries
 * offer, answer and ICE candidates between its two ends by direct calls, and Sides runs session
 * transfers on top. Build the pair, call connect(), then make the Sides, since it copies each
 * end's peer connection pointer when constructed, and let the Sides go before the pair it refers
 * to. Both use an end's onChannel slot: Sides installs its handler there and channel() borrows the
 * slot for one call. The waits run the event loop, so callbacks can fire in the middle of these
 * methods.
 */
#pragma once

// Two real peer connections of one in-process media bridge, joined here, inside the network
// namespace the test runs in: file channels between them are real webrtcbin data channels.
// `Sides` adds two SessionTransfers whose main-channel messages go straight to each other.
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session_services/session_transfers.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/support/bridge_client.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"

namespace kelvo::test {

using namespace kelvo::app;

// Swallows whatever the task throws, for closes and candidates whose failure should not end a
// test. The task is taken by value, so the coroutine's own frame keeps it alive while it is
// awaited.
inline QCoro::Task<> quietly(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

class BridgePair {
public:
    // One side of the call. Candidates that arrive before its remote description wait in `held`;
    // `remoteSet` switches them to being added at once. `connected` is set on the first connected
    // state and is not cleared by a later one.
    struct End {
        std::unique_ptr<RTCPeerConnectionNative> pc;
        QList<RTCIceCandidate> held;
        bool remoteSet = false;
        bool connected = false;
        // A channel the other end opened.
        std::function<void(std::shared_ptr<RTCDataChannelNative>)> onChannel;
    };

    BridgePair() {
        WebRTC::resetForTesting();
        link_ = std::make_unique<MessengerLink>();
        plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
        WebRTC::setMessenger(link_->appEnd());
    }
    ~BridgePair() {
        // Closing goes through the bridge, so both connections are closed and released while the
        // plugin and the link still exist. Left to member order, the plugin and link would be
        // destroyed before `a` and `b`, which are declared first.
        for (End* e : {&a, &b})
            if (e->pc)
                QCoro::waitFor(quietly(e->pc->close()));
        a.pc.reset();
        b.pc.reset();
        plugin_.reset();
        link_.reset();
    }

    // Answers false when the two never connected.
    bool connect() {
        QCoro::waitFor(WebRTC::initialize({{"logSeverity", "error"}}));
        const QVariantMap config{{"iceServers", QVariantList{}}, {"sdpSemantics", "unified-plan"}};
        a.pc = QCoro::waitFor(createPeerConnection(config));
        b.pc = QCoro::waitFor(createPeerConnection(config));
        // The callbacks go in before the offer, because setting a local description starts
        // candidate gathering. Candidates from a may reach b before b has a remote description and
        // are held until flush(b); those from b wait for flush(a) in the same way.
        wire(a, b);
        wire(b, a);
        // A first channel makes the offer carry the data section.
        RTCDataChannelInit init;
        init.id = 0;
        main_ = QCoro::waitFor(a.pc->createDataChannel(QStringLiteral("kelvo"), init));
        const RTCSessionDescription offer = QCoro::waitFor(a.pc->createOffer());
        QCoro::waitFor(a.pc->setLocalDescription(offer));
        QCoro::waitFor(b.pc->setRemoteDescription(offer));
        flush(b);
        const RTCSessionDescription answer = QCoro::waitFor(b.pc->createAnswer());
        QCoro::waitFor(b.pc->setLocalDescription(answer));
        QCoro::waitFor(a.pc->setRemoteDescription(answer));
        flush(a);
        return spinUntil([this] { return a.connected && b.connected && mainSeen_; }, 20000);
    }

    // A channel opened on `from` and the same channel as it arrives at the other end.
    std::pair<std::shared_ptr<RTCDataChannelNative>, std::shared_ptr<RTCDataChannelNative>> channel(
        End& from, const QString& label) {
        // The address decides the direction, so `from` must be this pair's own a or b. The
        // temporary handler goes in before the channel is created, so a quick arrival is not
        // missed, and must come out before returning because it refers to locals. Other labels
        // still go to the earlier handler. If nothing arrives within the wait, the second pointer
        // is null.
        End& to = &from == &a ? b : a;
        std::shared_ptr<RTCDataChannelNative> arrived;
        auto earlier = to.onChannel;
        to.onChannel = [&](std::shared_ptr<RTCDataChannelNative> c) {
            if (c->label() == label)
                arrived = c;
            else if (earlier)
                earlier(c);
        };
        auto mine = QCoro::waitFor(from.pc->createDataChannel(label, RTCDataChannelInit{}));
        spinUntil([&] { return arrived != nullptr; }, 10000);
        to.onChannel = earlier;
        return {mine, arrived};
    }

    End a, b;

private:
    void wire(End& from, End& to) {
        from.pc->onConnectionState = [&from](RTCPeerConnectionState s) {
            if (s == RTCPeerConnectionState::Connected)
                from.connected = true;
        };
        from.pc->onIceCandidate = [&to](const RTCIceCandidate& c) {
            if (!to.remoteSet) {
                to.held.append(c);
                return;
            }
            auto t = quietly(to.pc->addCandidate(c));
            Q_UNUSED(t);
        };
        from.pc->onDataChannel = [this, &from](std::shared_ptr<RTCDataChannelNative> c) {
            if (c->label() == QLatin1String("kelvo")) {
                mainSeen_ = true;
                peerMain_ = c;
                return;
            }
            if (from.onChannel) {
                from.onChannel(std::move(c));
            } else {
                auto t = quietly(c->close());
                Q_UNUSED(t);
            }
        };
    }
    void flush(End& e) {
        // Set first, so candidates that come later skip the queue; the exchange empties `held`, so
        // none is added twice.
        e.remoteSet = true;
        for (const RTCIceCandidate& c : std::exchange(e.held, {})) {
            auto t = quietly(e.pc->addCandidate(c));
            Q_UNUSED(t);
        }
    }

    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
    std::shared_ptr<RTCDataChannelNative> main_, peerMain_;
    bool mainSeen_ = false;
};

// Two sessions' transfers over a bridge pair: each side's main-channel messages reach the other
// after a turn of the event loop, in order; `intercept` may change or drop one on its way.
class Sides {
public:
    explicit Sides(BridgePair& pair) : pair_(pair) {
        a = make(pair.a, sentByA, [this](const Json& m) { deliver(b, m); });
        b = make(pair.b, sentByB, [this](const Json& m) { deliver(a, m); });
    }
    ~Sides() {
        // These handlers hold raw pointers to the transfers, so they are removed before the
        // members are destroyed.
        pair_.a.onChannel = nullptr;
        pair_.b.onChannel = nullptr;
    }

    FakeClock clock;
    std::unique_ptr<SessionTransfers> a, b;
    QList<Json> sentByA, sentByB;
    bool reconnecting = false;
    qint64 maxFileBytes = kFileLimitBytes;
    // Answers false to drop the message; may change it.
    std::function<bool(Json& message, bool fromA)> intercept;
    QString error;

private:
    std::unique_ptr<SessionTransfers> make(BridgePair::End& end, QList<Json>& log,
                                           std::function<void(const Json&)> forward) {
        SessionTransfers::Session s;
        s.clock = &clock;
        const bool isA = &end == &pair_.a;
        s.send = [this, &log, forward, isA](const Json& m) {
            // The log takes the message as sent, before `intercept` can change or drop it, so
            // sentByA and sentByB also list what did not arrive.
            log.append(m);
            Json copy = m;
            if (intercept && !intercept(copy, isA))
                return;
            QMetaObject::invokeMethod(
                &context_, [forward, copy] { forward(copy); }, Qt::QueuedConnection);
        };
        s.ready = [] { return true; };
        s.reconnecting = [this] { return reconnecting; };
        s.maxFileBytes = [this] { return maxFileBytes; };
        RTCPeerConnectionNative* pc = end.pc.get();
        s.openPort = [pc](QString label) -> QCoro::Task<std::shared_ptr<FilePort>> {
            std::shared_ptr<RTCDataChannelNative> c =
                co_await pc->createDataChannel(label, RTCDataChannelInit{});
            co_return std::make_shared<ChannelFilePort>(std::move(c));
        };
        s.notify = [] {};
        s.setError = [this](const QString& t) { error = t; };
        auto transfers = std::make_unique<SessionTransfers>(std::move(s));
        SessionTransfers* raw = transfers.get();
        end.onChannel = [raw](std::shared_ptr<RTCDataChannelNative> c) {
            if (!raw->claimChannel(c)) {
                auto t = quietly(c->close());
                Q_UNUSED(t);
            }
        };
        return transfers;
    }
    void deliver(std::unique_ptr<SessionTransfers>& to, const Json& m) {
        if (to) {
            auto t = to->handle(m);
            Q_UNUSED(t);
        }
    }
    BridgePair& pair_;
    QObject context_;  // deliveries still queued when the sides go are dropped with it
};

}  // namespace kelvo::test
