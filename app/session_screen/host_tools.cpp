/*
 * Turns a session's state into the host's row of tools and call card, and carries out a press on a
 * tool. Facts are read afresh from the session and the screen on each call, free functions make
 * rows and texts from them, and `changed` tells QML to read again. A press is checked against the
 * same rows, so a hidden or disabled tool does not run. Work that waits runs as a coroutine
 * through the screen's `act`, with weak pointers and a lifetime token, because the session, the
 * screen or this object may go during a wait.
 */
#include "app/session_screen/host_tools.h"

#include "app/core/l10n/l10n.h"
#include "app/core/native/native_helpers.h"
#include "app/session/remote_session.h"
#include "app/session/session_displays.h"
#include "app/session_screen/connection_details.h"
#include "app/session_screen/host_screens.h"
#include "app/session_screen/session_sheets.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_screen/viewer_tools.h"
#include "app/session_services/session_folders.h"

namespace kelvo::app {

namespace {

// One chooser for the whole process, returned by reference so that `setFolderChooser` can assign
// to it. It starts as an empty function, which `shareFolder` tests for before it falls back to
// `chooseLocalFolder`.
HostTools::FolderChooser& folderChooser() {
    static HostTools::FolderChooser chooser;
    return chooser;
}

// Counted in UTF-16 units, with the "…" included.
constexpr qsizetype kNameLimit = 40;

// The other side's name inside the call's line: bidirectional controls (which could turn the
// rest of the line around or escape the name's isolation) and other control characters dropped,
// blanks at the ends trimmed, a long name cut with "…".
QString lineName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        // Testing single UTF-16 units is enough: all of these characters lie below the surrogate
        // range, so the halves of a pair pass through untouched.
        const bool bidi = u == 0x061C || u == 0x200E || u == 0x200F ||
                          (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        // Line breaks and tabs are dropped too, not turned into blanks: "Ann\nLee" becomes
        // "AnnLee".
        const bool control = u <= 0x1F || (u >= 0x7F && u <= 0x9F);
        if (!bidi && !control)
            out.append(c);
    }
    // Trimmed after the filter, so that blanks hidden behind a dropped character go as well, and
    // the limit is measured on what will really be shown.
    out = out.trimmed();
    if (out.size() <= kNameLimit)
        return out;
    // One unit is kept back for the "…". A name of 50 units gives a cut of 39, so 39 units and the
    // mark make 40. If unit 38 is the first half of a pair, the cut moves to 38 and the whole pair
    // is left out.
    qsizetype cut = kNameLimit - 1;
    // Never half a surrogate pair.
    if (out.at(cut - 1).isHighSurrogate())
        --cut;
    // The cut can fall just after a blank; the second trim keeps a gap from showing before the
    // "…".
    return out.left(cut).trimmed() + QChar(0x2026);
}

// QML reads these keys by name, so they must stay in step with the list at the `rows` property in
// the header.
QVariantMap rowMap(const HostToolRow& r) {
    return {{QStringLiteral("id"), r.id},           {QStringLiteral("label"), r.label},
            {QStringLiteral("icon"), r.icon},       {QStringLiteral("style"), r.style},
            {QStringLiteral("enabled"), r.enabled}, {QStringLiteral("selected"), r.selected},
            {QStringLiteral("action"), r.action}};
}

}  // namespace

// A snapshot of the session alone. The two sheet flags stay false here, because they belong to the
// screen; `HostTools::facts` fills them in.
HostToolFacts HostToolFacts::of(RemoteSession& s) {
    HostToolFacts f;
    f.canCall = s.canCall();
    f.callPhase = s.callPhase();
    f.unattended = s.unattended();
    f.ready = s.ready();
    // A session may have no displays part or no folders part; either then counts as "not allowed"
    // or "not shared".
    f.displaySwitchAllowed = s.displays() && s.displays()->displaySwitchAllowed();
    f.clipboardReceived = s.hasReceivedClipboardItem();
    f.folderShared = s.folders() && s.folders()->sharedFolder() != nullptr;
    f.quality = s.quality();
    f.effectiveQuality = s.effectiveQuality();
    f.recording = s.recording();
    f.recordingRequestPending = s.recordingRequestPending();
    f.recordingWaits = s.hasRecordedBytes();
    f.marks = int(s.annotationList().size());
    f.micMuted = s.micMuted();
    f.peerMicMuted = s.peerMicMuted();
    f.peerName = s.peerName();
    return f;
}

// Works from the facts alone, so equal facts give equal rows. The order of the appends is the
// order on screen, and `press` finds its branch by the same ids: a new row needs a branch there
// too.
QList<HostToolRow> hostToolRows(const HostToolFacts& f, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    QList<HostToolRow> out;
    // The row goes as soon as the phase leaves idle; while calling or active, the call card stands
    // in for it.
    if (f.canCall && f.callPhase == CallPhase::idle)
        out.append({QStringLiteral("call"), t.hostToolsStartCall(), QStringLiteral("call"),
                    QStringLiteral("emphasis"), true, false});
    // The screen can't be changed during a recording: the row stays in place but is disabled.
    out.append({QStringLiteral("changeScreen"), t.hostToolsChangeScreen(),
                QStringLiteral("screenShare"), QStringLiteral("button"), !f.recording, false});
    if (!f.unattended)
        out.append({QStringLiteral("switching"), t.hostToolsLetSwitch(), QStringLiteral("monitor"),
                    QStringLiteral("chip"), f.ready, f.displaySwitchAllowed});
    // `enabled` and `action` are separate conditions, and `press` wants both: a ready session
    // without the registered clipboard sheet still has nothing to open.
    out.append({QStringLiteral("clipboard"),
                f.clipboardReceived ? t.hostToolsClipboardReceived() : t.hostToolsClipboard(),
                QStringLiteral("paste"), QStringLiteral("button"), f.ready, false,
                f.clipboardSheet});
    out.append({QStringLiteral("folder"),
                f.folderShared ? t.hostToolsStopFolder() : t.hostToolsShareFolder(),
                f.folderShared ? QStringLiteral("folderOff") : QStringLiteral("folderOpen"),
                QStringLiteral("button"), f.ready, false});
    out.append({QStringLiteral("quality"),
                currentQualityLabel(f.quality, f.effectiveQuality, arabic),
                QStringLiteral("quality"), QStringLiteral("button"), true, false});
    // While a finished recording waits to be saved there is no record row at all, so a new
    // recording can't be started from here. Otherwise a running recording is tested before a
    // pending request: with both set, the row offers to stop.
    if (!f.recordingWaits) {
        if (f.recording)
            out.append({QStringLiteral("record"), t.hostToolsStopRecording(),
                        QStringLiteral("stopCircle"), QStringLiteral("text"), true, false});
        else if (f.recordingRequestPending)
            out.append({QStringLiteral("record"), t.hostToolsWaitingConsent(),
                        QStringLiteral("record"), QStringLiteral("text"), false, false});
        else
            out.append({QStringLiteral("record"), t.hostToolsRecord(), QStringLiteral("record"),
                        QStringLiteral("text"), true, false});
    }
    if (f.marks > 0)
        out.append({QStringLiteral("clearMarks"), t.hostToolsClearMarks(), QStringLiteral("eraser"),
                    QStringLiteral("text"), true, false});
    out.append({QStringLiteral("report"), t.reportProblem(), QStringLiteral("flag"),
                QStringLiteral("text"), true, false, f.reportSheet});
    return out;
}

// Calling is tested before the mute, so a muted person who has not answered yet is still "being
// called". Phases other than calling get the on-a-call wording, even idle; `showCallCard` tells
// when the line applies.
QString callStatusText(CallPhase phase, bool peerMicMuted, const QString& peerName, bool arabic) {
    const AppLocalizations& t = l10nFor(arabic);
    // The fallback is chosen on the cleaned name, so a name made up of blanks or control
    // characters also becomes "the other person" and leaves no hole in the sentence.
    const QString cleaned = lineName(peerName);
    const QString name = cleaned.isEmpty() ? t.theOtherPerson() : cleaned;
    if (phase == CallPhase::calling)
        return t.callCalling(name);
    if (peerMicMuted)
        return t.callPeerMuted(name);
    return t.callOnCallWith(name);
}

// ---------------------------------------------------------------- state

HostTools::HostTools(QObject* parent) : QObject(parent) {}

HostTools::~HostTools() {
    // Ended before anything else: coroutines still suspended test their token when they resume,
    // and must find it dead before they reach for members of this object.
    life_.end();
    QObject::disconnect(listener_);
    QObject::disconnect(screenListener_);
}

// Applies to every `HostTools` at once, since the chooser is shared; an empty function brings the
// system's dialog back.
void HostTools::setFolderChooser(FolderChooser chooser) {
    folderChooser() = std::move(chooser);
}

void HostTools::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    // Without this the former screen would go on raising `changed` here, and setting a screen
    // again later would add a second connection.
    QObject::disconnect(screenListener_);
    screen_ = screen;
    // The language follows the screen's.
    if (screen_)
        screenListener_ = connect(screen_, &SessionViewState::changed, this, &HostTools::changed);
    emit changed();
}

void HostTools::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    session_ = session;
    // Comes after the assignment, because `follow` connects to whatever `session_` holds at that
    // moment.
    follow();
    emit changed();
}

void HostTools::setShare(HostShareState* share) {
    if (share_ == share)
        return;
    share_ = share;
    emit changed();
}

// Drops the old connection first, and leaves none when the session is null.
void HostTools::follow() {
    QObject::disconnect(listener_);
    if (session_)
        listener_ = connect(session_, &RemoteSession::changed, this, &HostTools::changed);
}

bool HostTools::arabic() const {
    return screen_ && screen_->arabic();
}

// Without a session the defaults stand in. The sheet flags are asked of the screen each time, so a
// sheet registered later is seen at the next read.
HostToolFacts HostTools::facts() const {
    HostToolFacts f = session_ ? HostToolFacts::of(*session_) : HostToolFacts{};
    if (screen_) {
        f.clipboardSheet = screen_->sheets()->has(SessionSheets::kClipboard);
        f.reportSheet = screen_->sheets()->has(SessionSheets::kReport);
    }
    return f;
}

QList<HostToolRow> HostTools::toolRows() const {
    return session_ ? hostToolRows(facts(), arabic()) : QList<HostToolRow>{};
}

QVariantList HostTools::rows() const {
    QVariantList out;
    for (const HostToolRow& r : toolRows())
        out.append(rowMap(r));
    return out;
}

// A ringing call gets no card here: it has not been answered yet, and the incoming-call banner
// asks about it.
bool HostTools::showCallCard() const {
    if (!session_)
        return false;
    const CallPhase phase = session_->callPhase();
    return phase == CallPhase::calling || phase == CallPhase::active;
}

bool HostTools::callActive() const {
    return session_ && session_->callPhase() == CallPhase::active;
}

QString HostTools::callStatus() const {
    if (!session_)
        return {};
    return callStatusText(session_->callPhase(), session_->peerMicMuted(), session_->peerName(),
                          arabic());
}

bool HostTools::micMuted() const {
    return session_ && session_->micMuted();
}

// Names what a press will do, not the present state: a muted microphone reads "unmute".
QString HostTools::micTooltip() const {
    const AppLocalizations& t = l10nFor(arabic());
    return micMuted() ? t.callUnmuteMine() : t.callMuteMine();
}

// The rows are worked out again instead of relying on what QML last drew, so a press that arrives
// after its tool was hidden or disabled is dropped.
void HostTools::press(const QString& id) {
    if (!screen_ || !session_)
        return;
    const QList<HostToolRow> rows = toolRows();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const HostToolRow& r) { return r.id == id; });
    if (row == rows.end() || !row->enabled || !row->action)
        return;
    // The lambdas below hold weak pointers in place of `this` or a bare session, and test them
    // first, since either object may be gone when they run.
    const QPointer<HostTools> self(this);
    const QPointer<RemoteSession> session = session_;
    if (id == QLatin1String("call")) {
        screen_->act([session]() -> QCoro::Task<> {
            if (!session)
                co_return;
            QCoro::Task<> calling = session->startCall();
            co_await std::move(calling);
        });
    } else if (id == QLatin1String("changeScreen")) {
        if (share_)
            share_->shareMyScreen();
    } else if (id == QLatin1String("switching")) {
        // Passes the opposite of what the chip showed: an unselected chip asks for true. The chip
        // itself moves only when the session's state does.
        setSwitching(!row->selected);
    } else if (id == QLatin1String("folder")) {
        screen_->act([self]() -> QCoro::Task<> {
            if (!self)
                co_return;
            QCoro::Task<> sharing = self->shareFolder();
            co_await std::move(sharing);
        });
    } else if (id == QLatin1String("record")) {
        // The row has one id for both uses, so the session's state decides: stop when recording,
        // ask when not. The pending case does not get here, as its row is disabled.
        if (session_->recording()) {
            screen_->act([session]() -> QCoro::Task<> {
                if (!session)
                    co_return;
                QCoro::Task<> stopping = session->stopRecording();
                co_await std::move(stopping);
            });
        } else {
            session_->requestRecording();
        }
    } else if (id == QLatin1String("quality")) {
        screen_->act([self]() -> QCoro::Task<> {
            if (!self)
                co_return;
            QCoro::Task<> choosing = self->chooseQuality();
            co_await std::move(choosing);
        });
    } else if (id == QLatin1String("clearMarks")) {
        // Emptied here at once; the viewer is told to empty its own.
        session_->clearAnnotations();
        session_->send(Json{{"type", "annotation.clear"}});
    } else if (id == QLatin1String("clipboard") || id == QLatin1String("report")) {
        const QString sheet =
            id == QLatin1String("clipboard") ? SessionSheets::kClipboard : SessionSheets::kReport;
        const QPointer<SessionViewState> screen = screen_;
        screen_->act([screen, sheet]() -> QCoro::Task<> {
            if (!screen)
                co_return;
            QCoro::Task<bool> opening = screen->sheets()->open(sheet);
            co_await std::move(opening);
        });
    }
}

// Wraps `allowSwitching` in the screen's `act`; without a screen there is nothing to run it and
// the call is ignored.
void HostTools::setSwitching(bool allow) {
    if (!screen_)
        return;
    const QPointer<HostTools> self(this);
    screen_->act([self, allow]() -> QCoro::Task<> {
        if (!self)
            co_return;
        QCoro::Task<> switching = self->allowSwitching(allow);
        co_await std::move(switching);
    });
}

QCoro::Task<> HostTools::allowSwitching(bool allow) {
    auto token = life_.token();
    // A weak copy fixes which session is meant. If `setSession` swaps it while the question is
    // open, the answer still goes to the session it was asked about.
    QPointer<RemoteSession> session = session_;
    if (!session || !session->displays())
        co_return;
    // Only allowing needs the host's confirmation, and without a sharing step to ask through it is
    // not allowed. Taking the permission back goes straight on.
    if (allow) {
        QPointer<HostShareState> share = share_;
        if (!share)
            co_return;
        QCoro::Task<bool> asking = share->confirmDisplaySharing();
        const bool confirmed = co_await std::move(asking);
        // The question may stay open for long, so this object and the session are tested again. A
        // refusal leaves the setting as it was.
        if (!confirmed || !token || !session)
            co_return;
    }
    QCoro::Task<> applying = session->displays()->allowDisplaySwitching(allow);
    co_await std::move(applying);
    // The chip shows the session's answer, not the press.
    if (token)
        emit changed();
}

QCoro::Task<> HostTools::shareFolder() {
    auto token = life_.token();
    QPointer<RemoteSession> session = session_;
    if (!session)
        co_return;
    // One tool does both: with a folder shared, the press stops the sharing, which is published as
    // "no folder", and no dialog opens.
    if (session->folders() && session->folders()->sharedFolder()) {
        QCoro::Task<> stopping = session->publishFolder(std::nullopt);
        co_await std::move(stopping);
        co_return;
    }
    const QString title = l10nFor(arabic()).hostToolsChooseFolder();
    std::optional<QString> folder;
    if (folderChooser()) {
        QCoro::Task<std::optional<QString>> choosing = folderChooser()(title);
        folder = co_await std::move(choosing);
    } else {
        QCoro::Task<std::optional<QString>> choosing = chooseLocalFolder(title);
        folder = co_await std::move(choosing);
    }
    // The order matters: the token must be tested before `screen_`, which is a member and can't be
    // read once this object is gone. A closed dialog gives no folder and changes nothing.
    if (!folder || !token || !session || !screen_ || screen_->gone())
        co_return;
    QCoro::Task<> publishing = session->publishFolder(*folder);
    co_await std::move(publishing);
}

QCoro::Task<> HostTools::chooseQuality() {
    auto token = life_.token();
    QPointer<RemoteSession> session = session_;
    QPointer<SessionViewState> screen = screen_;
    if (!session || !screen)
        co_return;
    // Read once before the wait, so that the title and the option labels are in the same language.
    const bool ar = arabic();
    std::vector<std::pair<QString, QString>> options;
    for (const QString& preset :
         {quality::kAuto, quality::kHighDetail, quality::kBalanced, quality::kDataSaver})
        options.emplace_back(preset, qualityLabel(preset, ar));
    // The presets are the values and the labels are only shown, so what comes back can go to
    // `setQuality` in any language. The session's present quality is passed as the current option.
    QCoro::Task<std::optional<QString>> asking = screen->pickOption<QString>(
        l10nFor(ar).detailsVideoQuality(), std::move(options), session->quality());
    const std::optional<QString> choice = co_await std::move(asking);
    // Closed without a choice: nothing changes.
    if (!choice || !token || !session)
        co_return;
    QCoro::Task<> applying = session->setQuality(*choice);
    co_await std::move(applying);
}

void HostTools::toggleMic() {
    // A direct call with no wait, so it needs neither the screen nor `act`, unlike `hangUp`.
    if (session_)
        session_->setMicMuted(!session_->micMuted());
}

void HostTools::hangUp() {
    if (!screen_)
        return;
    // The session is taken at the press, so a session set afterwards is not the one that gets hung
    // up.
    const QPointer<RemoteSession> session = session_;
    screen_->act([session]() -> QCoro::Task<> {
        if (!session)
            co_return;
        QCoro::Task<> ending = session->hangUp();
        co_await std::move(ending);
    });
}

}  // namespace kelvo::app
