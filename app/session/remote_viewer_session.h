#pragma once

#include <QPointer>

#include "app/core/state/viewer_session.h"
#include "app/session/remote_session.h"

namespace kelvo::app {

// A remote session as the device-thumbnail watch sees it. It follows the session's and its
// renderer's changes and answers nothing once the session is gone.
class RemoteViewerSession final : public ViewerSession {
    Q_OBJECT
public:
    explicit RemoteViewerSession(RemoteSession* session, QObject* parent = nullptr);

    bool isHost() const override { return session_ && session_->isHost(); }
    bool connected() const override { return session_ && session_->connected(); }
    bool terminal() const override { return !session_ || session_->terminal(); }
    bool peerPrivacyOn() const override { return session_ && session_->peerPrivacyOn(); }
    bool rendererReady() const override;
    QString rendererStreamId() const override;
    QCoro::Task<QByteArray> captureThumbnailFrame() override;

private:
    QPointer<RemoteSession> session_;
};

}  // namespace kelvo::app
