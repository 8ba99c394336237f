#pragma once

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/serial_queue.h"
#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// Whether the viewer controls the host, and the host's control changes. A host's changes run one
// after another; each notes the generation it was asked in and drops itself when a newer change
// came, so the last request wins. A withdrawal by the server is such a change too: an enable
// still queued or waiting on the host's checks can never switch control back on after it.
class SessionControl {
public:
    explicit SessionControl(SessionContext& ctx);
    ~SessionControl();

    bool control() const { return control_; }
    bool controlRequestPending() const { return controlRequestPending_; }
    bool controlDenied() const { return controlDenied_; }
    int controlGeneration() const { return controlGeneration_; }
    bool controlWanted() const { return controlWanted_; }
    int controlOffCount() const { return controlOffCount_; }
    const std::optional<QString>& inputIssue() const { return inputIssue_; }

    // Asks for a control change; false also counts a switch-off.
    Future<void> setControl(bool enabled);
    // The signalling "control" message.
    void onSignal(const Json& message);
    // The viewer's starting state, from "ready".
    void takeReady(bool enabled) { setControlValue(enabled); }
    // The viewer takes the server's view of control after a resume.
    void takeServerControl(bool enabled);
    // The session ended: no queued change applies any more.
    void sessionEnded();

private:
    Future<void> change(bool enabled);
    QCoro::Task<> applyChange(int generation, bool enabled);
    void setControlValue(bool enabled) { control_ = enabled; }

    SessionContext& ctx_;
    bool control_ = false;
    bool controlRequestPending_ = false;
    bool controlDenied_ = false;
    int controlGeneration_ = 0;
    bool controlWanted_ = false;
    int controlOffCount_ = 0;
    std::optional<QString> inputIssue_;
    SerialQueue queue_;
};

}  // namespace kelvo::app
