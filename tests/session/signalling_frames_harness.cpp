/*
 * Turns one byte string into a short session run: the first byte picks the role and starting
 * state, and the rest is split at newlines and handed to the session's signalling socket frame by
 * frame. After each frame pending events run, then a chain of checks reads the session's state;
 * the first rule found broken ends the loop and becomes the result. The session and its server
 * client last for one call, while the clock is shared by every call on the same harness.
 */
#include "tests/session/signalling_frames_harness.h"

#include <QCoreApplication>

#include "app/core/api/api.h"
#include "app/session/remote_session.h"
#include "app/session/signalling_socket.h"
#include "toolkit/fake_clock.h"

namespace kelvo::test {

using namespace kelvo::app;

// Defined ahead of the defaulted destructor, because unique_ptr needs the complete type to delete
// it.
struct SignallingFramesHarness::Bed {
    FakeClock clock;
};

SignallingFramesHarness::SignallingFramesHarness() : bed_(std::make_unique<Bed>()) {}
SignallingFramesHarness::~SignallingFramesHarness() = default;

QString SignallingFramesHarness::run(std::string_view input) {
    if (input.empty())
        return {};
    // The cast keeps the result within 0 to 4 where char is signed: byte 0xFF gives 255 % 5 = 0,
    // while -1 % 5 would be -1 and match no kind.
    const int kind = static_cast<unsigned char>(input.front()) % 5;
    input.remove_prefix(1);
    const bool isHost = kind == 0 || kind == 1 || kind == 3;
    // One server client per input: nothing listens at its address, so a frame that made the
    // session call the server fails quietly, and a request still open ends with the input, so no
    // network work outlives it.
    Api api(bed_->clock, QStringLiteral("http://127.0.0.1:9"));
    RemoteSession session(api, isHost, {}, bed_->clock);
    SessionContext& ctx = session.context();
    ctx.sessionId = QStringLiteral("rs1");
    ctx.ticket = QStringLiteral("t1");
    if (kind == 0 || kind == 1 || kind == 2)
        ctx.verification = std::make_unique<SessionVerification>(isHost, ctx.sessionId);
    if (kind == 1)
        ctx.localApproval = true;
    if (kind == 3 || kind == 4) {
        ctx.unattended = true;
        ctx.approved = true;
        ctx.preview = kind == 4;
    }
    ctx.setStatus(kind == 0   ? session_text::kWaitingForRequest
                  : kind == 2 ? session_text::kWaitingForApproval
                              : session_text::kConnecting);

    QString broken;
    size_t start = 0;
    // With <=, the text after a last newline counts as a frame too: "a\n" delivers "a" and then an
    // empty frame, and an input of one byte still delivers one empty frame.
    while (start <= input.size() && broken.isEmpty()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view frame = input.substr(start, end - start);
        start = end + 1;
        // Read before the frame goes in, so a frame may bring about a terminal status but not
        // replace one.
        const bool wasTerminal = session.terminal();
        const QString before = session.status();
        ctx.signalling->receive(QString::fromUtf8(frame.data(), qsizetype(frame.size())));
        QCoreApplication::processEvents();
        if (!session_text::isStatus(session.status()))
            broken = QStringLiteral("status not a status text: ") + session.status();
        else if (wasTerminal && session.status() != before)
            broken =
                QStringLiteral("terminal status changed: ") + before + " -> " + session.status();
        else if (session.ended() && !session.terminal())
            broken = QStringLiteral("ended without a terminal status");
        else if (isHost && session.control())
            broken = QStringLiteral("a frame switched the host's control on");
        else if (session.preview() && session.control())
            broken = QStringLiteral("a preview took control");
        else if (session.verificationFailed() && session.status() != session_text::kEnded)
            broken = QStringLiteral("failed check without Ended");
        else if (!session.iceServers().is_array())
            broken = QStringLiteral("relay servers not a list");
        else if (!session.peerSignal().is_null())
            broken = QStringLiteral("a frame set the trust signal");
        else if (isHost && kind == 0 && session.approved())
            broken = QStringLiteral("a host approved without deciding");
        else if (session.consentPending())
            broken = QStringLiteral("consent asked by a frame");
    }
    // Events run once more while the session and its client still exist.
    session.dispose();
    QCoreApplication::processEvents();
    return broken;
}

}  // namespace kelvo::test
