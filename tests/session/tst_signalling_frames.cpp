// The signalling frame handling under hostile input: the committed seed inputs and a fixed-seed
// stream of generated frames (known types with fields of every kind, broken JSON, huge and
// nested values) go through a real session; after every frame the session must be in a state
// its rules allow. The same harness is the libFuzzer target's.
#include <QDir>
#include <QRandomGenerator>
#include <QtTest>

#include "tests/session/signalling_frames_harness.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// From depth 4 on the draw is among seven cases instead of nine, which leaves out the array and
// the object, so the recursion ends: at most four containers sit inside one another, each with
// zero to three values.
Json anyValue(QRandomGenerator& r, int depth = 0) {
    switch (r.bounded(depth > 3 ? 7 : 9)) {
        case 0:
            return Json();
        case 1:
            return r.bounded(2) == 0;
        case 2:
            // The cast keeps all 64 random bits, so about half of these numbers are negative.
            return qint64(r.generate64());
        case 3:
            // generateDouble() stays below 1, so the product is finite, though mostly far outside
            // the 64-bit integer range.
            return r.generateDouble() * 1e300;
        case 4:
            return "";
        case 5:
            return std::string(size_t(r.bounded(3000)), 'x');
        case 6:
            return "stun:127.0.0.1";
        case 7: {
            Json a = Json::array();
            for (int i = r.bounded(4); i > 0; --i)
                a.push_back(anyValue(r, depth + 1));
            return a;
        }
        default: {
            Json o = Json::object();
            // Only six keys exist, ka to kf; one drawn twice overwrites its first value, so the
            // object can be smaller than the loop count.
            for (int i = r.bounded(4); i > 0; --i)
                o[std::string("k") + char('a' + r.bounded(6))] = anyValue(r, depth + 1);
            return o;
        }
    }
}

std::string anyFrame(QRandomGenerator& r) {
    // The bounds 22 and 23 used below are the lengths of these two arrays, written out by hand.
    // Change an array and its bound together, or an entry is never drawn or the index runs past
    // the end.
    static const char* types[] = {"ready",
                                  "peer",
                                  "request",
                                  "approved",
                                  "relay",
                                  "offer",
                                  "answer",
                                  "ice",
                                  "media.state",
                                  "renegotiate",
                                  "verify",
                                  "control",
                                  "privacy.request",
                                  "privacy.state",
                                  "agent.mode",
                                  "agent.lease",
                                  "ended",
                                  "error",
                                  "pong",
                                  "consent",
                                  "end",
                                  ""};
    static const char* keys[] = {
        "resume",   "graceSeconds", "resumed",     "control",     "state",     "name",
        "verified", "workspace",    "emailDomain", "participant", "peer",      "iceServers",
        "commit",   "nonce",        "enabled",     "on",          "supported", "reason",
        "code",     "error",        "sdp",         "gen",         "type"};
    // Shapes 0 to 2 need not give a frame at all; the other seven in ten give an object with a
    // type.
    const int shape = r.bounded(10);
    if (shape == 0)
        return "{\"type\":\"" + std::string(types[r.bounded(22)]);  // cut short
    if (shape == 1)
        return dumpJson(anyValue(r));  // any JSON at all
    if (shape == 2)
        return std::string(size_t(r.bounded(200)), '[');
    Json frame{{"type", types[r.bounded(22)]}};
    // "type" is among the keys too, so this loop can replace the frame's type with a number, a
    // list or null.
    for (int i = r.bounded(6); i > 0; --i)
        frame[keys[r.bounded(23)]] = anyValue(r);
    // Only a participant the loop has drawn is replaced: its kind is a known one while its agentId
    // can be anything.
    if (shape == 3 && frame.contains("participant"))
        frame["participant"] = Json{{"kind", "agent"}, {"agentId", anyValue(r)}};
    return dumpJson(frame);
}

}  // namespace

class TestSignallingFrames : public QObject {
    Q_OBJECT
private slots:
    void seedInputs_data();
    void seedInputs();
    void generatedFrames();
};

void TestSignallingFrames::seedInputs_data() {
    QTest::addColumn<QString>("path");
    const QDir dir(QStringLiteral(KELVO_SIGNALLING_CORPUS));
    const QStringList files = dir.entryList(QDir::Files);
    // A missing or empty directory lists no files and fails here, instead of leaving the test
    // without rows.
    QVERIFY(!files.isEmpty());
    for (const QString& f : files)
        QTest::newRow(qPrintable(f)) << dir.filePath(f);
}

void TestSignallingFrames::seedInputs() {
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    SignallingFramesHarness harness;
    // run() answers with the broken rule as text, empty when all held. The view carries its
    // length, so a zero byte in a seed doesn't end it early.
    QCOMPARE(harness.run(std::string_view(bytes.constData(), size_t(bytes.size()))), QString());
}

void TestSignallingFrames::generatedFrames() {
    // The fixed seed makes each execution draw the same 1500 inputs, and one harness takes them
    // all.
    QRandomGenerator random(17);
    SignallingFramesHarness harness;
    for (int run = 0; run < 1500; ++run) {
        // The leading byte cycles through 0 to 4. Built by count and character, the string keeps
        // even the zero byte; one to eight lines follow it.
        std::string input(1, char(run % 5));
        for (int i = random.bounded(1, 9); i > 0; --i)
            input += anyFrame(random) + "\n";
        const QString broken = harness.run(input);
        if (!broken.isEmpty())
            QFAIL(qPrintable(broken + "\ninput:\n" + QString::fromStdString(input).left(4000)));
    }
}

QTEST_GUILESS_MAIN(TestSignallingFrames)
#include "tst_signalling_frames.moc"
