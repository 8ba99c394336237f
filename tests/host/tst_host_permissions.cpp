/*
 * Checks the host's permission state from the model up to the screens drawn from it. Most tests
 * put a HostPermissionsModel on a fake clock in front of a simulated native host, flip a
 * permission there, advance the clock and wait for the answer to arrive through the message link.
 * The screen tests load a small generated QML frame around the pane or the banner, hand it the
 * model, compare texts, visibility and geometry, and save a picture. NativeHost is bound
 * process-wide, so a test binds its own host before it makes a model and unbinds it at the end.
 */
#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>

#include "app/core/design/kelvo_theme.h"
#include "app/core/fonts.h"
#include "app/core/l10n/l10n.h"
#include "app/core/native/native_host.h"
#include "app/core/widgets/kit_rules.h"
#include "app/host/host_permissions.h"
#include "native/host/kelvo_host.h"
#include "native/platform/sim/sim_platform.h"
#include "tests/support/await.h"
#include "tests/support/screen_items.h"
#include "tests/support/scripted_host_channel.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"

// The QML modules are linked in statically, so their plugins must be named here; without these
// lines the imports in the framed QML would not resolve.
Q_IMPORT_QML_PLUGIN(Kelvo_CorePlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_KitPlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_HostPlugin)

using namespace kelvo;
using namespace kelvo::test;
using app::HostPermissionsModel;

namespace {

// The element under test on the page background, with a margin, in a window of its width.
QUrl framed(const QString& element, QTemporaryDir& dir) {
    // The file lives in the caller's temporary directory, so that directory must stay alive until
    // the view has loaded it.
    const QString path = dir.filePath(element + QStringLiteral("Frame.qml"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // The two-argument arg() fills %1 and %2 in one pass. The frame passes arabic and model down
    // by binding, and exposes the element as item, which is how the tests reach it. Its height is
    // the element's implicit height plus 32, which is 16 above and 16 below.
    f.write(QStringLiteral(R"(import QtQuick
import Kelvo.Core
import Kelvo.Host
Rectangle {
    property bool arabic: false
    property HostPermissionsModel model: null
    property alias item: inner
    color: KelvoStyle.theme.background
    height: inner.implicitHeight + 32
    %1 {
        id: inner
        objectName: "element"
        x: 16
        y: 16
        width: parent.width - 32
        arabic: parent.arabic
        %2
    }
}
)")
                .arg(element, QStringLiteral("model: parent.model"))
                .toUtf8());
    // The QFile closes as this function returns, which flushes the text before the view reads the
    // URL.
    return QUrl::fromLocalFile(path);
}

// The real native host on the sim platform, whose permissions the test sets.
struct SimHost {
    // The permissions pointer is copied out before the platform moves into the host, so a test can
    // still change what the host will report. The pointer is not owned here.
    SimHost() {
        auto s = platform::sim::createSimPlatform();
        permissions = s.permissions;
        host = std::make_unique<native::KelvoHost>(link.nativeEnd(), nullptr, std::move(s.platform),
                                                   &hostClock);
        app::NativeHost::bind(link.appEnd());
    }
    // Unbinding comes first, so app code no longer reaches the link while the host goes away. The
    // link and the clock are still alive at that point.
    ~SimHost() {
        app::NativeHost::bind(nullptr);
        host.reset();
    }
    // The host has a clock of its own: advancing a test's local clock moves the model's rechecks
    // but not the host's timers.
    FakeClock hostClock;
    MessengerLink link;
    platform::sim::SimPermissions* permissions = nullptr;
    // Declared last because the host holds the link's native end and a pointer to hostClock, both
    // of which must outlive it.
    std::unique_ptr<native::KelvoHost> host;
};

}  // namespace

// Each test function makes its own host and model as locals. The fixture holds just what outlives
// a function body: the clock behind the interface animations, and the view that cleanup() destroys
// even when a failed check returned early.
class TestHostPermissions : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void firstCheckIsBusyUntilItsAnswer();
    void bothAllowedNeedsNoRecheck();
    void grantShowsUpWithinTwoSeconds();
    void failingQuietCheckShowsItsError();
    void setUpAsksAndOpensSettings();
    void screens_data();
    void screens();
    void bannerOnlyForScreenSharing();

private:
    FakeClock clock_;
    std::unique_ptr<QQuickView> view_;
};

// Kit and style take a pointer to clock_, so animations stand still until a test advances it, and
// the pictures do not depend on how fast the machine is.
void TestHostPermissions::initTestCase() {
    app::registerInterfaceFont();
    app::kit::setClock(&clock_);
    app::KelvoStyle::setClock(&clock_);
}

// Runs after every function and every data row. The layout direction is application-wide, so an
// Arabic row would otherwise mirror the next test.
void TestHostPermissions::cleanup() {
    view_.reset();
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestHostPermissions::firstCheckIsBusyUntilItsAnswer() {
    SimHost host;
    FakeClock clock;
    HostPermissionsModel model(clock);
    model.setWatching(true);
    // Busy is set inside setWatching(), before any event runs. Until the answer arrives nothing
    // counts as missing, so an interface bound to missing() does not flash a warning for a state
    // it does not know yet.
    QVERIFY(model.busy());
    QVERIFY(!model.known());
    QVERIFY(!model.missing());
    QVERIFY(until([&]() { return !model.busy(); }));
    QVERIFY(model.known());
    QVERIFY(model.screen());
}

void TestHostPermissions::bothAllowedNeedsNoRecheck() {
    SimHost host;
    FakeClock clock;
    HostPermissionsModel model(clock);
    model.setWatching(true);
    QVERIFY(until([&]() { return model.known() && !model.busy(); }));
    QVERIFY(!model.missing());
    // Nothing missing: the ticks read nothing, so a change goes unseen until a check.
    host.permissions->screen = false;
    // Three full periods, so a recheck at any of them would have been due; drainEvents() then
    // gives an answer time to arrive before the old value is asserted.
    clock.advance(3 * HostPermissionsModel::kRecheckMs);
    drainEvents(20);
    QVERIFY(model.screen());
    // Coming back to the app checks at once, without the clock moving.
    model.resumed();
    QVERIFY(until([&]() { return !model.screen(); }));
}

void TestHostPermissions::grantShowsUpWithinTwoSeconds() {
    SimHost host;
    // The simulated host's trusted flag is what the model reports as input().
    host.permissions->trusted = false;
    FakeClock clock;
    HostPermissionsModel model(clock);
    model.setWatching(true);
    QVERIFY(until([&]() { return model.known() && !model.busy(); }));
    QVERIFY(model.missing());
    QVERIFY(model.screen());
    QVERIFY(!model.input());
    host.permissions->trusted = true;
    // With something missing, one period is enough: the tick asks again and picks up the grant
    // with no call from the test.
    clock.advance(HostPermissionsModel::kRecheckMs);
    QVERIFY(until([&]() { return model.input(); }));
    QVERIFY(!model.missing());
}

void TestHostPermissions::failingQuietCheckShowsItsError() {
    MessengerLink link;
    // The simulated host is replaced by a scripted channel here, because the test needs the
    // permissions call itself to fail.
    ScriptedHostChannel channel(link.nativeEnd());
    channel.answerValue(QStringLiteral("permissions"),
                        QVariantMap{{"screen", true}, {"input", false}});
    app::NativeHost::bind(link.appEnd());
    FakeClock clock;
    HostPermissionsModel model(clock);
    model.setWatching(true);
    QVERIFY(until([&]() { return model.known() && !model.busy(); }));
    // Replaces the scripted answer for later calls. Input is still missing, so the next tick asks
    // again and meets this error.
    channel.answerError(QStringLiteral("permissions"), QStringLiteral("HOST"),
                        QStringLiteral("Host failed"));
    clock.advance(HostPermissionsModel::kRecheckMs);
    QVERIFY(until([&]() { return !model.error().isEmpty(); }));
    // The last known answer stays.
    QVERIFY(model.screen());
    channel.answerValue(QStringLiteral("permissions"),
                        QVariantMap{{"screen", true}, {"input", true}});
    // A failed check does not stop the rechecks: the next tick succeeds, clears the error and
    // brings the new input value.
    clock.advance(HostPermissionsModel::kRecheckMs);
    QVERIFY(until([&]() { return model.error().isEmpty(); }));
    QVERIFY(model.input());
    app::NativeHost::bind(nullptr);
}

void TestHostPermissions::setUpAsksAndOpensSettings() {
    SimHost host;
    host.permissions->trusted = false;
    FakeClock clock;
    HostPermissionsModel model(clock);
    model.setWatching(true);
    QVERIFY(until([&]() { return model.known() && !model.busy(); }));
    // Taken after the first check has settled, so the later comparison counts just the prompts
    // caused by the call below.
    const int prompts = host.permissions->prompts;
    model.check(false, true);
    QVERIFY(model.busy());
    QVERIFY(until([&]() { return !model.busy(); }));
    QVERIFY(host.permissions->prompts > prompts);
    // The section name passes through to the platform, which records it instead of opening a
    // settings window.
    model.openSettings(QStringLiteral("input"));
    QVERIFY(until(
        [&]() { return host.permissions->openedSections.contains(QStringLiteral("input")); }));
}

// Both languages run in three set-ups: all granted, input refused, and input refused in a narrow
// window. The widths lie on either side of the row's limit of 460: 640 - 72 = 568 is wide, 420 -
// 72 = 348 is narrow.
void TestHostPermissions::screens_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("inputRefused");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("shot");
    QTest::newRow("granted en") << false << false << 640 << "host-permissions-granted-en.png";
    QTest::newRow("granted ar") << true << false << 640 << "host-permissions-granted-ar.png";
    QTest::newRow("input refused en") << false << true << 640 << "host-permissions-input-en.png";
    QTest::newRow("input refused ar") << true << true << 640 << "host-permissions-input-ar.png";
    QTest::newRow("narrow en") << false << true << 420 << "host-permissions-narrow-en.png";
    QTest::newRow("narrow ar") << true << true << 420 << "host-permissions-narrow-ar.png";
}

void TestHostPermissions::screens() {
    QFETCH(bool, arabic);
    QFETCH(bool, inputRefused);
    QFETCH(int, width);
    QFETCH(QString, shot);
    SimHost host;
    host.permissions->trusted = !inputRefused;
    FakeClock clock;
    HostPermissionsModel model(clock);
    model.setArabic(arabic);
    QGuiApplication::setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    QTemporaryDir dir;
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    // Initial properties must be set before setSource(), so that the bindings see the model and
    // the width on their first evaluation. The model goes in as a plain QObject pointer.
    view_->setInitialProperties({{"arabic", arabic},
                                 {"width", width},
                                 {"model", QVariant::fromValue(static_cast<QObject*>(&model))}});
    view_->setSource(framed(QStringLiteral("HostPermissionsPane"), dir));
    QVERIFY2(view_->status() == QQuickView::Ready, qPrintable(view_->errors().value(0).toString()));
    QQuickItem* root = view_->rootObject()->property("item").value<QQuickItem*>();
    QVERIFY(root);
    QCOMPARE(root->property("model").value<QObject*>(), &model);
    // The pane watches its model while it is shown.
    QVERIFY(model.watching());
    QVERIFY(until([&]() { return model.known() && !model.busy(); }));
    drainEvents(10);
    QQuickItem* frame = view_->rootObject();
    view_->setColor(app::KelvoTheme::make(false, false).background);
    // Measured after the model has its answer, since a refused input shows extra parts, such as
    // the hint and the set-up button, that change the pane's height.
    const int height = int(root->implicitHeight()) + 32;
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(width, height);
    QCOMPARE(frame->height(), double(height));
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    // One frame beyond the animation's length, so that the last step has been drawn when the items
    // are checked.
    clock_.advance(app::KelvoStyle::kAnimationMs + app::KelvoStyle::kFrameMs);
    drainEvents(10);
    // Text wrapped at the window's real width can make the pane taller than it measured
    // before it was shown: the window follows, so the picture holds the whole pane.
    if (const int settled = int(root->implicitHeight()) + 32; settled != view_->height()) {
        view_->resize(width, settled);
        QVERIFY(QTest::qWaitFor([&]() { return view_->height() == settled; }));
        QTest::qWait(200);  // frames at the new size
    }

    // Expected labels come from the same translation table as the pane, so rewording a text does
    // not break this test.
    const auto& t = app::l10nFor(arabic);
    QQuickItem* inputPill = findItem(root, QStringLiteral("inputRowPill"));
    QVERIFY(inputPill);
    QCOMPARE(inputPill->property("label").toString(),
             inputRefused ? t.permNotYet() : t.permAllowed());
    QCOMPARE(findItem(root, QStringLiteral("screenRowPill"))->property("label").toString(),
             t.permAllowed());
    QCOMPARE(findItem(root, QStringLiteral("inputRowAction"))->isVisible(), inputRefused);
    QVERIFY(!findItem(root, QStringLiteral("screenRowAction"))->isVisible());
    QCOMPARE(findItem(root, QStringLiteral("setUpPermissions"))->isVisible(), inputRefused);
    QCOMPARE(findItem(root, QStringLiteral("permissionsHint"))->isVisible(), inputRefused);
    // Narrow rows put the pill under the texts.
    QQuickItem* row = findItem(root, QStringLiteral("inputRow"));
    const QPointF pillAt = inputPill->mapToItem(row, QPointF());
    // 32 is the frame's side margins and 40 is the further width taken off before the row compares
    // itself with 460.
    QCOMPARE(row->property("narrow").toBool(), width - 32 - 40 < 460);
    // Narrow, the pill stands under the texts; wide, beside them, at the row's far side.
    const double far = arabic ? pillAt.x() : row->width() - (pillAt.x() + inputPill->width());
    if (row->property("narrow").toBool()) {
        QVERIFY2(pillAt.y() > 40, qPrintable(QString::number(pillAt.y())));
    } else {
        QVERIFY2(pillAt.y() < 40, qPrintable(QString::number(pillAt.y())));
        QVERIFY2(far < row->width() / 2, qPrintable(QString::number(far)));
    }
    const QImage image = view_->grabWindow();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(screensDir() + QLatin1Char('/') + shot));
    // The view still points at the local model, so it goes before the model leaves scope.
    view_.reset();
}

void TestHostPermissions::bannerOnlyForScreenSharing() {
    QTemporaryDir dir;
    SimHost host;
    host.permissions->trusted = false;  // control missing alone shows no banner
    {
        // Declared in this order so that the view is destroyed before the model it displays and
        // the clock under that model.
        FakeClock clock;
        HostPermissionsModel own(clock);
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/"));
        view.setInitialProperties(
            {{"width", 640}, {"model", QVariant::fromValue(static_cast<QObject*>(&own))}});
        view.setSource(framed(QStringLiteral("HostPermissionsBanner"), dir));
        QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().value(0).toString()));
        QQuickItem* banner = view.rootObject()->property("item").value<QQuickItem*>();
        // Read back through the banner, which proves the frame's binding delivered a model of the
        // right type.
        auto* model = banner->property("model").value<HostPermissionsModel*>();
        QVERIFY(model);
        QVERIFY(until([&]() { return model->known(); }));
        QVERIFY(!banner->property("screenMissing").toBool());
        // Zero height matters because a hidden banner must not leave a gap in the layout around
        // it.
        QCOMPARE(banner->implicitHeight(), 0.0);
    }
    // Now screen sharing is missing too. Both passes of the loop read this same host state with a
    // fresh model.
    host.permissions->screen = false;
    for (const bool arabic : {false, true}) {
        FakeClock clock;
        HostPermissionsModel own(clock);
        view_ = std::make_unique<QQuickView>();
        view_->engine()->addImportPath(QStringLiteral("qrc:/"));
        view_->setInitialProperties({{"width", 640},
                                     {"arabic", arabic},
                                     {"model", QVariant::fromValue(static_cast<QObject*>(&own))}});
        view_->setSource(framed(QStringLiteral("HostPermissionsBanner"), dir));
        QQuickItem* banner = view_->rootObject()->property("item").value<QQuickItem*>();
        auto* model = banner->property("model").value<HostPermissionsModel*>();
        QVERIFY(until([&]() { return model->known(); }));
        QVERIFY(banner->property("screenMissing").toBool());
        view_->show();
        QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
        clock_.advance(app::KelvoStyle::kAnimationMs + app::KelvoStyle::kFrameMs);
        drainEvents(10);
        QVERIFY(findItem(banner, QStringLiteral("permissionsBanner"))->isVisible());
        QCOMPARE(findItem(banner, QStringLiteral("noticeMessage"))->property("text").toString(),
                 app::l10nFor(arabic).permBanner());
        QVERIFY(view_->grabWindow().save(
            screensDir() + (arabic ? QStringLiteral("/host-permissions-banner-ar.png")
                                   : QStringLiteral("/host-permissions-banner-en.png"))));
        // The model and its clock end with this pass of the loop, so the view must be gone before
        // then.
        view_.reset();
    }
}

// The views need a GUI application, which this macro creates before it runs the tests.
QTEST_MAIN(TestHostPermissions)
#include "tst_host_permissions.moc"
