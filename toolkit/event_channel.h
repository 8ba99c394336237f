#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "toolkit/binary_messenger.h"
#include "toolkit/errors.h"

namespace kelvo {

// The native side's handle for sending events to the listener of one stream. It stops sending
// once the listener cancels.
class EventSink {
public:
    EventSink() = default;
    bool isActive() const;
    void success(const QVariant& event) const;
    void error(const QString& code, const QString& message = {}, const QVariant& details = {}) const;
    void endOfStream() const;

private:
    friend class EventChannel;
    struct State;
    std::shared_ptr<State> state_;
};

class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    // An error refuses the listen; the listener then gets it as its first event.
    virtual std::optional<PlatformError> onListen(const QVariant& arguments, EventSink sink) = 0;
    virtual void onCancel(const QVariant& arguments) = 0;
};

// A stream handler that keeps its sink and posts through it. Events posted without a listener
// are dropped (post answers false), or, when it was made with queueing, kept and delivered in
// order once a listener attaches.
class EventEmitter : public StreamHandler {
public:
    explicit EventEmitter(bool queueUntilListened = false);
    bool post(const QVariant& event);
    bool postError(const QString& code, const QString& message = {}, const QVariant& details = {});
    bool hasListener() const { return sink_.isActive(); }
    qsizetype queuedCount() const { return static_cast<qsizetype>(queue_.size()); }
    // Runs after a listener attached and the queue was flushed (to re-send current state).
    std::function<void()> onListened;

    std::optional<PlatformError> onListen(const QVariant& arguments, EventSink sink) override;
    void onCancel(const QVariant& arguments) override;

private:
    bool queue_until_listened_;
    EventSink sink_;
    std::deque<QVariant> queue_;
};

// The listener's side of one stream; destroying it cancels the stream.
class EventSubscription {
public:
    ~EventSubscription();
    void cancel();
    bool isActive() const { return active_; }

private:
    friend class EventChannel;
    EventSubscription() = default;
    QPointer<BinaryMessenger> messenger_;
    QString name_;
    QVariant arguments_;
    bool active_ = false;
};

// A named event channel. The native end installs a stream handler; App listens on its end.
class EventChannel {
public:
    EventChannel(BinaryMessenger* messenger, QString name);
    const QString& name() const { return name_; }

    void setStreamHandler(std::shared_ptr<StreamHandler> handler) const;

    struct Listener {
        std::function<void(const QVariant&)> onEvent;
        std::function<void(const PlatformError&)> onError;
        std::function<void()> onDone;
    };
    std::unique_ptr<EventSubscription> listen(Listener listener, const QVariant& arguments = {}) const;

private:
    QPointer<BinaryMessenger> messenger_;
    QString name_;
};

}  // namespace kelvo
