#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <memory>

#include "tests/support/x_colour_painter.h"

namespace bench {

// The painter of a benchmark's screen. An X server started without -noreset regenerates
// whenever its last client leaves, and a connection made meanwhile fails (EAGAIN or a reset); a
// bench without its painter would measure nothing, so it tries again. Null when it never opens.
inline std::unique_ptr<kelvo::test::XColourPainter> openScreenPainter(const QByteArray& display) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto painter = std::make_unique<kelvo::test::XColourPainter>(display);
        if (painter->isOpen())
            return painter;
    }
    return nullptr;
}

// How long each measurement runs: KELVO_BENCH_SECONDS when set, else `fallback`.
inline int benchSeconds(int fallback) {
    const int set = qEnvironmentVariableIntValue("KELVO_BENCH_SECONDS");
    return set > 0 ? set : fallback;
}

}  // namespace bench
