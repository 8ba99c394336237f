// Access tokens, the recent sign-in repeat and the billing pane, against a real test server.
#include <QtTest>

#include "app/account/api_tokens_model.h"
#include "app/account/billing_model.h"
#include "app/account/recent_sign_in.h"
#include "app/core/state/workspace.h"
#include "tests/account/tools_fixture.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// The models are driven directly, without a view. All tests share one server process and cleanup()
// does not empty its request log, so most counts are compared with one taken earlier in the same
// test.
class TstApiTokens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void createdTokenIsShownOnceThenOnlyItsPrefix();
    void scopesFollowTheMembersRights();
    void badFormSendsNothing_data();
    void badFormSendsNothing();
    void answerWithoutTokenFails();
    void deleteReloadsAndAFailureKeepsTheList();
    void recentSignInSameUserRepeatsOnce();
    void recentSignInAnotherUserDoesNotRepeat();
    void recentSignInDismissedPassesTheFailureOn();
    void secondRefusalOpensNoSecondDialog();
    void billingShowsTheAnswer();
    void billingFailureLeavesThePaneEmpty_data();
    void billingFailureLeavesThePaneEmpty();

private:
    QString signedIn(const char* tag, Json extra = Json::object());
    ApiTokensModel* openTokens();
    NewTokenModel* openForm(ApiTokensModel* list);

    TestServerProcess server_;
    AccountServer accounts_;
    std::unique_ptr<WorkspaceFixture> fx_;
    std::unique_ptr<AccountScreens> screens_;
    // Its signal handler keeps this member's address, so it has to stay in place for as long as
    // screens_ lives.
    SignInAnswerer answerer_;
    std::unique_ptr<ApiTokensModel> tokens_;
};

void TstApiTokens::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
}

void TstApiTokens::init() {
    fx_ = std::make_unique<WorkspaceFixture>();
    fx_->make(accounts_.base);
    screens_ = std::make_unique<AccountScreens>(*fx_->ws);
    // Assigning a fresh value clears the address, dialog count and hook left by the previous test.
    // It has to come before attach(), which stores the screens pointer that the assignment would
    // wipe.
    answerer_ = SignInAnswerer{};
    answerer_.attach(screens_.get());
}

void TstApiTokens::cleanup() {
    // The demand for a recent sign-in is held by the shared server, so left in place it would also
    // refuse the writes of the next test.
    dropRecentSignIn(accounts_.base);
    // Released in the reverse order of creation: the token list was given the workspace and the
    // screens, and the screens were given the workspace, so each goes before what it refers to.
    tokens_.reset();
    screens_.reset();
    if (fx_ && fx_->ws)
        fx_->ws->dispose();
    fx_.reset();
}

// Creates an account and signs the fixture's workspace in as it. Either step failing gives an
// empty address, which callers check, because QVERIFY cannot be used in a function that returns a
// value.
QString TstApiTokens::signedIn(const char* tag, Json extra) {
    const QString email = accounts_.account(tag, std::move(extra));
    if (email.isEmpty() || !fx_->signIn(email))
        return {};
    return email;
}

// Returns once the first load has ended, whether it worked or not, so callers check loaded() or
// error() where it matters. The pointer is borrowed and holds until the next call or cleanup().
ApiTokensModel* TstApiTokens::openTokens() {
    tokens_ = std::make_unique<ApiTokensModel>(*fx_->ws, screens_.get());
    fx_->await(tokens_->load());
    return tokens_.get();
}

// The form is reached through the list and is gone from it after finish(true), so the pointer
// should not be used past that.
NewTokenModel* TstApiTokens::openForm(ApiTokensModel* list) {
    list->openNewToken();
    return list->newToken();
}

void TstApiTokens::createdTokenIsShownOnceThenOnlyItsPrefix() {
    QVERIFY(!signedIn("tok-create").isEmpty());
    ApiTokensModel* list = openTokens();
    QVERIFY(list->loaded());
    QVERIFY(list->error().isEmpty());
    QVERIFY(list->tokenRows().isEmpty());
    NewTokenModel* form = openForm(list);
    QVERIFY(form);
    // The form starts at 90 days, which is the second lifetime offered, at index 1.
    QCOMPARE(form->days(), 90);
    QCOMPARE(form->lifetimeIndex(), 1);
    form->setName(QStringLiteral("  Nightly report  "));
    form->setScope(QStringLiteral("sessions:read"), true);
    // Ticked between the other two and unticked again below. The request must then hold only
    // sessions and devices, still in the order they were ticked.
    form->setScope(QStringLiteral("audit:read"), true);
    form->setScope(QStringLiteral("devices:read"), true);
    form->setScope(QStringLiteral("audit:read"), false);
    form->setDays(180);
    fx_->await(form->createTask());
    QVERIFY2(form->error().isEmpty(), qPrintable(form->error()));
    const QString value = form->createdToken();
    QVERIFY(value.startsWith(QStringLiteral("kelvo_pat_")));
    // Ticking order, trimmed name, the chosen lifetime.
    const auto posts = toolRequests(accounts_.base, "/api/tokens", "POST");
    // The exact count holds because this slot is declared first and so runs before the other tests
    // that create tokens. A test placed ahead of it that creates one would break it.
    QCOMPARE(posts.size(), size_t(1));
    QCOMPARE(posts.back()["body"], (Json{{"name", "Nightly report"},
                                         {"scopes", {"sessions:read", "devices:read"}},
                                         {"days", 180}}));
    // The value stays until "Done": no dismissal, no cancel.
    QVERIFY(!form->dismissable());
    QVERIFY(!form->dismiss());
    form->finish(false);
    QCOMPARE(list->newToken(), form);
    QCOMPARE(form->createdToken(), value);

    // From "Done" until the reload answers, no state told to the view offers the list's actions
    // over a list that does not show the new token yet.
    int idleWithoutToken = 0;
    int told = 0;
    const QMetaObject::Connection watch =
        QObject::connect(list, &ApiTokensModel::changed, list, [&]() {
            ++told;
            if (!list->newToken() && !list->busy() && list->tokenRows().isEmpty())
                ++idleWithoutToken;
        });
    // The handler refers to local variables, while the list lives on until cleanup(). The guard
    // disconnects it on every way out, including the early return of a failed check.
    const auto unwatch = qScopeGuard([&]() { QObject::disconnect(watch); });
    // Closing the form and starting the reload happen within this one call, so the list must
    // already be busy when it returns.
    form->finish(true);
    QVERIFY(!list->newToken());
    QVERIFY(list->busy());
    QVERIFY(!list->canCreate());
    QVERIFY(spinUntil(fx_->clock, [&]() { return list->tokenRows().size() == 1; }));
    QVERIFY(!list->busy());
    // Guards the check below: if no change had been signalled, the count of bad states would be 0
    // without proving anything.
    QVERIFY(told >= 2);
    QCOMPARE(idleWithoutToken, 0);
    const QVariantMap row = list->tokenRows().front().toMap();
    QCOMPARE(row["name"].toString(), QStringLiteral("Nightly report"));
    // The row shows the first 14 characters: the 10 of "kelvo_pat_" and 4 of the value itself,
    // followed by an ellipsis.
    QCOMPARE(row["prefix"].toString(), value.left(14) + QStringLiteral("…"));
    QCOMPARE(row["scopes"].toString(), QStringLiteral("Session history · Devices"));
    QVERIFY(row["ends"].toString().startsWith(QStringLiteral("Ends ")));
    QVERIFY(row["ends"].toString().endsWith(QStringLiteral(". Last used —.")));
    // The list never carries the value again.
    const HookAnswer raw = callAs(accounts_.base, *fx_->ws->api().token(), "GET", "/api/tokens");
    QVERIFY(!QString::fromStdString(dumpJson(raw.body)).contains(value));
}

void TstApiTokens::scopesFollowTheMembersRights() {
    // A technician of a workspace reads neither the team nor the activity.
    QVERIFY(!signedIn("tok-tech",
                      Json{{"workspaces", {{{"id", "tok-tech-ws"}, {"role", "technician"}}}}})
                 .isEmpty());
    ApiTokensModel* list = openTokens();
    // The role leaves two of the four scopes, and the form below must offer exactly those rather
    // than showing the others and letting the server refuse them.
    QCOMPARE(list->availableScopes(),
             (QStringList{QStringLiteral("devices:read"), QStringLiteral("sessions:read")}));
    NewTokenModel* form = openForm(list);
    QCOMPARE(form->scopeRows().size(), 2);
    QCOMPARE(form->scopeRows().front().toMap()["label"].toString(), QStringLiteral("Devices"));
}

void TstApiTokens::badFormSendsNothing_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("scope");
    QTest::addColumn<bool>("arabic");
    // Blanks alone count as no name, since the name is trimmed before it is judged.
    QTest::newRow("blank name") << "   " << true << false;
    QTest::newRow("no scope") << "Report" << false << false;
    QTest::newRow("neither, Arabic") << "" << false << true;
}

void TstApiTokens::badFormSendsNothing() {
    QFETCH(QString, name);
    QFETCH(bool, scope);
    QFETCH(bool, arabic);
    QVERIFY(!signedIn("tok-bad").isEmpty());
    fx_->ws->setArabic(arabic);
    // Earlier tests have already created tokens on this server, so "sent nothing" means that this
    // count does not change.
    const size_t before = toolRequests(accounts_.base, "/api/tokens", "POST").size();
    NewTokenModel* form = openForm(openTokens());
    form->setName(name);
    if (scope)
        form->setScope(QStringLiteral("devices:read"), true);
    fx_->await(form->createTask());
    // One message covers a missing name, a missing scope and both at once, in the workspace's
    // language.
    QCOMPARE(form->error(), arabic ? QStringLiteral("أدخل اسمًا واختر ما يمكنه قراءته.")
                                   : QStringLiteral("Give it a name and choose what it can read."));
    QVERIFY(!form->created());
    QCOMPARE(toolRequests(accounts_.base, "/api/tokens", "POST").size(), before);
}

void TstApiTokens::answerWithoutTokenFails() {
    QVERIFY(!signedIn("tok-empty").isEmpty());
    NewTokenModel* form = openForm(openTokens());
    form->setName(QStringLiteral("Report"));
    form->setScope(QStringLiteral("devices:read"), true);
    // Scripted only after the list has loaded: the script names a path but no method, and the list
    // is read from the same path, so an earlier script could be used up by that load.
    accounts_.script("/api/tokens", Json{{"id", "x"}});
    fx_->await(form->createTask());
    QVERIFY(!form->created());
    // An answer without a token value counts as a failure although the request itself went
    // through, because there would be nothing to show the user.
    QCOMPARE(form->error(), QStringLiteral("The server created no token. Try again."));
    // The form has to be usable again after the failure: not stuck as busy, and free to be closed
    // because no value is waiting to be copied.
    QVERIFY(!form->busy());
    QVERIFY(form->dismissable());
}

void TstApiTokens::deleteReloadsAndAFailureKeepsTheList() {
    QVERIFY(!signedIn("tok-delete").isEmpty());
    const QString token = *fx_->ws->api().token();
    // Created straight through the server before the list is opened, so its first load already
    // returns both.
    for (const char* name : {"one", "two"})
        QCOMPARE(callAs(accounts_.base, token, "POST", "/api/tokens",
                        Json{{"name", name}, {"scopes", {"devices:read"}}, {"days", 30}})
                     .status,
                 200);
    ApiTokensModel* list = openTokens();
    QCOMPARE(list->tokenRows().size(), 2);
    const QString first = list->tokenRows().front().toMap()["id"].toString();
    const QString second = list->tokenRows().back().toMap()["id"].toString();

    // The failure is scripted for the second token's own path, so deleting the first one is not
    // affected by it.
    accounts_.script("/api/tokens/" + second, Json{{"error", "Scripted failure."}}, 500);
    fx_->await(list->deleteTokenTask(second));
    QCOMPARE(list->error(), QStringLiteral("Scripted failure."));
    // A failed delete leaves both rows in place with the server's message beside them, rather than
    // removing a token that still exists.
    QCOMPARE(list->tokenRows().size(), 2);
    QVERIFY(!list->busy());

    // Run after the failure on purpose: a delete that works must also clear the earlier error.
    fx_->await(list->deleteTokenTask(first));
    QVERIFY(list->error().isEmpty());
    QCOMPARE(list->tokenRows().size(), 1);
    QCOMPARE(list->tokenRows().front().toMap()["id"].toString(), second);
    const auto deletes = toolRequests(accounts_.base, "/api/tokens/" + first, "DELETE");
    // The path contains this token's own id, so an exact count is possible without taking one
    // beforehand.
    QCOMPARE(deletes.size(), size_t(1));
}

void TstApiTokens::recentSignInSameUserRepeatsOnce() {
    const QString email = signedIn("tok-recent");
    QVERIFY(!email.isEmpty());
    const QString oldToken = *fx_->ws->api().token();
    // Set after the sign-in, so the session in use is already too old for the server, while the
    // new one made through the dialog is recent enough.
    demandRecentSignIn(accounts_.base);
    answerer_.email = email;
    NewTokenModel* form = openForm(openTokens());
    form->setName(QStringLiteral("Report"));
    form->setScope(QStringLiteral("devices:read"), true);
    const size_t before = toolRequests(accounts_.base, "/api/tokens", "POST").size();
    // The longer time-out covers the whole chain inside this one task: the refused write, the
    // sign-in through the dialog and the repeated write.
    fx_->await(form->createTask(), 0, 15000);
    QCOMPARE(answerer_.dialogs, 1);
    QVERIFY2(form->created(), qPrintable(form->error()));
    // A changed session token shows that a real new sign-in took place before the repeat.
    QVERIFY(*fx_->ws->api().token() != oldToken);
    const auto posts = toolRequests(accounts_.base, "/api/tokens", "POST");
    // Two more requests: the refused one and its repeat. The log runs oldest first, so they stand
    // at before and before + 1, and the repeat must carry the same body.
    QCOMPARE(posts.size(), before + 2);
    QCOMPARE(posts[before]["body"], posts[before + 1]["body"]);
}

void TstApiTokens::recentSignInAnotherUserDoesNotRepeat() {
    QVERIFY(!signedIn("tok-first").isEmpty());
    // Only created here, not signed in: the first account stays the current one until the dialog
    // is answered.
    const QString other = accounts_.account("tok-other");
    demandRecentSignIn(accounts_.base);
    answerer_.email = other;
    NewTokenModel* form = openForm(openTokens());
    form->setName(QStringLiteral("Report"));
    form->setScope(QStringLiteral("devices:read"), true);
    const size_t before = toolRequests(accounts_.base, "/api/tokens", "POST").size();
    fx_->await(form->createTask(), 0, 15000);
    QCOMPARE(answerer_.dialogs, 1);
    // Another person signed in: the write confirmed by the first one is not sent for them.
    QVERIFY(fx_->ws->signedIn());
    // The address in the user record is in lower case, so the expected one is lowered before the
    // comparison.
    QCOMPARE(getString(*fx_->ws->user(), "email").value_or(QString()), other.toLower());
    QVERIFY(!form->created());
    QCOMPARE(form->error(), kRecentSignInRequired);
    // One more request, the refused one; a repeat under the new account would make it two.
    QCOMPARE(toolRequests(accounts_.base, "/api/tokens", "POST").size(), before + 1);
}

void TstApiTokens::recentSignInDismissedPassesTheFailureOn() {
    QVERIFY(!signedIn("tok-dismiss").isEmpty());
    demandRecentSignIn(accounts_.base);
    // Without an address the answerer cancels the dialog instead of signing in.
    answerer_.email.clear();
    fx_->ws->setArabic(true);
    NewTokenModel* form = openForm(openTokens());
    form->setName(QStringLiteral("Report"));
    form->setScope(QStringLiteral("devices:read"), true);
    const size_t before = toolRequests(accounts_.base, "/api/tokens", "POST").size();
    fx_->await(form->createTask(), 0, 15000);
    QCOMPARE(answerer_.dialogs, 1);
    // The refusal is shown in the workspace's language, although the server's own message is the
    // English kRecentSignInRequired seen in the other tests.
    QCOMPARE(form->error(), QStringLiteral("سجّل الدخول مرة أخرى قبل تغيير إعدادات الأمان."));
    QCOMPARE(toolRequests(accounts_.base, "/api/tokens", "POST").size(), before + 1);
}

void TstApiTokens::secondRefusalOpensNoSecondDialog() {
    const QString email = signedIn("tok-twice");
    QVERIFY(!email.isEmpty());
    demandRecentSignIn(accounts_.base);
    answerer_.email = email;
    // The repeat is refused again, whatever the sign-in.
    answerer_.afterSignIn = [this]() {
        accounts_.script("/api/tokens", Json{{"error", toStd(kRecentSignInRequired)}}, 403);
    };
    NewTokenModel* form = openForm(openTokens());
    form->setName(QStringLiteral("Report"));
    form->setScope(QStringLiteral("devices:read"), true);
    fx_->await(form->createTask(), 0, 15000);
    // The second refusal reads just like the first, yet it has to end the task with that message;
    // opening a dialog for it could go on without end.
    QCOMPARE(answerer_.dialogs, 1);
    QCOMPARE(form->error(), kRecentSignInRequired);
    QVERIFY(!form->created());
}

void TstApiTokens::billingShowsTheAnswer() {
    QVERIFY(!signedIn("bill-show").isEmpty());
    const QString ws = fx_->ws->workspaceId().value_or(QString());
    // Each invoice tries a different gap: the second has a numeric number and no issue date, the
    // third has no status, and the last entry is not an object at all. The seats are a fraction,
    // to be cut to 10.
    const Json billing{
        {"plan", "Team"},
        {"seats", 10.7},
        {"seatsUsed", 3},
        {"invoices",
         {{{"number", "INV-1"},
           {"amount_minor", 12345},
           {"currency", "EUR"},
           {"issued", 1700000000000},
           {"status", "paid"}},
          {{"number", 2002}, {"amount_minor", 5000}, {"currency", "JPY"}, {"status", "void"}},
          {{"number", "INV-3"}, {"amount_minor", -1250}, {"currency", "KWD"}},
          "not an invoice"}}};
    QCOMPARE(callServer(accounts_.base, "POST", "/__test/billing",
                        Json{{"workspace", toStd(ws)}, {"answer", billing}})
                 .status,
             200);
    // A local object, so it is destroyed before cleanup() disposes of the workspace it was given.
    BillingModel pane;
    QVERIFY(!pane.loaded());
    // Being given a workspace is what starts the request; no separate load call is needed.
    pane.setWorkspace(fx_->ws.get());
    QVERIFY(spinUntil(fx_->clock, [&]() { return pane.loaded(); }));
    // The plan name is isolated for right-to-left text.
    QCOMPARE(pane.seatLineText(),
             QStringLiteral("\u2068Team\u2069: 3 of 10 seats in use. Viewers are free."));
    const QVariantList rows = pane.invoiceRows();
    // Four entries came in, and the one that is not an object is dropped without spoiling the
    // rest.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0].toMap()["number"].toString(), QStringLiteral("INV-1"));
    // Only the beginning is compared, so the test does not depend on how the issue date after it
    // is written.
    QVERIFY(rows[0].toMap()["detail"].toString().startsWith(QStringLiteral("123.45 EUR · ")));
    QCOMPARE(rows[0].toMap()["status"].toString(), QStringLiteral("Paid"));
    QCOMPARE(rows[0].toMap()["tone"].toInt(), int(KelvoTone::Success));
    QCOMPARE(rows[1].toMap()["number"].toString(), QStringLiteral("2002"));
    QCOMPARE(rows[1].toMap()["detail"].toString(), QStringLiteral("5000 JPY · —"));
    QCOMPARE(rows[1].toMap()["status"].toString(), QStringLiteral("Cancelled"));
    QCOMPARE(rows[1].toMap()["tone"].toInt(), int(KelvoTone::Neutral));
    // KWD has three decimals, so -1250 reads -1.250, and the missing issue date shows as a dash.
    QCOMPARE(rows[2].toMap()["detail"].toString(), QStringLiteral("-1.250 KWD · —"));
    QCOMPARE(rows[2].toMap()["status"].toString(), QStringLiteral("To pay"));
    QCOMPARE(rows[2].toMap()["tone"].toInt(), int(KelvoTone::Warning));
    // One request, when the pane was first given its workspace.
    pane.setWorkspace(nullptr);
    pane.setWorkspace(fx_->ws.get());
    // Gives a second request, if one were wrongly sent, time to reach the server's log before the
    // count.
    QTest::qWait(50);
    QCOMPARE(toolRequests(accounts_.base, "/api/enterprise/billing").size(), size_t(1));
}

void TstApiTokens::billingFailureLeavesThePaneEmpty_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<int>("status");
    QTest::newRow("server failure") << "owner" << 503;
    QTest::newRow("not allowed") << "technician" << 0;
}

void TstApiTokens::billingFailureLeavesThePaneEmpty() {
    QFETCH(QString, role);
    QFETCH(int, status);
    // The id is built from the row's name with its blanks replaced, such as
    // "bill-ws-server-failure", so each row has its own workspace and its billing script cannot
    // affect the other.
    const QString wsId =
        QStringLiteral("bill-ws-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    QVERIFY(
        !signedIn("bill-fail", Json{{"workspaces", {{{"id", toStd(wsId)}, {"role", toStd(role)}}}}})
             .isEmpty());
    QCOMPARE(callServer(accounts_.base, "POST", "/__test/billing",
                        Json{{"workspace", toStd(wsId)}, {"status", status}})
                 .status,
             200);
    const size_t before = toolRequests(accounts_.base, "/api/enterprise/billing").size();
    BillingModel pane;
    pane.setWorkspace(fx_->ws.get());
    // Waits until the request has reached the server. Without this the checks below would pass at
    // once, on a pane that had not asked yet.
    QVERIFY(spinUntil(fx_->clock, [&]() {
        return toolRequests(accounts_.base, "/api/enterprise/billing").size() > before;
    }));
    // The server logs the request before the pane has dealt with the answer, and a failure leaves
    // loaded() false, so there is no state to wait for and a short fixed wait has to do.
    QTest::qWait(100);
    QVERIFY(!pane.loaded());
    QVERIFY(pane.seatLineText().isEmpty());
    QVERIFY(pane.invoiceRows().isEmpty());
}

QTEST_MAIN(TstApiTokens)
#include "tst_api_tokens.moc"
