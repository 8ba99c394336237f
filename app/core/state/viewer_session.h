#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

// What the device-thumbnail watch needs of a running viewer session. The session engine
// implements it; the watch only reads these and asks for one frame.
class ViewerSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ViewerSession() override = default;

    virtual bool isHost() const = 0;
    virtual bool connected() const = 0;
    virtual bool terminal() const = 0;
    virtual bool peerPrivacyOn() const = 0;
    // The renderer shows a stream whose video is at least 1 x 1 pixels.
    virtual bool rendererReady() const = 0;
    // The id of the stream the renderer shows; empty when none.
    virtual QString rendererStreamId() const = 0;
    // One small PNG of the renderer's current frame.
    virtual QCoro::Task<QByteArray> captureThumbnailFrame() = 0;

signals:
    // Any change of the session or of its renderer.
    void changed();
};

}  // namespace kelvo::app
