/*
 * Runs event streams over a binary messenger, with method calls named "listen" and "cancel" going
 * one way and encoded events coming back on the same channel name. The native end gives its stream
 * handler a new sink for each listen, and the listening end decodes what arrives and calls the
 * matching listener function. Copies of a sink share one state, so switching it off silences them
 * all. EventEmitter is a ready stream handler that keeps the sink and can queue events until
 * someone listens.
 */
#include "toolkit/event_channel.h"

#include <QCborArray>
#include <QCborValue>

#include "toolkit/method_channel.h"
#include "toolkit/standard_codec.h"

namespace kelvo {
namespace {

// Event messages: [0, value], [1, code, message, details], or [2] for the end of the stream.
QByteArray encodeEvent(const QVariant& value, BinaryMessenger::SharedBytes* shared) {
    // Large byte arrays may be placed in the shared list instead of the bytes, so both must be
    // sent together.
    return StandardCodec::encode(QVariantList{qlonglong(0), value}, shared);
}

QByteArray encodeEventError(const QString& code, const QString& message, const QVariant& details) {
    return StandardCodec::encode(QVariantList{qlonglong(1), code, message, details});
}

QByteArray encodeEnd() { return StandardCodec::encode(QVariantList{qlonglong(2)}); }

}  // namespace

struct EventSink::State {
    QPointer<BinaryMessenger> messenger;
    QString name;
    bool active = true;

    // Does nothing once the stream is off or the messenger is gone, so a sink may outlive both.
    void send(const QByteArray& bytes, BinaryMessenger::SharedBytes shared = {}) {
        if (active && messenger) messenger->sendSharing(name, bytes, std::move(shared));
    }
};

bool EventSink::isActive() const { return state_ && state_->active && state_->messenger; }

void EventSink::success(const QVariant& event) const {
    if (!isActive()) return;
    try {
        BinaryMessenger::SharedBytes shared;
        const QByteArray bytes = encodeEvent(event, &shared);
        state_->send(bytes, std::move(shared));
    } catch (const CodecError& e) {
        // A value the codec cannot encode reaches the listener as an error event instead of
        // throwing into the caller, and the stream stays open.
        state_->send(encodeEventError(QStringLiteral("INVALID_VALUE"), QString::fromUtf8(e.what()), {}));
    }
}

void EventSink::error(const QString& code, const QString& message, const QVariant& details) const {
    if (!isActive()) return;
    try {
        state_->send(encodeEventError(code, message, details));
    } catch (const CodecError&) {
        // The details are the part that may not encode, so the error is sent again without them.
        state_->send(encodeEventError(code, message, {}));
    }
}

void EventSink::endOfStream() const {
    if (!isActive()) return;
    // The end marker must go out before the state is switched off, because send drops everything
    // on an inactive state.
    state_->send(encodeEnd());
    state_->active = false;
}

EventEmitter::EventEmitter(bool queueUntilListened) : queue_until_listened_(queueUntilListened) {}

// True means sent or queued, so with queueing on it does not prove that a listener exists.
bool EventEmitter::post(const QVariant& event) {
    if (sink_.isActive()) {
        sink_.success(event);
        return true;
    }
    if (queue_until_listened_) {
        queue_.push_back(event);
        return true;
    }
    return false;
}

// Errors are not queued, even when events are; without a listener this answers false.
bool EventEmitter::postError(const QString& code, const QString& message, const QVariant& details) {
    if (!sink_.isActive()) return false;
    sink_.error(code, message, details);
    return true;
}

std::optional<PlatformError> EventEmitter::onListen(const QVariant&, EventSink sink) {
    sink_ = std::move(sink);
    // Sends the oldest event first and stops if the sink goes inactive, leaving the rest queued
    // for a later listener.
    while (!queue_.empty() && sink_.isActive()) {
        sink_.success(queue_.front());
        queue_.pop_front();
    }
    if (onListened) onListened();
    return std::nullopt;
}

void EventEmitter::onCancel(const QVariant&) { sink_ = EventSink(); }

EventSubscription::~EventSubscription() { cancel(); }

void EventSubscription::cancel() {
    if (!active_) return;
    active_ = false;
    if (!messenger_) return;
    // The handler goes first, so events still waiting on the event loop find none and no longer
    // reach the listener. The empty callback ignores the answer, which is an error if the stream
    // had already ended.
    messenger_->setMessageHandler(name_, {});
    MethodChannel(messenger_, name_).invokeMethod(QStringLiteral("cancel"), arguments_, {});
}

EventChannel::EventChannel(BinaryMessenger* messenger, QString name)
    : messenger_(messenger), name_(std::move(name)) {}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler) const {
    if (!messenger_) return;
    if (!handler) {
        messenger_->setMessageHandler(name_, {});
        return;
    }
    // Shared by all calls on this channel, so a "cancel" finds the sink that the last "listen"
    // made.
    auto current = std::make_shared<EventSink>();
    QPointer<BinaryMessenger> messenger = messenger_;
    const QString name = name_;
    MethodChannel(messenger_, name_)
        .setMethodCallHandler([handler, current, messenger, name](const MethodCall& call,
                                                                  MethodResult result) {
            if (call.method == QLatin1String("listen")) {
                // A second listen without a cancel replaces the first. The old state is switched
                // off before onCancel runs, so nothing the handler sends from there gets out.
                if (current->isActive()) {
                    current->state_->active = false;
                    handler->onCancel(QVariant());
                }
                EventSink sink;
                // A new state for each listen keeps sink copies from an earlier one inactive.
                sink.state_ = std::make_shared<EventSink::State>();
                sink.state_->messenger = messenger;
                sink.state_->name = name;
                *current = sink;
                if (auto refused = handler->onListen(call.arguments, sink)) {
                    // The handler may have kept a copy of the sink; switching off the shared state
                    // silences that too.
                    sink.state_->active = false;
                    result.error(refused->code(), refused->message(), refused->details());
                } else {
                    result.success();
                }
            } else if (call.method == QLatin1String("cancel")) {
                // Also reached after a refused listen or an ended stream, since both leave the
                // sink inactive.
                if (!current->isActive()) {
                    result.error(QStringLiteral("error"), QStringLiteral("No active stream to cancel"));
                    return;
                }
                current->state_->active = false;
                handler->onCancel(call.arguments);
                result.success();
            } else {
                result.notImplemented();
            }
        });
}

std::unique_ptr<EventSubscription> EventChannel::listen(Listener listener,
                                                        const QVariant& arguments) const {
    std::unique_ptr<EventSubscription> sub(new EventSubscription());
    sub->messenger_ = messenger_;
    sub->name_ = name_;
    sub->arguments_ = arguments;
    // Without a messenger the caller still gets a subscription, but an inactive one whose cancel
    // does nothing.
    if (!messenger_) return sub;
    sub->active_ = true;
    auto shared = std::make_shared<Listener>(std::move(listener));
    // Installed before "listen" is sent, because the handler may send events from inside onListen,
    // ahead of its answer to the call.
    messenger_->setSharingMessageHandler(name_, [shared](const QByteArray& message,
                                                         const BinaryMessenger::SharedBytes& bytes,
                                                         BinaryReply reply) {
        // Events need no answer, so the slot is settled before any listener code runs.
        reply(std::nullopt);
        QVariantList list;
        try {
            list = StandardCodec::decode(message, bytes).toList();
        } catch (const CodecError&) {
            return;
        }
        // A message that decodes to something other than a list also ends up empty here and is
        // ignored.
        if (list.isEmpty()) return;
        switch (list[0].toLongLong()) {
            case 0:
                if (shared->onEvent && list.size() > 1) shared->onEvent(list[1]);
                break;
            case 1:
                // An error event has four items, [1, code, message, details], so a shorter list is
                // skipped.
                if (shared->onError && list.size() > 3)
                    shared->onError(PlatformError(list[1].toString(), list[2].toString(), list[3]));
                break;
            case 2:
                if (shared->onDone) shared->onDone();
                break;
            default:
                break;
        }
    });
    MethodChannel(messenger_, name_)
        .invokeMethod(QStringLiteral("listen"), arguments, [shared](const MethodResponse& r) {
            // A refused listen arrives as the answer to this call, not as an event, and is passed
            // to the same onError.
            if (r.kind == MethodResponse::Kind::Error && shared->onError)
                shared->onError(PlatformError(r.code, r.message, r.details));
        });
    return sub;
}

}  // namespace kelvo
