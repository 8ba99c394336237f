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
    // Made once and never destroyed: they stay reachable to the end, so the leak check at exit
    // looks past them, and no exit handler tears them down after Qt's own globals. Each input
    // makes and ends its own server client, so no network work is left running at exit.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    static auto* harness = new kelvo::test::SignallingFramesHarness;
    (void)app;
    const QString broken =
        harness->run(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "invariant broken: %s\n", qPrintable(broken));
        std::abort();
    }
    return 0;
}
