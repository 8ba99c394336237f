// Any bytes as presence frames, one text frame per line, from a WebSocket server on loopback to a
// real PresenceSocket that is signed in with the wake relay on. After the frames the server sends
// one wake order of its own and waits for its result, so every frame before it was handled.
// Invariants: a "share.ask" or "share.ask.closed" object is told to the listeners whole, once, in
// order, and nothing else is; each "wake" order asks for one wake packet, with the address as
// sent ("null" for none), and is answered once, with its "request" and what the packet did, when
// it names a request as a text; the device sends nothing else; no frame closes the socket.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>

#include "app/core/state/preferences.h"
#include "app/core/state/presence_socket.h"
#include "tests/fuzz/fuzz_check.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

struct Bed {
    Bed() {
        FUZZ_CHECK(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            while (QWebSocket* s = server.nextPendingConnection()) {
                peer = s;
                QObject::connect(s, &QWebSocket::textMessageReceived, s,
                                 [this](const QString& text) { fromDevice.append(text); });
            }
        });
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
        preferences.setValue(PresenceSocket::wakeKey(base, QStringLiteral("D1")) + ".relay", true);
        PresenceSocket::Environment env;
        env.token = [] { return QStringLiteral("T1"); };
        env.deviceId = [] { return QStringLiteral("D1"); };
        env.serverBase = [base] { return base; };
        env.socketUri = [this] {
            return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort()));
        };
        env.transportAllowed = [] { return true; };
        env.preferences = &preferences;
        env.sendWakePacket = [this](QString mac) -> QCoro::Task<bool> {
            wakeAddresses.append(mac);
            co_return wakeAddresses.size() % 2 == 1;
        };
        env.random = [] { return 0.5; };
        presence = std::make_unique<PresenceSocket>(clock, env);
        QObject::connect(presence.get(), &PresenceSocket::presenceEvent, presence.get(),
                         [this](const QVariantMap& m) { events.append(m); });
    }

    // Connected and past the sign-in frame.
    void open() {
        if (presence->isOpen() && peer && peer->state() == QAbstractSocket::ConnectedState)
            return;
        peer = nullptr;
        fromDevice.clear();
        presence->connectPresence();
        const QDeadlineTimer deadline(20000);
        while (!(peer && !fromDevice.isEmpty()) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        FUZZ_CHECK(peer && !fromDevice.isEmpty());
        const auto auth = parseJson(fromDevice.takeFirst().toUtf8());
        FUZZ_CHECK(auth && getString(*auth, "type") == QStringLiteral("auth"));
        FUZZ_CHECK(auth->value("wakeRelay", false) == true);
    }

    FakeClock clock;
    MemoryPreferences preferences;
    QWebSocketServer server{QStringLiteral("presence"), QWebSocketServer::NonSecureMode};
    QWebSocket* peer = nullptr;
    QStringList fromDevice;
    std::unique_ptr<PresenceSocket> presence;
    QList<QVariantMap> events;
    QStringList wakeAddresses;
    quint64 sync = 0;
};

// The address text a wake order carries to the packet.
QString addressOf(const Json& order) {
    const auto it = order.find("mac");
    if (it == order.end() || it->is_null())
        return QStringLiteral("null");
    return it->is_string() ? toQString(it->get<std::string>()) : toQString(dumpJson(*it));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_presence_frames";
    static char* argv[] = {name, nullptr};
    // Made once and never destroyed: they stay reachable, so the leak check at exit looks past
    // them, and nothing tears them down after Qt's own globals.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    static Bed* bed = new Bed;
    (void)app;
    bed->open();
    bed->events.clear();
    bed->wakeAddresses.clear();
    bed->fromDevice.clear();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    QList<QVariantMap> told;                  // what the listeners must hear, in order
    QStringList addresses;                    // the wake packets asked for, in order
    QList<std::pair<QString, bool>> results;  // the answers, by request
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const QString text = QString::fromUtf8(input.data() + start, qsizetype(end - start));
        start = end + 1;
        bed->peer->sendTextMessage(text);
        const auto frame = parseJson(text.toUtf8());
        if (!frame || !frame->is_object())
            continue;
        const auto type = getString(*frame, "type");
        if (type == QStringLiteral("share.ask") || type == QStringLiteral("share.ask.closed"))
            told.append(jsonToVariant(*frame).toMap());
        if (type != QStringLiteral("wake"))
            continue;
        addresses.append(addressOf(*frame));
        if (const auto request = getString(*frame, "request"))
            results.append({*request, addresses.size() % 2 == 1});
    }
    const QString sync = QStringLiteral("sync-%1").arg(++bed->sync);
    bed->peer->sendTextMessage(
        toQString(dumpJson(Json{{"type", "wake"}, {"request", toStd(sync)}})));
    addresses.append(QStringLiteral("null"));
    results.append({sync, addresses.size() % 2 == 1});

    auto answered = [&] {
        for (const QString& t : bed->fromDevice)
            if (const auto m = parseJson(t.toUtf8()); m && getString(*m, "request") == sync)
                return true;
        return false;
    };
    const QDeadlineTimer deadline(20000);
    while (!answered() && bed->presence->isOpen() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    FUZZ_CHECK(bed->presence->isOpen());
    FUZZ_CHECK(answered());

    FUZZ_CHECK(bed->events == told);
    FUZZ_CHECK(bed->wakeAddresses == addresses);
    QList<std::pair<QString, bool>> got;
    for (const QString& t : bed->fromDevice) {
        const auto m = parseJson(t.toUtf8());
        FUZZ_CHECK(m && m->is_object());
        FUZZ_CHECK(getString(*m, "type") == QStringLiteral("wake.result"));
        const auto request = getString(*m, "request");
        const auto sent = getBool(*m, "sent");
        FUZZ_CHECK(request && sent && m->size() == 3);
        got.append({*request, *sent});
    }
    // Wake orders are answered as their packets finish; the order among them is not promised.
    std::sort(got.begin(), got.end());
    std::sort(results.begin(), results.end());
    FUZZ_CHECK(got == results);
    return 0;
}
