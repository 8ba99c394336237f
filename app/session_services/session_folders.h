#pragma once

#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session_services/session_transfers.h"
#include "app/session_services/shared_folder_native.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

namespace folder_text {
inline const QString kHostUnavailable = QStringLiteral("The host folder is unavailable.");
inline const QString kHostRefused = QStringLiteral("The host could not open the shared item.");
inline const QString kShareEnded = QStringLiteral("The folder share ended.");
inline const QString kControlEnded =
    QStringLiteral("Full control ended during the folder listing.");
inline const QString kRequestTimedOut = QStringLiteral("The host did not answer in time.");
}  // namespace folder_text

// The host's published folder and the viewer's browsing of it: "folder.access",
// "folder.request" and "folder.result" on the main channel. Downloads are ordinary file offers.
class SessionFolders {
public:
    static constexpr qint64 kRequestWaitMs = 15'000;

    struct Session {
        Clock* clock = nullptr;
        bool isHost = false;
        std::function<void(const Json&)> send;
        std::function<bool()> ready;
        std::function<bool()> over;
        std::function<void()> notify;
        // An AI agent is the host's participant, and how often full control ended so far.
        std::function<bool()> agentParticipant;
        std::function<int()> controlOffCount;
        SessionTransfers* transfers = nullptr;
    };

    explicit SessionFolders(Session session);
    ~SessionFolders();

    // Host.
    QCoro::Task<> publishFolder(std::optional<QString> path);
    void _announceFolder();
    QCoro::Task<> _answerFolder(Json message);
    const std::shared_ptr<SharedFolder>& sharedFolder() const { return sharedFolder_; }
    int folderGeneration() const { return folderGeneration_; }
    bool folderBusy() const { return folderBusy_; }
    const QList<TransferPtr>& folderTransfers() const { return folderTransfers_; }

    // Viewer.
    bool canBrowseFolders() const;
    QCoro::Task<Json> requestFolder(QString token, bool download, qint64 page);
    void _completeFolder(const Json& message);
    void onFolderAccess(const Json& message);
    bool peerFolderAccess() const { return peerFolderAccess_; }

    // The end of the session: the folder is no longer shared, a pending request fails.
    void sessionEnded();

private:
    Session session_;
    std::shared_ptr<SharedFolder> sharedFolder_;
    int folderGeneration_ = 0;
    QList<TransferPtr> folderTransfers_;
    bool folderBusy_ = false;
    bool peerFolderAccess_ = false;
    qint64 folderRequestId_ = 0;
    std::optional<Promise<Json>> folderWaiter_;
    bool ended_ = false;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::app
