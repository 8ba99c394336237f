#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "native/media_bridge/crypto/data_packet_cryptor.h"
#include "native/media_bridge/crypto/frame_cryptor.h"
#include "native/media_bridge/crypto/key_provider.h"
#include "native/media_bridge/main_thread_relay.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace kelvo::native {

class MediaBridgePlugin;

inline constexpr const char* kFrameCryptorEventPrefix = "VelmoWebRTC/frameCryptorEvent";

// The frame-cryptor, key-provider and data-packet-cryptor calls of the method channel and the
// objects they make, by id. Main thread; the cryptors' state changes come from streaming
// threads through the relay and are queued per cryptor until App listens.
class CryptorMethods : public QObject {
    Q_OBJECT
public:
    CryptorMethods(MediaBridgePlugin& plugin, BinaryMessenger* messenger);
    ~CryptorMethods() override;

    // Each answers the call and returns true when it knows the name.
    bool handleFrameCryptorMethodCall(const MethodCall& call, const MethodResult& result);
    bool handleDataPacketCryptorMethodCall(const MethodCall& call, const MethodResult& result);

    int frameCryptorCount() const { return static_cast<int>(frame_cryptors_.size()); }
    int keyProviderCount() const { return static_cast<int>(key_providers_.size()); }
    int dataCryptorCount() const { return static_cast<int>(data_cryptors_.size()); }
    std::shared_ptr<FrameCryptor> frameCryptor(const QString& id) const;
    KeyProviderPtr keyProvider(const QString& id) const;

private:
    struct FrameCryptorRecord {
        QString peerConnectionId;
        std::shared_ptr<FrameCryptor> cryptor;
        std::shared_ptr<EventEmitter> events;
        std::optional<EventChannel> channel;
    };
    void createFrameCryptor(const QVariantMap& args, const MethodResult& result);
    void createKeyProvider(const QVariantMap& args, const MethodResult& result);
    // The provider named by "keyProviderId", or none after answering the lookup failure.
    KeyProviderPtr providerFor(const QVariantMap& args, const MethodResult& result) const;
    FrameCryptorRecord* cryptorFor(const QVariantMap& args, const QString& code,
                                   const MethodResult& result);
    void onCryptorState(const QString& cryptorId, const QString& participantId, int state);
    void disposeFrameCryptor(const QString& id);

    MediaBridgePlugin& plugin_;
    BinaryMessenger* messenger_;
    RelayPtr relay_;
    std::map<QString, std::unique_ptr<FrameCryptorRecord>> frame_cryptors_;
    std::map<QString, KeyProviderPtr> key_providers_;
    std::map<QString, std::shared_ptr<DataPacketCryptor>> data_cryptors_;
};

}  // namespace kelvo::native
