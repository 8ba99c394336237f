#pragma once

// A sink whose writes wait while `held`, until the test lets them through: a receiver's queue
// behind a slow disk, made to order.
#include <QByteArray>
#include <QList>
#include <utility>

#include <qcoro/qcorotask.h>

#include "app/session_services/file_transfer.h"
#include "toolkit/future.h"

namespace kelvo::test {

class HeldSink : public app::IncomingFile {
public:
    QCoro::Task<> write(QByteArray bytes) override {
        ++writesStarted;
        while (held) {
            Promise<void> gate;
            gates.append(gate);
            Future<void> f = gate.future();
            co_await f;
        }
        data.append(bytes);
    }
    QCoro::Task<> commit() override {
        committed = true;
        co_return;
    }
    // A discarded sink lets its held writes go, as a closed file does.
    QCoro::Task<> discard() override {
        discarded = true;
        release();
        co_return;
    }
    QCoro::Task<bool> save() override { co_return true; }
    bool needsSaveStep() const override { return false; }
    std::optional<QString> savedPath() const override { return std::nullopt; }
    void release() {
        held = false;
        const QList<Promise<void>> open = std::exchange(gates, {});
        for (Promise<void> g : open)
            g.resolve();
    }
    bool held = false;
    QList<Promise<void>> gates;
    QByteArray data;
    int writesStarted = 0;
    bool committed = false;
    bool discarded = false;
};

}  // namespace kelvo::test
