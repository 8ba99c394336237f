#pragma once

#include <QString>
#include <memory>
#include <string_view>

namespace kelvo::test {

// Feeds arbitrary main-channel messages to a real RemoteSession, one text frame per line, and
// checks that nothing reaches a handler that the session's state refuses: the role, a preview,
// an unapproved or ended session, the host's unconfirmed security code, an AI agent's filter and
// the connection state. The first byte picks the session (a host before and after its code, a
// viewer, a preview, a host with an agent, a host not yet approved); a line that is one byte
// 0x01 toggles the peer connection, 0x02 the host's control, 0x03 replaces the main channel.
class ChannelMessagesHarness {
public:
    ChannelMessagesHarness();
    ~ChannelMessagesHarness();
    // Empty when every rule held, else what broke.
    QString run(std::string_view input);

private:
    struct Bed;
    std::unique_ptr<Bed> bed_;
};

}  // namespace kelvo::test
