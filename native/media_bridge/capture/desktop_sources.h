#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <QThreadPool>
#include <QMetaType>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "native/media_bridge/main_thread_relay.h"
#include "toolkit/method_channel.h"

namespace kelvo::native {

// The screens and windows that can be captured: listing, lookup by id, thumbnails and the
// change events of the global event channel. Listings, lookups and thumbnails run on the
// desktop-sources queue (one worker, so they keep their order and stay off the main thread);
// replies and events go to the main thread.
class DesktopSources {
public:
    struct Source {
        QString id;
        QString name;
        QString type;  // "screen" or "window"
        QRect geometry;
        QByteArray thumbnail;  // TIFF fitted to 320 x 180, empty when none
    };
    // `post` sends one global event and `listening` tells whether App listens; both are called
    // on the main thread.
    DesktopSources(RelayPtr relay, std::function<void(const QVariantMap&)> post,
                   std::function<bool()> listening);
    ~DesktopSources();

    // "getDesktopSources" (update false: a fresh listing, every source reported added with its
    // thumbnail) and "updateDesktopSources" (only what changed since the last listing).
    void list(const QVariantMap& args, const MethodResult& result, bool update,
              const QByteArray& display);
    // "getDesktopSourceThumbnail": a fresh picture of a listed source.
    void thumbnail(const QString& sourceId, const MethodResult& result, const QByteArray& display);
    // The listed source with that id, as the last listing saw it (any thread).
    std::optional<Source> find(const QString& id) const;
    // Runs `work` on the desktop-sources queue, after every listing asked for before.
    void run(std::function<void()> work);

    // The events that take App from `before` to `after`: with a fresh listing every source is
    // added; otherwise the sources that went, came, or changed name or thumbnail.
    static QVariantList changeEvents(const std::vector<Source>& before,
                                     const std::vector<Source>& after, bool freshListing);
    // The reply form of one source (no thumbnail, thumbnailSize always 0 x 0).
    static QVariantMap entryOf(const Source& s);
    // A source's current picture fitted to 320 x 180, as TIFF bytes (empty when none).
    static QByteArray thumbnailOf(const QByteArray& display, const Source& source);

private:
    RelayPtr relay_;
    std::function<void(const QVariantMap&)> post_;
    std::function<bool()> listening_;
    mutable std::mutex mutex_;
    std::vector<Source> sources_;
    QThreadPool queue_;
};

}  // namespace kelvo::native

Q_DECLARE_METATYPE(std::vector<kelvo::native::DesktopSources::Source>)
