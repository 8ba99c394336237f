/*
 * Plays the second, media-only connection of a phone host over a session's signalling channel.
 * prepare() builds the peer connection, captures the display and keeps the offer, send() puts that
 * offer on the wire, and take() feeds in what the viewer sends back. Two flags order the
 * candidates: local ones wait in held_ until the offer has gone out, remote ones in early_ until
 * an answer has come. Messages in both directions carry the leg's id, which tells this leg's
 * traffic from others on the same session.
 */
#include "tests/support/session_peer_phone_leg.h"

#include "app/media_bridge/media_stream_native.h"
#include "app/session/remote_session.h"
#include "app/session_services/connection_pin.h"

namespace kelvo::test {

using namespace kelvo::app;

PhoneMediaLeg::PhoneMediaLeg(RemoteSession& session) : session_(session) {}

PhoneMediaLeg::~PhoneMediaLeg() = default;

QCoro::Task<QString> PhoneMediaLeg::prepare(QString legId) {
    legId_ = legId;
    const QVariantMap configuration{
        {QStringLiteral("iceServers"), jsonToVariant(session_.iceServers())},
        {QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan")}};
    pc_ = co_await createPeerConnection(configuration);
    // Set before setLocalDescription, which starts the gathering, so that no early candidate is
    // missed.
    pc_->onIceCandidate = [this](const RTCIceCandidate& c) {
        // An empty candidate marks the end of gathering and is not passed on.
        if (c.candidate.isEmpty())
            return;
        if (sent_)
            signalCandidate(c);
        else
            held_.append(c);
    };
    const QVariantMap constraints{{QStringLiteral("video"), true},
                                  {QStringLiteral("audio"), false}};
    stream_ = co_await navigator().mediaDevices().getDisplayMedia(constraints);
    const QList<MediaStreamTrackPtr> tracks = stream_->getTracks();
    for (const auto& track : tracks)
        co_await pc_->addTrack(track, stream_);
    // The tracks are added first, since the offer describes only what the connection holds when it
    // is made.
    const RTCSessionDescription offer = co_await pc_->createOffer();
    co_await pc_->setLocalDescription(offer);
    offer_ = offer.sdp;
    co_return sdpFingerprint(offer.sdp);
}

void PhoneMediaLeg::send() {
    // Does nothing before prepare() has stored an offer, and a second call does not repeat it.
    if (!offer_ || sent_)
        return;
    sent_ = true;
    session_.signal(Json{
        {"type", "offer"}, {"sdp", toStd(*offer_)}, {"leg", "media"}, {"legId", toStd(legId_)}});
    const QList<RTCIceCandidate> held = std::exchange(held_, {});
    for (const auto& c : held)
        signalCandidate(c);
}

void PhoneMediaLeg::signalCandidate(const RTCIceCandidate& c) {
    Json candidate{{"candidate", toStd(c.candidate)}};
    candidate["sdpMid"] = c.sdpMid ? Json(toStd(*c.sdpMid)) : Json();
    candidate["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json();
    session_.signal(Json{
        {"type", "ice"}, {"candidate", candidate}, {"leg", "media"}, {"legId", toStd(legId_)}});
}

QCoro::Task<> PhoneMediaLeg::take(Json message) {
    // A message for another leg, or one without an id, is dropped, as is anything that comes
    // before there is a connection.
    if (!pc_ || getString(message, "legId") != legId_)
        co_return;
    const QString type = getString(message, "type").value_or(QString());
    if (type == QLatin1String("answer")) {
        const auto sdp = getString(message, "sdp");
        if (!sdp || answered_)
            co_return;
        // Set before the first wait, so a second answer arriving meanwhile is ignored.
        answered_ = true;
        const RTCSessionDescription answer{*sdp, QStringLiteral("answer")};
        co_await pc_->setRemoteDescription(answer);
        const QList<RTCIceCandidate> early = std::exchange(early_, {});
        for (const auto& c : early)
            co_await pc_->addCandidate(c);
    } else if (type == QLatin1String("ice")) {
        const Json* c = getObject(message, "candidate");
        if (!c)
            co_return;
        RTCIceCandidate candidate;
        candidate.candidate = getString(*c, "candidate").value_or(QString());
        candidate.sdpMid = getString(*c, "sdpMid");
        if (const auto index = getInt(*c, "sdpMLineIndex"))
            candidate.sdpMLineIndex = int(*index);
        // A peer connection cannot add a candidate without a remote description, so those ahead of
        // the answer wait for it.
        if (!answered_)
            early_.append(candidate);
        else
            co_await pc_->addCandidate(candidate);
    }
}

QCoro::Task<> PhoneMediaLeg::close() {
    // Moved into locals so that a second close() finds nothing to do and take() ignores messages
    // while this one waits.
    auto pc = std::move(pc_);
    auto stream = std::move(stream_);
    if (pc)
        co_await pc->close();
    if (stream) {
        const QList<MediaStreamTrackPtr> tracks = stream->getTracks();
        for (const auto& track : tracks)
            co_await track->stop();
        co_await stream->dispose();
    }
}

}  // namespace kelvo::test
