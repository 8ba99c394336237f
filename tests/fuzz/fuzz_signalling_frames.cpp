// Any bytes as signalling frames, one per line, into a real RemoteSession; the first byte picks
// the session (host by code, host that accepted an ask, viewer, anytime-access host, preview).
// The harness, shared with tst_signalling_frames, checks after every frame that the session is in
// a state its rules allow; a broken rule aborts with what broke, and libFuzzer keeps the input.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "tests/session/signalling_frames_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_signalling_frames";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static kelvo::test::SignallingFramesHarness harness;
    const QString broken = harness.run(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "invariant broken: %s\n", qPrintable(broken));
        std::abort();
    }
    return 0;
}
