#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef unsigned int guint;

namespace bench {

// Two bare webrtcbins in this process with one data channel, driven straight through GStreamer
// (no bridge, no channels): the baseline the bridge is measured against.
class RawWebrtcPair {
public:
    RawWebrtcPair();
    ~RawWebrtcPair();
    // Offer, answer, candidates; true once the channel is open on both ends (within timeoutMs).
    bool connect(int timeoutMs);
    // Sends `count` messages of `size` bytes while the buffered amount stays under `highWater`;
    // answers when the receiver has them all (false on timeout).
    bool transfer(int count, int size, quint64 highWater, int timeoutMs);
    quint64 receivedBytes() const { return received_.load(); }

    struct Side {
        GstElement* pipeline = nullptr;
        GstElement* webrtc = nullptr;
        GstWebRTCDataChannel* channel = nullptr;
    };

private:
    Side a_, b_;
    std::atomic<quint64> received_{0};
    std::atomic<bool> b_open_{false};
    std::atomic<bool> a_open_{false};
};

// One bare webrtcbin with one data channel, for a peer in another process: descriptions and
// candidates leave through `signal` (called on any thread) as {"sdp", "type"} and
// {"candidate", "mline"} maps and come in through onSignal (main thread).
class RawWebrtcEnd {
public:
    RawWebrtcEnd(bool offerer, std::function<void(const QVariantMap&)> signal);
    ~RawWebrtcEnd();
    void start();  // the offerer makes its channel and offer
    void onSignal(const QVariantMap& message);
    bool open() const { return open_.load(); }
    // Sends `count` messages of `size` bytes while the buffered amount stays under `highWater`
    // (on the calling thread; it sleeps while the buffer is full).
    void send(int count, int size, quint64 highWater);
    quint64 receivedBytes() const { return received_.load(); }

private:
    void answerOffer(const QString& sdp);
    void addCandidate(guint mline, const QByteArray& candidate);
    bool offerer_;
    std::function<void(const QVariantMap&)> signal_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstWebRTCDataChannel* channel_ = nullptr;
    bool remote_set_ = false;
    std::vector<std::pair<guint, QByteArray>> held_;
    std::atomic<quint64> received_{0};
    std::atomic<bool> open_{false};
    std::mutex channel_mutex_;
};

}  // namespace bench
