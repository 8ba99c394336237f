#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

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

}  // namespace bench
