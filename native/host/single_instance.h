#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace kelvo::native {

// One Kelvo Remote per user session. The first process takes a name on the session bus; a later
// launch finds it taken, asks the first to show its window and ends, so the emergency key, the
// status item and the host stay the first one's alone. Without a session bus there is nothing to
// coordinate through and every launch runs on its own.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.halvar.kelvo.Remote")
public:
    static constexpr const char* kService = "com.halvar.kelvo.Remote";
    static constexpr const char* kPath = "/com/halvar/kelvo/Remote";
    // How long a later launch waits for the first to answer: long enough for a first that is
    // still loading its window (it answers once its event loop runs).
    static constexpr int kShowTimeoutMs = 15000;

    enum class Claim {
        First,     // this process holds the name (or there is no session bus)
        Shown,     // another process holds it and was asked to show its window
        NoAnswer,  // another process holds it and did not answer
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    // Runs when a later launch asks this one to show its window.
    std::function<void()> onShow;

public slots:
    void Show();

private:
    bool registered_ = false;
};

}  // namespace kelvo::native
