#include "native/media_bridge/capture/desktop_sources.h"

#include <QBuffer>
#include <QImageWriter>

#include "native/media_bridge/display_capture.h"
#include "native/media_bridge/x_displays.h"

namespace kelvo::native {

namespace {

const QString kError = QStringLiteral("ERROR");

QVariantMap zeroSize() {
    return {{QStringLiteral("width"), 0}, {QStringLiteral("height"), 0}};
}

}  // namespace

DesktopSources::DesktopSources(RelayPtr relay, std::function<void(const QVariantMap&)> post,
                               std::function<bool()> listening)
    : relay_(std::move(relay)), post_(std::move(post)), listening_(std::move(listening)) {
    queue_.setMaxThreadCount(1);
}

DesktopSources::~DesktopSources() {
    queue_.waitForDone();
}

QVariantMap DesktopSources::entryOf(const Source& s) {
    return {{QStringLiteral("id"), s.id},
            {QStringLiteral("name"), s.name},
            {QStringLiteral("thumbnailSize"), zeroSize()},
            {QStringLiteral("type"), s.type}};
}

QByteArray DesktopSources::thumbnailOf(const QByteArray& display, const Source& source) {
    const QImage fitted = fitThumbnail(
        grabRegion(display, source.geometry,
                   source.type == QLatin1String("window") ? source.id.toULongLong() : 0));
    if (fitted.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tiff");
    return writer.write(fitted) ? bytes : QByteArray();
}

QVariantList DesktopSources::changeEvents(const std::vector<Source>& before,
                                          const std::vector<Source>& after, bool freshListing) {
    auto findIn = [](const std::vector<Source>& list, const QString& id) -> const Source* {
        for (const Source& s : list)
            if (s.id == id)
                return &s;
        return nullptr;
    };
    QVariantList events;
    if (!freshListing)
        for (const Source& old : before)
            if (!findIn(after, old.id))
                events.append(
                    QVariantMap{{QStringLiteral("event"), QStringLiteral("desktopSourceRemoved")},
                                {QStringLiteral("id"), old.id}});
    for (const Source& s : after) {
        const Source* old = freshListing ? nullptr : findIn(before, s.id);
        if (!old) {
            QVariantMap added = entryOf(s);
            added.insert(QStringLiteral("event"), QStringLiteral("desktopSourceAdded"));
            added.insert(QStringLiteral("thumbnail"), s.thumbnail);
            events.append(added);
            continue;
        }
        if (old->name != s.name)
            events.append(
                QVariantMap{{QStringLiteral("event"), QStringLiteral("desktopSourceNameChanged")},
                            {QStringLiteral("id"), s.id},
                            {QStringLiteral("name"), s.name}});
        if (old->thumbnail != s.thumbnail && !s.thumbnail.isEmpty())
            events.append(QVariantMap{
                {QStringLiteral("event"), QStringLiteral("desktopSourceThumbnailChanged")},
                {QStringLiteral("id"), s.id},
                {QStringLiteral("thumbnail"), s.thumbnail}});
    }
    return events;
}

void DesktopSources::list(const QVariantMap& args, const MethodResult& result, bool update,
                          const QByteArray& display) {
    if (!args.contains(QStringLiteral("types"))) {
        result.error(kError, QStringLiteral("types is required"));
        return;
    }
    bool screens = false, windows = false;
    for (const QVariant& t : args.value(QStringLiteral("types")).toList()) {
        if (t.toString() == QLatin1String("screen"))
            screens = true;
        else if (t.toString() == QLatin1String("window"))
            windows = true;
        else {
            result.error(kError, QStringLiteral("Invalid type"));
            return;
        }
    }
    if (!screens && !windows) {
        result.error(kError, QStringLiteral("At least one type is required"));
        return;
    }
    RelayPtr relay = relay_;
    queue_.start([=, this] {
        // Windows first, then screens, whatever the order of the types.
        std::vector<Source> now;
        if (windows)
            for (const XTopLevelWindow& w : listTopLevelWindows(display))
                now.push_back({w.id, w.name, QStringLiteral("window"), w.geometry, {}});
        if (screens)
            if (auto monitors = listMonitors(display))
                for (const XMonitor& mon : *monitors)
                    now.push_back({mon.id, mon.name, QStringLiteral("screen"), mon.geometry, {}});
        for (Source& s : now)
            s.thumbnail = thumbnailOf(display, s);
        std::vector<Source> before;
        {
            std::lock_guard lock(mutex_);
            before = std::exchange(sources_, now);
        }
        QVariantList entries;
        for (const Source& s : now)
            entries.append(entryOf(s));
        const QVariantList events = changeEvents(before, now, !update);
        relay->post([this, result, entries, events, update] {
            if (update)
                result.success(QVariantMap{{QStringLiteral("result"), true}});
            else
                result.success(QVariantMap{{QStringLiteral("sources"), entries}});
            // Neither built for nor queued to an App that does not listen.
            if (!listening_())
                return;
            for (const QVariant& e : events)
                post_(e.toMap());
        });
    });
}

void DesktopSources::thumbnail(const QString& sourceId, const MethodResult& result,
                               const QByteArray& display) {
    RelayPtr relay = relay_;
    queue_.start([=, this] {
        const std::optional<Source> source = find(sourceId);
        QVariant reply;
        if (!source) {
            reply = QVariantMap{{QStringLiteral("error"), QStringLiteral("No source found")}};
        } else {
            const QByteArray tiff = thumbnailOf(display, *source);
            reply = tiff.isEmpty() ? QVariant(QVariantMap{{QStringLiteral("error"),
                                                           QStringLiteral("No thumbnail found")}})
                                   : QVariant(tiff);
        }
        relay->post([result, reply] { result.success(reply); });
    });
}

std::optional<DesktopSources::Source> DesktopSources::find(const QString& id) const {
    std::lock_guard lock(mutex_);
    for (const Source& s : sources_)
        if (s.id == id)
            return s;
    return std::nullopt;
}

void DesktopSources::run(std::function<void()> work) {
    queue_.start(std::move(work));
}

}  // namespace kelvo::native
