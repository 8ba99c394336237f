/*
 * Carries messages between two linked ends in one process, and their answers back, through Qt's
 * event loop. A send wraps the callback in a reply slot and queues a delivery on the peer, which
 * looks up the channel's handler and hands it the slot. Plain and sharing handlers live in one
 * table, because a plain one is wrapped as a sharing one. The slot's copies share one state, which
 * lets a single answer through and gives an empty one when the last copy goes.
 */
#include "toolkit/binary_messenger.h"

#include <QCoreApplication>

#include "toolkit/standard_codec.h"

namespace kelvo {

struct BinaryReply::State {
    Callback callback;
    bool answered = false;

    // The flag is set first, so later answers, including the destructor's, return at once. The
    // callback is moved out and posted to the application object, so it does not depend on this
    // state living on. Without an application object there is no loop to post to and the answer is
    // dropped.
    void answer(std::optional<QByteArray> bytes) {
        if (answered) return;
        answered = true;
        if (!callback || !QCoreApplication::instance()) return;
        auto cb = std::move(callback);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [cb = std::move(cb), bytes = std::move(bytes)]() { cb(bytes); },
            Qt::QueuedConnection);
    }

    ~State() { answer(std::nullopt); }
};

BinaryReply::BinaryReply(Callback callback) : state_(std::make_shared<State>()) {
    state_->callback = std::move(callback);
}

void BinaryReply::operator()(std::optional<QByteArray> answer) const {
    if (state_) state_->answer(std::move(answer));
}

// A default-made reply has no state and counts as answered, since nobody waits for it.
bool BinaryReply::answered() const { return !state_ || state_->answered; }

BinaryMessenger::BinaryMessenger(QObject* parent) : QObject(parent) {}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::send(const QString& channel, const QByteArray& message,
                           BinaryReply::Callback reply) {
    sendSharing(channel, message, {}, std::move(reply));
}

void BinaryMessenger::sendSharing(const QString& channel, const QByteArray& message,
                                  SharedBytes shared, BinaryReply::Callback reply) {
    BinaryReply slot(std::move(reply));
    // A guarded pointer, because the peer may be destroyed between this call and the queued
    // delivery.
    QPointer<BinaryMessenger> target = peer_;
    if (!target) {
        slot(std::nullopt);
        return;
    }
    // Delivered later on the event loop; if the far end is gone by then the dropped slot answers
    // nothing.
    QMetaObject::invokeMethod(
        target,
        [target, channel, message, shared = std::move(shared), slot]() {
            target->deliver(channel, message, shared, slot);
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::deliver(const QString& channel, const QByteArray& message,
                              const SharedBytes& shared, BinaryReply reply) {
    const auto it = handlers_.constFind(channel);
    if (it == handlers_.cend()) {
        reply(std::nullopt);
        return;
    }
    const std::shared_ptr<SharingHandler> handler = it.value();  // the handler may replace itself
    (*handler)(message, shared, reply);
}

void BinaryMessenger::setMessageHandler(const QString& channel, Handler handler) {
    if (!handler) {
        handlers_.remove(channel);
        return;
    }
    // A handler of bytes alone (a channel with its own decoding) gets a message whose shared
    // arrays are written back into it, as if they had never travelled beside it.
    setSharingMessageHandler(
        channel, [handler = std::move(handler)](const QByteArray& message,
                                                const SharedBytes& shared, BinaryReply reply) {
            // With nothing shared the original bytes go straight through, which saves a decode and
            // an encode.
            if (shared.isEmpty()) {
                handler(message, reply);
                return;
            }
            QByteArray whole = message;
            try {
                // If decoding or encoding throws, the assignment never happens and the copy still
                // holds the original message.
                whole = StandardCodec::encode(StandardCodec::decode(message, shared));
            } catch (const CodecError&) {
                // Not the channels' encoding: the bytes go as they are.
            }
            handler(whole, reply);
        });
}

void BinaryMessenger::setSharingMessageHandler(const QString& channel, SharingHandler handler) {
    if (handler)
        handlers_.insert(channel, std::make_shared<SharingHandler>(std::move(handler)));
    else
        handlers_.remove(channel);
}

bool BinaryMessenger::hasMessageHandler(const QString& channel) const {
    return handlers_.contains(channel);
}

MessengerLink::MessengerLink() {
    app_.setObjectName(QStringLiteral("app"));
    native_.setObjectName(QStringLiteral("native"));
    // Each end points at the other without owning it.
    app_.peer_ = &native_;
    native_.peer_ = &app_;
}

}  // namespace kelvo
