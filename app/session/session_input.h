#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// The input message's format: what a viewer may send and a host will hand to the host channel.
// Every field a rule names is checked for kind and range; fields no rule names pass unchanged.
namespace input_rules {
inline constexpr qsizetype kMaxTextUnits = 512;
inline constexpr double kMaxScrollDelta = 1200;
inline constexpr int kMaxChordKeys = 6;

// A W3C UI Events `code` of the accepted key set.
bool isKeyCode(const QString& code);
bool validInput(const Json& message);
bool validRemoteText(const QString& text);
bool validKeyChord(const Json& keys);
// The input may move the host's focus (a click's release, a Tab, a Shift+Tab).
bool eligibleInput(const Json& message);
// The host channel's event for a valid input message (the fields its rules name).
QVariantMap hostEvent(const Json& message);
}  // namespace input_rules

// Remote input: the viewer's send operations and what it knows of the host's input, and the
// host's step that applies one input message through the host channel.
class SessionInput {
public:
    explicit SessionInput(SessionContext& ctx);
    ~SessionInput();

    // Viewer.
    bool canSendInput() const;
    bool canSendText() const;
    // Each sends one "input" message when it may and the message is valid; false otherwise.
    bool sendPointer(double x, double y, const QString& phase, int button = 0);
    bool sendKey(const QString& key, bool down);
    bool sendScroll(double delta);
    bool sendText(const QString& text);
    void sendKeyChord(const QStringList& keys);
    void sendSecureAttention();
    const QString& peerPlatform() const { return peerPlatform_; }
    std::optional<bool> peerText() const { return peerText_; }
    bool peerKeyChords() const { return peerKeyChords_; }
    bool peerSecureAttention() const { return peerSecureAttention_; }

    // Host: the step for one "input" message, and a chord key by key; true when applied.
    QCoro::Task<> applyInput(Json message);
    QCoro::Task<bool> inputChord(QStringList keys);
    // Applied and dropped input steps so far (the session's log).
    int applied() const { return applied_; }
    int droppedInput() const { return dropped_; }
    // Input steps the session actions were told had finished (applied or not): those that passed
    // the first checks.
    int finishedInput() const { return finished_; }

private:
    QCoro::Task<> release(Json message);
    void takeCapabilities(const Json& message);
    bool sendInput(Json message);

    SessionContext& ctx_;
    QString peerPlatform_;
    std::optional<bool> peerText_;
    bool peerKeyChords_ = false;
    bool peerSecureAttention_ = false;
    int applied_ = 0;
    int dropped_ = 0;
    int finished_ = 0;
};

}  // namespace kelvo::app
