// RemoteSession's files and shared folder: the wiring of the two services to the main channel,
// the peer connection and the session's life. The work itself is in app/session_services.
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_peer.h"
#include "app/session/session_recovery.h"
#include "app/session_services/session_folders.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {
// Gives a plain call the task form that a channel handler must return. The folder service has
// finished with the message by the time the task is handed back.
QCoro::Task<> takeFolderAccess(SessionFolders* folders, Json message) {
    folders->onFolderAccess(message);
    co_return;
}
QCoro::Task<> takeFolderResult(SessionFolders* folders, Json message) {
    folders->_completeFolder(message);
    co_return;
}
}  // namespace

// Builds the transfers first, since the folders keep a raw pointer to them. For the same reason
// transfers_ must not be replaced while folders_ lives. The closures capture this and read the
// session's state at each call, so changes such as a new size limit or a pending reconnect are
// seen without wiring again.
void RemoteSession::wireFiles() {
    SessionTransfers::Session files;
    files.clock = &ctx_.clock;
    files.send = [this](const Json& m) { channel_->send(m); };
    // For transfers an ended session counts as not ready, even if the channel is still open. The
    // folders get the two facts separately, through ready and over.
    files.ready = [this] { return channel_->ready() && !ctx_.over(); };
    files.reconnecting = [this] { return recovery_->reconnectDeadline().has_value(); };
    files.maxFileBytes = [this] { return ctx_.maxFileBytes; };
    files.openPort = [this](QString label) { return _openTransferPort(std::move(label)); };
    files.notify = [this] { _notify(); };
    files.setError = [this](const QString& text) { ctx_.fail(text); };
    transfers_ = std::make_unique<SessionTransfers>(std::move(files));

    SessionFolders::Session folders;
    folders.clock = &ctx_.clock;
    folders.isHost = ctx_.isHost;
    folders.send = [this](const Json& m) { channel_->send(m); };
    folders.ready = [this] { return channel_->ready(); };
    folders.over = [this] { return ctx_.over(); };
    folders.notify = [this] { _notify(); };
    folders.agentParticipant = [this] { return !approval_->participant().is_null(); };
    folders.controlOffCount = [this] { return control_->controlOffCount(); };
    folders.transfers = transfers_.get();
    folders_ = std::make_unique<SessionFolders>(std::move(folders));

    // All four types share one handler that does not capture the type, so handle() has to tell
    // them apart from the message itself.
    for (const char* type : {"file.offer", "file.accept", "file.receipt", "file.cancel"})
        channel_->registerHandler(QString::fromLatin1(type), [this](Json message) {
            return transfers_->handle(std::move(message));
        });
    channel_->registerHandler(QStringLiteral("folder.access"), [this](Json message) {
        return takeFolderAccess(folders_.get(), std::move(message));
    });
    channel_->registerHandler(QStringLiteral("folder.request"), [this](Json message) {
        return folders_->_answerFolder(std::move(message));
    });
    channel_->registerHandler(QStringLiteral("folder.result"), [this](Json message) {
        return takeFolderResult(folders_.get(), std::move(message));
    });
    channel_->claimChannel = [this](const std::shared_ptr<RTCDataChannelNative>& channel) {
        return transfers_->claimChannel(channel);
    };
    // The host tells whether a folder is shared among its announcements.
    channel_->addAnnouncement([this] { folders_->_announceFolder(); });
}

// Each service is tested because the session may end before wireFiles() has run. The transfers are
// told first, then the folders that use them.
void RemoteSession::endFiles() {
    if (transfers_)
        transfers_->sessionEnded();
    if (folders_)
        folders_->sessionEnded();
}

// A refused offer can arrive as an exception, so callers must be ready to catch; the clipboard's
// offerFile closure turns it into false.
std::shared_ptr<Transfer> RemoteSession::offerStream(OutgoingFile file) {
    return transfers_->offerStream(std::move(file));
}

int RemoteSession::availableFileOffers() const {
    return transfers_->availableFileOffers();
}

QCoro::Task<> RemoteSession::acceptFile(std::shared_ptr<Transfer> transfer,
                                        std::shared_ptr<IncomingFile> sink) {
    return transfers_->acceptFile(std::move(transfer), std::move(sink));
}

QCoro::Task<> RemoteSession::saveFile(std::shared_ptr<Transfer> transfer) {
    return transfers_->saveFile(std::move(transfer));
}

void RemoteSession::cancelFile(const std::shared_ptr<Transfer>& transfer) {
    transfers_->cancelFile(transfer);
}

// Returns a reference to the service's own list, not a snapshot. A caller that cancels while
// looping should copy it first, as wireAgent() does, because the list may change under the loop.
const QList<std::shared_ptr<Transfer>>& RemoteSession::transfers() const {
    return transfers_->transfers();
}

QCoro::Task<> RemoteSession::publishFolder(std::optional<QString> path) {
    return folders_->publishFolder(std::move(path));
}

bool RemoteSession::canBrowseFolders() const {
    return folders_->canBrowseFolders();
}

QCoro::Task<Json> RemoteSession::requestFolder(QString token, bool download, qint64 page) {
    return folders_->requestFolder(std::move(token), download, page);
}

// Opens a new data channel under the given label and wraps it as a file port. The label is taken
// by value so that it lives in the coroutine's frame across the wait. Without a peer connection,
// or once the session is over, it refuses at once and no channel is made.
QCoro::Task<std::shared_ptr<FilePort>> RemoteSession::_openTransferPort(QString label) {
    const LifetimeToken alive = ctx_.lifetime.token();
    RTCPeerConnectionNative* pc = peer_->peerConnection();
    if (!pc || ctx_.over())
        throw Refusal(file_text::kChannelClosed);
    RTCDataChannelInit init;  // ordered, reliable, "sctp", the engine picks the id
    init.ordered = true;
    init.maxPacketLifeTime = -1;
    init.maxRetransmits = -1;
    init.protocol = QStringLiteral("sctp");
    init.negotiated = false;
    init.id = -1;
    std::shared_ptr<RTCDataChannelNative> channel = co_await pc->createDataChannel(label, init);
    // The session may have gone while the channel was being created. The caller is waiting for a
    // port, so this throws where other methods would return quietly; the local reference to the
    // new channel is released as the exception leaves.
    if (!alive)
        throw Refusal(file_text::kChannelClosed);
    co_return std::make_shared<ChannelFilePort>(std::move(channel));
}

}  // namespace kelvo::app
