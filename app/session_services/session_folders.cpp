/*
 * Lets a host share one folder and lets the viewer list it and fetch files from it over the
 * session's channel. The host opens the folder, announces whether access is allowed, and answers
 * one request at a time with a listing or by handing the file to the session's transfers. The
 * viewer likewise keeps one request open and matches its answer by number. The host's coroutines
 * check the session again after their waits, because the share or the session may have ended
 * meanwhile.
 */
#include "app/session_services/session_folders.h"

#include "toolkit/errors.h"

namespace kelvo::app {

using namespace folder_text;

SessionFolders::SessionFolders(Session session) : session_(std::move(session)) {}

SessionFolders::~SessionFolders() {
    lifetime_.end();
}

QCoro::Task<> SessionFolders::publishFolder(std::optional<QString> path) {
    const LifetimeToken alive = lifetime_.token();
    if (!session_.isHost)
        co_return;
    // If calls 4 and 5 overlap, call 4 finds the count at 5 after its open and leaves the share
    // alone, whichever open finishes first. No path leaves the folder null, which withdraws the
    // share.
    const int generation = ++folderGeneration_;
    std::shared_ptr<SharedFolder> folder;
    if (path)
        folder = co_await SharedFolder::open(*path, *session_.clock);
    // A later call wins.
    if (!alive || ended_ || session_.over() || generation != folderGeneration_)
        co_return;
    // Unfinished offers from the previous folder are cancelled with it; transfers in other states
    // are only forgotten.
    const QList<TransferPtr> offered = std::exchange(folderTransfers_, {});
    for (const TransferPtr& t : offered) {
        if (t->state == transfer_state::kOffered || t->state == transfer_state::kSending ||
            t->state == transfer_state::kAwaitingVerification) {
            session_.send(Json{{"type", "file.cancel"}, {"id", toStd(t->id)}});
            session_.transfers->_stopTransfer(t, transfer_state::kCancelled);
            session_.notify();
        }
    }
    sharedFolder_ = std::move(folder);
    _announceFolder();
    session_.notify();
}

void SessionFolders::_announceFolder() {
    if (!session_.isHost || ended_)
        return;
    session_.send(Json{{"type", "folder.access"}, {"allow", sharedFolder_ != nullptr}});
}

QCoro::Task<> SessionFolders::_answerFolder(Json message) {
    const LifetimeToken alive = lifetime_.token();
    const auto request = getInt(message, "request");
    const auto token = getString(message, "token");
    const auto page = getInt(message, "page");
    // A request arriving while another runs gets no answer at all, so the viewer must not send two
    // at once.
    if (!session_.isHost || folderBusy_ || !request || !token ||
        token->size() > SharedFolder::kMaxTokenUnits || !page)
        co_return;
    const qint64 r = *request;
    if (!sharedFolder_) {
        session_.send(Json{{"type", "folder.result"}, {"request", r}, {"ok", false}});
        co_return;
    }
    folderBusy_ = true;
    const int offCount = session_.controlOffCount ? session_.controlOffCount() : 0;
    // This reference keeps the folder alive through the read and lets the check afterwards notice
    // that another was published.
    const std::shared_ptr<SharedFolder> folder = sharedFolder_;
    const bool download = getBool(message, "download").value_or(false);
    bool ok = false;
    Json listing;
    try {
        std::optional<OutgoingFile> file;
        if (download) {
            file = co_await folder->read(*token);
        } else {
            listing = co_await folder->list(*token, *page);
        }
        if (!alive)
            co_return;
        if (ended_ || session_.over() || !session_.ready() || sharedFolder_ != folder)
            throw Refusal(kShareEnded);
        // Comparing counts also catches control that ended and was granted again during the read:
        // 2 before and 3 after refuses the result.
        if (session_.agentParticipant && session_.agentParticipant() && session_.controlOffCount &&
            session_.controlOffCount() != offCount)
            throw Refusal(kControlEnded);
        if (file) {
            const TransferPtr t = session_.transfers->offerStream(std::move(*file));
            folderTransfers_.append(t);
        }
        ok = true;
    } catch (...) {
        // Any failure, including the refusals above, reaches the viewer as a plain ok false
        // without its reason.
        if (!alive)
            co_return;
    }
    folderBusy_ = false;
    if (ended_)
        co_return;
    Json answer{{"type", "folder.result"}, {"request", r}, {"ok", ok}};
    if (ok && !download) {
        answer["entries"] = listing["entries"];
        answer["more"] = listing["more"];
    }
    session_.send(answer);
}

bool SessionFolders::canBrowseFolders() const {
    return !session_.isHost && session_.ready() && peerFolderAccess_;
}

QCoro::Task<Json> SessionFolders::requestFolder(QString token, bool download, qint64 page) {
    const LifetimeToken alive = lifetime_.token();
    if (!canBrowseFolders() || folderWaiter_)
        throw Refusal(kHostUnavailable);
    folderWaiter_.emplace();
    const qint64 id = ++folderRequestId_;
    Future<Json> result = folderWaiter_->future();
    session_.send(Json{{"type", "folder.request"},
                       {"request", id},
                       {"token", toStd(token)},
                       {"page", page},
                       {"download", download}});
    Promise<Json> timeout = *folderWaiter_;
    Timer timer = session_.clock->singleShot(
        kRequestWaitMs, [timeout]() mutable { timeout.rejectWith(Refusal(kRequestTimedOut)); });
    std::exception_ptr failure;
    Json answer;
    try {
        answer = co_await result;
    } catch (...) {
        // Kept until the waiter is cleared below; leaving at once would make later requests fail
        // as unavailable.
        failure = std::current_exception();
    }
    if (!alive)
        co_return Json();
    timer.cancel();
    if (folderRequestId_ == id)
        folderWaiter_.reset();
    if (failure)
        std::rethrow_exception(failure);
    if (getBool(answer, "ok") != true)
        throw Refusal(kHostRefused);
    co_return answer;
}

void SessionFolders::_completeFolder(const Json& message) {
    if (!folderWaiter_ || folderWaiter_->settled())
        return;
    // A late answer to request 7, which timed out, is ignored while request 8 waits.
    if (getInt(message, "request") != folderRequestId_)
        return;
    folderWaiter_->resolve(message);
}

void SessionFolders::onFolderAccess(const Json& message) {
    peerFolderAccess_ = getBool(message, "allow") == true;
    // Answers the pending request locally, so its caller is refused at once instead of waiting out
    // the 15 seconds.
    if (!peerFolderAccess_)
        _completeFolder(Json{{"request", folderRequestId_}, {"ok", false}});
    session_.notify();
}

void SessionFolders::sessionEnded() {
    if (ended_)
        return;
    // From here a folder open or read still under way finishes without publishing or answering.
    ended_ = true;
    sharedFolder_.reset();
    _completeFolder(Json{{"request", folderRequestId_}, {"ok", false}});
}

}  // namespace kelvo::app
