#pragma once

#include <QString>
#include <QVariantList>
#include <optional>

typedef struct _GstStructure GstStructure;

namespace kelvo::native {

// Turns webrtcbin's "get-stats" reply into the W3C report list App reads: standard type names,
// camelCase members, timestamps in microseconds, and the local/remote candidate types that
// webrtcbin 1.22 swaps put right. Safe to call on any thread (it only reads the reply).
QVariantList mapEngineStats(const GstStructure* reply);

// What the engine does not report but the bridge measures itself.
struct SynthesisedStats {
    double timestampUs = 0;
    std::optional<double> roundTripSeconds;  // from the keep-alive round trips
    QVariantList dataChannels;               // one "data-channel" report per channel
};
void addSynthesisedStats(QVariantList& reports, const SynthesisedStats& extra);

// "packets-received" -> "packetsReceived".
QString camelCaseStatName(const QString& name);

// The reports of one sender's or receiver's track ("trackIdentifier"), then every report they
// name through an "...Id" value (codec, transport, its selected candidate pair and candidates)
// and the remote reports that name them back; in the order given.
QVariantList selectTrackStats(const QVariantList& reports, const QString& trackId);

}  // namespace kelvo::native
