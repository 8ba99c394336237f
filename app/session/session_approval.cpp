/*
 * Moves a session from a connection request to an approved, code-checked one by writing what
 * signalling and the people say into the shared SessionContext. On the host, onRequest records who
 * asks, approve posts the person's decision, and onApproved marks the session approved; the other
 * side only waits and takes over the result. Beside this runs the security code: commitments and
 * nonces pass through onVerify and sendNonce until confirmSharePeer releases the held-back capture
 * and tools, or verificationFailed ends the session. A coroutine that still needs the session
 * after a co_await tests its lifetime token first.
 */
#include "app/session/session_approval.h"

#include <QUrl>
#include <algorithm>
#include <exception>

#include "app/core/api/api.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_ending.h"
#include "app/session/session_peer.h"
#include "app/session/signalling_socket.h"
#include "app/session_services/verification_texts.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// An id such as "a/b" becomes "a%2Fb", so it stays a single segment of the request path.
QString encoded(const QString& id) {
    return QString::fromUtf8(QUrl::toPercentEncoding(id));
}

std::optional<QString> textOrNone(const Json& message, std::string_view key) {
    return getString(message, key);
}

}  // namespace

SessionApproval::SessionApproval(SessionContext& ctx) : ctx_(ctx) {}
SessionApproval::~SessionApproval() = default;

Json SessionApproval::readParticipant(const Json& value) {
    if (!value.is_object() || getString(value, "kind") != QStringLiteral("agent"))
        return Json();
    return value;
}

void SessionApproval::setAgentMode(const Json& participant) {
    const auto mode = getString(participant, "mode");
    // A missing or unknown mode counts as "supervised", so only the exact word "full" widens what
    // the agent may do.
    agentMode_ =
        mode == QStringLiteral("full") ? QStringLiteral("full") : QStringLiteral("supervised");
}

void SessionApproval::onRequest(const Json& message) {
    // A repeated request must not replace the requester or reset the agent's mode once the person
    // has allowed it, even while the decision is still on its way.
    if (ctx_.isHost && (ctx_.approved || ctx_.localApproval))
        return;
    ctx_.requesterName = textOrNone(message, "name");
    ctx_.requesterVerified = getBool(message, "verified").value_or(false);
    ctx_.requesterWorkspace = getString(message, "workspace").value_or(QString());
    ctx_.requesterEmailDomain = getString(message, "emailDomain").value_or(QString());
    if (ctx_.isHost) {
        // Written even when the message names no agent, so the agent of an earlier request cannot
        // carry over to a person's request.
        participant_ =
            readParticipant(message.contains("participant") ? message["participant"] : Json());
        localFullUntil_.reset();
        agentModeChangeFailed_ = false;
        agentMode_ = QStringLiteral("supervised");
        ctx_.setStatus(kApprovalRequested);
        // Not awaited: the question is already on show, and the signal reaches the listeners
        // through notify when it arrives.
        loadPeerSignal();
    } else {
        ctx_.peerName = ctx_.requesterName.value_or(QString());
        ctx_.setStatus(kWaitingForTheirAnswer);
    }
}

QCoro::Task<> SessionApproval::loadPeerSignal() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.signedIn() || ctx_.sessionId.isEmpty())
        co_return;
    const QString method = QStringLiteral("GET");
    const QString path = QStringLiteral("/api/abuse/signal/session/") + encoded(ctx_.sessionId);
    // The signal is an extra. A failed request leaves peerSignal as it was and does not disturb
    // the approval.
    try {
        Json signal = co_await ctx_.api.request(method, path);
        if (!alive || ctx_.disposed)
            co_return;
        ctx_.peerSignal = std::move(signal);
        if (ctx_.notify)
            ctx_.notify();
    } catch (...) {
    }
}

QCoro::Task<> SessionApproval::onApproved(Json message) {
    // With a security-code check, a host takes "approved" only after its own person allowed the
    // request; otherwise the message changes nothing.
    if (ctx_.isHost && ctx_.verification && !ctx_.localApproval)
        co_return;
    const Json participant =
        readParticipant(message.contains("participant") ? message["participant"] : Json());
    // The approval must name the agent that asked. If the request said agentId "a1" and the
    // approval says "a2", this throws before any approval state is written. An approval without an
    // agent passes and leaves the mode that approve set.
    if (ctx_.isHost && !participant_.is_null()) {
        if (!participant.is_null() &&
            (getString(participant, "agentId") != getString(participant_, "agentId") ||
             getString(participant, "onBehalfOfId") != getString(participant_, "onBehalfOfId")))
            throw VerificationFailure(kHelperChanged);
        if (!participant.is_null())
            setAgentMode(participant);
    }
    // Read before everApproved is set: a later approval of the same session refreshes the fields
    // below but does not put the status back to its first step.
    const bool firstApproval = !ctx_.everApproved;
    ctx_.everApproved = true;
    ctx_.approved = true;
    ctx_.consentPending = false;
    if (const auto peer = getString(message, "peer"))
        ctx_.peerName = *peer;
    if (ctx_.isHost) {
        // The three fields change together. When "verified" is present, a missing workspace or
        // domain becomes empty, so old details never stand beside a new answer.
        if (const auto verified = getBool(message, "verified")) {
            ctx_.requesterVerified = *verified;
            ctx_.requesterWorkspace = getString(message, "workspace").value_or(QString());
            ctx_.requesterEmailDomain = getString(message, "emailDomain").value_or(QString());
        }
    }
    // Without a list in the message the servers received earlier stay in use.
    if (const Json* servers = getArray(message, "iceServers"))
        ctx_.iceServers = *servers;
    if (ctx_.ended || ctx_.terminal())
        co_return;
    if (firstApproval)
        ctx_.setStatus(ctx_.isHost ? kChooseScreen : kWaitingForHostToShare);
    // A host that already captures sends its first offer here, once the peer connection exists.
}

void SessionApproval::onVerify(const Json& message) {
    if (!ctx_.verification)
        return;
    // A "result" ("confirmed", "mismatch") only tells what the other device decided; a side that
    // found the check failed sends "end" right after it, and that ends this side too.
    if (const auto commit = getString(message, "commit"))
        ctx_.verification->setPeerCommitment(*commit);
    // The peer's nonce may be what this side was waiting for, so each arrival tries sendNonce, and
    // releaseNonce decides whether anything goes out.
    if (const auto nonce = getString(message, "nonce")) {
        ctx_.verification->setPeerNonce(*nonce);
        sendNonce();
    }
}

void SessionApproval::sendNonce() {
    if (!ctx_.verification)
        return;
    if (const auto nonce = ctx_.verification->releaseNonce())
        ctx_.signalling->signal(Json{{"type", "verify"}, {"nonce", toStd(*nonce)}});
}

// Sends again only what already went out: it reads releasedNonce, where sendNonce calls
// releaseNonce, so a repeat cannot give the nonce away early.
void SessionApproval::repeatVerification() {
    if (!ctx_.verification)
        return;
    if (ctx_.isHost) {
        // Only once a peer connection exists was the commitment sent.
        const auto commit = ctx_.verification->commitment();
        if (commit && ctx_.peer && ctx_.peer->peerConnection())
            ctx_.signalling->signal(Json{{"type", "verify"}, {"commit", toStd(*commit)}});
    }
    if (const auto& nonce = ctx_.verification->releasedNonce())
        ctx_.signalling->signal(Json{{"type", "verify"}, {"nonce", toStd(*nonce)}});
}

void SessionApproval::respondConsent(bool allow) {
    if (!ctx_.consentPending || ctx_.over())
        return;
    ctx_.signalling->signal(Json{{"type", "consent"}, {"allow", allow}});
    // After a yes, consentPending stays set until onApproved clears it; a no clears it here and
    // tears the session down at once.
    if (allow) {
        ctx_.localApproval = true;
        ctx_.setStatus(kConnecting);
    } else {
        ctx_.consentPending = false;
        ctx_.setStatus(kDenied);
        ctx_.ending->cleanup();
    }
    if (ctx_.notify)
        ctx_.notify();
}

QCoro::Task<> SessionApproval::approve(bool allow, QString agentMode, int fullMinutes) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || ctx_.approved || ctx_.ended || ctx_.terminal())
        co_return;
    // Out-of-range values are pulled in, not refused: 0 becomes 1 minute and 90 becomes 60.
    fullMinutes = std::clamp(fullMinutes, 1, 60);
    const bool hasParticipant = !participant_.is_null();
    // Full control needs a yes, an agent and the word "full"; for a person's request the mode is
    // ignored.
    const bool full = allow && hasParticipant && agentMode == QLatin1String("full");
    // Set before the POST is awaited, because "approved" can arrive while it runs and onApproved
    // turns it away on a host with a code check unless this is set.
    ctx_.localApproval = allow;
    Json body{{"approve", allow}};
    if (allow && hasParticipant)
        body["agentMode"] = full ? "full" : "supervised";
    if (full)
        body["fullMinutes"] = fullMinutes;
    // Numbers this decision. If a newer one starts while the POST runs, the failure path below
    // sees another number and leaves the newer window and mode alone.
    const int decision = ++agentDecisionGeneration_;
    // The window is counted on the uptime clock: 15 minutes chosen at 10 000 ms end at 910 000 ms.
    localFullUntil_ =
        full ? std::optional<qint64>(ctx_.uptimeMs() + qint64(fullMinutes) * 60'000) : std::nullopt;
    if (full)
        agentMode_ = QStringLiteral("full");
    const QString method = QStringLiteral("POST");
    const QString path =
        QStringLiteral("/api/sessions/") + encoded(ctx_.sessionId) + QStringLiteral("/decision");
    try {
        co_await ctx_.api.request(method, path, body);
    } catch (...) {
        // The session is gone, so no member may be touched; the caller still gets the failure.
        if (!alive)
            throw;
        if (agentDecisionGeneration_ == decision) {
            localFullUntil_.reset();
            agentMode_ = QStringLiteral("supervised");
            if (ctx_.notify)
                ctx_.notify();
        }
        // An approval may have arrived although the POST failed; then the local yes has to stand.
        // Otherwise it is withdrawn and the person can decide again.
        if (!ctx_.everApproved)
            ctx_.localApproval = false;
        throw;
    }
    if (!alive)
        co_return;
    ctx_.requesterName.reset();
    if (ctx_.notify)
        ctx_.notify();
}

QCoro::Task<> SessionApproval::confirmSharePeer() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !ctx_.verification || ctx_.verification->confirmed())
        co_return;
    // Ready: the connection is up and the main channel open. An open channel on a connection
    // that is not (yet, or any more) connected is not enough: the person would confirm a code
    // whose picture and tools cannot reach the viewer.
    if (!ctx_.approved || !ctx_.channel->ready() || ctx_.ended || ctx_.terminal() ||
        !ctx_.verification->codeDerived())
        throw Refusal(kCheckNotFinished);
    // Must come before the capture and announceTools, since SessionChannel::send holds back most
    // host messages until the code is confirmed.
    ctx_.verification->markConfirmed();
    ctx_.signalling->signal(Json{{"type", "verify"}, {"result", "confirmed"}});
    // The capture held back until now goes out. The person agreed to show this screen: a
    // session that cannot show it ends instead of staying connected without its picture.
    if (const MediaStreamPtr capture = ctx_.peer ? ctx_.peer->captureStream() : nullptr) {
        // Kept for later because C++ does not allow co_await inside a catch block, and ending the
        // session has to be awaited.
        std::exception_ptr failure;
        try {
            QCoro::Task<> publishing = ctx_.peer->publishCapture(capture);
            co_await std::move(publishing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (failure) {
            Future<void> ending = ctx_.ending->end();
            try {
                co_await ending;
            } catch (...) {
                // The release's own failure is not what the person needs to read.
            }
            if (!alive)
                co_return;
            // The caller gets the capture's failure, after the session has been ended.
            std::rethrow_exception(failure);
        }
        if (ctx_.ended || ctx_.terminal())
            co_return;
    }
    // What the send rules held back while the code was unconfirmed: the tools (the displays and
    // their count, the shared folder, the quality) go out now; the clipboard permission follows
    // with the notification.
    ctx_.channel->announceTools();
    if (ctx_.notify)
        ctx_.notify();
}

QCoro::Task<> SessionApproval::reportCodeMismatch() {
    co_await verificationFailed(kCodesDidNotMatch);
}

QCoro::Task<> SessionApproval::verificationFailed(QString text) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (ctx_.ended || ctx_.terminal())
        co_return;
    // Without a working socket the two signals below may not get through, so the end is then also
    // asked for with requestSessionEnd.
    const bool socketUp = ctx_.signalling->hasSocket() && !ctx_.ending->signallingLost();
    ctx_.signalling->signal(Json{{"type", "verify"}, {"result", "mismatch"}});
    ctx_.signalling->signal(Json{{"type", "end"}});
    if (!socketUp)
        ctx_.ending->requestSessionEnd();
    // The reason is in place before the session is marked ended.
    ctx_.error = text;
    ctx_.verificationFailed = true;
    ctx_.ending->markEnded(kEnded);
    co_await ctx_.ending->cleanup();
}

}  // namespace kelvo::app
