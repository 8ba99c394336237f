/*
 * Converts App's loosely typed maps into typed settings and ICE URLs. toEngineConfiguration starts
 * from the struct's defaults and overwrites a field only where the map holds a usable value, so a
 * bad entry costs just itself; server entries go through toIceServer. stunUrl and turnUrls later
 * rewrite the stored URLs with toEngineIceUrl, so an unusable URL is dropped there and not while
 * parsing. Constraints take a separate path: parseMediaConstraints flattens them into text pairs,
 * which wantsIceRestart then searches.
 */
#include "native/media_bridge/peer/rtc_configuration.h"
#include "native/media_bridge/variant_kinds.h"

#include <QUrl>

namespace kelvo::native {

namespace {

void note(QStringList* log, const QString& line) {
    if (log)
        log->append(line);
}

// Tests the stored type, not whether a conversion would work, so a number is not taken for text.
bool isText(const QVariant& v) {
    return v.typeId() == QMetaType::QString;
}

// `target` comes in holding the default and changes only on an exact, case-sensitive match. For
// iceTransportPolicy, "relay" is stored while "Relay" leaves "all" in place.
void applyChoice(const QVariantMap& m, const char* key, std::initializer_list<const char*> allowed,
                 QString& target) {
    const QVariant v = m.value(QLatin1String(key));
    if (!isText(v))
        return;
    const QString s = v.toString();
    for (const char* a : allowed) {
        if (s == QLatin1String(a)) {
            target = s;
            return;
        }
    }
}

void applyInt(const QVariantMap& m, const char* key, int& target) {
    const QVariant v = m.value(QLatin1String(key));
    if (isNumber(v))
        target = static_cast<int>(v.toLongLong());
}

void applyBool(const QVariantMap& m, const char* key, bool& target) {
    const QVariant v = m.value(QLatin1String(key));
    // Compared as a double, so a fraction such as 0.5 counts as true instead of being cut to 0
    // first.
    if (isNumber(v))
        target = v.toDouble() != 0.0;
}

// Characters such as ":" and "@" separate the parts of a URL, so they must not appear raw in a
// name or credential: "a:b@c" becomes "a%3Ab%40c". The encoded form is pure ASCII, so reading it
// as Latin-1 loses nothing.
QString encodeUserinfo(const QString& s) {
    return QString::fromLatin1(QUrl::toPercentEncoding(s));
}

}  // namespace

// Goes through servers and URLs in list order and returns the first that converts. A "stun:" with
// nothing after it is passed over and the search goes on; the result is empty when none is left.
QString EngineConfiguration::stunUrl() const {
    for (const IceServer& server : iceServers) {
        for (const QString& url : server.urls) {
            if (!url.startsWith(QLatin1String("stun:")))
                continue;
            if (auto engine = toEngineIceUrl(url, {}, {}))
                return *engine;
        }
    }
    return {};
}

QStringList EngineConfiguration::turnUrls() const {
    QStringList out;
    for (const IceServer& server : iceServers) {
        for (const QString& url : server.urls) {
            // Both prefixes are needed, because "turns:" does not begin with "turn:".
            if (!url.startsWith(QLatin1String("turn:")) && !url.startsWith(QLatin1String("turns:")))
                continue;
            if (auto engine = toEngineIceUrl(url, server.username, server.credential))
                out.append(*engine);
        }
    }
    return out;
}

std::optional<QString> toEngineIceUrl(const QString& url, const std::optional<QString>& username,
                                      const std::optional<QString>& credential) {
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    // Covers both a missing colon (-1) and an empty scheme (0).
    if (colon <= 0)
        return std::nullopt;
    const QString scheme = url.left(colon);
    QString rest = url.mid(colon + 1);
    // A URL already written with "//" is accepted too, and the slashes are not doubled in the
    // result.
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    if (rest.isEmpty())
        return std::nullopt;
    QString query;
    // The query comes off before the port test, so a default port lands right after the host and a
    // colon inside the query is not taken for a port.
    if (const qsizetype q = rest.indexOf(QLatin1Char('?')); q >= 0) {
        query = rest.mid(q);
        rest = rest.left(q);
    }
    // The engine needs a port; the standard ones stand in when the URL has none.
    const bool hasPort = rest.startsWith(QLatin1Char('[')) ? rest.contains(QLatin1String("]:"))
                                                           : rest.contains(QLatin1Char(':'));
    if (scheme == QLatin1String("stun")) {
        if (!hasPort)
            rest += QLatin1String(":3478");
        return QStringLiteral("stun://") + rest;
    }
    if (scheme != QLatin1String("turn") && scheme != QLatin1String("turns"))
        return std::nullopt;
    if (!hasPort)
        rest += scheme == QLatin1String("turns") ? QLatin1String(":5349") : QLatin1String(":3478");
    QString userinfo;
    // One half is enough to write the userinfo, the other then being empty: user "u" alone gives
    // "u:@". With neither, the URL carries no "@" at all.
    if (username || credential) {
        userinfo = encodeUserinfo(username.value_or(QString())) + QLatin1Char(':') +
                   encodeUserinfo(credential.value_or(QString())) + QLatin1Char('@');
    }
    return scheme + QLatin1String("://") + userinfo + rest + query;
}

// Nothing is returned for an entry that is null or no map, and the caller skips it. The URLs
// themselves are not checked here.
std::optional<IceServer> toIceServer(const QVariant& entry, QStringList* log) {
    if (!entry.isValid() || entry.isNull()) {
        note(log, QStringLiteral("a valid iceServer value"));
        return std::nullopt;
    }
    if (entry.typeId() != QMetaType::QVariantMap) {
        note(log, QStringLiteral("must be an object"));
        return std::nullopt;
    }
    const QVariantMap m = entry.toMap();
    IceServer server;
    // A text "url" takes precedence, and "urls" is then not read. Otherwise "urls" may be a single
    // text or a list.
    if (isText(m.value(QStringLiteral("url")))) {
        server.urls = {m.value(QStringLiteral("url")).toString()};
    } else {
        const QVariant urls = m.value(QStringLiteral("urls"));
        if (isText(urls)) {
            server.urls = {urls.toString()};
        } else {
            for (const QVariant& u : urls.toList())
                server.urls.append(u.toString());
        }
    }
    const bool hasUser = m.contains(QStringLiteral("username"));
    const bool hasCredential = m.contains(QStringLiteral("credential"));
    if (hasUser || hasCredential) {
        const QVariant u = m.value(QStringLiteral("username"));
        const QVariant c = m.value(QStringLiteral("credential"));
        // A key that is present but null leaves the field unset. Storing an empty string instead
        // would make toEngineIceUrl write a ":@" userinfo.
        if (u.isValid() && !u.isNull())
            server.username = u.toString();
        if (c.isValid() && !c.isNull())
            server.credential = c.toString();
    }
    return server;
}

EngineConfiguration toEngineConfiguration(const QVariant& configuration, bool sctpSnapByDefault,
                                          QStringList* log) {
    EngineConfiguration c;
    // Set before the early returns so that they carry the caller's default too. An
    // "enableSctpSnap" entry in the map can still override it further down.
    c.enableSctpSnap = sctpSnapByDefault;
    if (!configuration.isValid() || configuration.isNull())
        return c;
    if (configuration.typeId() != QMetaType::QVariantMap) {
        note(log, QStringLiteral("must be an object"));
        return c;
    }
    const QVariantMap m = configuration.toMap();
    const QVariant servers = m.value(QStringLiteral("iceServers"));
    // Anything but a list leaves the server list as it was. Within a list, entries toIceServer
    // refuses are skipped and the others keep their order.
    if (servers.typeId() == QMetaType::QVariantList) {
        c.iceServers.clear();
        for (const QVariant& entry : servers.toList()) {
            if (auto s = toIceServer(entry, log))
                c.iceServers.append(*s);
        }
    }
    applyChoice(m, "iceTransportPolicy", {"all", "relay", "nohost", "none"}, c.iceTransportPolicy);
    applyChoice(m, "bundlePolicy", {"balanced", "max-compat", "max-bundle"}, c.bundlePolicy);
    applyChoice(m, "rtcpMuxPolicy", {"negotiate", "require"}, c.rtcpMuxPolicy);
    applyChoice(m, "sdpSemantics", {"plan-b", "unified-plan"}, c.sdpSemantics);
    applyChoice(m, "tcpCandidatePolicy", {"enabled", "disabled"}, c.tcpCandidatePolicy);
    applyChoice(m, "candidateNetworkPolicy", {"all", "low_cost"}, c.candidateNetworkPolicy);
    applyChoice(m, "keyType", {"RSA", "ECDSA"}, c.keyType);
    applyChoice(m, "continualGatheringPolicy", {"gather_once", "gather_continually"},
                c.continualGatheringPolicy);
    applyInt(m, "audioJitterBufferMaxPackets", c.audioJitterBufferMaxPackets);
    applyBool(m, "audioJitterBufferFastAccelerate", c.audioJitterBufferFastAccelerate);
    applyInt(m, "iceConnectionReceivingTimeout", c.iceConnectionReceivingTimeout);
    applyInt(m, "iceBackupCandidatePairPingInterval", c.iceBackupCandidatePairPingInterval);
    applyInt(m, "maxIPv6Networks", c.maxIPv6Networks);
    applyBool(m, "enableDscp", c.enableDscp);
    applyBool(m, "enableSctpSnap", c.enableSctpSnap);
    applyBool(m, "pruneTurnPorts", c.pruneTurnPorts);
    applyBool(m, "presumeWritableWhenFullyRelayed", c.presumeWritableWhenFullyRelayed);
    const QVariant crypto = m.value(QStringLiteral("cryptoOptions"));
    if (crypto.typeId() == QMetaType::QVariantMap) {
        const QVariantMap cm = crypto.toMap();
        // Starts from the Crypto defaults, so keys left out of the map keep them: a map with only
        // "enableGcmCryptoSuites" still leaves enableAes128Sha1_80CryptoCipher true.
        EngineConfiguration::Crypto k;
        applyBool(cm, "enableGcmCryptoSuites", k.enableGcmCryptoSuites);
        applyBool(cm, "preferGcmCryptoSuites", k.preferGcmCryptoSuites);
        applyBool(cm, "enableAes128Sha1_32CryptoCipher", k.enableAes128Sha1_32CryptoCipher);
        applyBool(cm, "enableAes128Sha1_80CryptoCipher", k.enableAes128Sha1_80CryptoCipher);
        applyBool(cm, "enableEncryptedRtpHeaderExtensions", k.enableEncryptedRtpHeaderExtensions);
        applyBool(cm, "requireFrameEncryption", k.requireFrameEncryption);
        c.crypto = k;
    }
    return c;
}

// Numbers collapse to the two texts "true" and "false", so 1 and 2.5 both read "true". This is the
// form wantsIceRestart compares with.
QString constraintText(const QVariant& value) {
    if (isNumber(value))
        return value.toDouble() != 0.0 ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

// The mandatory pairs are searched first, so a mandatory value hides an optional one with the same
// key.
std::optional<QString> MediaConstraints::value(const QString& key) const {
    for (const auto& [k, v] : mandatory)
        if (k == key)
            return v;
    for (const auto& [k, v] : optional)
        if (k == key)
            return v;
    return std::nullopt;
}

// Constraints that are no map give two empty lists. Keys within one map come out in QVariantMap's
// sorted order, while the optional maps are taken in list order.
MediaConstraints parseMediaConstraints(const QVariant& constraints) {
    MediaConstraints out;
    const QVariantMap m = constraints.toMap();
    const QVariant mandatory = m.value(QStringLiteral("mandatory"));
    if (mandatory.typeId() == QMetaType::QVariantMap) {
        const QVariantMap mm = mandatory.toMap();
        for (auto it = mm.cbegin(); it != mm.cend(); ++it)
            out.mandatory.append({it.key(), constraintText(it.value())});
    }
    const QVariant optional = m.value(QStringLiteral("optional"));
    if (optional.typeId() == QMetaType::QVariantList) {
        for (const QVariant& entry : optional.toList()) {
            if (entry.typeId() != QMetaType::QVariantMap)
                continue;
            const QVariantMap om = entry.toMap();
            for (auto it = om.cbegin(); it != om.cend(); ++it) {
                const QString text = constraintText(it.value());
                bool replaced = false;
                // A repeated optional key keeps its first position but takes the last value:
                // [{"a": 1}, {"b": 1}, {"a": 0}] gives a "false", then b "true".
                for (auto& pair : out.optional) {
                    if (pair.first == it.key()) {
                        pair.second = text;
                        replaced = true;
                    }
                }
                if (!replaced)
                    out.optional.append({it.key(), text});
            }
        }
    }
    return out;
}

// Two spellings are accepted: "iceRestart" at the top level and "IceRestart" among the
// constraints. The second is also found in the optional list, unless a mandatory entry with that
// key says otherwise.
bool wantsIceRestart(const QVariant& constraints) {
    const QVariantMap m = constraints.toMap();
    const QVariant top = m.value(QStringLiteral("iceRestart"));
    if (isNumber(top) && top.toDouble() != 0.0)
        return true;
    const MediaConstraints parsed = parseMediaConstraints(constraints);
    const auto v = parsed.value(QStringLiteral("IceRestart"));
    return v && *v == QLatin1String("true");
}

}  // namespace kelvo::native
