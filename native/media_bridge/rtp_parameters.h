#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <vector>

// The RTP parameter maps of senders, built from what each sender holds (no engine calls), and
// the application of App's parameter maps to that state. Pure, so it is tested on its own.
namespace kelvo::native::rtp {

struct Encoding {
    bool active = true;
    std::optional<QString> rid;
    std::optional<qint64> minBitrate;
    std::optional<qint64> maxBitrate;
    std::optional<double> maxFramerate;
    std::optional<qint64> numTemporalLayers;
    double scaleResolutionDownBy = 1.0;
    std::optional<QString> scalabilityMode;
    std::optional<qint64> ssrc;
    double bitratePriority = 1.0;
    QString networkPriority = QStringLiteral("low");
};

struct Codec {
    QString name;
    int payloadType = 0;
    int clockRate = 0;
    int numChannels = 1;
    QVariantMap parameters;
    QString kind;
};

struct Parameters {
    QString transactionId;
    QString cname;
    std::vector<Encoding> encodings{Encoding{}};
    std::vector<Codec> codecs;
    QString degradationPreference = QStringLiteral("balanced");
};

// The codec a sender of this bridge encodes with: "H264" or "VP8" for video, "OPUS" for audio.
Codec senderCodec(const QString& name);

QString bitratePriorityToString(double priority);
double stringToBitratePriority(const QString& text);
// Network priorities outside the four texts count as "low".
QString networkPriorityText(const QString& text);
// One of the four preference texts, or empty for any other text.
QString degradationPreferenceText(const QString& text);

QVariantMap encodingToMap(const Encoding& e);
QVariantMap parametersToMap(const Parameters& p);

// App's parameter map applied to `current`: "degradationPreference" when it names one of the four
// preferences; each entry of "encodings" changes the encoding with its rid, else the one at its
// position, else it is skipped; every other key ("transactionId", "rtcp", "headerExtensions",
// "codecs") stays as the sender has it.
Parameters updateParameters(Parameters current, const QVariantMap& map);

// What the engine cannot honour in `p` for a sender of `kind`; empty when all of it can be.
QString unsupportedValue(const Parameters& p, const QString& kind);

// The H.264 level rule of the codec capabilities: an H.264 entry whose "profile-level-id" is at
// level 5.0 or below (or missing or unreadable, read as constrained baseline at level 0) is
// raised to level 5.1 with its profile kept; everything else is copied, in order. Entries are
// capability maps ("mimeType", "sdpFmtpLine").
QVariantList raiseH264Level(const QVariantList& codecs);

}  // namespace kelvo::native::rtp
