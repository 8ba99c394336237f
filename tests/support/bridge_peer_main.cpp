// kelvo-bridge-peer: one media bridge in its own process, driven over stdin and stdout by a test
// that runs it inside a network namespace (so two peers can sit in two namespaces).
// Input lines:  {"seq": n, "call": method, "args": {...}}   or   {"listen": channel}
// Output lines: {"seq": n, "kind": "value"|"error"|"notImplemented", "value", "code", "message"}
//               {"channel": name, "event": {...}}
#include <unistd.h>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>
#include <vector>

#include "native/media_bridge/media_bridge_plugin.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

using namespace kelvo;

namespace {

// Compact JSON escapes newlines inside strings, so the '\n' added here can only mark the end of a
// message, and the reader can split on it.
void writeLine(const QVariantMap& m) {
    const QByteArray line =
        QJsonDocument(QJsonObject::fromVariantMap(m)).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // On a pipe stdout is block-buffered; without the flush an answer could sit in the buffer
    // while the other side waits for it.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    MethodChannel channel(link.appEnd(), QStringLiteral("VelmoWebRTC.Method"));
    // Keeps the subscriptions until main returns. Declared after link, so they are destroyed
    // before it.
    std::vector<std::unique_ptr<EventSubscription>> subscriptions;
    QByteArray buffer;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Zero is the end of input, a negative value a read error. Both end the event loop, so
        // closing this process's stdin is the way to stop it.
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        buffer.append(chunk, qsizetype(n));
        qsizetype nl;
        // One read may bring several lines or only part of one. If it ends in {"se, those four
        // bytes stay in buffer until the next read completes the line.
        while ((nl = buffer.indexOf('\n')) >= 0) {
            const QVariantMap msg =
                QJsonDocument::fromJson(buffer.left(nl)).object().toVariantMap();
            buffer.remove(0, nl + 1);
            if (msg.contains("listen")) {
                const QString name = msg.value("listen").toString();
                EventChannel::Listener l;
                // name is captured by copy because the listener runs after this pass of the loop
                // has ended.
                l.onEvent = [name](const QVariant& e) {
                    writeLine({{"channel", name}, {"event", e}});
                };
                subscriptions.push_back(EventChannel(link.appEnd(), name).listen(std::move(l)));
                continue;
            }
            // Goes back unchanged in the answer, which is how the caller matches it to its request
            // if answers come out of order.
            const QVariant seq = msg.value("seq");
            channel.invokeMethod(
                msg.value("call").toString(), msg.value("args"), [seq](const MethodResponse& r) {
                    const char* kind = r.kind == MethodResponse::Kind::Value   ? "value"
                                       : r.kind == MethodResponse::Kind::Error ? "error"
                                                                               : "notImplemented";
                    writeLine({{"seq", seq},
                               {"kind", kind},
                               {"value", r.value},
                               {"code", r.code},
                               {"message", r.message}});
                });
        }
    });
    return app.exec();
}
