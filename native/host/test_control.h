#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <memory>

class QLocalSocket;
class QQuickItem;
class QTimer;

namespace kelvo::native {

// The control socket end-to-end tests drive the real window through. It exists only when the
// environment names a socket path (`kEnvironmentVariable`); the folder holding it must belong to
// this user and be closed to everyone else, the socket itself is made 0600. Clicks and keys are
// synthesised with QTest inside this process, so they take the same path as the platform's own;
// keys carry the X server's real key codes as their native scan codes. The protocol is in
// native/host/README.md.
class TestControl : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kEnvironmentVariable = "KELVO_TEST_CONTROL";

    // Null without the variable, or when the socket cannot be made safely (a warning says why).
    static std::unique_ptr<TestControl> startFromEnvironment(QQuickWindow* window);

    TestControl(QQuickWindow* window, QObject* parent = nullptr);
    ~TestControl() override;
    // Listens on `path`; false (with `error`) when the folder is not safe or listening fails.
    bool listen(const QString& path, QString* error);

private:
    struct Wait;
    void accept();
    void readLines(QLocalSocket* socket);
    void handle(QLocalSocket* socket, const QJsonObject& request);
    void answer(QLocalSocket* socket, QJsonObject reply);
    void checkWaits();

    QQuickWindow* window_;
    QLocalServer server_;
    QTimer* waitTimer_ = nullptr;
    std::vector<std::unique_ptr<Wait>> waits_;
};

}  // namespace kelvo::native
