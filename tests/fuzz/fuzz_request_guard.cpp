// The test server's request checking on any byte stream: the verdict does not depend on how the
// bytes are split into reads, nothing passes after a refusal, no more passes than came in, and
// a refusal is a well-formed answer with a non-empty error.
#include <QByteArray>

#include "tests/fuzz/fuzz_check.h"
#include "testserver/http.h"

using namespace kelvo;
using namespace kelvo::testserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView in(reinterpret_cast<const char*>(data), qsizetype(size));

    RequestGuard whole;
    const QByteArray all = whole.feed(in);
    FUZZ_CHECK(all.size() <= in.size());

    // The same bytes in reads of 1 to 13 bytes, the sizes taken from the bytes themselves.
    RequestGuard pieces;
    QByteArray joined;
    qsizetype at = 0;
    while (at < in.size()) {
        const qsizetype n = std::min<qsizetype>(1 + uchar(in[at]) % 13, in.size() - at);
        const bool refusedBefore = pieces.refusal().has_value();
        const QByteArray out = pieces.feed(in.sliced(at, n));
        if (refusedBefore)
            FUZZ_CHECK(out.isEmpty());
        joined += out;
        at += n;
    }

    FUZZ_CHECK(whole.refusal().has_value() == pieces.refusal().has_value());
    if (whole.refusal()) {
        FUZZ_CHECK(whole.refusal()->code == pieces.refusal()->code);
        FUZZ_CHECK(whole.refusal()->webSocket == pieces.refusal()->webSocket);
        FUZZ_CHECK(!whole.refusal()->message.isEmpty());
        FUZZ_CHECK(all.isEmpty());
        FUZZ_CHECK(joined.size() <= in.size());
        const QByteArray answer = whole.refusalBytes();
        if (whole.refusal()->webSocket) {
            FUZZ_CHECK(answer.size() >= 4 && answer.size() <= 127 && uchar(answer[0]) == 0x88);
        } else {
            FUZZ_CHECK(answer.startsWith("HTTP/1.1 " + QByteArray::number(whole.refusal()->code)));
            const qsizetype end = answer.indexOf("\r\n\r\n");
            FUZZ_CHECK(end > 0);
            const auto body = parseJson(answer.mid(end + 4));
            FUZZ_CHECK(body && !getString(*body, "error").value_or(QString()).isEmpty());
        }
        FUZZ_CHECK(whole.feed(in).isEmpty());
    } else {
        FUZZ_CHECK(joined == all);
        FUZZ_CHECK(whole.requests() == pieces.requests());
        FUZZ_CHECK(whole.inWebSocket() == pieces.inWebSocket());
    }
    return 0;
}
