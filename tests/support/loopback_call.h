#pragma once

#include <QList>
#include <QtGlobal>
#include <memory>
#include <utility>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_peer_connection_native.h"

namespace kelvo::test {

// Runs a signalling step whose failure the call itself shows; a failure is only logged.
inline QCoro::Task<> quietly(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        qWarning("signaller: %s", e.what());
    }
}

// One peer connection of a call between two in this process. Candidates that arrive before
// the connection has the other end's description wait in `held`.
struct LoopbackEnd {
    std::unique_ptr<app::RTCPeerConnectionNative> pc;
    QList<app::RTCIceCandidate> held;
    bool remoteSet = false;
};

// Hands `from`'s candidates to `to`, holding them until `to` has its remote description.
inline void passCandidates(LoopbackEnd& from, LoopbackEnd& to) {
    from.pc->onIceCandidate = [&to](const app::RTCIceCandidate& c) {
        if (!to.remoteSet) {
            to.held.append(c);
            return;
        }
        auto t = quietly(to.pc->addCandidate(c));
        Q_UNUSED(t);
    };
}

struct LoopbackDescriptions {
    app::RTCSessionDescription offer;
    app::RTCSessionDescription answer;
};

// The offer of `offerer` and the answer of `answerer`, each set on both ends; the candidates
// held for an end go to it once it has its remote description.
inline LoopbackDescriptions exchangeDescriptions(LoopbackEnd& offerer, LoopbackEnd& answerer) {
    const auto flush = [](LoopbackEnd& e) {
        e.remoteSet = true;
        for (const app::RTCIceCandidate& c : std::exchange(e.held, {})) {
            auto t = quietly(e.pc->addCandidate(c));
            Q_UNUSED(t);
        }
    };
    LoopbackDescriptions out;
    out.offer = QCoro::waitFor(offerer.pc->createOffer());
    QCoro::waitFor(offerer.pc->setLocalDescription(out.offer));
    QCoro::waitFor(answerer.pc->setRemoteDescription(out.offer));
    flush(answerer);
    out.answer = QCoro::waitFor(answerer.pc->createAnswer());
    QCoro::waitFor(answerer.pc->setLocalDescription(out.answer));
    QCoro::waitFor(offerer.pc->setRemoteDescription(out.answer));
    flush(offerer);
    return out;
}

}  // namespace kelvo::test
