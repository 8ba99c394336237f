#include "app/session_services/serial_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kelvo::app {

struct SerialWorker::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<std::unique_ptr<Task>> queued;
    Tasks done;  // worked, waiting for the owner's thread

    // On the owner's thread: hands out every finished result, in order.
    static void deliver(const std::weak_ptr<Shared>& weak) {
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared)
            return;
        Tasks ready;
        {
            const std::lock_guard lock(shared->mutex);
            ready.swap(shared->done);
        }
        // A waiter may drop the worker meanwhile; these tasks are ours to finish.
        for (const auto& task : ready)
            task->settle();
    }

    // The worker thread's whole life.
    static void serve(const std::shared_ptr<Shared>& shared, QObject* home) {
        const std::weak_ptr<Shared> weak = shared;
        std::unique_lock lock(shared->mutex);
        while (true) {
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->queued.empty(); });
            if (shared->stopping)
                return;
            std::unique_ptr<Task> task = std::move(shared->queued.front());
            shared->queued.pop_front();
            lock.unlock();
            task->work();
            lock.lock();
            const bool first = shared->done.empty();
            shared->done.push_back(std::move(task));
            if (!first || shared->stopping)
                continue;
            // Only the news travels; the results stay here until the owner takes them.
            lock.unlock();
            QMetaObject::invokeMethod(
                home, [weak] { deliver(weak); }, Qt::QueuedConnection);
            lock.lock();
        }
    }
};

SerialWorker::SerialWorker() : shared_(std::make_shared<Shared>()), home_(new QObject) {
    thread_.reset(QThread::create(&Shared::serve, shared_, home_));
    thread_->setObjectName(QStringLiteral("kelvo-serial-worker"));
    thread_->start();
}

SerialWorker::~SerialWorker() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    thread_->wait();
    // Results not yet handed out and the skipped jobs settle after this, on the owner's thread
    // and in their order. This may run inside home_'s own event (a waiter resumed and dropped
    // this worker), so home_ goes once that event is over, after these.
    auto rest = std::make_shared<Tasks>();
    {
        const std::lock_guard lock(shared_->mutex);
        rest->swap(shared_->done);
        for (auto& task : shared_->queued) {
            task->abandon();
            rest->push_back(std::move(task));
        }
        shared_->queued.clear();
    }
    if (!rest->empty())
        QMetaObject::invokeMethod(
            home_,
            [rest] {
                for (const auto& task : *rest)
                    task->settle();
            },
            Qt::QueuedConnection);
    home_->deleteLater();
}

void SerialWorker::post(std::unique_ptr<Task> task) {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->queued.push_back(std::move(task));
    }
    shared_->wake.notify_one();
}

}  // namespace kelvo::app
