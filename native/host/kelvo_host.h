#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <memory>

#include "toolkit/method_channel.h"


namespace kelvo {
class BinaryMessenger;
}

namespace kelvo::native {

class KelvoShell;

inline constexpr const char* kHostChannel = "com.halvar.kelvo/host";

// The native end of the host channel. It lives exactly as long as the main window; once it is
// gone every call on the channel fails with "CLOSED".
class KelvoHost : public QObject {
    Q_OBJECT
public:
    KelvoHost(BinaryMessenger* messenger, QWindow* window, QObject* parent = nullptr);
    ~KelvoHost() override;

    KelvoShell* shell() const { return shell_.get(); }

private:
    void handle(const MethodCall& call, const MethodResult& result);

    MethodChannel channel_;
    QPointer<QWindow> window_;
    std::unique_ptr<KelvoShell> shell_;
};

}  // namespace kelvo::native
