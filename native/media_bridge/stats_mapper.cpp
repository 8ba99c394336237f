/*
 * Turns a GStreamer WebRTC stats structure into plain Qt maps, completes the list with what the
 * bridge measured, and picks out the reports of one track. A callback walks the nested structures
 * and appends one report for each; the two later steps work on that list alone and follow links
 * between reports by comparing id strings under camelCase keys. No state is kept between calls.
 * Synthesised reports have to be added before a track is selected if they are to appear in the
 * selection, which sees just the list it is given.
 */
#include "native/media_bridge/stats_mapper.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QStringList>
#include <QVariantMap>

namespace kelvo::native {

namespace {

QString typeText(GstWebRTCStatsType t) {
    switch (t) {
        case GST_WEBRTC_STATS_CODEC:
            return QStringLiteral("codec");
        case GST_WEBRTC_STATS_INBOUND_RTP:
            return QStringLiteral("inbound-rtp");
        case GST_WEBRTC_STATS_OUTBOUND_RTP:
            return QStringLiteral("outbound-rtp");
        case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
            return QStringLiteral("remote-inbound-rtp");
        case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
            return QStringLiteral("remote-outbound-rtp");
        case GST_WEBRTC_STATS_CSRC:
            return QStringLiteral("csrc");
        case GST_WEBRTC_STATS_PEER_CONNECTION:
            return QStringLiteral("peer-connection");
        case GST_WEBRTC_STATS_DATA_CHANNEL:
            return QStringLiteral("data-channel");
        case GST_WEBRTC_STATS_STREAM:
            return QStringLiteral("stream");
        case GST_WEBRTC_STATS_TRANSPORT:
            return QStringLiteral("transport");
        case GST_WEBRTC_STATS_CANDIDATE_PAIR:
            return QStringLiteral("candidate-pair");
        case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
            return QStringLiteral("local-candidate");
        case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
            return QStringLiteral("remote-candidate");
        case GST_WEBRTC_STATS_CERTIFICATE:
            return QStringLiteral("certificate");
    }
    // Reached for a number the enum does not name, which a C enum can hold. With no default case
    // the compiler can still warn about an unhandled enumerator.
    return QStringLiteral("unknown");
}

// Widens the four integer types to qint64 and float to double, so readers meet one integer and one
// floating type. A type not handled here, such as a nested structure, gives an invalid QVariant,
// which collectReport leaves out.
QVariant plainValue(const GValue* v) {
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_INT)
        return QVariant::fromValue<qint64>(g_value_get_int(v));
    if (t == G_TYPE_UINT)
        return QVariant::fromValue<qint64>(g_value_get_uint(v));
    if (t == G_TYPE_INT64)
        return QVariant::fromValue<qint64>(g_value_get_int64(v));
    if (t == G_TYPE_UINT64)
        return QVariant::fromValue<qint64>(static_cast<qint64>(g_value_get_uint64(v)));
    if (t == G_TYPE_DOUBLE)
        return g_value_get_double(v);
    if (t == G_TYPE_FLOAT)
        return static_cast<double>(g_value_get_float(v));
    if (t == G_TYPE_BOOLEAN)
        return static_cast<bool>(g_value_get_boolean(v));
    if (t == G_TYPE_STRING)
        return QString::fromUtf8(g_value_get_string(v));
    if (G_TYPE_IS_ENUM(t)) {
        // The class must stay referenced while its values are looked up; the nick is copied into a
        // QString before the reference is dropped. A number without an enum entry gives an invalid
        // QVariant.
        GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(t));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        QVariant out = ev ? QVariant(QString::fromUtf8(ev->value_nick)) : QVariant();
        g_type_class_unref(klass);
        return out;
    }
    return {};
}

struct Collect {
    QVariantList reports;
};

// Runs once per field of the reply, with the field name as the report's id. It returns TRUE even
// for a field it skips, because FALSE would end the walk and lose the reports after it.
gboolean collectReport(GQuark field, const GValue* value, gpointer data) {
    auto* out = static_cast<Collect*>(data);
    if (!GST_VALUE_HOLDS_STRUCTURE(value))
        return TRUE;
    const GstStructure* s = gst_value_get_structure(value);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
        return TRUE;
    const QString id = QString::fromUtf8(g_quark_to_string(field));
    QString typeName = typeText(type);
    // webrtcbin 1.22 labels its own candidates "remote-candidate" and the peer's "local-candidate".
    if (id.startsWith(QLatin1String("ice-candidate-local")))
        typeName = QStringLiteral("local-candidate");
    else if (id.startsWith(QLatin1String("ice-candidate-remote")))
        typeName = QStringLiteral("remote-candidate");
    // Stays 0 when the field is missing or not a double. Milliseconds come in and microseconds go
    // out: 1500.5 becomes 1500500.
    double timestampMs = 0;
    gst_structure_get_double(s, "timestamp", &timestampMs);
    QVariantMap values;
    const int n = gst_structure_n_fields(s);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(s, static_cast<guint>(i));
        const QString key = QString::fromUtf8(name);
        if (key == QLatin1String("type") || key == QLatin1String("timestamp") ||
            key == QLatin1String("id"))
            continue;
        const QVariant v = plainValue(gst_structure_get_value(s, name));
        if (v.isValid())
            values.insert(camelCaseStatName(key), v);
    }
    out->reports.append(QVariantMap{{QStringLiteral("id"), id},
                                    {QStringLiteral("type"), typeName},
                                    {QStringLiteral("timestamp"), timestampMs * 1000.0},
                                    {QStringLiteral("values"), values}});
    return TRUE;
}

}  // namespace

// Drops each '-' or '_' and raises the next other character, so "round-trip-time" becomes
// "roundTripTime", the key addSynthesisedStats looks up. A run of separators counts as one, and a
// trailing one just disappears.
QString camelCaseStatName(const QString& name) {
    QString out;
    out.reserve(name.size());
    bool upper = false;
    for (QChar c : name) {
        if (c == QLatin1Char('-') || c == QLatin1Char('_')) {
            upper = true;
            continue;
        }
        out.append(upper ? c.toUpper() : c);
        upper = false;
    }
    return out;
}

QVariantList mapEngineStats(const GstStructure* reply) {
    Collect c;
    if (reply)
        gst_structure_foreach(reply, collectReport, &c);
    return c.reports;
}

void addSynthesisedStats(QVariantList& reports, const SynthesisedStats& extra) {
    QString selectedPair;
    int transportIndex = -1;
    double remoteRtt = -1;
    for (int i = 0; i < reports.size(); ++i) {
        const QVariantMap r = reports[i].toMap();
        const QString type = r.value(QStringLiteral("type")).toString();
        const QVariantMap v = r.value(QStringLiteral("values")).toMap();
        // The first transport that names a pair is kept; one that names none gives way to a later
        // transport. The index only tells whether a transport was seen.
        if (type == QLatin1String("transport") && selectedPair.isEmpty()) {
            selectedPair = v.value(QStringLiteral("selectedCandidatePairId")).toString();
            transportIndex = i;
        }
        // With several such reports the last in the list wins, and it counts only when the bridge
        // has no round trip of its own.
        if (type == QLatin1String("remote-inbound-rtp") &&
            v.contains(QStringLiteral("roundTripTime")))
            remoteRtt = v.value(QStringLiteral("roundTripTime")).toDouble();
    }
    // Seconds; negative while nothing measured one.
    const double rtt = extra.roundTripSeconds ? *extra.roundTripSeconds : remoteRtt;

    // A data-only session gets no transport or pair from webrtcbin; the bridge names its own.
    if (transportIndex < 0) {
        // The transport made here and the pair appended further down share this id, so the
        // transport's value leads to that pair.
        selectedPair = QStringLiteral("candidate-pair-selected");
        reports.append(
            QVariantMap{{QStringLiteral("id"), QStringLiteral("transport-0")},
                        {QStringLiteral("type"), QStringLiteral("transport")},
                        {QStringLiteral("timestamp"), extra.timestampUs},
                        {QStringLiteral("values"),
                         QVariantMap{{QStringLiteral("selectedCandidatePairId"), selectedPair}}}});
    }
    bool pairFound = false;
    for (QVariant& entry : reports) {
        QVariantMap r = entry.toMap();
        if (r.value(QStringLiteral("type")).toString() != QLatin1String("candidate-pair"))
            continue;
        if (r.value(QStringLiteral("id")).toString() != selectedPair)
            continue;
        // toMap returns copies, so the changed values go back into the report and the report back
        // into the list; otherwise the edits would be lost.
        QVariantMap v = r.value(QStringLiteral("values")).toMap();
        v.insert(QStringLiteral("state"), QStringLiteral("succeeded"));
        v.insert(QStringLiteral("nominated"), true);
        if (rtt >= 0)
            v.insert(QStringLiteral("currentRoundTripTime"), rtt);
        r.insert(QStringLiteral("values"), v);
        entry = r;
        pairFound = true;
    }
    // A transport that names no pair leaves selectedPair empty, and then no pair is marked or made
    // up. The round-trip key is left out when nothing was measured, so readers don't see the -1.
    if (!pairFound && !selectedPair.isEmpty()) {
        QVariantMap v{{QStringLiteral("state"), QStringLiteral("succeeded")},
                      {QStringLiteral("nominated"), true}};
        if (rtt >= 0)
            v.insert(QStringLiteral("currentRoundTripTime"), rtt);
        reports.append(QVariantMap{{QStringLiteral("id"), selectedPair},
                                   {QStringLiteral("type"), QStringLiteral("candidate-pair")},
                                   {QStringLiteral("timestamp"), extra.timestampUs},
                                   {QStringLiteral("values"), v}});
    }
    for (const QVariant& dc : extra.dataChannels)
        reports.append(dc);
}

QVariantList selectTrackStats(const QVariantList& reports, const QString& trackId) {
    // The track's RTP reports, then every report they name through an "...Id" value (codec,
    // transport, remote side, and from the transport its selected candidate pair), and the
    // remote reports that name them back.
    QStringList wanted;
    for (const QVariant& r : reports) {
        const QVariantMap report = r.toMap();
        if (report.value(QStringLiteral("values"))
                .toMap()
                .value(QStringLiteral("trackIdentifier")) == trackId)
            wanted.append(report.value(QStringLiteral("id")).toString());
    }
    // The list grows while it is walked, hence the index and the size read on each turn. An id
    // already in it is not added again, so reports that name each other cannot keep the loop
    // going. An RTP report with transportId "t1" adds "t1", whose selectedCandidatePairId "p1"
    // adds "p1", whose candidate ids follow on a later turn.
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        for (const QVariant& r : reports) {
            const QVariantMap report = r.toMap();
            const QString id = report.value(QStringLiteral("id")).toString();
            const QVariantMap values = report.value(QStringLiteral("values")).toMap();
            if (id == wanted[i]) {
                for (auto it = values.begin(); it != values.end(); ++it)
                    if (it.key().endsWith(QLatin1String("Id")) &&
                        it.key() != QLatin1String("trackIdentifier") &&
                        it.value().typeId() == QMetaType::QString &&
                        !wanted.contains(it.value().toString()))
                        wanted.append(it.value().toString());
            } else if (!wanted.contains(id) &&
                       (values.value(QStringLiteral("localId")) == wanted[i] ||
                        values.value(QStringLiteral("remoteId")) == wanted[i])) {
                wanted.append(id);
            }
        }
    }
    // Walks the input again so the result keeps its order, not the order of discovery; an id that
    // matches no report adds nothing.
    QVariantList out;
    for (const QVariant& r : reports)
        if (wanted.contains(r.toMap().value(QStringLiteral("id")).toString()))
            out.append(r);
    return out;
}

}  // namespace kelvo::native
