#pragma once

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>

#include "app/session/remote_session.h"

namespace kelvo {
class RTCVideoView;
}

namespace kelvo::app {

// The remote screen's picture on the stage: the session's renderer drawn by a real video view
// that fills this item (contained, never mirrored, medium filtering). The stage places the item
// at its viewport's stage rectangle, so the picture's proportions come from `aspect`.
class StageVideo : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY sessionChanged)
    // The remote screen's width / height: the video's size turned by its rotation, else 16 / 9.
    Q_PROPERTY(double aspect READ aspect NOTIFY videoChanged)
    Q_PROPERTY(int videoWidth READ videoWidth NOTIFY videoChanged)
    Q_PROPERTY(int videoHeight READ videoHeight NOTIFY videoChanged)

public:
    explicit StageVideo(QQuickItem* parent = nullptr);
    ~StageVideo() override;

    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);
    double aspect() const;
    int videoWidth() const;
    int videoHeight() const;
    // The video view inside (for tests: frames drawn, where the content is).
    RTCVideoView* view() const { return view_; }

signals:
    void sessionChanged();
    void videoChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QPointer<RemoteSession> session_;
    RTCVideoView* view_ = nullptr;
    QMetaObject::Connection rendererLink_;
};

}  // namespace kelvo::app
