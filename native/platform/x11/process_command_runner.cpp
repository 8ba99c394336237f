/*
 * Runs a command as a child process and reports whether it exited normally with code 0. The exit,
 * a failed start and the timeout all end in one shared record, which answers the first of them and
 * ignores the rest. The process object deletes itself later from the exit or failed-start handler.
 */
#include "native/platform/x11/process_command_runner.h"

#include <QProcess>
#include <memory>

#include "toolkit/clock.h"

namespace kelvo::platform::x11 {

ProcessCommandRunner::ProcessCommandRunner(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {}

ProcessCommandRunner::~ProcessCommandRunner() {
    // Children are ours: do not leave them running, and answer no one after we are gone.
    for (QProcess* p : findChildren<QProcess*>()) {
        // Waiting below can emit finished(), so the handlers must be cut off before the kill.
        p->disconnect(this);
        p->kill();
        p->waitForFinished(1000);
    }
}

void ProcessCommandRunner::run(const QString& program, const QStringList& arguments,
                               std::function<void(bool)> done) {
    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);
    // With the null device as input, a program that reads gets end of file instead of waiting for
    // someone to type.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());

    struct Run {
        std::function<void(bool)> done;
        Timer timeout;
        void finish(bool ok) {
            timeout.cancel();
            if (auto d = std::exchange(done, nullptr))
                d(ok);
        }
    };
    auto state = std::make_shared<Run>();
    state->done = std::move(done);
    connect(process, &QProcess::finished, this,
            [process, state](int code, QProcess::ExitStatus status) {
                state->finish(status == QProcess::NormalExit && code == 0);
                process->deleteLater();
            });
    connect(process, &QProcess::errorOccurred, this, [process, state](QProcess::ProcessError e) {
        // A failed start never emits finished(), so this branch has to answer and clean up itself.
        if (e != QProcess::FailedToStart)
            return;  // the other errors end in finished()
        state->finish(false);
        process->deleteLater();
    });
    state->timeout = clock_.singleShot(kTimeoutMs, [process, state] {
        // The caller hears at once. The kill then leads to finished(), which finds no callback
        // left but still deletes the process.
        state->finish(false);
        process->kill();
    });
    process->start();
}

}  // namespace kelvo::platform::x11
