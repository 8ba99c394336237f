#include "tests/support/scripted_host_channel.h"

namespace kelvo::test {

ScriptedHostChannel::ScriptedHostChannel(BinaryMessenger* nativeEnd, QString name)
    : channel_(nativeEnd, std::move(name)) {
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        calls_.append({call.method, call.arguments});
        const auto it = script_.constFind(call.method);
        if (it == script_.cend()) {
            result.notImplemented();
            return;
        }
        switch (it->kind) {
            case Answer::Kind::Value:
                result.success(it->value);
                break;
            case Answer::Kind::Error:
                result.error(it->code, it->message, it->details);
                break;
            case Answer::Kind::NotImplemented:
                result.notImplemented();
                break;
        }
    });
}

ScriptedHostChannel::~ScriptedHostChannel() {
    channel_.setMethodCallHandler({});
}

void ScriptedHostChannel::answerValue(const QString& method, const QVariant& value) {
    script_.insert(method, Answer{Answer::Kind::Value, value, {}, {}, {}});
}

void ScriptedHostChannel::answerError(const QString& method, const QString& code,
                                      const QString& message, const QVariant& details) {
    script_.insert(method, Answer{Answer::Kind::Error, {}, code, message, details});
}

void ScriptedHostChannel::answerNotImplemented(const QString& method) {
    script_.insert(method, Answer{Answer::Kind::NotImplemented, {}, {}, {}, {}});
}

}  // namespace kelvo::test
