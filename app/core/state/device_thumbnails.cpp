/*
 * Keeps recent device pictures in an ordered list and mirrors them as one JSON object under a
 * single preference. load replaces the list with the stored entries that pass its checks; save and
 * clear change list and preference together, while get and keys read the list alone. With null
 * preferences the list still works, but nothing is stored.
 */
#include "app/core/state/device_thumbnails.h"

#include "app/core/state/preferences.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {
namespace {
const QString kPreferenceKey = QStringLiteral("devices.thumbnails.v1");
}

DeviceThumbnails::DeviceThumbnails(Clock& clock) : clock_(clock) {}

QString DeviceThumbnails::keyFor(const QString& server, const QString& workspaceId,
                                 const QString& userId, const QString& deviceId) {
    // Encoding the parts as a JSON array keeps their borders: "a", "bc" and "ab", "c" would be the
    // same text if simply joined.
    return toQString(dumpJson(Json::array({toStd(server), toStd(workspaceId), toStd(userId), toStd(deviceId)})));
}

bool DeviceThumbnails::fresh(const DeviceThumbnail& t) const {
    // The age is negative when the clock was set back after the capture; such a picture counts as
    // stale, as does one exactly kMaxAgeMs old.
    const qint64 age = clock_.nowMs() - t.capturedAt;
    return age >= 0 && age < kMaxAgeMs;
}

void DeviceThumbnails::load(Preferences* preferences) {
    preferences_ = preferences;
    entries_.clear();
    if (!preferences_) return;
    const auto text = preferences_->stringValue(kPreferenceKey);
    if (!text) return;
    const auto stored = parseJson(text->toUtf8());
    if (!stored || !stored->is_object()) return;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        const Json& value = it.value();
        const auto capturedAt = getInt(value, "capturedAt");
        const auto image = getString(value, "image");
        // The text's length is checked before decoding, so an oversized entry is dropped without
        // the cost of decoding it.
        if (!capturedAt || !image || image->isEmpty() || image->size() > kMaxImageText) continue;
        const auto decoded = QByteArray::fromBase64Encoding(image->toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() > kMaxImageBytes) continue;
        const DeviceThumbnail t{decoded.decoded, *capturedAt};
        if (!fresh(t)) continue;
        const QString key = toQString(it.key());
        entries_.removeIf([&](const auto& e) { return e.first == key; });
        entries_.append({key, t});
    }
    trim();
}

std::optional<DeviceThumbnail> DeviceThumbnails::get(const QString& key) const {
    // A stale entry is hidden here but stays in the list, and in keys(), until the next trim.
    for (const auto& [k, t] : entries_)
        if (k == key) return fresh(t) ? std::optional<DeviceThumbnail>(t) : std::nullopt;
    return std::nullopt;
}

void DeviceThumbnails::save(const QString& key, const DeviceThumbnail& thumbnail) {
    // Removing and appending moves a replaced key to the end, so the front holds the entry saved
    // longest ago, which trim drops first.
    entries_.removeIf([&](const auto& e) { return e.first == key; });
    entries_.append({key, thumbnail});
    trim();
    write();
}

void DeviceThumbnails::clear() {
    ++generation_;
    entries_.clear();
    if (preferences_) preferences_->remove(kPreferenceKey);
}

QStringList DeviceThumbnails::keys() const {
    QStringList out;
    for (const auto& e : entries_) out.append(e.first);
    return out;
}

void DeviceThumbnails::trim() {
    // Stale entries go first, so they never push a fresh one out over the size limit.
    entries_.removeIf([&](const auto& e) { return !fresh(e.second); });
    while (entries_.size() > kMaxEntries) entries_.removeFirst();
}

void DeviceThumbnails::write() {
    if (!preferences_) return;
    Json all = Json::object();
    for (const auto& [key, t] : entries_)
        all[toStd(key)] = {{"capturedAt", t.capturedAt},
                           {"image", t.image.toBase64().toStdString()}};
    preferences_->setValue(kPreferenceKey, toQString(dumpJson(all)));
}

}  // namespace kelvo::app
