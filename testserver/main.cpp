#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <cstdio>

#include "testserver/test_server.h"

int main(int argc, char* argv[]) {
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
    parser.addOptions({portOption, hostOption, demoOption});
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    const QHostAddress host(parser.value(hostOption));
    if (!portOk || port > 65535 || host.isNull()) {
        std::fprintf(stderr, "kelvo-testserver: --port must be 0-65535 and --host an IP address\n");
        return 2;
    }

    kelvo::testserver::TestServer server({parser.isSet(demoOption)});
    const quint16 chosen = server.start(host, quint16(port));
    if (chosen == 0) {
        std::fprintf(stderr, "kelvo-testserver: cannot listen on %s:%u\n",
                     qPrintable(host.toString()), port);
        return 1;
    }
    std::printf("%u\n", chosen);
    if (server.state().demo)
        std::printf("demo: %s %s\n", qPrintable(server.state().demoEmail),
                    qPrintable(server.state().demoPassword));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
