// Any answer to the lists the app reads (workspaces, devices, sessions, recent connections,
// members, audit events, tokens, agents, requests, invoices), served by an HTTP peer on loopback to
// the real server client and read as the app reads each list. The first byte makes the lists of
// a JSON body huge (its first entry repeated up to 260,000 times more), the second picks the
// status, the rest is the body. Invariants: a request answers the object the body decodes to
// (within the answer bound, below 400) or fails with an ApiException with a text; a list reads as
// exactly the objects of its array, in order, none for an absent or null one, and anything else
// under its key fails as an unexpected answer (502); nothing else escapes.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <exception>

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "tests/fuzz/fuzz_check.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// Answers every request on loopback with the bytes it holds, then closes.
struct Peer {
    Peer() {
        FUZZ_CHECK(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A GET carries no body: the head's end is the request's end.
                    socket->setProperty("head",
                                        socket->property("head").toByteArray() + socket->readAll());
                    if (!socket->property("head").toByteArray().contains("\r\n\r\n") ||
                        socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    socket->write(answer);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    QTcpServer server;
    QByteArray answer;
};

struct Outcome {
    bool done = false;
    std::optional<Json> value;
    std::exception_ptr failure;
};

QCoro::Task<> ask(Api* api, QString path, Outcome* out) {
    try {
        Json value = co_await api->request(QStringLiteral("GET"), path);
        out->value = std::move(value);
    } catch (...) {
        out->failure = std::current_exception();
    }
    out->done = true;
}

// Each list of the answer (an array under a key of the object) with its first entry repeated
// `times` times more.
void grow(Json& answer, size_t times) {
    if (!answer.is_object())
        return;
    for (auto& [key, list] : answer.items()) {
        if (!list.is_array() || list.empty())
            continue;
        const Json first = list.front();
        for (size_t i = 0; i < times; ++i)
            list.push_back(first);
    }
}

struct List {
    const char* path;
    const char* key;
};
constexpr List kLists[] = {
    {"/api/workspaces", "workspaces"}, {"/api/devices", "devices"},
    {"/api/sessions", "sessions"},     {"/api/connections/recent", "connections"},
    {"/api/team", "members"},          {"/api/audit", "events"},
    {"/api/tokens", "tokens"},         {"/api/agents", "agents"},
    {"/api/requests", "requests"},     {"/api/billing", "invoices"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_server_answers";
    static char* argv[] = {name, nullptr};
    // Made once and never destroyed: they stay reachable, so the leak check at exit looks past
    // them; every request has ended before an input returns.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    static FakeClock* clock = new FakeClock;
    static Peer* peer = new Peer;
    static Api* api = new Api(*clock, peer->base());
    (void)app;
    if (size < 2)
        return 0;
    static constexpr int kStatuses[] = {200, 201, 204, 299, 301, 400, 401, 403, 404, 429, 500, 502};
    const size_t factor = data[0];
    const int status = kStatuses[data[1] % std::size(kStatuses)];
    const List& list = kLists[(data[1] / std::size(kStatuses)) % std::size(kLists)];
    QByteArray body(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    if (auto parsed = parseJson(body); parsed && factor > 0) {
        grow(*parsed, factor * factor * 4);
        body = QByteArray::fromStdString(dumpJson(*parsed));
    }
    peer->answer = "HTTP/1.1 " + QByteArray::number(status) +
                   " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body;

    Outcome out;
    ask(api, QString::fromLatin1(list.path), &out);
    const QDeadlineTimer deadline(20000);
    while (!out.done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    FUZZ_CHECK(out.done);

    if (out.failure) {
        try {
            std::rethrow_exception(out.failure);
        } catch (const ApiException& e) {
            FUZZ_CHECK(!e.message().trimmed().isEmpty());
        }
        return 0;
    }
    FUZZ_CHECK(status < 400);
    FUZZ_CHECK(body.size() <= Api::kMaxAnswerBytes);
    // What came through the wire is what the same bytes decode to at once.
    FUZZ_CHECK(out.value->is_object());
    FUZZ_CHECK(*out.value == Api::answerValue(status, "application/json", body));

    for (const List& l : kLists) {
        const auto it = out.value->find(l.key);
        const bool absent = it == out.value->end() || it->is_null();
        try {
            const std::vector<Json> rows = Api::rows(*out.value, l.key);
            FUZZ_CHECK(absent || it->is_array());
            size_t next = 0;
            if (!absent)
                for (const Json& entry : *it)
                    if (entry.is_object()) {
                        FUZZ_CHECK(next < rows.size() && rows[next] == entry);
                        ++next;
                    }
            FUZZ_CHECK(next == rows.size());
        } catch (const ApiException& e) {
            FUZZ_CHECK(!absent && !it->is_array());
            FUZZ_CHECK(e.status() == 502 && e.message() == api_text::unexpectedResponse());
        }
    }
    return 0;
}
