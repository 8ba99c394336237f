/*
 * Records each call that reaches the channel and either answers it from script_ or parks its
 * result in held_. The handler set in the constructor makes that choice from a running count per
 * method; release() later sends the parked results through the same answer() as direct calls.
 */
#include "tests/support/scripted_host_channel.h"

namespace kelvo::test {

ScriptedHostChannel::ScriptedHostChannel(BinaryMessenger* nativeEnd, QString name)
    : channel_(nativeEnd, std::move(name)) {
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        calls_.append({call.method, call.arguments});
        // The count before this call, so the first call sees 0; held calls are counted too.
        const int seen = seen_[call.method]++;
        if (const auto hold = holdAfter_.constFind(call.method);
            hold != holdAfter_.cend() && seen >= *hold) {
            held_[call.method].append(std::move(result));
            return;
        }
        answer(call.method, std::move(result));
    });
}

// The script is read at the moment of answering, so a held call gets whatever is scripted when it
// is released.
void ScriptedHostChannel::answer(const QString& method, MethodResult result) const {
    const auto it = script_.constFind(method);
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
}

void ScriptedHostChannel::hold(const QString& method, int after) {
    // The threshold counts from now: with 3 calls seen and `after` 1 it is 4, so the fourth call
    // is answered and the fifth held.
    holdAfter_.insert(method, seen_.value(method) + after);
}

void ScriptedHostChannel::release(const QString& method) {
    // The hold goes first, so a call arriving while the waiting ones are answered is not parked.
    holdAfter_.remove(method);
    const QList<MethodResult> waiting = held_.take(method);
    for (const MethodResult& result : waiting)
        answer(method, result);
}

int ScriptedHostChannel::heldCount(const QString& method) const {
    return int(held_.value(method).size());
}

ScriptedHostChannel::~ScriptedHostChannel() {
    // The handler captures this, so it is removed before the members it uses are destroyed.
    channel_.setMethodCallHandler({});
}

void ScriptedHostChannel::answerValue(const QString& method, const QVariant& value) {
    // Inserting replaces the method's earlier script, so the last one set counts.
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
