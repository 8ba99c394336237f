// Messages per second through the main channel's receive path of a real session (size check,
// decoding, the end check, back-pressure, the queue, the dispatch checks and the handler), beside
// the decoding alone, which is the floor any receive path pays.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "app/core/api/api.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "toolkit/fake_clock.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::app;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FakeClock clock;
    Api api(clock, QStringLiteral("http://127.0.0.1:9"));
    // A viewer of a connected, approved session: every message below passes every check.
    RemoteSession session(api, false, {}, clock);
    session.context().sessionId = QStringLiteral("rs1");
    session.context().approved = true;
    session.context().connected = true;
    qint64 handled = 0;
    session.channel()->registerHandler(QStringLiteral("display.result"),
                                       [&handled](Json) -> QCoro::Task<> {
                                           ++handled;
                                           co_return;
                                       });
    const QStringList messages = {
        QStringLiteral(R"({"type":"display.result","request":7,"ok":true,"display":"D1"})"),
        QStringLiteral(R"({"type":"annotation","x":0.41,"y":0.73})"),
        QStringLiteral(R"({"type":"chat","text":"Can you open the settings window, please?"})"),
        QStringLiteral(R"({"type":"guide.state","visible":true})"),
    };
    constexpr int kRounds = 50'000;
    const int total = kRounds * int(messages.size());
    qint64 bytes = 0;
    for (const QString& m : messages)
        bytes += m.toUtf8().size();
    bytes *= kRounds;

    for (int pass = 0; pass < 2; ++pass) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kRounds; ++i)
            for (const QString& m : messages)
                session.channel()->receiveMessage(m);
        QCoreApplication::processEvents();
        const double ours = double(t.nsecsElapsed()) / 1e9;

        t.restart();
        qint64 objects = 0;
        for (int i = 0; i < kRounds; ++i)
            for (const QString& m : messages)
                objects += parseJson(m.toUtf8()).has_value() ? 1 : 0;
        const double floor = double(t.nsecsElapsed()) / 1e9;
        if (pass == 0)
            continue;  // the first pass warms caches and allocators
        std::printf("main channel dispatch, %d messages (%.1f MB), one process, no engine\n", total,
                    double(bytes) / 1e6);
        std::printf("  session receive + dispatch  %8.0f messages/s  (%.2f us each)\n",
                    total / ours, ours * 1e6 / total);
        std::printf("  bounded JSON decoding alone %8.0f messages/s  (%.2f us each)\n",
                    objects / floor, floor * 1e6 / objects);
        std::printf("  dispatch's own share        %8.2f us per message\n",
                    (ours - floor) * 1e6 / total);
    }
    std::printf("  handled %lld, dropped %d, queue %d\n", handled,
                session.channel()->droppedTotal(), session.channel()->queuedPackets());
    session.dispose();
    return 0;
}
