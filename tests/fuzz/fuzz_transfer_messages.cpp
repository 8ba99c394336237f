// The file-transfer, shared-folder and clipboard-action messages of the main channel into a real
// RemoteSession with all its handlers: each line is read as a type byte, a transfer byte and more
// fields (a JSON object), so an offer, its acceptance, its receipt and its cancel name the same
// transfer and the fuzzer reaches their later states; one-byte lines toggle the connection,
// control and the channel as in fuzz_channel_messages, and the harness (shared with
// tst_channel_messages) checks the same invariants.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "tests/session/channel_messages_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_transfer_messages";
    static char* argv[] = {name, nullptr};
    // Made once and never destroyed: they stay reachable to the end, so the leak check at exit
    // looks past them, and no exit handler tears them down after Qt's own globals. Each input
    // makes and ends its own server client, so no network work is left running at exit.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    static auto* harness = new kelvo::test::ChannelMessagesHarness;
    (void)app;
    const QString broken = harness->run(std::string_view(reinterpret_cast<const char*>(data), size),
                                        kelvo::test::ChannelMessagesHarness::Lines::Shaped);
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "invariant broken: %s\n", qPrintable(broken));
        std::abort();
    }
    return 0;
}
