// The agent protocol's cost per action: parsing an "agent.action" message with its envelope,
// digesting the normalised action, and making the receipt. Each figure is printed beside the
// bare libraries doing the nearest plain work in the same run (the JSON reader alone, SHA-256 of
// the writer's text, an object of the same 23 keys), with the ratio.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <openssl/sha.h>

#include "app/session_services/agent_protocol.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

constexpr int kRounds = 20'000;

// Runs once, outside the timers. The parse rounds read this text again and again, while the digest
// and receipt rounds work on one envelope taken from it.
std::string message() {
    const Json env{{"protocol", "kelvo-agent/1.1"},
                   {"sessionId", "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b"},
                   {"deviceId", "9e8d7c6b-5a49-4838-b726-150493827160"},
                   {"leaseToken", std::string(43, 'L')},
                   {"leaseEpoch", 3},
                   {"policyVersion", 1},
                   {"observation",
                    {{"observationId", "obs-0123456789abcdef01234567"},
                     {"displayIndex", 0},
                     {"layoutRevision", 2},
                     {"frameDigest", std::string(64, 'a')}}},
                   {"issuedAt", "2024-01-01T10:00:00.120Z"},
                   {"deadlineAt", "2024-01-01T10:00:10.120Z"},
                   {"actionId", "act-1"},
                   {"idempotencyKey", "idem-1"},
                   {"action",
                    {{"type", "click"},
                     {"at", {{"x", 0.3125}, {"y", 0.71875}}},
                     {"modifiers", {"ctrl", "shift"}}}}};
    return dumpJson(Json{{"type", "agent.action"}, {"envelope", env}});
}

// Times the whole loop with one timer and divides, so the cost of reading the timer is spread over
// the rounds, while the loop and the call to f stay in the figure. For example 50,000,000 ns is
// 50,000 us, which over 20,000 rounds gives 2.5 us.
template <typename F>
double microsPer(F&& f) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kRounds; ++i)
        f();
    return double(t.nsecsElapsed()) / 1000.0 / kRounds;
}

// A raw time of 0 prints a ratio of 0.00 instead of dividing by it; 6 us beside 4 us prints 1.50.
void row(const char* what, double ours, double raw) {
    std::printf("%-10s ours %8.2f us   raw %8.2f us   ratio %5.2f\n", what, ours, raw,
                raw > 0 ? ours / raw : 0.0);
}

size_t sinkValue = 0;
// The empty asm statement takes the running sum as an input and clobbers memory, so the optimiser
// has to produce each kept value and cannot drop the measured work as unused.
void keep(size_t v) {
    sinkValue += v;
    asm volatile("" : : "r"(sinkValue) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string text = message();
    const QByteArray key(32, 'k');

    const double parseOurs = microsPer([&] {
        const auto m = parseJson(std::string_view(text));
        const ActionEnvelope env = parseActionEnvelope((*m)["envelope"]);
        keep(size_t(env.leaseEpoch));
    });
    const double parseRaw = microsPer([&] {
        const Json m = Json::parse(text);
        keep(m.size());
    });

    // Parsed outside the timers and shared by the digest and receipt rounds. The receipt inputs
    // hold a pointer to it, so it has to outlive them.
    const ActionEnvelope env = parseActionEnvelope(Json::parse(text)["envelope"]);
    const double digestOurs = microsPer([&] { keep(size_t(argumentDigest(env.action).size())); });
    // The action is serialised again in each round, so the raw figure covers writing the text as
    // well as hashing it.
    const double digestRaw = microsPer([&] {
        const std::string plain = env.action.dump();
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), md);
        keep(md[0]);
    });

    ReceiptInputs in;
    in.acceptedAt = 1704103200120;
    in.appliedAt = 1704103200180;
    in.hostMonotonicMs = 123456;
    in.envelope = &env;
    in.status = QStringLiteral("applied");
    in.message = QStringLiteral("Applied; not verified.");
    in.sessionId = env.sessionId;
    in.hostDeviceId = env.deviceId;
    in.principal = QStringLiteral("11111111-2222-4333-8444-555555555555");
    in.delegator = QStringLiteral("66666666-7777-4888-9999-000000000000");
    in.receiptKey = key;
    const double receiptOurs =
        microsPer([&] { keep(dumpJson(agentReceipt(in)).size()); });
    const Json sample = agentReceipt(in);
    // Copies a finished receipt key by key and writes it out, so the raw side pays for building
    // and serialising an object but not for working out its values.
    const double receiptRaw = microsPer([&] {
        Json copy;
        for (auto it = sample.begin(); it != sample.end(); ++it)
            copy[it.key()] = it.value();
        keep(copy.dump().size());
    });

    std::printf("agent protocol, per action (%d rounds)\n", kRounds);
    row("parse", parseOurs, parseRaw);
    row("digest", digestOurs, digestRaw);
    row("receipt", receiptOurs, receiptRaw);
    // The ratio here is that of the sums, so slow steps weigh more: rows of 10 over 5 and 2 over 2
    // would give 12 / 7 = 1.71, not the mean of 2 and 1.
    row("total", parseOurs + digestOurs + receiptOurs, parseRaw + digestRaw + receiptRaw);
    return 0;
}
