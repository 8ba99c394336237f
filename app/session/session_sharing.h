#pragma once

#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/desktop_capturer_native.h"
#include "app/media_bridge/media_stream_native.h"

namespace kelvo::app {

struct SessionContext;

namespace session_text {
inline const QString kStopRecordingFirst =
    QStringLiteral("Stop the recording before changing displays.");
inline const QString kDisplayChanged = QStringLiteral("Display permission or layout changed.");
inline const QString kSharingNotGranted = QStringLiteral("Screen sharing was not granted.");
}  // namespace session_text

// The host's screen sharing: capturing a display, selecting it on the host channel for input,
// putting it on the peer connection and in the host's own preview. A failed share gives the
// earlier display back.
class SessionSharing {
public:
    static constexpr int kThumbnailWidth = 320;
    static constexpr int kThumbnailHeight = 180;

    explicit SessionSharing(SessionContext& ctx);

    // Captures `source` (the primary display when none) and shares it. Returns at once for a
    // host that is not approved, a session that is over, or while another share runs.
    QCoro::Task<> share(std::optional<QString> source, int fps = 30, bool audio = false,
                        std::function<bool()> allowCapture = {});
    // The screens this device can share, with 320 x 180 thumbnails.
    QCoro::Task<QList<DesktopSourcePtr>> screens();

    bool shareInProgress() const { return shareInProgress_; }
    const std::optional<QString>& sharedSourceId() const { return sharedSourceId_; }
    bool displayControllable() const { return displayControllable_; }
    bool captureAudio() const { return captureAudio_; }
    int captureFrameRate() const { return captureFrameRate_; }
    int layoutCounter() const { return layoutCounter_; }

    // Whether a local recording runs (set by the recording part).
    std::function<bool()> recording;
    // Told whenever the shared display changed.
    std::function<void()> onLayoutChanged;

    // The display capture, replaceable by tests that need a failing one.
    std::function<QCoro::Task<MediaStreamPtr>(QVariantMap)> getDisplayMedia;
    // Selects the display for input on the host channel; answers whether it takes input.
    std::function<QCoro::Task<bool>(std::optional<QString>)> selectDisplay;

private:
    QCoro::Task<> runShare(std::function<bool()> allowCapture, bool audio, int fps,
                           std::optional<QString> source);
    void layoutChanged();

    SessionContext& ctx_;
    bool shareInProgress_ = false;
    std::optional<QString> sharedSourceId_;
    bool displayControllable_ = false;
    bool captureAudio_ = false;
    int captureFrameRate_ = 30;
    int layoutCounter_ = 0;
};

}  // namespace kelvo::app
