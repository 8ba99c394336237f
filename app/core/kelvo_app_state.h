#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QTranslator>
#include <memory>
#include <optional>

#include "app/core/design/kelvo_theme.h"
#include "app/core/state/workspace.h"

namespace kelvo {
class BinaryMessenger;
class Clock;
}  // namespace kelvo

namespace kelvo::app {

class SignInDialogs;
class SystemAppearance;

// The root view's state: it owns the one Workspace, builds the four themes once and rebuilds the
// frame (title, locale, direction, theme) on every notification of the workspace.
class KelvoAppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application entry")
    Q_PROPERTY(kelvo::app::Workspace* workspace READ workspace CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY frameChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY frameChanged)
    Q_PROPERTY(QString localeName READ localeName NOTIFY frameChanged)
    Q_PROPERTY(kelvo::app::KelvoTheme theme READ theme NOTIFY frameChanged)
    Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)

public:
    struct Options {
        std::unique_ptr<Workspace> workspace;          // null: a new workspace
        std::unique_ptr<SystemAppearance> appearance;  // null: the platform's
    };

    KelvoAppState(Clock& clock, BinaryMessenger* messenger, QObject* parent = nullptr);
    KelvoAppState(Clock& clock, BinaryMessenger* messenger, Options options,
                  QObject* parent = nullptr);
    ~KelvoAppState() override;

    Workspace* workspace() const { return workspace_.get(); }
    QString title() const;
    bool rightToLeft() const;
    QString localeName() const;
    KelvoTheme theme() const;
    int themeAnimationMs() const { return 200; }

    const KelvoTheme& storedTheme(bool dark, bool highContrast) const;

    // Starts the workspace's restore unless it has already run.
    void start();

    // The sign-in screens, once they exist; the server's identity prompts go to them. Not
    // owned; null answers every prompt with false.
    void setSignInDialogs(SignInDialogs* dialogs) { signInDialogs_ = dialogs; }
    SignInDialogs* signInDialogs() const { return signInDialogs_; }

signals:
    void frameChanged();

private:
    void rebuild();
    void applyLanguage(bool arabic);

    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<SystemAppearance> appearance_;
    KelvoTheme themes_[4];
    SignInDialogs* signInDialogs_ = nullptr;
    QTranslator qtTranslator_;
    bool translatorInstalled_ = false;
    std::optional<bool> appliedArabic_;
};

}  // namespace kelvo::app
