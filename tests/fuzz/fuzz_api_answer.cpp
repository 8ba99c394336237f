// The server client's answer decoding on any status, Content-Type and body: a JSON object for
// an answer below 400, otherwise an ApiException whose text is not blank and whose status is
// the answer's (502 for an unreadable answer below 400). Nothing else escapes.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/core/api/api_answer.h"
#include "app/core/api/api_texts.h"
#include "tests/fuzz/fuzz_check.h"

using namespace kelvo;
using namespace kelvo::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int status = in.ConsumeIntegralInRange<int>(100, 999);
    static const char* const kTypes[] = {"application/json",
                                         "application/json; charset=utf-8",
                                         "text/html",
                                         "application/json; charset=ISO-8859-1",
                                         "application/json; charset=\"utf-16\"",
                                         ""};
    const QByteArray type = in.ConsumeBool()
                                ? QByteArray(in.PickValueInArray(kTypes))
                                : QByteArray::fromStdString(in.ConsumeRandomLengthString(40));
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QByteArray body = QByteArray::fromStdString(rest);

    const int failStatus = status < 400 ? 502 : status;
    try {
        const Json value = readAnswer(status, type, body);
        FUZZ_CHECK(status < 400);
        FUZZ_CHECK(value.is_object());
    } catch (const ApiException& e) {
        FUZZ_CHECK(!e.message().trimmed().isEmpty());
        FUZZ_CHECK(e.status() == failStatus);
        if (status < 400)
            FUZZ_CHECK(e.message() == api_text::unexpectedResponse());
    }
    if (status >= 400) {
        const ApiException e = readDownloadFailure(status, type, body);
        FUZZ_CHECK(!e.message().trimmed().isEmpty());
        FUZZ_CHECK(e.status() == status);
    }
    return 0;
}
