// The AI agent's part of RemoteSession: the forwards of its face and its wiring. The work is in
// SessionAgent (session_agent.cpp).
#include "app/session/remote_session.h"
#include "app/session/session_agent.h"
#include "app/session_services/session_transfers.h"
#include "app/session_services/session_clipboard.h"

namespace kelvo::app {

std::function<ActionEnvelope(const Json&)>& RemoteSession::envelopeParser =
    SessionAgent::envelopeParser();

void RemoteSession::wireAgent() {
    agent_ = std::make_unique<SessionAgent>(ctx_);
    ctx_.agent = agent_.get();
    agent_->attachChannel();
    // Leaving full control takes the peer's clipboard away, as if it had said so itself.
    agent_->clipboardOff = [this] {
        if (clipboardSync_)
            clipboardSync_->peerPermission(
                Json{{"type", "clipboard.permission"}, {"allow", false}, {"auto", false}});
    };
    // Leaving full control stops every transfer still running, both ways.
    agent_->cancelTransfers = [this] {
        if (!transfers_)
            return;
        const QList<std::shared_ptr<Transfer>> running = transfers_->transfers();
        for (const auto& t : running)
            if (t->state == transfer_state::kOffered || t->state == transfer_state::kReceiving ||
                t->state == transfer_state::kSending ||
                t->state == transfer_state::kAwaitingVerification)
                transfers_->cancelFile(t);
    };
}

bool RemoteSession::agentFullControl() const {
    return agent_->agentFullControl();
}

qint64 RemoteSession::agentFullTimeLeft() const {
    return agent_->agentFullTimeLeft();
}

bool RemoteSession::agentLeaseLive() const {
    return agent_->agentLeaseLive();
}

int RemoteSession::agentDisplayIndex() const {
    return agent_->agentDisplayIndex();
}

bool RemoteSession::agentModeChangeFailed() const {
    return agent_->agentModeChangeFailed();
}

int RemoteSession::agentDecisionGeneration() const {
    return agent_->agentDecisionGeneration();
}

bool RemoteSession::secretEntry() const {
    return agent_->secretEntry();
}

void RemoteSession::setSecretEntry(bool on) {
    agent_->setSecretEntry(on);
}

QCoro::Task<> RemoteSession::setAgentMode() {
    co_await agent_->setAgentMode();
}

}  // namespace kelvo::app
