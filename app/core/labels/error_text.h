#pragma once

#include <QString>
#include <exception>
#include <optional>

namespace kelvo::app {

class AppLocalizations;

// The one way a failure becomes a text for the interface language. Known server and application
// messages are translated; in Arabic, a message without Arabic letters is replaced by the generic
// failure text so no English-only sentence reaches an Arabic screen. Never fails.
QString errorText(const std::exception_ptr& failure, bool arabic);
QString errorText(const std::exception& failure, bool arabic);
// A text that already holds a failure message (Workspace.lastError, say).
QString errorText(const QString& message, bool arabic);

// The catalogue's text for a known message (whole, case-sensitive match), or none.
std::optional<QString> serverErrorText(const QString& message, const AppLocalizations& l10n);

// The known messages by position (for the completeness check).
int serverErrorCount();
QString serverErrorKey(int index);

}  // namespace kelvo::app
