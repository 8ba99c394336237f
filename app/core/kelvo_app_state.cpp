#include "app/core/kelvo_app_state.h"

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>

#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/native/host_secure_vault.h"
#include "app/core/state/sign_in_dialogs.h"
#include "app/core/state/workspace.h"
#include "app/core/system_appearance.h"

namespace kelvo::app {
namespace {
// With a native side the token lives in its secret store; without one (tests, tools) in memory.
std::shared_ptr<SecureVault> defaultVault(BinaryMessenger* messenger) {
    if (messenger)
        return std::make_shared<HostSecureVault>(messenger);
    return std::make_shared<MemorySecureVault>();
}
}  // namespace

KelvoAppState::KelvoAppState(Clock& clock, BinaryMessenger* messenger, QObject* parent)
    : KelvoAppState(clock, messenger, Options{}, parent) {}

KelvoAppState::KelvoAppState(Clock& clock, BinaryMessenger* messenger, Options options,
                             QObject* parent)
    : QObject(parent),
      workspace_(options.workspace ? std::move(options.workspace)
                                   : std::make_unique<Workspace>(Workspace::Dependencies{
                                         &clock, messenger, nullptr, {}, defaultVault(messenger)})),
      appearance_(options.appearance ? std::move(options.appearance)
                  : messenger        ? std::unique_ptr<SystemAppearance>(
                                    std::make_unique<HostAppearance>(messenger))
                                     : std::make_unique<PaletteAppearance>()) {
    // Built once: light, dark, high-contrast light, high-contrast dark.
    themes_[0] = KelvoTheme::make(false, false);
    themes_[1] = KelvoTheme::make(true, false);
    themes_[2] = KelvoTheme::make(false, true);
    themes_[3] = KelvoTheme::make(true, true);
    // The server's identity prompts open the confirmation dialog; without one nobody can
    // confirm, so the request fails with its own error.
    workspace_->api().onStepUp = [this]() {
        if (signInDialogs_)
            return signInDialogs_->confirmItIsYou();
        Promise<bool> refused;
        refused.resolve(false);
        return refused.future();
    };
    connect(workspace_.get(), &Workspace::changed, this, &KelvoAppState::rebuild);
    connect(appearance_.get(), &SystemAppearance::changed, this, &KelvoAppState::rebuild);
    rebuild();
}

KelvoAppState::~KelvoAppState() {
    if (workspace_)
        workspace_->dispose();
    if (translatorInstalled_)
        QCoreApplication::removeTranslator(&qtTranslator_);
}

void KelvoAppState::start() {
    if (!workspace_->initialized())
        workspace_->initialize();
}

QString KelvoAppState::title() const {
    return l10nFor(workspace_->arabic()).productName();
}

bool KelvoAppState::rightToLeft() const {
    return workspace_->arabic();
}

QString KelvoAppState::localeName() const {
    return workspace_->arabic() ? QStringLiteral("ar") : QStringLiteral("en");
}

const KelvoTheme& KelvoAppState::storedTheme(bool dark, bool highContrast) const {
    return themes_[(highContrast ? 2 : 0) + (dark ? 1 : 0)];
}

KelvoTheme KelvoAppState::theme() const {
    const bool dark =
        workspace_->followSystemTheme() ? appearance_->prefersDark() : workspace_->dark();
    return storedTheme(dark, appearance_->highContrast());
}

void KelvoAppState::rebuild() {
    const bool arabic = workspace_->arabic();
    // Everything below reaches every view of the application (a translator change sends
    // LanguageChange through the whole interface): only a change of language does it.
    if (appliedArabic_ != arabic) {
        appliedArabic_ = arabic;
        applyLanguage(arabic);
    }
    emit frameChanged();
}

void KelvoAppState::applyLanguage(bool arabic) {
    QLocale::setDefault(QLocale(arabic ? QLocale::Arabic : QLocale::English));
    // qGuiApp casts without checking; a plain QCoreApplication (a headless host) has no layout.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    // Qt's own control texts ("OK", "Cancel") follow the language too.
    if (translatorInstalled_) {
        QCoreApplication::removeTranslator(&qtTranslator_);
        translatorInstalled_ = false;
    }
    if (arabic && QCoreApplication::instance() &&
        qtTranslator_.load(QStringLiteral("qt_ar"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        translatorInstalled_ = QCoreApplication::installTranslator(&qtTranslator_);
}

}  // namespace kelvo::app
