#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace kelvo::native {

// One ICE server of App's browser-style list.
struct IceServer {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;
};

// What a peer connection's engine is built with. Settings the engine has no use for are kept so
// the conversion can be checked, but only the ICE servers and the transport policy reach it.
struct EngineConfiguration {
    QList<IceServer> iceServers;
    QString iceTransportPolicy = QStringLiteral("all");
    QString bundlePolicy = QStringLiteral("max-bundle");
    QString rtcpMuxPolicy = QStringLiteral("require");
    QString sdpSemantics = QStringLiteral("unified-plan");
    QString tcpCandidatePolicy = QStringLiteral("enabled");
    QString candidateNetworkPolicy = QStringLiteral("all");
    QString keyType = QStringLiteral("ECDSA");
    QString continualGatheringPolicy = QStringLiteral("gather_once");
    int audioJitterBufferMaxPackets = 50;
    bool audioJitterBufferFastAccelerate = false;
    int iceConnectionReceivingTimeout = -1;
    int iceBackupCandidatePairPingInterval = -1;
    int maxIPv6Networks = 5;
    bool enableDscp = false;
    bool enableSctpSnap = false;
    bool pruneTurnPorts = false;
    bool presumeWritableWhenFullyRelayed = false;
    struct Crypto {
        bool enableGcmCryptoSuites = false;
        bool preferGcmCryptoSuites = false;
        bool enableAes128Sha1_32CryptoCipher = false;
        bool enableAes128Sha1_80CryptoCipher = true;
        bool enableEncryptedRtpHeaderExtensions = false;
        bool requireFrameEncryption = false;
    } crypto;

    // The engine's URLs: the first STUN server (the engine takes one) and every TURN server with
    // its percent-encoded credentials.
    QString stunUrl() const;
    QStringList turnUrls() const;
    bool relayOnly() const { return iceTransportPolicy == QLatin1String("relay"); }
};

// Conversions from App's maps; each line of `log` is a message the bridge logs.
EngineConfiguration toEngineConfiguration(const QVariant& configuration, bool sctpSnapByDefault,
                                          QStringList* log = nullptr);
std::optional<IceServer> toIceServer(const QVariant& entry, QStringList* log = nullptr);

// An App URL ("stun:h:p", "turn:h:p?transport=tcp", "turns:h") in the engine's form
// ("stun://h:p", "turn://user:cred@h:p?transport=tcp"); none for another scheme.
std::optional<QString> toEngineIceUrl(const QString& url, const std::optional<QString>& username,
                                      const std::optional<QString>& credential);

// Media constraints as key/value texts, in their order.
struct MediaConstraints {
    QList<QPair<QString, QString>> mandatory;
    QList<QPair<QString, QString>> optional;
    std::optional<QString> value(const QString& key) const;
};
MediaConstraints parseMediaConstraints(const QVariant& constraints);
QString constraintText(const QVariant& value);
// An offer with {"iceRestart": true} or the mandatory "IceRestart" "true" restarts ICE.
bool wantsIceRestart(const QVariant& constraints);

}  // namespace kelvo::native
