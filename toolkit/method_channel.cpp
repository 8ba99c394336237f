/*
 * Carries method calls and their answers over a binary messenger as encoded bytes. For incoming
 * calls, the registered handler gets the decoded call and a result object whose shared state lets
 * only the first answer through. For outgoing calls, the callback form of invokeMethod() encodes
 * the call and turns the reply into a MethodResponse; call() wraps that in a promise, and the
 * coroutine form awaits its future. Failures to encode or decode become error answers.
 */
#include "toolkit/method_channel.h"

#include <QDebug>

namespace kelvo {

// Lives as long as some holder of the result does, so a handler may keep the result and answer
// later. If the last holder goes without answering, the destructor sends an error and the caller
// is not left waiting.
struct MethodResult::State {
    BinaryReply reply;
    bool answered = false;

    void send(std::optional<QByteArray> bytes) {
        if (answered) {
            qWarning("A method call was answered more than once; the later answer is ignored.");
            return;
        }
        // Set before the reply runs, so an answer made from inside the reply is already treated as
        // a repeat.
        answered = true;
        reply(std::move(bytes));
    }

    ~State() {
        if (!answered)
            send(StandardMethodCodec::encodeError(QStringLiteral("UNANSWERED"),
                                                  QStringLiteral("The handler did not answer."),
                                                  {}));
    }
};

MethodResult::MethodResult(BinaryReply reply) : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
}

void MethodResult::success(const QVariant& value) const {
    try {
        // Encoding finishes before send() is entered, so when it throws nothing has been answered
        // yet and the error below can still go out.
        state_->send(StandardMethodCodec::encodeSuccess(value));
    } catch (const CodecError& e) {
        state_->send(StandardMethodCodec::encodeError(
            QStringLiteral("INVALID_VALUE"), QString::fromUtf8(e.what()), {}));
    }
}

void MethodResult::error(const QString& code, const QString& message,
                         const QVariant& details) const {
    try {
        state_->send(StandardMethodCodec::encodeError(code, message, details));
    } catch (const CodecError&) {
        // Tries again without the details, so the code and message can still reach the caller.
        state_->send(StandardMethodCodec::encodeError(code, message, {}));
    }
}

void MethodResult::notImplemented() const { state_->send(std::nullopt); }

bool MethodResult::answered() const { return state_->answered; }

MethodChannel::MethodChannel(BinaryMessenger* messenger, QString name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::setMethodCallHandler(Handler handler) const {
    if (!messenger_) return;
    // An empty handler removes the registration.
    if (!handler) {
        messenger_->setMessageHandler(name_, {});
        return;
    }
    // Only the handler is captured, not the channel object, so the registration does not depend on
    // this MethodChannel staying alive.
    messenger_->setSharingMessageHandler(
        name_, [handler = std::move(handler)](const QByteArray& message,
                                              const BinaryMessenger::SharedBytes& shared,
                                              BinaryReply reply) {
            // Created before decoding, so a message that cannot be decoded is answered as well.
            MethodResult result(std::move(reply));
            MethodCall call;
            try {
                call = StandardMethodCodec::decodeMethodCall(message, &shared);
            } catch (const CodecError& e) {
                result.error(QStringLiteral("INVALID_MESSAGE"), QString::fromUtf8(e.what()));
                return;
            }
            try {
                handler(call, result);
            } catch (const PlatformError& e) {
                // The handler may have answered before it threw; that answer stands and the
                // exception adds nothing. This catch comes first to keep the code and details,
                // where the ones below use the plain code "error".
                if (!result.answered()) result.error(e.code(), e.message(), e.details());
            } catch (const std::exception& e) {
                if (!result.answered())
                    result.error(QStringLiteral("error"), QString::fromUtf8(e.what()));
            } catch (...) {
                if (!result.answered())
                    result.error(QStringLiteral("error"), QStringLiteral("Unknown error"));
            }
        });
}

void MethodChannel::invokeMethod(const QString& method, const QVariant& arguments,
                                 std::function<void(const MethodResponse&)> callback) const {
    QByteArray bytes;
    BinaryMessenger::SharedBytes shared;
    try {
        bytes = StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments}, &shared);
    } catch (const CodecError& e) {
        MethodResponse r;
        r.kind = MethodResponse::Kind::Error;
        r.code = QStringLiteral("INVALID_VALUE");
        r.message = QString::fromUtf8(e.what());
        // Nothing is sent in this case; the error goes to the callback through a BinaryReply, as a
        // real answer would.
        BinaryReply([callback, r](std::optional<QByteArray>) {
            if (callback) callback(r);
        })(std::nullopt);
        return;
    }
    // Captures the callback but not this, so the answer may arrive after the channel object is
    // gone.
    auto onReply = [callback](std::optional<QByteArray> answer) {
        if (!callback) return;
        MethodResponse r;
        if (!answer) {
            callback(r);
            return;
        }
        try {
            const MethodEnvelope e = StandardMethodCodec::decodeEnvelope(*answer);
            if (e.ok) {
                r.kind = MethodResponse::Kind::Value;
                r.value = e.value;
            } else {
                r.kind = MethodResponse::Kind::Error;
                r.code = e.code;
                r.message = e.message;
                r.details = e.details;
            }
        } catch (const CodecError& err) {
            r.kind = MethodResponse::Kind::Error;
            r.code = QStringLiteral("INVALID_MESSAGE");
            r.message = QString::fromUtf8(err.what());
        }
        // Outside the try block, so an exception thrown by the callback is not mistaken for a
        // malformed answer.
        callback(r);
    };
    // Without a messenger the callback gets the same response as for a reply without bytes.
    if (!messenger_) {
        BinaryReply(std::move(onReply))(std::nullopt);
        return;
    }
    messenger_->sendSharing(name_, bytes, std::move(shared), std::move(onReply));
}

Future<QVariant> MethodChannel::call(const QString& method, const QVariant& arguments) const {
    Promise<QVariant> promise;
    const QString channel = name_;
    // The callback carries a copy of the promise. If it is dropped without being called, the last
    // copy goes with it and the future is rejected instead of staying pending.
    invokeMethod(method, arguments, [promise, method, channel](const MethodResponse& r) mutable {
        switch (r.kind) {
            case MethodResponse::Kind::Value:
                promise.resolve(r.value);
                break;
            case MethodResponse::Kind::Error:
                promise.rejectWith(PlatformError(r.code, r.message, r.details));
                break;
            case MethodResponse::Kind::NotImplemented:
                promise.rejectWith(MissingPluginException(
                    QStringLiteral("No implementation found for method %1 on channel %2")
                        .arg(method, channel)));
                break;
        }
    });
    return promise.future();
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(const QString& method,
                                                  const QVariant& arguments) const {
    // The reference parameters and this are used only here, before the first suspension; after it
    // the coroutine needs only its locals, so the caller's arguments need not last until the
    // answer.
    Future<QVariant> reply = call(method, arguments);
    QVariant value = co_await reply;
    co_return value;
}

}  // namespace kelvo
