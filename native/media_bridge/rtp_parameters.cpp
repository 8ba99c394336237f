/*
 * Translates RTP sender parameters to and from App's maps and supplies the fixed codec
 * descriptions. parametersToMap writes the full state out, and updateParameters merges a possibly
 * partial map back into a copy of it. The merge checks types but not ranges; unsupportedValue does
 * that on the merged result, so it belongs before the parameters are put to use. raiseH264Level
 * stands apart and rewrites the format line of H264 entries in a codec list. The functions keep no
 * state of their own beyond constant lists of accepted words.
 */
#include "native/media_bridge/rtp_parameters.h"

#include <QStringList>

namespace kelvo::native::rtp {

namespace {

// Bool and text are deliberately absent, so neither true nor "500000" is accepted where a number
// is expected.
bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Names are matched with their case. Every name other than "OPUS" and "VP8" gets the H264 entry,
// whose name is then "H264" and not the one passed in. The format parameters are texts, even the
// numeric ones.
Codec senderCodec(const QString& name) {
    if (name == QLatin1String("OPUS"))
        return {name,
                111,
                48000,
                2,
                QVariantMap{{QStringLiteral("minptime"), QStringLiteral("10")},
                            {QStringLiteral("useinbandfec"), QStringLiteral("1")}},
                QStringLiteral("audio")};
    if (name == QLatin1String("VP8"))
        return {name, 96, 90000, 1, QVariantMap{}, QStringLiteral("video")};
    return {QStringLiteral("H264"),
            96,
            90000,
            1,
            QVariantMap{{QStringLiteral("packetization-mode"), QStringLiteral("1")},
                        {QStringLiteral("profile-level-id"), QStringLiteral("42e01f")},
                        {QStringLiteral("level-asymmetry-allowed"), QStringLiteral("1")}},
            QStringLiteral("video")};
}

// Each threshold is the inclusive upper end of its step, so 0.7 reads "low" and 3.0 reads "high".
// The values stringToBitratePriority produces (0.5, 1, 2 and 4) survive the round trip, while
// others move to their step's value: 3.0 comes back as 4.0.
QString bitratePriorityToString(double priority) {
    if (priority <= 0.5)
        return QStringLiteral("very-low");
    if (priority <= 1.0)
        return QStringLiteral("low");
    if (priority <= 2.0)
        return QStringLiteral("medium");
    return QStringLiteral("high");
}

double stringToBitratePriority(const QString& text) {
    if (text == QLatin1String("very-low"))
        return 0.5;
    if (text == QLatin1String("medium"))
        return 2.0;
    if (text == QLatin1String("high"))
        return 4.0;
    // Covers "low" as well as unknown or empty text.
    return 1.0;
}

QString networkPriorityText(const QString& text) {
    static const QStringList known = {QStringLiteral("very-low"), QStringLiteral("low"),
                                      QStringLiteral("medium"), QStringLiteral("high")};
    return known.contains(text) ? text : QStringLiteral("low");
}

// An empty result marks an unknown word and leaves the choice to the caller: parametersToMap
// writes "balanced" instead, while updateParameters keeps the current setting.
QString degradationPreferenceText(const QString& text) {
    static const QStringList known = {
        QStringLiteral("maintain-framerate"), QStringLiteral("maintain-resolution"),
        QStringLiteral("balanced"), QStringLiteral("maintain-framerate-and-resolution")};
    return known.contains(text) ? text : QString();
}

QVariantMap encodingToMap(const Encoding& e) {
    QVariantMap m{{QStringLiteral("active"), e.active},
                  {QStringLiteral("scaleResolutionDownBy"), e.scaleResolutionDownBy},
                  {QStringLiteral("priority"), bitratePriorityToString(e.bitratePriority)},
                  {QStringLiteral("networkPriority"), networkPriorityText(e.networkPriority)}};
    // Optional fields are written only when set, so a missing key means "not set" and cannot be
    // confused with zero.
    if (e.rid)
        m.insert(QStringLiteral("rid"), *e.rid);
    if (e.minBitrate)
        m.insert(QStringLiteral("minBitrate"), *e.minBitrate);
    if (e.maxBitrate)
        m.insert(QStringLiteral("maxBitrate"), *e.maxBitrate);
    if (e.maxFramerate)
        m.insert(QStringLiteral("maxFramerate"), *e.maxFramerate);
    if (e.numTemporalLayers)
        m.insert(QStringLiteral("numTemporalLayers"), *e.numTemporalLayers);
    if (e.scalabilityMode)
        m.insert(QStringLiteral("scalabilityMode"), *e.scalabilityMode);
    if (e.ssrc)
        m.insert(QStringLiteral("ssrc"), *e.ssrc);
    return m;
}

QVariantMap parametersToMap(const Parameters& p) {
    QVariantList encodings;
    for (const Encoding& e : p.encodings)
        encodings.append(encodingToMap(e));
    QVariantList codecs;
    for (const Codec& c : p.codecs)
        codecs.append(QVariantMap{{QStringLiteral("name"), c.name},
                                  {QStringLiteral("payloadType"), c.payloadType},
                                  {QStringLiteral("clockRate"), c.clockRate},
                                  {QStringLiteral("numChannels"), c.numChannels},
                                  {QStringLiteral("parameters"), c.parameters},
                                  {QStringLiteral("kind"), c.kind}});
    // Checked again on the way out, so the map carries one of the known words even if the stored
    // text is empty or unknown.
    const QString preference = degradationPreferenceText(p.degradationPreference);
    return {{QStringLiteral("transactionId"), p.transactionId},
            {QStringLiteral("rtcp"), QVariantMap{{QStringLiteral("cname"), p.cname},
                                                 {QStringLiteral("reducedSize"), true}}},
            {QStringLiteral("headerExtensions"), QVariantList{}},
            {QStringLiteral("encodings"), encodings},
            {QStringLiteral("codecs"), codecs},
            {QStringLiteral("degradationPreference"),
             preference.isEmpty() ? QStringLiteral("balanced") : preference}};
}

// `current` is a copy, so the caller's parameters stay as they are until it takes the result. Only
// "degradationPreference" and "encodings" are read from the map; changes to the transaction id,
// codecs or rtcp entries have no effect.
Parameters updateParameters(Parameters current, const QVariantMap& map) {
    const QString preference =
        degradationPreferenceText(map.value(QStringLiteral("degradationPreference")).toString());
    if (!preference.isEmpty())
        current.degradationPreference = preference;
    const QVariantList entries = map.value(QStringLiteral("encodings")).toList();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QVariantMap entry = entries[i].toMap();
        Encoding* target = nullptr;
        const QVariant rid = entry.value(QStringLiteral("rid"));
        // The rid decides before the position does. With current encodings "l" and "h", a map
        // listing only rid "h" changes the second encoding although the entry stands at index 0.
        if (rid.typeId() == QMetaType::QString && !rid.toString().isEmpty())
            for (Encoding& e : current.encodings)
                if (e.rid == rid.toString()) {
                    target = &e;
                    break;
                }
        // An entry without a rid, or with one that matches nothing, falls back to the encoding at
        // its own index.
        if (!target && i < static_cast<qsizetype>(current.encodings.size()))
            target = &current.encodings[static_cast<size_t>(i)];
        if (!target)
            continue;  // no engine encoding to change: the sender sends one stream
        // A missing key and a value of the wrong type both give nothing, so the field keeps its
        // value. It follows that a null in the map cannot unset a limit set earlier.
        auto number = [&](const char* key) -> std::optional<QVariant> {
            const QVariant v = entry.value(QLatin1String(key));
            return isNumber(v) ? std::optional<QVariant>(v) : std::nullopt;
        };
        const QVariant active = entry.value(QStringLiteral("active"));
        if (active.typeId() == QMetaType::Bool)
            target->active = active.toBool();
        if (auto v = number("maxBitrate"))
            target->maxBitrate = v->toLongLong();
        if (auto v = number("minBitrate"))
            target->minBitrate = v->toLongLong();
        if (auto v = number("maxFramerate"))
            target->maxFramerate = v->toDouble();
        if (auto v = number("numTemporalLayers"))
            target->numTemporalLayers = v->toLongLong();
        if (auto v = number("scaleResolutionDownBy"))
            target->scaleResolutionDownBy = v->toDouble();
        if (entry.value(QStringLiteral("scalabilityMode")).typeId() == QMetaType::QString)
            target->scalabilityMode = entry.value(QStringLiteral("scalabilityMode")).toString();
        // Presence alone decides for the two priorities, unlike the fields above. An unknown word
        // is therefore applied, as "low", instead of leaving the old value.
        if (entry.contains(QStringLiteral("priority")))
            target->bitratePriority =
                stringToBitratePriority(entry.value(QStringLiteral("priority")).toString());
        if (entry.contains(QStringLiteral("networkPriority")))
            target->networkPriority =
                networkPriorityText(entry.value(QStringLiteral("networkPriority")).toString());
    }
    return current;
}

// Returns the reason for the first value that cannot be used, or an empty string when there is
// none. The bit rate is checked for every kind, the scale and frame rate only for video.
QString unsupportedValue(const Parameters& p, const QString& kind) {
    for (const Encoding& e : p.encodings) {
        if (e.maxBitrate && *e.maxBitrate <= 0)
            return QStringLiteral("maxBitrate %1 is not a positive bit rate").arg(*e.maxBitrate);
        if (kind != QLatin1String("video"))
            continue;
        // Written as a negated `>=` so that NaN, which fails every comparison, is refused too. The
        // frame rate test below does the same.
        if (!(e.scaleResolutionDownBy >= 1.0))
            return QStringLiteral("scaleResolutionDownBy %1 would enlarge the picture")
                .arg(e.scaleResolutionDownBy);
        if (e.maxFramerate && !(*e.maxFramerate >= 1.0))
            return QStringLiteral("maxFramerate %1 is below one frame per second")
                .arg(*e.maxFramerate);
    }
    return {};
}

// Lifts the level in each H264 entry's profile-level-id to 0x33 (51, level 5.1) and keeps the
// profile: "packetization-mode=1;profile-level-id=42e01f" becomes
// "packetization-mode=1;profile-level-id=42e033". The list keeps its length and order.
QVariantList raiseH264Level(const QVariantList& codecs) {
    QVariantList out;
    for (const QVariant& entry : codecs) {
        QVariantMap c = entry.toMap();
        // MIME types are compared without regard to case. Other codecs are passed on as they came.
        if (c.value(QStringLiteral("mimeType"))
                .toString()
                .compare(QLatin1String("video/H264"), Qt::CaseInsensitive) != 0) {
            out.append(entry);
            continue;
        }
        QStringList params = c.value(QStringLiteral("sdpFmtpLine"))
                                 .toString()
                                 .split(QLatin1Char(';'), Qt::SkipEmptyParts);
        qsizetype at = -1;
        // These starting values apply when the line has no readable profile-level-id. Level 0
        // makes sure that such an entry is raised.
        QString profile = QStringLiteral("42e0");
        int level = 0;
        for (qsizetype i = 0; i < params.size(); ++i) {
            const QString p = params[i].trimmed();
            if (!p.startsWith(QLatin1String("profile-level-id=")))
                continue;
            at = i;
            // 17 is the length of "profile-level-id=". The six hex digits after it are four for
            // the profile and two for the level, so "42e01f" splits into "42e0" and 0x1f, which is
            // 31.
            const QString hex = p.mid(17);
            bool ok = false;
            const uint value = hex.toUInt(&ok, 16);
            // The length is checked as well because a short value such as "1f" is valid hex but
            // holds no profile. `at` is already set by then, so the malformed parameter is
            // overwritten and not joined by a second one.
            if (ok && hex.size() == 6) {
                profile = hex.left(4).toLower();
                level = static_cast<int>(value & 0xff);
            }
        }
        // An entry already at 51 or above stays untouched, so a level of 52 is not lowered. Level
        // 50 (0x32) is still raised.
        if (level > 50) {
            out.append(entry);
            continue;
        }
        const QString raised = QStringLiteral("profile-level-id=") + profile + QStringLiteral("33");
        // Replacing in place keeps the order of the other parameters. An empty format line ends up
        // as "profile-level-id=42e033" alone.
        if (at >= 0)
            params[at] = raised;
        else
            params.append(raised);
        c.insert(QStringLiteral("sdpFmtpLine"), params.join(QLatin1Char(';')));
        out.append(c);
    }
    return out;
}

}  // namespace kelvo::native::rtp
