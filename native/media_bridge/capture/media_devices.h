#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

namespace kelvo::native {

enum class CameraPosition { Unspecified, Front, Back };

// One frame-rate range of a capture format, in frames per second (a discrete rate has
// minRate == maxRate).
struct FrameRateRange {
    double minRate = 0;
    double maxRate = 0;
};

// A capture format a camera offers: dimensions, pixel format ("YUY2", "NV12", "MJPG", ...) and
// its frame-rate ranges.
struct CameraFormat {
    int width = 0;
    int height = 0;
    QString pixelFormat;
    std::vector<FrameRateRange> frameRates;
    bool operator==(const CameraFormat& o) const {
        return width == o.width && height == o.height && pixelFormat == o.pixelFormat;
    }
};

struct CameraDevice {
    QString uniqueId;
    QString name;
    CameraPosition position = CameraPosition::Unspecified;
    std::vector<CameraFormat> formats;
    bool hasTorch = false;
};

struct AudioDevice {
    QString deviceId;
    QString name;
};

struct DeviceLists {
    std::vector<CameraDevice> cameras;
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
};

// The system's microphone and camera permission. The answer may come on any thread; the caller
// hands it to its own thread before acting on it.
class MediaAccess {
public:
    enum class Kind { Microphone, Camera };
    virtual ~MediaAccess() = default;
    virtual void requestAccess(Kind kind, std::function<void(bool granted)> answer) = 0;
};

// X11 has no per-application microphone or camera permission: every request is granted.
class LinuxMediaAccess : public MediaAccess {
public:
    void requestAccess(Kind kind, std::function<void(bool granted)> answer) override;
};

// The machine's cameras and sound devices, and how a camera is opened. Listing may probe
// hardware, so it is safe from any thread.
class MediaDevices {
public:
    virtual ~MediaDevices() = default;
    virtual DeviceLists list() = 0;
    virtual std::vector<CameraDevice> cameras() { return list().cameras; }
    // The camera used when nothing else chose one.
    virtual std::optional<CameraDevice> defaultCamera();
    // The pixel format the camera capture converts cheapest; wins ties in the format choice.
    virtual QString preferredPixelFormat() const = 0;
    // The GStreamer source (and caps) delivering `format` at `fps` from `camera`, ending in raw
    // video; empty when it cannot be described.
    virtual QString cameraSource(const CameraDevice& camera, const CameraFormat& format,
                                 int fps) const = 0;
    // Switches the camera's torch; false with the reason in `error` when it cannot.
    virtual bool setTorch(const CameraDevice& camera, bool on, QString* error);
};

// The GStreamer device monitor: v4l2 cameras with their caps as formats (captured with v4l2src),
// and the sound server's sources and sinks (PulseAudio, which PipeWire also serves), named by
// the server's own device names.
class GstMediaDevices : public MediaDevices {
public:
    DeviceLists list() override;
    QString preferredPixelFormat() const override { return QStringLiteral("YUY2"); }
    QString cameraSource(const CameraDevice& camera, const CameraFormat& format,
                         int fps) const override;
};

// The capture formats a camera's caps describe (one per structure with one size; raw formats by
// their name, JPEG as "MJPG"; other compressed streams left out).
std::vector<CameraFormat> cameraFormatsFromCaps(const QString& caps);

// The integer value of a camera constraint: a number, a numeric text, or the "ideal" member of
// a map when that is text (a numeric "ideal" gives 0); 0 for anything else.
int getConstrainInt(const QVariant& constraints, const QString& key);

// The format nearest to width x height by |dw| + |dh|, in the camera's order; a later format at
// the same distance wins only in the preferred pixel format. None when the camera lists none.
std::optional<CameraFormat> selectFormatForDevice(const CameraDevice& camera, qint64 width,
                                                  qint64 height,
                                                  const QString& preferredPixelFormat);

// The highest maximum rate of the format's ranges (0 without ranges), at most `rate`, cut to an
// integer.
int selectFpsForFormat(const CameraFormat& format, qint64 rate);

// Unspecified: the default camera; else the first camera at that position, else the first camera.
std::optional<CameraDevice> findDeviceForPosition(MediaDevices& devices, CameraPosition position);

QString facingModeOf(CameraPosition position);

}  // namespace kelvo::native
