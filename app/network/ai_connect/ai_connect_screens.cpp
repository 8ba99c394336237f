/*
 * Creates the dialog's model on request, at most one at a time, and lets it go when it reports
 * that it closed. The workspace comes from the app state or, without one, from the constructor.
 */
#include "app/network/ai_connect/ai_connect_screens.h"

#include "app/core/state/workspace.h"

namespace kelvo::app {

AiConnectScreens::AiConnectScreens(QObject* parent) : QObject(parent) {}

AiConnectScreens::AiConnectScreens(Workspace& workspace, SignInDialogs* dialogs, QObject* parent)
    : QObject(parent), ws_(&workspace), dialogs_(dialogs) {}

void AiConnectScreens::setApp(KelvoAppState* app) {
    if (app_ == app)
        return;
    app_ = app;
    ws_ = app ? app->workspace() : nullptr;
    emit appChanged();
}

void AiConnectScreens::openAiConnect() {
    if (!ws_ || dialog_ || !ws_->signedIn() || ws_->role() == QLatin1String("viewer"))
        return;
    // The sign-in screens install themselves on the root state once the window is up.
    SignInDialogs* dialogs = app_ ? app_->signInDialogs() : dialogs_;
    auto* model = new AiConnectModel(*ws_, dialogs, this);
    dialog_ = model;
    connect(model, &AiConnectModel::closed, this, [this, model]() {
        if (dialog_ == model) {
            dialog_ = nullptr;
            emit dialogChanged();
        }
        // Deferred, since the model is still inside its own closed() signal.
        model->deleteLater();
    });
    emit dialogChanged();
    // Started after the announcement, so the host already has the model when loading begins.
    model->load();
}

}  // namespace kelvo::app
