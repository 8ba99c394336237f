/*
 * Answers vault and device key calls against the platform's secret store, one operation at a time.
 * host and vault check the device id or vault key first, then give enqueue the operation and the
 * failure to report on a timeout. runNext starts the front operation and its timer; the operation
 * answers its result and calls finished, which starts the next one. A path that left out finished
 * would hold up the queue until the timeout. Store callbacks test a lifetime token before anything
 * else, so an answer that comes after this object is gone does nothing.
 */
#include "native/host/host_keys.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <openssl/crypto.h>

#include "native/platform/platform.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// The failures handed to enqueue reuse the codes and messages the operations report themselves, so
// a store that hangs looks to the caller like one that refused the same call.
const QString kHostKeyCode = QStringLiteral("HOST_KEY");
const QString kVaultErrorCode = QStringLiteral("VAULT_ERROR");
const QString kKeyUnavailable = QStringLiteral("The device key is unavailable");
const QString kVaultUnavailable = QStringLiteral("Keychain is unavailable");
const QString kVaultWriteFailed = QStringLiteral("Keychain write failed");
const QString kVaultDeleteFailed = QStringLiteral("Keychain delete failed");
const QString kKeyNotDeleted = QStringLiteral("The device key could not be deleted");

// Has the shape of a store failure, whose details also hold a status. Here it is -1, where a
// refused write or delete carries the code the store gave.
QVariantMap timedOut() {
    return {{QStringLiteral("status"), HostKeys::kTimedOutStatus}};
}

void wipe(QByteArray& secret) {
    if (!secret.isEmpty())
        OPENSSL_cleanse(secret.data(), static_cast<size_t>(secret.size()));
    secret.clear();
}

// Reading, creating and deleting must build the same name. With a changed tag the stored keys
// would no longer be found, and publicKey would create new ones.
QString tagFor(const QString& deviceId) {
    return QString::fromLatin1(kDeviceKeyTagPrefix) + deviceId;
}

// deviceKey gives nullopt alike for a key that is missing, unreadable or could not be saved, so
// the caller gets this one answer for all three.
void unavailable(const MethodResult& r) {
    r.error(kHostKeyCode, kKeyUnavailable);
}

// Answers an unknown host method, a refused proof message and a failed signature, in each case
// only after the device key was found.
void unsupported(const MethodResult& r) {
    r.error(kHostKeyCode, QStringLiteral("Unsupported host operation"));
}

}  // namespace

HostKeys::HostKeys(HostContext& context) : context_(context) {}

// Ends the tokens while the members still exist, since callbacks left with the store or the clock
// test them before touching this object.
HostKeys::~HostKeys() {
    lifetime_.end();
}

// Counts boundaries after the start. toNextBoundary gives -1 at the end, and at once for an empty
// text, which counts 0. An "e" with a combining accent is two QChars but one step, so it counts 1.
qsizetype HostKeys::graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

bool HostKeys::validDeviceId(const QVariant& value) {
    // The type is tested first because toString would also turn numbers and other variants into
    // text.
    if (value.typeId() != QMetaType::QString)
        return false;
    const QString id = value.toString();
    if (id.size() != 36)
        return false;
    // Dashes at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 digits. Upper-case digits are
    // refused: the id becomes part of the store tag, where another spelling would name another
    // key.
    for (qsizetype i = 0; i < id.size(); ++i) {
        const QChar c = id.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-'))
                return false;
        } else if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                     (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
            return false;
        }
    }
    return true;
}

bool HostKeys::validVaultKey(const QVariant& value) {
    if (value.typeId() != QMetaType::QString)
        return false;
    const QString key = value.toString();
    // The limit counts characters as a reader sees them, so a key of 512 can take far more than
    // 512 bytes.
    return !key.isEmpty() && graphemeCount(key) <= 512;
}

// Ties a signature to the prefix and to one device: the message must open with both lines, each
// closed by its newline. What follows them is not looked at. The limit counts UTF-8 bytes, so 600
// two-byte letters, 1200 bytes, are too long.
bool HostKeys::validProof(const QString& message, const QString& deviceId) {
    const QByteArray bytes = message.toUtf8();
    if (bytes.size() > 1024)
        return false;
    const QByteArray head = QByteArray(kHostProofPrefix) + '\n' + deviceId.toUtf8() + '\n';
    return bytes.startsWith(head);
}

void HostKeys::enqueue(const MethodResult& result, Operation operation, Failure timeout) {
    // Registered before anything can run: an idle queue starts the operation inside this call, and
    // it may answer before enqueue returns.
    context_.pending.add(result);
    Queued q{result, std::move(timeout), std::move(operation)};
    queue_.push_back(std::move(q));
    if (!busy_)
        runNext();
}

void HostKeys::runNext() {
    // This timer belongs to the operation that just ended and must not fire into the next one.
    timeout_.cancel();
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    // Taken out before it runs, because an operation that finishes at once re-enters runNext,
    // which pops the next entry.
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    const quint64 seq = ++running_;
    const auto token = lifetime_.token();
    // Armed before the operation starts. If that finishes at once, the nested runNext has already
    // set the next timer, and arming afterwards would replace it.
    timeout_ = context_.clock.singleShot(kOperationTimeoutMs, [this, token, seq, q] {
        if (!token || seq != running_)
            return;
        // An operation may have answered without calling finished; it gets no second answer, but
        // the queue still moves on.
        if (!q.result.answered())
            q.result.error(q.timeout.code, q.timeout.message, q.timeout.details);
        runNext();
    });
    // If operation 7 times out and 8 starts, a late finished from 7 no longer matches running_,
    // and 8 keeps its turn.
    q.operation([this, token, seq] {
        // A late answer of an operation that already timed out starts nothing.
        if (token && seq == running_)
            runNext();
    });
}

void HostKeys::deviceKey(const QString& deviceId, bool create,
                         std::function<void(std::optional<QByteArray>)> done) {
    platform::Platform& p = context_.platform;
    const QString service = QString::fromLatin1(kDeviceKeyService);
    const QString tag = tagFor(deviceId);
    p.keychain->read(service, tag,
                     [this, token = lifetime_.token(), service, tag, create,
                      done](const platform::KeychainResult& r) {
                         if (!token)
                             return;
                         using Status = platform::KeychainResult::Status;
                         if (r.status == Status::Ok) {
                             done(r.data);
                             return;
                         }
                         // Only a clear NotFound may create a key. If a failed read were enough, a
                         // store that is unreadable for a moment would have its existing key
                         // replaced.
                         if (r.status != Status::NotFound || !create) {
                             done(std::nullopt);
                             return;
                         }
                         std::optional<QByteArray> key = context_.platform.deviceKeys->generate();
                         if (!key) {
                             done(std::nullopt);
                             return;
                         }
                         // The new key is handed on only after the store confirms it, so publicKey
                         // does not give out the public half of a key that was not kept.
                         context_.platform.keychain->write(
                             service, tag, *key,
                             [token, key, done](const platform::KeychainResult& w) mutable {
                                 if (!token)
                                     return;
                                 if (w.status == Status::Ok)
                                     done(key);
                                 else
                                     done(std::nullopt);
                                 wipe(*key);
                             });
                     });
}

void HostKeys::host(const QString& method, const QVariantMap& args, const MethodResult& result) {
    const QVariant idValue = args.value(QStringLiteral("deviceId"));
    // Answered at once, outside the queue, whatever the method.
    if (!validDeviceId(idValue)) {
        result.error(kHostKeyCode, QStringLiteral("Invalid device identity"));
        return;
    }
    const QString deviceId = idValue.toString();
    if (method == QLatin1String("host.deleteKey")) {
        // Only Failed is an error, so deleting a key that is not there succeeds and the call can
        // be repeated.
        enqueue(
            result,
            [this, token = lifetime_.token(), deviceId, result](std::function<void()> finished) {
                context_.platform.keychain->remove(
                    QString::fromLatin1(kDeviceKeyService), tagFor(deviceId),
                    [token, result, finished](const platform::KeychainResult& r) {
                        if (!token)
                            return;
                        // A key that stays behind after anytime access was turned off would sign
                        // again later: say so instead of reporting success.
                        if (r.status == platform::KeychainResult::Status::Failed)
                            result.error(kHostKeyCode, kKeyNotDeleted,
                                         QVariantMap{{QStringLiteral("status"), r.code}});
                        else
                            result.success();
                        finished();
                    });
            },
            Failure{kHostKeyCode, kKeyNotDeleted, timedOut()});
        return;
    }
    if (method == QLatin1String("host.publicKey")) {
        enqueue(
            result,
            [this, deviceId, result](std::function<void()> finished) {
                publicKey(deviceId, result, std::move(finished));
            },
            Failure{kHostKeyCode, kKeyUnavailable, {}});
        return;
    }
    if (method == QLatin1String("host.sign")) {
        const QVariant message = args.value(QStringLiteral("message"));
        // The message is queued unchecked; sign tests it once the key is there.
        enqueue(
            result,
            [this, deviceId, message, result](std::function<void()> finished) {
                sign(deviceId, message, result, std::move(finished));
            },
            Failure{kHostKeyCode, kKeyUnavailable, {}});
        return;
    }
    // An unknown method still looks up the key: without one it answers unavailable, with one
    // unsupported, in the same order as sign.
    enqueue(
        result,
        [this, deviceId, result](std::function<void()> finished) {
            deviceKey(deviceId, false, [result, finished](std::optional<QByteArray> key) {
                if (key) {
                    wipe(*key);
                    unsupported(result);
                } else {
                    unavailable(result);
                }
                finished();
            });
        },
        Failure{kHostKeyCode, kKeyUnavailable, {}});
}

void HostKeys::publicKey(const QString& deviceId, const MethodResult& result,
                         std::function<void()> finished) {
    // The only caller that asks for creation, so a device's key comes into being when its public
    // half is first requested.
    deviceKey(deviceId, true, [this, result, finished](std::optional<QByteArray> key) {
        if (!key) {
            unavailable(result);
            finished();
            return;
        }
        const std::optional<QByteArray> point = context_.platform.deviceKeys->publicPoint(*key);
        wipe(*key);
        // An uncompressed P-256 point has 65 bytes: the marker 4, x in bytes 1 to 32 and y in
        // bytes 33 to 64. Any other form would be sliced into wrong coordinates.
        if (!point || point->size() != 65 || point->at(0) != 4) {
            result.error(kHostKeyCode, QStringLiteral("Cannot read the device public key"));
        } else {
            result.success(
                QVariantMap{{QStringLiteral("kty"), QStringLiteral("EC")},
                            {QStringLiteral("crv"), QStringLiteral("P-256")},
                            {QStringLiteral("x"), toBase64UrlNoPad(point->mid(1, 32))},
                            {QStringLiteral("y"), toBase64UrlNoPad(point->mid(33, 32))}});
        }
        finished();
    });
}

void HostKeys::sign(const QString& deviceId, const QVariant& message, const MethodResult& result,
                    std::function<void()> finished) {
    deviceKey(
        deviceId, false,
        [this, deviceId, message, result, finished](std::optional<QByteArray> key) {
            if (!key) {
                unavailable(result);
                finished();
                return;
            }
            // Stays empty both when the message is no proof for this device and when signing
            // fails, so the two give the same answer.
            std::optional<QByteArray> signature;
            if (message.typeId() == QMetaType::QString && validProof(message.toString(), deviceId))
                signature = context_.platform.deviceKeys->sign(*key, message.toString().toUtf8());
            wipe(*key);
            if (signature)
                result.success(toBase64UrlNoPad(*signature));
            else
                unsupported(result);
            finished();
        });
}

// True means the call is answered or queued; false means result is untouched and the dispatch must
// deal with it. A bad key is answered here even under an unknown vault name.
bool HostKeys::vault(const QString& method, const QVariantMap& args, const MethodResult& result) {
    const QVariant keyValue = args.value(QStringLiteral("key"));
    if (!validVaultKey(keyValue)) {
        result.error(QStringLiteral("INVALID_KEY"), QStringLiteral("Invalid secure key"));
        return true;
    }
    const QString key = keyValue.toString();
    const QString service = QString::fromLatin1(kVaultService);
    platform::Keychain* keychain = context_.platform.keychain.get();
    using Status = platform::KeychainResult::Status;

    if (method == QLatin1String("vault.read")) {
        enqueue(
            result,
            [token = lifetime_.token(), keychain, service, key,
             result](std::function<void()> finished) {
                keychain->read(service, key,
                               [token, result, finished](const platform::KeychainResult& r) {
                                   if (!token)
                                       return;
                                   if (r.status == Status::Ok) {
                                       // Decoding happens only when the return value becomes a
                                       // QString, so the type is spelled out: with auto, hasError
                                       // would be asked too early. Stateless also makes a sequence
                                       // cut off at the end an error, such as a lone byte C3.
                                       QStringDecoder decode(QStringDecoder::Utf8,
                                                             QStringDecoder::Flag::Stateless);
                                       const QString text = decode(r.data);
                                       // Data that is not UTF-8 was not written by us: it reads as
                                       // no item.
                                       if (decode.hasError())
                                           result.success();
                                       else
                                           result.success(text);
                                   } else if (r.status == Status::NotFound) {
                                       // A missing item is a success without a value, which keeps
                                       // it apart from a store that cannot be read.
                                       result.success();
                                   } else {
                                       result.error(kVaultErrorCode, kVaultUnavailable);
                                   }
                                   finished();
                               });
            },
            Failure{kVaultErrorCode, kVaultUnavailable, {}});
        return true;
    }
    if (method == QLatin1String("vault.delete")) {
        enqueue(
            result,
            [token = lifetime_.token(), keychain, service, key,
             result](std::function<void()> finished) {
                keychain->remove(
                    service, key, [token, result, finished](const platform::KeychainResult& r) {
                        if (!token)
                            return;
                        // Sign-out relies on this: a token that is still stored must not be
                        // reported as deleted.
                        if (r.status == Status::Failed)
                            result.error(kVaultErrorCode, kVaultDeleteFailed,
                                         QVariantMap{{QStringLiteral("status"), r.code}});
                        else
                            result.success();
                        finished();
                    });
            },
            Failure{kVaultErrorCode, kVaultDeleteFailed, timedOut()});
        return true;
    }
    if (method == QLatin1String("vault.write")) {
        const QVariant value = args.value(QStringLiteral("value"));
        // An empty text passes. A refused value leaves the call unanswered and out of the queue.
        if (value.typeId() != QMetaType::QString || graphemeCount(value.toString()) > 1024)
            return false;
        const QByteArray data = value.toString().toUtf8();
        enqueue(
            result,
            [token = lifetime_.token(), keychain, service, key, data,
             result](std::function<void()> finished) {
                keychain->write(service, key, data,
                                [token, result, finished](const platform::KeychainResult& r) {
                                    if (!token)
                                        return;
                                    // Stricter than delete: any status but Ok means the value was
                                    // not confirmed as stored.
                                    if (r.status == Status::Ok)
                                        result.success();
                                    else
                                        result.error(
                                            kVaultErrorCode, kVaultWriteFailed,
                                            QVariantMap{{QStringLiteral("status"), r.code}});
                                    finished();
                                });
            },
            Failure{kVaultErrorCode, kVaultWriteFailed, timedOut()});
        return true;
    }
    return false;
}

}  // namespace kelvo::native
