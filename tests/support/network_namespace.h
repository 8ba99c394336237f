#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace kelvo::test {

// A private network namespace made by a test and removed by it: only `lo` and a veth pair whose
// two ends both live inside it (10.77.0.1/24 and 10.77.0.2/24), so peers in it have real host
// candidates (libnice gathers none on loopback) and not one packet leaves the machine. Names carry
// the process id, so parallel runs never meet. Needs root (CI runs the suite as root).
class NetworkNamespace {
public:
    static std::unique_ptr<NetworkNamespace> create(QString* error = nullptr);
    // Two namespaces joined by one veth pair: this one holds 10.77.1.1/24, `peer` 10.77.1.2/24.
    static std::unique_ptr<NetworkNamespace> createLinkedPair(
        std::unique_ptr<NetworkNamespace>* peer, QString* error = nullptr);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const QString& name() const { return name_; }
    // Runs a command inside the namespace; answers its exit code (-1 when it could not start).
    int run(const QStringList& command, QString* output = nullptr) const;
    // Cuts every packet into this namespace with nftables, and lets them in again.
    bool cutLink();
    // The same, but loopback stays up: a process in here keeps its relay to the test server.
    bool cutPeerLink();
    bool restoreLink();

    static bool available(QString* why = nullptr);
    static QString uniqueName(const char* role);

private:
    explicit NetworkNamespace(QString name) : name_(std::move(name)) {}
    QString name_;
};

// The name of the namespace this process was started in by runInNetworkNamespace, or empty.
QString currentNetworkNamespace();

// Runs `body` inside a fresh namespace: the first call re-runs this executable with the same
// arguments under `ip netns exec`, waits for it, removes the namespace and answers its exit
// code; inside, `body` runs. Without root the body runs outside, and currentNetworkNamespace()
// stays empty so tests can skip.
int runInNetworkNamespace(int argc, char** argv, const std::function<int(int, char**)>& body);

// Runs this executable again with the same arguments inside `ns` (under `ip netns exec`), its
// environment this one's with `environment` added; waits for it and answers its exit code (1
// when it did not start or did not exit normally).
int rerunInNamespace(const NetworkNamespace& ns, int argc, char** argv,
                     const QMap<QString, QString>& environment);

}  // namespace kelvo::test
