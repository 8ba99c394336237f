#include "app/core/state/workspace.h"

#include <QLocale>

#include "app/core/state/preferences.h"
#include "toolkit/clock.h"

namespace kelvo::app {

Workspace::Workspace(Dependencies deps, QObject* parent)
    : Observable(parent),
      clock_(deps.clock ? deps.clock : &Clock::system()),
      messenger_(deps.messenger),
      preferences_(deps.preferences ? std::move(deps.preferences)
                                    : std::make_shared<SettingsPreferences>()) {
    // Until the stored settings are read the language follows the system.
    arabic_ = deps.systemLocaleArabic.value_or(QLocale::system().language() == QLocale::Arabic);
}

Workspace::~Workspace() { lifetime_.end(); }

QCoro::Task<> Workspace::initialize() {
    if (!initRun_) {
        Promise<void> done;
        initRun_ = done.future();
        runInitialize(done);
    }
    Future<void> run = *initRun_;
    co_await run;
}

QCoro::Task<> Workspace::runInitialize(Promise<void> done) {
    const LifetimeToken alive = lifetime_.token();
    if (const auto stored = preferences_->boolValue(QStringLiteral("arabic"))) arabic_ = *stored;
    if (const auto stored = preferences_->boolValue(QStringLiteral("dark"))) {
        dark_ = *stored;
        followSystemTheme_ = false;
    } else {
        followSystemTheme_ = true;
    }
    if (!alive) co_return;
    initialized_ = true;
    notify();
    done.resolve();
}

void Workspace::setArabic(bool arabic) {
    preferences_->setValue(QStringLiteral("arabic"), arabic);
    if (arabic_ == arabic) return;
    arabic_ = arabic;
    notify();
}

void Workspace::setDark(bool dark) {
    preferences_->setValue(QStringLiteral("dark"), dark);
    dark_ = dark;
    followSystemTheme_ = false;
    notify();
}

void Workspace::setFollowSystemTheme() {
    preferences_->remove(QStringLiteral("dark"));
    followSystemTheme_ = true;
    notify();
}

void Workspace::dispose() {
    lifetime_.end();
    Observable::dispose();
}

}  // namespace kelvo::app
