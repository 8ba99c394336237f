#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace kelvo::platform {

struct KeychainResult {
    enum class Status { Ok, NotFound, Failed };
    Status status = Status::Failed;
    QByteArray data;  // the item's bytes for a successful read
    int code = 0;     // the store's own status code of a failure
};

// Secret items of the system's secret store, by (service, account). Answers arrive later, on the
// main thread, in the order the calls were made; the store never falls back to plain files.
class Keychain {
public:
    using Done = std::function<void(const KeychainResult&)>;
    virtual ~Keychain() = default;

    virtual void read(const QString& service, const QString& account, Done done) = 0;
    // Replaces the item's data, or adds the item when there is none.
    virtual void write(const QString& service, const QString& account, const QByteArray& data,
                       Done done) = 0;
    // NotFound when there was nothing to delete.
    virtual void remove(const QString& service, const QString& account, Done done) = 0;
};

}  // namespace kelvo::platform
