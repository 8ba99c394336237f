// Any bytes as main-channel messages, one per line, into a real RemoteSession; the first byte
// picks the session (a host before and after its security code, a viewer, a preview, a host with
// an AI agent, a host not yet approved) and one-byte lines toggle the connection, control and the
// channel. Every handler the session registers runs. The harness, shared with
// tst_channel_messages, reports a message that reached a handler the session's state refuses,
// input posted without control, a file written outside the received-files folder and what the
// session keeps past its bounds; libFuzzer keeps the input.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "tests/session/channel_messages_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_channel_messages";
    static char* argv[] = {name, nullptr};
    // Made once and never destroyed: they stay reachable to the end, so the leak check at exit
    // looks past them, and no exit handler tears them down after Qt's own globals. Each input
    // makes and ends its own server client, so no network work is left running at exit.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    static auto* harness = new kelvo::test::ChannelMessagesHarness;
    (void)app;
    const QString broken =
        harness->run(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "invariant broken: %s\n", qPrintable(broken));
        std::abort();
    }
    return 0;
}
