#pragma once

#include <QString>
#include <optional>

namespace kelvo::native {

// What a remote description must not carry for webrtcbin 1.22, read from its text alone (no
// GStreamer): answers the reason it is refused, or nothing when the engine may have it.
//
// The refused class: a bundled audio or video section the peer sends on ("sendrecv" or
// "sendonly", the default being "sendrecv") that names no stream ("a=ssrc:"), in a bundle whose
// first section carries no RTP (a data channel's "m=application"). The engine takes the stream
// of such a section for the bundle's first section and, finding no transceiver there, falls over
// in its pad-added handler once the first packet arrives. A renegotiation that adds video to a
// connection that began with a data channel alone has exactly that layout; a first offer whose
// media comes before the data channel, or a section the peer only receives on, does not.
//
// Anything else, malformed text included, is the engine's own parser's to judge. The reading is
// linear in the text's length; of the text it keeps the bundle's mids and each section's own.
std::optional<QString> refuseRemoteDescription(const QString& type, const QString& sdp);

}  // namespace kelvo::native
