#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session_services/session_call.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class HostShareState;
class RemoteSession;
class SessionViewState;

// What the host tools and the call card read of the session; the tools keep no state of their
// own.
struct HostToolFacts {
    bool canCall = false;
    CallPhase callPhase = CallPhase::idle;
    bool unattended = false;
    bool ready = false;
    bool displaySwitchAllowed = false;
    bool clipboardReceived = false;
    bool folderShared = false;
    QString quality = QStringLiteral("Auto");
    QString effectiveQuality = QStringLiteral("High detail");
    bool recording = false;
    bool recordingRequestPending = false;
    bool recordingWaits = false;  // a finished recording waits to be saved
    int marks = 0;
    // The clipboard tools and the report dialog are on the screen (registered sheets).
    bool clipboardSheet = false;
    bool reportSheet = false;
    bool micMuted = false;
    bool peerMicMuted = false;
    QString peerName;

    static HostToolFacts of(RemoteSession& session);
};

// One tool of the row. `style`: "emphasis" (the call), "button" (an icon button), "chip" (a
// selectable chip), "text" (a plain text button with an icon).
struct HostToolRow {
    QString id;
    QString label;
    QString icon;
    QString style;
    bool enabled = true;
    bool selected = false;
    // The tool has something to run in this build (the clipboard tools and the report dialog
    // come with their own screens); without it the button is shown disabled.
    bool action = true;
    bool operator==(const HostToolRow&) const = default;
};

// The host tools in their order; a tool that is not shown is not in the list.
QList<HostToolRow> hostToolRows(const HostToolFacts& facts, bool arabic);

// The call's one line: "Calling <name>…", "On a call. <name> is muted.", "On a call with
// <name>"; "The other person" without a name.
QString callStatusText(CallPhase phase, bool peerMicMuted, const QString& peerName, bool arabic);

// The host tools card's row and the call card above it (HostTools.qml shows them), over the
// session and the screen's sharing step (`share`: "Change screen" and the confirmation before
// the viewer may switch screens).
class HostTools : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY changed)
    Q_PROPERTY(kelvo::app::HostShareState* share READ share WRITE setShare NOTIFY changed)
    // {"id", "label", "icon", "style", "enabled", "selected", "action"} per tool.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The call card: shown while calling or active.
    Q_PROPERTY(bool showCallCard READ showCallCard NOTIFY changed)
    Q_PROPERTY(bool callActive READ callActive NOTIFY changed)
    Q_PROPERTY(QString callStatus READ callStatus NOTIFY changed)
    Q_PROPERTY(bool micMuted READ micMuted NOTIFY changed)
    Q_PROPERTY(QString micTooltip READ micTooltip NOTIFY changed)

public:
    explicit HostTools(QObject* parent = nullptr);
    ~HostTools() override;

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);
    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);
    HostShareState* share() const { return share_; }
    void setShare(HostShareState* share);

    HostToolFacts facts() const;
    QList<HostToolRow> toolRows() const;
    QVariantList rows() const;
    bool showCallCard() const;
    bool callActive() const;
    QString callStatus() const;
    bool micMuted() const;
    QString micTooltip() const;

    // A tool's press, by its id; nothing for a tool that is not shown or not enabled.
    Q_INVOKABLE void press(const QString& id);
    // The chip's new value: true asks the host first (the sharing step's confirmation).
    Q_INVOKABLE void setSwitching(bool allow);
    // The call card's microphone toggle and "End the call".
    Q_INVOKABLE void toggleMic();
    Q_INVOKABLE void hangUp();

    // "Share folder" / "Stop folder sharing" (inside `act` when pressed).
    QCoro::Task<> shareFolder();
    QCoro::Task<> allowSwitching(bool allow);
    // The quality tool: the option picker over the four presets, then `setQuality`.
    QCoro::Task<> chooseQuality();

    // For tests: the folder chooser (null: the system's), answering none when closed.
    using FolderChooser = std::function<QCoro::Task<std::optional<QString>>(QString title)>;
    static void setFolderChooser(FolderChooser chooser);

signals:
    void changed();

private:
    void follow();
    bool arabic() const;

    QPointer<SessionViewState> screen_;
    QPointer<RemoteSession> session_;
    QPointer<HostShareState> share_;
    QMetaObject::Connection listener_;
    QMetaObject::Connection screenListener_;
    LifetimeGuard life_;
};

}  // namespace kelvo::app
