/*
 * Fills the first-sign-in form from the workspace, checks it and sends it. A start first sets all
 * field errors afresh and stops if one is left; otherwise busy_ blocks further starts, signing out
 * and language switching until the awaited call ends. A failure of that call becomes the form's
 * error text.
 */
#include "app/account/onboarding_model.h"

#include <QPointer>

#include "app/account/code_rules.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {

OnboardingModel::OnboardingModel(Workspace& workspace, QObject* parent) : QObject(parent) {
    setWorkspace(&workspace);
}

void OnboardingModel::setWorkspace(Workspace* workspace) {
    if (ws_ == workspace || !workspace)
        return;
    // Without this, the earlier workspace would go on triggering this model's changed signal.
    if (ws_)
        disconnect(ws_, nullptr, this, nullptr);
    ws_ = workspace;
    connect(ws_, &Workspace::changed, this, &OnboardingModel::changed);
    // Cleared first because the new workspace may have no user, and the earlier user's name must
    // not stay.
    name_.clear();
    if (const auto& user = ws_->user())
        name_ = getString(*user, "name").value_or(QString()).left(field_limit::kOnboarding);
    team_ = ws_->teamName().left(field_limit::kOnboarding);
    device_ = ws_->defaultDeviceName().left(field_limit::kOnboarding);
    emit changed();
}

void OnboardingModel::setName(const QString& text) {
    name_ = text.left(field_limit::kOnboarding);
    // An edit removes the field's message at once; the text is checked again only at the next
    // start.
    nameError_.clear();
    emit changed();
}

void OnboardingModel::setTeam(const QString& text) {
    team_ = text.left(field_limit::kOnboarding);
    teamError_.clear();
    emit changed();
}

void OnboardingModel::setDevice(const QString& text) {
    device_ = text.left(field_limit::kOnboarding);
    deviceError_.clear();
    emit changed();
}

bool OnboardingModel::showTeam() const {
    if (!ws_ || !ws_->user())
        return false;
    // A missing role compares unequal to "owner", so the team field stays hidden.
    return getString(*ws_->user(), "role") == QStringLiteral("owner");
}

bool OnboardingModel::showDevice() const {
    return ws_ && ws_->deviceId().has_value();
}

QString OnboardingModel::startLabel() const {
    // Without a workspace the label is in English.
    const AppLocalizations& l = l10nFor(ws_ && ws_->arabic());
    return busy_ ? l.onboardingBusy() : l.onboardingStart();
}

void OnboardingModel::start() {
    startTask();
}

QCoro::Task<> OnboardingModel::startTask() {
    if (!ws_ || busy_)
        co_return;
    const QString required = l10nFor(ws_->arabic()).onboardingRequired();
    nameError_ = name_.trimmed().isEmpty() ? required : QString();
    // A hidden field is not required, so an empty text the user cannot see never blocks the start.
    teamError_ = showTeam() && team_.trimmed().isEmpty() ? required : QString();
    deviceError_ = showDevice() && device_.trimmed().isEmpty() ? required : QString();
    if (!nameError_.isEmpty() || !teamError_.isEmpty() || !deviceError_.isEmpty()) {
        emit changed();
        co_return;
    }
    // The model may be destroyed while the call is awaited; members are touched afterwards only if
    // this pointer is still set.
    QPointer<OnboardingModel> self(this);
    busy_ = true;
    error_.clear();
    emit changed();
    try {
        // Built before it is awaited (a braced temporary there is destroyed twice).
        Workspace::OnboardingDetails details{device_.trimmed(), name_.trimmed(), team_.trimmed()};
        co_await ws_->completeOnboarding(std::move(details));
    } catch (...) {
        if (self)
            error_ = errorText(std::current_exception(), ws_->arabic());
    }
    if (self) {
        busy_ = false;
        emit changed();
    }
}

void OnboardingModel::signOut() {
    if (ws_ && !busy_)
        ws_->signOut();
}

void OnboardingModel::switchLanguage() {
    if (ws_ && !busy_)
        ws_->setArabic(!ws_->arabic());
}

}  // namespace kelvo::app
