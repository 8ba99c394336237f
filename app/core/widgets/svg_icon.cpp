/*
 * Turns a kit name into a resource path through a constant table, parses that SVG into a cache
 * shared by all icons, and paints it as a tinted mask. The setters emit changed only on a real
 * change, and the constructor ties that signal to a repaint. Painting looks the name up afresh and
 * takes the renderer from the cache, which setName has normally filled by then.
 */
#include "app/core/widgets/svg_icon.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <memory>

namespace kelvo::app {
namespace {

// One row of the table: the name views use, and the file's base name without folder or extension,
// which fileFor adds.
struct IconEntry {
    const char* name;
    const char* file;
    bool directional;  // points along the reading direction: mirrored right to left
};

// Names must stay unique, since a lookup takes the first match. Files may repeat: heartMonitor and
// monitorHeart both use monitor_heart and so share one cached renderer.
constexpr IconEntry kIcons[] = {
    {"lock", "lock", false},
    {"cloudOff", "cloud_off", false},
    {"refresh", "refresh", false},
    {"close", "close", false},
    {"check", "check", false},
    {"copy", "content_copy", false},
    {"error", "error", false},
    {"warning", "warning", false},
    {"checkCircle", "check_circle", false},
    {"info", "info", false},
    {"inbox", "inbox", false},
    {"devices", "devices", false},
    {"more", "more_vert", false},
    {"back", "arrow_back", true},
    {"send", "send", true},
    {"chat", "chat", false},
    {"forum", "forum", false},
    {"folder", "folder", false},
    {"add", "add", false},
    {"delete", "delete", false},
    {"robot", "smart_toy", false},
    {"expandMore", "keyboard_arrow_down", false},
    {"expandLess", "keyboard_arrow_up", false},
    {"home", "home", false},
    {"history", "history", false},
    {"people", "group", false},
    {"tune", "tune", false},
    {"darkMode", "dark_mode", false},
    {"lightMode", "light_mode", false},
    {"apps", "apps", false},
    {"support", "support", false},
    {"supportAgent", "support_agent", false},
    {"timer", "timer", false},
    {"shield", "shield", false},
    {"mouse", "mouse", false},
    {"phone", "mobile", false},
    {"globe", "globe", false},
    {"laptop", "laptop_mac", false},
    {"desktop", "desktop_windows", false},
    {"visibility", "visibility", false},
    {"visibilityOff", "visibility_off", false},
    {"forward", "arrow_forward", true},
    {"callEnd", "call_end", false},
    {"call", "call", false},
    {"mic", "mic", false},
    {"micOff", "mic_off", false},
    {"paste", "content_paste", false},
    {"download", "download", false},
    {"pause", "pause", false},
    {"hourglass", "hourglass_empty", false},
    {"screenShareStopped", "stop_screen_share", false},
    {"adminShield", "admin_panel_settings", false},
    {"ringVolume", "ring_volume", false},
    {"screenShare", "screen_share", false},
    {"folderOpen", "folder_open", false},
    {"folderOff", "folder_off", false},
    {"quality", "high_quality", false},
    {"record", "fiber_manual_record", false},
    {"stopCircle", "stop_circle", false},
    {"eraser", "ink_eraser", false},
    {"flag", "flag", false},
    {"monitor", "monitor", false},
    {"tag", "tag", false},
    {"person", "person", false},
    {"verifiedUser", "verified_user", false},
    {"dialpad", "dialpad", false},
    {"workspaces", "stacks", false},
    {"receipt", "receipt_long", false},
    {"key", "key", false},
    {"heartMonitor", "monitor_heart", false},
    {"search", "search", false},
    {"openInNew", "open_in_new", true},
    {"chevron", "chevron_right", true},
    {"network", "lan", false},
    // The viewer's session tools.
    {"keyboard", "keyboard", false},
    {"clipboardArrow", "content_paste_go", false},
    {"zoomIn", "zoom_in", false},
    {"touch", "touch_app", false},
    {"draw", "draw", false},
    {"layersClear", "layers_clear", false},
    {"keys", "keyboard_command_key", false},
    {"callCrossed", "phone_disabled", false},
    {"ringing", "notifications_active", false},
    {"volumeUp", "volume_up", false},
    {"volumeOff", "volume_off", false},
    {"fullscreen", "fullscreen", false},
    {"fullscreenExit", "fullscreen_exit", false},
    {"monitorHeart", "monitor_heart", false},
    {"fitScreen", "fit_screen", false},
    {"aspectRatio", "aspect_ratio", false},
    {"panTool", "pan_tool", false},
    {"pin", "keep", false},
    {"pinFilled", "keep-fill", false},
    {"moreHoriz", "more_horiz", false},
    // The devices page and this computer's anytime-access settings.
    {"power", "power_settings_new", false},
    {"restart", "restart_alt", false},
    {"star", "star", false},
    {"starFilled", "star_fill", false},
    {"archive", "archive", false},
    {"unarchive", "unarchive", false},
    {"edit", "edit", false},
    {"login", "login", true},
    {"personAdd", "person_add", false},
};

// The result points into the constant table, so it stays valid for the whole run and is never
// freed. An empty name matches no row and gives nullptr.
const IconEntry* entryFor(const QString& name) {
    for (const IconEntry& e : kIcons)
        if (name == QLatin1String(e.name))
            return &e;
    return nullptr;
}

// Parsed once per file; painting may happen on the scene graph's thread.
std::shared_ptr<QSvgRenderer> rendererFor(const QString& file) {
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    // Held during the parse as well, so two threads asking for a new file at once neither parse it
    // twice nor change the hash together.
    const QMutexLocker lock(&mutex);
    auto it = cache.find(file);
    if (it == cache.end()) {
        auto renderer = std::make_shared<QSvgRenderer>(file);
        // A file that does not parse is stored as null, so later paints do not open it again.
        // Callers must test the pointer.
        it = cache.insert(file, renderer->isValid() ? renderer : nullptr);
    }
    // Returned as a shared copy, which stays valid when a later insertion makes the hash move its
    // entries.
    return *it;
}

}  // namespace

SvgIcon::SvgIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setImplicitSize(24, 24);
    connect(this, &SvgIcon::changed, this, [this]() { update(); });
}

// Maps the name only; whether the file exists and parses is found out by rendererFor.
QString SvgIcon::fileFor(const QString& name) {
    const IconEntry* e = entryFor(name);
    return e ? QStringLiteral(":/assets/icons/%1.svg").arg(QLatin1String(e->file)) : QString();
}

QStringList SvgIcon::names() {
    QStringList out;
    for (const IconEntry& e : kIcons)
        out << QLatin1String(e.name);
    return out;
}

bool SvgIcon::directional() const {
    const IconEntry* e = entryFor(name_);
    return e && e->directional;
}

void SvgIcon::setName(const QString& name) {
    if (name_ == name)
        return;
    name_ = name;
    const QString file = fileFor(name_);
    // An empty name means no icon and is not missing. Any other name is parsed here, so missing is
    // settled before changed is emitted.
    missing_ = !name_.isEmpty() && (file.isEmpty() || !rendererFor(file));
    emit changed();
}

void SvgIcon::setColor(const QColor& color) {
    if (color_ == color)
        return;
    color_ = color;
    emit changed();
}

// Stored for any icon, but paint flips only directional ones, so a view can pass its layout
// direction to every icon alike.
void SvgIcon::setMirrored(bool mirrored) {
    if (mirrored_ == mirrored)
        return;
    mirrored_ = mirrored;
    emit changed();
}

void SvgIcon::paint(QPainter* painter) {
    const QString file = fileFor(name_);
    const auto renderer = file.isEmpty() ? nullptr : rendererFor(file);
    // An unknown name, an unparsed file or an item without area draws nothing; an empty mask could
    // not be painted on.
    if (!renderer || width() <= 0 || height() <= 0)
        return;
    // The glyph drawn as a mask, then filled with the tint where it covers.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Sized in device pixels to keep edges sharp: 24 logical pixels at a ratio of 1.5 need 36.
    // Rounding up keeps the last partial pixel, as 25 at 1.25 is 31.25 and becomes 32.
    QImage mask(QSize(qCeil(width() * ratio), qCeil(height() * ratio)),
                QImage::Format_ARGB32_Premultiplied);
    // From here on the mask is addressed in logical pixels, so the drawing below uses width() and
    // height() without the ratio.
    mask.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised memory, and any stray alpha in it would take the tint.
    mask.fill(Qt::transparent);
    {
        // The enclosing block ends this painter before the mask is drawn onto the item.
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        if (mirrored_ && directional()) {
            // Flips about the vertical centre: in an item 24 wide, x = 4 lands on 24 - 4 = 20.
            // Without the shift it would land on -4, outside the mask.
            p.translate(width(), 0);
            p.scale(-1, 1);
        }
        renderer->render(&p, QRectF(0, 0, width(), height()));
        // SourceIn keeps the alpha already in the mask and replaces its colour, so the file's own
        // colours do not matter and a half-covered edge pixel gets half the tint's opacity.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRectF(0, 0, width(), height()), color_);
    }
    painter->drawImage(QRectF(0, 0, width(), height()), mask);
}

}  // namespace kelvo::app
