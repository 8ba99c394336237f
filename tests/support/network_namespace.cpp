/*
 * Builds throwaway Linux network namespaces with the ip command and runs programs in them.
 * create() gives one namespace holding both ends of a virtual link, createLinkedPair() two
 * namespaces with one end each; the returned object owns its namespace and deletes it when
 * destroyed. The cut and restore methods stop and resume traffic through one nftables table.
 * runInNetworkNamespace() starts the test program a second time inside a new namespace, and an
 * environment variable tells that second run to go straight to the test body.
 */
#include "tests/support/network_namespace.h"

#include <unistd.h>
#include <QAtomicInt>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace kelvo::test {

namespace {

constexpr const char* kNamespaceVariable = "KELVO_TEST_NETNS";

// Gives -1 if the program does not start or crashes. stdout and stderr are merged, so output also
// carries the error text that ip() passes on.
int runCommand(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return -1;
    p.waitForFinished(30000);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool ip(const QStringList& args, QString* error) {
    QString out;
    if (runCommand(QStringLiteral("ip"), args, &out) == 0)
        return true;
    if (error)
        *error = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), out.trimmed());
    return false;
}

// Namespaces of runs that were killed before they could remove theirs (a test timeout, say):
// their names carry a process id that no longer runs. Live runs' namespaces are left alone.
void removeStaleNamespaces() {
    QString list;
    if (runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")},
                   &list) != 0)
        return;
    for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // ip may print an id after the name, as in "kelvo-ns-4711-0 (id: 0)"; the first word is
        // the name.
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const QStringList parts = name.split(QLatin1Char('-'));
        // kelvo-ns-4711-0 splits into four parts, and the third, 4711, is the process id.
        if (parts.size() != 4 || parts[0] != QLatin1String("kelvo"))
            continue;
        bool ok = false;
        const qint64 pid = parts[2].toLongLong(&ok);
        if (!ok || pid == ::getpid() || QFile::exists(QStringLiteral("/proc/%1").arg(pid)))
            continue;
        runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), name});
    }
}

}  // namespace

// The process id keeps concurrent runs apart, the counter the namespaces of one run. role must not
// contain a dash: removeStaleNamespaces() expects exactly four parts and would pass over the name.
QString NetworkNamespace::uniqueName(const char* role) {
    static QAtomicInt counter;
    return QStringLiteral("kelvo-%1-%2-%3")
        .arg(QString::fromLatin1(role))
        .arg(::getpid())
        .arg(counter.fetchAndAddOrdered(1));
}

bool NetworkNamespace::available(QString* why) {
    if (::geteuid() != 0) {
        if (why)
            *why = QStringLiteral("network namespaces need root");
        return false;
    }
    if (runCommand(QStringLiteral("ip"), {QStringLiteral("-V")}) != 0) {
        if (why)
            *why = QStringLiteral("iproute2 is not installed");
        return false;
    }
    return true;
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(QString* error) {
    if (!available(error))
        return nullptr;
    removeStaleNamespaces();
    const QString name = uniqueName("ns");
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), name}, error))
        return nullptr;
    // Owned from here on, so when a step below fails the destructor removes the half-built
    // namespace.
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(name));
    const QStringList steps[] = {
        {"-n", name, "link", "set", "lo", "up"},
        {"-n", name, "link", "add", "kva", "type", "veth", "peer", "name", "kvb"},
        {"-n", name, "addr", "add", "10.77.0.1/24", "dev", "kva"},
        {"-n", name, "addr", "add", "10.77.0.2/24", "dev", "kvb"},
        {"-n", name, "link", "set", "kva", "up"},
        {"-n", name, "link", "set", "kvb", "up"},
    };
    for (const QStringList& step : steps)
        if (!ip(step, error))
            return nullptr;
    return ns;
}

// peer must not be null. It is set only on success; on failure the namespaces made so far are
// deleted and *peer keeps its value.
std::unique_ptr<NetworkNamespace> NetworkNamespace::createLinkedPair(
    std::unique_ptr<NetworkNamespace>* peer, QString* error) {
    if (!available(error))
        return nullptr;
    removeStaleNamespaces();
    const QString a = uniqueName("a");
    const QString b = uniqueName("b");
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), a}, error))
        return nullptr;
    std::unique_ptr<NetworkNamespace> first(new NetworkNamespace(a));
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), b}, error))
        return nullptr;
    std::unique_ptr<NetworkNamespace> second(new NetworkNamespace(b));
    const QStringList steps[] = {
        {"-n", a, "link", "set", "lo", "up"},
        {"-n", b, "link", "set", "lo", "up"},
        // Both ends are made in `a` and one is moved: made across namespaces at once, the far
        // end never gets a carrier.
        {"-n", a, "link", "add", "kva", "type", "veth", "peer", "name", "kvb"},
        {"-n", a, "link", "set", "kvb", "netns", b},
        {"-n", a, "addr", "add", "10.77.1.1/24", "dev", "kva"},
        {"-n", b, "addr", "add", "10.77.1.2/24", "dev", "kvb"},
        {"-n", a, "link", "set", "kva", "up"},
        {"-n", b, "link", "set", "kvb", "up"},
    };
    for (const QStringList& step : steps)
        if (!ip(step, error))
            return nullptr;
    *peer = std::move(second);
    return first;
}

NetworkNamespace::~NetworkNamespace() {
    runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), name_});
}

int NetworkNamespace::run(const QStringList& command, QString* output) const {
    if (command.isEmpty())
        return -1;
    return runCommand(QStringLiteral("ip"),
                      QStringList{QStringLiteral("netns"), QStringLiteral("exec"), name_} + command,
                      output);
}

bool NetworkNamespace::cutLink() {
    // Ahead of every other hook, drop what comes in and what goes out, as on a dead link.
    const QString nft = QStringLiteral("nft");
    const QStringList commands = {
        QStringLiteral("add table inet kelvo_cut"),
        QStringLiteral("add chain inet kelvo_cut input { type filter hook input priority -300 ; "
                       "policy accept ; }"),
        QStringLiteral("add chain inet kelvo_cut output { type filter hook output priority -300 ; "
                       "policy accept ; }"),
        QStringLiteral("add rule inet kelvo_cut input meta l4proto { udp, tcp } drop"),
        QStringLiteral("add rule inet kelvo_cut output meta l4proto { udp, tcp } drop"),
    };
    // Each command is a single argument and no shell sees it, so the braces and semicolons need no
    // quoting.
    for (const QString& c : commands)
        if (run({nft, c}) != 0)
            return false;
    return true;
}

// Unlike cutLink(), this leaves loopback open: sockets within the namespace still reach each other
// while UDP and TCP over the link stop. The accept rules must be added before the drop rules,
// since the first verdict ends the chain.
bool NetworkNamespace::cutPeerLink() {
    const QString nft = QStringLiteral("nft");
    const QStringList commands = {
        QStringLiteral("add table inet kelvo_cut"),
        QStringLiteral("add chain inet kelvo_cut input { type filter hook input priority -300 ; "
                       "policy accept ; }"),
        QStringLiteral("add chain inet kelvo_cut output { type filter hook output priority -300 ; "
                       "policy accept ; }"),
        QStringLiteral("add rule inet kelvo_cut input iifname \"lo\" accept"),
        QStringLiteral("add rule inet kelvo_cut output oifname \"lo\" accept"),
        QStringLiteral("add rule inet kelvo_cut input meta l4proto { udp, tcp } counter drop"),
        QStringLiteral("add rule inet kelvo_cut output meta l4proto { udp, tcp } counter drop"),
    };
    for (const QString& c : commands)
        if (run({nft, c}) != 0)
            return false;
    return true;
}

// Deleting the table takes its chains and rules with it, so one call undoes either cut, even a
// repeated one. False when there is no such table.
bool NetworkNamespace::restoreLink() {
    return run({QStringLiteral("nft"), QStringLiteral("delete table inet kelvo_cut")}) == 0;
}

QString currentNetworkNamespace() {
    return qEnvironmentVariable(kNamespaceVariable);
}

// The first run finds no variable, creates a namespace and starts the program again in it; the
// second run finds the variable set and calls body, which ends the recursion. Without root or ip,
// body runs directly in the current namespace.
int runInNetworkNamespace(int argc, char** argv, const std::function<int(int, char**)>& body) {
    if (!currentNetworkNamespace().isEmpty() || !NetworkNamespace::available())
        return body(argc, argv);
    int code = 1;
    {
        // Declared before ns, so it still exists when ns's destructor runs ip. body is not called
        // in this scope and can create an application object of its own.
        QCoreApplication app(argc, argv);  // QProcess needs an application object
        QString error;
        auto ns = NetworkNamespace::create(&error);
        if (!ns) {
            qWarning("%s", qPrintable(error));
            return 1;
        }
        code = rerunInNamespace(*ns, argc, argv,
                                {{QString::fromLatin1(kNamespaceVariable), ns->name()}});
    }
    return code;
}

int rerunInNamespace(const NetworkNamespace& ns, int argc, char** argv,
                     const QMap<QString, QString>& environment) {
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), ns.name(),
                     QString::fromLocal8Bit(argv[0])};
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    QProcess child;
    // Starts from this process's environment; the given entries replace those of the same name.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QStringLiteral("ip"), args);
    if (!child.waitForStarted(10000))
        return 1;
    // No time limit, as this wait covers the child's whole run.
    child.waitForFinished(-1);
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
}

}  // namespace kelvo::test
