#pragma once

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace_context.h"

namespace kelvo::app {

// Appearance, language, the server address and the session defaults: read at start-up, changed
// by the settings screens, each choice stored at once.
class WorkspaceSettings {
public:
    struct Change {
        std::optional<bool> arabic;
        std::optional<bool> dark;
        bool followSystem = false;
        std::optional<QString> server;
    };

    WorkspaceSettings(WorkspaceContext& context, bool systemArabic);

    bool arabic() const { return arabic_; }
    bool dark() const { return dark_; }
    bool followSystemTheme() const { return followSystemTheme_; }
    bool touchpadMode() const { return touchpadMode_; }
    std::optional<bool> fillPortrait() const { return fillPortrait_; }
    std::optional<bool> fillLandscape() const { return fillLandscape_; }
    bool autoRemoteKeyboard() const { return autoRemoteKeyboard_; }
    // "ar" or "en", sent with the requests that produce texts for the user.
    QString locale() const;

    // The start-up's reading of the stored settings: language first from the system, then the
    // session defaults, the server address, the theme and the language. False when the stored
    // address may not be used (it would send the token in clear): the start is then signed out.
    bool load();

    QCoro::Task<> change(Change change);
    static std::optional<QString> acceptedServerAddress(const QString& text);
    void setArabic(bool arabic);
    void setDark(bool dark);
    void setFollowSystemTheme();
    void setTouchpadMode(bool on);
    void setSessionFit(bool landscape, bool fill);
    void setAutoRemoteKeyboard(bool on);

private:
    WorkspaceContext& ctx_;
    bool systemArabic_;
    bool arabic_;
    bool dark_ = false;
    bool followSystemTheme_ = false;
    bool touchpadMode_ = false;
    std::optional<bool> fillPortrait_;
    std::optional<bool> fillLandscape_;
    bool autoRemoteKeyboard_ = true;
};

}  // namespace kelvo::app
