#pragma once

#include <QObject>
#include <memory>

#include "native/platform/appearance.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/event_channel.h"

namespace kelvo::platform {

// The native end of "com.halvar.kelvo/appearance": each listener first hears the current
// reading, then every change, as {"highContrast": bool} (the contract is in
// app/core/native/README.md).
class AppearanceChannel final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kChannel = "com.halvar.kelvo/appearance";

    // Null appearance: the desktop's, read through the session bus's settings portal.
    AppearanceChannel(BinaryMessenger* messenger, std::unique_ptr<Appearance> appearance = {},
                      QObject* parent = nullptr);
    ~AppearanceChannel() override;

    Appearance& appearance() const { return *appearance_; }

private:
    void post();

    std::unique_ptr<Appearance> appearance_;
    EventChannel channel_;
    std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace kelvo::platform
