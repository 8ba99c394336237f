#include "app/core/system_appearance.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QVariantMap>

#include "toolkit/event_channel.h"

namespace kelvo::app {

PaletteAppearance::PaletteAppearance(QObject* parent) : SystemAppearance(parent) {
    if (qApp)
        qApp->installEventFilter(this);
}

bool PaletteAppearance::prefersDark() const {
    // Qt 6.4 has no colour-scheme hint; a dark window colour in the platform palette is the
    // system's dark mode.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool PaletteAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        emit changed();
    return false;
}

HostAppearance::HostAppearance(BinaryMessenger* messenger, QObject* parent)
    : SystemAppearance(parent) {
    connect(&palette_, &SystemAppearance::changed, this, &SystemAppearance::changed);
    if (!messenger)
        return;
    EventChannel channel(messenger, QString::fromLatin1(kChannel));
    EventChannel::Listener listener;
    listener.onEvent = [this](const QVariant& event) {
        const QVariant value = event.toMap().value(QStringLiteral("highContrast"));
        if (value.typeId() != QMetaType::Bool)
            return;
        const bool on = value.toBool();
        if (on == highContrast_)
            return;
        highContrast_ = on;
        emit changed();
    };
    // A native side without the channel (an older host) leaves high contrast off.
    listener.onError = [](const PlatformError&) {};
    subscription_ = channel.listen(std::move(listener));
}

HostAppearance::~HostAppearance() = default;

}  // namespace kelvo::app
