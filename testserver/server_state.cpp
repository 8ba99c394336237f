/*
 * Creates and looks up the accounts, sign-in sessions, challenges, devices and audit events in
 * ServerState's in-memory tables, and supplies the password, one-time code and base32 helpers.
 * createAccount() stores an account together with a workspace it owns; issueToken() ties a bearer
 * token to an account id, which accountForToken() follows back. Lookups return pointers into the
 * QHash tables, or null when nothing matches, so use them before the next insertion into the same
 * table.
 */
#include "testserver/server_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QDateTime>
#include <cstring>
#include <stdexcept>

#include "toolkit/secure_random.h"

namespace kelvo::testserver {
namespace {

// Applies to new hashes only: each PasswordHash carries its own count, so older ones still check
// after a change here.
constexpr int kPbkdf2Iterations = 60'000;
constexpr int kDigestBytes = 32;

QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations) {
    const QByteArray utf8 = password.toUtf8();
    QByteArray out(kDigestBytes, Qt::Uninitialized);
    // OpenSSL returns 1 on success. Throwing on anything else keeps the uninitialised buffer from
    // being used as a digest.
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), kDigestBytes,
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

// A character's position is its 5-bit value, for encoding and decoding alike, so the order must
// not change.
const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

PasswordHash hashPassword(const QString& password) {
    PasswordHash h;
    h.salt = secureRandomBytes(16);
    h.iterations = kPbkdf2Iterations;
    h.digest = pbkdf2(password, h.salt, h.iterations);
    return h;
}

bool checkPassword(const PasswordHash& hash, const QString& password) {
    // An account without a stored digest matches no password.
    if (hash.digest.isEmpty())
        return false;
    const QByteArray d = pbkdf2(password, hash.salt, hash.iterations);
    // The sizes must agree first, because CRYPTO_memcmp reads that many bytes from both sides.
    return d.size() == hash.digest.size() &&
           CRYPTO_memcmp(d.constData(), hash.digest.constData(), size_t(d.size())) == 0;
}

QString totpCode(const QByteArray& key, qint64 unixSeconds) {
    // Times within one 30-second step share a counter: 30 to 59 give 1, and 60 gives 2.
    const quint64 counter = quint64(unixSeconds / 30);
    unsigned char msg[8];
    // The counter is hashed as eight bytes, highest first, whatever the machine's byte order.
    for (int i = 7; i >= 0; --i)
        msg[7 - i] = static_cast<unsigned char>(counter >> (i * 8));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), key.constData(), int(key.size()), msg, sizeof msg, mac, &macLen);
    // The low four bits pick a start from 0 to 15, so the four bytes read end at index 18 at most,
    // within SHA-1's 20.
    const int offset = mac[macLen - 1] & 0x0F;
    const quint32 binary = (quint32(mac[offset] & 0x7F) << 24) | (quint32(mac[offset + 1]) << 16) |
                           (quint32(mac[offset + 2]) << 8) | quint32(mac[offset + 3]);
    // Zero padding keeps six digits: 1234 becomes "001234".
    return QStringLiteral("%1").arg(binary % 1'000'000, 6, 10, QLatin1Char('0'));
}

bool checkTotp(const QByteArray& key, const QString& code, qint64 unixSeconds) {
    if (key.isEmpty() || code.size() != 6)
        return false;
    // One step either side covers clocks that drift a little.
    for (int step = -1; step <= 1; ++step)
        if (totpCode(key, unixSeconds + step * 30) == code)
            return true;
    return false;
}

// Collects bits and emits a character for each five. The byte 0x66 (01100110) gives 01100 = 12,
// "M"; the remaining 110 is filled with zeros to 11000 = 24, "Y". No "=" padding is added. Old
// bits stay in the buffer, but the mask drops them.
QString base32Encode(const QByteArray& bytes) {
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        buffer = (buffer << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(kBase32[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out += QLatin1Char(kBase32[(buffer << (5 - bits)) & 31]);
    return out;
}

// Reverses base32Encode() in either letter case: "MY" gives 12 and 24, ten bits whose upper eight
// are 0x66, and the two left over are dropped. Reading stops at the first "=", and empty text
// gives an empty array, not nullopt.
std::optional<QByteArray> base32Decode(const QString& text) {
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (QChar ch : text) {
        if (ch == QLatin1Char('='))
            break;
        const char* p = std::strchr(kBase32, ch.toUpper().toLatin1());
        // A match from strchr is not enough: toLatin1() gives 0 for characters outside Latin-1,
        // and strchr then finds the string's terminator. The range check also refuses non-ASCII
        // letters whose upper case is ASCII, such as the dotless i.
        if (!p || ch.unicode() > 127 || ch.isNull())
            return std::nullopt;
        buffer = (buffer << 5) | quint32(p - kBase32);
        bits += 5;
        if (bits >= 8) {
            out += char((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

Account* ServerState::accountByEmail(const QString& email) {
    // createAccount() stores addresses trimmed and in lower case, so only the argument needs it
    // here.
    const QString wanted = email.trimmed().toLower();
    for (auto it = accounts.begin(); it != accounts.end(); ++it)
        if (it->email == wanted)
            return &it.value();
    return nullptr;
}

Account* ServerState::accountForToken(const QString& token, bool allowEnrollment) {
    if (token.isEmpty())
        return nullptr;
    const auto it = sessions.constFind(token);
    if (it == sessions.cend())
        return nullptr;
    // An enrolment token counts as unknown unless the caller asks for it, so ordinary routes need
    // no check of their own.
    if (it->enrollmentOnly && !allowEnrollment)
        return nullptr;
    const auto acc = accounts.find(it->accountId);
    return acc == accounts.end() ? nullptr : &acc.value();
}

// All prefixes share one counter. On a fresh state the first createAccount() yields u1, w2 and
// ev3.
QString ServerState::newId(const QString& prefix) {
    return prefix + QString::number(nextId++);
}

Account& ServerState::createAccount(const QString& email, const QString& password,
                                    const QString& name) {
    Account a;
    a.id = newId(QStringLiteral("u"));
    a.email = email.trimmed().toLower();
    a.name = name;
    a.password = hashPassword(password);
    WorkspaceRecord w;
    w.id = newId(QStringLiteral("w"));
    w.name = name.isEmpty() ? QStringLiteral("Your workspace") : name + QStringLiteral("’s team");
    w.inviteCode = toHexLower(secureRandomBytes(4)).toUpper();
    workspaces.insert(w.id, w);
    // The first membership is the home workspace, so this one must go in before others.
    a.memberships.push_back({w.id, QStringLiteral("owner"), std::nullopt});
    audit(w.id, QStringLiteral("account.created"), a);
    // The table keeps a copy, so later changes must go through the returned reference.
    return accounts.insert(a.id, a).value();
}

QString ServerState::issueToken(const QString& accountId, bool enrollmentOnly) {
    // The prefix is only a label; accountForToken() goes by the enrollmentOnly flag in the
    // session.
    const QString token = (enrollmentOnly ? QStringLiteral("et-") : QStringLiteral("bt-")) +
                          toHexLower(secureRandomBytes(24));
    sessions.insert(token,
                    Session{accountId, false, enrollmentOnly, QDateTime::currentMSecsSinceEpoch()});
    return token;
}

Challenge& ServerState::newChallenge(const QString& purpose, const QString& accountId,
                                     const QString& email) {
    Challenge c;
    c.id = QStringLiteral("ch-") + toHexLower(secureRandomBytes(8));
    c.secret = toBase64UrlNoPad(secureRandomBytes(24));
    c.purpose = purpose;
    c.accountId = accountId;
    c.email = email;
    return challenges.insert(c.id, c).value();
}

// A missing field, an unknown id and a wrong secret all give null. The challenge is neither
// removed nor its attempts counted here; that is left to the caller.
Challenge* ServerState::findChallenge(const Json& body) {
    const auto id = getString(body, "challengeId");
    const auto secret = getString(body, "challengeSecret");
    if (!id || !secret)
        return nullptr;
    const auto it = challenges.find(*id);
    if (it == challenges.end())
        return nullptr;
    const QByteArray a = it->secret.toUtf8();
    const QByteArray b = secret->toUtf8();
    if (a.size() != b.size() || CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) != 0)
        return nullptr;
    return &it.value();
}

QString ServerState::mailCode(const QString& email) {
    const QString code =
        QStringLiteral("%1").arg(secureRandomUInt32() % 1'000'000, 6, 10, QLatin1Char('0'));
    // A new code replaces the last one for the address. No Challenge is updated here.
    lastCodes.insert(email.trimmed().toLower(), code);
    return code;
}

QString ServerState::roleIn(const Account& account, const QString& workspaceId) const {
    for (const Membership& m : account.memberships)
        if (m.workspaceId == workspaceId)
            return m.role;
    return {};
}

QStringList ServerState::permissionsIn(const Account& account, const QString& workspaceId) const {
    for (const Membership& m : account.memberships) {
        if (m.workspaceId != workspaceId)
            continue;
        // A list set by a test wins even when empty, which strips an owner of all permissions.
        if (m.permissions)
            return *m.permissions;
        if (m.role == QLatin1String("owner") || m.role == QLatin1String("admin"))
            return {QStringLiteral("team.read"), QStringLiteral("team.manage"),
                    QStringLiteral("audit.read"), QStringLiteral("devices.manage"),
                    QStringLiteral("sessions.start")};
        if (m.role == QLatin1String("technician"))
            return {QStringLiteral("sessions.start")};
    }
    // Viewers, unknown roles and non-members end up here without permissions.
    return {};
}

Json ServerState::userJson(const Account& account, const QString& workspaceId) const {
    return Json{{"id", toStd(account.id)},
                {"org", toStd(workspaceId)},
                {"name", toStd(account.name)},
                {"email", toStd(account.email)},
                {"role", toStd(roleIn(account, workspaceId))},
                {"onboarding_complete", account.onboardingComplete}};
}

Device* ServerState::deviceFor(const QString& accountId, const QByteArray& enrollmentDigest) {
    for (auto it = devices.begin(); it != devices.end(); ++it)
        if (it->owner == accountId && it->enrollmentDigest == enrollmentDigest)
            return &it.value();
    return nullptr;
}

void ServerState::audit(const QString& workspaceId, const QString& type, const Account& actor,
                        Json details) {
    Json event{{"id", toStd(newId(QStringLiteral("ev")))},
               {"type", toStd(type)},
               {"actor", toStd(actor.id)},
               {"actorEmail", toStd(actor.email)},
               {"at", QDateTime::currentMSecsSinceEpoch()},
               {"details", std::move(details)}};
    // The first event of a workspace creates its list.
    auditEvents[workspaceId].push_back(std::move(event));
}

void ServerState::seedDemo(int count) {
    for (int i = 1; i <= count; ++i) {
        const QString suffix = i == 1 ? QString() : QString::number(i);
        // A fresh password every start, so no fixed credential exists anywhere.
        DemoAccount demoAccount{QStringLiteral("demo%1@kelvo.test").arg(suffix),
                                toBase64UrlNoPad(secureRandomBytes(12))};
        // The reference is used up within this round, since the next createAccount() inserts into
        // the same table.
        Account& a =
            createAccount(demoAccount.email, demoAccount.password,
                          i == 1 ? QStringLiteral("Demo") : QStringLiteral("Demo %1").arg(i));
        a.verified = true;
        a.onboardingComplete = 1;
        demoAccounts.append(std::move(demoAccount));
    }
}

}  // namespace kelvo::testserver
