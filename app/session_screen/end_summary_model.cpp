/*
 * Presents a screen's session snapshot as texts and flags for the end summary, and passes its two
 * actions back to the screen. Nothing is cached: each getter works from the current snapshot, and
 * the screen's changed signal is forwarded as the model's own so that bindings read again. With no
 * screen set, an empty snapshot stands in and the actions do nothing.
 */
#include "app/session_screen/end_summary_model.h"

#include "app/core/l10n/l10n.h"
#include "app/session/remote_session.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_transfers.h"

namespace kelvo::app {

// Closed leaves the switch by break and shares the last return, which also covers a value outside
// the enum. With no default, a compiler can point out a new outcome that lacks a title.
QString endOutcomeTitle(EndOutcome outcome, bool arabic) {
    const auto& t = l10nFor(arabic);
    switch (outcome) {
        case EndOutcome::CodesMismatch:
            return t.endSummaryStoppedTitle();
        case EndOutcome::Declined:
            return t.endSummaryDeclinedTitle();
        case EndOutcome::TimeLimit:
            return t.endSummaryTimeLimitTitle();
        case EndOutcome::CodeExpired:
            return t.endSummaryCodeExpiredTitle();
        case EndOutcome::ConnectionLost:
            return t.endSummaryConnectionLostTitle();
        case EndOutcome::Closed:
            break;
    }
    return t.endSummaryClosedTitle();
}

QString endOutcomeLine(EndOutcome outcome, bool arabic) {
    const auto& t = l10nFor(arabic);
    switch (outcome) {
        case EndOutcome::CodesMismatch:
            return t.endSummaryStoppedLine();
        case EndOutcome::Declined:
            return t.endSummaryDeclinedLine();
        case EndOutcome::TimeLimit:
            return t.endSummaryTimeLimitLine();
        case EndOutcome::CodeExpired:
            return t.endSummaryCodeExpiredLine();
        // A lost connection has a title of its own but shares this line with a normal close.
        case EndOutcome::ConnectionLost:
        case EndOutcome::Closed:
            break;
    }
    return t.endSummaryStoppedSharingLine();
}

// These strings are identifiers and stay the same in both languages; a changed spelling must be
// changed in the QML that compares them.
QString endOutcomeName(EndOutcome outcome) {
    switch (outcome) {
        case EndOutcome::CodesMismatch:
            return QStringLiteral("codesMismatch");
        case EndOutcome::Declined:
            return QStringLiteral("declined");
        case EndOutcome::TimeLimit:
            return QStringLiteral("timeLimit");
        case EndOutcome::CodeExpired:
            return QStringLiteral("codeExpired");
        case EndOutcome::ConnectionLost:
            return QStringLiteral("connectionLost");
        case EndOutcome::Closed:
            break;
    }
    return QStringLiteral("closed");
}

EndSummaryModel::EndSummaryModel(QObject* parent) : QObject(parent) {}

void EndSummaryModel::setScreen(SessionViewState* screen) {
    if (screen_ == screen)
        return;
    // Without this the model would keep signalling for the former screen. On the first call the
    // connection is empty and disconnecting it has no effect.
    QObject::disconnect(listener_);
    screen_ = screen;
    if (screen_)
        listener_ = connect(screen_, &SessionViewState::changed, this, &EndSummaryModel::changed);
    emit changed();
}

const SessionSnapshot& EndSummaryModel::snapshot() const {
    // Static because the function returns a reference, which must outlive the call.
    static const SessionSnapshot none;
    return screen_ ? screen_->snapshot() : none;
}

bool EndSummaryModel::arabic() const {
    return screen_ && screen_->arabic();
}

QString EndSummaryModel::outcome() const {
    return endOutcomeName(endOutcome(snapshot()));
}

QString EndSummaryModel::title() const {
    return endOutcomeTitle(endOutcome(snapshot()), arabic());
}

QString EndSummaryModel::line() const {
    return endOutcomeLine(endOutcome(snapshot()), arabic());
}

QString EndSummaryModel::duration() const {
    if (!screen_)
        return {};
    // The clock is read on each call, so the value is as fresh as the last time the property was
    // read. No label gives an empty string.
    const auto label = durationLabel(snapshot(), screen_->clock().now());
    return label ? l10nFor(arabic()).endSummaryDuration(*label) : QString();
}

QStringList EndSummaryModel::saveLabels() const {
    QStringList out;
    // The labels keep the order of savableFiles, since save() uses a button's position as an index
    // into that list.
    for (const SavableFile& f : snapshot().savableFiles)
        out << l10nFor(arabic()).endSummarySaveFile(f.name);
    return out;
}

bool EndSummaryModel::showDone() const {
    return !snapshot().recordedBytes;
}

bool EndSummaryModel::doneEnabled() const {
    // Off while the screen is already ending, so Done cannot be pressed again in the meantime.
    return screen_ && !screen_->ending();
}

QString EndSummaryModel::doneLabel() const {
    return l10nFor(arabic()).done();
}

void EndSummaryModel::save(int index) {
    if (!screen_ || !screen_->session())
        return;
    const auto& files = snapshot().savableFiles;
    // The index comes from QML and may be older than the list, so one outside it is ignored.
    if (index < 0 || index >= files.size())
        return;
    // Copied out now, because files refers into the snapshot, which may have changed when the step
    // runs.
    const QString id = files.at(index).id;
    QPointer<RemoteSession> session = screen_->session();
    screen_->act([session, id]() -> QCoro::Task<> {
        if (!session)
            co_return;
        // The button names a transfer by its id: the list may have moved on since it was drawn.
        std::shared_ptr<Transfer> transfer;
        for (const auto& t : session->transfers())
            if (t && t->id == id)
                transfer = t;
        // A transfer that has vanished or is no longer ready, for example after an earlier press,
        // ends the step quietly.
        if (!transfer || transfer->state != transfer_state::kReadyToSave)
            co_return;
        QCoro::Task<> saving = session->saveFile(transfer);
        co_await std::move(saving);
    });
}

void EndSummaryModel::done() {
    if (screen_)
        screen_->endOrCloseNow();
}

}  // namespace kelvo::app
