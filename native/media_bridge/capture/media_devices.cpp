/*
 * Turns what GStreamer reports about cameras and sound devices into plain lists, and turns a
 * chosen camera format back into a source description. Caps become `CameraFormat` values while
 * listing; the selection functions then pick a size and an integer rate from them, and
 * `cameraSource` writes both into text for `v4l2src`. The rate passed to `cameraSource` is
 * expected to be the truncated one from `selectFpsForFormat`, because that is how it finds the
 * exact fraction again. Nothing is cached here: each `list()` builds and releases its own monitor.
 */
#include "native/media_bridge/capture/media_devices.h"
#include "native/media_bridge/variant_kinds.h"

#include <gst/gst.h>

#include <QVariantMap>
#include <cmath>
#include <limits>

#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

namespace {

// The integer a text starts with ("720", " 30fps", "12.5" → 12); 0 when it starts with none.
int leadingInt(const QString& text) {
    const QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+'))
        negative = t[i++] == u'-';
    qint64 value = 0;
    // The range test runs after each digit, so the 64-bit `value` never exceeds ten times the int
    // maximum plus nine and cannot overflow, however long the text is. "99999999999" gives the int
    // maximum, and with a minus sign the int minimum.
    for (; i < t.size() && t[i].isDigit(); ++i) {
        value = value * 10 + t[i].digitValue();
        if (value > std::numeric_limits<int>::max())
            return negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    }
    return static_cast<int>(negative ? -value : value);
}

// NaN and infinities give 0. Clamping comes before the cast because converting an out-of-range
// double to int is undefined; 29.97 becomes 29 and 1e12 becomes the int maximum.
int numberToInt(const QVariant& v) {
    const double d = v.toDouble();
    if (!std::isfinite(d))
        return 0;
    return static_cast<int>(std::clamp(std::trunc(d), double(std::numeric_limits<int>::min()),
                                       double(std::numeric_limits<int>::max())));
}

// Copies the text, so the result outlives `props`. A null structure, a missing key or a value that
// isn't a string gives an empty string.
QString stringProperty(GstStructure* props, const char* key) {
    const gchar* v = props ? gst_structure_get_string(props, key) : nullptr;
    return v ? QString::fromUtf8(v) : QString();
}

// Flattens the forms a framerate takes in caps: a fraction becomes a range with equal ends (30/1
// gives 30 to 30), a fraction range keeps its two ends, and a list recurses into its entries.
// Other value types add nothing.
void addRate(std::vector<FrameRateRange>& out, const GValue* v) {
    if (GST_VALUE_HOLDS_FRACTION(v)) {
        const int d = gst_value_get_fraction_denominator(v);
        if (d > 0) {
            const double r = double(gst_value_get_fraction_numerator(v)) / d;
            out.push_back({r, r});
        }
    } else if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
        const GValue* lo = gst_value_get_fraction_range_min(v);
        const GValue* hi = gst_value_get_fraction_range_max(v);
        const int ld = gst_value_get_fraction_denominator(lo);
        const int hd = gst_value_get_fraction_denominator(hi);
        if (ld > 0 && hd > 0)
            out.push_back({double(gst_value_get_fraction_numerator(lo)) / ld,
                           double(gst_value_get_fraction_numerator(hi)) / hd});
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i)
            addRate(out, gst_value_list_get_value(v, i));
    }
}

// Borrows `caps`; the caller keeps the reference and releases it. The structures belong to the
// caps, so they aren't freed here.
std::vector<CameraFormat> formatsOf(GstCaps* caps) {
    std::vector<CameraFormat> out;
    if (!caps)
        return out;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_caps_get_structure(caps, i);
        CameraFormat f;
        // Stepwise sizes (rare in cameras) are left out: a format is one size.
        if (!gst_structure_get_int(s, "width", &f.width) ||
            !gst_structure_get_int(s, "height", &f.height))
            continue;
        const QString media = QString::fromUtf8(gst_structure_get_name(s));
        if (media == QLatin1String("image/jpeg"))
            f.pixelFormat = QStringLiteral("MJPG");
        else if (media == QLatin1String("video/x-raw"))
            f.pixelFormat = QString::fromUtf8(gst_structure_get_string(s, "format"));
        else
            continue;  // compressed streams other than MJPEG are not decoded here
        // A structure that gives its pixel format as a list rather than one string also ends here,
        // since reading it as a string yields null.
        if (f.pixelFormat.isEmpty())
            continue;
        // A format without a framerate is still kept, with no ranges; `selectFpsForFormat` then
        // answers 0 for it.
        if (const GValue* rates = gst_structure_get_value(s, "framerate"))
            addRate(f.frameRates, rates);
        out.push_back(f);
    }
    return out;
}

// Device names go into caps text only after this check, so a name cannot add elements.
bool safeForDescription(const QString& text) {
    for (QChar c : text)
        if (!(c.isLetterOrNumber() || c == u'/' || c == u'_' || c == u'-' || c == u'.'))
            return false;
    // Empty text is refused too, as it would leave a property or caps field without a value.
    return !text.isEmpty();
}

}  // namespace

std::vector<CameraFormat> cameraFormatsFromCaps(const QString& caps) {
    ensureGstreamer();
    // Text that doesn't parse gives null, which `formatsOf` turns into an empty list.
    GstCaps* parsed = gst_caps_from_string(caps.toUtf8().constData());
    std::vector<CameraFormat> out = formatsOf(parsed);
    if (parsed)
        gst_caps_unref(parsed);
    return out;
}

void LinuxMediaAccess::requestAccess(Kind, std::function<void(bool)> answer) {
    // Runs on the calling thread before this function returns, so the caller must be ready for the
    // answer during the call.
    answer(true);
}

std::optional<CameraDevice> MediaDevices::defaultCamera() {
    // Goes through the virtual `cameras()`, which by default runs a full `list()`; each call can
    // therefore probe hardware.
    std::vector<CameraDevice> all = cameras();
    if (all.empty())
        return std::nullopt;
    return all.front();
}

bool MediaDevices::setTorch(const CameraDevice&, bool, QString* error) {
    *error = QStringLiteral("device does not support torch");
    return false;
}

DeviceLists GstMediaDevices::list() {
    ensureGstreamer();
    DeviceLists lists;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    // The filters must be in place before the devices are fetched; a device matching one of them
    // is enough to be listed.
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* l = devices; l; l = l->next) {
        GstDevice* device = GST_DEVICE(l->data);
        gchar* rawName = gst_device_get_display_name(device);
        const QString name = QString::fromUtf8(rawName);
        g_free(rawName);
        GstStructure* props = gst_device_get_properties(device);
        if (gst_device_has_classes(device, "Video/Source")) {
            // The generic key is preferred and the v4l2 one is the fallback. A camera with neither
            // is left out, because the path is both its id and what `v4l2src` opens.
            const QString path = stringProperty(props, "device.path").isEmpty()
                                     ? stringProperty(props, "api.v4l2.path")
                                     : stringProperty(props, "device.path");
            if (!path.isEmpty() && safeForDescription(path)) {
                // Position and torch keep their defaults, so a search for a front or back camera
                // among these falls through to the first one listed.
                CameraDevice cam;
                cam.uniqueId = path;
                cam.name = name;
                GstCaps* caps = gst_device_get_caps(device);
                cam.formats = formatsOf(caps);
                if (caps)
                    gst_caps_unref(caps);
                lists.cameras.push_back(std::move(cam));
            }
        } else if (GObjectClass* klass = G_OBJECT_GET_CLASS(device);
                   g_object_class_find_property(klass, "internal-name")) {
            // The sound server's own name for the device, the one pulsesrc/pulsesink take.
            gchar* internal = nullptr;
            // Returns a newly allocated string that must be freed; null becomes an empty id, and
            // the device is skipped.
            g_object_get(device, "internal-name", &internal, nullptr);
            const QString id = QString::fromUtf8(internal);
            g_free(internal);
            if (!id.isEmpty()) {
                if (gst_device_has_classes(device, "Audio/Source"))
                    lists.inputs.push_back({id, name});
                else if (gst_device_has_classes(device, "Audio/Sink"))
                    lists.outputs.push_back({id, name});
            }
        }
        // The properties are a copy owned by this loop, separate from the device references
        // released with the list below.
        if (props)
            gst_structure_free(props);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return lists;
}

QString GstMediaDevices::cameraSource(const CameraDevice& camera, const CameraFormat& format,
                                      int fps) const {
    if (!safeForDescription(camera.uniqueId) || !safeForDescription(format.pixelFormat))
        return {};
    // A discrete rate is asked as the camera states it (30000/1001 stays exact); otherwise the
    // chosen integer rate.
    QString rate = QStringLiteral("%1/1").arg(std::max(fps, 1));
    // Compares truncated rates: for 30000/1001 (about 29.97), `selectFpsForFormat` with a limit of
    // 30 gives 29, which matches here and restores 30000/1001 in place of 29/1. If several
    // discrete rates truncate to the same integer, the last one wins.
    for (const FrameRateRange& r : format.frameRates)
        if (r.minRate == r.maxRate && static_cast<int>(r.maxRate) == fps) {
            gint num = 0, den = 1;
            gst_util_double_to_fraction(r.maxRate, &num, &den);
            rate = QStringLiteral("%1/%2").arg(num).arg(den);
        }
    const QString size = QStringLiteral("width=%1,height=%2,framerate=%3")
                             .arg(format.width)
                             .arg(format.height)
                             .arg(rate);
    const QString device = QStringLiteral("v4l2src device=%1 ! ").arg(camera.uniqueId);
    // JPEG needs a decoder to end in raw video; raw formats end at their caps, as in `v4l2src
    // device=/dev/video0 ! video/x-raw,format=YUY2,width=640,height=480,framerate=30/1`.
    if (format.pixelFormat == QLatin1String("MJPG"))
        return device + QStringLiteral("image/jpeg,") + size + QStringLiteral(" ! jpegdec");
    return device + QStringLiteral("video/x-raw,format=") + format.pixelFormat + u',' + size;
}

int getConstrainInt(const QVariant& constraints, const QString& key) {
    if (constraints.typeId() != QMetaType::QVariantMap)
        return 0;
    // A missing key yields an invalid variant and falls through to 0, so callers can't tell it
    // from an explicit 0.
    const QVariant v = constraints.toMap().value(key);
    if (isNumber(v))
        return numberToInt(v);
    if (v.typeId() == QMetaType::QString)
        return leadingInt(v.toString());
    if (v.typeId() == QMetaType::QVariantMap) {
        const QVariant ideal = v.toMap().value(QStringLiteral("ideal"));
        if (ideal.typeId() == QMetaType::QString)
            return leadingInt(ideal.toString());
    }
    return 0;
}

std::optional<CameraFormat> selectFormatForDevice(const CameraDevice& camera, qint64 width,
                                                  qint64 height,
                                                  const QString& preferredPixelFormat) {
    std::optional<CameraFormat> chosen;
    qint64 best = std::numeric_limits<int>::max();
    for (const CameraFormat& f : camera.formats) {
        // Asked for 1000x600, 640x480 is 360 + 120 = 480 away and 1280x720 is 280 + 120 = 400
        // away, so the larger one is chosen.
        const qint64 distance = std::abs(f.width - width) + std::abs(f.height - height);
        if (distance < best) {
            best = distance;
            chosen = f;
        } else if (distance == best && f.pixelFormat == preferredPixelFormat) {
            chosen = f;
        }
    }
    return chosen;
}

int selectFpsForFormat(const CameraFormat& format, qint64 rate) {
    double highest = 0;
    for (const FrameRateRange& r : format.frameRates)
        highest = std::max(highest, r.maxRate);
    // The limit applies before truncation: ranges up to 60 with a `rate` of 30 give 30, while a
    // highest rate of 7.5 gives 7.
    return static_cast<int>(std::min(highest, static_cast<double>(rate)));
}

std::optional<CameraDevice> findDeviceForPosition(MediaDevices& devices, CameraPosition position) {
    if (position == CameraPosition::Unspecified)
        return devices.defaultCamera();
    // Listed once, so the search and the fallback to the first camera see the same devices.
    const std::vector<CameraDevice> all = devices.cameras();
    for (const CameraDevice& c : all)
        if (c.position == position)
            return c;
    if (!all.empty())
        return all.front();
    return std::nullopt;
}

QString facingModeOf(CameraPosition position) {
    switch (position) {
        case CameraPosition::Back:
            return QStringLiteral("environment");
        case CameraPosition::Front:
            return QStringLiteral("user");
        default:
            return QStringLiteral("unspecified");
    }
}

}  // namespace kelvo::native
