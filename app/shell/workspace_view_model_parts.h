#pragma once

#include <QString>
#include <string_view>

#include "toolkit/json.h"

// What the parts of WorkspaceViewModel, defined across the workspace_*.cpp files, share.
namespace kelvo::app::workspace_parts {

// What fills the window when it is not the session screen's or a page's (`fill_`).
inline const QString kLoading = QStringLiteral("loading");
inline const QString kOnboarding = QStringLiteral("onboarding");
inline const QString kSession = QStringLiteral("session");
inline const QString kPages = QStringLiteral("pages");

inline QString trimmedString(const Json& object, std::string_view key) {
    return getString(object, key).value_or(QString()).trimmed();
}

}  // namespace kelvo::app::workspace_parts
