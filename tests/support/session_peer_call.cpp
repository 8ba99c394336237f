// The kelvo-session-peer commands and snapshot fields of the session services: the call, the
// local recording and its consent, the quality.
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/remote_session.h"
#include "app/session/session_peer.h"
#include "app/session_services/session_recording.h"
#include "toolkit/errors.h"
#include "toolkit/json.h"

namespace kelvo::test {

using app::RemoteSession;

// The two text getters go through toStd, since Json takes standard strings. Every key is written
// on each call, so a snapshot built again over the same object leaves no old call value behind.
void addCallSnapshot(Json& out, RemoteSession& s) {
    out["callPhase"] = toStd(s.callPhaseText());
    out["callNotice"] = toStd(s.callNoticeText());
    out["micMuted"] = s.micMuted();
    out["peerMicMuted"] = s.peerMicMuted();
    out["recording"] = s.recording();
    out["recordingRequested"] = s.recordingRequested();
    out["peerRecording"] = s.peerRecording();
    // Null stands for a session that gives no byte count, which keeps it apart from a count of 0.
    out["recordedBytes"] = s.recordedBytes() ? Json(*s.recordedBytes()) : Json();
    out["quality"] = toStd(s.quality());
    out["effectiveQuality"] = toStd(s.effectiveQuality());
}

namespace {

// As the host's screen does: save, then discard once saved.
QCoro::Task<> saveRecording(RemoteSession* s, QString path) {
    // The discard must stay behind this await: if saving throws, the coroutine leaves here and the
    // recording is not discarded. The session is used again after the wait, so it must outlive the
    // task.
    co_await s->recordingPart()->saveRecording(std::move(path));
    s->discardRecording();
}

// A task that is already finished, for commands whose whole effect is one plain call made before
// it.
QCoro::Task<> nothing() {
    co_return;
}

// The received audio's level, per inbound audio stream, and what the outbound video carries.
QCoro::Task<Json> mediaLevels(RemoteSession* s) {
    Json levels = Json::array();
    if (!s->peer() || !s->peer()->peerConnection())
        throw Refusal(QStringLiteral("No connection."));
    const QList<app::StatsReport> reports = co_await s->peer()->peerConnection()->getStats();
    // A report lacking audioLevel is skipped rather than counted as 0, so the list can be shorter
    // than the number of inbound audio streams, and is empty when none of them has a level.
    for (const app::StatsReport& r : reports)
        if (r.type == QLatin1String("inbound-rtp") &&
            r.values.value(QStringLiteral("kind")).toString() == QLatin1String("audio") &&
            r.values.contains(QStringLiteral("audioLevel")))
            levels.push_back(r.values.value(QStringLiteral("audioLevel")).toDouble());
    co_return Json{{"audioLevels", levels}};
}

}  // namespace

// An empty optional means the name is not one of these commands, which differs from a command that
// ran and has no result. The setters and requests take effect inside this call, before the caller
// awaits anything, and an exception from them leaves here directly instead of through the task.
std::optional<QCoro::Task<>> callCommand(RemoteSession& s, const QString& cmd, const Json& m) {
    if (cmd == QLatin1String("startCall"))
        return s.startCall();
    if (cmd == QLatin1String("answerCall"))
        return s.answerCall(getBool(m, "accept").value_or(false));
    if (cmd == QLatin1String("hangUp"))
        return s.hangUp();
    if (cmd == QLatin1String("setMicMuted")) {
        s.setMicMuted(getBool(m, "muted").value_or(false));
        return nothing();
    }
    if (cmd == QLatin1String("requestRecording")) {
        s.requestRecording();
        return nothing();
    }
    if (cmd == QLatin1String("answerRecording")) {
        s.answerRecording(getBool(m, "allow").value_or(false));
        return nothing();
    }
    if (cmd == QLatin1String("stopRecording"))
        return s.stopRecording();
    if (cmd == QLatin1String("saveRecording"))
        return saveRecording(&s, getString(m, "path").value_or(QString()));
    if (cmd == QLatin1String("requestQuality")) {
        s.requestQuality(getString(m, "value").value_or(QString()));
        return nothing();
    }
    return std::nullopt;
}

std::optional<QCoro::Task<Json>> callQuery(RemoteSession& s, const QString& cmd, const Json&) {
    if (cmd == QLatin1String("mediaLevels"))
        return mediaLevels(&s);
    return std::nullopt;
}

}  // namespace kelvo::test
