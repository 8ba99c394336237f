#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include "app/core/design/kelvo_theme.h"
#include "toolkit/json.h"

namespace kelvo::app {

class AppLocalizations;

// Turn the English keys and raw values other parts keep into the text shown in the interface
// language. Pure functions; each returns its input unchanged when it does not know it (except
// auditEvent, which always gives a title).

// Session states (RemoteSession.status), transfer states, server session statuses and role keys.
// A value that is not a text comes back as it is.
QVariant localizedState(const QVariant& value, bool arabic);
QString localizedState(const QString& value, bool arabic);

// Server session statuses, as shown in a status pill with sessionTone.
QString sessionStatus(const QString& status, bool arabic);
KelvoTone::Value sessionTone(const QString& status);

QString roleLabel(const QString& role, bool arabic);
QString platformName(const QString& platform, bool arabic);
// The title of an activity-record event type; unknown types get a readable fallback.
QString auditEvent(const QString& type, bool arabic);

// Whether the signed-in user (absent: nobody signed in) may manage the device.
bool canManage(const Json& device, const Json* user);

// A server timestamp (milliseconds since the epoch, UTC) in local time, "14 Nov 2023 · 09:05",
// with Western digits in both languages; "—" for anything that is not a positive number.
QString dateLabel(const QVariant& millisecondsSinceEpoch, bool arabic);
// "14 November 2023" in local time.
QString dateOnlyLabel(const QDateTime& dateTime, bool arabic);

// 1023 B, 1.5 KB, 100 KB, 10 GB (binary units).
QString fileSize(qint64 bytes, const AppLocalizations& l10n);
// Blanks removed, then groups of three joined by one blank: "123 456 789".
QString formatCode(const QString& code);

}  // namespace kelvo::app
