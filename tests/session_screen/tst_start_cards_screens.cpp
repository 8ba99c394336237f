// The start cards in the application's real window on the suite's X screen, over real sessions
// against the test server (the media bridge in this process, the sessions on a FakeClock): a
// refused approve, the consent countdown declining a real session, the support code's expiry,
// the code's digits in Arabic, Approve's wait with Decline focused, Copy invitation's clipboard.
// Every card is saved under build/screens/ in English and Arabic and all four themes.
#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QtTest>

#include "app/core/labels/labels.h"
#include "app/host/support_link.h"
#include "app/session/remote_session.h"
#include "app/session/signalling_socket.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_verification.h"
#include "app/shell/workspace_view_model.h"
#include "tests/account/app_window_fixture.h"
#include "tests/session/session_fixture.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

class TestStartCardsScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void refusedApproveKeepsTheRequest();
    void requestAnswerComesIntoView();
    void codesOnTheirWayShowProgress();
    void countdownDeclinesARealSession();
    void allowGoesOnAndIsNeverDeclined();
    void declineHasTheFocusFromTheStart();
    void supportCodeExpiresByTheScreensTick();
    void shareAskCannotCopyAnInvitation();
    void securityCodeAndWaitingViews();

private:
    bool settle(const std::function<bool()>& done) { return win_.settle(done, 15000, 200); }
    // A real press and release of the left button in the middle of the item.
    void click(const char* name) {
        QQuickItem* i = win_.item(name);
        QVERIFY2(i && i->isVisible() && i->isEnabled(), name);
        QTest::mouseClick(win_.view.get(), Qt::LeftButton, {}, centreOf(i));
    }
    SessionViewState* screenState() const {
        QQuickItem* v = win_.item("sessionView");
        return v ? v->property("state").value<SessionViewState*>() : nullptr;
    }

    // Vic starts a support session (kept with the others) and a customer claims its code as
    // "Cora"; the customer's session is not shown yet.
    struct Claim {
        RemoteSession* tech = nullptr;
        std::unique_ptr<RemoteSession> customer;
        QString sessionId;
    };
    void claimSupport(Claim& claim);
    // While held, the server keeps the customer's allow waiting; QCOMPARE the status to 200.
    int holdApproval(const QString& sessionId, bool hold);
    // The customer sent the host exactly one consent, allowing or not.
    void expectOneConsent(const QString& sessionId, bool allow);
    // Opens the application's window and gives the shell the session.
    void show(std::unique_ptr<RemoteSession> session, const char* body,
              QSize size = QSize(1000, 900));
    // The item lies wholly inside the window.
    bool inWindow(const char* name) const {
        QQuickItem* i = win_.item(name);
        return i && i->isVisible() &&
               QRectF(QPointF(0, 0), QSizeF(win_.view->size()))
                   .contains(i->mapRectToScene(QRectF(0, 0, i->width(), i->height())));
    }
    // Moves the sessions' clock a second at a time, letting the server answer each ping.
    void advance(RemoteSession& session, qint64 ms);
    // The open card in both languages and both themes.
    void shots(const QString& region, const QString& name);
    // The open card in a phone-wide window, light, in both languages.
    void narrowShots(const QString& region, const QString& name);

    SessionBed bed_;
    Person hana_;  // hosts and technicians
    Person vic_;   // technicians
    AppWindowFixture win_;
    std::vector<std::unique_ptr<Api>> apis_;
    std::vector<std::unique_ptr<RemoteSession>> others_;
};

void TestStartCardsScreens::initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    QVERIFY2(bed_.start(), qPrintable(bed_.server.errorOutput()));
    hana_ = signUp(bed_.base, "Hana");
    vic_ = signUp(bed_.base, "Vic");
    QVERIFY(!hana_.deviceId.isEmpty() && !vic_.deviceId.isEmpty());
}

void TestStartCardsScreens::cleanup() {
    win_.close();  // the shell disposes the session it holds
    for (auto& s : others_)
        s->dispose();
    drainEvents();
    others_.clear();
    apis_.clear();
}

void TestStartCardsScreens::claimSupport(Claim& claim) {
    apis_.push_back(bed_.api(vic_.token));
    apis_.push_back(bed_.api());
    others_.push_back(std::make_unique<RemoteSession>(*apis_[apis_.size() - 2], false,
                                                      RemoteSession::Options{}, bed_.clock));
    claim.tech = others_.back().get();
    claim.customer =
        std::make_unique<RemoteSession>(*apis_.back(), true, RemoteSession::Options{}, bed_.clock);
    QCOMPARE(run(claim.tech->startSupport(vic_.deviceId)), QString());
    QCOMPARE(run(claim.customer->claimSupport(claim.tech->code(), "Cora")), QString());
    claim.sessionId = claim.tech->sessionId();
}

int TestStartCardsScreens::holdApproval(const QString& sessionId, bool hold) {
    return bed_
        .hook("POST", "/__test/signalling/hold-approval",
              Json{{"sessionId", toStd(sessionId)}, {"hold", hold}})
        .status;
}

void TestStartCardsScreens::expectOneConsent(const QString& sessionId, bool allow) {
    QVERIFY(eventually([&]() { return bed_.sent(sessionId, "host", "consent").size() == 1; }));
    QCOMPARE(bed_.sent(sessionId, "host", "consent").first()["allow"], Json(allow));
}

void TestStartCardsScreens::show(std::unique_ptr<RemoteSession> session, const char* body,
                                 QSize size) {
    QVERIFY(win_.open(bed_.base, size));
    win_.view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(win_.view.get()));
    auto* vm = win_.view->rootObject()->findChild<WorkspaceViewModel*>();
    QVERIFY(vm);
    QVERIFY(settle([&]() { return win_.workspace->initialized(); }));
    vm->takeSession(std::move(session));
    QVERIFY2(settle([&]() { return win_.visible(body); }), body);
}

void TestStartCardsScreens::advance(RemoteSession& session, qint64 ms) {
    for (qint64 done = 0; done < ms; done += 1000) {
        bed_.clock.advance(std::min<qint64>(1000, ms - done));
        SignallingSocket* socket = session.context().signalling;
        QVERIFY(eventually([&]() { return !socket || !socket->answerAwaited(); }));
    }
    drainEvents();
}

void TestStartCardsScreens::shots(const QString& region, const QString& name) {
    for (const bool highContrast : {false, true}) {
        for (const bool dark : {false, true}) {
            for (const bool arabic : {false, true}) {
                win_.workspace->setArabic(arabic);
                win_.setTheme(dark, highContrast);
                QVERIFY(settle([&]() {
                    return win_.item("sessionView")->property("arabic").toBool() == arabic;
                }));
                QVERIFY(win_.shot(
                    QStringLiteral("session-%1-%2-").arg(region, themeName(dark, highContrast)),
                    name));
            }
        }
    }
    win_.workspace->setArabic(false);
    win_.setTheme(false, false);
    QVERIFY(settle([]() { return true; }));
}

void TestStartCardsScreens::narrowShots(const QString& region, const QString& name) {
    const QSize wide = win_.view->size();
    win_.view->resize(400, 860);
    QVERIFY(settle([&]() { return win_.view->width() == 400; }));
    for (const bool arabic : {false, true}) {
        win_.workspace->setArabic(arabic);
        QVERIFY(settle(
            [&]() { return win_.item("sessionView")->property("arabic").toBool() == arabic; }));
        QVERIFY(win_.shot(QStringLiteral("session-%1-light-").arg(region), name + "-400"));
    }
    win_.workspace->setArabic(false);
    win_.view->resize(wide);
    QVERIFY(settle([&]() { return win_.view->size() == wide; }));
}

// An unverified joiner: Approve waits 3 s with Decline focused; a refused approve shows the
// server's words and keeps the request; the second approve goes through.
void TestStartCardsScreens::refusedApproveKeepsTheRequest() {
    apis_.push_back(bed_.api(hana_.token));
    apis_.push_back(bed_.api());
    auto host =
        std::make_unique<RemoteSession>(*apis_[0], true, RemoteSession::Options{}, bed_.clock);
    others_.push_back(
        std::make_unique<RemoteSession>(*apis_[1], false, RemoteSession::Options{}, bed_.clock));
    RemoteSession& viewer = *others_.back();
    QCOMPARE(run(host->startHost(hana_.deviceId)), QString());
    QCOMPARE(run(viewer.join(host->code(), host->passcode(), "Vera")), QString());
    QVERIFY(eventually([&]() { return host->status() == "Approval requested"; }));
    RemoteSession* h = host.get();
    const QString sessionId = h->sessionId();
    const QString code = h->code();
    const QString passcode = h->passcode();
    show(std::move(host), "requestSection");
    if (QTest::currentTestFailed())
        return;

    // The code in groups of three, its digits left to right also in Arabic.
    QCOMPARE(win_.text("invitationCode"), formatCode(code));
    win_.workspace->setArabic(true);
    QVERIFY(settle([&]() { return win_.text("declineRequest") == QString::fromUtf8("رفض"); }));
    QQuickItem* codeItem = win_.item("invitationCode");
    QVERIFY(codeItem);
    qreal lastX = -1;
    for (int i = 0; i < formatCode(code).size(); ++i) {
        QRectF r;
        QVERIFY(QMetaObject::invokeMethod(codeItem, "positionToRectangle", Q_RETURN_ARG(QRectF, r),
                                          Q_ARG(int, i)));
        QVERIFY2(r.x() > lastX, qPrintable(QStringLiteral("digit %1 at %2").arg(i).arg(r.x())));
        lastX = r.x();
    }
    win_.workspace->setArabic(false);

    // Approve (3) disabled, Decline has the keyboard focus.
    QVERIFY(settle([&]() { return win_.text("approveRequest") == "Approve (3)"; }));
    QVERIFY(!win_.enabled("approveRequest"));
    QVERIFY(win_.item("declineRequest")->hasActiveFocus());
    QVERIFY(win_.text("requestLine").contains("Vera"));
    shots(QStringLiteral("invitation"), QStringLiteral("request-unverified"));
    narrowShots(QStringLiteral("invitation"), QStringLiteral("request-unverified"));

    // Copy invitation: exactly the three lines.
    QGuiApplication::clipboard()->clear();
    click("copyInvitation");
    QVERIFY(settle([&]() { return !QGuiApplication::clipboard()->text().isEmpty(); }));
    QCOMPARE(QGuiApplication::clipboard()->text(),
             "Kelvo session: " + code + "\nPasscode: " + passcode + "\nServer: " + bed_.base);

    click("copyJoinLink");
    QVERIFY(settle([&]() {
        return win_.text("sessionNoticeText") == "Link copied. Share the passcode separately.";
    }));
    QCOMPARE(QGuiApplication::clipboard()->text(), bed_.base + "/?join=" + code);

    advance(*h, 1000);
    QVERIFY(settle([&]() { return win_.text("approveRequest") == "Approve (2)"; }));
    advance(*h, 1000);
    QVERIFY(settle([&]() { return win_.text("approveRequest") == "Approve (1)"; }));
    QVERIFY(!win_.enabled("approveRequest"));
    advance(*h, 1000);
    QVERIFY(settle([&]() {
        return win_.text("approveRequest") == "Approve" && win_.enabled("approveRequest");
    }));

    QCOMPARE(bed_.hook("POST", "/__test/signalling/refuse-decision",
                       Json{{"sessionId", toStd(sessionId)}})
                 .status,
             200);
    click("approveRequest");
    QVERIFY(settle([&]() {
        return win_.visible("sessionNotice") &&
               win_.text("sessionNoticeText") == "Nobody asked to connect.";
    }));
    QVERIFY(win_.visible("requestSection"));
    QVERIFY(settle([&]() { return win_.enabled("approveRequest"); }));
    QVERIFY(!h->approved());
    QVERIFY(!viewer.approved());

    click("approveRequest");
    QVERIFY(settle([&]() { return !win_.visible("invitationCard"); }));
    QVERIFY(eventually([&]() { return h->approved() && viewer.approved(); }));
    const Json record = bed_.signalling(sessionId);
    const Json* decisions = getArray(record, "decisions");
    QVERIFY(decisions);
    QCOMPARE(decisions->size(), size_t(2));
}

// At the window's usual size the request's answer sits below the fold of the invitation card:
// when a helper's request arrives, the card scrolls it into view, Decline focused.
void TestStartCardsScreens::requestAnswerComesIntoView() {
    apis_.push_back(bed_.api(hana_.token));
    apis_.push_back(bed_.api());
    auto host =
        std::make_unique<RemoteSession>(*apis_[0], true, RemoteSession::Options{}, bed_.clock);
    others_.push_back(
        std::make_unique<RemoteSession>(*apis_[1], false, RemoteSession::Options{}, bed_.clock));
    RemoteSession& viewer = *others_.back();
    QCOMPARE(run(host->startHost(hana_.deviceId)), QString());
    RemoteSession* h = host.get();
    show(std::move(host), "invitationCard", QSize(1100, 720));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!win_.visible("requestSection"));
    QVERIFY(inWindow("copyInvitation"));

    QCOMPARE(run(viewer.join(h->code(), h->passcode(), "Vera")), QString());
    QVERIFY(settle([&]() { return win_.visible("approveRequest"); }));
    QVERIFY2(settle([&]() { return inWindow("approveRequest") && inWindow("declineRequest"); }),
             qPrintable(QStringLiteral("Approve at %1 in a window %2 high")
                            .arg(win_.item("approveRequest")->mapToScene(QPointF()).y())
                            .arg(win_.view->height())));
    QVERIFY(win_.item("declineRequest")->hasActiveFocus());
    QVERIFY(win_.shot(QStringLiteral("session-invitation-light-"), "request-1100x720"));
}

// A host session shown before its codes have come: a progress line where the codes go, no
// empty boxes; the codes replace it when they arrive.
void TestStartCardsScreens::codesOnTheirWayShowProgress() {
    apis_.push_back(bed_.api(hana_.token));
    auto host =
        std::make_unique<RemoteSession>(*apis_[0], true, RemoteSession::Options{}, bed_.clock);
    RemoteSession* h = host.get();
    show(std::move(host), "invitationCard");
    if (QTest::currentTestFailed())
        return;
    QVERIFY(win_.visible("invitationCodesPending"));
    QVERIFY(!win_.visible("invitationCode"));
    QVERIFY(!win_.visible("invitationPasscode"));
    QVERIFY(!win_.enabled("copyInvitation"));
    shots(QStringLiteral("invitation"), QStringLiteral("codes-pending"));

    h->context().code = QStringLiteral("123456789");
    h->context().passcode = QStringLiteral("654321");
    h->notify();
    QVERIFY(settle([&]() { return win_.visible("invitationCode"); }));
    QVERIFY(!win_.visible("invitationCodesPending"));
    QCOMPARE(win_.text("invitationCode"), QStringLiteral("123 456 789"));
    QVERIFY(win_.enabled("copyInvitation"));
}

// The customer's consent card counts down on the clock and declines the real session at 60 s.
void TestStartCardsScreens::countdownDeclinesARealSession() {
    Claim claim;
    claimSupport(claim);
    if (QTest::currentTestFailed())
        return;
    RemoteSession& tech = *claim.tech;
    QVERIFY(claim.customer->consentPending());
    RemoteSession* c = claim.customer.get();
    // The server's risk signal, as a claim of a reported account gives it.
    c->context().peerSignal =
        Json{{"level", "caution"}, {"reasons", Json::array({"reported", "new_account"})}};
    c->notify();
    show(std::move(claim.customer), "consentScreen");
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(win_.text("consentDecline"), QString("Decline (60)"));
    QVERIFY(win_.item("consentDecline")->hasActiveFocus());
    // The focused default button says so with its ring: the activation key answers it.
    {
        auto* background = win_.item("consentDecline")->property("background").value<QQuickItem*>();
        QVERIFY(background);
        bool ring = false;
        for (QQuickItem* child : background->childItems())
            ring = ring || (child->property("shown").isValid() && child->isVisible());
        QVERIFY(ring);
    }
    QVERIFY(win_.text("consentTitle").contains("wants to see your screen"));
    QVERIFY(win_.visible("signalNotice"));
    shots(QStringLiteral("consent"), QStringLiteral("countdown"));
    narrowShots(QStringLiteral("consent"), QStringLiteral("countdown"));

    advance(*c, 59000);
    QVERIFY(settle([&]() { return win_.text("consentDecline") == "Decline (1)"; }));
    QVERIFY(!c->terminal());
    QVERIFY(bed_.sent(claim.sessionId, "host", "consent").isEmpty());
    advance(*c, 1000);
    QVERIFY(settle([&]() { return c->terminal(); }));
    QCOMPARE(c->status(), QString("Denied"));
    expectOneConsent(claim.sessionId, false);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(eventually([&]() { return tech.terminal(); }));
}

// Allow stops the countdown: with the server slow to approve, the card stays reading
// "Connecting…", disabled, and is never declined; the approval then moves the screen on.
void TestStartCardsScreens::allowGoesOnAndIsNeverDeclined() {
    Claim claim;
    claimSupport(claim);
    if (QTest::currentTestFailed())
        return;
    RemoteSession& tech = *claim.tech;
    RemoteSession* c = claim.customer.get();
    QCOMPARE(holdApproval(claim.sessionId, true), 200);
    show(std::move(claim.customer), "consentScreen");
    if (QTest::currentTestFailed())
        return;

    advance(*c, 30000);
    QVERIFY(settle([&]() { return win_.text("consentDecline") == "Decline (30)"; }));
    click("consentAllow");
    QVERIFY(settle([&]() { return win_.text("consentAllow") == "Connecting…"; }));
    QVERIFY(!win_.enabled("consentAllow"));
    QCOMPARE(win_.text("consentDecline"), QString("Decline"));
    QVERIFY(win_.enabled("consentDecline"));
    QVERIFY(
        eventually([&]() { return bed_.sent(claim.sessionId, "host", "consent").size() == 1; }));
    advance(*c, 60000);
    QVERIFY(c->consentPending());
    QVERIFY(!c->terminal());
    QCOMPARE(c->status(), QString("Connecting"));
    QVERIFY(win_.visible("consentScreen"));
    shots(QStringLiteral("consent"), QStringLiteral("connecting"));
    const QList<Json> consent = bed_.sent(claim.sessionId, "host", "consent");
    QCOMPARE(consent.size(), 1);
    QCOMPARE(consent.first()["allow"], Json(true));

    QCOMPARE(holdApproval(claim.sessionId, false), 200);
    QVERIFY(eventually([&]() { return c->approved() && !c->consentPending(); }));
    QVERIFY(settle([&]() { return !win_.visible("consentScreen"); }));
    QVERIFY(!c->terminal());
    QVERIFY(eventually([&]() { return tech.approved(); }));
}

// Decline has the keyboard focus when the card is first shown: the activation key declines.
void TestStartCardsScreens::declineHasTheFocusFromTheStart() {
    Claim claim;
    claimSupport(claim);
    if (QTest::currentTestFailed())
        return;
    RemoteSession* c = claim.customer.get();
    show(std::move(claim.customer), "consentScreen");
    if (QTest::currentTestFailed())
        return;
    QTest::keyClick(win_.view.get(), Qt::Key_Space);
    QVERIFY(settle([&]() { return c->terminal(); }));
    QCOMPARE(c->status(), QString("Denied"));
    expectOneConsent(claim.sessionId, false);
}

// View A: the code in groups, the QR code of the support link, the expiry counting down by the
// screen's tick to "Expired".
void TestStartCardsScreens::supportCodeExpiresByTheScreensTick() {
    apis_.push_back(bed_.api(vic_.token));
    auto tech =
        std::make_unique<RemoteSession>(*apis_[0], false, RemoteSession::Options{}, bed_.clock);
    QCOMPARE(run(tech->startSupport(vic_.deviceId)), QString());
    QVERIFY(tech->codeExpires());
    const QDateTime expires = *tech->codeExpires();
    const QString code = tech->code();
    bed_.clock.setWallTime(expires.addSecs(-600));
    show(std::move(tech), "waitingViewA");
    if (QTest::currentTestFailed())
        return;
    SessionViewState* state = screenState();
    QVERIFY(state);

    QCOMPARE(win_.text("supportCode"), formatCode(code));
    QCOMPARE(win_.item("supportQr")->property("data").toString(),
             supportLink(bed_.base, code).toString(QUrl::FullyEncoded));
    emit state->changed();
    QVERIFY(settle([&]() { return win_.text("codeExpiry") == "Expires in 10:00"; }));
    shots(QStringLiteral("waiting"), QStringLiteral("a-share-code"));
    narrowShots(QStringLiteral("waiting"), QStringLiteral("a-share-code"));

    // Digits left to right in Arabic here too.
    win_.workspace->setArabic(true);
    QVERIFY(
        settle([&]() { return win_.text("codeExpiry").startsWith(QString::fromUtf8("ينتهي")); }));
    QQuickItem* codeItem = win_.item("supportCode");
    QRectF first, last;
    QVERIFY(QMetaObject::invokeMethod(codeItem, "positionToRectangle", Q_RETURN_ARG(QRectF, first),
                                      Q_ARG(int, 0)));
    QVERIFY(QMetaObject::invokeMethod(codeItem, "positionToRectangle", Q_RETURN_ARG(QRectF, last),
                                      Q_ARG(int, formatCode(code).size() - 1)));
    QVERIFY(first.x() < last.x());
    win_.workspace->setArabic(false);

    // The copy buttons: the code as stored, the support link, each with its notice.
    click("copySupportCode");
    QVERIFY(settle([&]() { return win_.text("sessionNoticeText") == "Code copied."; }));
    QCOMPARE(QGuiApplication::clipboard()->text(), code);
    click("copySupportLink");
    QVERIFY(settle([&]() { return win_.text("sessionNoticeText") == "Link copied."; }));
    QCOMPARE(QGuiApplication::clipboard()->text(),
             win_.item("supportQr")->property("data").toString());

    const auto at = [&](const QDateTime& t, const QString& label) {
        bed_.clock.setWallTime(t);
        emit state->changed();
        return settle([&]() { return win_.text("codeExpiry") == label; });
    };
    QVERIFY(at(expires.addSecs(-599), "Expires in 9:59"));
    QVERIFY(at(expires, "Expires in 0:00"));
    QVERIFY(at(expires.addSecs(1), "Expired"));
}

// A host session attached to a share ask has no code and never gets one: the card shows no code
// boxes, and neither copy button can be pressed.
void TestStartCardsScreens::shareAskCannotCopyAnInvitation() {
    apis_.push_back(bed_.api(hana_.token));
    auto host =
        std::make_unique<RemoteSession>(*apis_[0], true, RemoteSession::Options{}, bed_.clock);
    host->context().requesterName = QStringLiteral("Nadia");
    host->context().requesterVerified = true;
    host->context().requesterWorkspace = QStringLiteral("Acme IT");
    host->context().requesterEmailDomain = QStringLiteral("acme.example");
    show(std::move(host), "requestSection");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(win_.text("invitationCode"), QString());
    // No codes come for a share ask: neither empty boxes nor a progress line for them.
    QVERIFY(!win_.visible("invitationCode"));
    QVERIFY(!win_.visible("invitationCodesPending"));
    QVERIFY(!win_.enabled("copyInvitation"));
    QVERIFY(!win_.enabled("copyJoinLink"));
    // A verified requester's Approve does not wait.
    QCOMPARE(win_.text("approveRequest"), QString("Approve"));
    QVERIFY(win_.enabled("approveRequest"));
    QCOMPARE(win_.text("helperLine"), QString("Acme IT · acme.example"));
    shots(QStringLiteral("invitation"), QStringLiteral("share-ask-verified"));
}

// Views B and C of a viewer that was not started: the fields set as its steps set them.
void TestStartCardsScreens::securityCodeAndWaitingViews() {
    apis_.push_back(bed_.api(vic_.token));
    auto viewer =
        std::make_unique<RemoteSession>(*apis_[0], false, RemoteSession::Options{}, bed_.clock);
    RemoteSession* v = viewer.get();
    v->context().requesterName = QStringLiteral("Cora");
    show(std::move(viewer), "waitingViewC");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(win_.text("waitingLine"),
             QString::fromUtf8("\u2068Cora\u2069 entered the code. Waiting for them to agree."));
    shots(QStringLiteral("waiting"), QStringLiteral("c-entered"));

    SessionContext& ctx = v->context();
    ctx.approved = true;
    v->notify();
    QVERIFY(settle([&]() { return win_.text("waitingLine").startsWith("Waiting for"); }));
    shots(QStringLiteral("waiting"), QStringLiteral("c-choose"));

    ctx.sessionId = QStringLiteral("rs-shot");
    ctx.verification = std::make_unique<SessionVerification>(true, ctx.sessionId);
    ctx.verification->localDescription(
        QStringLiteral("v=0\r\na=fingerprint:sha-256 "
                       "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:"
                       "33:44:55:66:77:88:99\r\n"));
    ctx.verification->remoteDescription(
        QStringLiteral("v=0\r\na=fingerprint:sha-256 "
                       "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:"
                       "AA:BB:CC:DD:EE:FF:00\r\n"));
    ctx.verification->peerNonce(QString(64, QLatin1Char('a')));
    QVERIFY(ctx.verification->code());
    v->notify();
    QVERIFY(settle([&]() { return win_.visible("waitingViewB"); }));
    QQuickItem* big = win_.item("securityCode");
    QCOMPARE(big->property("code").toString(), *ctx.verification->code());
    shots(QStringLiteral("waiting"), QStringLiteral("b-security-code"));

    // Left to right in Arabic: the first digit's cell left of the last one's.
    win_.workspace->setArabic(true);
    QVERIFY(settle([&]() { return win_.item("sessionView")->property("arabic").toBool(); }));
    QList<QQuickItem*> cells;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* i) {
        for (QQuickItem* child : i->childItems()) {
            if (child->property("modelData").isValid())
                cells.append(child);
            collect(child);
        }
    };
    collect(big);
    QCOMPARE(cells.size(), 7);
    for (int i = 1; i < cells.size(); ++i)
        QVERIFY(cells[i]->mapToScene(QPointF()).x() > cells[i - 1]->mapToScene(QPointF()).x());
    // Every digit's cell has one width.
    QCOMPARE(cells[0]->width(), cells[6]->width());
    win_.workspace->setArabic(false);
}

QTEST_MAIN(TestStartCardsScreens)
#include "tst_start_cards_screens.moc"
