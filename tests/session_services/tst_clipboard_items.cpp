// Clipboard items: the content check on small hand-made PNGs, the offer check, the action's
// labels, and one PNG over a real item channel between two peer connections of one bridge
// (inside a network namespace the test makes; those rows skip without one).
#include <QBuffer>
#include <QImage>
#include <QtTest>

#include "app/session_services/clipboard_actions.h"
#include "app/session_services/session_platform.h"
#include "tests/session_services/transfer_pair.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Bitwise form of the CRC-32 that PNG chunks carry: start with all ones, take the low bit first,
// and invert at the end. The hand-made chunks need a correct value, or a decoder could refuse them
// for their checksum instead of for the fault a row is about.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to
        // 0xFFFFFFFF and disturb the upper 24 bits. In the loop below, 0 - (crc & 1) is all ones
        // or zero, so the polynomial is applied only when the bit shifted out is 1.
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers most significant byte first, whatever the host order: 4000 becomes 00 00
// 0F A0.
QByteArray be32(quint32 v) {
    QByteArray out(4, 0);
    out[0] = char(v >> 24);
    out[1] = char(v >> 16);
    out[2] = char(v >> 8);
    out[3] = char(v);
    return out;
}

// The length field counts the data alone, while the CRC covers type and data. A chunk is therefore
// its data plus 12 bytes.
QByteArray chunk(const QByteArray& type, const QByteArray& data) {
    return be32(quint32(data.size())) + type + data + be32(crc32(type + data));
}

QByteArray pngOf(int width, int height, bool noisy = false) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // The pattern compresses badly on purpose, so the base image has real image data of some
    // length. The moduli keep each channel within 0 to 255.
    if (noisy)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, qRgb((x * 7919 + y * 104729) % 251, (x * y) % 253,
                                          (x + 3 * y) % 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The PNG with `extra` put just before its "IEND" chunk.
QByteArray withChunkBeforeEnd(const QByteArray& png, const QByteArray& extra) {
    // An IEND chunk has no data and so is exactly 12 bytes: length, type and CRC. This holds only
    // while png ends with such a chunk and has nothing after it.
    return png.left(png.size() - 12) + extra + png.right(12);
}

// A valid PNG of exactly `size` bytes: a private ancillary chunk fills the gap.
QByteArray pngOfSize(qint64 size) {
    const QByteArray base = pngOf(64, 64, true);
    // The 12 is the filler chunk's own length, type and CRC. With a base of 5,000 bytes and a size
    // of 100,000, fill is 94,988, and 5,000 + 12 + 94,988 gives the size back. The size must be at
    // least the base plus 12, as fill must not be negative.
    const qint64 fill = size - base.size() - 12;
    return withChunkBeforeEnd(base, chunk("kuTy", QByteArray(int(fill), 'k')));
}

}  // namespace

class TestClipboardItems : public QObject {
    Q_OBJECT
private slots:
    void contentCheck_data();
    void contentCheck();
    void textLimits_data();
    void textLimits();
    void offerCheck_data();
    void offerCheck();
    void labels();
    void itemChannel_data();
    void itemChannel();
};

void TestClipboardItems::contentCheck_data() {
    QTest::addColumn<QByteArray>("bytes");
    // What the quick isClipboardPng check should answer, while "valid" is for the full check. Rows
    // with true and false pass the quick check and must be caught by the full one.
    QTest::addColumn<bool>("header");
    QTest::addColumn<bool>("valid");
    const QByteArray small = pngOf(4, 3);
    QTest::newRow("a small image") << small << true << true;
    QTest::newRow("8192 x 1") << pngOf(8192, 1) << true << true;
    QTest::newRow("8193 x 1: within the pixel limit, too wide")
        << pngOf(8193, 1) << true << false;
    // Offset 33 is the end of the header chunk: 8 signature bytes, then 12 + 13 bytes of IHDR.
    QByteArray animated = small;
    // "acTL" right after the header chunk, as animated images carry it.
    animated.insert(33, chunk("acTL", be32(2) + be32(0)));
    QTest::newRow("acTL") << animated << true << false;
    QTest::newRow("bytes after IEND") << small + QByteArray("x") << true << false;
    QTest::newRow("a whole chunk after IEND")
        << small + chunk("tEXt", "late") << true << false;
    // The chunk claims 4,000 bytes, but only 32 follow its type: 20 zeros and the old IEND. A walk
    // over the chunks has to compare the length with what is left before it skips ahead.
    QByteArray truncated = small.left(small.size() - 12) + be32(4000) + QByteArray("IDAT");
    truncated += QByteArray(20, 0) + small.right(12);
    QTest::newRow("a chunk longer than the bytes left") << truncated << true << false;
    // Of the 12 IEND bytes 7 remain: the length and "IEN".
    QTest::newRow("cut short") << small.left(small.size() - 5) << true << false;
    // The two data bytes have a matching CRC, so the length of the end chunk is the only thing
    // wrong.
    QByteArray longEnd = small.left(small.size() - 12) + chunk("IEND", "xy");
    QTest::newRow("IEND with data") << longEnd << true << false;
    // The image data removed: header, then the end.
    const QByteArray noData = small.left(33) + small.right(12);
    QTest::newRow("no IDAT") << noData << true << false;
    QByteArray corrupt = small;
    // The offset skips the 4 type letters and the 2 bytes of the zlib header, so the first byte of
    // the compressed stream is changed. The chunk lengths stay right, and the layout alone does
    // not show the damage.
    corrupt[small.indexOf("IDAT") + 6] = char(corrupt[small.indexOf("IDAT") + 6] ^ 0x5A);
    QTest::newRow("image data that does not decode") << corrupt << true << false;
    QByteArray wrongSignature = small;
    wrongSignature[1] = 'Q';
    QTest::newRow("not a PNG signature") << wrongSignature << false << false;
    // Size limits belong to the quick check too: one byte over fails both columns, and the row
    // after it, exactly at the limit, passes both.
    QTest::newRow("8,388,609 bytes")
        << pngOfSize(kClipboardPngMaxBytes + 1) << false << false;
    QTest::newRow("8,388,608 bytes") << pngOfSize(kClipboardPngMaxBytes) << true << true;
    // One byte short of signature plus header chunk, the same lower bound that the offer rows test
    // with 33 and 32.
    QTest::newRow("32 bytes") << small.left(32) << false << false;
}

void TestClipboardItems::contentCheck() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, header);
    QFETCH(bool, valid);
    QCOMPARE(SessionPlatform::isClipboardPng(bytes), header);
    QCOMPARE(validatedClipboardItem(ClipboardItem::ofPng(bytes)), valid);
    // The same bytes labelled as text are never an item.
    ClipboardItem mislabelled = ClipboardItem::ofPng(bytes);
    // The bytes stay as they were, so even in the rows with a valid image the format alone must
    // cause the refusal.
    mislabelled.format = QStringLiteral("image/jpeg");
    QVERIFY(!validatedClipboardItem(mislabelled));
}

void TestClipboardItems::textLimits_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("one unit") << QStringLiteral("a") << true;
    QTest::newRow("16,000 letters") << QString(16000, QLatin1Char('a')) << true;
    QTest::newRow("16,001 letters") << QString(16001, QLatin1Char('a')) << false;
    // 16,000 units of which 3,000 quotes: 16,000 + 3,000 escapes + 2 quotes = 19,002 < 39,000.
    QTest::newRow("16,000 units with some escapes")
        << QString(13000, QLatin1Char('a')) + QString(3000, QLatin1Char('"')) << true;
    // 3,833 control characters become 6 characters each: 3,833 x 6 + 2 = 23,000; with 12,167
    // letters the JSON form is 35,167, under the limit.
    QTest::newRow("16,000 units, 35,167 JSON characters")
        << QString(12167, QLatin1Char('a')) + QString(3833, QChar(0x01)) << true;
    // A control character takes 6 JSON characters, a quote 2: 11,398 letters, 4,599 control
    // characters and 3 quotes are 16,000 units and, with the two quotes around, 39,000 characters.
    QTest::newRow("16,000 units at 39,000 JSON characters")
        << QString(11398, QLatin1Char('a')) + QString(4599, QChar(0x01)) +
               QString(3, QLatin1Char('"'))
        << false;
    // One quote fewer and one letter more than the row before, still 16,000 units: 11,399 + 4,599
    // x 6 + 2 x 2 + 2 = 38,999. Together the two rows pin the JSON limit as exclusive.
    QTest::newRow("16,000 units at 38,999 JSON characters")
        << QString(11399, QLatin1Char('a')) + QString(4599, QChar(0x01)) +
               QString(2, QLatin1Char('"'))
        << true;
    // Ten UTF-8 bytes, two for each letter, make five UTF-16 units.
    QTest::newRow("Arabic text") << QString::fromUtf8("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7")
                                 << true;
}

void TestClipboardItems::textLimits() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(validClipboardText(text), valid);
    // The item check must agree with the plain text check in every row, so that both keep the same
    // limits.
    QCOMPARE(validatedClipboardItem(ClipboardItem::ofText(text)), valid);
}

void TestClipboardItems::offerCheck_data() {
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<QStringList>("formats");
    QTest::addColumn<bool>("valid");
    const QStringList both{kClipboardPng, kClipboardText};
    const QStringList textOnly{kClipboardText};
    QTest::newRow("text") << QByteArray(R"({"format":"text/plain","text":"hi"})") << both << true;
    QTest::newRow("empty text") << QByteArray(R"({"format":"text/plain","text":""})") << both
                                << false;
    QTest::newRow("text as a number")
        << QByteArray(R"({"format":"text/plain","text":5})") << both << false;
    QTest::newRow("image") << QByteArray(R"({"format":"image/png","size":33})") << both << true;
    QTest::newRow("image of 32 bytes")
        << QByteArray(R"({"format":"image/png","size":32})") << both << false;
    QTest::newRow("image of 8 MiB")
        << QByteArray(R"({"format":"image/png","size":8388608})") << both << true;
    QTest::newRow("image over 8 MiB")
        << QByteArray(R"({"format":"image/png","size":8388609})") << both << false;
    // JSON numbers can have fractions, so a size that is merely cut to 100 would wrongly pass.
    QTest::newRow("size as a fraction")
        << QByteArray(R"({"format":"image/png","size":100.5})") << both << false;
    // The size is fine here; the offer fails because its format is not in the list passed along.
    QTest::newRow("image the action does not carry")
        << QByteArray(R"({"format":"image/png","size":100})") << textOnly << false;
    // This format is in the list, so the refusal has to come from the format itself being
    // unsupported.
    QTest::newRow("unknown format")
        << QByteArray(R"({"format":"text/html","text":"<b>"})") << QStringList{"text/html"}
        << false;
}

void TestClipboardItems::offerCheck() {
    QFETCH(QByteArray, offer);
    QFETCH(QStringList, formats);
    QFETCH(bool, valid);
    const auto message = parseJson(offer);
    // Every row is well-formed JSON. Stopping here keeps a parse failure from looking like a
    // refused offer, and guards the dereference below.
    QVERIFY(message);
    QCOMPARE(validClipboardOffer(*message, formats), valid);
}

void TestClipboardItems::labels() {
    ClipboardAction paste(7, 3, QStringLiteral("paste"), {kClipboardText}, 0);
    // The second constructor argument comes before the first in this label, whereas the share
    // label below has no 5 in it at all.
    QCOMPARE(paste.label(), QStringLiteral("kelvo-clipboard-3-7"));
    ClipboardAction share(12, 5, QStringLiteral("share"), {kClipboardPng}, 0,
                          QStringLiteral("viewer"), true);
    QCOMPARE(share.label(), QStringLiteral("kelvo-clipboard-share-viewer-12"));
    // The result completes once.
    QVERIFY(paste.complete(clipboard_result::kPasted));
    // The first outcome wins, and the later caller learns from the false that its own was not
    // used.
    QVERIFY(!paste.complete(clipboard_result::kCancelled));
    QVERIFY(paste.result.future().isReady());
    // Releasing forgets the item and the focus.
    paste.item = ClipboardItem::ofText(QStringLiteral("x"));
    paste.focus = QVariantMap{{QStringLiteral("target"), QStringLiteral("t")}};
    paste.release();
    QVERIFY(!paste.item && !paste.focus);
}

void TestClipboardItems::itemChannel_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("taken");
    QTest::newRow("65,536 + 34,464 taken") << "sender" << true;
    // The total and the digest are right in this row, so only the way the bytes are split can
    // cause the refusal.
    QTest::newRow("50,000 + 50,000 refused") << "halves" << false;
    QTest::newRow("a wrong digest") << "wrongDigest" << false;
    QTest::newRow("closed before the last bytes") << "closeEarly" << false;
    QTest::newRow("the action ended meanwhile") << "inactive" << false;
    QTest::newRow("long text ignored") << "longText" << true;
}

void TestClipboardItems::itemChannel() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    QFETCH(QString, mode);
    QFETCH(bool, taken);
    BridgePair pair;
    QVERIFY(pair.connect());
    // The label is built from the first 8 characters of the row name without spaces, for example
    // "65,536+" or "awrong". A new row needs a different beginning to get a label of its own.
    const QString label = QStringLiteral("kelvo-clipboard-1-") + QString(QTest::currentDataTag())
                                                                     .left(8)
                                                                     .remove(QLatin1Char(' '));
    auto [mine, theirs] = pair.channel(pair.a, label);
    QVERIFY(mine && theirs);
    auto out = std::make_shared<ChannelFilePort>(mine);
    auto in = std::make_shared<ChannelFilePort>(theirs);
    const QByteArray png = pngOfSize(100'000);
    // Makes sure the image itself is acceptable, so that a refusal below can only come from the
    // transfer.
    QVERIFY(validatedClipboardItem(ClipboardItem::ofPng(png)));

    bool active = true;
    std::optional<QByteArray> item;
    int failures = 0;
    QList<qint64> pieces;
    ClipboardImageReceiver::Callbacks callbacks;
    // The callbacks capture locals by reference. Changing active later is therefore seen by the
    // receiver, and these locals must outlive its use of them.
    callbacks.active = [&] { return active; };
    callbacks.onItem = [&](QByteArray bytes) { item = std::move(bytes); };
    // Counted instead of flagged, so that a second report of the same failure is noticed.
    callbacks.onFailed = [&] { ++failures; };
    // The receiver is listening, with the expected size, before either coroutine below sends
    // anything.
    auto receiver = ClipboardImageReceiver::start(png.size(), in, callbacks);

    bool sent = false, finished = false;
    // The closure has a name because a coroutine lambda reaches its captures through the closure
    // object, which must still exist when the coroutine resumes. The result is stored before
    // finished is set, so sent is settled once finished is true.
    auto run = [&]() -> QCoro::Task<> {
        sent = co_await sendClipboardImage(png, out);
        finished = true;
    };
    const QString digest = RunningHash::of(png);
    // Plays the sender by hand, so a row can choose the pieces, the digest message and an early
    // close. The parameters are taken by value: they then live in the coroutine frame, and the
    // temporaries passed by the callers may go away while it is suspended.
    auto raw = [&](QList<QByteArray> parts, QString done, bool closeAfter) -> QCoro::Task<> {
        Future<void> opened = out->opened();
        co_await opened;
        for (const QByteArray& p : parts) {
            pieces.append(p.size());
            QCoro::Task<> piece = out->sendBytes(p);
            co_await std::move(piece);
        }
        // An empty digest means that no closing message is sent at all.
        if (!done.isEmpty())
            out->sendText(QStringLiteral("{\"done\":\"%1\"}").arg(done));
        if (closeAfter)
            out->close();
        finished = true;
    };

    // Kept at function scope, so the task object outlasts the waits below.
    std::optional<QCoro::Task<>> task;
    if (mode == QLatin1String("sender") || mode == QLatin1String("longText")) {
        // A 200-digit "ack" goes to the receiver ahead of the image. The normal transfer that
        // follows must still succeed.
        if (mode == QLatin1String("longText"))
            out->sendText(QStringLiteral("{\"ack\":\"%1\"}").arg(QString(200, QLatin1Char('9'))));
        task.emplace(run());
    } else if (mode == QLatin1String("halves")) {
        task.emplace(raw({png.left(50'000), png.mid(50'000)}, digest, false));
    } else if (mode == QLatin1String("wrongDigest")) {
        // The pieces are split at 65,536, leaving 34,464, so the digest is the only thing wrong.
        task.emplace(raw({png.left(65'536), png.mid(65'536)}, QString(64, QLatin1Char('0')), false));
    } else if (mode == QLatin1String("closeEarly")) {
        task.emplace(raw({png.left(65'536)}, {}, true));
    } else if (mode == QLatin1String("inactive")) {
        // Must come before raw is called, since a QCoro task runs at once up to its first
        // suspension.
        active = false;
        task.emplace(raw({png.left(65'536), png.mid(65'536)}, digest, false));
    }
    // Waits for either outcome, so a wrong one ends the wait early and is reported by the checks
    // below instead of by the timeout.
    QVERIFY(spinUntil([&] { return item.has_value() || failures > 0; }, 15000));
    if (taken) {
        QVERIFY(item.has_value());
        QVERIFY(*item == png);
        QCOMPARE(failures, 0);
        // The item can arrive while the sending coroutine is still suspended, so sent may be read
        // only after this wait.
        QVERIFY(spinUntil([&] { return finished; }, 10000));
        QVERIFY(sent);
    } else {
        QVERIFY(!item.has_value());
        QCOMPARE(failures, 1);
        // Nothing more happens: a late digest or close does not turn it into an item.
        QVERIFY(spinUntil([&] { return finished; }, 10000));
        // Gives messages still under way time to arrive before the same two checks are repeated.
        QTest::qWait(50);
        QVERIFY(!item.has_value());
        QCOMPARE(failures, 1);
    }
    // Success and failure both leave the receiver finished, before stop is called.
    QVERIFY(receiver->finished());
    receiver->stop();
    out->close();
    in->close();
}

int main(int argc, char** argv) {
    // The application object is created inside the callback, so it belongs to the run that
    // executes the tests. QCoreApplication is enough, as QImage needs no GUI application.
    return kelvo::test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestClipboardItems test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_clipboard_items.moc"
