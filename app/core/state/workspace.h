#pragma once

#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"
#include "toolkit/lifetime.h"
#include "toolkit/observable.h"

namespace kelvo {
class Clock;
class BinaryMessenger;
}  // namespace kelvo

namespace kelvo::app {

class Preferences;

// The signed-in user's state and settings. One per process, owned by the root view.
class Workspace : public Observable {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The workspace is owned by the root view")
    Q_PROPERTY(bool arabic READ arabic NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(bool followSystemTheme READ followSystemTheme NOTIFY changed)
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)

public:
    struct Dependencies {
        Clock* clock = nullptr;
        BinaryMessenger* messenger = nullptr;
        std::shared_ptr<Preferences> preferences;  // null: the real settings store
        // The system's language; null reads the system locale.
        std::optional<bool> systemLocaleArabic;
    };

    explicit Workspace(Dependencies deps, QObject* parent = nullptr);
    ~Workspace() override;

    bool arabic() const { return arabic_; }
    bool dark() const { return dark_; }
    bool followSystemTheme() const { return followSystemTheme_; }
    bool initialized() const { return initialized_; }

    // Restores the stored state once; later calls share the first run.
    QCoro::Task<> initialize();

    Q_INVOKABLE void setArabic(bool arabic);
    // An explicit theme stops following the system.
    Q_INVOKABLE void setDark(bool dark);
    // Following the system again forgets the explicit choice.
    Q_INVOKABLE void setFollowSystemTheme();

    void dispose() override;

    Clock& clock() const { return *clock_; }
    BinaryMessenger* messenger() const { return messenger_; }
    Preferences& preferences() const { return *preferences_; }

private:
    QCoro::Task<> runInitialize(Promise<void> done);

    LifetimeGuard lifetime_;
    Clock* clock_;
    BinaryMessenger* messenger_;
    std::shared_ptr<Preferences> preferences_;
    std::optional<Future<void>> initRun_;

    bool arabic_ = false;
    bool dark_ = false;
    bool followSystemTheme_ = false;
    bool initialized_ = false;
};

}  // namespace kelvo::app
