#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

// Puts the application window into or out of full screen ("fullscreen" on the host channel);
// failures are passed on.
QCoro::Task<> setAppFullscreen(bool enabled);

// The computer's host name, or none when it cannot be read.
std::optional<QString> localHostName();

// Asks the user where to save a file, with the suggested name; none when they cancel.
using SaveFileChooser = std::function<QCoro::Task<std::optional<QString>>(QString suggestedName)>;

// The save dialog every "Save" of the app asks through: the system's, unless a path was
// queued with `answerNextSaveDialog`; none when the person cancels.
QCoro::Task<std::optional<QString>> chooseSavePath(QString suggestedName);
// The next save dialog answers `path` at once instead of showing (the test control socket's
// "savePath", so that end-to-end tests can save where they look). One answer per call.
void answerNextSaveDialog(QString path);
// The same for the dialog that picks one file to open (a file to send): the system's, unless a
// path was queued with `answerNextOpenDialog` (the test control socket's "openPath").
QCoro::Task<std::optional<QString>> chooseOpenPath();
void answerNextOpenDialog(QString path);

// Asks the user for a folder through the system's folder chooser with the title; none when they
// close it without one.
QCoro::Task<std::optional<QString>> chooseLocalFolder(QString title);

// Lets the user save bytes to a file of their choice: false when they cancel, true once the
// bytes are written (replacing any file there). A failure to write throws a Refusal with the
// sentence to show. Without a chooser the system's save dialog asks.
QCoro::Task<bool> saveLocalFile(QString fileName, QByteArray bytes, SaveFileChooser chooser = {});

}  // namespace kelvo::app
