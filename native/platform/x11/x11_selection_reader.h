#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace kelvo {
class Clock;
}

namespace kelvo::platform::x11 {

class X11Connection;

// Reads another client's CLIPBOARD selection on our own connection, with a time limit on every
// transfer: a selection request to the owner, then waiting for its answer (and, for a large
// item, its increments) only until the deadline. An owner that never answers costs the caller
// its bound, never the five seconds per format that a toolkit's own clipboard waits, and never
// the event loop more than that. Events this reader does not wait for stay queued for others.
class X11SelectionReader {
public:
    // More than any item the clipboard is read for (a 64 MiB source image); larger transfers
    // are abandoned.
    static constexpr qsizetype kMaxBytes = 64 * 1024 * 1024 + 1;

    X11SelectionReader(std::shared_ptr<X11Connection> connection, Clock& clock);
    ~X11SelectionReader();

    // The owner's target names, or none when it did not answer by `deadlineMs` (on the clock's
    // uptime).
    std::optional<QList<QByteArray>> targets(qint64 deadlineMs);
    // The owner's data for one target, or none when it refused, did not answer in time or sent
    // more than kMaxBytes.
    std::optional<QByteArray> read(const QByteArray& target, qint64 deadlineMs);

private:
    struct Reply {
        unsigned long type = 0;
        QByteArray data;
    };
    std::optional<Reply> convert(unsigned long target, qint64 deadlineMs);
    bool waitFor(int type, unsigned long property, qint64 deadlineMs, void* event);

    std::shared_ptr<X11Connection> connection_;
    Clock& clock_;
    unsigned long window_ = 0;
    unsigned long clipboard_ = 0;
    unsigned long incr_ = 0;
    QList<unsigned long> properties_;  // the properties replies land in, used in turn
    int nextProperty_ = 0;
};

}  // namespace kelvo::platform::x11
