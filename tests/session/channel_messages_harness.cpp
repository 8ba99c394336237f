#include "tests/session/channel_messages_harness.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <map>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_peer.h"
#include "app/session_services/clipboard_actions.h"
#include "app/session_services/file_store_native.h"
#include "app/session_services/session_transfers.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

using namespace kelvo::app;
using Taker = SessionChannel::Taker;

namespace {

bool isRelease(const QVariantMap& event) {
    const QString action = event.value(QStringLiteral("action")).toString();
    if (action == QLatin1String("key"))
        return event.value(QStringLiteral("down")) == QVariant(false);
    return action == QLatin1String("pointer") &&
           event.value(QStringLiteral("phase")) == QVariant(QStringLiteral("up"));
}

}  // namespace

struct ChannelMessagesHarness::Bed {
    Bed() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(mediaLink.appEnd());
        // The bridge's native end takes every call; what the session sends is not the question.
        media.setMethodCallHandler(
            [](const MethodCall&, MethodResult result) { result.success(QVariant()); });
        NativeHost::bind(hostLink.appEnd());
        host.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            // Without control the host may still lift what it holds (a key's or a button's up,
            // as the holds and a release send them), never press or move.
            if (call.method == QLatin1String("input") && current && current->isHost &&
                !current->control->control() && !isRelease(call.arguments.toMap()) &&
                broken.isEmpty())
                broken = QStringLiteral(
                             "the host channel was asked to post input without "
                             "control: ") +
                         toQString(dumpJson(variantToJson(call.arguments)));
            if (call.method == QLatin1String("permissions"))
                return result.success(QVariantMap{{"input", true}, {"screen", true}});
            if (call.method == QLatin1String("lockScreen"))
                return result.success(true);
            result.success(QVariant());
        });
        received = QDir(sandbox.path()).filePath(QStringLiteral("home/user/received"));
        QDir().mkpath(received);
        // The save dialog of a person who takes every file into the received-files folder under
        // the name the session suggests.
        setSaveDialog([this](QString name) -> QCoro::Task<std::optional<QString>> {
            const QString path = QDir::cleanPath(received + QLatin1Char('/') + name);
            if (QFileInfo(path).absolutePath() != received) {
                if (broken.isEmpty())
                    broken = "a received file was named out of its folder: " + name;
                co_return std::nullopt;
            }
            co_return path;
        });
    }
    ~Bed() {
        setSaveDialog({});
        NativeHost::bind(nullptr);
        WebRTC::resetForTesting();
    }

    FakeClock clock;
    MessengerLink mediaLink;
    MethodChannel media{mediaLink.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
    MessengerLink hostLink;
    MethodChannel host{hostLink.nativeEnd(), QString::fromLatin1(NativeHost::kChannel)};
    QTemporaryDir sandbox;
    QString received;
    SessionContext* current = nullptr;
    QString broken;
    int channels = 0;
    int choosing = 0;  // offers being accepted into the received-files folder
};

ChannelMessagesHarness::ChannelMessagesHarness() : bed_(std::make_unique<Bed>()) {}
ChannelMessagesHarness::~ChannelMessagesHarness() = default;

namespace {

bool agentMayPass(const QString& type, bool full) {
    if (type == QLatin1String("agent.observe") || type == QLatin1String("agent.action"))
        return true;
    return full &&
           (type == QLatin1String("clipboard") || type == QLatin1String("clipboard.transfer") ||
            type == QLatin1String("clipboard.permission") ||
            type == QLatin1String("display.select") || type == QLatin1String("folder.request") ||
            type.startsWith("file."));
}

// The person accepts a file offer: the save dialog places it, the session receives into it. A
// place that cannot be had ("could not be saved here") leaves the offer as it was.
QCoro::Task<> acceptOffer(RemoteSession* session, TransferPtr transfer, int* choosing) {
    try {
        std::shared_ptr<IncomingFile> sink =
            co_await chooseIncoming(transfer->name, transfer->size);
        if (sink) {
            QCoro::Task<> accepting = session->acceptFile(transfer, std::move(sink));
            co_await accepting;
        }
    } catch (const KelvoException&) {
    }
    --*choosing;
}

// Every file under `root` that is not inside `folder`.
QStringList filesOutside(const QString& root, const QString& folder) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(folder + QLatin1Char('/')))
            out.append(path);
    }
    return out;
}

const char* const kShapedTypes[] = {"file.offer",    "file.accept",          "file.receipt",
                                    "file.cancel",   "clipboard.transfer",   "clipboard.request",
                                    "clipboard",     "clipboard.permission", "folder.request",
                                    "folder.result", "folder.access"};
const char* const kFileIds[] = {"0123456789abcdef0123456789abcdef",
                                "fedcba9876543210fedcba9876543210",
                                "00000000000000000000000000000001"};
// Past the message types, what the peer does on a transfer's own channel: opens it, sends bytes,
// sends text, sends the digest of every byte it sent there.
enum ChannelStep { kOpen = int(std::size(kShapedTypes)), kBytes, kText, kDone, kSteps };

// A message of the file, shared-folder and clipboard families from a line read as its type (the
// first byte), the transfer it names (the second: one of three file ids, clipboard ids 1 to 3)
// and more fields (the rest, a JSON object, or nothing).
std::string shapedMessage(std::string_view line) {
    const std::string type = kShapedTypes[static_cast<unsigned char>(line[0]) % kSteps];
    const int which = static_cast<unsigned char>(line[1]) % 3;
    Json m{{"type", type}};
    if (type.starts_with("file.")) {
        m["id"] = kFileIds[which];
        if (type == "file.offer") {
            m["name"] = "notes.txt";
            m["size"] = 5;
        }
    } else if (type.starts_with("clipboard.")) {
        m["id"] = which + 1;
    }
    if (const auto more = parseJson(QByteArray(line.data() + 2, qsizetype(line.size() - 2)));
        more && more->is_object())
        for (const auto& [key, value] : more->items())
            if (key != "type")
                m[key] = value;
    return dumpJson(m);
}

}  // namespace

QString ChannelMessagesHarness::run(std::string_view input, Lines lines) {
    if (input.empty())
        return {};
    const int kind = static_cast<unsigned char>(input.front()) % 6;
    input.remove_prefix(1);
    const bool isHost = kind != 2 && kind != 3;
    // One server client per input: nothing listens at its address, and a request a message
    // started ends with it, so no network work outlives the input.
    Api api(bed_->clock, QStringLiteral("http://127.0.0.1:9"));
    RemoteSession session(api, isHost, {}, bed_->clock);
    SessionContext& ctx = session.context();
    ctx.sessionId = QStringLiteral("rs1");
    if (kind == 0 || kind == 1 || kind == 2) {
        ctx.verification = std::make_unique<SessionVerification>(isHost, ctx.sessionId);
        if (kind == 1)
            ctx.verification->markConfirmed();
    }
    if (kind == 4) {
        const Json agent{{"kind", "agent"}, {"agentId", "A1"}, {"onBehalfOfId", "U1"}};
        ctx.approval->onRequest(Json{{"type", "request"}, {"participant", agent}});
    }
    ctx.preview = kind == 3;
    ctx.approved = kind != 5;
    ctx.connected = true;
    bed_->current = &ctx;
    bed_->broken.clear();

    QString& broken = bed_->broken;
    session.channel()->onDispatch = [&](const QString& type) {
        const SessionChannel::Rule* r = SessionChannel::rule(toStd(type));
        const bool hasAgent = isHost && !ctx.approval->participant().is_null();
        if (!broken.isEmpty())
            return;
        if (!r)
            broken = "a type no table names was dispatched: " + type;
        else if (ctx.preview)
            broken = "a preview dispatched " + type;
        else if (!ctx.approved || ctx.ended || ctx.terminal())
            broken = "dispatched without approval or after the end: " + type;
        else if (isHost && ctx.verification && !ctx.verification->confirmed() &&
                 type != QLatin1String("control.request"))
            broken = "the code gate let through " + type;
        else if (hasAgent && !agentMayPass(type, ctx.approval->agentMode() == "full"))
            broken = "the agent filter let through " + type;
        else if (!r->stateExchange && !ctx.connected)
            broken = "dispatched while not connected: " + type;
        else if ((r->takenBy == Taker::Host && !isHost) ||
                 (r->takenBy == Taker::Viewer && isHost) ||
                 (r->takenBy == Taker::HostWithAgent && !hasAgent))
            broken = "taken by the wrong role: " + type;
        else if (isHost && type == QLatin1String("input") && !ctx.control->control())
            broken = "host input taken without control";
    };
    auto newChannel = [this]() {
        return std::make_shared<RTCDataChannelNative>(
            QStringLiteral("PC1"), QStringLiteral("kelvo"),
            QStringLiteral("DC%1").arg(++bed_->channels), RTCDataChannelState::Open);
    };
    session.channel()->bindData(newChannel());

    QSet<const Transfer*> offered;
    // The transfers' own channels the peer opened, with what it sent on each.
    struct PeerChannel {
        std::shared_ptr<RTCDataChannelNative> channel;
        QByteArray sent;
    };
    std::map<int, PeerChannel> peerChannels;
    std::vector<TransferPtr> accepted;  // kept alive until their choice ended
    size_t start = 0;
    while (start <= input.size() && broken.isEmpty()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        const bool wasTerminal = session.terminal();
        const QString before = session.status();
        if (line == "\x01") {
            ctx.connected = !ctx.connected;
            session.channel()->announceTools();
        } else if (line == "\x02") {
            ctx.control->takeReady(!ctx.control->control());
        } else if (line == "\x03") {
            session.channel()->bindData(newChannel());
        } else if (lines == Lines::Shaped && line.size() >= 2 &&
                   static_cast<unsigned char>(line[0]) % kSteps >= kOpen) {
            const int step = static_cast<unsigned char>(line[0]) % kSteps;
            const int which = static_cast<unsigned char>(line[1]) % 6;
            const QByteArray rest(line.data() + 2, qsizetype(line.size() - 2));
            if (step == kOpen) {
                // A file's channel, or a clipboard item's under this connection's epoch.
                const QString label = which < 3 ? SessionTransfers::kLabelPrefix +
                                                      QString::fromLatin1(kFileIds[which])
                                                : QStringLiteral("%1%2-%3")
                                                      .arg(kClipboardChannelPrefix)
                                                      .arg(session.channel()->connectionEpoch())
                                                      .arg(which - 2);
                auto channel = std::make_shared<RTCDataChannelNative>(
                    QStringLiteral("PC1"), label, QStringLiteral("DC%1").arg(++bed_->channels),
                    RTCDataChannelState::Open);
                peerChannels[which] = {channel, {}};
                session.channel()->incomingChannel(std::move(channel));
            } else if (auto it = peerChannels.find(which);
                       it != peerChannels.end() && it->second.channel->onMessage) {
                PeerChannel& peer = it->second;
                if (step == kBytes) {
                    peer.sent += rest;
                    peer.channel->onMessage(RTCDataChannelMessage::fromBinary(rest));
                } else if (step == kText) {
                    peer.channel->onMessage(
                        RTCDataChannelMessage::fromText(QString::fromUtf8(rest)));
                } else {
                    const QByteArray digest =
                        QCryptographicHash::hash(peer.sent, QCryptographicHash::Sha256).toHex();
                    const Json done{{"done", digest.toStdString()}};
                    peer.channel->onMessage(
                        RTCDataChannelMessage::fromText(toQString(dumpJson(done))));
                }
            }
        } else if (lines == Lines::Shaped && line.size() >= 2) {
            session.channel()->receiveMessage(toQString(shapedMessage(line)));
        } else {
            session.channel()->receiveMessage(
                QString::fromUtf8(line.data(), qsizetype(line.size())));
        }
        QCoreApplication::processEvents();
        // Each file offered is accepted once; small ones only, as a place on disk is reserved
        // for the whole length at once.
        int incoming = 0, finished = 0;
        for (const TransferPtr& t : session.transfers()) {
            if (t->receiver && t->receiver->queuedPeak() > kFileWindowBytes && broken.isEmpty())
                broken = QStringLiteral("%1 received bytes held for the disk")
                             .arg(t->receiver->queuedPeak());
            if (t->finished())
                ++finished;
            else if (t->incoming)
                ++incoming;
            if (!t->incoming || t->state != transfer_state::kOffered || offered.contains(t.get()) ||
                t->size > 1024 * 1024)
                continue;
            offered.insert(t.get());
            accepted.push_back(t);
            ++bed_->choosing;
            acceptOffer(&session, t, &bed_->choosing);
        }
        // The next line comes once the person's choices took effect and what was received is
        // written and checked (that work runs off the event loop), as the peer's next step
        // waits for the acceptance and the acknowledgements.
        auto settled = [&] {
            if (bed_->choosing > 0)
                return false;
            for (const TransferPtr& t : session.transfers())
                if (t->receiver && !t->receiver->idle())
                    return false;
            return true;
        };
        const QDeadlineTimer chosen(20000);
        while (!settled() && !chosen.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        if (!settled() && broken.isEmpty())
            broken = QStringLiteral("accepting or writing a received file never ended");
        const int queued = session.channel()->queuedPackets();
        if (!broken.isEmpty())
            break;
        if (queued < 0 || queued > SessionChannel::kRefuseFrom)
            broken = QStringLiteral("queue out of bounds: %1").arg(queued);
        else if (!session_text::isStatus(session.status()))
            broken = "status not a status text: " + session.status();
        else if (wasTerminal && session.status() != before)
            broken = "terminal status changed: " + before + " -> " + session.status();
        else if (session.channel()->chat().size() > SessionChannel::kMaxChatEntries)
            broken = QStringLiteral("chat over its bound");
        else if (session.channel()->annotations().size() > SessionChannel::kMaxAnnotations)
            broken = QStringLiteral("drawing over its bound");
        else if (incoming > SessionTransfers::kMaxIncomingOffered + SessionTransfers::kMaxReceiving)
            broken = QStringLiteral("%1 incoming files kept at once").arg(incoming);
        else if (finished > SessionTransfers::kMaxFinishedKept)
            broken = QStringLiteral("%1 finished transfers kept").arg(finished);
    }
    // The choices of a place run partly off the event loop: they end before the session does.
    const QDeadlineTimer deadline(20000);
    while (bed_->choosing > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    if (bed_->choosing > 0 && broken.isEmpty())
        broken = QStringLiteral("accepting a file offer never ended");
    session.dispose();
    QCoreApplication::processEvents();
    bed_->current = nullptr;
    const QStringList outside = filesOutside(bed_->sandbox.path(), bed_->received);
    if (!outside.isEmpty() && broken.isEmpty())
        broken = "a file was written outside the received-files folder: " + outside.join(", ");
    QDir(bed_->received).removeRecursively();
    QDir().mkpath(bed_->received);
    return broken;
}

}  // namespace kelvo::test
