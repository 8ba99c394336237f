#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session_services/clipboard_actions.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class SessionClipboard;

// The native clipboard and focus calls the actions make (the session platform adapter in the
// product, a recording simulation in tests). Items are maps as the adapter shapes them.
class ClipboardPlatform {
public:
    virtual ~ClipboardPlatform() = default;
    virtual QCoro::Task<std::optional<QVariantMap>> focus() = 0;
    virtual QCoro::Task<std::optional<QVariantMap>> readClipboard(QStringList formats, bool host,
                                                                  qint64 maxFileBytes,
                                                                  bool metadataOnly) = 0;
    virtual QCoro::Task<QVariantMap> writeClipboardReceipt(QVariantMap item) = 0;
    virtual QCoro::Task<bool> writeClipboard(QVariantMap item) = 0;
    virtual QCoro::Task<bool> clipboardShortcut(QString operation, QVariant revision,
                                                QString target) = 0;
    virtual QCoro::Task<> cancelClipboardRead() = 0;
};

// The session platform adapter as the actions' platform.
class NativeClipboardPlatform : public ClipboardPlatform {
public:
    QCoro::Task<std::optional<QVariantMap>> focus() override;
    QCoro::Task<std::optional<QVariantMap>> readClipboard(QStringList formats, bool host,
                                                          qint64 maxFileBytes,
                                                          bool metadataOnly) override;
    QCoro::Task<QVariantMap> writeClipboardReceipt(QVariantMap item) override;
    QCoro::Task<bool> writeClipboard(QVariantMap item) override;
    QCoro::Task<bool> clipboardShortcut(QString operation, QVariant revision,
                                        QString target) override;
    QCoro::Task<> cancelClipboardRead() override;
};

// The clipboard actions of one session side: copy from the host's focused element, paste into
// it, share one item either way, the item channels for images and the staged received item.
// At most one action runs at a time; each lives at most 25 s. It is driven by the session's
// action dispatch ("session.action" messages already checked for their epoch, id and permission,
// and every message with "shareFrom") and reaches the session only through `Session`.
class SessionClipboardActions {
public:
    struct Session {
        Clock* clock = nullptr;
        bool isHost = false;
        SessionClipboard* sync = nullptr;
        ClipboardPlatform* platform = nullptr;
        std::function<void(const Json&)> send;
        // The epoch every copy and paste carries (none on a viewer before the host named one),
        // this side's own action epoch, and the interaction counter that newer input raises.
        std::function<std::optional<int>()> wireEpoch;
        std::function<int()> actionEpoch;
        std::function<int()> interaction;
        // Session actions are allowed now (approval, control, readiness and the rest).
        std::function<bool()> permitted;
        std::function<bool()> clipboardAllowed;
        // Shared items may move now (clipboard available, approved, ready, no reconnection...).
        std::function<bool()> sharedAllowed;
        // This device's native capabilities, and on a viewer the host's announced ones.
        std::function<QVariantMap()> nativeCapabilities;
        std::function<QVariantMap()> hostCapabilities;
        // The control-paste setting: the host's own, or the one a viewer's host announced.
        std::function<std::optional<bool>()> controlPaste;
        std::function<bool()> ready;
        std::function<QCoro::Task<std::shared_ptr<FilePort>>(QString label)> openPort;
        std::function<void()> notify;
        // Copied files travel as the session's own file transfers: its file size limit, how many
        // more outgoing transfers may start now, and the offer of one (false when refused).
        std::function<qint64()> maxFileBytes;
        std::function<int()> availableFileOffers;
        std::function<bool(OutgoingFile file)> offerFile;
    };

    explicit SessionClipboardActions(Session session);
    ~SessionClipboardActions();

    bool canStart(const QString& kind) const;
    QCoro::Task<QString> start(QString kind);
    bool canShare() const;
    QStringList shareFormats() const;
    QCoro::Task<QString> shareItem();
    bool hasReceived() const;
    QCoro::Task<QString> applyReceived();
    bool busy() const { return running_ != nullptr || applying_; }
    bool applying() const { return applying_; }
    const std::shared_ptr<ClipboardAction>& running() const { return running_; }
    std::optional<ClipboardItem> stagedItem() const;

    // The item channels the peer opens.
    bool acceptsChannel(const QString& label) const;
    void receiveChannel(const QString& label, std::shared_ptr<FilePort> port);

    // A "session.action" of the clipboard phases that passed the epoch, id and permission
    // checks; and any message with "shareFrom".
    void receive(const Json& message);
    void receiveShared(const Json& message);
    // A new epoch: the staged item goes, a running action ends "cancelled" (a viewer or a
    // sharer tells the peer when `announce` and the session is ready).
    void invalidate(bool announce = true);
    // The viewer's own input: a copy, or a paste whose item was not offered yet, is given up.
    void inputStarted();

    // The checks, open for the session and its tests.
    bool _can(const QString& kind) const;
    bool _canShare(bool sending) const;
    bool _active(const std::shared_ptr<ClipboardAction>& action) const;
    QStringList _negotiated(const QString& kind) const;
    // The formats of a capability or request list that items may take, in the one order every
    // read, request, offer and share uses: "image/png" before "text/plain".
    static QStringList _formats(const QVariant& list);
    // The largest copied file a paste may offer: min(the session's limit, 10 GiB) when this
    // device's clipboard can hold files, else 0 (no files are read).
    qint64 _fileLimit() const;

private:
    QString role() const;
    Json message(const ClipboardAction& action, const char* phase) const;
    void sendPhase(const ClipboardAction& action, const char* phase, Json fields = Json::object());
    void begin(const std::shared_ptr<ClipboardAction>& action);
    void finish(const std::shared_ptr<ClipboardAction>& action, const QString& code,
                bool notify = true);
    void answer(const std::shared_ptr<ClipboardAction>& action, const QString& code);
    void transferFailed(const std::shared_ptr<ClipboardAction>& action);
    void offer(const std::shared_ptr<ClipboardAction>& action);
    void receiveItem(const std::shared_ptr<ClipboardAction>& action, const Json& message);
    QCoro::Task<> receivedItem(std::shared_ptr<ClipboardAction> action, ClipboardItem item);
    QCoro::Task<bool> sameTarget(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<> reportStage(std::shared_ptr<ClipboardAction> action, QVariant revision);
    QCoro::Task<> sendImage(std::shared_ptr<ClipboardAction> action);
    void stageReceived(ClipboardItem item, bool shared);
    // This device's clipboard read for a paste or a share.
    QCoro::Task<> readOwn(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<> pasteFiles(std::shared_ptr<ClipboardAction> action, QStringList paths,
                             qint64 limit);
    void hostRequest(const Json& message);
    QCoro::Task<> prepare(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<> hostVerifyCopy(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<> viewerApplyCopy(std::shared_ptr<ClipboardAction> action);
    void viewerPhase(const std::shared_ptr<ClipboardAction>& action, const QString& phase,
                     const Json& message);
    void hostPhase(const std::shared_ptr<ClipboardAction>& action, const QString& phase,
                   const Json& message);
    bool capability(const char* key) const;

    Session s_;
    LifetimeGuard lifetime_;
    std::shared_ptr<ClipboardAction> running_;
    bool applying_ = false;
    int actionCounter_ = 0;
    int lastRequestId_ = 0;
    int lastSharedId_ = 0;
    struct Staged {
        ClipboardItem item;
        bool shared = false;
    };
    std::optional<Staged> staged_;
    Timer stagedTimer_;
};

}  // namespace kelvo::app
