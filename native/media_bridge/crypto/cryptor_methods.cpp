/*
 * Turns named method calls into operations on key providers, frame cryptors and data packet
 * cryptors, which live in three tables under random ids. A key provider comes first, because its
 * id is needed to create either kind of cryptor. Both handlers return true once they recognise a
 * name, even if the answer is an error, and false for a name that isn't theirs. State changes of a
 * frame cryptor travel the other way: through the relay to onCryptorState(), then out on that
 * cryptor's own event channel.
 */
#include "native/media_bridge/crypto/cryptor_methods.h"

#include <cmath>

#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/peer/peer_connection.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// A missing key and an explicit null both come out as an invalid QVariant, whose type none of the
// typed readers below accept.
QVariant arg(const QVariantMap& args, const char* key) {
    const QVariant v = args.value(QLatin1String(key));
    return v.isNull() ? QVariant() : v;
}

// Tells only that a value was given; its type is not looked at.
bool present(const QVariantMap& args, const char* key) {
    return arg(args, key).isValid();
}

// Takes integers and whole-number doubles, but doesn't parse text: 3 and 3.0 both give 3, while
// 3.5 and "3" give nothing.
std::optional<qint64> integerArg(const QVariantMap& args, const char* key) {
    const QVariant v = arg(args, key);
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return v.toLongLong();
        case QMetaType::Double: {
            const double d = v.toDouble();
            // The limit lies just under 2^53 (about 9.007e15), up to which a double holds each
            // whole number exactly, and it also keeps the cast in range. NaN and the infinities
            // fail these tests.
            if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15)
                return static_cast<qint64>(d);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// The type must match exactly, so a number is not turned into text. An empty string passes.
std::optional<QString> textArg(const QVariantMap& args, const char* key) {
    const QVariant v = arg(args, key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

// An empty array passes too, so a caller that needs content must check for it, as the branch that
// sets keys does.
std::optional<QByteArray> bytesArg(const QVariantMap& args, const char* key) {
    const QVariant v = arg(args, key);
    if (v.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v.toByteArray();
}

// Numbers are not read as booleans: a 1 gives nothing.
std::optional<bool> boolArg(const QVariantMap& args, const char* key) {
    const QVariant v = arg(args, key);
    if (v.typeId() != QMetaType::Bool)
        return std::nullopt;
    return v.toBool();
}

// A key index inside the provider's ring.
std::optional<int> ringIndexArg(const QVariantMap& args, const KeyProvider& keys) {
    // The provider judges the range because ring sizes differ from one provider to the next. The
    // narrowing to int comes after that check.
    const std::optional<qint64> index = integerArg(args, "keyIndex");
    if (!index || !keys.isValidIndex(*index))
        return std::nullopt;
    return static_cast<int>(*index);
}

const QString kInvalidKeyIndex = QStringLiteral("Invalid keyIndex");
const QString kInvalidKey = QStringLiteral("Invalid key");
const QString kInvalidParticipant = QStringLiteral("Invalid participantId");
// The answer when a ratchet or an export finds no key in the slot.
const QString kNoKey = QStringLiteral("Error: no key at keyIndex");

}  // namespace

// The relay is shared because the callbacks given to frame cryptors hold it too, and a cryptor may
// outlive this object.
CryptorMethods::CryptorMethods(MediaBridgePlugin& plugin, BinaryMessenger* messenger)
    : plugin_(plugin), messenger_(messenger), relay_(std::make_shared<MainThreadRelay>(this)) {}

// The functions posted through the relay carry a plain `this`, so the relay is detached before
// anything else. After that each cryptor loses its observer and each channel its stream handler.
CryptorMethods::~CryptorMethods() {
    relay_->detach();
    for (auto& [id, record] : frame_cryptors_) {
        record->cryptor->detachObserver();
        if (record->channel)
            record->channel->setStreamHandler(nullptr);
    }
}

// Returns a share of the cryptor, so it stays alive for the caller even if it is disposed
// meanwhile. Null for an unknown id.
std::shared_ptr<FrameCryptor> CryptorMethods::frameCryptor(const QString& id) const {
    auto it = frame_cryptors_.find(id);
    return it == frame_cryptors_.end() ? nullptr : it->second->cryptor;
}

KeyProviderPtr CryptorMethods::keyProvider(const QString& id) const {
    auto it = key_providers_.find(id);
    return it == key_providers_.end() ? nullptr : it->second;
}

// On null the error has already been answered, so the caller must return without using `result`
// again. The error code is the same whichever method asked.
KeyProviderPtr CryptorMethods::providerFor(const QVariantMap& args,
                                           const MethodResult& result) const {
    const QString code = QStringLiteral("getKeyProviderForIdFailed");
    const std::optional<QString> id = textArg(args, "keyProviderId");
    if (!id) {
        result.error(code, QStringLiteral("Invalid keyProviderId"));
        return nullptr;
    }
    KeyProviderPtr keys = keyProvider(*id);
    if (!keys)
        result.error(code, QStringLiteral("Invalid keyProvider"));
    return keys;
}

// Follows the contract of providerFor(): null means that `result` has been answered. The pointer
// belongs to the table and must not be used after the record is disposed. Two messages tell an id
// that is missing or not text from one that is unknown.
CryptorMethods::FrameCryptorRecord* CryptorMethods::cryptorFor(const QVariantMap& args,
                                                               const QString& code,
                                                               const MethodResult& result) {
    const std::optional<QString> id = textArg(args, "frameCryptorId");
    if (!id) {
        result.error(code, QStringLiteral("Invalid frameCryptorId"));
        return nullptr;
    }
    auto it = frame_cryptors_.find(*id);
    if (it == frame_cryptors_.end()) {
        result.error(code, QStringLiteral("Invalid frameCryptor"));
        return nullptr;
    }
    return it->second.get();
}

bool CryptorMethods::handleFrameCryptorMethodCall(const MethodCall& call,
                                                  const MethodResult& result) {
    const QString& m = call.method;
    // Arguments that can't be read as a map become an empty one, and the checks for single values
    // then answer the error.
    const QVariantMap args = call.arguments.toMap();
    // The usual error code is the method's name plus a suffix: frameCryptorSetKeyIndex gives
    // frameCryptorSetKeyIndexFailed.
    const QString code = m + QStringLiteral("Failed");

    if (m == QLatin1String("frameCryptorFactoryCreateFrameCryptor")) {
        createFrameCryptor(args, result);
        return true;
    }
    if (m == QLatin1String("frameCryptorSetKeyIndex")) {
        FrameCryptorRecord* r = cryptorFor(args, code, result);
        if (!r)
            return true;
        // The index travels in one trailer byte.
        const std::optional<qint64> index = integerArg(args, "keyIndex");
        // The upper bound is the largest ring there can be, not the ring size of this cryptor's
        // provider.
        if (!index || *index < 0 || *index >= kMaxKeyRingSize) {
            result.error(code, kInvalidKeyIndex);
            return true;
        }
        r->cryptor->setKeyIndex(static_cast<int>(*index));
        result.success(QVariantMap{{QStringLiteral("result"), true}});
        return true;
    }
    if (m == QLatin1String("frameCryptorGetKeyIndex")) {
        if (FrameCryptorRecord* r = cryptorFor(args, code, result))
            result.success(QVariantMap{{QStringLiteral("keyIndex"), r->cryptor->keyIndex()}});
        return true;
    }
    if (m == QLatin1String("frameCryptorSetEnabled")) {
        FrameCryptorRecord* r = cryptorFor(args, code, result);
        if (!r)
            return true;
        const std::optional<bool> enabled = boolArg(args, "enabled");
        if (!enabled) {
            result.error(code, QStringLiteral("Invalid enabled"));
            return true;
        }
        r->cryptor->setEnabled(*enabled);
        // The result repeats the requested state, so switching a cryptor off answers false without
        // meaning a failure.
        result.success(QVariantMap{{QStringLiteral("result"), *enabled}});
        return true;
    }
    if (m == QLatin1String("frameCryptorGetEnabled")) {
        if (FrameCryptorRecord* r = cryptorFor(args, code, result))
            result.success(QVariantMap{{QStringLiteral("enabled"), r->cryptor->enabled()}});
        return true;
    }
    if (m == QLatin1String("frameCryptorDispose")) {
        const std::optional<QString> id = textArg(args, "frameCryptorId");
        // Called for its checks and error answers only. Once it has passed, `id` is known to hold
        // a value and can be dereferenced below.
        if (!cryptorFor(args, code, result))
            return true;
        disposeFrameCryptor(*id);
        result.success(QVariantMap{{QStringLiteral("result"), QStringLiteral("success")}});
        return true;
    }
    if (m == QLatin1String("frameCryptorFactoryCreateKeyProvider")) {
        createKeyProvider(args, result);
        return true;
    }
    // The shared and the per-participant variant run through the same checks of provider, index
    // and key; only the second one needs a participant.
    if (m == QLatin1String("keyProviderSetSharedKey") || m == QLatin1String("keyProviderSetKey")) {
        KeyProviderPtr keys = providerFor(args, result);
        if (!keys)
            return true;
        // Both variants report under this one code instead of the one derived from the method
        // name. An unknown provider still has the code of providerFor().
        const QString setCode = QStringLiteral("keyProviderSetKeyFailed");
        const std::optional<int> index = ringIndexArg(args, *keys);
        if (!index) {
            result.error(setCode, kInvalidKeyIndex);
            return true;
        }
        // Empty material would leave the cipher key to the salt alone.
        const std::optional<QByteArray> key = bytesArg(args, "key");
        if (!key || key->isEmpty()) {
            result.error(setCode, kInvalidKey);
            return true;
        }
        bool ok = false;
        if (m == QLatin1String("keyProviderSetSharedKey")) {
            ok = keys->setSharedKey(*index, *key);
        } else {
            const std::optional<QString> participant = textArg(args, "participantId");
            if (!participant) {
                result.error(setCode, kInvalidParticipant);
                return true;
            }
            ok = keys->setKey(*participant, *index, *key);
        }
        // A key the provider turns down gets the same answer as one that is missing or empty.
        if (ok)
            result.success(QVariantMap{{QStringLiteral("result"), true}});
        else
            result.error(setCode, kInvalidKey);
        return true;
    }
    // Ratchet and export have the same shape: find the provider, check the index, get optional
    // bytes back. The four flags choose the operation and whether a participant is needed.
    const bool sharedRatchet = m == QLatin1String("keyProviderRatchetSharedKey");
    const bool sharedExport = m == QLatin1String("keyProviderExportSharedKey");
    const bool ratchet = m == QLatin1String("keyProviderRatchetKey");
    const bool exportKey = m == QLatin1String("keyProviderExportKey");
    if (sharedRatchet || sharedExport || ratchet || exportKey) {
        KeyProviderPtr keys = providerFor(args, result);
        if (!keys)
            return true;
        const std::optional<int> index = ringIndexArg(args, *keys);
        if (!index) {
            result.error(code, kInvalidKeyIndex);
            return true;
        }
        std::optional<QByteArray> bytes;
        if (sharedRatchet || sharedExport) {
            // Ratcheting and exporting both answer with key bytes, or with nothing, which becomes
            // the kNoKey error below.
            bytes = sharedRatchet ? keys->ratchetSharedKey(*index) : keys->exportSharedKey(*index);
        } else {
            const std::optional<QString> participant = textArg(args, "participantId");
            if (!participant) {
                result.error(code, kInvalidParticipant);
                return true;
            }
            bytes = ratchet ? keys->ratchetKey(*participant, *index)
                            : keys->exportKey(*participant, *index);
        }
        if (!bytes) {
            result.error(code, kNoKey);
            return true;
        }
        result.success(QVariantMap{{QStringLiteral("result"), *bytes}});
        return true;
    }
    if (m == QLatin1String("keyProviderSetSifTrailer")) {
        KeyProviderPtr keys = providerFor(args, result);
        if (!keys)
            return true;
        const std::optional<QByteArray> trailer = bytesArg(args, "sifTrailer");
        if (!trailer) {
            result.error(code, QStringLiteral("Invalid sifTrailer"));
            return true;
        }
        keys->setSifTrailer(*trailer);
        // Success carries no value here, unlike the other key provider calls, which answer with a
        // map.
        result.success();
        return true;
    }
    if (m == QLatin1String("keyProviderDispose")) {
        // Read directly and not through providerFor(), because here an unknown id is not an error.
        const std::optional<QString> id = textArg(args, "keyProviderId");
        if (!id) {
            result.error(QStringLiteral("getKeyProviderForIdFailed"),
                         QStringLiteral("Invalid keyProviderId"));
            return true;
        }
        // Cryptors made with the provider keep using it; it only leaves the table.
        key_providers_.erase(*id);
        // The answer doesn't depend on whether an entry was removed, so disposing the same
        // provider twice succeeds both times.
        result.success(QVariantMap{{QStringLiteral("result"), QStringLiteral("success")}});
        return true;
    }
    // The name was not recognised and `result` is still unanswered, so the caller can offer the
    // call elsewhere.
    return false;
}

// Checks everything before it creates anything, so a refused call leaves no table entry, channel
// or transform behind. The checks run in a fixed order, and the first that fails decides the
// error.
void CryptorMethods::createFrameCryptor(const QVariantMap& args, const MethodResult& result) {
    const QString code = QStringLiteral("frameCryptorFactoryCreateFrameCryptorFailed");
    const std::optional<QString> pcId = textArg(args, "peerConnectionId");
    // A missing id and an unknown connection both end as null and share one error. Past that test
    // pcId holds a value, which the record relies on.
    PeerConnection* pc = pcId ? plugin_.peerConnection(*pcId) : nullptr;
    if (!pc) {
        result.error(code, QStringLiteral("Error: peerConnection not found!"));
        return;
    }
    // Any algorithm value gives the one cipher there is (AES-GCM).
    if (!present(args, "algorithm")) {
        result.error(code, QStringLiteral("Invalid algorithm"));
        return;
    }
    const std::optional<QString> participant = textArg(args, "participantId");
    if (!participant) {
        result.error(code, kInvalidParticipant);
        return;
    }
    const std::optional<QString> providerId = textArg(args, "keyProviderId");
    if (!providerId) {
        result.error(code, QStringLiteral("Invalid keyProviderId"));
        return;
    }
    KeyProviderPtr keys = keyProvider(*providerId);
    if (!keys) {
        result.error(code, QStringLiteral("Invalid keyProvider"));
        return;
    }
    // A missing type becomes an empty string and ends in the last branch below, which answers with
    // a code of its own, InvalidArgument.
    const QString type = args.value(QStringLiteral("type")).toString();
    const bool sender = type == QLatin1String("sender");
    QString rtpId;
    // The direction decides which id is read and what the cryptor does: a sender's frames are
    // encrypted, a receiver's are decrypted.
    if (sender) {
        rtpId = args.value(QStringLiteral("rtpSenderId")).toString();
        if (!pc->hasSender(rtpId)) {
            result.error(code, QStringLiteral("Error: sender not found!"));
            return;
        }
    } else if (type == QLatin1String("receiver")) {
        rtpId = args.value(QStringLiteral("rtpReceiverId")).toString();
        if (!pc->hasReceiver(rtpId)) {
            result.error(code, QStringLiteral("Error: receiver not found!"));
            return;
        }
    } else {
        result.error(QStringLiteral("InvalidArgument"), QStringLiteral("Invalid type"));
        return;
    }

    // Made before the cryptor because the state callback has to carry it.
    const QString id = randomUuid(true);
    RelayPtr relay = relay_;
    // The callback doesn't touch the table itself but posts onCryptorState() through the relay. It
    // passes the id and not a pointer, so a state that arrives after disposal simply finds no
    // entry. The participant and the state are copied into the posted function, since the
    // callback's arguments may be gone when it runs.
    auto cryptor = std::make_shared<FrameCryptor>(
        sender ? FrameCryptor::Direction::Encrypt : FrameCryptor::Direction::Decrypt, *participant,
        keys, [relay, this, id](const QString& participantId, int state) {
            relay->post(
                [this, id, participantId, state] { onCryptorState(id, participantId, state); });
        });
    auto record = std::make_unique<FrameCryptorRecord>();
    record->peerConnectionId = *pcId;
    record->cryptor = cryptor;
    // State changes wait for App's listener and then arrive in order.
    record->events = std::make_shared<EventEmitter>(true);
    // The id is part of the channel name, which gives each cryptor a separate event stream.
    record->channel.emplace(messenger_, QString::fromLatin1(kFrameCryptorEventPrefix) + id);
    record->channel->setStreamHandler(record->events);
    if (sender)
        pc->setSenderRtpTransform(rtpId, cryptor);
    else
        pc->setReceiverRtpTransform(rtpId, cryptor);
    // Stored before the answer goes out, so the id can be used as soon as the caller has it.
    frame_cryptors_.emplace(id, std::move(record));
    result.success(QVariantMap{{QStringLiteral("frameCryptorId"), id}});
}

// Runs by way of the relay and sends one event map with the participant and the state as text. The
// lookup by id is what makes a late state harmless.
void CryptorMethods::onCryptorState(const QString& cryptorId, const QString& participantId,
                                    int state) {
    auto it = frame_cryptors_.find(cryptorId);
    if (it == frame_cryptors_.end())
        return;  // disposed meanwhile
    it->second->events->post(
        QVariantMap{{QStringLiteral("event"), QStringLiteral("frameCryptionStateChanged")},
                    {QStringLiteral("participantId"), participantId},
                    {QStringLiteral("state"), frameCryptionStateText(state)}});
}

// Ends a cryptor in steps: out of the table, disabled, observer detached, transform cleared,
// channel closed to events. An unknown id does nothing.
void CryptorMethods::disposeFrameCryptor(const QString& id) {
    auto it = frame_cryptors_.find(id);
    if (it == frame_cryptors_.end())
        return;
    // The record moves to a local first, so that the table no longer finds it while the cryptor
    // itself stays alive for the steps below, which still use it.
    std::unique_ptr<FrameCryptorRecord> record = std::move(it->second);
    frame_cryptors_.erase(it);
    record->cryptor->setEnabled(false);
    record->cryptor->detachObserver();
    // The connection is looked up by id each time because it may be gone before its cryptors; then
    // there is no transform to clear.
    if (PeerConnection* pc = plugin_.peerConnection(record->peerConnectionId))
        pc->clearRtpTransform(record->cryptor.get());
    if (record->channel)
        record->channel->setStreamHandler(nullptr);
    // The record, its queued events and its emitter go here.
}

// The sharing flag, the salt and the window size are required, and a missing or mistyped one is an
// error. The remaining options fall back to defaults without an error.
void CryptorMethods::createKeyProvider(const QVariantMap& args, const MethodResult& result) {
    const QString code = QStringLiteral("frameCryptorFactoryCreateKeyProviderFailed");
    const QVariant optionsValue = arg(args, "keyProviderOptions");
    if (optionsValue.typeId() != QMetaType::QVariantMap) {
        result.error(code, QStringLiteral("Invalid keyProviderOptions"));
        return;
    }
    const QVariantMap o = optionsValue.toMap();
    const std::optional<bool> sharedKey = boolArg(o, "sharedKey");
    if (!sharedKey) {
        result.error(code, QStringLiteral("Invalid sharedKey"));
        return;
    }
    const std::optional<QByteArray> salt = bytesArg(o, "ratchetSalt");
    if (!salt) {
        result.error(code, QStringLiteral("Invalid ratchetSalt"));
        return;
    }
    // Every step of the window costs two key derivations on the receiving streaming thread.
    const std::optional<qint64> window = integerArg(o, "ratchetWindowSize");
    // Both ends are allowed: 0 and 255 pass, -1 and 256 are refused instead of being clamped.
    if (!window || *window < 0 || *window > 255) {
        result.error(code, QStringLiteral("Invalid ratchetWindowSize"));
        return;
    }
    KeyProviderOptions options;
    options.sharedKey = *sharedKey;
    options.ratchetSalt = *salt;
    options.ratchetWindowSize = static_cast<int>(*window);
    // Missing means -1, and anything lower becomes -1 as well. Clamping happens in 64 bits, before
    // the narrowing: 5000000000 becomes 1073741824 (1 << 30), where a bare cast to int would give
    // an unrelated number.
    options.failureTolerance = static_cast<int>(
        std::clamp<qint64>(integerArg(o, "failureTolerance").value_or(-1), -1, 1 << 30));
    options.uncryptedMagicBytes = bytesArg(o, "uncryptedMagicBytes").value_or(QByteArray());
    // 0 (the default) means the standard ring; the key index is one byte, so 256 at most.
    const qint64 ringSize = integerArg(o, "keyRingSize").value_or(0);
    // Negative sizes count as 0. The comparison with the maximum is made in 64 bits, so a huge
    // size is cut to the maximum before it becomes an int.
    options.keyRingSize = ringSize <= 0
                              ? kDefaultKeyRingSize
                              : static_cast<int>(std::min<qint64>(ringSize, kMaxKeyRingSize));
    options.discardFrameWhenCryptorNotReady =
        boolArg(o, "discardFrameWhenCryptorNotReady").value_or(false);
    // Only the value 1 selects HKDF; a missing, mistyped or different value means PBKDF2.
    options.derivation = integerArg(o, "keyDerivationAlgorithm").value_or(0) == 1
                             ? KeyDerivation::HkdfSha256
                             : KeyDerivation::Pbkdf2Sha256;
    const QString id = randomUuid(true);
    // The options are moved away here and must not be read afterwards. The provider is shared
    // because the table and the cryptors made with it each hold on to it.
    key_providers_.emplace(id, std::make_shared<KeyProvider>(std::move(options)));
    result.success(QVariantMap{{QStringLiteral("keyProviderId"), id}});
}

// Works like handleFrameCryptorMethodCall(), but data packet cryptors need neither a relay nor an
// event channel: each call carries its input and gets its outcome in the answer.
bool CryptorMethods::handleDataPacketCryptorMethodCall(const MethodCall& call,
                                                       const MethodResult& result) {
    const QString& m = call.method;
    const QVariantMap args = call.arguments.toMap();
    const QString code = m + QStringLiteral("Failed");

    if (m == QLatin1String("createDataPacketCryptor")) {
        // As with frame cryptors, the algorithm must be given but its value is not used.
        if (!present(args, "algorithm")) {
            result.error(code, QStringLiteral("Invalid algorithm"));
            return true;
        }
        const std::optional<QString> providerId = textArg(args, "keyProviderId");
        if (!providerId) {
            result.error(code, QStringLiteral("Invalid keyProviderId"));
            return true;
        }
        KeyProviderPtr keys = keyProvider(*providerId);
        if (!keys) {
            result.error(code, QStringLiteral("Invalid keyProvider"));
            return true;
        }
        const QString id = randomUuid(true);
        // The cryptor gets the provider itself and not its id, so later calls don't look the
        // provider up again.
        data_cryptors_.emplace(id, std::make_shared<DataPacketCryptor>(keys));
        result.success(QVariantMap{{QStringLiteral("dataCryptorId"), id}});
        return true;
    }
    // Takes the whole unsigned 32-bit range, where ringIndexArg() stays inside a provider's ring.
    // Without the check before the cast, -1 would wrap to 4294967295 and 4294967296 to 0.
    auto unsignedIndex = [&]() -> std::optional<quint32> {
        const std::optional<qint64> index = integerArg(args, "keyIndex");
        if (!index || *index < 0 || *index > 0xffffffffLL)
            return std::nullopt;
        return static_cast<quint32>(*index);
    };
    // Unlike cryptorFor() this answers no error, so a caller that gets null has to do so.
    auto cryptorNamed = [&](const QString& id) -> std::shared_ptr<DataPacketCryptor> {
        auto it = data_cryptors_.find(id);
        return it == data_cryptors_.end() ? nullptr : it->second;
    };
    // The arguments are checked before the cryptor is looked up, so a call with bad data and an
    // unknown id reports the data. Decrypting looks the cryptor up right after reading its id and
    // would report that first.
    if (m == QLatin1String("dataPacketCryptorEncrypt")) {
        const std::optional<QString> id = textArg(args, "dataCryptorId");
        if (!id) {
            result.error(code, QStringLiteral("Invalid dataCryptorId"));
            return true;
        }
        const std::optional<QByteArray> data = bytesArg(args, "data");
        if (!data) {
            result.error(code, QStringLiteral("Invalid data"));
            return true;
        }
        const std::optional<QString> participant = textArg(args, "participantId");
        if (!participant) {
            result.error(code, kInvalidParticipant);
            return true;
        }
        const std::optional<quint32> index = unsignedIndex();
        if (!index) {
            result.error(code, kInvalidKeyIndex);
            return true;
        }
        std::shared_ptr<DataPacketCryptor> cryptor = cryptorNamed(*id);
        if (!cryptor) {
            result.error(code, QStringLiteral("Invalid dataCryptor"));
            return true;
        }
        const std::optional<EncryptedPacket> packet = cryptor->encrypt(*participant, *index, *data);
        if (!packet) {
            result.error(code, QStringLiteral("Encrypt failed"));
            return true;
        }
        // The receiver needs all three values: dataPacketCryptorDecrypt asks for them under the
        // same names.
        result.success(QVariantMap{{QStringLiteral("data"), packet->data},
                                   {QStringLiteral("iv"), packet->iv},
                                   {QStringLiteral("keyIndex"), packet->keyIndex}});
        return true;
    }
    if (m == QLatin1String("dataPacketCryptorDecrypt")) {
        const std::optional<QString> id = textArg(args, "dataCryptorId");
        if (!id) {
            result.error(code, QStringLiteral("Invalid dataCryptorId"));
            return true;
        }
        std::shared_ptr<DataPacketCryptor> cryptor = cryptorNamed(*id);
        if (!cryptor) {
            result.error(code, QStringLiteral("Invalid dataCryptor"));
            return true;
        }
        const std::optional<QByteArray> data = bytesArg(args, "data");
        if (!data) {
            result.error(code, QStringLiteral("Invalid data"));
            return true;
        }
        const std::optional<QByteArray> iv = bytesArg(args, "iv");
        if (!iv) {
            result.error(code, QStringLiteral("Invalid iv"));
            return true;
        }
        const std::optional<quint32> index = unsignedIndex();
        if (!index) {
            result.error(code, kInvalidKeyIndex);
            return true;
        }
        const std::optional<QString> participant = textArg(args, "participantId");
        if (!participant) {
            result.error(code, kInvalidParticipant);
            return true;
        }
        // The packet is filled by position. The data and the IV have the same type, so swapping
        // them would still compile.
        const std::optional<QByteArray> plain =
            cryptor->decrypt(*participant, EncryptedPacket{*data, *iv, *index});
        // Tests whether there is a result, not whether it has content: a packet that decrypts to
        // zero bytes is a success.
        if (!plain) {
            result.error(code, QStringLiteral("Decrypt failed"));
            return true;
        }
        result.success(QVariantMap{{QStringLiteral("data"), *plain}});
        return true;
    }
    if (m == QLatin1String("dataPacketCryptorDispose")) {
        const std::optional<QString> id = textArg(args, "dataCryptorId");
        if (!id) {
            result.error(code, QStringLiteral("Invalid dataCryptorId"));
            return true;
        }
        // erase() returns how many entries it removed, so 0 means an unknown id. Unlike
        // keyProviderDispose, disposing the same cryptor a second time is therefore an error.
        if (!data_cryptors_.erase(*id)) {
            result.error(code, QStringLiteral("Invalid dataCryptor"));
            return true;
        }
        result.success();
        return true;
    }
    // As in the other handler, `result` has not been answered at this point.
    return false;
}

}  // namespace kelvo::native
