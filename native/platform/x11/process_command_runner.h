#pragma once

#include <QObject>

#include "native/platform/screen_lock.h"

namespace kelvo {
class Clock;
}

namespace kelvo::platform::x11 {

// Runs programs with QProcess: the program path and arguments go to the system as given, with
// no shell in between. A program that has not finished after kTimeoutMs is killed and counts as
// failed, so every caller gets its answer.
class ProcessCommandRunner final : public QObject, public CommandRunner {
    Q_OBJECT
public:
    static constexpr qint64 kTimeoutMs = 10'000;
    explicit ProcessCommandRunner(Clock& clock, QObject* parent = nullptr);
    ~ProcessCommandRunner() override;

    void run(const QString& program, const QStringList& arguments,
             std::function<void(bool)> done) override;

private:
    Clock& clock_;
};

}  // namespace kelvo::platform::x11
