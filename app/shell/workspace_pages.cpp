// The shell's pages: what fills the window, the banners above it and the home page's rows.
#include "app/shell/workspace_view_model.h"

#include "app/account/app_lock.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/core/state/preferences.h"
#include "app/core/state/sign_in_dialogs.h"
#include "app/core/state/workspace.h"
#include "app/host/host_shell.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/host/share_asks.h"
#include "app/host/unattended_agent.h"
#include "app/host/unattended_requests.h"
#include "app/session/remote_session.h"
#include "app/session/remote_viewer_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_transfers.h"
#include "app/shell/workspace_view_model_parts.h"

namespace kelvo::app {

using namespace workspace_parts;

// --- what fills the window ---

RemoteSession* WorkspaceViewModel::session() const {
    // The shell's own session comes before the agent's. The result can be null while
    // `holdsSession` is true, namely when the agent session has no remote session, so test
    // `holdsSession` to learn whether the shell is occupied.
    if (session_)
        return session_.get();
    return agentSession_ ? agentSession_->remoteSession() : nullptr;
}

bool WorkspaceViewModel::holdsSession() const {
    return session_ || agentSession_;
}

// Works out the state first and announces it after, so that QML reads the new values when
// `changed` arrives.
void WorkspaceViewModel::rebuild() {
    evaluate();
    emit changed();
}

// Brings the window's content in line with the workspace and the held session. The order matters:
// the services are told first, even before the restore has finished; then a waiting give-help is
// settled; the fill is chosen last. Onboarding comes before a session, and a session before the
// pages.
void WorkspaceViewModel::evaluate() {
    if (!ws_)
        return;
    // 1. The host shell and the app lock follow the held session; anytime access its agent.
    if (shellView_ && HostShell::instance().session() != shellView_)
        HostShell::instance().attach(shellView_);
    else if (!shellView_ && HostShell::instance().session() && !holdsSession())
        HostShell::instance().attach(nullptr);
    // Both are set on each pass and before the early return below, so the lock and the host shell
    // are up to date while the loading screen shows.
    AppLock::instance().setInSession(holdsSession());
    HostShell::instance().setUnattendedEnabled(agent_ && agent_->enabled());

    // 2. Nothing but the loading screen before the restore has finished.
    if (!ws_->initialized()) {
        // Returning here keeps a waiting give-help untouched until the restore has told whether
        // the user is signed in.
        fill_ = kLoading;
        return;
    }
    // 3. A give-help that waited for onboarding.
    if (pendingSupport_ && !ws_->signedIn())
        pendingSupport_ = false;
    // Waits while onboarding is due or a session is held; a user who is no longer signed in has
    // lost the request just above.
    if (pendingSupport_ && !ws_->needsOnboarding() && !holdsSession()) {
        // Cleared before the timer is set, so that another pass before it fires does not start
        // support twice.
        pendingSupport_ = false;
        auto token = life_.token();
        // A zero delay moves `startSupport` out of this pass, so it does not change the state that
        // is still being worked out here.
        afterFrameSupport_ = ws_->clock().singleShot(0, [this, token]() {
            if (token)
                startSupport();
        });
    }
    // 5. A pending sign-in challenge reopening the dialog after the frame is the sign-in
    // screens' own rule (they know whether their dialog is open); this shell's openings go
    // through authDialog, one at a time.
    // 6. Every new session gets a fresh session screen.
    const void* held = session() ? static_cast<const void*>(session())
                                 : static_cast<const void*>(agentSession_.get());
    // Compared by address. An agent session without a remote session counts under its own address,
    // so it has a key as well. The end of a session is a change too: with the key at 4, a start
    // makes it 5 and the end 6.
    if (held != keyedSession_) {
        keyedSession_ = held;
        ++sessionViewKey_;
    }
    // 4, 7, 8.
    if (ws_->needsOnboarding())
        fill_ = kOnboarding;
    else if (holdsSession())
        fill_ = kSession;
    else
        fill_ = kPages;
}

int WorkspaceViewModel::pageIndex() const {
    return ws_ ? ws_->pageIndex() : 0;
}

void WorkspaceViewModel::setPageIndex(int index) {
    // An unchanged index returns early, which spares the rebuild.
    if (!ws_ || ws_->pageIndex() == index)
        return;
    ws_->setPageIndex(index);
    rebuild();
}

// A page that is not registered shows as the home page, but the stored index is left alone, so the
// page appears by itself if it is registered later.
int WorkspaceViewModel::shownPage() const {
    const int index = pageIndex();
    return ShellPages::instance().has(index) ? index : shell_page::kHome;
}

QString WorkspaceViewModel::pageComponent() const {
    return ShellPages::instance().component(shownPage());
}

QList<ShellNavEntry> WorkspaceViewModel::navigationEntries() const {
    if (!ws_)
        return {};
    return ShellPages::instance().navigation(ws_->signedIn(), ws_->canOpenTeam(), arabic());
}

QVariantList WorkspaceViewModel::navigation() const {
    QVariantList out;
    for (const auto& e : navigationEntries()) {
        out.append(QVariantMap{{QStringLiteral("index"), e.index},
                               {QStringLiteral("icon"), e.icon},
                               {QStringLiteral("label"), e.label}});
    }
    return out;
}

// Gives the place in the navigation and not the page index: with entries for pages 0, 2 and 5,
// page 5 is at position 2. A page without an entry marks the first one.
int WorkspaceViewModel::navigationPosition() const {
    const auto entries = navigationEntries();
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].index == pageIndex())
            return i;
    }
    return 0;
}

bool WorkspaceViewModel::hasWorkspaceList() const {
    return ShellOpeners::instance().has(QStringLiteral("workspaces"));
}
bool WorkspaceViewModel::hasTools() const {
    return ShellOpeners::instance().has(QStringLiteral("tools"));
}
bool WorkspaceViewModel::hasDevicesPage() const {
    return ShellPages::instance().has(shell_page::kDevices);
}

// --- banners ---

QString WorkspaceViewModel::startupBanner() const {
    // Shown to signed-out users only; signing in hides the text without clearing the stored error.
    if (!ws_ || ws_->signedIn() || !ws_->startupError())
        return {};
    return errorText(*ws_->startupError(), arabic());
}

QString WorkspaceViewModel::twoStepBanner() const {
    // Needs a signed-in user, a due date and a notice not yet put off with `later`.
    if (!ws_ || !ws_->signedIn() || ws_->twoStepNoticeDismissed())
        return {};
    const auto due = ws_->twoStepDueAt();
    if (!due)
        return {};
    return l10nFor(arabic()).shellTwoStepDue(dateOnlyLabel(*due, arabic()));
}

Json WorkspaceViewModel::openSessionRow() const {
    // A null value stands for "nothing open", also during a switch, when the sessions shown could
    // belong to the workspace being left. Callers test `is_object`, which also proves that `ws_`
    // is set.
    if (!ws_ || ws_->switching())
        return Json();
    const auto open = ws_->openViewerSessions();
    return open.empty() ? Json() : open.front();
}

// Reads `ws_` without a test, so call it after `openSessionRow` has given an object. No match
// gives a null value, whose fields then read as missing.
Json WorkspaceViewModel::recentConnectionFor(const QString& id) const {
    for (const Json& r : ws_->recentConnections()) {
        if (getString(r, "id") == id)
            return r;
    }
    return Json();
}

QString WorkspaceViewModel::openSessionBanner() const {
    const Json row = openSessionRow();
    if (!row.is_object())
        return {};
    const Json recent = recentConnectionFor(getString(row, "id").value_or(QString()));
    // The trimmed name decides whether there is a name, but the stored one is shown: "  " gives
    // the sentence without a name, while " Desk " keeps its blanks.
    const QString name = trimmedString(recent, "name");
    const auto& t = l10nFor(arabic());
    return name.isEmpty() ? t.shellSessionStillOpen()
                          : t.shellSessionStillOpenOn(getString(recent, "name").value_or(name));
}

bool WorkspaceViewModel::openSessionCanReconnect() const {
    const Json row = openSessionRow();
    if (!row.is_object())
        return false;
    const Json recent = recentConnectionFor(getString(row, "id").value_or(QString()));
    const QString mode = getString(recent, "mode").value_or(QString());
    // Needs a known device and a mode that can be started again from here; for "code" and
    // "support" the home page offers a fresh start instead.
    return getString(recent, "deviceId").has_value() &&
           (mode == QLatin1String("anytime") || mode == QLatin1String("ask"));
}

QString WorkspaceViewModel::userName() const {
    return ws_ && ws_->user() ? getString(*ws_->user(), "name").value_or(QString()) : QString();
}

QString WorkspaceViewModel::userEmail() const {
    return ws_ && ws_->user() ? getString(*ws_->user(), "email").value_or(QString()) : QString();
}

QString WorkspaceViewModel::workspaceIdText() const {
    return ws_ ? ws_->workspaceId().value_or(QString()) : QString();
}

QString WorkspaceViewModel::teamName() const {
    return ws_ && ws_->signedIn() ? ws_->teamName() : QString();
}

bool WorkspaceViewModel::teamButtonEnabled() const {
    // Disabled while the workspace is busy, matching `showWorkspaceList`, which would then return
    // without opening anything.
    return ws_ && ws_->workspaceId().has_value() && !ws_->busy() && hasWorkspaceList();
}

void WorkspaceViewModel::dismissStartupError() {
    if (ws_)
        ws_->clearStartupError();
    rebuild();
}

void WorkspaceViewModel::later() {
    if (ws_)
        ws_->setTwoStepNoticeDismissed(true);
    // The rebuild emits `changed`, on which the banner text is read again and comes back empty.
    rebuild();
}

void WorkspaceViewModel::setUpTwoStep() {
    // The set-up signs out with alreadyRevoked itself after a true answer.
    if (!app_ || !app_->signInDialogs())
        return;
    // The dialogs interface gives no set-up call, so the object behind it is cast across to
    // `QObject` and called by name. The name must match an invokable method there, as the compiler
    // does not check it.
    if (auto* screens = dynamic_cast<QObject*>(app_->signInDialogs()))
        QMetaObject::invokeMethod(screens, "openTwoStepSetup");
}

void WorkspaceViewModel::endOpenSession() {
    const Json row = openSessionRow();
    if (!row.is_object() || !ws_)
        return;
    const QString id = getString(row, "id").value_or(QString());
    // The operation captures the pointer and the id, not this object, because it can go on after
    // the view model has ended.
    Workspace* ws = ws_;
    action([ws, id]() { return ws->endPreviousViewerSession(id); });
}

void WorkspaceViewModel::reconnectOpenSession() {
    const Json row = openSessionRow();
    // Checked again although the button depends on it, since the open session may have changed
    // after the banner was drawn.
    if (!row.is_object() || !openSessionCanReconnect())
        return;
    reconnect(recentConnectionFor(getString(row, "id").value_or(QString())));
}

// --- the home page ---

QString WorkspaceViewModel::recentActionLabel(const QString& mode, bool arabic) {
    const auto& t = l10nFor(arabic);
    if (mode == QLatin1String("code"))
        return t.homeEnterNewCode();
    if (mode == QLatin1String("support"))
        return t.homeStartNewSupport();
    if (mode == QLatin1String("anytime") || mode == QLatin1String("ask"))
        return t.shellReconnect();
    // A mode this build does not know offers no action rather than a button that does nothing.
    return {};
}

// Any platform not named here, an empty one included, gets the desktop icon.
QString WorkspaceViewModel::platformIcon(const QString& platform) {
    if (platform == QLatin1String("android") || platform == QLatin1String("ios"))
        return QStringLiteral("phone");
    if (platform == QLatin1String("web"))
        return QStringLiteral("globe");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("laptop");
    return QStringLiteral("desktop");
}

// Builds one map per recent connection, in the workspace's order, and joins it with the device it
// went to if that device is still listed. Without a device the row keeps its title, date and
// action but has the history icon, shows as offline and has no preview.
QVariantList WorkspaceViewModel::recentRows() const {
    QVariantList out;
    if (!ws_)
        return out;
    const bool ar = arabic();
    const auto& t = l10nFor(ar);
    for (const Json& r : ws_->recentConnections()) {
        QVariantMap row;
        row.insert(QStringLiteral("id"), getString(r, "id").value_or(QString()));
        const QString name = getString(r, "name").value_or(QString());
        row.insert(QStringLiteral("title"), name.isEmpty() ? t.homeRemoteDevice() : name);
        row.insert(QStringLiteral("date"), dateLabel(jsonToVariant(r.value("connectedAt", Json())), ar));
        const auto deviceId = getString(r, "deviceId");
        const Json* device = nullptr;
        // The test is needed: two missing ids compare equal as optionals, so a connection without
        // a device id would otherwise match a device without one.
        if (deviceId) {
            for (const Json& d : ws_->devices()) {
                if (getString(d, "id") == deviceId) {
                    device = &d;
                    break;
                }
            }
        }
        row.insert(QStringLiteral("hasDevice"), device != nullptr);
        row.insert(QStringLiteral("icon"),
                   device ? platformIcon(getString(*device, "platform").value_or(QString()))
                          : QStringLiteral("history"));
        // A missing flag is an empty optional, which differs from `true`, so the device counts as
        // offline.
        row.insert(QStringLiteral("online"), device && getBool(*device, "online") == true);
        QString preview, image;
        if (device) {
            if (const auto thumb = ws_->deviceThumbnail(*deviceId)) {
                preview = t.homeLastPreview(dateLabel(QVariant(thumb->capturedAt), ar));
                // The image travels inside the text as a data address, so QML can show it without
                // a file or an image provider.
                image = QStringLiteral("data:image/png;base64,") +
                        QString::fromLatin1(thumb->image.toBase64());
            }
        }
        row.insert(QStringLiteral("preview"), preview);
        row.insert(QStringLiteral("previewImage"), image);
        row.insert(QStringLiteral("action"),
                   recentActionLabel(getString(r, "mode").value_or(QString()), ar));
        // The whole record goes along, because `openRecentConnection` gets it back from QML and
        // needs more of it than the row shows.
        row.insert(QStringLiteral("record"), jsonToVariant(r));
        out.append(row);
    }
    return out;
}

bool WorkspaceViewModel::showDevicesShortcut() const {
    return ws_ && ws_->signedIn() && !ws_->devices().empty() && hasDevicesPage();
}

QString WorkspaceViewModel::devicesLine() const {
    // Sharing the shortcut's condition keeps the line empty exactly when the shortcut is hidden,
    // and ensures `ws_` is set below.
    if (!showDevicesShortcut())
        return {};
    int online = 0;
    for (const Json& d : ws_->devices()) {
        if (getBool(d, "online") == true)
            ++online;
    }
    // With three devices, one of them lacking the flag and two online, the counts passed are 2 and
    // 3.
    return l10nFor(arabic()).homeOnlineCount(online, int(ws_->devices().size()));
}

QString WorkspaceViewModel::guestHint() const {
    const auto& t = l10nFor(arabic());
    if (ws_ && ws_->signedIn())
        return t.homeVerifiedAs(userName());
    return t.homeUnverifiedGuest();
}

// Carries out what `recentActionLabel` offers, so the modes in both must stay the same. An unknown
// mode has no label there and does nothing here.
void WorkspaceViewModel::openRecentConnection(const QVariantMap& record) {
    const QString mode = record.value(QStringLiteral("mode")).toString();
    if (mode == QLatin1String("code")) {
        // The old code and passcode are emptied before the form is asked for, so it opens blank to
        // match the notice to ask the host for a new code.
        forms_->clearCodeAndPasscode();
        emit joinFormRequested();
        notice(l10nFor(arabic()).homeAskHostNewCode());
    } else if (mode == QLatin1String("support")) {
        startSupport();
    } else if (mode == QLatin1String("anytime") || mode == QLatin1String("ask")) {
        // Turns the map from `recentRows` back into JSON, the form `reconnect` takes and
        // `reconnectOpenSession` passes directly.
        reconnect(variantToJson(record));
    }
}

}  // namespace kelvo::app
