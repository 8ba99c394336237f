#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

#include "app/core/kelvo_app_state.h"
#include "app/network/ai_connect/ai_connect_model.h"

namespace kelvo::app {

class SignInDialogs;

// The opener of the AI Connect dialog: the tools palette and the settings page call
// `openAiConnect`; the QML host shows the dialog while one is open. Recent sign-ins go through
// the root state's sign-in dialogs.
class AiConnectScreens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::KelvoAppState* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(kelvo::app::AiConnectModel* dialog READ dialog NOTIFY dialogChanged)

public:
    explicit AiConnectScreens(QObject* parent = nullptr);
    // Without a root state (tests).
    AiConnectScreens(Workspace& workspace, SignInDialogs* dialogs, QObject* parent = nullptr);

    KelvoAppState* app() const { return app_; }
    void setApp(KelvoAppState* app);
    AiConnectModel* dialog() const { return dialog_; }

    // Only for a signed-in member who is not a viewer; at most one at a time. Loads as it opens.
    Q_INVOKABLE void openAiConnect();

signals:
    void appChanged();
    void dialogChanged();

private:
    QPointer<KelvoAppState> app_;
    Workspace* ws_ = nullptr;
    SignInDialogs* dialogs_ = nullptr;
    QPointer<AiConnectModel> dialog_;
};

}  // namespace kelvo::app
