#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>
#include <memory>

#include "toolkit/binary_messenger.h"
#include "toolkit/standard_codec.h"

namespace kelvo::test {

// Sits between App's end of the media bridge link and a real bridge: every call, answer and
// event passes through as it is, except the calls a test tells it to refuse, which are answered
// with an error and never reach the bridge (a bridge that will not dispose something). Event
// channels are joined as the ids that name them go by: connections, data channels, renderers.
class BridgeInterposer {
public:
    // `appSide`: the end App's messenger talks to; `bridgeSide`: the end the bridge talks to.
    BridgeInterposer(BinaryMessenger* appSide, BinaryMessenger* bridgeSide)
        : app_(appSide), bridge_(bridgeSide) {
        join(QStringLiteral("VelmoWebRTC.Event"));
        app_->setSharingMessageHandler(
            QStringLiteral("VelmoWebRTC.Method"),
            [this](const QByteArray& message, const BinaryMessenger::SharedBytes& shared,
                   BinaryReply reply) { call(message, shared, std::move(reply)); });
    }

    ~BridgeInterposer() {
        app_->setSharingMessageHandler(QStringLiteral("VelmoWebRTC.Method"), {});
        for (const QString& channel : joined_) {
            app_->setSharingMessageHandler(channel, {});
            bridge_->setSharingMessageHandler(channel, {});
        }
    }
    BridgeInterposer(const BridgeInterposer&) = delete;
    BridgeInterposer& operator=(const BridgeInterposer&) = delete;

    // The next `count` calls of `method` are refused ("refusedByTest").
    void refuse(const QString& method, int count = 1) { refusals_[method] += count; }
    int refused() const { return refused_; }

private:
    void call(const QByteArray& message, const BinaryMessenger::SharedBytes& shared,
              BinaryReply reply) {
        MethodCall decoded;
        try {
            decoded = StandardMethodCodec::decodeMethodCall(message, &shared);
        } catch (const CodecError&) {
        }
        if (int& left = refusals_[decoded.method]; left > 0) {
            --left;
            ++refused_;
            reply(StandardMethodCodec::encodeError(
                QStringLiteral("refusedByTest"),
                QStringLiteral("Error: the bridge refuses ") + decoded.method, QVariant()));
            return;
        }
        bridge_->sendSharing(QStringLiteral("VelmoWebRTC.Method"), message, shared,
                             [this, alive = std::weak_ptr<int>(alive_), decoded,
                              reply](std::optional<QByteArray> answer) {
                                 if (answer && alive.lock())
                                     learn(decoded, *answer);
                                 reply(std::move(answer));
                             });
    }

    void learn(const MethodCall& call, const QByteArray& answer) {
        MethodEnvelope envelope;
        try {
            envelope = StandardMethodCodec::decodeEnvelope(answer);
        } catch (const CodecError&) {
            return;
        }
        if (!envelope.ok)
            return;
        const QVariantMap value = envelope.value.toMap();
        const QString pc =
            call.arguments.toMap().value(QStringLiteral("peerConnectionId")).toString();
        if (call.method == QLatin1String("createPeerConnection"))
            join(QStringLiteral("VelmoWebRTC/peerConnectionEvent") +
                 value.value(QStringLiteral("peerConnectionId")).toString());
        else if (call.method == QLatin1String("createDataChannel"))
            join(QStringLiteral("VelmoWebRTC/dataChannelEvent") + pc +
                 value.value(QStringLiteral("velmoId")).toString());
        else if (call.method == QLatin1String("createVideoRenderer"))
            join(QStringLiteral("VelmoWebRTC/Texture") +
                 QString::number(value.value(QStringLiteral("textureId")).toLongLong()));
    }

    // A channel opened by the peer has its events' channel too.
    void learnEvent(const QString& channel, const QByteArray& message,
                    const BinaryMessenger::SharedBytes& shared) {
        static const QString prefix = QStringLiteral("VelmoWebRTC/peerConnectionEvent");
        if (!channel.startsWith(prefix))
            return;
        QVariantList event;
        try {
            event = StandardCodec::decode(message, shared).toList();
        } catch (const CodecError&) {
            return;
        }
        const QVariantMap m = event.value(1).toMap();
        if (event.value(0).toLongLong() == 0 &&
            m.value(QStringLiteral("event")).toString() == QLatin1String("didOpenDataChannel"))
            join(QStringLiteral("VelmoWebRTC/dataChannelEvent") + channel.mid(prefix.size()) +
                 m.value(QStringLiteral("velmoId")).toString());
    }

    void join(const QString& channel) {
        if (joined_.contains(channel))
            return;
        joined_.insert(channel);
        // App's listen and cancel go to the bridge; the bridge's events come back to App.
        app_->setSharingMessageHandler(
            channel,
            [this, channel](const QByteArray& message, const BinaryMessenger::SharedBytes& shared,
                            BinaryReply reply) {
                bridge_->sendSharing(channel, message, shared,
                                     [reply](std::optional<QByteArray> a) { reply(std::move(a)); });
            });
        bridge_->setSharingMessageHandler(
            channel,
            [this, channel](const QByteArray& message, const BinaryMessenger::SharedBytes& shared,
                            BinaryReply reply) {
                learnEvent(channel, message, shared);
                app_->sendSharing(channel, message, shared,
                                  [reply](std::optional<QByteArray> a) { reply(std::move(a)); });
            });
    }

    BinaryMessenger* app_;
    BinaryMessenger* bridge_;
    QSet<QString> joined_;
    QHash<QString, int> refusals_;
    int refused_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvo::test
