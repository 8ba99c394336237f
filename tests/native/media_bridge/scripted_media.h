/*
 * Stands in for the permission prompt and the device layer, so a test scripts what the bridge is
 * told. Answers and switches are atomics, and the device list and patterns sit behind one mutex,
 * because a test may change them while bridge code asks from another thread. Each query reads the
 * state of that moment, so later changes affect only later calls. Camera sources are returned as
 * GStreamer pipeline text, not opened here.
 */
#pragma once

// Test doubles at the platform edge this machine lacks: a permission prompt that can refuse, and
// cameras (videotestsrc in their stated formats) and sound devices that can be listed.
#include <QMap>
#include <atomic>
#include <mutex>
#include <thread>

#include "native/media_bridge/capture/media_devices.h"

namespace kelvo::test {

class ScriptedMediaAccess : public native::MediaAccess {
public:
    std::atomic<bool> microphone{true};
    std::atomic<bool> camera{true};
    // Answer from a thread of its own, as a system prompt does.
    std::atomic<bool> answerOnWorker{false};
    std::atomic<int> requests{0};

    void requestAccess(Kind kind, std::function<void(bool)> answer) override {
        ++requests;
        // Read before the answer is sent, so flipping the flag afterwards does not alter a request
        // already on its way. Every kind but Microphone follows the camera flag.
        const bool granted = kind == Kind::Microphone ? microphone.load() : camera.load();
        if (answerOnWorker)
            std::thread([answer, granted] { answer(granted); }).detach();
        else
            answer(granted);
    }
};

class ScriptedMediaDevices : public native::MediaDevices {
public:
    void set(native::DeviceLists lists) {
        std::lock_guard lock(mutex_);
        lists_ = std::move(lists);
    }
    // The colour pattern of videotestsrc a camera shows ("red", "blue", ...).
    void setPattern(const QString& cameraId, const QString& pattern) {
        std::lock_guard lock(mutex_);
        patterns_[cameraId] = pattern;
    }
    native::DeviceLists list() override {
        std::lock_guard lock(mutex_);
        return lists_;
    }
    std::optional<native::CameraDevice> defaultCamera() override {
        if (noDefault)
            return std::nullopt;
        return MediaDevices::defaultCamera();
    }
    QString preferredPixelFormat() const override { return QStringLiteral("NV12"); }
    QString cameraSource(const native::CameraDevice& camera, const native::CameraFormat& format,
                         int fps) const override {
        std::lock_guard lock(mutex_);
        const QString pattern = patterns_.value(camera.uniqueId, QStringLiteral("smpte"));
        // A format outside these three, say MJPG, is produced as raw I420, since the caps below
        // are video/x-raw.
        const QString pixel = QStringList{"I420", "NV12", "YUY2"}.contains(format.pixelFormat)
                                  ? format.pixelFormat
                                  : QStringLiteral("I420");
        // The two-string arg() fills %1 and %2 together; each later call fills the lowest marker
        // left, so their order matters. An fps of 0 becomes 1/1.
        return QStringLiteral(
                   "videotestsrc is-live=true pattern=%1 ! "
                   "video/x-raw,format=%2,width=%3,height=%4,framerate=%5/1")
            .arg(pattern, pixel)
            .arg(format.width)
            .arg(format.height)
            .arg(std::max(fps, 1));
    }
    bool setTorch(const native::CameraDevice& camera, bool on, QString* error) override {
        if (!camera.hasTorch)
            return MediaDevices::setTorch(camera, on, error);
        // A refusal leaves torch at its previous value.
        if (refuseLock) {
            *error = QStringLiteral("The camera is in use by another application");
            return false;
        }
        torch = on;
        return true;
    }

    std::atomic<bool> torch{false};
    std::atomic<bool> refuseLock{false};
    std::atomic<bool> noDefault{false};

private:
    // Mutable because cameraSource() is const and still has to lock.
    mutable std::mutex mutex_;
    native::DeviceLists lists_;
    QMap<QString, QString> patterns_;
};

}  // namespace kelvo::test
