#pragma once

#include <QString>

typedef struct _GstElement GstElement;

namespace kelvo::native {

// Initialises GStreamer once per process. Safe to call from the main thread any number of times.
void ensureGstreamer();

// Starts making the process-wide DTLS certificate on a worker thread. The first one costs up to
// about a second; every later peer connection shares it, so its fingerprint stays the same for
// the life of the process (a rebuilt transport keeps the fingerprint a session pinned).
void prewarmDtlsCertificate();

// Makes a pipeline from its description; nullptr with the parser's message in `error` when the
// description does not parse or names elements that are not installed.
GstElement* parsePipeline(const QString& description, QString* error);

// Sets `pipeline` playing. When that fails the pipeline is stopped and released, and `error`
// gets the first error its bus holds (empty when it holds none).
bool startPipeline(GstElement* pipeline, QString* error);

// Keeps a webrtcbin's ICE agent from asking routers for port mappings: the agent's UPnP search
// multicasts discovery packets on every local network, which a WebRTC peer has no business doing
// (candidates come from the host's addresses, STUN and TURN).
void switchOffUpnp(GstElement* webrtcbin);

// True when the elements the bridge needs (webrtcbin, nice, dtls, sctp) are installed.
bool webrtcElementsAvailable(QString* missing = nullptr);

}  // namespace kelvo::native
