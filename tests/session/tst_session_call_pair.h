/*
 * Runs a host and a viewer session in one process and plays the native media layer for both. Calls
 * to the bridge arrive in answer(), which logs them, offers them to the test's script and
 * otherwise replies from the fields a test has set; a main-channel send is also queued to the
 * other session. A test builds the pair, calls connectHost() or connectViewer() when it needs a
 * peer connection, sets the switches before the step they should affect, then uses settle() or
 * advance() before it reads the logs, since deliveries run on the event loop.
 */
#pragma once

// Two real sessions, a host and a viewer, whose main channels carry each other's messages. The
// media bridge's native end is scripted: it answers every call, records it, and hands what one
// side's main channel sends to the other side's channel on the event loop. Timers run on one
// FakeClock shared by both sides.
#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QtTest>
#include <functional>
#include <memory>
#include <vector>

#include "app/core/api/api.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_ending.h"
#include "app/session/session_peer.h"
#include "tests/support/await.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

// The first letter of the id matters: "addTrack" below reads the kind from it, so an id such as
// "A3" comes back as audio and "V1" as video, whatever kind was passed here.
inline QVariantMap trackMap(const QString& id, const QString& kind) {
    return {{"id", id},
            {"label", kind},
            {"kind", kind},
            {"enabled", true},
            {"remote", false},
            {"readyState", "live"},
            {"settings", QVariantMap{}}};
}

class SessionPair {
public:
    struct Call {
        QString method;
        QVariantMap arguments;
    };

    // The bridge is reset and given its messenger and handler before the sessions are made, so a
    // call made while they are being built already finds an answer.
    explicit SessionPair(bool unattended = false) {
        app::WebRTC::resetForTesting();
        app::WebRTC::setMessenger(link.appEnd());
        methods.setMethodCallHandler(
            [this](const MethodCall& call, MethodResult result) { answer(call, result); });
        host =
            std::make_unique<app::RemoteSession>(api, true, app::RemoteSession::Options{}, clock);
        viewer =
            std::make_unique<app::RemoteSession>(api, false, app::RemoteSession::Options{}, clock);
        // Puts both sides straight into the state after joining and approval. They share one
        // session id, and no verification is set here.
        for (app::RemoteSession* s : {host.get(), viewer.get()}) {
            app::SessionContext& ctx = s->context();
            ctx.sessionId = QStringLiteral("rs1");
            ctx.approved = true;
            ctx.connected = true;
            ctx.unattended = unattended;
        }
        // The ids "DCH" and "DCV" tell the sides apart: answer() takes a send on "DCH" as the
        // host's and one on anything else as the viewer's.
        host->channel()->bindData(std::make_shared<app::RTCDataChannelNative>(
            QStringLiteral("PCH"), QStringLiteral("kelvo"), QStringLiteral("DCH"),
            app::RTCDataChannelState::Open));
        viewer->channel()->bindData(std::make_shared<app::RTCDataChannelNative>(
            QStringLiteral("PCV"), QStringLiteral("kelvo"), QStringLiteral("DCV"),
            app::RTCDataChannelState::Open));
        // Binding an open channel makes a session announce itself. Those messages are let out and
        // removed from the two message logs, but their entries stay in calls.
        drainEvents();
        hostSent.clear();
        viewerSent.clear();
    }
    // The sessions go while the messenger and its handler still stand, so calls made during their
    // teardown are answered. A side that is already gone is null, which answer() checks before it
    // delivers.
    ~SessionPair() {
        host.reset();
        viewer.reset();
        app::WebRTC::resetForTesting();
    }

    // The host's connection, made by its first offer and answered, so no negotiation runs.
    bool connectHost() {
        auto capture = std::make_shared<app::MediaStreamNative>(QStringLiteral("CAP"),
                                                                QStringLiteral("local"));
        capture->readTracks(QVariantMap{{"audioTracks", QVariantList{}},
                                        {"videoTracks", QVariantList{trackMap("V1", "video")}}},
                            QStringLiteral("local"));
        host->peer()->setCaptureStream(capture);
        if (!waitUntilReady(startTask(host->peer()->offer())))
            return false;
        // The offer bound its own channel; the test's open one stays the main channel.
        host->channel()->bindData(std::make_shared<app::RTCDataChannelNative>(
            QStringLiteral("PCH"), QStringLiteral("kelvo"), QStringLiteral("DCH"),
            app::RTCDataChannelState::Open));
        const Json answer{{"type", "answer"}, {"sdp", kSdp}};
        if (!waitUntilReady(startTask(host->peer()->onAnswer(answer))))
            return false;
        // Only the host's log is emptied; what the viewer sent meanwhile stays in viewerSent.
        drainEvents();
        hostSent.clear();
        return host->peer()->peerConnection() && !host->peer()->awaitingAnswer();
    }
    // The viewer's connection, made by answering an offer.
    bool connectViewer() {
        const Json offer{{"type", "offer"}, {"sdp", kSdp}, {"gen", 1}};
        if (!waitUntilReady(startTask(viewer->peer()->onOffer(offer))))
            return false;
        drainEvents();
        return viewer->peer()->peerConnection() != nullptr;
    }

    // Lets every delivery and answer run (no timer of the FakeClock fires).
    void settle() { drainEvents(20); }
    // Timers that are due run first, then the deliveries they caused. A timer started during
    // settle() waits for the next advance.
    void advance(qint64 ms) {
        clock.advance(ms);
        settle();
    }

    // Repeats the name once for each matching call, so the size of the list is the number of
    // calls.
    QStringList methodsCalled(const QString& method) const {
        QStringList out;
        for (const Call& c : calls)
            if (c.method == method)
                out.append(c.method);
        return out;
    }
    QList<QVariantMap> argumentsOf(const QString& method) const {
        QList<QVariantMap> out;
        for (const Call& c : calls)
            if (c.method == method)
                out.append(c.arguments);
        return out;
    }
    // A message without a text "type" gives an empty entry, which keeps the positions equal to
    // those in the log.
    static QStringList types(const QList<Json>& sent) {
        QStringList out;
        for (const Json& m : sent)
            out.append(getString(m, "type").value_or(QString()));
        return out;
    }

    // Serves as offer and as answer, so the descriptions of both sides carry the same fingerprint
    // line.
    static inline const char* kSdp = "v=0\r\na=fingerprint:sha-256 AB:CD\r\n";

    // The order of the members counts: methods is built from link, and api from clock.
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(app::kWebRtcMethodChannel)};
    FakeClock clock;
    app::Api api{clock, QStringLiteral("http://127.0.0.1:9")};
    std::unique_ptr<app::RemoteSession> host;
    std::unique_ptr<app::RemoteSession> viewer;
    // Filled before the script is asked, so calls a test answers itself are listed too.
    QList<Call> calls;
    QList<Json> hostSent;    // main-channel messages the host sent
    QList<Json> viewerSent;  // and the viewer
    // Read when a message is sent. Switched off, the send still succeeds and is logged, and a
    // delivery already queued still arrives.
    bool deliverToHost = true;
    bool deliverToViewer = true;
    // A test's own answers: a call it answers (returning true) skips the script below.
    std::function<bool(const MethodCall& call, MethodResult& result)> script;

    // The microphone: fails, opens without an audio track, or waits for the test.
    bool micFails = false;
    // Read when the stream is built, so for a held request its value at the release counts, not at
    // the request.
    bool micWithoutAudio = false;
    bool holdMicrophone = false;
    // Requests are held only if micFails is off, because the failure is answered first.
    std::vector<MethodResult> heldMicrophones;
    // Senders whose new parameters are refused, by sender id.
    QSet<QString> refusingSenders;
    // New parameters reach the senders at once, their answers wait for the test.
    bool holdSetParameters = false;
    // The flag is the verdict made when the call came in; a later change to refusingSenders does
    // not alter it.
    std::vector<std::pair<MethodResult, bool>> heldSetParameters;
    // What "getSenders" lists (sender maps), and "getStats" answers.
    QVariantList senders;
    QVariantList stats;

    // The oldest answer to new parameters; false when none waits.
    bool answerHeldSetParameters() {
        if (heldSetParameters.empty())
            return false;
        // Copies the pair out, because the erase below destroys the element it came from.
        auto [result, accepted] = heldSetParameters.front();
        heldSetParameters.erase(heldSetParameters.begin());
        result.success(QVariantMap{{"result", accepted}});
        return true;
    }
    void answerHeldMicrophones() {
        // The list is taken over before anything is answered, so a new microphone request caused
        // by an answer goes into the member and cannot disturb this loop.
        std::vector<MethodResult> held = std::move(heldMicrophones);
        heldMicrophones.clear();
        for (MethodResult& r : held)
            r.success(microphone());
    }

private:
    // Stream and track share one number: with next_ at 6 the result is "MIC7" with track "A7", or
    // with no audio track at all.
    QVariantMap microphone() {
        const QString n = QString::number(++next_);
        return {{"streamId", "MIC" + n},
                {"audioTracks",
                 micWithoutAudio ? QVariantList{} : QVariantList{trackMap("A" + n, "audio")}},
                {"videoTracks", QVariantList{}}};
    }

    void answer(const MethodCall& call, MethodResult& result) {
        const QVariantMap a = call.arguments.toMap();
        calls.append({call.method, a});
        // A script that returns true has taken over the result. It must answer it or keep it for
        // later, or the caller goes on waiting.
        if (script && script(call, result))
            return;
        const QString& m = call.method;
        if (m == QLatin1String("dataChannelSend")) {
            const QString text = a.value("data").toString();
            const bool fromHost = a.value("dataChannelId").toString() == QLatin1String("DCH");
            // Text that does not parse is left out of the logs but is still delivered as it is, so
            // the receiver's own handling of it can be tested.
            if (const auto parsed = parseJson(text.toUtf8()))
                (fromHost ? hostSent : viewerSent).append(*parsed);
            app::RemoteSession* to = fromHost ? viewer.get() : host.get();
            const bool deliver = fromHost ? deliverToViewer : deliverToHost;
            if (deliver && to)
                QMetaObject::invokeMethod(
                    &context_,
                    [this, fromHost, text]() {
                        // Looked up again at delivery, because the session may have been destroyed
                        // after the message was queued.
                        app::RemoteSession* target = fromHost ? viewer.get() : host.get();
                        if (target)
                            target->channel()->receiveMessage(text);
                    },
                    Qt::QueuedConnection);
            return result.success();
        }
        if (m == QLatin1String("createPeerConnection"))
            return result.success(
                QVariantMap{{"peerConnectionId", "PC" + QString::number(++next_)}});
        if (m == QLatin1String("createOffer") || m == QLatin1String("createAnswer"))
            return result.success(
                QVariantMap{{"sdp", QString::fromLatin1(kSdp)},
                            {"type", m == QLatin1String("createOffer") ? "offer" : "answer"}});
        // These ids are "DC" and a number, so never "DCH": a send by the host over such a channel
        // would count as the viewer's. That is why connectHost() binds the "DCH" channel again
        // after the offer.
        if (m == QLatin1String("createDataChannel"))
            return result.success(QVariantMap{{"label", a.value("label")},
                                              {"id", 0},
                                              {"velmoId", "DC" + QString::number(++next_)}});
        if (m == QLatin1String("addTrack")) {
            const QString trackId = a.value("trackId").toString();
            const QString kind = trackId.startsWith('A') ? "audio" : "video";
            QVariantMap sender{
                {"senderId", "S" + QString::number(++next_)},
                {"ownsTrack", true},
                {"rtpParameters",
                 QVariantMap{{"encodings", QVariantList{QVariantMap{{"active", true}}}}}},
                {"track", trackMap(trackId, kind)},
                {"dtmfSender", QVariantMap{}}};
            // Kept so that "getSenders" lists it and new parameters can reach it; no built-in
            // answer takes a sender out again.
            senders.append(sender);
            return result.success(sender);
        }
        if (m == QLatin1String("getSenders"))
            return result.success(QVariantMap{{"senders", senders}});
        if (m == QLatin1String("getStats"))
            return result.success(QVariantMap{{"stats", stats}});
        if (m == QLatin1String("rtpSenderSetParameters")) {
            const QString id = a.value("rtpSenderId").toString();
            const bool refused = refusingSenders.contains(id);
            if (!refused)
                for (QVariant& s : senders) {
                    // toMap() gives a copy, so the changed map has to be written back into the
                    // list.
                    QVariantMap map = s.toMap();
                    if (map.value("senderId").toString() == id) {
                        map.insert("rtpParameters", a.value("parameters"));
                        s = map;
                    }
                }
            // The senders are already updated here; only the answer waits. A refusal is a
            // successful reply whose result is false, not an error.
            if (holdSetParameters) {
                heldSetParameters.emplace_back(result, !refused);
                return;
            }
            return result.success(QVariantMap{{"result", !refused}});
        }
        if (m == QLatin1String("getUserMedia")) {
            if (micFails)
                return result.error("getUserMediaFailed", "Error DOMException",
                                    QVariantMap{{"name", "NotFoundError"}});
            if (holdMicrophone) {
                heldMicrophones.push_back(result);
                return;
            }
            return result.success(microphone());
        }
        // Methods without an answer of their own succeed with no value, so that their callers do
        // not wait.
        result.success();
    }

    // Receiver of the queued deliveries: Qt discards those still pending when it is destroyed.
    QObject context_;
    // One counter numbers connections, channels, senders and microphones, so no number is given
    // twice within a pair.
    int next_ = 0;
};

}  // namespace kelvo::test
