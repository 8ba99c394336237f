// Any bytes as main-channel messages, one per line, into a real RemoteSession; the first byte
// picks the session (a host before and after its security code, a viewer, a preview, a host with
// an AI agent, a host not yet approved) and one-byte lines toggle the connection, control and the
// channel. The harness, shared with tst_channel_messages, aborts when a message reaches a
// handler that the session's state refuses; libFuzzer keeps the input.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "tests/session/channel_messages_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_channel_messages";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static kelvo::test::ChannelMessagesHarness harness;
    // As in fuzz_signalling_frames: a message may make the session call a server that is not
    // there, and Qt's network globals must not be torn down under that thread at exit.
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
