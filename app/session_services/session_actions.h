#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// Session actions: the short answered exchanges of "session.action" messages between the two
// peers that need the host's native side (the clipboard actions, focus probes). This part owns
// the action epoch that fences every action, answer and held modifier of one period of validity,
// the interaction counter that outdates older steps, the exchange of session capabilities, the
// envelope and its dispatch, the tagging of the viewer's input and the focus probes on both
// sides. The clipboard actions themselves plug in through `Clipboard`.
class SessionInteractions {
public:
    static constexpr qint64 kProbeLimitMs = 2000;
    static constexpr qint64 kRefreshSpacingMs = 500;
    static constexpr qint64 kFocusQueryMs = 450;
    static constexpr qint64 kFocusSettleMs = 65;
    static constexpr qint64 kFocusLifeMs = 1200;

    // What the clipboard actions hand in; each may stay empty.
    struct Clipboard {
        // A message with "shareFrom", or a clipboard phase that passed the envelope checks.
        std::function<QCoro::Task<>(Json message)> receive;
        // An action runs or a received item is being written (no refresh then).
        std::function<bool()> busy;
        // The viewer's input abandons a copy or a paste still being prepared.
        std::function<void()> inputStarted;
        // The epoch ends: the staged item goes, a running action ends ("cancel" sent when
        // `announce`); called between the epoch step and the host's "epoch" message.
        std::function<void(bool announce)> epochEnded;
        // The formats this side can write for shared items, after each capability load.
        std::function<void(const QStringList& formats)> advertise;
        // The host's "controlPaste" key: offered, and its value.
        std::function<std::optional<bool>()> controlPaste;
    };

    explicit SessionInteractions(SessionContext& ctx);
    ~SessionInteractions();

    Clipboard clipboard;

    int actionEpoch() const { return actionEpoch_; }
    int interaction() const { return interaction_; }
    int connectionCounter() const { return connectionCounter_; }
    int loadSequence() const { return loadSequence_; }
    bool connected() const { return connected_; }
    const QVariantMap& nativeCapabilities() const { return nativeCapabilities_; }
    const QVariantMap& hostCapabilities() const { return hostCapabilities_; }
    std::optional<int> focusProbeId() const { return focusProbeId_; }
    // The next id for an action this side starts.
    int nextActionId() { return ++actionCounter_; }

    void connection(bool open);
    void controlChanged(bool on);
    // After every change of the session: follows control turning on or off and the end.
    void sessionChanged();
    // The clipboard sync's state revision (permission, direction, connection): a new one ends
    // the epoch.
    void clipboardChanged(int stateRevision);
    void invalidate(bool announce = true);
    Future<void> loadCapabilities();
    void refreshNativeCapabilities();
    // The session-action keys of the host's "input.capabilities".
    Json capabilities() const;
    void peerCapabilities(const Json& message);
    QCoro::Task<> receive(Json message);
    Json outgoingInput(Json message);
    int inputStarted();
    QCoro::Task<> inputFinished(Json message, int started, bool applied);
    Future<std::optional<QVariantMap>> requestFocus();
    QCoro::Task<> refresh();
    bool _permitted() const;
    std::optional<qint64> _wireEpoch() const;
    // Image first, then text: the known item formats a list holds.
    static QStringList _formats(const QVariant& list);
    static QStringList _formats(const Json& list);

    // The host loads its capabilities anew and announces them.
    QCoro::Task<> announceNativeTools();
    // The host's capabilities are loading: its announcement waits for them.
    bool announcementPending() const;

private:
    QCoro::Task<> load(Promise<void> done);
    void cancelProbe();
    void clearFocus();
    QCoro::Task<> hostFocus(int id);
    void focusResult(const Json& message);
    bool hasAgent() const;
    bool hostRefreshGate() const;
    void send(const Json& message);
    void notify();

    SessionContext& ctx_;
    QVariantMap nativeCapabilities_;
    QVariantMap hostCapabilities_;
    std::optional<Future<void>> capabilitiesLoad_;
    std::optional<Promise<QVariantMap>> capabilityProbe_;
    Timer capabilityProbeTimer_;
    int loadSequence_ = 0;
    bool connected_ = false;
    bool controlOff_ = false;
    std::optional<qint64> lastRefreshAt_;
    int connectionCounter_ = 0;
    int actionEpoch_ = 1;
    int actionCounter_ = 0;
    int interaction_ = 0;
    std::optional<int> focusProbeId_;
    bool primaryDownApplied_ = false;
    bool tabDownApplied_ = false;
    std::optional<Promise<std::optional<QVariantMap>>> focusRequest_;
    std::optional<Future<std::optional<QVariantMap>>> focusAfterInput_;
    Timer focusTimer_;
    int clipboardStateSeen_ = -1;
    bool seenControl_ = false;
    bool seenOver_ = false;
};

}  // namespace kelvo::app
