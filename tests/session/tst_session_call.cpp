// The voice call between two real sessions: the invitation and its answers, the ring time, the
// decline guard, the microphone that fails or opens late, mute, a second call on the same sender,
// the host's wait for a running negotiation, and anytime access without calls.
#include <QtTest>

#include "tests/session/tst_session_call_pair.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Keeps the order of sending and drops everything outside the call protocol, so one comparison
// with an expected list checks which call messages went out, how many and in what order, whatever
// else the session sent.
QStringList callTypes(const QList<Json>& sent) {
    QStringList out;
    for (const QString& t : SessionPair::types(sent))
        if (t.startsWith(QLatin1String("call.")))
            out.append(t);
    return out;
}

// An empty string means that no notice is shown; otherwise the tests compare it with short keys
// such as "declined" or "noAnswer".
QString notice(const RemoteSession& s) {
    return s.callNoticeText();
}

}  // namespace

// Every test builds its own SessionPair, so no phase, timer or recorded message carries over. The
// usual step is to start a task without waiting for it, let settle() deliver what follows, then
// check both sides. Time moves through advance(), which lets the tests hit exact limits.
class TestSessionCall : public QObject {
    Q_OBJECT
private slots:
    // Both calls start before settle() runs, so the two invitations cross. Each side takes the
    // other's invitation as the answer to its own: both become active although neither sends
    // "call.accept".
    void bothCallAtOnce() {
        SessionPair p;
        QVERIFY(p.connectHost());
        QVERIFY(p.host->canCall());
        startTask(p.host->startCall());
        startTask(p.viewer->startCall());
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::active);
        QCOMPARE(p.viewer->callPhase(), CallPhase::active);
        QCOMPARE(callTypes(p.hostSent), QStringList{"call.invite"});
        QCOMPARE(callTypes(p.viewerSent), QStringList{"call.invite"});
        // The host put its microphone on the connection and offered it once.
        QVERIFY(p.host->audioSender());
        // Both sides started a call, yet the count must be 1: crossing invitations must not make
        // the host offer its track twice.
        QCOMPARE(p.host->call()->renegotiations(), 1);
        // Neither ring timer is left to end the call.
        p.advance(SessionCall::kRingMs);
        QCOMPARE(p.host->callPhase(), CallPhase::active);
        QCOMPARE(p.viewer->callPhase(), CallPhase::active);
    }

    // Covers the guard that keeps a declined caller from ringing again at once. The first decline
    // is at 0 ms, the second invitation at 4000 ms falls inside the guard, and the third at 5000
    // ms is past it.
    void invitationSoonAfterADeclineIsDeclinedAtOnce() {
        SessionPair p;
        startTask(p.host->startCall());
        p.settle();
        QCOMPARE(p.viewer->callPhase(), CallPhase::ringing);
        startTask(p.viewer->answerCall(false));
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        QCOMPARE(notice(*p.host), QStringLiteral("declined"));
        // The caller opens its microphone before it invites, so a decline has to close it again.
        QVERIFY(!p.host->micStream());

        p.advance(4000);
        // Removes the first decline from the record, so the "call.decline" found below can only be
        // the automatic one.
        p.viewerSent.clear();
        startTask(p.host->startCall());
        p.settle();
        QCOMPARE(p.viewer->callPhase(), CallPhase::idle);
        QCOMPARE(callTypes(p.viewerSent), QStringList{"call.decline"});
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        QCOMPARE(notice(*p.host), QStringLiteral("declined"));

        // Once 5 s have passed, an invitation rings again.
        p.advance(1000);
        // Only 1000 ms have passed since the automatic decline, but 5000 ms since the user's own.
        // That this invitation rings shows that an automatic decline does not start the guard
        // anew.
        startTask(p.host->startCall());
        p.settle();
        QCOMPARE(p.viewer->callPhase(), CallPhase::ringing);
        QCOMPARE(p.host->callPhase(), CallPhase::calling);
    }

    void unansweredCallsEndAfterTheRingTime() {
        SessionPair p;
        startTask(p.host->startCall());
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::calling);
        QCOMPARE(p.viewer->callPhase(), CallPhase::ringing);
        // Stops one millisecond short of the limit and then adds that millisecond, which pins the
        // ring time exactly: a timer that fires early fails here, a late one fails after the next
        // step.
        p.advance(SessionCall::kRingMs - 1);
        QCOMPARE(p.host->callPhase(), CallPhase::calling);
        QCOMPARE(p.viewer->callPhase(), CallPhase::ringing);
        p.advance(1);
        // The caller gives up with "call.end" and says nobody answered; the called side declines
        // and shows nothing.
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        // Both sides time out in the same step, so a "call.decline" is also on its way to the
        // caller. It must not turn this notice into "declined".
        QCOMPARE(notice(*p.host), QStringLiteral("noAnswer"));
        QCOMPARE(callTypes(p.hostSent), (QStringList{"call.invite", "call.end"}));
        QVERIFY(!p.host->micStream());
        QCOMPARE(p.viewer->callPhase(), CallPhase::idle);
        QCOMPARE(notice(*p.viewer), QString());
        QCOMPARE(callTypes(p.viewerSent), QStringList{"call.decline"});
    }

    // The called side has accepted but is still waiting for its microphone when the caller hangs
    // up. The late microphone must neither revive the call nor stay open.
    void peerHangsUpWhileTheMicrophoneOpens() {
        SessionPair p;
        startTask(p.host->startCall());
        p.settle();
        // Set only after the host's call has opened its own microphone, so the viewer's request is
        // the one held back.
        p.holdMicrophone = true;
        startTask(p.viewer->answerCall(true));
        p.settle();
        // Proves that the request is really pending; without it the hang-up below might come after
        // the microphone had opened and test another case.
        QCOMPARE(p.heldMicrophones.size(), size_t(1));
        startTask(p.host->hangUp());
        p.settle();
        QCOMPARE(p.viewer->callPhase(), CallPhase::idle);
        p.answerHeldMicrophones();
        p.settle();
        QCOMPARE(p.viewer->callPhase(), CallPhase::idle);
        QVERIFY(!p.viewer->micStream());
        QCOMPARE(notice(*p.viewer), QString());
        // Acceptance is sent only once the microphone is there. The call was over by then, so not
        // even "call.accept" may go out.
        QVERIFY(callTypes(p.viewerSent).isEmpty());
        // The microphone that opened too late was stopped and let go.
        QCOMPARE(p.argumentsOf("streamDispose").size(), 2);  // the host's and the viewer's
        // The host opened the first stream and closed it on hanging up. The viewer's is the
        // second, "MIC2", and is disposed last because it arrived after the call had ended.
        QCOMPARE(p.argumentsOf("streamDispose").last().value("streamId").toString(),
                 QStringLiteral("MIC2"));
    }

    // Three ways to end up without a microphone: it fails for the caller, it fails for the called
    // side, and it opens without an audio track. Each ends with the "microphone" notice and the
    // host idle or without a stream.
    void microphoneThatCannotOpen() {
        SessionPair p;
        p.micFails = true;
        startTask(p.host->startCall());
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        QCOMPARE(notice(*p.host), QStringLiteral("microphone"));
        // The microphone comes before the invitation, so the other side never hears of a call that
        // could not start.
        QVERIFY(callTypes(p.hostSent).isEmpty());

        // An incoming call that this side cannot answer is declined.
        p.micFails = false;
        startTask(p.viewer->startCall());
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::ringing);
        // The incoming call also clears the notice left by the failed attempt.
        QCOMPARE(notice(*p.host), QString());
        // The viewer's microphone is already open, so from here the failure hits only the host's
        // answer.
        p.micFails = true;
        startTask(p.host->answerCall(true));
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        QCOMPARE(notice(*p.host), QStringLiteral("microphone"));
        // The record was not cleared, so this single entry covers both attempts: nothing from the
        // failed call, one decline for the incoming one.
        QCOMPARE(callTypes(p.hostSent), QStringList{"call.decline"});
        QCOMPARE(notice(*p.viewer), QStringLiteral("declined"));
        QVERIFY(!p.viewer->micStream());

        // A stream without an audio track is no microphone either.
        p.micFails = false;
        p.micWithoutAudio = true;
        // The notice already reads "microphone" from the step before; dismissing it makes sure the
        // comparison below sees a new one.
        p.host->dismissCallNotice();
        startTask(p.host->startCall());
        p.settle();
        QCOMPARE(notice(*p.host), QStringLiteral("microphone"));
        QVERIFY(!p.host->micStream());
    }

    void muteDuringACallOnly() {
        SessionPair p;
        QVERIFY(p.connectHost());
        // Without a call the request is dropped, not remembered, so a later call does not start
        // muted.
        p.host->setMicMuted(true);
        QVERIFY(!p.host->micMuted());
        startTask(p.host->startCall());
        p.settle();
        startTask(p.viewer->answerCall(true));
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::active);
        // Muting disables this track and leaves the stream open, so the same track can be enabled
        // again later in the call.
        const QString micTrack = p.host->micStream()->audioTracks().first()->id();
        p.host->setMicMuted(true);
        p.settle();
        QVERIFY(p.host->micMuted());
        QVERIFY(p.viewer->peerMicMuted());
        QCOMPARE(p.hostSent.last(), (Json{{"type", "call.mute"}, {"muted", true}}));
        const QVariantMap enable = p.argumentsOf("mediaStreamTrackSetEnable").last();
        QCOMPARE(enable.value("trackId").toString(), micTrack);
        QCOMPARE(enable.value("enabled").toBool(), false);
        p.host->setMicMuted(false);
        p.settle();
        QVERIFY(!p.viewer->peerMicMuted());
        // A hang-up clears both mute states.
        p.host->setMicMuted(true);
        p.settle();
        // The viewer hangs up, so the host has to clear its own mute on a received message, while
        // the viewer clears what it knew of the host's mute by itself.
        startTask(p.viewer->hangUp());
        p.settle();
        QCOMPARE(notice(*p.host), QStringLiteral("ended"));
        QVERIFY(!p.host->micMuted());
        QVERIFY(!p.viewer->peerMicMuted());
    }

    // The first call adds an audio sender on each side. A later call only puts a new track on it,
    // which WebRTC allows without a new offer.
    void secondCallReusesTheSenders() {
        SessionPair p;
        QVERIFY(p.connectHost());
        QVERIFY(p.connectViewer());
        startTask(p.host->startCall());
        p.settle();
        startTask(p.viewer->answerCall(true));
        p.settle();
        QCOMPARE(p.host->call()->renegotiations(), 1);
        QVERIFY(p.host->audioSender());
        // The viewer's microphone goes on its connection as it answers the host's offer.
        QVERIFY(!p.viewer->audioSender());
        // Runs the viewer's attach step directly; until then its call is active without an audio
        // sender.
        QVERIFY(waitUntilReady(startTask(p.viewer->_attachMicrophoneToAnswer())));
        p.settle();
        QVERIFY(p.viewer->audioSender());
        const QString hostSender = p.host->audioSender()->senderId();
        const QString viewerSender = p.viewer->audioSender()->senderId();
        // Both counts are taken once the first call is fully set up, so any increase found at the
        // end belongs to the second call.
        const int tracksAdded = p.argumentsOf("addTrack").size();
        const int offers = p.argumentsOf("createOffer").size();

        startTask(p.host->hangUp());
        p.settle();
        // The senders stay, without a track.
        QVERIFY(p.host->audioSender() && !p.host->audioSender()->track());
        QVERIFY(p.viewer->audioSender() && !p.viewer->audioSender()->track());

        // Moves past the decline guard, so that it cannot turn away the next invitation.
        p.advance(SessionCall::kDeclineGuardMs);
        // The second call goes the other way, which shows that reuse does not depend on who calls.
        startTask(p.viewer->startCall());
        p.settle();
        startTask(p.host->answerCall(true));
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::active);
        QCOMPARE(p.host->audioSender()->senderId(), hostSender);
        QCOMPARE(p.viewer->audioSender()->senderId(), viewerSender);
        // The same sender must carry the track of the newly opened microphone, not the one from
        // the first call.
        QCOMPARE(p.host->audioSender()->track()->id(),
                 p.host->micStream()->audioTracks().first()->id());
        QCOMPARE(p.viewer->audioSender()->track()->id(),
                 p.viewer->micStream()->audioTracks().first()->id());
        QCOMPARE(p.argumentsOf("addTrack").size(), tracksAdded);
        QCOMPARE(p.argumentsOf("createOffer").size(), offers);
        // The count runs on across calls, so 1 is still the first call's renegotiation.
        QCOMPARE(p.host->call()->renegotiations(), 1);
    }

    // The host offers its call track only once no negotiation runs; the wait gives up when the
    // call ends and after 10 s.
    // Renegotiations the host asks for while its offer waits for the answer: they wait for it,
    // then run as one (an ICE restart, since one of them was); an answer that never comes holds
    // them only until it is overdue.
    void renegotiationWaitsForTheAwaitedAnswer_data() {
        QTest::addColumn<bool>("answered");
        QTest::newRow("answered") << true;
        QTest::newRow("never answered") << false;
    }
    void renegotiationWaitsForTheAwaitedAnswer() {
        QFETCH(bool, answered);
        SessionPair p;
        QVERIFY(p.connectHost());
        SessionPeer& peer = *p.host->peer();
        QVERIFY(waitUntilReady(startTask(peer.renegotiate())));
        QVERIFY(peer.awaitingAnswer());
        const int offers = p.argumentsOf("createOffer").size();
        // The generation ties an answer to its offer; the answer built below has to carry this
        // number.
        const int generation = peer.offerGeneration();
        // The restart is asked for first and the plain renegotiation second, so the later request
        // must not erase the restart flag. Both tasks finish while the requests are merely queued.
        QVERIFY(waitUntilReady(startTask(peer.renegotiate(true))));
        QVERIFY(waitUntilReady(startTask(peer.renegotiate())));
        p.advance(SessionPeer::kAnswerOverdueMs - 1);
        QCOMPARE(p.argumentsOf("createOffer").size(), offers);
        QCOMPARE(peer.offerGeneration(), generation);
        QVERIFY(peer.renegotiationQueued());
        if (answered) {
            const Json answer{{"type", "answer"}, {"sdp", SessionPair::kSdp}, {"gen", generation}};
            // The answer arrives one millisecond before it would be overdue, so it is the answer
            // that releases the queue here, not the time limit.
            QVERIFY(waitUntilReady(startTask(peer.onAnswer(answer))));
            p.settle();
        } else {
            p.advance(1);
        }
        // Two requests were queued, but the count rises by one only, since they are merged.
        QTRY_COMPARE(p.argumentsOf("createOffer").size(), offers + 1);
        QCOMPARE(peer.offerGeneration(), generation + 1);
        QVERIFY(!peer.renegotiationQueued());
        QVERIFY(peer.awaitingAnswer());
        const QVariantMap constraints =
            p.argumentsOf("createOffer").last().value("constraints").toMap();
        QCOMPARE(constraints.value("iceRestart").toBool(), true);
        // Nothing else was waiting: the new offer's own wait runs out without another one.
        p.advance(SessionPeer::kAnswerOverdueMs);
        QCOMPARE(p.argumentsOf("createOffer").size(), offers + 1);
    }

    void negotiationWaitIsBounded_data() {
        QTest::addColumn<bool>("hangUpDuringTheWait");
        QTest::newRow("call ends during the wait") << true;
        QTest::newRow("answer never comes") << false;
    }
    void negotiationWaitIsBounded() {
        QFETCH(bool, hangUpDuringTheWait);
        SessionPair p;
        QVERIFY(p.connectHost());
        // An offer of the host is still waiting for its answer.
        QVERIFY(waitUntilReady(startTask(p.host->peer()->renegotiate())));
        QVERIFY(p.host->peer()->awaitingAnswer());
        const int offers = p.argumentsOf("createOffer").size();
        startTask(p.host->startCall());
        p.settle();
        startTask(p.viewer->answerCall(true));
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::active);
        // The call is active and the host wants to offer its track, but the earlier offer is still
        // open, so the count must not move.
        p.advance(1000);
        QCOMPARE(p.argumentsOf("createOffer").size(), offers);
        if (hangUpDuringTheWait) {
            startTask(p.host->hangUp());
            p.settle();
        }
        // Advances one poll interval at a time, so that the waiting code can look again after each
        // step, and goes on well past the limit of the wait.
        for (int i = 0; i < 400; ++i)
            p.advance(SessionCall::kNegotiationPollMs);
        // A call that ended during the wait has nothing left to offer, hence 0. Otherwise the
        // track is offered once, even though the earlier answer never came.
        QCOMPARE(p.host->call()->renegotiations(), hangUpDuringTheWait ? 0 : 1);
        QCOMPARE(p.argumentsOf("createOffer").size(), offers + (hangUpDuringTheWait ? 0 : 1));
    }

    void anytimeAccessHasNoCalls() {
        SessionPair p(true);
        QVERIFY(!p.host->canCall());
        QVERIFY(!p.viewer->canCall());
        startTask(p.host->startCall());
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        // The call is refused before the microphone is asked for, so the user sees no recording
        // start.
        QVERIFY(p.argumentsOf("getUserMedia").isEmpty());
        // Feeds the invitation straight into the host's channel, because the viewer's own session
        // would refuse to send one. The host drops it without even a decline.
        p.host->channel()->receiveMessage(QStringLiteral(R"({"type":"call.invite"})"));
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        QVERIFY(callTypes(p.hostSent).isEmpty());
    }

    void messagesThatDoNotFitThePhaseAreIgnored_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("accept while idle") << R"({"type":"call.accept"})";
        QTest::newRow("decline while idle") << R"({"type":"call.decline"})";
        QTest::newRow("end while idle") << R"({"type":"call.end"})";
        QTest::newRow("mute while idle") << R"({"type":"call.mute","muted":true})";
    }
    // A stray message must leave no trace in an idle session: no notice, no reply, and no mute
    // state that the next call would inherit.
    void messagesThatDoNotFitThePhaseAreIgnored() {
        QFETCH(QString, message);
        SessionPair p;
        p.host->channel()->receiveMessage(message);
        p.settle();
        QCOMPARE(p.host->callPhase(), CallPhase::idle);
        QCOMPARE(notice(*p.host), QString());
        QVERIFY(!p.host->peerMicMuted());
        QVERIFY(callTypes(p.hostSent).isEmpty());
    }

    void sessionEndClosesTheMicrophoneSilently() {
        SessionPair p;
        startTask(p.host->startCall());
        p.settle();
        startTask(p.viewer->answerCall(true));
        p.settle();
        QVERIFY(p.viewer->micStream());
        // Drops the viewer's "call.accept", so that the check at the end sees only what the
        // cleanup sends.
        p.viewerSent.clear();
        QVERIFY(waitUntilReady(p.viewer->ending()->cleanup()));
        QCOMPARE(p.viewer->callPhase(), CallPhase::idle);
        QVERIFY(!p.viewer->micStream());
        // Cleanup closes the call locally and sends no "call.end", unlike a hang-up.
        QVERIFY(callTypes(p.viewerSent).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSessionCall)
#include "tst_session_call.moc"
