// The RTP hooks of a peer connection: one transform slot per sender (probed where its RTP
// enters webrtcbin) and per receiver (probed where webrtcbin hands out its RTP, before the
// depayloader). The frame cryptors sit in these slots.
#include <gst/gst.h>

#include <cstring>

#include "native/media_bridge/peer/peer_connection.h"

namespace kelvo::native {

namespace {

// Drop also covers a packet that could not be mapped or a replacement that could not be allocated,
// so a failure never lets the untransformed bytes through.
enum class Outcome { Keep, Drop, Replace };

// Runs one packet through the transform; on Replace, *out holds the new buffer with the old
// one's timestamps and flags. The caller keeps ownership of `buffer`.
Outcome apply(RtpPacketTransform& t, GstBuffer* buffer, GstBuffer** out) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return Outcome::Drop;
    // This constructor copies the bytes, so the transform may resize or rewrite `packet` while
    // `map` still shows the original for the comparison below.
    QByteArray packet(reinterpret_cast<const char*>(map.data), static_cast<qsizetype>(map.size));
    const bool keep = t.transform(packet);
    // The comparison reads map.data, so it has to come before the unmap. The sizes are compared
    // first, which keeps memcmp inside both blocks. An unchanged packet then travels on in its own
    // buffer, with no new allocation.
    const bool same = keep && static_cast<gsize>(packet.size()) == map.size &&
                      std::memcmp(packet.constData(), map.data, map.size) == 0;
    gst_buffer_unmap(buffer, &map);
    if (!keep)
        return Outcome::Drop;
    if (same)
        return Outcome::Keep;
    GstBuffer* fresh = gst_buffer_new_allocate(nullptr, static_cast<gsize>(packet.size()), nullptr);
    if (!fresh)
        return Outcome::Drop;
    gst_buffer_fill(fresh, 0, packet.constData(), static_cast<gsize>(packet.size()));
    // METADATA copies flags, timestamps and metas but no memory, so the payload stays the one
    // filled in above. The offset must be 0, because GStreamer copies the timestamps only for a
    // region that begins at the buffer's start.
    gst_buffer_copy_into(fresh, buffer, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    *out = fresh;
    return Outcome::Replace;
}

// Runs for each buffer or buffer list that passes the pad. `data` is the heap-held shared_ptr made
// in attachRtpTransformProbe, which keeps the slot alive even after the connection has let go of
// it.
GstPadProbeReturn onRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    RtpTransformSlot* slot = static_cast<std::shared_ptr<RtpTransformSlot>*>(data)->get();
    std::shared_ptr<RtpPacketTransform> t;
    {
        // The lock covers only the copy of the pointer, so a slow transform does not hold up a
        // caller that sets or clears the slot. The copy keeps the transform alive to the end of
        // this packet, which means a packet already past this point still goes through the old
        // transform after a clear has returned.
        std::lock_guard lock(slot->mutex);
        t = slot->transform;
    }
    if (!t)
        return GST_PAD_PROBE_OK;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstBuffer* out = nullptr;
        switch (apply(*t, buffer, &out)) {
            case Outcome::Keep:
                return GST_PAD_PROBE_OK;
            case Outcome::Drop:
                return GST_PAD_PROBE_DROP;  // the pad releases the buffer
            case Outcome::Replace:
                // The probe info holds the reference to the old buffer. It is released here, and
                // the reference to `out` takes its place and moves on with the data flow.
                gst_buffer_unref(buffer);
                GST_PAD_PROBE_INFO_DATA(info) = out;
                return GST_PAD_PROBE_OK;
        }
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // Entries may be replaced or removed only in a writable list. The call takes over the
        // reference it is given and may return a different list, so the info must be pointed at
        // the result before the function can return.
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        gst_buffer_list_foreach(
            list,
            [](GstBuffer** buffer, guint, gpointer d) -> gboolean {
                GstBuffer* out = nullptr;
                switch (apply(*static_cast<RtpPacketTransform*>(d), *buffer, &out)) {
                    case Outcome::Keep:
                        break;
                    case Outcome::Drop:
                        // The list leaves the release of a removed or replaced entry to the
                        // callback, so each of these branches gives up the old reference itself.
                        gst_buffer_unref(*buffer);
                        *buffer = nullptr;  // removed from the list
                        break;
                    case Outcome::Replace:
                        gst_buffer_unref(*buffer);
                        *buffer = out;
                        break;
                }
                // TRUE carries on with the next entry, so one dropped packet does not stop the
                // others from being transformed.
                return TRUE;
            },
            t.get());
        // With three packets and one dropped, a list of two goes on. With all three dropped, the
        // empty list is discarded by the pad instead of being pushed downstream.
        if (gst_buffer_list_length(list) == 0)
            return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

// The probe gets a shared_ptr of its own on the heap, and GStreamer calls the deleter when the
// probe goes away. A null pad or slot installs nothing.
void PeerConnection::attachRtpTransformProbe(GstPad* pad,
                                             const std::shared_ptr<RtpTransformSlot>& slot) {
    if (!pad || !slot)
        return;
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onRtp, new std::shared_ptr<RtpTransformSlot>(slot),
        [](gpointer p) { delete static_cast<std::shared_ptr<RtpTransformSlot>*>(p); });
}

bool PeerConnection::hasReceiver(const QString& receiverId) const {
    for (const auto& r : receivers_)
        if (r->id == receiverId)
            return true;
    return false;
}

// Returns false when no sender has this id. A null `t` empties the slot, after which onRtp passes
// packets through untouched.
bool PeerConnection::setSenderRtpTransform(const QString& senderId,
                                           std::shared_ptr<RtpPacketTransform> t) {
    for (auto& s : senders_) {
        if (s->id != senderId)
            continue;
        // The probe reads the same slot while data flows, so the pointer is only exchanged under
        // the slot's mutex.
        std::lock_guard lock(s->rtpTransform->mutex);
        s->rtpTransform->transform = std::move(t);
        return true;
    }
    return false;
}

bool PeerConnection::setReceiverRtpTransform(const QString& receiverId,
                                             std::shared_ptr<RtpPacketTransform> t) {
    for (auto& r : receivers_) {
        if (r->id != receiverId)
            continue;
        std::lock_guard lock(r->rtpTransform->mutex);
        r->rtpTransform->transform = std::move(t);
        return true;
    }
    return false;
}

// Empties the slots that still hold exactly this object and leaves a slot that has since been
// given another transform. The pointer is compared by address and never dereferenced.
void PeerConnection::clearRtpTransform(const RtpPacketTransform* t) {
    auto clear = [t](RtpTransformSlot& slot) {
        std::lock_guard lock(slot.mutex);
        if (slot.transform.get() == t)
            slot.transform.reset();
    };
    for (auto& s : senders_)
        clear(*s->rtpTransform);
    for (auto& r : receivers_)
        clear(*r->rtpTransform);
}

void PeerConnection::adoptReceiverRtpSlot(quint64 generation, const QString& trackId,
                                          std::shared_ptr<RtpTransformSlot> slot) {
    // A slot made for an earlier generation of the connection is ignored, so it cannot replace the
    // slot of a current receiver.
    if (generation != generation_)
        return;
    for (auto& r : receivers_) {
        if (!r->track || r->track->id() != trackId)
            continue;
        // The slot the probe reads takes over whatever was set on the placeholder.
        std::shared_ptr<RtpPacketTransform> set;
        {
            // The two slot mutexes are taken one after the other and never together, so no lock
            // order has to be kept between them.
            std::lock_guard lock(r->rtpTransform->mutex);
            set = r->rtpTransform->transform;
        }
        if (set) {
            std::lock_guard lock(slot->mutex);
            slot->transform = std::move(set);
        }
        // From here on setReceiverRtpTransform and clearRtpTransform reach the slot the probe
        // reads. Without the exchange they would go on changing the placeholder.
        r->rtpTransform = std::move(slot);
        return;
    }
}

}  // namespace kelvo::native
