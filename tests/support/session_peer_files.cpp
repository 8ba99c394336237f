#include "tests/support/session_peer_files.h"

#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session_services/file_store_native.h"
#include "app/session_services/session_folders.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/errors.h"

namespace kelvo::test {

using namespace kelvo::app;

namespace {

TransferPtr find(RemoteSession& s, const Json& m) {
    const QString id = getString(m, "id").value_or(QString());
    for (const TransferPtr& t : s.transfers())
        if (t->id == id)
            return t;
    throw Refusal(QStringLiteral("No such transfer."));
}

// Failures of a command travel in its task, never out of filesCommand itself.
QCoro::Task<Json> cancel(RemoteSession& s, Json m) {
    s.cancelFile(find(s, m));
    co_return Json();
}

QCoro::Task<Json> closeChannel(RemoteSession& s, Json m) {
    const TransferPtr t = find(s, m);
    const auto port = std::dynamic_pointer_cast<ChannelFilePort>(t->port);
    if (!port)
        throw Refusal(QStringLiteral("The transfer has no channel."));
    co_await port->channel()->close();
    co_return Json();
}

QCoro::Task<Json> offer(RemoteSession& s, QString path) {
    const TransferPtr t = s.offerStream(openLocalFile(path));
    co_return Json(toStd(t->id));
}

QCoro::Task<Json> accept(RemoteSession& s, Json m, QString path) {
    const TransferPtr t = find(s, m);
    DiskIncoming::Place place = [path](QString partial) {
        return placeOnDisk(std::move(partial), path);
    };
    std::shared_ptr<DiskIncoming> sink =
        co_await DiskIncoming::open(path + QStringLiteral(".kelvopart"), t->size, std::move(place));
    co_await s.acceptFile(t, sink);
    co_return Json();
}

QCoro::Task<Json> publish(RemoteSession& s, std::optional<QString> path) {
    co_await s.publishFolder(std::move(path));
    co_return Json();
}

QCoro::Task<Json> request(RemoteSession& s, QString token, bool download, qint64 page) {
    co_return co_await s.requestFolder(std::move(token), download, page);
}

}  // namespace

std::optional<QCoro::Task<Json>> filesCommand(RemoteSession& s, const QString& cmd, const Json& m) {
    const QString path = getString(m, "path").value_or(QString());
    if (cmd == QLatin1String("offerFile"))
        return offer(s, path);
    if (cmd == QLatin1String("acceptFile"))
        return accept(s, m, path);
    if (cmd == QLatin1String("cancelFile"))
        return cancel(s, m);
    if (cmd == QLatin1String("closeFileChannel"))
        return closeChannel(s, m);
    if (cmd == QLatin1String("publishFolder"))
        return publish(s, getString(m, "path"));
    if (cmd == QLatin1String("requestFolder"))
        return request(s, getString(m, "token").value_or(QString()),
                       getBool(m, "download").value_or(false), getInt(m, "page").value_or(0));
    return std::nullopt;
}

void addFilesSnapshot(Json& state, RemoteSession& s) {
    Json list = Json::array();
    for (const TransferPtr& t : s.transfers())
        list.push_back(Json{{"id", toStd(t->id)},
                            {"name", toStd(t->name)},
                            {"size", t->size},
                            {"incoming", t->incoming},
                            {"state", toStd(t->state)},
                            {"done", t->done},
                            {"sha256", t->sha256 ? Json(toStd(*t->sha256)) : Json()}});
    state["transfers"] = list;
    state["folderAccess"] = s.folders()->peerFolderAccess();
}

}  // namespace kelvo::test
