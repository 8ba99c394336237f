/*
 * Sets up two WebRTC peers in one process, each behind its own bridge, and plays the signalling
 * server between them. PeerPair creates both peers, passes the offer and the answer across, and
 * forwards ICE candidates in both directions, holding back those that arrive before the receiver
 * has its remote description. ConnectedPair builds on it: it opens data channels on the host,
 * negotiates, waits for the connection and finds the channel on the viewer's side. The order is
 * fixed: create, then negotiate, then bothConnected, with the channels made before the offer.
 */
#pragma once

#include <QtTest>
#include <functional>
#include <memory>

#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/peer/peer_connection.h"
#include "tests/support/bridge_client.h"

namespace kelvo::test {

// One side of a call: its own bridge, App's end of it, one peer connection and its events.
struct BridgePeer {
    // Declared before the plugin and the client, which are built on its two ends, so it is
    // destroyed after them.
    MessengerLink link;
    std::unique_ptr<native::MediaBridgePlugin> plugin;
    std::unique_ptr<BridgeClient> client;
    QString pcId;
    // Handed out by the client's listen and never deleted here. It is null until PeerPair::create
    // has subscribed.
    BridgeClient::Recorder* events = nullptr;
    bool remoteSet = false;
    QVariantList heldCandidates;  // the peer's candidates that came before our remote description

    BridgePeer() {
        plugin = std::make_unique<native::MediaBridgePlugin>(link.nativeEnd());
        client = std::make_unique<BridgeClient>(link.appEnd());
    }
    native::PeerConnection* pc() const { return plugin->peerConnection(pcId); }
    // The newest recorded state wins. The result is empty before the first event, so it never
    // compares equal to a real state.
    QString state() const {
        const QVariantList s =
            events ? events->named(QStringLiteral("peerConnectionState")) : QVariantList{};
        return s.isEmpty() ? QString() : s.last().toMap().value(QStringLiteral("state")).toString();
    }
    // Does not wait for the reply, because it is also called from inside the other side's event
    // callback. The reply is dropped, so a refused candidate does not make negotiate fail.
    void addCandidateLater(const QVariant& candidate) {
        MethodChannel(link.appEnd(), QStringLiteral("VelmoWebRTC.Method"))
            .invokeMethod(QStringLiteral("addCandidate"),
                          QVariantMap{{QStringLiteral("peerConnectionId"), pcId},
                                      {QStringLiteral("candidate"), candidate}},
                          [](const MethodResponse&) {});
    }
};

// Two peer connections joined by a signaller written here: candidates trickle both ways as
// soon as the receiving side has its remote description.
class PeerPair {
public:
    BridgePeer host;    // makes every offer
    BridgePeer viewer;  // answers

    bool create(const QVariantMap& configuration = {}) {
        for (BridgePeer* p : {&host, &viewer}) {
            p->client->value(
                QStringLiteral("initialize"),
                {{QStringLiteral("options"),
                  QVariantMap{{QStringLiteral("logSeverity"), QStringLiteral("none")}}}});
            const QVariantMap r = p->client
                                      ->value(QStringLiteral("createPeerConnection"),
                                              {{QStringLiteral("configuration"), configuration},
                                               {QStringLiteral("constraints"), QVariantMap{}}})
                                      .toMap();
            p->pcId = r.value(QStringLiteral("peerConnectionId")).toString();
            // An empty id stands for a failed creation. The id is also part of the event channel's
            // name, so listening would be pointless without it.
            if (p->pcId.isEmpty())
                return false;
            p->events =
                p->client->listen(QStringLiteral("VelmoWebRTC/peerConnectionEvent") + p->pcId);
        }
        // Needs the recorders of both sides, so it can run only after the loop has finished with
        // both.
        wire(host, viewer);
        wire(viewer, host);
        return true;
    }

    // Offer from the host, answer from the viewer; true once both descriptions are set.
    bool negotiate(const QVariantMap& offerConstraints = {}) {
        // Cleared for every round, so that in a renegotiation new candidates wait again until the
        // new description is in place.
        host.remoteSet = viewer.remoteSet = false;
        const MethodResponse offer =
            host.client->call(QStringLiteral("createOffer"),
                              withPc(host, {{QStringLiteral("constraints"), offerConstraints}}));
        if (offer.kind != MethodResponse::Kind::Value)
            return false;
        lastOffer = offer.value.toMap();
        // Setting the local description starts the host's candidate gathering. Its candidates can
        // therefore reach the viewer before the offer does, and they go to heldCandidates.
        if (!ok(host.client->call(QStringLiteral("setLocalDescription"),
                                  withPc(host, {{QStringLiteral("description"), lastOffer}}))))
            return false;
        // A copy is rewritten, so the host keeps the offer it made while the viewer gets the
        // altered one.
        QVariantMap offerOnTheWay = lastOffer;
        if (rewriteOffer)
            rewriteOffer(offerOnTheWay);
        if (!ok(viewer.client->call(
                QStringLiteral("setRemoteDescription"),
                withPc(viewer, {{QStringLiteral("description"), offerOnTheWay}}))))
            return false;
        // Only now can the viewer take candidates. A failure above returns first and leaves them
        // held.
        flush(viewer);
        const MethodResponse answer =
            viewer.client->call(QStringLiteral("createAnswer"),
                                withPc(viewer, {{QStringLiteral("constraints"), QVariantMap{}}}));
        if (answer.kind != MethodResponse::Kind::Value)
            return false;
        lastAnswer = answer.value.toMap();
        if (!ok(viewer.client->call(QStringLiteral("setLocalDescription"),
                                    withPc(viewer, {{QStringLiteral("description"), lastAnswer}}))))
            return false;
        QVariantMap answerOnTheWay = lastAnswer;
        if (rewriteAnswer)
            rewriteAnswer(answerOnTheWay);
        // The host accepts an answer only after its own offer is set locally, which was done
        // above.
        if (!ok(host.client->call(QStringLiteral("setRemoteDescription"),
                                  withPc(host, {{QStringLiteral("description"), answerOnTheWay}}))))
            return false;
        flush(host);
        return true;
    }

    // Both sides have to be in the state at the same moment. One that connected and then dropped
    // does not count, since state() gives the latest event.
    bool bothConnected(int timeoutMs) {
        return spinUntil(
            [&] {
                return host.state() == QLatin1String("connected") &&
                       viewer.state() == QLatin1String("connected");
            },
            timeoutMs);
    }

    // Takes the arguments by value, so the caller's map is untouched. A peerConnectionId already
    // in them is replaced.
    static QVariantMap withPc(const BridgePeer& p, QVariantMap args) {
        args.insert(QStringLiteral("peerConnectionId"), p.pcId);
        return args;
    }
    // Prints the error code and message, because the callers pass on nothing but false.
    static bool ok(const MethodResponse& r) {
        if (r.kind != MethodResponse::Kind::Value)
            qWarning("call failed: %s %s", qPrintable(r.code), qPrintable(r.message));
        return r.kind == MethodResponse::Kind::Value;
    }

    QVariantMap lastOffer;
    QVariantMap lastAnswer;
    // What happens to a description between its maker and the other side (a signalling path
    // that rewrites it); lastOffer and lastAnswer stay as made.
    std::function<void(QVariantMap&)> rewriteOffer;
    std::function<void(QVariantMap&)> rewriteAnswer;
    // Counts candidates from both sides together, including those still held; candidateLines gets
    // one entry for each.
    int candidatesSeen = 0;
    QStringList candidateLines;

private:
    void wire(BridgePeer& from, BridgePeer& to) {
        // The callback keeps this and a reference to the other peer, so the pair must stay at its
        // address once wired. ConnectedPair holds it through a unique_ptr for its whole life.
        from.events->onEvent = [this, &to](const QVariantMap& e) {
            if (e.value(QStringLiteral("event")).toString() != QLatin1String("onCandidate"))
                return;
            ++candidatesSeen;
            const QVariant c = e.value(QStringLiteral("candidate"));
            candidateLines.append(c.toMap().value(QStringLiteral("candidate")).toString());
            if (to.remoteSet)
                to.addCandidateLater(c);
            else
                to.heldCandidates.append(c);
        };
    }
    static void flush(BridgePeer& p) {
        // The flag is set first, so a candidate that arrives from here on goes straight through.
        // The exchange empties the list before sending, so a later flush sends none of them twice.
        p.remoteSet = true;
        for (const QVariant& c : std::exchange(p.heldCandidates, {}))
            p.addCandidateLater(c);
    }
};

// A connected pair with the session's main channel ("kelvo", asked for as stream 0) open on both
// ends and App listening on both.
struct ConnectedPair {
    // Null until connect has run, and send uses it directly, so connect has to succeed first.
    std::unique_ptr<PeerPair> pair;
    QString hostChannel;
    QString viewerChannel;
    BridgeClient::Recorder* hostChannelEvents = nullptr;
    BridgeClient::Recorder* viewerChannelEvents = nullptr;
    QStringList extraChannels;

    // Channels of `extraLabels` are made on the host before the offer too (stream id -1); their
    // ids are in `extraChannels`.
    bool connect(const QString& label = QStringLiteral("kelvo"),
                 const QStringList& extraLabels = {}) {
        // Replaces an earlier pair with a new one, but the ids in extraChannels are appended to
        // and not cleared.
        pair = std::make_unique<PeerPair>();
        PeerPair& p = *pair;
        if (!p.create())
            return false;
        for (const QString& extra : extraLabels) {
            const MethodResponse r = p.host.client->call(
                QStringLiteral("createDataChannel"),
                PeerPair::withPc(p.host, {{QStringLiteral("label"), extra},
                                          {QStringLiteral("dataChannelDict"),
                                           QVariantMap{{QStringLiteral("ordered"), true},
                                                       {QStringLiteral("protocol"), "sctp"},
                                                       {QStringLiteral("negotiated"), false},
                                                       {QStringLiteral("id"), -1}}}}));
            if (!PeerPair::ok(r))
                return false;
            extraChannels.append(r.value.toMap().value(QStringLiteral("velmoId")).toString());
        }
        // The channel has to exist before the offer is created, so that the offer describes a data
        // transport. Otherwise the first negotiation would connect nothing for it.
        const MethodResponse dc = p.host.client->call(
            QStringLiteral("createDataChannel"),
            PeerPair::withPc(p.host, {{QStringLiteral("label"), label},
                                      {QStringLiteral("dataChannelDict"),
                                       QVariantMap{{QStringLiteral("ordered"), true},
                                                   {QStringLiteral("protocol"), "sctp"},
                                                   {QStringLiteral("negotiated"), false},
                                                   {QStringLiteral("id"), 0}}}}));
        if (!PeerPair::ok(dc))
            return false;
        hostChannel = dc.value.toMap().value(QStringLiteral("velmoId")).toString();
        // Subscribed before negotiating, so the change to open cannot be missed. The channel name
        // is the prefix, the connection id and the channel id joined without a separator.
        hostChannelEvents = p.host.client->listen(QStringLiteral("VelmoWebRTC/dataChannelEvent") +
                                                  p.host.pcId + hostChannel);
        if (!p.negotiate() || !p.bothConnected(20000))
            return false;
        // The viewer creates no channel itself. It learns of the host's channel, and of the id its
        // own bridge gave it, from this event.
        if (!spinUntil([&] { return p.viewer.events->has(QStringLiteral("didOpenDataChannel")); },
                       10000))
            return false;
        viewerChannel = p.viewer.events->named(QStringLiteral("didOpenDataChannel"))
                            .first()
                            .toMap()
                            .value(QStringLiteral("velmoId"))
                            .toString();
        // This can start only now, since the viewer's channel id was not known earlier.
        viewerChannelEvents = p.viewer.client->listen(
            QStringLiteral("VelmoWebRTC/dataChannelEvent") + p.viewer.pcId + viewerChannel);
        return spinUntil(
            [&] {
                // Searches the recorded events, so a channel that opened during the waits above is
                // found at once.
                return hostChannelEvents->has(QStringLiteral("dataChannelStateChanged"),
                                              QStringLiteral("state"), QStringLiteral("open"));
            },
            10000);
    }
    // Each side has its own id for the same channel, so the id has to be chosen together with the
    // side. The response is returned unchecked, which lets a test look at errors too.
    MethodResponse send(bool fromHost, const QString& type, const QVariant& data) {
        BridgePeer& side = fromHost ? pair->host : pair->viewer;
        return side.client->call(QStringLiteral("dataChannelSend"),
                                 PeerPair::withPc(side, {{QStringLiteral("dataChannelId"),
                                                          fromHost ? hostChannel : viewerChannel},
                                                         {QStringLiteral("type"), type},
                                                         {QStringLiteral("data"), data}}));
    }
};

}  // namespace kelvo::test
