#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "app/session_screen/session_snapshot.h"
#include "app/session_screen/session_view_state.h"

namespace kelvo::app {

// The title and line of an outcome in the user's language.
QString endOutcomeTitle(EndOutcome outcome, bool arabic);
QString endOutcomeLine(EndOutcome outcome, bool arabic);
// The names the summary's QML picks the outcome's icon and colour by.
QString endOutcomeName(EndOutcome outcome);

// What the end summary of a terminal session shows: the outcome, how long it lasted, one save
// button per received file waiting to be saved, and Done unless a recording waits (its banner
// offers to save it first).
class EndSummaryModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::SessionViewState* screen READ screen WRITE setScreen NOTIFY changed)
    // "codesMismatch", "declined", "timeLimit", "codeExpired", "connectionLost", "closed".
    Q_PROPERTY(QString outcome READ outcome NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString line READ line NOTIFY changed)
    // "Duration: 12:30"; empty when the session never connected.
    Q_PROPERTY(QString duration READ duration NOTIFY changed)
    Q_PROPERTY(QStringList saveLabels READ saveLabels NOTIFY changed)
    Q_PROPERTY(bool showDone READ showDone NOTIFY changed)
    Q_PROPERTY(bool doneEnabled READ doneEnabled NOTIFY changed)
    Q_PROPERTY(QString doneLabel READ doneLabel NOTIFY changed)

public:
    explicit EndSummaryModel(QObject* parent = nullptr);

    SessionViewState* screen() const { return screen_; }
    void setScreen(SessionViewState* screen);

    QString outcome() const;
    QString title() const;
    QString line() const;
    QString duration() const;
    QStringList saveLabels() const;
    bool showDone() const;
    bool doneEnabled() const;
    QString doneLabel() const;

    // Saves the file of the index-th save button (through the screen's `act`).
    Q_INVOKABLE void save(int index);
    // Done: the shell's close step through the screen's `endOrClose`.
    Q_INVOKABLE void done();

signals:
    void changed();

private:
    const SessionSnapshot& snapshot() const;
    bool arabic() const;

    QPointer<SessionViewState> screen_;
    QMetaObject::Connection listener_;
};

}  // namespace kelvo::app
