#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvo::native {

// Carries work from the engine's threads to the main thread. Engine callbacks copy what they
// need and post a closure; it runs later on the target's thread, in posting order, and never
// after the target went away (detach() first, then delete). Posting never blocks on the main
// thread, so an engine thread can never deadlock against it.
class MainThreadRelay {
public:
    explicit MainThreadRelay(QObject* target) : target_(target) {}

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (!target_)
            return;
        QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
    }

    void detach() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* target_;
};

using RelayPtr = std::shared_ptr<MainThreadRelay>;

}  // namespace kelvo::native
