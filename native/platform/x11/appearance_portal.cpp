/*
 * Keeps two optional readings of the high contrast setting, one per portal key, and derives a
 * single answer from them. The constructor subscribes to the change signal and starts two
 * asynchronous reads; replies and later signals both go through apply(), which stores the value
 * and decides whether listeners hear of it. A reading stays empty until its source gives a usable
 * value, and an empty one leaves the decision to the other source or to the default of off.
 */
#include "native/platform/x11/appearance_portal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kelvo::platform::x11 {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kContrast = QStringLiteral("contrast");
const QString kA11y = QStringLiteral("org.gnome.desktop.a11y.interface");
const QString kHighContrast = QStringLiteral("high-contrast");

// "Read" wraps the value in one more variant than "ReadOne"; older portals only have "Read".
QVariant unwrap(QVariant value) {
    // Callers have already taken off one variant layer. The loop removes however many remain, so a
    // doubly wrapped reply and a plainly wrapped signal value end up the same.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

// The shared key is a number (0 no preference, 1 higher contrast); GNOME's is a boolean.
std::optional<bool> readSwitch(const QVariant& value) {
    // Any number other than 1 is a definite false, while an unexpected type such as a string
    // counts as not published and lets the other source decide.
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::UInt:
        case QMetaType::Int:
        case QMetaType::UChar:
        case QMetaType::UShort:
        case QMetaType::Short:
        case QMetaType::ULongLong:
        case QMetaType::LongLong:
            return value.toLongLong() == 1;
        default:
            return std::nullopt;
    }
}

}  // namespace

PortalAppearance::PortalAppearance(QDBusConnection bus, QObject* parent)
    : Appearance(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected())
        return;
    // Subscribing before reading means a change made while the reads are under way is still
    // delivered.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    read(kAppearance, kContrast);
    read(kA11y, kHighContrast);
}

PortalAppearance::~PortalAppearance() {
    lifetime_.end();
    if (bus_.isConnected())
        bus_.disconnect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                        SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

bool PortalAppearance::highContrast() const {
    // A published false also wins: with contrast_ false and a11yContrast_ true the result is
    // false.
    if (contrast_)
        return *contrast_;
    return a11yContrast_.value_or(false);
}

void PortalAppearance::read(const QString& group, const QString& key) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    m << group << key;
    ++pendingReads_;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(m, kCallTimeoutMs), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, token = lifetime_.token(), group, key](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         if (!token)
                             return;
                         // Counted down before apply() runs, so the last reply already finds
                         // settled() true and is announced even if it changes nothing.
                         --pendingReads_;
                         const QDBusPendingReply<QDBusVariant> reply = *w;
                         // No portal, or a portal without the key: that source says nothing.
                         if (reply.isError()) {
                             emit changed();
                             return;
                         }
                         apply(group, key, reply.value().variant());
                     });
}

void PortalAppearance::onSettingChanged(const QString& group, const QString& key,
                                        const QDBusVariant& value) {
    apply(group, key, value.variant());
}

void PortalAppearance::apply(const QString& group, const QString& key, const QVariant& value) {
    std::optional<bool>* target = nullptr;
    if (group == kAppearance && key == kContrast)
        target = &contrast_;
    else if (group == kA11y && key == kHighContrast)
        target = &a11yContrast_;
    if (!target)
        return;
    const bool before = highContrast();
    *target = readSwitch(unwrap(value));
    // The effective result is compared, not the single key. With a first reply of 0, one read is
    // still pending and false stays false, so nothing is emitted; the second reply always emits.
    if (highContrast() != before || settled())
        emit changed();
}

}  // namespace kelvo::platform::x11
