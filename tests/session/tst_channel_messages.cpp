// The main channel under hostile input: the committed seed inputs and a fixed-seed stream of
// generated messages (every table type with fields of every kind, broken JSON, huge texts,
// toggles of the connection, of control and of the channel) go through a real session with all
// its handlers; no message may reach a handler the session's state refuses, post input without
// control, write a file outside the received-files folder or grow what the session keeps past
// its bounds.
#include <QDir>
#include <QRandomGenerator>
#include <QtTest>

#include "app/session/session_channel.h"
#include "tests/session/channel_messages_harness.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

Json anyValue(QRandomGenerator& r) {
    switch (r.bounded(8)) {
        case 0:
            return Json();
        case 1:
            return r.bounded(2) == 0;
        case 2:
            return qint64(r.generate64());
        case 3:
            return r.generateDouble() * 2 - 0.5;
        case 4:
            return std::string(size_t(r.bounded(2100)), 'x');
        case 5:
            return "move";
        case 6:
            return Json::array({1, "a"});
        default:
            return Json{{"k", r.bounded(5)}};
    }
}

std::string anyLine(QRandomGenerator& r) {
    const auto& rules = app::SessionChannel::rules();
    switch (r.bounded(14)) {
        case 0:
            return "\x01";
        case 1:
            return "\x02";
        case 2:
            return "\x03";
        case 3:
            return "{\"type\":\"session.end\"}";
        case 4:
            return "{\"type\":";
        case 5:
            return std::string(size_t(40001), ' ');
        case 6:
            return "{\"type\":\"agent.mode-ack\"}";
        default:
            break;
    }
    const auto& rule = rules.at(r.bounded(int(rules.size())));
    Json m{{"type", std::string(rule.type)}};
    for (const char* key : {"text", "x", "y", "action", "phase", "visible", "controlRecovery",
                            "platform", "sessionActions"})
        if (r.bounded(3) == 0)
            m[key] = anyValue(r);
    if (rule.type == "input" && r.bounded(2) == 0) {
        m["action"] = "pointer";
        m["phase"] = "move";
    }
    return dumpJson(m);
}

}  // namespace

class TestChannelMessages : public QObject {
    Q_OBJECT
private slots:
    void seeds_data();
    void seeds();
    void generated();

private:
    ChannelMessagesHarness harness_;
};

void TestChannelMessages::seeds_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("shaped");
    // The messages as sent, and the file, folder and clipboard messages built from their bytes.
    for (const auto& [folder, shaped] :
         {std::pair{KELVO_CHANNEL_CORPUS, false}, std::pair{KELVO_TRANSFER_CORPUS, true}}) {
        const QDir dir(QString::fromUtf8(folder));
        const QStringList names = dir.entryList(QDir::Files, QDir::Name);
        QVERIFY(!names.isEmpty());
        for (const QString& name : names)
            QTest::newRow(qPrintable(dir.dirName() + "/" + name)) << dir.filePath(name) << shaped;
    }
}

void TestChannelMessages::seeds() {
    QFETCH(QString, path);
    QFETCH(bool, shaped);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QString broken = harness_.run(
        std::string_view(bytes.constData(), size_t(bytes.size())),
        shaped ? ChannelMessagesHarness::Lines::Shaped : ChannelMessagesHarness::Lines::Messages);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
}

void TestChannelMessages::generated() {
    QRandomGenerator r(19);
    for (int input = 0; input < 60; ++input) {
        std::string bytes(1, char(input % 6));
        for (int i = 0; i < 25; ++i)
            bytes += anyLine(r) + "\n";
        const QString broken = harness_.run(bytes);
        QVERIFY2(broken.isEmpty(), qPrintable(QString::number(input) + ": " + broken));
    }
}

QTEST_GUILESS_MAIN(TestChannelMessages)
#include "tst_channel_messages.moc"
