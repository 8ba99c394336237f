// The media bridge's check of a remote description, on any text: the first byte picks the type
// ("offer", "answer", "pranswer", "rollback"), the rest is the description as UTF-8. The verdict
// does not depend on the line ends; a refusal names an audio or video section in a bounded
// sentence and needs a bundle; a rollback is never refused; and once every section names a
// stream ("a=ssrc:" right after its m= line) nothing is refused.
#include <QString>
#include <QStringList>

#include "native/media_bridge/peer/remote_description_check.h"
#include "tests/fuzz/fuzz_check.h"

using kelvo::native::refuseRemoteDescription;

namespace {

// The text with an "a=ssrc:" line after each m= line.
QString everySectionNamed(const QString& sdp) {
    QStringList lines = sdp.split(QLatin1Char('\n'));
    QStringList out;
    out.reserve(lines.size() * 2);
    for (const QString& line : lines) {
        out.append(line);
        if (line.startsWith(QLatin1String("m=")))
            out.append(QStringLiteral("a=ssrc:1 cname:fuzz\r"));
    }
    return out.join(QLatin1Char('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const char* const kTypes[] = {"offer", "answer", "pranswer", "rollback"};
    const QString type = QString::fromLatin1(kTypes[data[0] % 4]);
    const QString sdp =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const std::optional<QString> why = refuseRemoteDescription(type, sdp);
    FUZZ_CHECK(refuseRemoteDescription(type, sdp) == why);
    QString lf = sdp;
    lf.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    FUZZ_CHECK(refuseRemoteDescription(type, lf).has_value() == why.has_value());
    if (why) {
        FUZZ_CHECK(type != QLatin1String("rollback"));
        FUZZ_CHECK(why->startsWith(QLatin1String("The audio section ")) ||
                   why->startsWith(QLatin1String("The video section ")));
        FUZZ_CHECK(why->size() <= 256);
        FUZZ_CHECK(sdp.contains(QLatin1String("a=group:BUNDLE")));
    }
    FUZZ_CHECK(!refuseRemoteDescription(type, everySectionNamed(sdp)));
    return 0;
}
