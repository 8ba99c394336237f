#pragma once

#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_peer_connection_native.h"
#include "toolkit/json.h"

namespace kelvo::app {
class RemoteSession;
}

namespace kelvo::test {

// What a phone host's broadcast service does beside its session, played by a test host: a second
// peer connection that sends this process's X display, offered over the host session's
// signalling with "leg": "media". The viewer learns of it from the "media.leg" the test hands it.
class PhoneMediaLeg {
public:
    explicit PhoneMediaLeg(app::RemoteSession& session);
    ~PhoneMediaLeg();

    // Captures the display and makes the offer; answers the offer's DTLS fingerprint.
    QCoro::Task<QString> prepare(QString legId);
    // Sends the offer and the candidates gathered so far; later ones go as they come.
    void send();
    // The session's media-leg messages: the viewer's answer and candidates.
    QCoro::Task<> take(Json message);
    QCoro::Task<> close();

    bool answered() const { return answered_; }

private:
    void signalCandidate(const app::RTCIceCandidate& c);

    app::RemoteSession& session_;
    QString legId_;
    std::unique_ptr<app::RTCPeerConnectionNative> pc_;
    app::MediaStreamPtr stream_;
    std::optional<QString> offer_;
    bool sent_ = false;
    bool answered_ = false;
    QList<app::RTCIceCandidate> held_;
    QList<app::RTCIceCandidate> early_;
};

}  // namespace kelvo::test
