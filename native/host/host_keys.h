#pragma once

#include <QByteArray>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <optional>

#include "native/host/host_context.h"
#include "toolkit/clock.h"
#include "toolkit/host_channel_keys.h"
#include "toolkit/lifetime.h"

namespace kelvo::native {

// The vault's items live under this service in the secret store, one item per vault key.
inline constexpr const char* kVaultService = "com.halvar.kelvo.remote";
// Device keys live under their own service, so no vault key can ever name one.
inline constexpr const char* kDeviceKeyService = "com.halvar.kelvo.host";
// The device key of a device is stored under this prefix followed by the device id.
inline constexpr const char* kDeviceKeyTagPrefix = "com.halvar.kelvo.host.";
// The proof prefix the device key accepts, defined once with the service side.
using kelvo::kHostProofPrefix;

// The vault ("vault.*") and the device keys ("host.*"). Every operation on the secret store
// runs after the previous one has finished, so a read issued after a write sees the write and a
// key is never created twice.
class HostKeys {
public:
    // A secret store that never answers (a hung prompt, a dead daemon) must not stall every
    // later call: after this long the call fails and the next one starts.
    static constexpr qint64 kOperationTimeoutMs = 30'000;
    // The "status" a timed-out write or delete reports: no store status came back at all.
    static constexpr int kTimedOutStatus = -1;

    explicit HostKeys(HostContext& context);
    ~HostKeys();

    // A "host." name, whatever follows: the device id is tested first.
    void host(const QString& method, const QVariantMap& args, const MethodResult& result);
    // A "vault." name: the key is tested first. Answers false when the call is no vault call at
    // all (an unknown "vault." name, or a write with a bad value) and goes on in the dispatch.
    bool vault(const QString& method, const QVariantMap& args, const MethodResult& result);

    // The device id rule: a UUID in its 36-character form with lower-case digits.
    static bool validDeviceId(const QVariant& value);
    // The vault key rule: a text of 1 to 512 user-perceived characters.
    static bool validVaultKey(const QVariant& value);
    static qsizetype graphemeCount(const QString& text);
    // The proof message rule for one device.
    static bool validProof(const QString& message, const QString& deviceId);

private:
    using Operation = std::function<void(std::function<void()> finished)>;
    // How an operation fails when the store does not answer in time: the failure its own
    // operation gives, so a caller tells a failed write from an unreadable store.
    struct Failure {
        QString code;
        QString message;
        QVariant details;
    };
    struct Queued {
        MethodResult result;
        Failure timeout;
        Operation operation;
    };
    void enqueue(const MethodResult& result, Operation operation, Failure timeout);
    void runNext();
    // The stored private key of a device, created first when asked and missing.
    void deviceKey(const QString& deviceId, bool create,
                   std::function<void(std::optional<QByteArray>)> done);

    void publicKey(const QString& deviceId, const MethodResult& result,
                   std::function<void()> finished);
    void sign(const QString& deviceId, const QVariant& message, const MethodResult& result,
              std::function<void()> finished);

    HostContext& context_;
    std::deque<Queued> queue_;
    bool busy_ = false;
    quint64 running_ = 0;  // sequence number of the operation in progress
    Timer timeout_;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::native
