// kelvo-session-peer's clipboard commands:
//   {"cmd": "clipboardAllow", "allow"}   {"cmd": "clipboardDirection", "direction"}
//   {"cmd": "clipboardSendCurrent"}
//   {"cmd": "clipboardShare"}  {"cmd": "clipboardApply"}  result: the action's result code
//   {"cmd": "clipboardImage"}  result: {"size", "sha256"} of the PNG this device's clipboard
//       holds (a local read through the platform adapter), or null
//   {"cmd": "clipboardState"}  result: {"enabled", "peerEnabled", "syncing", "maySend",
//       "mayReceive", "lastSentAt", "lastReceivedAt" (milliseconds or null), "sent",
//       "received" (counts), "pending",
//       "shareRevision", "peerShareRevision"}
// With --x-clipboard (next to --x-host) the process runs on the X display of $DISPLAY, so the
// toolkit's clipboard is that display's.
#include <cstring>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/remote_session.h"
#include "app/session_services/file_transfer.h"
#include "app/session_services/session_clipboard.h"
#include "app/session_services/session_platform.h"
#include "toolkit/json.h"

namespace kelvo::test {

using app::RemoteSession;
using app::SessionClipboard;

namespace {

Json timeOf(const std::optional<QDateTime>& at) {
    return at ? Json(at->toMSecsSinceEpoch()) : Json();
}

QCoro::Task<Json> stateOf(RemoteSession& s) {
    SessionClipboard& c = *s.clipboardSync();
    Json out{{"enabled", c.enabled()},
             {"peerEnabled", c.peerEnabled()},
             {"syncing", c.syncing()},
             {"maySend", c.maySend()},
             {"mayReceive", c.mayReceive()},
             {"lastSentAt", timeOf(c.lastSentAt())},
             {"lastReceivedAt", timeOf(c.lastReceivedAt())},
             {"sent", c.sentCount()},
             {"received", c.receivedCount()},
             {"pending", c.pendingText() ? Json(toStd(*c.pendingText())) : Json()},
             {"shareRevision", c.shareRevision()},
             {"peerShareRevision",
              c.peerShareRevision() ? Json(*c.peerShareRevision()) : Json()}};
    out["canShare"] = s.canSendClipboardItem();
    out["hasReceived"] = s.hasReceivedClipboardItem();
    out["busy"] = s.clipboardActionBusy();
    out["available"] = s.clipboardAvailable();
    Json formats = Json::array();
    for (const QString& f : s.sharedClipboardFormats())
        formats.push_back(toStd(f));
    out["shareFormats"] = formats;
    co_return out;
}

QCoro::Task<Json> done() {
    co_return Json();
}

QCoro::Task<Json> sendCurrent(RemoteSession& s) {
    co_await s.clipboardSync()->sendCurrent();
    co_return Json();
}

QCoro::Task<Json> share(RemoteSession& s) {
    QCoro::Task<QString> sharing = s.sendClipboardItem();
    const QString code = co_await std::move(sharing);
    co_return Json(toStd(code));
}

QCoro::Task<Json> apply(RemoteSession& s) {
    QCoro::Task<QString> applying = s.applyReceivedClipboardItem();
    const QString code = co_await std::move(applying);
    co_return Json(toStd(code));
}

QCoro::Task<Json> image() {
    QCoro::Task<std::optional<QVariantMap>> reading =
        app::SessionPlatform::readClipboard({QStringLiteral("image/png")});
    const std::optional<QVariantMap> read = co_await std::move(reading);
    if (!read || read->value(QStringLiteral("format")).toString() != QLatin1String("image/png"))
        co_return Json();
    const QByteArray bytes = read->value(QStringLiteral("bytes")).toByteArray();
    co_return Json{{"size", qint64(bytes.size())}, {"sha256", toStd(app::RunningHash::of(bytes))}};
}

}  // namespace

void clipboardPlatform(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--x-clipboard") == 0)
            qputenv("QT_QPA_PLATFORM", "xcb");
}

std::optional<QCoro::Task<Json>> clipboardCommand(RemoteSession& s, const QString& cmd,
                                                  const Json& m) {
    if (cmd == QLatin1String("clipboardAllow")) {
        s.clipboardSync()->allow(getBool(m, "allow").value_or(false));
        return done();
    }
    if (cmd == QLatin1String("clipboardDirection")) {
        s.clipboardSync()->setDirection(getString(m, "direction").value_or(QString()));
        return done();
    }
    if (cmd == QLatin1String("clipboardSendCurrent"))
        return sendCurrent(s);
    if (cmd == QLatin1String("clipboardState"))
        return stateOf(s);
    if (cmd == QLatin1String("clipboardShare"))
        return share(s);
    if (cmd == QLatin1String("clipboardApply"))
        return apply(s);
    if (cmd == QLatin1String("clipboardImage"))
        return image();
    return std::nullopt;
}

}  // namespace kelvo::test
