#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "toolkit/binary_messenger.h"
#include "toolkit/future.h"
#include "toolkit/standard_codec.h"

namespace kelvo {

// What the caller of a method gets back.
struct MethodResponse {
    enum class Kind { Value, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString code;
    QString message;
    QVariant details;
};

// The handler's side of one call. It must be answered exactly once: later answers are ignored,
// and a call whose last MethodResult goes away unanswered answers an "UNANSWERED" error so the
// caller never waits forever. Copies share the one answer, so a handler may answer later.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply);
    void success(const QVariant& value = {}) const;
    void error(const QString& code, const QString& message = {},
               const QVariant& details = {}) const;
    void notImplemented() const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A named method channel over a messenger end, with the standard method codec. A channel is a
// light value: copies talk on the same name.
class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall& call, MethodResult result)>;

    MethodChannel(BinaryMessenger* messenger, QString name);

    const QString& name() const { return name_; }

    // Installs the handler (an empty one removes it). A handler that throws answers an error:
    // a PlatformError with its own fields, anything else with code "error" and its text.
    void setMethodCallHandler(Handler handler) const;

    // Calls the method on the far end; the callback runs on the event loop.
    void invokeMethod(const QString& method, const QVariant& arguments,
                      std::function<void(const MethodResponse&)> callback) const;

    // Awaitable form: answers the value, or throws PlatformError or MissingPluginException.
    Future<QVariant> call(const QString& method, const QVariant& arguments = {}) const;
    QCoro::Task<QVariant> invokeMethod(const QString& method, const QVariant& arguments = {}) const;

private:
    QPointer<BinaryMessenger> messenger_;
    QString name_;
};

}  // namespace kelvo
