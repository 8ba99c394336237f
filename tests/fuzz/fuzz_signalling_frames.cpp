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
    // Frames make the session call a server that is not there, so the network thread of the
    // harness's server client may still be failing a connection when libFuzzer exits after its
    // time; the destructors of Qt's network globals then race that thread (a use after free in
    // the teardown, not in the frame handling). Leave without the teardown: exit handlers run
    // last registered first, and Qt registers its globals' destructors as it first uses them,
    // during the run, so the quick exit is registered again now and then. A finding never gets
    // here: libFuzzer and the sanitizers end the process themselves.
    static unsigned long runs = 0;
    if (runs++ % 1024 == 0)
        std::atexit([] { std::_Exit(0); });
    const QString broken = harness.run(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "invariant broken: %s\n", qPrintable(broken));
        std::abort();
    }
    return 0;
}
