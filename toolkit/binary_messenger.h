#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace kelvo {

// The answer slot of one message. It answers at most once; when the last copy goes away without an
// answer it answers "nothing", so a sender is never left waiting. Answers reach the sender on the
// event loop, never inside the call that gives them.
class BinaryReply {
public:
    using Callback = std::function<void(std::optional<QByteArray>)>;
    BinaryReply() = default;
    explicit BinaryReply(Callback callback);
    void operator()(std::optional<QByteArray> answer) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One end of an in-process message link between App and the native side. Messages sent on one
// end reach the handler registered for the channel name on the other end, in sending order, on
// the event loop (never re-entrantly). A message for a channel without a handler is answered with
// nothing.
//
// A message may carry shared byte arrays beside its bytes (the channels put large byte arrays
// there, see StandardCodec): they reach the far end as the same implicitly shared arrays, so a
// 64 KiB data-channel message crosses without being copied. A plain handler (`setMessageHandler`)
// gets a message whose shared arrays are written back into its bytes, as if they had never
// travelled beside it.
class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    using SharedBytes = QList<QByteArray>;
    using Handler = std::function<void(const QByteArray& message, BinaryReply reply)>;
    using SharingHandler = std::function<void(const QByteArray& message,
                                              const SharedBytes& shared, BinaryReply reply)>;

    explicit BinaryMessenger(QObject* parent = nullptr);
    ~BinaryMessenger() override;

    void send(const QString& channel, const QByteArray& message,
              BinaryReply::Callback reply = {});
    void sendSharing(const QString& channel, const QByteArray& message, SharedBytes shared,
                     BinaryReply::Callback reply = {});
    // An empty handler removes the channel's handler.
    void setMessageHandler(const QString& channel, Handler handler);
    void setSharingMessageHandler(const QString& channel, SharingHandler handler);
    bool hasMessageHandler(const QString& channel) const;

private:
    friend class MessengerLink;
    void deliver(const QString& channel, const QByteArray& message, const SharedBytes& shared,
                 BinaryReply reply);

    QPointer<BinaryMessenger> peer_;
    QHash<QString, std::shared_ptr<SharingHandler>> handlers_;
};

// The two connected ends: App talks on appEnd(), the native side answers on nativeEnd().
class MessengerLink {
public:
    MessengerLink();
    BinaryMessenger* appEnd() { return &app_; }
    BinaryMessenger* nativeEnd() { return &native_; }

private:
    BinaryMessenger app_;
    BinaryMessenger native_;
};

}  // namespace kelvo
