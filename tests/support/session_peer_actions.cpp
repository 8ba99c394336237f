// kelvo-session-peer's session-action and modifier-hold commands, each answering a JSON value:
//   {"seq", "cmd": "focusProbe"}              the viewer's focus request for its last click or
//                                             Tab: {"kind", "interaction", "bounds"?} or null
//   {"seq", "cmd": "toggleModifier", "code"}  the viewer asks the host to hold or let go a key
//   {"seq", "cmd": "actionsState"}            {"wireEpoch", "peerEditableFocus", "canHold",
//                                             "holding", "held" (host), "liveTicket" (host)}
#include <QCoreApplication>

#include "app/session/remote_session.h"
#include "app/session_services/session_actions.h"
#include "app/session_services/session_modifier_holds.h"

namespace kelvo::test {

using namespace kelvo::app;

namespace {

QCoro::Task<Json> focusProbe(RemoteSession& s) {
    const std::optional<QVariantMap> answer = co_await s.requestEditableFocus();
    co_return answer ? variantToJson(*answer) : Json();
}

QCoro::Task<Json> value(Json v) {
    co_return v;
}

Json actionsState(RemoteSession& s) {
    const auto epoch = s.actions()->_wireEpoch();
    Json held = Json::array();
    for (const QString& code : SessionModifierHolds::modifierOrder())
        if (s.modifierHolds()->held().contains(code))
            held.push_back(toStd(code));
    return Json{{"wireEpoch", epoch ? Json(*epoch) : Json()},
                {"peerEditableFocus", s.peerEditableFocus()},
                {"canHold", s.canHoldHostModifiers()},
                {"holding", s.hasHostModifierHolds()},
                {"held", held},
                {"liveTicket", s.modifierHolds()->liveTicket()},
                {"editableFocus",
                 s.actions()->nativeCapabilities().value(QStringLiteral("editableFocus")).toBool()},
                {"permitted", s.actions()->_permitted()}};
}

}  // namespace

std::optional<QCoro::Task<Json>> actionsCommand(RemoteSession& s, const QString& cmd,
                                                const Json& m) {
    if (cmd == QLatin1String("focusProbe"))
        return focusProbe(s);
    if (cmd == QLatin1String("toggleModifier")) {
        s.toggleHostModifier(getString(m, "code").value_or(QString()));
        return value(Json(s.hasHostModifierHolds()));
    }
    if (cmd == QLatin1String("actionsState"))
        return value(actionsState(s));
    return std::nullopt;
}

}  // namespace kelvo::test
