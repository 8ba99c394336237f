#include "app/session_services/serial_worker.h"

namespace kelvo::app {

SerialWorker::SerialWorker() : worker_(new QObject), home_(new QObject) {
    thread_.setObjectName(QStringLiteral("kelvo-serial-worker"));
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

SerialWorker::~SerialWorker() {
    // Jobs still queued skip their work; the last one ends the thread.
    stopping_->store(true);
    QMetaObject::invokeMethod(worker_, [this] { thread_.quit(); });
    thread_.wait();
    // The last result may be settling right now inside one of home_'s own events (its waiter
    // resumed and dropped this worker): home_ goes once that event is over. Results still
    // queued for it are delivered first.
    home_->deleteLater();
}

void SerialWorker::post(std::function<void()> job) {
    QMetaObject::invokeMethod(worker_, std::move(job));
}

}  // namespace kelvo::app
