#pragma once

#include <QString>

namespace kelvo::native {

// Initialises GStreamer once per process. Safe to call from the main thread any number of times.
void ensureGstreamer();

// Starts making the process-wide DTLS certificate on a worker thread. The first one costs up to
// about a second; every later peer connection shares it, so its fingerprint stays the same for
// the life of the process (a rebuilt transport keeps the fingerprint a session pinned).
void prewarmDtlsCertificate();

// True when the elements the bridge needs (webrtcbin, nice, dtls, sctp) are installed.
bool webrtcElementsAvailable(QString* missing = nullptr);

}  // namespace kelvo::native
