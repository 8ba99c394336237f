#pragma once

#include <QString>
#include <memory>
#include <string_view>

namespace kelvo::test {

// Feeds arbitrary main-channel messages to a real RemoteSession, one text frame per line, with
// every handler the session registers in place (files, shared folder, clipboard and its actions,
// input, displays, control, agent, call, media leg), over a scripted media bridge and host
// channel. It checks that nothing reaches a handler that the session's state refuses: the role,
// a preview, an unapproved or ended session, the host's unconfirmed security code, an AI agent's
// filter and the connection state; that the host channel is asked to post input only while the
// viewer has control; that every file the session writes lies in the received-files folder (each
// offered file is accepted into it as the save dialog would); and that what the session keeps
// stays bounded. The first byte picks the session (a host before and after its code, a viewer, a
// preview, a host with an agent, a host not yet approved); a line that is one byte 0x01 toggles
// the peer connection, 0x02 the host's control, 0x03 replaces the main channel.
class ChannelMessagesHarness {
public:
    ChannelMessagesHarness();
    ~ChannelMessagesHarness();
    enum class Lines {
        Messages,  // each line is a message as sent
        // Each line is a file, shared-folder or clipboard message built from a type byte, a
        // transfer byte and more fields, so offers, answers and cancels name the same transfers;
        // or a step of the peer on a transfer's own channel (opening it, bytes, text, the digest
        // of the bytes it sent), so accepted files are received, checked and placed.
        Shaped,
    };
    // Empty when every rule held, else what broke.
    QString run(std::string_view input, Lines lines = Lines::Messages);

private:
    struct Bed;
    std::unique_ptr<Bed> bed_;
};

}  // namespace kelvo::test
