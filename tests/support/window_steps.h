#pragma once

#include <QRegularExpression>
#include <QString>
#include <functional>
#include <optional>

#include "tests/support/window_driver.h"

namespace kelvo::test {

class NetworkNamespace;
class XvfbDisplay;

// Steps the two-window tests share. Each answers false with `why` set when it failed, so a
// test says which window and which step went wrong.

// Generous: CI runs these beside full suites on a loaded machine.
constexpr int kWindowStepMs = 30000;

// Where window tests write their pictures (KELVO_SCREENS_DIR, else a temporary folder).
QString screensDir();

// Starts kelvo-remote in `ns` on `display`, pointed at the test server's `serverPort`.
bool startWindowIn(WindowDriver& window, const NetworkNamespace& ns, const XvfbDisplay& display,
                   quint16 serverPort, QString* why);

// Whether the window answers that no visible item carries the name.
bool hidden(WindowDriver& window, const QString& name);

// Brings an item of the scrolling home page into the window the way a mouse user would: by
// clicking the page's scroll bar track towards it (the driver has no wheel).
bool scrollIntoView(WindowDriver& window, const QString& name, QString* why);

// Opens "Other ways to connect" on the home page when `inside` (an item of it) is not shown.
bool openOtherWays(WindowDriver& window, const QString& inside, QString* why);

// Makes a person on the test server at `base` (a fresh address each run) and answers the
// address; the password is `accountPassword()`.
std::optional<QString> makeAccount(const QString& base, const QString& name, QString* why);
QString accountPassword();

// Signs in through the window's own Sign in button and dialog, and waits for the account.
bool signInThroughWindow(WindowDriver& window, const QString& email, const QString& password,
                         QString* why);

// Waits until the item's text matches `pattern`; answers the text.
std::optional<QString> waitForText(WindowDriver& window, const QString& name,
                                   const QRegularExpression& pattern, int timeoutMs, QString* why);

// Spins the event loop until `done` holds or the time is up.
bool pollUntil(const std::function<bool()>& done, int timeoutMs);

}  // namespace kelvo::test
