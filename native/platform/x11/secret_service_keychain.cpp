/*
 * Reads, writes and removes secrets through asynchronous QtKeychain jobs. Each call creates a job
 * for the service, applies the common settings, connects the callback and only then starts it; the
 * outcome is translated into the project's own result type before the callback sees it.
 */
#include "native/platform/x11/secret_service_keychain.h"

#include <qt6keychain/keychain.h>

namespace kelvo::platform::x11 {

namespace {

// A missing entry gets its own status, so callers can tell it from a store that failed. The
// library's error number is passed on only for Failed.
KeychainResult resultOf(QKeychain::Job* job) {
    KeychainResult r;
    switch (job->error()) {
        case QKeychain::NoError:
            r.status = KeychainResult::Status::Ok;
            break;
        case QKeychain::EntryNotFound:
            r.status = KeychainResult::Status::NotFound;
            break;
        default:
            r.status = KeychainResult::Status::Failed;
            r.code = static_cast<int>(job->error());
            break;
    }
    return r;
}

void prepare(QKeychain::Job* job, const QString& account) {
    // The job deletes itself after finishing, so its pointer must not be kept beyond the finished
    // handler.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(account);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(QObject* parent) : QObject(parent) {}

void SecretServiceKeychain::read(const QString& service, const QString& account, Done done) {
    auto* job = new QKeychain::ReadPasswordJob(service);
    prepare(job, account);
    // The job outlives us if we go first; the connection dies with us, so `done` never runs
    // into a destroyed owner.
    connect(job, &QKeychain::Job::finished, this, [done = std::move(done)](QKeychain::Job* j) {
        KeychainResult r = resultOf(j);
        // Data is filled in only on success, and the cast holds because this handler is connected
        // to a read job alone. The bytes must be copied out here, before the job goes.
        if (r.status == KeychainResult::Status::Ok)
            r.data = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData();
        done(r);
    });
    job->start();
}

void SecretServiceKeychain::write(const QString& service, const QString& account,
                                  const QByteArray& data, Done done) {
    auto* job = new QKeychain::WritePasswordJob(service);
    prepare(job, account);
    // Stored as binary, to match binaryData() in read(); a text password would not keep arbitrary
    // bytes intact.
    job->setBinaryData(data);
    // Using this object as context drops the callback if the keychain is destroyed first, though
    // the write itself may still complete.
    connect(job, &QKeychain::Job::finished, this,
            [done = std::move(done)](QKeychain::Job* j) { done(resultOf(j)); });
    job->start();
}

void SecretServiceKeychain::remove(const QString& service, const QString& account, Done done) {
    auto* job = new QKeychain::DeletePasswordJob(service);
    prepare(job, account);
    // An entry the store reports as absent arrives as NotFound, leaving it to the caller whether
    // that is good enough for a removal.
    connect(job, &QKeychain::Job::finished, this,
            [done = std::move(done)](QKeychain::Job* j) { done(resultOf(j)); });
    job->start();
}

}  // namespace kelvo::platform::x11
