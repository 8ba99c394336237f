// Key providers, data-packet cryptors and frame cryptors: the method table's answers over a real
// channel pair, the ciphers against published vectors, the RTP packet format, and encrypted video
// between two real webrtcbin connections inside a network namespace.
#include <QtTest>
#include <mutex>

#include "native/media_bridge/crypto/cryptor_methods.h"
#include "native/media_bridge/crypto/frame_cryptor.h"
#include "native/media_bridge/crypto/key_provider.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/bridge_client.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::test;
using native::FrameCryptionState;
using native::FrameCryptor;
using native::KeyProvider;
using native::KeyProviderOptions;

namespace {

// A well-formed 36-character id that belongs to no object. Rows that pass it get beyond the "is
// there an id" check and fail at the lookup, which answers a different text.
const QString kUnknownId = "00000000-0000-4000-8000-000000000000";

// A variant holding nullptr is valid but null, so the argument is present in the map with nothing
// in it. That is a different case from a key left out, and the tests expect the same text for
// both.
QVariant null() {
    return QVariant::fromValue(nullptr);
}

// The salt is a QByteArray so that it crosses the channel as bytes; the failure rows show that
// text is refused. No derivation is named here, so providers made from this map use the default
// one unless a test inserts "keyDerivationAlgorithm".
QVariantMap providerOptions(bool shared, const QByteArray& salt = "kelvo-salt", int window = 0) {
    return {{"sharedKey", shared}, {"ratchetSalt", salt}, {"ratchetWindowSize", window}};
}

// One RTP packet: version 2, payload type 96, with CSRCs, a one-word header extension and
// padding as asked.
QByteArray rtpPacket(const QByteArray& payload, int csrcs = 0, bool extension = false,
                     int padding = 0, quint16 seq = 1) {
    QByteArray p;
    // The first byte holds version 2 in the top bits, then the padding flag 0x20, the extension
    // flag 0x10 and the CSRC count in the low four bits. With one CSRC, an extension and padding
    // it is 0x80 | 0x20 | 0x10 | 1 = 0xb1.
    p += char(0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | (csrcs & 0x0f));
    // The value stays below 128, so the marker bit that shares this byte is clear.
    p += char(96);
    // Network byte order, high byte first: sequence number 1 becomes 00 01.
    p += char(seq >> 8);
    p += char(seq & 0xff);
    // Timestamp and ssrc are fixed, so two calls with the same arguments give identical bytes. The
    // round-trip tests rely on that when they rebuild the packet they expect.
    p += QByteArray::fromHex("0001e240");  // timestamp
    p += QByteArray::fromHex("cafebabe");  // ssrc
    // Each CSRC takes four bytes, three fixed ones and the loop counter, so two of them are
    // 10000000 and 10000001. The count must agree with the low bits of the first byte, which hold
    // at most 15.
    for (int i = 0; i < csrcs; ++i)
        p += QByteArray::fromHex("100000") + char(i);
    // The extension is eight bytes: the one-byte-header profile 0xbede, a length of one 32-bit
    // word, then that word. In it, 0x10 announces element 1 with one byte of data, 0xaa, and two
    // zero bytes fill it up.
    if (extension)
        p += QByteArray::fromHex("bede0001") + QByteArray::fromHex("10aa0000");
    p += payload;
    // The last byte counts the padding, itself included. For padding = 4 the packet ends in 00 00
    // 00 04; for padding = 1 the zero run is empty and only 01 is added.
    if (padding) {
        p += QByteArray(padding - 1, '\0');
        p += char(padding);
    }
    return p;
}

// Records the states a cryptor reports, from whatever thread reports them.
struct StateLog {
    // Guards states, which the observer appends to and take() empties.
    std::mutex mutex;
    QList<int> states;
    // The returned function keeps a plain pointer to this log, so the log must outlive the cryptor
    // that reports to it. The tests declare the log before the cryptors, which makes it the later
    // one to be destroyed.
    FrameCryptor::StateObserver observer() {
        return [this](const QString&, int state) {
            std::lock_guard lock(mutex);
            states.append(state);
        };
    }
    // Hands out what was recorded since the last call and leaves the list empty, in one step under
    // the lock, so that no state is lost or returned twice.
    QList<int> take() {
        std::lock_guard lock(mutex);
        return std::exchange(states, {});
    }
};

// Makes a provider directly, without the channel. The two numbers are easy to swap: provider(true,
// 2) sets a ratchet window of two, while provider(true, 0, 2) sets no window and a failure
// tolerance of two.
native::KeyProviderPtr provider(bool shared, int window = 0, int tolerance = -1,
                                const QByteArray& magic = {}, bool discard = false) {
    KeyProviderOptions o;
    o.sharedKey = shared;
    o.ratchetSalt = "kelvo-salt";
    o.ratchetWindowSize = window;
    o.failureTolerance = tolerance;
    o.uncryptedMagicBytes = magic;
    o.discardFrameWhenCryptorNotReady = discard;
    // Two providers whose keys are to match after a ratchet need the same derivation and the same
    // salt; both are fixed here, so pairs made by this helper agree.
    o.derivation = native::KeyDerivation::HkdfSha256;  // quick, for the many unit rows
    return std::make_shared<KeyProvider>(o);
}

}  // namespace

// Qt Test calls the private slots in order, feeding a slot from the rows of its "_data" partner
// where it has one, with init() and cleanup() around every row. Tests on the method table go
// through client_ to plugin_; the unit tests build providers and cryptors themselves and leave the
// fixture alone.
class TestCryptors : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void failuresAnswerTheirTexts_data();
    void failuresAnswerTheirTexts();
    void unknownIdsOfTheDisposeMethodsSucceed_data();
    void unknownIdsOfTheDisposeMethodsSucceed();
    void keyProviderDisposeOnlyForgetsIt();
    void ciphersMatchPublishedVectors();
    void ratchetIsTheAgreedDerivation_data();
    void ratchetIsTheAgreedDerivation();
    void keysRoundTripThroughTheProvider_data();
    void keysRoundTripThroughTheProvider();
    void participantsUseTheSharedRingOnlyInSharedMode_data();
    void participantsUseTheSharedRingOnlyInSharedMode();
    void keyRingSizeBoundsTheIndex_data();
    void keyRingSizeBoundsTheIndex();
    void dataPacketsRoundTrip_data();
    void dataPacketsRoundTrip();
    void dataPacketDecryptFailsCleanly_data();
    void dataPacketDecryptFailsCleanly();
    void rtpPayloadIsSealedBehindAClearHeader_data();
    void rtpPayloadIsSealedBehindAClearHeader();
    void frameCryptorStates_data();
    void frameCryptorStates();
    void receiverFollowsTheSendersRatchet();
    void failureToleranceMarksTheKeyBad();
    void senderCryptorThroughTheChannel_data();
    void senderCryptorThroughTheChannel();
    void encryptedVideoCrossesAConnectedPair();

private:
    // Gives back the whole response, for tests that look at the kind, code or message of a
    // failure.
    MethodResponse call(const QString& method, const QVariantMap& args) {
        return client_->call(method, args);
    }
    // For calls that should succeed. A failure only logs a warning here and does not stop the
    // test; the caller has to check the field it takes from the map, where a missing entry reads
    // as an empty string, false or 0. The warning then explains the failed check.
    QVariantMap value(const QString& method, const QVariantMap& args) {
        const MethodResponse r = call(method, args);
        if (r.kind != MethodResponse::Kind::Value)
            qWarning("%s failed: %s %s", qPrintable(method), qPrintable(r.code),
                     qPrintable(r.message));
        return r.value.toMap();
    }
    // Returns an empty string when the reply has no id, which callers either verify or notice at
    // the next call.
    QString newProvider(const QVariantMap& options) {
        return value("frameCryptorFactoryCreateKeyProvider", {{"keyProviderOptions", options}})
            .value("keyProviderId")
            .toString();
    }
    // The algorithm is a QVariant rather than an int so that rows can send text as well as
    // numbers.
    QString newDataCryptor(const QString& keyProviderId, const QVariant& algorithm = 0) {
        return value("createDataPacketCryptor",
                     {{"algorithm", algorithm}, {"keyProviderId", keyProviderId}})
            .value("dataCryptorId")
            .toString();
    }
    // The "_data" functions run before init(), so rows cannot know the ids that init() will
    // create. They carry "$pc", "$kp" and "$dc" instead, and this puts the real ids in just before
    // the call. Only top-level values are looked at; a marker inside a nested map would be sent as
    // it is.
    QVariantMap substituted(QVariantMap args) const {
        for (auto it = args.begin(); it != args.end(); ++it) {
            // Other types would convert too: a byte array reads as text through toString().
            // Skipping them leaves keys, data and numbers exactly as the row gave them.
            if (it->typeId() != QMetaType::QString)
                continue;
            if (it->toString() == "$pc")
                *it = pcId_;
            else if (it->toString() == "$kp")
                *it = kpId_;
            else if (it->toString() == "$dc")
                *it = dcId_;
        }
        return args;
    }

    // Both other objects are built on an end of this link, so it is declared first: members are
    // destroyed in reverse order, and the link goes last even if cleanup() did not run.
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
    std::unique_ptr<BridgeClient> client_;
    // Ids of the objects that init() makes for the current row: a peer connection, a
    // per-participant key provider without keys, and a data cryptor that uses that provider.
    QString pcId_;
    QString kpId_;
    QString dcId_;
};

// Runs before every row, so no keys, ids or counts carry over from one row to the next. Tests
// count on its leftovers: one key provider, one data cryptor and no frame cryptor.
void TestCryptors::init() {
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
    client_ = std::make_unique<BridgeClient>(link_->appEnd());
    client_->value("initialize", {{"options", QVariantMap{{"logSeverity", "none"}}}});
    pcId_ = value("createPeerConnection",
                  {{"configuration", QVariantMap{}}, {"constraints", QVariantMap{}}})
                .value("peerConnectionId")
                .toString();
    // Per-participant mode with no ring size given, so valid indexes run from 0 to 15. No key is
    // set, which the "no key" rows depend on.
    kpId_ = newProvider(providerOptions(false));
    dcId_ = newDataCryptor(kpId_);
    // A failed check in init() makes Qt Test leave out the test function for that row, so the
    // tests themselves may take the three ids for granted.
    QVERIFY(!pcId_.isEmpty() && !kpId_.isEmpty() && !dcId_.isEmpty());
}

// The reverse of the order in init(): the client and the plugin let go of the link's ends before
// the link itself goes.
void TestCryptors::cleanup() {
    client_.reset();
    plugin_.reset();
    link_.reset();
}

// Rows start from an argument map and damage a field or two. Because the code and the text are
// both compared, a row also shows which check comes first when more than one could fail.
void TestCryptors::failuresAnswerTheirTexts_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");

    const QString fc = "frameCryptorFactoryCreateFrameCryptorFailed";
    // Complete except that no sender is called "nope". Unchanged, the map is the "unknown sender"
    // row; in the rows that damage another field, the expected text shows that the damaged field
    // is noticed before the sender is looked up.
    const QVariantMap create{{"peerConnectionId", "$pc"}, {"algorithm", 0},
                             {"participantId", "p"},      {"keyProviderId", "$kp"},
                             {"type", "sender"},          {"rtpSenderId", "nope"}};
    // The map is taken by value, so the base stays intact for later rows. Inserting under an
    // existing key replaces its value.
    auto with = [](QVariantMap m, const QString& key, const QVariant& v) {
        m.insert(key, v);
        return m;
    };
    // Leaves the argument out altogether, where with(..., null()) would send it as null.
    auto without = [](QVariantMap m, const QString& key) {
        m.remove(key);
        return m;
    };
    QTest::newRow("create: unknown connection")
        << "frameCryptorFactoryCreateFrameCryptor" << with(create, "peerConnectionId", kUnknownId)
        << fc << "Error: peerConnection not found!";
    QTest::newRow("create: no algorithm")
        << "frameCryptorFactoryCreateFrameCryptor" << without(create, "algorithm") << fc
        << "Invalid algorithm";
    // Null counts as absent: the answer is the same as for a missing algorithm.
    QTest::newRow("create: null algorithm")
        << "frameCryptorFactoryCreateFrameCryptor" << with(create, "algorithm", null()) << fc
        << "Invalid algorithm";
    QTest::newRow("create: no participant")
        << "frameCryptorFactoryCreateFrameCryptor" << without(create, "participantId") << fc
        << "Invalid participantId";
    QTest::newRow("create: no key provider id")
        << "frameCryptorFactoryCreateFrameCryptor" << without(create, "keyProviderId") << fc
        << "Invalid keyProviderId";
    QTest::newRow("create: unknown key provider")
        << "frameCryptorFactoryCreateFrameCryptor" << with(create, "keyProviderId", kUnknownId)
        << fc << "Invalid keyProvider";
    QTest::newRow("create: unknown sender")
        << "frameCryptorFactoryCreateFrameCryptor" << create << fc << "Error: sender not found!";
    // The bad rtpSenderId is still in the map, yet the answer must speak of the receiver, so
    // "type" decides which of the two ids is read.
    QTest::newRow("create: unknown receiver")
        << "frameCryptorFactoryCreateFrameCryptor"
        << with(with(create, "type", "receiver"), "rtpReceiverId", "nope") << fc
        << "Error: receiver not found!";
    // A wrong or missing type is answered with the code "InvalidArgument", not with the method's
    // own failure code as in the rows above.
    QTest::newRow("create: transceiver type")
        << "frameCryptorFactoryCreateFrameCryptor" << with(create, "type", "transceiver")
        << "InvalidArgument"
        << "Invalid type";
    QTest::newRow("create: no type")
        << "frameCryptorFactoryCreateFrameCryptor" << without(create, "type") << "InvalidArgument"
        << "Invalid type";

    // These five methods build their code from their own name: "frameCryptorDispose" fails with
    // "frameCryptorDisposeFailed". Their checks on the id are the same, so one loop covers them.
    for (const char* m :
         {"frameCryptorSetKeyIndex", "frameCryptorGetKeyIndex", "frameCryptorSetEnabled",
          "frameCryptorGetEnabled", "frameCryptorDispose"}) {
        const QString method = QString::fromLatin1(m);
        QTest::newRow(qPrintable(method + ": no id"))
            << method << QVariantMap{{"keyIndex", 1}, {"enabled", true}} << method + "Failed"
            << "Invalid frameCryptorId";
        // There is no "enabled" here, so for frameCryptorSetEnabled the expected text also shows
        // that the cryptor is looked up before its new value is read.
        QTest::newRow(qPrintable(method + ": unknown id"))
            << method << QVariantMap{{"frameCryptorId", kUnknownId}, {"keyIndex", 1}}
            << method + "Failed"
            << "Invalid frameCryptor";
    }

    const QString kp = "frameCryptorFactoryCreateKeyProviderFailed";
    const QString createKp = "frameCryptorFactoryCreateKeyProvider";
    const QVariantMap options = providerOptions(true);
    QTest::newRow("key provider: no options")
        << createKp << QVariantMap{} << kp << "Invalid keyProviderOptions";
    QTest::newRow("key provider: options not a map")
        << createKp << QVariantMap{{"keyProviderOptions", "shared"}} << kp
        << "Invalid keyProviderOptions";
    QTest::newRow("key provider: no sharedKey")
        << createKp << QVariantMap{{"keyProviderOptions", without(options, "sharedKey")}} << kp
        << "Invalid sharedKey";
    // The type is checked, not just converted: QVariant would turn the text "yes" into true
    // without complaint.
    QTest::newRow("key provider: sharedKey as text")
        << createKp << QVariantMap{{"keyProviderOptions", with(options, "sharedKey", "yes")}} << kp
        << "Invalid sharedKey";
    QTest::newRow("key provider: no salt")
        << createKp << QVariantMap{{"keyProviderOptions", without(options, "ratchetSalt")}} << kp
        << "Invalid ratchetSalt";
    QTest::newRow("key provider: salt as text")
        << createKp << QVariantMap{{"keyProviderOptions", with(options, "ratchetSalt", "salt")}}
        << kp << "Invalid ratchetSalt";
    QTest::newRow("key provider: no window")
        << createKp << QVariantMap{{"keyProviderOptions", without(options, "ratchetWindowSize")}}
        << kp << "Invalid ratchetWindowSize";
    QTest::newRow("key provider: negative window")
        << createKp << QVariantMap{{"keyProviderOptions", with(options, "ratchetWindowSize", -1)}}
        << kp << "Invalid ratchetWindowSize";
    // This only pins that 100000 is too much, not where the upper limit lies.
    QTest::newRow("key provider: huge window")
        << createKp
        << QVariantMap{{"keyProviderOptions", with(options, "ratchetWindowSize", 100000)}} << kp
        << "Invalid ratchetWindowSize";

    // These methods share the provider lookup, and with it the code "getKeyProviderForIdFailed" in
    // place of one made from the method name. A method that keeps its own lookup code would fail
    // here.
    for (const char* m :
         {"keyProviderSetSharedKey", "keyProviderRatchetSharedKey", "keyProviderExportSharedKey",
          "keyProviderSetKey", "keyProviderRatchetKey", "keyProviderExportKey",
          "keyProviderSetSifTrailer"}) {
        const QString method = QString::fromLatin1(m);
        // Holds every argument that one or another of the seven methods takes, so the provider id
        // is the only thing wrong in these rows.
        const QVariantMap full{{"keyIndex", 0},
                               {"key", QByteArray("k")},
                               {"participantId", "p"},
                               {"sifTrailer", QByteArray("x")}};
        QTest::newRow(qPrintable(method + ": no provider id"))
            << method << full << "getKeyProviderForIdFailed"
            << "Invalid keyProviderId";
        QTest::newRow(qPrintable(method + ": unknown provider"))
            << method << with(full, "keyProviderId", kUnknownId) << "getKeyProviderForIdFailed"
            << "Invalid keyProvider";
    }
    const QString setKey = "keyProviderSetKeyFailed";
    // Valid as it stands, even though "$kp" is in per-participant mode: a shared key may be stored
    // there too. So a row that uses it fails through its own change.
    const QVariantMap shared{{"keyProviderId", "$kp"}, {"keyIndex", 0}, {"key", QByteArray("k")}};
    QTest::newRow("set shared key: no index")
        << "keyProviderSetSharedKey" << without(shared, "keyIndex") << setKey << "Invalid keyIndex";
    // The default ring has 16 slots, 0 to 15, so 16 is the first index outside it.
    QTest::newRow("set shared key: index past the ring")
        << "keyProviderSetSharedKey" << with(shared, "keyIndex", 16) << setKey
        << "Invalid keyIndex";
    QTest::newRow("set shared key: negative index")
        << "keyProviderSetSharedKey" << with(shared, "keyIndex", -1) << setKey
        << "Invalid keyIndex";
    // The text "0" would convert to a valid index; it is refused for its type.
    QTest::newRow("set shared key: index as text")
        << "keyProviderSetSharedKey" << with(shared, "keyIndex", "0") << setKey
        << "Invalid keyIndex";
    QTest::newRow("set shared key: no key")
        << "keyProviderSetSharedKey" << without(shared, "key") << setKey << "Invalid key";
    QTest::newRow("set shared key: key as text")
        << "keyProviderSetSharedKey" << with(shared, "key", "secret") << setKey << "Invalid key";
    // An empty array that is present but has no bytes. It gets the same answer as a missing key or
    // one of the wrong type.
    QTest::newRow("set shared key: empty key")
        << "keyProviderSetSharedKey" << with(shared, "key", QByteArray("")) << setKey
        << "Invalid key";
    // The map for the shared key serves unchanged, since a missing participant is exactly what
    // this row needs.
    QTest::newRow("set key: no participant")
        << "keyProviderSetKey" << shared << setKey << "Invalid participantId";
    QTest::newRow("set key: no index")
        << "keyProviderSetKey" << with(without(shared, "keyIndex"), "participantId", "p") << setKey
        << "Invalid keyIndex";
    // Good arguments for ratchet and export, but the slot is still empty. The shared methods
    // therefore get as far as the key itself and answer that there is none.
    const QVariantMap index{{"keyProviderId", "$kp"}, {"keyIndex", 0}};
    QTest::newRow("ratchet shared key: no index")
        << "keyProviderRatchetSharedKey" << without(index, "keyIndex")
        << "keyProviderRatchetSharedKeyFailed"
        << "Invalid keyIndex";
    QTest::newRow("ratchet shared key: no key")
        << "keyProviderRatchetSharedKey" << index << "keyProviderRatchetSharedKeyFailed"
        << "Error: no key at keyIndex";
    QTest::newRow("export shared key: no key")
        << "keyProviderExportSharedKey" << index << "keyProviderExportSharedKeyFailed"
        << "Error: no key at keyIndex";
    QTest::newRow("ratchet key: no participant")
        << "keyProviderRatchetKey" << index << "keyProviderRatchetKeyFailed"
        << "Invalid participantId";
    QTest::newRow("ratchet key: no index")
        << "keyProviderRatchetKey" << with(without(index, "keyIndex"), "participantId", "p")
        << "keyProviderRatchetKeyFailed"
        << "Invalid keyIndex";
    QTest::newRow("export key: no participant")
        << "keyProviderExportKey" << index << "keyProviderExportKeyFailed"
        << "Invalid participantId";
    // A participant nobody has set a key for is not an error of its own; it looks the same as an
    // empty slot.
    QTest::newRow("export key: unknown participant")
        << "keyProviderExportKey" << with(index, "participantId", "nobody")
        << "keyProviderExportKeyFailed"
        << "Error: no key at keyIndex";
    QTest::newRow("sif trailer: missing")
        << "keyProviderSetSifTrailer" << QVariantMap{{"keyProviderId", "$kp"}}
        << "keyProviderSetSifTrailerFailed"
        << "Invalid sifTrailer";
    // Leaving the id out is an error, whereas an id that is merely unknown is answered with
    // success, as a later test shows.
    QTest::newRow("key provider dispose: no id")
        << "keyProviderDispose" << QVariantMap{} << "getKeyProviderForIdFailed"
        << "Invalid keyProviderId";

    const QString cd = "createDataPacketCryptorFailed";
    QTest::newRow("data cryptor: no algorithm")
        << "createDataPacketCryptor" << QVariantMap{{"keyProviderId", "$kp"}} << cd
        << "Invalid algorithm";
    QTest::newRow("data cryptor: no provider id")
        << "createDataPacketCryptor" << QVariantMap{{"algorithm", 0}} << cd
        << "Invalid keyProviderId";
    QTest::newRow("data cryptor: unknown provider")
        << "createDataPacketCryptor" << QVariantMap{{"algorithm", 0}, {"keyProviderId", kUnknownId}}
        << cd << "Invalid keyProvider";

    const QString en = "dataPacketCryptorEncryptFailed";
    // Everything is in order except that no key was ever set, so the unchanged map passes the
    // argument checks and ends in "Encrypt failed".
    const QVariantMap encrypt{{"dataCryptorId", "$dc"},
                              {"data", QByteArray("hello")},
                              {"participantId", "p"},
                              {"keyIndex", 0}};
    QTest::newRow("encrypt: no id")
        << "dataPacketCryptorEncrypt" << without(encrypt, "dataCryptorId") << en
        << "Invalid dataCryptorId";
    // Two faults at once, to fix the order: the data is missing and the cryptor unknown, and the
    // data must be reported. Decrypt has the opposite order, tested below.
    QTest::newRow("encrypt: data is checked before the cryptor")
        << "dataPacketCryptorEncrypt" << with(without(encrypt, "data"), "dataCryptorId", kUnknownId)
        << en << "Invalid data";
    QTest::newRow("encrypt: data as text")
        << "dataPacketCryptorEncrypt" << with(encrypt, "data", "hello") << en << "Invalid data";
    QTest::newRow("encrypt: no participant")
        << "dataPacketCryptorEncrypt" << without(encrypt, "participantId") << en
        << "Invalid participantId";
    QTest::newRow("encrypt: no index")
        << "dataPacketCryptorEncrypt" << without(encrypt, "keyIndex") << en << "Invalid keyIndex";
    // A negative index is refused as an argument, while an index that is only too large reaches
    // the cipher step and fails there, as the row with 300 shows.
    QTest::newRow("encrypt: negative index")
        << "dataPacketCryptorEncrypt" << with(encrypt, "keyIndex", -3) << en << "Invalid keyIndex";
    QTest::newRow("encrypt: unknown cryptor")
        << "dataPacketCryptorEncrypt" << with(encrypt, "dataCryptorId", kUnknownId) << en
        << "Invalid dataCryptor";
    QTest::newRow("encrypt: no key")
        << "dataPacketCryptorEncrypt" << encrypt << en << "Encrypt failed";
    // The largest ring has 256 slots, so 300 cannot exist in one. Unlike the methods that set
    // keys, encrypt does not call this an invalid index; it just finds no key.
    QTest::newRow("encrypt: index past every ring")
        << "dataPacketCryptorEncrypt" << with(encrypt, "keyIndex", 300) << en << "Encrypt failed";

    const QString de = "dataPacketCryptorDecryptFailed";
    // The sizes are those of a real packet: 21 bytes are 5 of ciphertext and a 16-byte tag, and
    // the iv has the 12 bytes the cipher uses. That leaves the missing key as the reason for the
    // failure in the unchanged row.
    const QVariantMap decrypt{{"dataCryptorId", "$dc"},
                              {"data", QByteArray(21, 'x')},
                              {"iv", QByteArray(12, 'i')},
                              {"keyIndex", 0},
                              {"participantId", "p"}};
    QTest::newRow("decrypt: no id")
        << "dataPacketCryptorDecrypt" << without(decrypt, "dataCryptorId") << de
        << "Invalid dataCryptorId";
    // The mirror image of the encrypt row: with the cryptor unknown and the data missing, here the
    // cryptor is reported.
    QTest::newRow("decrypt: the cryptor is checked before the data")
        << "dataPacketCryptorDecrypt" << with(without(decrypt, "data"), "dataCryptorId", kUnknownId)
        << de << "Invalid dataCryptor";
    QTest::newRow("decrypt: no data")
        << "dataPacketCryptorDecrypt" << without(decrypt, "data") << de << "Invalid data";
    QTest::newRow("decrypt: no iv")
        << "dataPacketCryptorDecrypt" << without(decrypt, "iv") << de << "Invalid iv";
    QTest::newRow("decrypt: no index")
        << "dataPacketCryptorDecrypt" << without(decrypt, "keyIndex") << de << "Invalid keyIndex";
    QTest::newRow("decrypt: no participant")
        << "dataPacketCryptorDecrypt" << without(decrypt, "participantId") << de
        << "Invalid participantId";
    QTest::newRow("decrypt: no key")
        << "dataPacketCryptorDecrypt" << decrypt << de << "Decrypt failed";

    QTest::newRow("data dispose: no id")
        << "dataPacketCryptorDispose" << QVariantMap{} << "dataPacketCryptorDisposeFailed"
        << "Invalid dataCryptorId";
    // Unlike the key provider's dispose, this one refuses an id it does not know.
    QTest::newRow("data dispose: unknown id")
        << "dataPacketCryptorDispose" << QVariantMap{{"dataCryptorId", kUnknownId}}
        << "dataPacketCryptorDisposeFailed"
        << "Invalid dataCryptor";
}

void TestCryptors::failuresAnswerTheirTexts() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    // The plugin owns the method table; the pointer is good as long as plugin_ is, which is until
    // cleanup().
    native::CryptorMethods* c = plugin_->cryptors();
    const MethodResponse r = call(method, substituted(args));
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
    // Accepts both forms of "no details": an invalid variant, and a valid one that holds null.
    QVERIFY(!r.details.isValid() || r.details.isNull());
    // A failed call makes and removes nothing.
    QCOMPARE(c->frameCryptorCount(), 0);
    // The provider and the data cryptor that init() made. A failed create that left something
    // behind would raise these counts, and a failed dispose that removed something would lower
    // them.
    QCOMPARE(c->keyProviderCount(), 1);
    QCOMPARE(c->dataCryptorCount(), 1);
}

void TestCryptors::unknownIdsOfTheDisposeMethodsSucceed_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    // An invalid variant in this column means that the method succeeds with a null reply rather
    // than a map.
    QTest::addColumn<QVariant>("reply");
    QTest::newRow("key provider") << "keyProviderDispose"
                                  << QVariantMap{{"keyProviderId", kUnknownId}}
                                  << QVariant(QVariantMap{{"result", "success"}});
    QTest::newRow("platform view")
        << "videoPlatformViewRendererDispose" << QVariantMap{{"viewId", 77}} << QVariant();
}

void TestCryptors::unknownIdsOfTheDisposeMethodsSucceed() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(QVariant, reply);
    const MethodResponse r = call(method, args);
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Value));
    // The two methods answer success in different shapes, so a null reply is checked for being
    // null and not compared with an empty map, which would hide the difference.
    if (reply.isValid())
        QCOMPARE(r.value.toMap(), reply.toMap());
    else
        QVERIFY(!r.value.isValid() || r.value.isNull());
    // The provider from init() is still there: the unknown id must not have removed another one.
    QCOMPARE(plugin_->cryptors()->keyProviderCount(), 1);
}

// Disposing takes the provider's id out of the table, but a data cryptor made earlier must go on
// using the keys. The key has to be set before the dispose, since the id leads nowhere afterwards.
void TestCryptors::keyProviderDisposeOnlyForgetsIt() {
    QVERIFY(value("keyProviderSetKey", {{"keyProviderId", kpId_},
                                        {"keyIndex", 0},
                                        {"key", QByteArray("kelvo-test-key-0")},
                                        {"participantId", "p"}})
                .value("result")
                .toBool());
    // The outer parentheses are needed: QCOMPARE is a macro, and the preprocessor would split its
    // arguments at commas inside the braces.
    QCOMPARE(value("keyProviderDispose", {{"keyProviderId", kpId_}}),
             (QVariantMap{{"result", "success"}}));
    QCOMPARE(plugin_->cryptors()->keyProviderCount(), 0);
    QCOMPARE(call("keyProviderExportKey",
                  {{"keyProviderId", kpId_}, {"keyIndex", 0}, {"participantId", "p"}})
                 .message,
             QString("Invalid keyProvider"));
    // A cryptor made with it keeps its keys.
    const QVariantMap sealed = value("dataPacketCryptorEncrypt", {{"dataCryptorId", dcId_},
                                                                  {"data", QByteArray("still")},
                                                                  {"participantId", "p"},
                                                                  {"keyIndex", 0}});
    // Five bytes of text and the 16-byte tag. Had the key gone with the provider, the reply would
    // hold no data and the size would be 0.
    QCOMPARE(sealed.value("data").toByteArray().size(), 5 + 16);
}

void TestCryptors::ciphersMatchPublishedVectors() {
    // The published AES-GCM test cases 2 (128-bit key) and 14 (256-bit key).
    const QByteArray iv(12, '\0');
    // Serves as the plaintext when sealing and as the expected result when opening.
    const QByteArray zeros(16, '\0');
    // The sealed form is the ciphertext with the tag behind it. Of the 64 hex digits the first 32
    // are the encrypted block and the last 32 the tag; openAesGcm takes the same layout back.
    QCOMPARE(native::cipher::sealAesGcm(QByteArray(16, '\0'), iv, zeros, {})->toHex(),
             QByteArray("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
    QCOMPARE(native::cipher::sealAesGcm(QByteArray(32, '\0'), iv, zeros, {})->toHex(),
             QByteArray("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
    QCOMPARE(
        *native::cipher::openAesGcm(
            QByteArray(32, '\0'), iv,
            QByteArray::fromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"),
            {}),
        zeros);
    // 24 bytes is a proper AES-192 key size, but only 16 and 32 are served here. The refusal comes
    // as an empty result.
    QVERIFY(!native::cipher::sealAesGcm(QByteArray(24, '\0'), iv, zeros, {}));
    // HKDF-SHA256, test case 1 of RFC 5869.
    QCOMPARE(native::cipher::derive(native::KeyDerivation::HkdfSha256, QByteArray(22, '\x0b'),
                                    QByteArray::fromHex("000102030405060708090a0b0c"),
                                    QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9"), 42)
                 ->toHex(),
             QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208"
                        "d5b887185865"));
}

void TestCryptors::ratchetIsTheAgreedDerivation_data() {
    QTest::addColumn<QVariant>("algorithm");
    QTest::addColumn<QByteArray>("next");
    // Both ends of a call must ratchet alike: PBKDF2-HMAC-SHA256 (100000 rounds) or HKDF-SHA256
    // of the key with the ratchet salt, labelled "kelvo-media-ratchet".
    QTest::newRow("default is PBKDF2")
        << QVariant() << QByteArray("68f74ae05147c2aa7b9fa37c2115ecb0");
    QTest::newRow("0 is PBKDF2") << QVariant(0) << QByteArray("68f74ae05147c2aa7b9fa37c2115ecb0");
    // The key and salt are the same as in the other rows, so the different result comes from the
    // derivation alone.
    QTest::newRow("1 is HKDF") << QVariant(1) << QByteArray("b931fbaa1b6f431b154a0340aebca742");
    // An unknown number is not refused; it falls back to the default. A change here would make two
    // ends with such a value ratchet apart.
    QTest::newRow("others are PBKDF2")
        << QVariant(7) << QByteArray("68f74ae05147c2aa7b9fa37c2115ecb0");
}

void TestCryptors::ratchetIsTheAgreedDerivation() {
    QFETCH(QVariant, algorithm);
    QFETCH(QByteArray, next);
    QVariantMap options = providerOptions(true);
    // For the default row the option is left out entirely, which is not the same as sending an
    // empty value.
    if (algorithm.isValid())
        options.insert("keyDerivationAlgorithm", algorithm);
    const QString id = newProvider(options);
    QVERIFY(value("keyProviderSetSharedKey",
                  {{"keyProviderId", id}, {"keyIndex", 0}, {"key", QByteArray("kelvo-test-key-0")}})
                .value("result")
                .toBool());
    // The ratchet replaces the key in its slot and returns the new one, so the export that follows
    // must give the same bytes.
    const QByteArray ratcheted =
        value("keyProviderRatchetSharedKey", {{"keyProviderId", id}, {"keyIndex", 0}})
            .value("result")
            .toByteArray();
    QCOMPARE(ratcheted.toHex(), next);
    QCOMPARE(value("keyProviderExportSharedKey", {{"keyProviderId", id}, {"keyIndex", 0}})
                 .value("result")
                 .toByteArray(),
             ratcheted);
}

void TestCryptors::keysRoundTripThroughTheProvider_data() {
    QTest::addColumn<bool>("shared");
    QTest::addColumn<int>("derivation");
    QTest::addColumn<int>("keyLength");
    QTest::newRow("shared, PBKDF2, 16 bytes") << true << 0 << 16;
    QTest::newRow("shared, HKDF, 32 bytes") << true << 1 << 32;
    QTest::newRow("participant, PBKDF2, 32 bytes") << false << 0 << 32;
    // Seven bytes is no AES key size. The provider must keep and export such a key unchanged, and
    // its first ratchet yields 16 bytes.
    QTest::newRow("participant, HKDF, 7 bytes") << false << 1 << 7;
}

void TestCryptors::keysRoundTripThroughTheProvider() {
    QFETCH(bool, shared);
    QFETCH(int, derivation);
    QFETCH(int, keyLength);
    // The text has 36 characters, enough for the longest key in the rows, 32.
    const QByteArray key = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").left(keyLength);
    // Makes a provider and stores the key in slot 3, which is not the default slot, so code that
    // ignored the index would be noticed. The id is returned only if the key was accepted; an
    // empty string stands for failure of either step.
    auto make = [&](const QByteArray& salt) {
        QVariantMap o = providerOptions(shared, salt);
        o.insert("keyDerivationAlgorithm", derivation);
        const QString id = newProvider(o);
        QVariantMap args{{"keyProviderId", id}, {"keyIndex", 3}, {"key", key}};
        if (!shared)
            args.insert("participantId", "alice");
        const bool set = value(shared ? "keyProviderSetSharedKey" : "keyProviderSetKey", args)
                             .value("result")
                             .toBool();
        return set ? id : QString();
    };
    // Calls the shared or the per-participant form of an operation, depending on the row, on the
    // slot that make() filled. The participant is sent only with the second form.
    auto act = [&](const QString& id, const char* sharedName, const char* ownName) {
        QVariantMap args{{"keyProviderId", id}, {"keyIndex", 3}};
        if (!shared)
            args.insert("participantId", "alice");
        return value(shared ? sharedName : ownName, args).value("result").toByteArray();
    };
    const QString a = make("salt-one");
    QVERIFY(!a.isEmpty());
    QCOMPARE(act(a, "keyProviderExportSharedKey", "keyProviderExportKey"), key);
    const QByteArray first = act(a, "keyProviderRatchetSharedKey", "keyProviderRatchetKey");
    // A ratcheted key keeps its length but is at least 16 bytes long: 7 becomes 16, 16 stays 16
    // and 32 stays 32.
    QCOMPARE(first.size(), qMax(16, keyLength));
    QVERIFY(first != key);
    QCOMPARE(act(a, "keyProviderExportSharedKey", "keyProviderExportKey"), first);
    // The second step starts from the result of the first. If it started from the original key
    // again, it would repeat the first result.
    const QByteArray second = act(a, "keyProviderRatchetSharedKey", "keyProviderRatchetKey");
    QVERIFY(second != first && second != key);

    // The same key and salt ratchet alike elsewhere; another salt does not.
    const QString b = make("salt-one");
    // This provider has taken one step while the first has taken two, so it is compared with the
    // first result, not with the current key of the other.
    QCOMPARE(act(b, "keyProviderRatchetSharedKey", "keyProviderRatchetKey"), first);
    const QString c = make("salt-two");
    QVERIFY(act(c, "keyProviderRatchetSharedKey", "keyProviderRatchetKey") != first);
}

void TestCryptors::participantsUseTheSharedRingOnlyInSharedMode_data() {
    QTest::addColumn<bool>("shared");
    QTest::newRow("shared-key mode") << true;
    QTest::newRow("per-participant mode") << false;
}

// A participant's key is looked for in its own ring first, and in the shared ring only if the
// provider is in shared mode. Bob has no key of his own, Carol gets one; both use index 1, the
// same as the shared key.
void TestCryptors::participantsUseTheSharedRingOnlyInSharedMode() {
    QFETCH(bool, shared);
    const QString id = newProvider(providerOptions(shared));
    QVERIFY(value("keyProviderSetSharedKey",
                  {{"keyProviderId", id}, {"keyIndex", 1}, {"key", QByteArray("shared-key")}})
                .value("result")
                .toBool());
    const MethodResponse bob = call(
        "keyProviderExportKey", {{"keyProviderId", id}, {"keyIndex", 1}, {"participantId", "bob"}});
    // In per-participant mode the shared key can still be stored and exported, but it does not
    // stand in for a participant who has none.
    if (shared)
        QCOMPARE(bob.value.toMap().value("result").toByteArray(), QByteArray("shared-key"));
    else
        QCOMPARE(bob.message, QString("Error: no key at keyIndex"));
    // A participant's own key wins over the shared one in either mode.
    QVERIFY(value("keyProviderSetKey", {{"keyProviderId", id},
                                        {"keyIndex", 1},
                                        {"key", QByteArray("carol-key")},
                                        {"participantId", "carol"}})
                .value("result")
                .toBool());
    QCOMPARE(value("keyProviderExportKey",
                   {{"keyProviderId", id}, {"keyIndex", 1}, {"participantId", "carol"}})
                 .value("result")
                 .toByteArray(),
             QByteArray("carol-key"));
    // Carol's key went into a ring of her own, so the shared slot with the same index is
    // unchanged.
    QCOMPARE(value("keyProviderExportSharedKey", {{"keyProviderId", id}, {"keyIndex", 1}})
                 .value("result")
                 .toByteArray(),
             QByteArray("shared-key"));
}

void TestCryptors::keyRingSizeBoundsTheIndex_data() {
    QTest::addColumn<QVariant>("ringSize");
    // A size, not an index: the highest index that works is one less.
    QTest::addColumn<int>("ringSlots");
    QTest::newRow("not given: 16") << QVariant() << 16;
    QTest::newRow("0: 16") << QVariant(0) << 16;
    QTest::newRow("4") << QVariant(4) << 4;
    // Larger sizes are cut to 256 rather than refused. An encrypted frame names its key in a
    // single byte, so slots past 255 could not be addressed.
    QTest::newRow("beyond one byte: 256") << QVariant(1000) << 256;
}

void TestCryptors::keyRingSizeBoundsTheIndex() {
    QFETCH(QVariant, ringSize);
    QFETCH(int, ringSlots);
    QVariantMap o = providerOptions(true);
    o.insert("keyDerivationAlgorithm", 1);
    if (ringSize.isValid())
        o.insert("keyRingSize", ringSize);
    const QString id = newProvider(o);
    auto set = [&](int index) {
        return call("keyProviderSetSharedKey",
                    {{"keyProviderId", id}, {"keyIndex", index}, {"key", QByteArray("k")}});
    };
    // Checks both sides of the limit. For a ring of 4, index 3 is accepted and index 4 is refused.
    QCOMPARE(int(set(ringSlots - 1).kind), int(MethodResponse::Kind::Value));
    QCOMPARE(set(ringSlots).message, QString("Invalid keyIndex"));
}

void TestCryptors::dataPacketsRoundTrip_data() {
    QTest::addColumn<QVariant>("algorithm");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("AES-128 key") << QVariant(0) << QByteArray(16, 'k') << QByteArray("hello, peer");
    QTest::newRow("AES-256 key") << QVariant(0) << QByteArray(32, 'k') << QByteArray("hello, peer");
    // Four bytes cannot serve as an AES key directly, yet the packet must still seal and open. The
    // 3000 bytes also cover a packet of many cipher blocks.
    QTest::newRow("odd key length") << QVariant(0) << QByteArray("pass") << QByteArray(3000, 'z');
    // Empty data is a valid packet, not a missing argument. Its sealed form is the 16-byte tag
    // alone.
    QTest::newRow("empty packet") << QVariant(0) << QByteArray(16, 'k') << QByteArray("");
    // The algorithm value is not used: the one cipher there is serves them all.
    QTest::newRow("algorithm 1") << QVariant(1) << QByteArray(16, 'k') << QByteArray("same");
    QTest::newRow("algorithm as text")
        << QVariant("AES-GCM") << QByteArray(16, 'k') << QByteArray("same");
}

void TestCryptors::dataPacketsRoundTrip() {
    QFETCH(QVariant, algorithm);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    // A cryptor of its own, because the one from init() was made with algorithm 0 and the rows
    // vary that value.
    const QString dc = newDataCryptor(kpId_, algorithm);
    QVERIFY(!dc.isEmpty());
    QVERIFY(value("keyProviderSetKey",
                  {{"keyProviderId", kpId_}, {"keyIndex", 2}, {"key", key}, {"participantId", "p"}})
                .value("result")
                .toBool());
    const QVariantMap args{
        {"dataCryptorId", dc}, {"data", plain}, {"participantId", "p"}, {"keyIndex", 2}};
    const QVariantMap one = value("dataPacketCryptorEncrypt", args);
    const QVariantMap two = value("dataPacketCryptorEncrypt", args);
    QCOMPARE(one.value("keyIndex").toLongLong(), 2);
    QCOMPARE(one.value("iv").toByteArray().size(), 12);
    // The cipher adds only its 16-byte tag, so 11 bytes of text become 27. The iv is returned in a
    // field of its own and the caller has to send it along.
    QCOMPARE(one.value("data").toByteArray().size(), plain.size() + 16);
    // Shorter texts are left out: a few bytes could turn up in the ciphertext by chance, and an
    // empty one is contained in everything, which would fail the row wrongly.
    if (plain.size() >= 8)
        QVERIFY(!one.value("data").toByteArray().contains(plain.left(8)));
    // A fresh iv every time, so the same packet never seals alike.
    QVERIFY(one.value("iv") != two.value("iv"));
    QVERIFY(one.value("data") != two.value("data"));
    for (const QVariantMap& sealed : {one, two}) {
        const QVariantMap opened =
            value("dataPacketCryptorDecrypt", {{"dataCryptorId", dc},
                                               {"data", sealed.value("data")},
                                               {"iv", sealed.value("iv")},
                                               {"keyIndex", 2},
                                               {"participantId", "p"}});
        QCOMPARE(opened.value("data").toByteArray(), plain);
        // The app must get bytes back. A string would pass the comparison above after conversion,
        // so the type is checked separately.
        QCOMPARE(opened.value("data").typeId(), int(QMetaType::QByteArray));
    }
    QVERIFY(call("dataPacketCryptorDispose", {{"dataCryptorId", dc}}).kind ==
            MethodResponse::Kind::Value);
    // The same arguments worked before the dispose, so only the missing cryptor can explain the
    // answer.
    QCOMPARE(call("dataPacketCryptorEncrypt", args).message, QString("Invalid dataCryptor"));
}

void TestCryptors::dataPacketDecryptFailsCleanly_data() {
    QTest::addColumn<QString>("change");
    // The row's name is also its value: the test compares this text to choose what to spoil, so a
    // name must be changed in both places. A name that matches nothing would leave the packet
    // intact and the row would fail.
    for (const char* c : {"flipped data byte", "flipped tag byte", "flipped iv byte", "short iv",
                          "truncated to less than a tag", "other key index with the same key",
                          "other participant", "key replaced", "key of another provider"})
        QTest::newRow(c) << QString::fromLatin1(c);
}

void TestCryptors::dataPacketDecryptFailsCleanly() {
    QFETCH(QString, change);
    const QByteArray key("kelvo-packet-key");
    // Slots 0 and 1 of "p" hold the same key on purpose, while "q" has another. The row that opens
    // with index 1 can then fail only because the index itself counts, not because the key
    // differs.
    const QList<std::pair<QString, int>> ringSlots{{"p", 0}, {"p", 1}, {"q", 0}};
    for (const auto& [who, index] : ringSlots)
        QVERIFY(value("keyProviderSetKey", {{"keyProviderId", kpId_},
                                            {"keyIndex", index},
                                            {"key", who == "q" ? QByteArray("q-key") : key},
                                            {"participantId", who}})
                    .value("result")
                    .toBool());
    const QByteArray plain("the packet App sends");
    const QVariantMap sealed =
        value("dataPacketCryptorEncrypt",
              {{"dataCryptorId", dcId_}, {"data", plain}, {"participantId", "p"}, {"keyIndex", 0}});
    // Copies of the reply are changed, not the reply itself, which is needed unharmed for the
    // check at the end.
    QByteArray data = sealed.value("data").toByteArray();
    QByteArray iv = sealed.value("iv").toByteArray();
    int keyIndex = 0;
    QString participant = "p";
    QString cryptor = dcId_;
    // One thing changes per row. Byte 3 lies in the ciphertext and the last byte in the tag; the
    // short iv has 11 bytes instead of 12; and 10 bytes of data cannot even hold the 16-byte tag.
    if (change == "flipped data byte")
        data[3] = char(data[3] ^ 0x01);
    else if (change == "flipped tag byte")
        data[data.size() - 1] = char(data[data.size() - 1] ^ 0x80);
    else if (change == "flipped iv byte")
        iv[0] = char(iv[0] ^ 0x01);
    else if (change == "short iv")
        iv.chop(1);
    else if (change == "truncated to less than a tag")
        data = data.left(10);
    else if (change == "other key index with the same key")
        keyIndex = 1;
    else if (change == "other participant")
        participant = "q";
    else if (change == "key replaced")
        QVERIFY(value("keyProviderSetKey", {{"keyProviderId", kpId_},
                                            {"keyIndex", 0},
                                            {"key", QByteArray("a newer key")},
                                            {"participantId", "p"}})
                    .value("result")
                    .toBool());
    else if (change == "key of another provider") {
        // The raw key, participant and index are the same here and only the salt differs, so the
        // packet may open only if the salt plays no part. It must not open: both ends need the
        // same salt, not just the same key.
        const QString other = newProvider(providerOptions(false, "another salt"));
        QVERIFY(
            value("keyProviderSetKey",
                  {{"keyProviderId", other}, {"keyIndex", 0}, {"key", key}, {"participantId", "p"}})
                .value("result")
                .toBool());
        cryptor = newDataCryptor(other);
    }
    const MethodResponse r = call("dataPacketCryptorDecrypt", {{"dataCryptorId", cryptor},
                                                               {"data", data},
                                                               {"iv", iv},
                                                               {"keyIndex", keyIndex},
                                                               {"participantId", participant}});
    // One code and one text cover every way of failing, so the app cannot tell a damaged packet
    // from a wrong key.
    QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(r.code, QString("dataPacketCryptorDecryptFailed"));
    QCOMPARE(r.message, QString("Decrypt failed"));
    // The untouched packet still opens (where its key is still there).
    if (change != "key replaced")
        QCOMPARE(value("dataPacketCryptorDecrypt", {{"dataCryptorId", dcId_},
                                                    {"data", sealed.value("data")},
                                                    {"iv", sealed.value("iv")},
                                                    {"keyIndex", 0},
                                                    {"participantId", "p"}})
                     .value("data")
                     .toByteArray(),
                 plain);
}

void TestCryptors::rtpPayloadIsSealedBehindAClearHeader_data() {
    QTest::addColumn<int>("csrcs");
    QTest::addColumn<bool>("extension");
    QTest::addColumn<int>("padding");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("plain header") << 0 << false << 0 << QByteArray(1200, 'v');
    QTest::newRow("two CSRCs") << 2 << false << 0 << QByteArray("a small payload");
    QTest::newRow("header extension") << 0 << true << 0 << QByteArray("with extension");
    // The fullest header: one CSRC, an extension and four bytes of padding that must be gone after
    // sealing.
    QTest::newRow("padding is dropped") << 1 << true << 4 << QByteArray("padded payload");
    // The smallest payload that holds something; a split between clear and sealed bytes that is
    // off by one would show here.
    QTest::newRow("one byte") << 0 << false << 0 << QByteArray("x");
}

// Seals one packet and opens it again, looking at the bytes in between. Both cryptors use the same
// shared provider, so a failure points at the packet format and not at the keys.
void TestCryptors::rtpPayloadIsSealedBehindAClearHeader() {
    QFETCH(int, csrcs);
    QFETCH(bool, extension);
    QFETCH(int, padding);
    QFETCH(QByteArray, payload);
    native::KeyProviderPtr keys = provider(true);
    QVERIFY(keys->setSharedKey(0, "a shared media key"));
    StateLog sent;
    StateLog received;
    FrameCryptor sender(FrameCryptor::Direction::Encrypt, "host", keys, sent.observer());
    FrameCryptor receiver(FrameCryptor::Direction::Decrypt, "host", keys, received.observer());
    sender.setEnabled(true);
    receiver.setEnabled(true);
    // Switching a cryptor on reports nothing; the state stays New until a packet has gone through.
    QCOMPARE(sender.state(), int(FrameCryptionState::New));

    const QByteArray original = rtpPacket(payload, csrcs, extension, padding);
    // Twelve fixed bytes, four per CSRC and eight for the extension that rtpPacket() writes. In
    // the padding row that is 12 + 4 + 8 = 24.
    const qsizetype header = 12 + 4 * csrcs + (extension ? 8 : 0);
    QByteArray packet = original;
    QVERIFY(sender.transform(packet));
    // kTrailerSize covers everything that sealing adds. The padding is left out of the sum: the
    // row with four bytes of it must come out without them.
    QCOMPARE(packet.size(), header + payload.size() + FrameCryptor::kTrailerSize);
    // The padding is removed, so its flag must go as well, or a reader would take the last trailer
    // byte for a padding count. 0xb1 becomes 0x91.
    QCOMPARE(quint8(packet[0]), quint8(quint8(original[0]) & ~0x20));  // no padding bit
    QCOMPARE(packet.mid(1, header - 1), original.mid(1, header - 1));  // the rest stays clear
    if (payload.size() >= 8)  // a shorter run could turn up in random bytes by chance
        QVERIFY(!packet.contains(payload.left(8)));
    // The receiver reads the trailer from the end: the two mark bytes "KE", before them the key
    // index, and before that the length of the iv.
    QCOMPARE(quint8(packet[packet.size() - 4]), quint8(12));  // iv length
    QCOMPARE(quint8(packet[packet.size() - 3]), quint8(0));   // key index
    QVERIFY(packet.endsWith("KE"));

    QVERIFY(receiver.transform(packet));
    // Equal to a packet built without padding, not to the original: sealing drops the padding and
    // opening does not bring it back.
    QCOMPARE(packet, rtpPacket(payload, csrcs, extension, 0));
    QCOMPARE(sent.take(), QList<int>{int(FrameCryptionState::Ok)});
    QCOMPARE(received.take(), QList<int>{int(FrameCryptionState::Ok)});
}

void TestCryptors::frameCryptorStates_data() {
    // "sent" and "received" are what transform() returns on each side. Where the sender refuses,
    // the receiver gets no packet, so those rows expect its state to be New still.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("received");
    QTest::addColumn<int>("senderState");
    QTest::addColumn<int>("receiverState");
    // New is the state before the first report, so in these rows it means that the cryptor let the
    // packet by, or dropped it, without reporting a change.
    const int none = int(FrameCryptionState::New);
    const int ok = int(FrameCryptionState::Ok);
    const int missing = int(FrameCryptionState::MissingKey);
    const int failed = int(FrameCryptionState::DecryptionFailed);
    const int internal = int(FrameCryptionState::InternalError);
    QTest::newRow("same key") << "same key" << true << true << ok << ok;
    QTest::newRow("receiver without key")
        << "receiver without key" << true << false << ok << missing;
    // The receiver has a key, only not the right one, so it reports a failed decryption where the
    // row above reports a missing key.
    QTest::newRow("receiver with another key")
        << "receiver with another key" << true << false << ok << failed;
    QTest::newRow("sender without key")
        << "sender without key" << false << false << missing << none;
    QTest::newRow("sender index without key")
        << "sender index without key" << false << false << missing << none;
    QTest::newRow("index travels in the trailer")
        << "index travels in the trailer" << true << true << ok << ok;
    // A disabled sender passes the packet on as it is. The receiver is on and finds no trailer,
    // which counts as a failed decryption.
    QTest::newRow("disabled sender sends clear media")
        << "disabled sender" << true << false << none << failed;
    QTest::newRow("clear packet shaped like a sealed one")
        << "clear look-alike" << true << false << none << failed;
    // The sender is disabled here too; the provider's discard option is what turns passing clear
    // media into dropping it.
    QTest::newRow("not ready and discarding")
        << "discard when not ready" << false << false << none << none;
    QTest::newRow("not an RTP packet") << "not rtp" << false << false << internal << none;
    // The sender is on and has a key, yet the packet crosses as clear media on both sides because
    // its payload ends in the agreed trailer.
    QTest::newRow("sif trailer stays clear") << "sif trailer" << true << true << none << none;
    QTest::newRow("unencrypted magic bytes") << "magic bytes" << true << true << none << none;
}

void TestCryptors::frameCryptorStates() {
    QFETCH(QString, scenario);
    QFETCH(bool, sent);
    QFETCH(bool, received);
    QFETCH(int, senderState);
    QFETCH(int, receiverState);
    native::KeyProviderPtr senderKeys =
        provider(true, 0, -1, {}, scenario == "discard when not ready");
    // The receiver's provider knows the magic bytes in every scenario and the sender's does not.
    // It is also in per-participant mode, so its keys are set for "host", the name both cryptors
    // carry.
    native::KeyProviderPtr receiverKeys = provider(false, 0, -1, "MAGIC");
    if (scenario != "sender without key")
        QVERIFY(senderKeys->setSharedKey(scenario == "index travels in the trailer" ? 5 : 0, "K"));
    // "clear look-alike" gets no key, and yet its row expects a failed decryption and not a
    // missing key. So the shape of the trailer has to be judged before a key is looked up.
    if (scenario == "index travels in the trailer")
        QVERIFY(receiverKeys->setKey("host", 5, "K"));
    else if (scenario == "receiver with another key")
        QVERIFY(receiverKeys->setKey("host", 0, "W"));
    else if (scenario != "receiver without key" && scenario != "clear look-alike")
        QVERIFY(receiverKeys->setKey("host", 0, "K"));
    StateLog log;
    FrameCryptor sender(FrameCryptor::Direction::Encrypt, "host", senderKeys, log.observer());
    FrameCryptor receiver(FrameCryptor::Direction::Decrypt, "host", receiverKeys, log.observer());
    // Clear frames with the magic bytes come from elsewhere, never from an enabled sender.
    sender.setEnabled(scenario != "disabled sender" && scenario != "discard when not ready" &&
                      scenario != "magic bytes" && scenario != "clear look-alike");
    receiver.setEnabled(true);
    // Only slot 0 has been filled, so there is no key at 2, and the sender must refuse rather than
    // fall back to another slot.
    if (scenario == "sender index without key")
        sender.setKeyIndex(2);
    if (scenario == "index travels in the trailer")
        sender.setKeyIndex(5);  // the receiver's own index stays 0

    QByteArray payload("frame payload bytes");
    // Both providers are given the same trailer, since sender and receiver each recognise it by
    // themselves.
    if (scenario == "sif trailer") {
        senderKeys->setSifTrailer("SIF!");
        receiverKeys->setSifTrailer("SIF!");
        payload += "SIF!";
    }
    if (scenario == "magic bytes")
        payload += "MAGIC";
    // The array's length is given because the text contains a zero byte, which would otherwise end
    // it early.
    if (scenario == "clear look-alike")  // long enough, iv length and an index, no closing mark
        payload = QByteArray(40, 'c') + QByteArray("\x0c\x00", 2);
    // Three bytes cannot hold the 12-byte RTP header, and the first one does not say version 2
    // either.
    QByteArray packet = scenario == "not rtp" ? QByteArray("\x10\x20\x30", 3) : rtpPacket(payload);
    const QByteArray original = packet;
    QCOMPARE(sender.transform(packet), sent);
    if (sent)
        QCOMPARE(receiver.transform(packet), received);
    if (received) {
        // The magic bytes are taken off when the packet is let through, while the sif trailer
        // stays on it, so that the packet arrives exactly as it was sent.
        const QByteArray expected =
            scenario == "magic bytes" ? rtpPacket("frame payload bytes") : original;
        QCOMPARE(packet, expected);
    }
    QCOMPARE(sender.state(), senderState);
    QCOMPARE(receiver.state(), receiverState);
}

// Only the sender is ratcheted by hand. The receiver has a window of two, so when its key does not
// open a packet it may try the keys up to two steps further on, and it keeps the one that fits.
void TestCryptors::receiverFollowsTheSendersRatchet() {
    native::KeyProviderPtr senderKeys = provider(true);
    native::KeyProviderPtr receiverKeys = provider(true, 2);
    QVERIFY(senderKeys->setSharedKey(0, "the first key"));
    QVERIFY(receiverKeys->setSharedKey(0, "the first key"));
    StateLog log;
    FrameCryptor sender(FrameCryptor::Direction::Encrypt, "host", senderKeys, nullptr);
    FrameCryptor receiver(FrameCryptor::Direction::Decrypt, "host", receiverKeys, log.observer());
    sender.setEnabled(true);
    receiver.setEnabled(true);
    // Seals and opens one packet in place and compares it with a fresh copy. If sealing fails, the
    // receiver is not called, so its log holds only packets that reached it.
    auto roundTrip = [&](quint16 seq) {
        QByteArray p = rtpPacket("media", 0, false, 0, seq);
        return sender.transform(p) && receiver.transform(p) &&
               p == rtpPacket("media", 0, false, 0, seq);
    };
    QVERIFY(roundTrip(1));
    // Two steps ahead is still inside the window of two.
    QVERIFY(senderKeys->ratchetSharedKey(0));
    // The value returned is the key after the second step. No packet was sent with the key in
    // between, so the receiver has to take both steps at once.
    const QByteArray current = *senderKeys->ratchetSharedKey(0);
    QVERIFY(roundTrip(2));
    QCOMPARE(*receiverKeys->exportSharedKey(0), current);  // the receiver moved on with it
    // The receiver's stored key now fits directly, so this packet is an ordinary success and needs
    // no ratchet.
    QVERIFY(roundTrip(3));
    // One entry per packet: the first opened as it was, the second after ratcheting, the third as
    // it was again.
    QCOMPARE(log.take(),
             (QList<int>{int(FrameCryptionState::Ok), int(FrameCryptionState::KeyRatcheted),
                         int(FrameCryptionState::Ok)}));
    // Three steps ahead is not.
    for (int i = 0; i < 3; ++i)
        QVERIFY(senderKeys->ratchetSharedKey(0));
    // The window is counted from the key the receiver holds now. It had caught up, so it could
    // reach two steps further, and the sender is three ahead.
    QVERIFY(!roundTrip(4));
    QCOMPARE(receiver.state(), int(FrameCryptionState::DecryptionFailed));
}

void TestCryptors::failureToleranceMarksTheKeyBad() {
    native::KeyProviderPtr senderKeys = provider(true);
    // The third argument is the failure tolerance. The window of 0 keeps ratcheting out of this
    // test.
    native::KeyProviderPtr receiverKeys = provider(true, 0, 2);
    QVERIFY(senderKeys->setSharedKey(0, "right"));
    QVERIFY(receiverKeys->setSharedKey(0, "wrong"));
    StateLog log;
    FrameCryptor sender(FrameCryptor::Direction::Encrypt, "host", senderKeys, nullptr);
    FrameCryptor receiver(FrameCryptor::Direction::Decrypt, "host", receiverKeys, log.observer());
    sender.setEnabled(true);
    receiver.setEnabled(true);
    auto deliver = [&] {
        QByteArray p = rtpPacket("media");
        return sender.transform(p) && receiver.transform(p);
    };
    // With a tolerance of two, the third failure is the one that marks the key as bad. It is still
    // reported as a failed decryption; the effect shows with the next packet.
    for (int i = 0; i < 3; ++i)  // up to the tolerance and one past it
        QVERIFY(!deliver());
    QCOMPARE(receiver.state(), int(FrameCryptionState::DecryptionFailed));
    QVERIFY(!deliver());
    QCOMPARE(receiver.state(), int(FrameCryptionState::MissingKey));  // the bad key is no key
    // Setting a key in the slot again clears the mark, so the receiver recovers without being made
    // anew.
    QVERIFY(receiverKeys->setSharedKey(0, "right"));
    QVERIFY(deliver());
    // Five packets give three entries, because a state is reported when it changes and not for
    // each packet: three failures make one entry, then come the missing key and the success.
    QCOMPARE(log.take(),
             (QList<int>{int(FrameCryptionState::DecryptionFailed),
                         int(FrameCryptionState::MissingKey), int(FrameCryptionState::Ok)}));
}

void TestCryptors::senderCryptorThroughTheChannel_data() {
    QTest::addColumn<QVariant>("algorithm");
    QTest::newRow("algorithm 0") << QVariant(0);
    QTest::newRow("algorithm 1") << QVariant(1);
    // Even the name of another cipher is accepted: the argument has to be there and not be null,
    // but its value does not choose anything.
    QTest::newRow("algorithm as text") << QVariant("AES-CBC");
}

void TestCryptors::senderCryptorThroughTheChannel() {
    QFETCH(QVariant, algorithm);
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display for a local video track");
    const QVariantMap stream =
        client_->call("getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000)
            .value.toMap();
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());
    // A frame cryptor is tied to an existing sender, so the track has to be added first to get the
    // id of one.
    const QString senderId =
        value("addTrack", {{"peerConnectionId", pcId_},
                           {"trackId", trackId},
                           {"streamIds", QVariantList{stream.value("streamId")}}})
            .value("senderId")
            .toString();
    QVERIFY(!senderId.isEmpty());
    const QString id = value("frameCryptorFactoryCreateFrameCryptor", {{"peerConnectionId", pcId_},
                                                                       {"algorithm", algorithm},
                                                                       {"participantId", "host"},
                                                                       {"keyProviderId", kpId_},
                                                                       {"type", "sender"},
                                                                       {"rtpSenderId", senderId}})
                           .value("frameCryptorId")
                           .toString();
    // A UUID without braces is 36 characters long; the ids are given out in upper case.
    QCOMPARE(id.size(), 36);
    QCOMPARE(id, id.toUpper());
    // This handle is kept beyond the dispose below, so that the test can see what became of the
    // cryptor once the table had dropped it.
    const auto cryptor = plugin_->cryptors()->frameCryptor(id);
    QVERIFY(cryptor);
    QCOMPARE(int(cryptor->direction()), int(FrameCryptor::Direction::Encrypt));
    // Cryptors start switched off, so creating one does not yet change the media.
    QVERIFY(!cryptor->enabled());

    const QVariantMap ref{{"frameCryptorId", id}};
    // Adds one argument to the id, or replaces it, and leaves ref as it is for the next call.
    auto with = [&](const QString& key, const QVariant& v) {
        QVariantMap m = ref;
        m.insert(key, v);
        return m;
    };
    QCOMPARE(value("frameCryptorSetKeyIndex", with("keyIndex", 2)),
             (QVariantMap{{"result", true}}));
    QCOMPARE(value("frameCryptorGetKeyIndex", ref).value("keyIndex").toLongLong(), 2);
    QCOMPARE(call("frameCryptorSetKeyIndex", ref).message, QString("Invalid keyIndex"));
    // The trailer has one byte for the key index, so 255 is the largest that could be sent and 256
    // is refused.
    QCOMPARE(call("frameCryptorSetKeyIndex", with("keyIndex", 256)).message,
             QString("Invalid keyIndex"));
    QCOMPARE(value("frameCryptorSetEnabled", with("enabled", true)),
             (QVariantMap{{"result", true}}));
    QCOMPARE(value("frameCryptorGetEnabled", ref), (QVariantMap{{"enabled", true}}));
    QCOMPARE(call("frameCryptorSetEnabled", with("enabled", "yes")).message,
             QString("Invalid enabled"));
    // Dispose answers with the text "success", while the setters above answer with true; the app
    // has to expect both forms.
    QCOMPARE(value("frameCryptorDispose", ref), (QVariantMap{{"result", "success"}}));
    // Disposing also switches the cryptor off, so whoever still holds it, as this test does, no
    // longer has an active one.
    QVERIFY(!cryptor->enabled());
    QCOMPARE(call("frameCryptorGetEnabled", ref).message, QString("Invalid frameCryptor"));
    QCOMPARE(plugin_->cryptors()->frameCryptorCount(), 0);
    client_->call("streamDispose", {{"streamId", stream.value("streamId")}}, 10000);
}

// Leads one video stream through the states in turn: clear, clear media at an enabled receiver,
// sealed without a key, with a wrong key, with the right key, and after a ratchet. Each stage
// starts from the state the one before it left, and the event list near the end must match that
// exact sequence, so stages cannot be moved or added alone.
void TestCryptors::encryptedVideoCrossesAConnectedPair() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display for a local video track");
    PeerPair p;
    QVERIFY(p.create());
    BridgeClient& host = *p.host.client;
    BridgeClient& viewer = *p.viewer.client;
    auto ok = [](const MethodResponse& r) { return PeerPair::ok(r); };
    // Checks the response and returns its map. As with value(), a failure does not end the test
    // here, so the ids that come out of it are verified or used afterwards.
    auto get = [](BridgeClient& c, const QString& method, const QVariantMap& args) {
        const MethodResponse r = c.call(method, args, 15000);
        PeerPair::ok(r);
        return r.value.toMap();
    };

    const QVariantMap stream =
        get(host, "getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}});
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());
    // The track is added before negotiating, so that the offer already contains the video.
    const QString senderId =
        get(host, "addTrack",
            PeerPair::withPc(p.host, {{"trackId", trackId},
                                      {"streamIds", QVariantList{stream.value("streamId")}}}))
            .value("senderId")
            .toString();
    QVERIFY(!senderId.isEmpty());

    // The host keeps a shared key; it starts encrypting once the viewer's cryptor is on, since
    // sealed packets reaching a depayloader that expects clear media can stop it.
    const QByteArray salt("kelvo-call-salt");
    const QByteArray key("kelvo-call-key-0123456789abcdef!");
    // Neither side names a derivation, so both use the default one, and both pass the same salt.
    // The key alone would not be enough for the viewer to open the packets.
    const QString hostKeys = get(host, "frameCryptorFactoryCreateKeyProvider",
                                 {{"keyProviderOptions", providerOptions(true, salt)}})
                                 .value("keyProviderId")
                                 .toString();
    QVERIFY(ok(host.call("keyProviderSetSharedKey",
                         {{"keyProviderId", hostKeys}, {"keyIndex", 0}, {"key", key}})));
    // The sender exists before negotiation, so its cryptor can be made now. It stays off, and the
    // first frames cross as clear media.
    const QString hostCryptor = get(host, "frameCryptorFactoryCreateFrameCryptor",
                                    PeerPair::withPc(p.host, {{"algorithm", 0},
                                                              {"participantId", "host"},
                                                              {"keyProviderId", hostKeys},
                                                              {"type", "sender"},
                                                              {"rtpSenderId", senderId}}))
                                    .value("frameCryptorId")
                                    .toString();

    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    // The receiver's id comes with the onTrack event, so the viewer's cryptor cannot be made
    // before the connection is negotiated.
    QVERIFY(spinUntil([&] { return !p.viewer.events->named("onTrack").isEmpty(); }, 10000));
    const QString receiverId = p.viewer.events->named("onTrack")
                                   .first()
                                   .toMap()
                                   .value("receiver")
                                   .toMap()
                                   .value("receiverId")
                                   .toString();
    QVERIFY(!receiverId.isEmpty());

    // The viewer keeps keys per participant and may follow one ratchet step.
    const QString viewerKeys = get(viewer, "frameCryptorFactoryCreateKeyProvider",
                                   {{"keyProviderOptions", providerOptions(false, salt, 1)}})
                                   .value("keyProviderId")
                                   .toString();
    // The participant is the one who sends the media, "host", not the viewer itself. The viewer's
    // keys are set under the same name below; another name would leave this cryptor without a key.
    const QString viewerCryptor = get(viewer, "frameCryptorFactoryCreateFrameCryptor",
                                      PeerPair::withPc(p.viewer, {{"algorithm", 0},
                                                                  {"participantId", "host"},
                                                                  {"keyProviderId", viewerKeys},
                                                                  {"type", "receiver"},
                                                                  {"rtpReceiverId", receiverId}}))
                                      .value("frameCryptorId")
                                      .toString();
    QVERIFY(!viewerCryptor.isEmpty());
    // Reads the state from the cryptor itself, because nobody listens to its events until later.
    // That delay is deliberate, as the queued events are checked afterwards.
    const auto viewerState = [&] {
        return p.viewer.plugin->cryptors()->frameCryptor(viewerCryptor)->state();
    };
    // Asks the viewer's statistics for the frames decoded so far and takes the first inbound
    // stream that has such a count.
    auto decoded = [&] {
        const QVariantList stats = viewer.value("getStats", PeerPair::withPc(p.viewer, {}))
                                       .toMap()
                                       .value("stats")
                                       .toList();
        for (const QVariant& s : stats) {
            const QVariantMap m = s.toMap();
            if (m.value("type") == "inbound-rtp" &&
                m.value("values").toMap().contains("framesDecoded"))
                return m.value("values").toMap().value("framesDecoded").toLongLong();
        }
        // No count yet. Being negative, it keeps conditions such as decoded() > 5 false until the
        // first report appears.
        return qint64(-1);
    };
    // While the viewer cannot open the packets, nothing reaches its decoder.
    auto decodesNothingFor = [&](int ms) {
        QTest::qWait(500);  // frames already inside the decoder come out first
        // Taken after the pause, so that frames which were already on their way are not counted
        // against the cryptor.
        const qint64 before = decoded();
        QTest::qWait(ms);
        const qint64 after = decoded();
        if (after != before)
            qWarning("decoded %lld frames it could not have opened", after - before);
        return after == before;
    };

    // A sender whose cryptor is off sends clear media, decoded as usual.
    QVERIFY(spinUntil([&] { return decoded() > 5; }, 15000));

    // The viewer goes first while the host still sends clear media. Its packets have no trailer,
    // so they fail to decrypt and must be held back from the decoder.
    QVERIFY(ok(viewer.call("frameCryptorSetEnabled",
                           {{"frameCryptorId", viewerCryptor}, {"enabled", true}})));
    QVERIFY(spinUntil([&] { return viewerState() == int(FrameCryptionState::DecryptionFailed); },
                      10000));
    QVERIFY(decodesNothingFor(1000));

    // From here the packets are sealed and their trailer can be read. It names slot 0, which is
    // empty at the viewer, so the state moves from a failed decryption to a missing key.
    QVERIFY(ok(
        host.call("frameCryptorSetEnabled", {{"frameCryptorId", hostCryptor}, {"enabled", true}})));
    QVERIFY(spinUntil([&] { return viewerState() == int(FrameCryptionState::MissingKey); }, 10000));
    QVERIFY(decodesNothingFor(1500));

    // With some key in the slot, the failure changes back from missing to failed. The single
    // ratchet step the viewer may try does not lead to the host's key either.
    QVERIFY(ok(viewer.call("keyProviderSetKey", {{"keyProviderId", viewerKeys},
                                                 {"keyIndex", 0},
                                                 {"key", QByteArray("a key nobody sends with")},
                                                 {"participantId", "host"}})));
    QVERIFY(spinUntil([&] { return viewerState() == int(FrameCryptionState::DecryptionFailed); },
                      10000));
    QVERIFY(decodesNothingFor(1500));

    // Replaces the wrong key in the same slot. The cryptor finds the new one with the packets that
    // follow and need not be switched off and on.
    QVERIFY(ok(viewer.call("keyProviderSetKey", {{"keyProviderId", viewerKeys},
                                                 {"keyIndex", 0},
                                                 {"key", key},
                                                 {"participantId", "host"}})));
    QVERIFY(spinUntil([&] { return viewerState() == int(FrameCryptionState::Ok); }, 10000));
    // The count is taken after the state is Ok, so the ten further frames have to come from sealed
    // packets that were opened.
    const qint64 start = decoded();
    QVERIFY(spinUntil([&] { return decoded() > start + 10; }, 15000));

    // Events that came before anyone listened arrive in order once someone does.
    BridgeClient::Recorder* viewerEvents =
        viewer.listen("VelmoWebRTC/frameCryptorEvent" + viewerCryptor);
    // Each cryptor has an event channel of its own, with its id at the end of the name.
    BridgeClient::Recorder* hostEvents = host.listen("VelmoWebRTC/frameCryptorEvent" + hostCryptor);
    QVERIFY(spinUntil(
        [&] { return viewerEvents->events.size() >= 4 && !hostEvents->events.isEmpty(); }, 5000));
    // The states are compared as a full list, so a lost event, a repeated one or one out of order
    // fails the test.
    QStringList states;
    for (const QVariant& e : viewerEvents->events) {
        QCOMPARE(e.toMap().value("event").toString(), QString("frameCryptionStateChanged"));
        QCOMPARE(e.toMap().value("participantId").toString(), QString("host"));
        states.append(e.toMap().value("state").toString());
    }
    // Four changes, although many packets failed in between: a state that stays the same is not
    // reported again.
    QCOMPARE(states, (QStringList{"decryptionFailed", "missingKey", "decryptionFailed", "ok"}));
    // The host had its key before it was switched on, so its first report is a success.
    QCOMPARE(hostEvents->events.first().toMap().value("state").toString(), QString("ok"));

    // The host ratchets; the viewer follows within its window and keeps decoding.
    const QByteArray next =
        get(host, "keyProviderRatchetSharedKey", {{"keyProviderId", hostKeys}, {"keyIndex", 0}})
            .value("result")
            .toByteArray();
    // The viewer's window is 1, so a single step is as far as it can follow. It is not told of the
    // ratchet; it notices when its current key no longer opens a packet.
    QVERIFY(spinUntil(
        [&] { return viewerEvents->has("frameCryptionStateChanged", "state", "keyRatcheted"); },
        10000));
    // "keyRatcheted" belongs to the packet that made the viewer move on; the next one opens with
    // the stored key and brings the state back to "ok".
    QVERIFY(spinUntil([&] { return viewerEvents->events.last().toMap().value("state") == "ok"; },
                      10000));
    // The viewer kept the new key in the slot for "host", and it is the same as the one the host
    // got back, although neither end sent it to the other through these calls.
    QCOMPARE(get(viewer, "keyProviderExportKey",
                 {{"keyProviderId", viewerKeys}, {"keyIndex", 0}, {"participantId", "host"}})
                 .value("result")
                 .toByteArray(),
             next);
    // Shows that frames are still being decoded after the switch, which the state alone would not
    // prove.
    const qint64 afterRatchet = decoded();
    QVERIFY(spinUntil([&] { return decoded() > afterRatchet + 10; }, 15000));

    QCOMPARE(get(viewer, "frameCryptorDispose", {{"frameCryptorId", viewerCryptor}}),
             (QVariantMap{{"result", "success"}}));
    QCOMPARE(get(host, "frameCryptorDispose", {{"frameCryptorId", hostCryptor}}),
             (QVariantMap{{"result", "success"}}));
}

// The tests run inside the callback, and the application object is made there too, so it exists
// only for the run itself. The test that needs a namespace skips itself if there is none, so the
// others can run without it. The value handed back is the number of failures, 0 for success.
int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestCryptors test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_cryptors.moc"
