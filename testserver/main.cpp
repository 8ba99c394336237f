/*
 * Runs the test server as a command-line program. It raises the descriptor limit, checks the
 * options, starts the server and prints the chosen port, then any demo accounts, to stdout before
 * entering the event loop. Errors go to stderr, with exit code 2 for a bad option value and 1 when
 * listening fails.
 */
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <cstdio>

#include <sys/resource.h>

#include "testserver/test_server.h"

int main(int argc, char* argv[]) {
    // Every open connection holds a descriptor: allow as many as the system lets this process
    // have, so thousands of slow clients meet the server's own bounds, not the default 1024.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. If the call
        // fails, the server runs on with the old limit.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelvo-testserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Kelvo Remote service."));
    parser.addHelpOption();
    QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port (0 = any free port)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Address to listen on."),
                                  QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    QCommandLineOption demoOption(QStringLiteral("demo"), QStringLiteral("Seed a demo account."));
    QCommandLineOption demoAccountsOption(
        QStringLiteral("demo-accounts"),
        QStringLiteral("Seed this many demo accounts (1-9), for a session between two windows."),
        QStringLiteral("count"));
    parser.addOptions({portOption, hostOption, demoOption, demoAccountsOption});
    // Ends the process itself on --help or an unknown option.
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // Takes literal addresses only: "localhost" gives a null address and is refused below.
    const QHostAddress host(parser.value(hostOption));
    // The range is checked before the cast to quint16, which would turn 65536 into 0, meaning any
    // free port.
    if (!portOk || port > 65535 || host.isNull()) {
        std::fprintf(stderr, "kelvo-testserver: --port must be 0-65535 and --host an IP address\n");
        return 2;
    }
    int demoAccounts = 1;
    if (parser.isSet(demoAccountsOption)) {
        bool countOk = false;
        demoAccounts = parser.value(demoAccountsOption).toInt(&countOk);
        if (!countOk || demoAccounts < 1 || demoAccounts > 9) {
            std::fprintf(stderr, "kelvo-testserver: --demo-accounts must be 1-9\n");
            return 2;
        }
    }

    // Either option turns seeding on: --demo alone seeds one account, --demo-accounts 3 alone
    // seeds three.
    kelvo::testserver::TestServer server(
        {parser.isSet(demoOption) || parser.isSet(demoAccountsOption), demoAccounts});
    const quint16 chosen = server.start(host, quint16(port));
    if (chosen == 0) {
        std::fprintf(stderr, "kelvo-testserver: cannot listen on %s:%u\n",
                     qPrintable(host.toString()), port);
        return 1;
    }
    // The port stands alone on the first line, so a script that asked for port 0 can read which
    // one it got.
    std::printf("%u\n", chosen);
    for (const auto& demo : server.state().demoAccounts)
        std::printf("demo: %s %s\n", qPrintable(demo.email), qPrintable(demo.password));
    // Stdout into a pipe is buffered in full, and exec() does not return while the server runs:
    // without the flush a waiting reader would not see the port.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
