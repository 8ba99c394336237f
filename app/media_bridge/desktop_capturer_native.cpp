/*
 * Keeps an ordered list of the screens and windows that can be captured and follows the native
 * side's changes to it. getSources() empties the list, asks the native side and fills it from the
 * answer. From construction on, handleEvent() also runs for each event of the bridge's channel and
 * adds, updates or removes sources by id. Both paths share order_ and sources_, which must change
 * together. Updates go into the existing shared objects, so a holder of a source sees them; the
 * source signals first, then the capturer.
 */
#include "app/media_bridge/desktop_capturer_native.h"

#include <stdexcept>

#include "app/media_bridge/web_rtc.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

// Holds the instance behind a pointer so that resetForTesting() can destroy it and a later
// instance() can build another.
std::unique_ptr<DesktopCapturerNative>& slot() {
    static std::unique_ptr<DesktopCapturerNative> capturer;
    return capturer;
}

// Tells "no thumbnail" from an empty one: a missing key arrives as an invalid variant and becomes
// nullopt, not an empty byte array.
std::optional<QByteArray> bytesOf(const QVariant& v) {
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toByteArray();
}

}  // namespace

QString sourceTypeText(SourceType type) {
    return type == SourceType::Screen ? QStringLiteral("screen") : QStringLiteral("window");
}

DesktopCapturerSourceNative::DesktopCapturerSourceNative(QString id, QString name,
                                                         std::optional<QByteArray> thumbnail)
    : id_(std::move(id)), name_(std::move(name)), thumbnail_(std::move(thumbnail)) {}

// Throws when thumbnailSize is not a map. handleEvent() catches that and skips the source; in
// getSources() it ends the listing, with the sources read before it still stored. A missing id or
// name becomes an empty string.
DesktopSourcePtr DesktopCapturerSourceNative::fromMap(const QVariantMap& m) {
    const QVariant size = m.value(QStringLiteral("thumbnailSize"));
    if (size.typeId() != QMetaType::QVariantMap)
        throw std::runtime_error("a desktop source has no thumbnailSize");
    return std::make_shared<DesktopCapturerSourceNative>(
        m.value(QStringLiteral("id")).toString(), m.value(QStringLiteral("name")).toString(),
        bytesOf(m.value(QStringLiteral("thumbnail"))));
}

// Signals even when the name is the same, so a caller that wants silence for repeats has to
// compare first.
void DesktopCapturerSourceNative::setName(const QString& name) {
    name_ = name;
    Q_EMIT nameChanged(name);
}

void DesktopCapturerSourceNative::setThumbnail(const QByteArray& thumbnail) {
    thumbnail_ = thumbnail;
    Q_EMIT thumbnailChanged(thumbnail);
}

// The first call also connects to the event channel, so source events sent before it are not
// heard.
DesktopCapturerNative& DesktopCapturerNative::instance() {
    if (!slot())
        slot().reset(new DesktopCapturerNative());
    return *slot();
}

// Destroying the QObject drops its event connection; sources still held elsewhere live on through
// their shared pointers.
void DesktopCapturerNative::resetForTesting() {
    slot().reset();
}

DesktopCapturerNative::DesktopCapturerNative() {
    // Signals are direct: the source streams deliver inside the handling of the event.
    connect(&MediaBridgeEventChannel::instance(), &MediaBridgeEventChannel::event, this,
            &DesktopCapturerNative::handleEvent);
}

QList<DesktopSourcePtr> DesktopCapturerNative::sources() const {
    QList<DesktopSourcePtr> out;
    // The hash has no stable order, so order_ supplies it. Each id in order_ has an entry in
    // sources_, so no null pointer gets into the result.
    for (const QString& id : order_)
        out.append(sources_.value(id));
    return out;
}

// A known id keeps its place and only its object is replaced: with A, B listed, storing a new A
// still gives A, B.
void DesktopCapturerNative::store(const DesktopSourcePtr& source) {
    if (!sources_.contains(source->id()))
        order_.append(source->id());
    sources_.insert(source->id(), source);
}

QCoro::Task<QList<DesktopSourcePtr>> DesktopCapturerNative::getSources(
    QList<SourceType> types, std::optional<ThumbnailSize> thumbnailSize) {
    // Cleared before the call and without removed signals. An event that adds a source during the
    // wait is therefore stored as new, and an answer entry with the same id then replaces that
    // object.
    order_.clear();
    sources_.clear();
    QVariantList typeTexts;
    for (SourceType t : types)
        typeTexts.append(sourceTypeText(t));
    QVariantMap arguments{{QString::fromLatin1("types"), typeTexts}};
    if (thumbnailSize)
        arguments.insert(QString::fromLatin1("thumbnailSize"),
                         QVariantMap{{QString::fromLatin1("width"), thumbnailSize->width},
                                     {QString::fromLatin1("height"), thumbnailSize->height}});
    const QString method = QString::fromLatin1("getDesktopSources");
    const QVariant answer = co_await WebRTC::invokeMethod(method, arguments);
    // Only a missing answer is refused; an answer with an empty source list adds nothing and is no
    // error.
    if (!answer.isValid() || answer.isNull())
        throw Refusal(QString::fromLatin1("getDesktopSources return null, something wrong"));
    for (const QVariant& s : answer.toMap().value(QString::fromLatin1("sources")).toList())
        store(DesktopCapturerSourceNative::fromMap(s.toMap()));
    co_return sources();
}

// The map's key is the event name and its value holds the fields, as in {"desktopSourceRemoved":
// {"id": "7"}}. Only the first key is read, and other event names fall through untouched.
void DesktopCapturerNative::handleEvent(const QVariantMap& named) {
    if (named.isEmpty())
        return;
    const QString name = named.firstKey();
    const QVariantMap e = named.first().toMap();
    const QString id = e.value(QStringLiteral("id")).toString();
    if (name == QLatin1String("desktopSourceAdded")) {
        if (const DesktopSourcePtr held = sources_.value(id)) {
            // A listing's sources arrive again with their thumbnails: the stored objects take
            // them in place, so a chooser that shows them sees the pictures come in.
            const QString newName = e.value(QStringLiteral("name")).toString();
            // The key must be present: a missing name reads as an empty string and would otherwise
            // blank the held one.
            if (e.contains(QStringLiteral("name")) && newName != held->name()) {
                held->setName(newName);
                Q_EMIT nameChanged(held);
            }
            const QVariant bytes = e.value(QStringLiteral("thumbnail"));
            // An absent, empty or unchanged picture leaves the held one alone. A source without a
            // thumbnail compares unequal to any bytes, so its first picture passes.
            if (bytes.typeId() == QMetaType::QByteArray && !bytes.toByteArray().isEmpty() &&
                held->thumbnail() != bytes.toByteArray()) {
                held->setThumbnail(bytes.toByteArray());
                Q_EMIT thumbnailChanged(held);
            }
            return;
        }
        // Caught here because the connection is direct: an exception would otherwise leave through
        // the code that emitted the event.
        try {
            const DesktopSourcePtr source = DesktopCapturerSourceNative::fromMap(e);
            store(source);
            Q_EMIT added(source);
        } catch (const std::exception& x) {
            qWarning("desktopSourceAdded: %s", x.what());
        }
    } else if (name == QLatin1String("desktopSourceRemoved")) {
        // This copy of the pointer keeps the source alive after both containers drop it, so
        // removed can still hand it out.
        const DesktopSourcePtr source = sources_.value(id);
        if (!source)
            return;
        sources_.remove(id);
        order_.removeAll(id);
        Q_EMIT removed(source);
    } else if (name == QLatin1String("desktopSourceNameChanged")) {
        const DesktopSourcePtr source = sources_.value(id);
        if (!source)
            return;
        source->setName(e.value(QStringLiteral("name")).toString());
        Q_EMIT nameChanged(source);
    } else if (name == QLatin1String("desktopSourceThumbnailChanged")) {
        const DesktopSourcePtr source = sources_.value(id);
        if (!source)
            return;
        const QVariant bytes = e.value(QStringLiteral("thumbnail"));
        // Unlike a repeated desktopSourceAdded, this event may set an empty picture; only a value
        // of another type is turned away.
        if (bytes.typeId() != QMetaType::QByteArray) {
            qWarning("desktopSourceThumbnailChanged: the thumbnail is no bytes");
            return;
        }
        source->setThumbnail(bytes.toByteArray());
        Q_EMIT thumbnailChanged(source);
    }
}

}  // namespace kelvo::app
