#pragma once

#include <QObject>
#include <QPointer>

#include "app/account/account_screens.h"
#include "app/account/auth_dialog_model.h"
#include "tests/account/account_fixture.h"

namespace kelvo::test {

// Answers the sign-in dialogs that a recent-sign-in demand opens: signs in as the given address
// (the lists password), or cancels when it is empty, and counts the dialogs.
struct SignInAnswerer {
    app::AccountScreens* screens = nullptr;
    QString email;
    int dialogs = 0;
    std::function<void()> afterSignIn;  // runs before the answer is sent
    QPointer<app::AuthDialogModel> seen;

    void attach(app::AccountScreens* s) {
        screens = s;
        QObject::connect(s, &app::AccountScreens::screensChanged, s, [this]() {
            app::AuthDialogModel* d = screens->authDialogModel();
            if (!d || d == seen)
                return;
            seen = d;
            ++dialogs;
            if (email.isEmpty()) {
                d->cancel();
                return;
            }
            if (afterSignIn)
                afterSignIn();
            d->setEmail(email);
            d->setPassword(kListsPassword);
            d->submit();
        });
    }
};

// The requests the test server logged for a path, oldest first, optionally of one method.
inline std::vector<Json> toolRequests(const QString& base, const QString& path,
                                      const QString& method = {}) {
    const Json answer =
        callServer(base, "GET", "/__test/tool-requests?path=" + QUrl::toPercentEncoding(path)).body;
    std::vector<Json> out;
    if (const Json* list = getArray(answer, "requests"))
        for (const Json& r : *list)
            if (method.isEmpty() || getString(r, "method") == method)
                out.push_back(r);
    return out;
}

inline void demandRecentSignIn(const QString& base) {
    QCOMPARE(callServer(base, "POST", "/__test/recent-sign-in",
                        Json{{"maxAgeMs", 600000}, {"ageExisting", true}})
                 .status,
             200);
}

inline void dropRecentSignIn(const QString& base) {
    QCOMPARE(callServer(base, "POST", "/__test/recent-sign-in", Json{{"maxAgeMs", nullptr}}).status,
             200);
}

}  // namespace kelvo::test
