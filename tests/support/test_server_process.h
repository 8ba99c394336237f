#pragma once

#include <QProcess>
#include <QString>
#include <QUrl>
#include <memory>

namespace kelvo::test {

// Starts kelvo-testserver on 127.0.0.1 with a free port and stops it (by its own pid) when
// destroyed.
class TestServerProcess {
public:
    explicit TestServerProcess(QStringList extraArguments = {});
    ~TestServerProcess();

    // Waits for the port line; false when the server did not come up.
    bool start(int timeoutMs = 10000);
    quint16 port() const { return port_; }
    QUrl baseUrl() const;
    // Lines the server printed after the port line (the demo account, say).
    QStringList extraLines() const { return extraLines_; }
    QString errorOutput() const;

private:
    QStringList arguments_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QStringList extraLines_;
};

}  // namespace kelvo::test
