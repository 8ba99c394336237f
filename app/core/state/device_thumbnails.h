#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace kelvo {
class Clock;
}

namespace kelvo::app {

class Preferences;

// The last picture seen of a device, kept for a week.
struct DeviceThumbnail {
    QByteArray image;  // a small PNG
    qint64 capturedAt = 0;  // ms since the epoch
    bool operator==(const DeviceThumbnail&) const = default;
};

// A persistent cache of device pictures: at most 12, each younger than 7 days, oldest first,
// stored in the preference "devices.thumbnails.v1". Storage failures are silent; one unreadable
// stored entry never costs the others.
class DeviceThumbnails {
public:
    static constexpr int kMaxEntries = 12;
    static constexpr qint64 kMaxAgeMs = 604'800'000;
    static constexpr qsizetype kMaxImageBytes = 131'072;
    static constexpr qsizetype kMaxImageText = 174'764;  // base64 of the largest image

    explicit DeviceThumbnails(Clock& clock);

    void load(Preferences* preferences);
    // The fresh entry under the key, or none.
    std::optional<DeviceThumbnail> get(const QString& key) const;
    // Stores it as the newest entry, trims and writes the cache.
    void save(const QString& key, const DeviceThumbnail& thumbnail);
    // Forgets everything (sign-out); captures started before this are dropped by generation.
    void clear();

    int generation() const { return generation_; }
    QStringList keys() const;

    // The key of a device's picture: the JSON list [server, workspace, user, device].
    static QString keyFor(const QString& server, const QString& workspaceId, const QString& userId,
                          const QString& deviceId);

private:
    bool fresh(const DeviceThumbnail& t) const;
    void trim();
    void write();

    Clock& clock_;
    Preferences* preferences_ = nullptr;
    QList<QPair<QString, DeviceThumbnail>> entries_;
    int generation_ = 0;
};

}  // namespace kelvo::app
