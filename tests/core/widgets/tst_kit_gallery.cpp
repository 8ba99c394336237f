/*
 * Drives the kit's QML controls in a real window and checks their colours, sizes, mirroring,
 * notices, menus and exports. A test gets its items in one of two ways: loading a whole gallery
 * page, or creating a small piece of QML text inside an empty view. Either way the window is held
 * in view_, and the kit's timed behaviour runs on clock_, a fake clock that moves when a test
 * advances it. Events that Qt itself delivers, such as exposure, focus and layout, still take real
 * time, so those are polled with the QTRY macros. cleanup() undoes the shared state between runs,
 * and the two gallery tests save a picture of each theme and language once their checks have
 * passed.
 */
#include <QFontInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>

#include "app/app_plugins.h"
#include "app/core/design/kelvo_theme.h"
#include "app/core/fonts.h"
#include "app/core/l10n/l10n.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace.h"
#include "app/core/widgets/copy_button_state.h"
#include "app/core/widgets/kit_rules.h"
#include "app/core/widgets/svg_icon.h"
#include "app/core/widgets/text_export.h"
#include "qr_decode.h"
#include "tests/support/screen_items.h"
#include "toolkit/fake_clock.h"
#include "toolkit/future.h"

// With static linking, a QML plugin that no code refers to is dropped by the linker. These macros
// make that reference, so that imports such as Kelvo.Kit and the pages under qrc:/Kelvo/KitGallery
// can be found at run time.
KELVO_IMPORT_APP_QML()
Q_IMPORT_QML_PLUGIN(Kelvo_KitGalleryPlugin)

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::centreOf;
using kelvo::test::findItem;
using kelvo::test::screensDir;

namespace {

// A save dialog that saves at once.
class SavingSaver final : public LocalFileSaver {
public:
    // A copy of the last bytes handed over, kept so that the test can compare them after the
    // export has finished.
    QByteArray bytes;
    // The coroutine has no co_await, so it finishes without waiting for anything. The suggested
    // file name is ignored, and the outcome is Saved whatever the bytes are.
    QCoro::Task<Outcome> saveLocalFile(QByteArray b, QString) override {
        bytes = b;
        co_return Outcome::Saved;
    }
};

}  // namespace

// Test functions share view_ and clock_. Qt Test calls a slot with the _data suffix first to fill
// the table, then runs the slot of the same name once per row, with cleanup() after each run.
class TestKitGallery : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void galleryInEveryThemeAndLanguage_data();
    void galleryInEveryThemeAndLanguage();
    void controlsInEveryThemeAndLanguage_data();
    void controlsInEveryThemeAndLanguage();
    void noMissingIconsInEitherGallery_data();
    void noMissingIconsInEitherGallery();
    void everyKitIconHasItsFile();
    void pageBodyRefreshGesture();
    void listRowBreakpoint_data();
    void listRowBreakpoint();
    void listRowNarrowedKeepsItsStatus_data();
    void listRowNarrowedKeepsItsStatus();
    void pageHeadingBreakpoints();
    void rowGroupDividers();
    void avatarOfAnEmptyName();
    void confirmActionAnswers_data();
    void confirmActionAnswers();
    void confirmDialogInArabic();
    void noticesNeedAScaffold();
    void exportFromAViewShowsItsNotice();
    void exportThroughTheSaveDialog_data();
    void exportThroughTheSaveDialog();
    void copyableTextMenu_data();
    void copyableTextMenu();
    void copyButtonInAView();
    void focusedButtonShowsItsRing_data();
    void focusedButtonShowsItsRing();
    void toolPanelLayout();
    void fieldLabelRaisedOverTextFilledBeforeItShows_data();
    void fieldLabelRaisedOverTextFilledBeforeItShows();

private:
    // Creates an item from QML text in a new view, or returns null if the text does not compile.
    // The item lives as long as view_ does.
    QQuickItem* make(const QByteArray& qml, QSize window = QSize(900, 700));
    QQuickItem* loadPage(const char* page, bool arabic, bool dark, bool highContrast, QSize size);
    // Owns the window, its engine and the items under its root. Pointers returned by make() and
    // loadPage() dangle once this is reset or replaced, so a test that calls either again must
    // drop the items it got before.
    std::unique_ptr<QQuickView> view_;
    // Handed to the kit by address in initTestCase() and not set back between tests. Tests
    // therefore rely on how far they advance it, not on the time it shows.
    FakeClock clock_;
};

// Runs once, before the first test. The font has to be registered before text is laid out, or the
// family check in the gallery test would see a fallback face. Both setters take the same clock, so
// one advance moves the kit's timers and its style animations together.
void TestKitGallery::initTestCase() {
    registerInterfaceFont();
    kit::setClock(&clock_);
    KelvoStyle::setClock(&clock_);
}

// Runs after each test function and each data row, also when a check has failed and returned
// early. The view goes first, while the settings it was built under are still in place. Then the
// layout direction changed by loadPage() and the clipboard writer set by copyButtonInAView() go
// back to their defaults, so an Arabic row can't leak into the next one.
void TestKitGallery::cleanup() {
    view_.reset();
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    CopyButtonState::setClipboardWriter({});
}

// Builds a view around an empty Item and then puts the probe inside it, instead of making the
// probe the root. SizeRootObjectToView stretches the root to the window, so a probe that was the
// root would lose its own width, such as the 559 in listRowBreakpoint. The window is shown but not
// waited for: a test that clicks must wait for exposure itself.
QQuickItem* TestKitGallery::make(const QByteArray& qml, QSize window) {
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    view_->resize(window);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(view_->engine());
    component.setData("import QtQuick\nItem {}\n", QUrl());
    view_->setContent(QUrl(), &component, component.create());
    QQmlComponent probe(view_->engine());
    // The URL gives the text a place to resolve names against and appears in its error messages;
    // nothing is read from it.
    probe.setData(qml, QUrl(QStringLiteral("qrc:/probe.qml")));
    QObject* made = probe.create();
    // A compile error or a missing import ends here. The warning carries the QML error, and the
    // caller's QVERIFY on the null result stops the test.
    if (!made) {
        qWarning() << probe.errorString();
        return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(made);
    // Two parents are needed. The QObject parent owns the item and deletes it with the view, while
    // the parent item places it in the scene so that it is drawn and gets events. The QML text
    // must have an Item as its root element, since the result of the cast is used directly.
    item->setParent(view_->rootObject());
    item->setParentItem(view_->rootObject());
    view_->show();
    return item;
}

void TestKitGallery::galleryInEveryThemeAndLanguage_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("highContrast");
    QTest::addColumn<QString>("shot");
    // Two languages times four themes give eight rows. The theme number is read as two bits: bit 0
    // is dark and bit 1 is high contrast, so 0 is light, 1 dark, 2 high contrast light and 3 high
    // contrast dark. Theme 3 in Arabic is named kit-gallery-ar-hc-dark.png, which serves both as
    // the row's name and as the picture's file name.
    for (bool arabic : {false, true})
        for (int theme = 0; theme < 4; ++theme) {
            const bool dark = theme & 1, hc = theme & 2;
            const QString name =
                QStringLiteral("kit-gallery-%1-%2%3.png")
                    .arg(arabic ? "ar" : "en", hc ? "hc-" : "", dark ? "dark" : "light");
            QTest::newRow(qPrintable(name)) << arabic << dark << hc << name;
        }
}

// Loads the page by itself and not through loadPage(), so the application's layout direction stays
// left to right here and the mirroring checked below comes from the page's own arabic property.
void TestKitGallery::galleryInEveryThemeAndLanguage() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, highContrast);
    QFETCH(QString, shot);
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    // Must come before setSource(), because initial properties are applied while the root object
    // is being created. Set afterwards, they would come too late for this page.
    view_->setInitialProperties(
        {{"arabic", arabic}, {"dark", dark}, {"highContrast", highContrast}});
    view_->setSource(QUrl(QStringLiteral("qrc:/Kelvo/KitGallery/KitGallery.qml")));
    QVERIFY2(view_->status() == QQuickView::Ready, qPrintable(view_->errors().value(0).toString()));
    view_->resize(1280, 1460);
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    QQuickItem* root = view_->rootObject();
    // The colours change over an animation driven by the fake clock. Without this step the
    // comparisons below could read a colour part of the way between two themes.
    clock_.advance(KelvoStyle::kAnimationMs + KelvoStyle::kFrameMs);  // the colours have faded in
    view_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    // Starts as false, so the check fails both when the page could not focus its sample and when
    // the method could not be called at all.
    bool focused = false;
    QMetaObject::invokeMethod(root, "focusSample", Q_RETURN_ARG(bool, focused));
    QVERIFY(focused);

    // The theme reached every element: the page background and the tone colours.
    const KelvoTheme theme = KelvoTheme::make(dark, highContrast);
    auto* success = findItem(root, QStringLiteral("successOverError"));
    QVERIFY(success);
    QCOMPARE(success->property("color").value<QColor>(), theme.colors->successBackground);
    auto* neutralPill = findItem(root, QStringLiteral("neutralPill"));
    // The neutral pill has a dot item like the others, but a fully transparent one, so it is the
    // alpha that is checked and not whether the item exists.
    QCOMPARE(
        findItem(neutralPill, QStringLiteral("pillDot"))->property("color").value<QColor>().alpha(),
        0);

    // Text in the Plex face, codes and names isolated.
    auto* code = findItem(root, QStringLiteral("isolatedCode"));
    QVERIFY(code);
    QCOMPARE(QFontInfo(code->property("font").value<QFont>()).family(),
             QStringLiteral("IBM Plex Sans Arabic"));
    // U+2066 opens a left-to-right isolate and U+2069 closes it. Inside an Arabic sentence this
    // keeps the three groups of digits in the order 123 456 789, where the bidirectional algorithm
    // could otherwise reorder them.
    QVERIFY(code->property("text").toString().endsWith(QStringLiteral("\u2066123 456 789\u2069")));
    const QString askTitle =
        findItem(root, QStringLiteral("isolatedName"))->property("text").toString();
    // U+2068 opens a first-strong isolate: the name takes its direction from its own first strong
    // letter and does not disturb the sentence around it.
    QVERIFY(askTitle.startsWith(QChar(0x2068)));

    // Mirrored in Arabic: the brand stands at the right.
    auto* brand = findItem(root, QStringLiteral("brandName"));
    QVERIFY(brand);
    // The window is 1280 wide, so 640 is its middle. In Arabic the brand must start in the right
    // half, otherwise in the left half.
    const double brandX = brand->mapToScene(QPointF(0, 0)).x();
    QVERIFY2(arabic ? brandX > 640 : brandX < 640, qPrintable(QString::number(brandX)));

    // The narrow row moved its status under itself.
    auto* narrow = findItem(root, QStringLiteral("narrowRow"));
    QVERIFY(narrow->property("narrow").toBool());
    QVERIFY(findItem(narrow, QStringLiteral("listRowStatusUnder"))->isVisible());
    QVERIFY(!findItem(narrow, QStringLiteral("listRowStatusInline"))->isVisible());
    // A wide row keeps its status and action beside the title, after its text block.
    auto* first = findItem(root, QStringLiteral("firstRow"));
    auto* title = findItem(first, QStringLiteral("listRowTitle"));
    auto* inlineAction = findItem(first, QStringLiteral("listRowActionInline"));
    QVERIFY(inlineAction->isVisible());
    // Compares the left edges of the title and the action in scene coordinates. After the title
    // means a larger x in left to right and a smaller x in Arabic. It is polled, because positions
    // set by layouts can arrive a frame after the items become visible.
    auto actionAfterTitle = [&]() {
        const double titleX = title->mapToScene(QPointF()).x(),
                     actionX = inlineAction->mapToScene(QPointF()).x();
        return arabic ? actionX < titleX : actionX > titleX;
    };
    QTRY_VERIFY_WITH_TIMEOUT(actionAfterTitle(), 2000);

    const QImage image = view_->grabWindow();
    QVERIFY(!image.isNull());
    // A pixel three in from the left edge and three up from the bottom, where the page shows its
    // bare background. It checks what was really painted, while the checks above read properties.
    QCOMPARE(image.pixelColor(3, image.height() - 3), theme.background);
    // The code drawn on screen reads back.
    auto* qr = findItem(root, QStringLiteral("galleryQr"));
    // The scene rectangle is used directly as a rectangle of image pixels, which matches at a
    // device pixel ratio of 1. Cropping to the code leaves the decoder nothing else to find.
    const QRect qrRect = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height())).toRect();
    QCOMPARE(decodeQrCodes(image.copy(qrRect)),
             QStringList{QStringLiteral("https://kelvo.example/s/123456789")});
    QVERIFY(image.save(screensDir() + QLatin1Char('/') + shot));
}

// Shows a gallery page by its bare file name: "KitControls" loads
// qrc:/Kelvo/KitGallery/KitControls.qml. It returns the page's root, already exposed and with its
// colours settled, or null if the page has errors or the window does not appear. The layout
// direction it sets is global and is put back by cleanup().
QQuickItem* TestKitGallery::loadPage(const char* page, bool arabic, bool dark, bool highContrast,
                                     QSize size) {
    // As the root view does: the application's direction follows the language (pop-ups read it).
    QGuiApplication::setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    view_->setInitialProperties(
        {{"arabic", arabic}, {"dark", dark}, {"highContrast", highContrast}});
    view_->setSource(QUrl(QStringLiteral("qrc:/Kelvo/KitGallery/%1.qml").arg(QLatin1String(page))));
    // The errors are printed here because the caller sees no more than a null root.
    if (view_->status() != QQuickView::Ready) {
        qWarning() << view_->errors();
        return nullptr;
    }
    view_->resize(size);
    view_->show();
    if (!QTest::qWaitForWindowExposed(view_.get()))
        return nullptr;
    clock_.advance(KelvoStyle::kAnimationMs + KelvoStyle::kFrameMs);  // the colours have faded in
    return view_->rootObject();
}

namespace {

// Every icon under the item (popups in the window's overlay included) that names an icon the
// kit does not have.
QStringList missingIcons(QQuickItem* root) {
    // Walks the tree of visual children depth first and collects the names of the icons that
    // report themselves missing. Visibility is not considered, so an icon in a hidden part counts
    // too, and a name used twice is listed twice. Popups are reached when the walk starts from the
    // window's content item, not from a page's root.
    QStringList missing;
    if (!root)
        return missing;
    if (root->objectName() == QLatin1String("kelvoIcon") && root->property("missing").toBool())
        missing << root->property("name").toString();
    for (QQuickItem* child : root->childItems())
        missing << missingIcons(child);
    return missing;
}

// Counts the icons that can be seen; an icon inside a hidden parent is not visible and is left
// out. It guards missingIcons() against an empty success: a page without icons has none missing.
int countIcons(QQuickItem* root) {
    if (!root)
        return 0;
    int n = root->objectName() == QLatin1String("kelvoIcon") && root->isVisible() ? 1 : 0;
    for (QQuickItem* child : root->childItems())
        n += countIcons(child);
    return n;
}

// A null item gives an invalid colour, so a comparison with a theme colour fails as a normal test
// failure and does not crash.
QColor colorOf(QQuickItem* item) {
    return item ? item->property("color").value<QColor>() : QColor();
}

}  // namespace

void TestKitGallery::controlsInEveryThemeAndLanguage_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("highContrast");
    QTest::addColumn<QString>("shot");
    // The same eight combinations as in the gallery's table, with pictures named kit-controls and
    // not kit-gallery so that the two sets don't overwrite each other.
    for (bool arabic : {false, true})
        for (int theme = 0; theme < 4; ++theme) {
            const bool dark = theme & 1, hc = theme & 2;
            const QString name =
                QStringLiteral("kit-controls-%1-%2%3.png")
                    .arg(arabic ? "ar" : "en", hc ? "hc-" : "", dark ? "dark" : "light");
            QTest::newRow(qPrintable(name)) << arabic << dark << hc << name;
        }
}

void TestKitGallery::controlsInEveryThemeAndLanguage() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, highContrast);
    QFETCH(QString, shot);
    QQuickItem* root = loadPage("KitControls", arabic, dark, highContrast, QSize(1280, 900));
    QVERIFY(root);
    const KelvoTheme theme = KelvoTheme::make(dark, highContrast);
    const KelvoScheme& scheme = theme.scheme;

    // The rail stays dark in every theme, at the start of the window.
    QQuickItem* rail = findItem(root, QStringLiteral("sampleRail"));
    QCOMPARE(colorOf(rail), theme.colors->railBackground);
    QVERIFY(arabic ? rail->mapToScene(QPointF()).x() > 640 : rail->mapToScene(QPointF()).x() < 10);
    QQuickItem* selectedItem = findItem(rail, QStringLiteral("railItem1"));
    // The background of a control is an item of its own, and the selection colour is on it, not on
    // the control.
    QCOMPARE(selectedItem->property("background")
                 .value<QQuickItem*>()
                 ->property("color")
                 .value<QColor>(),
             theme.colors->railSelectedBackground);

    // Chips: the selected one in the primary container colour, radius 8.
    auto chipBody = [&](const char* name) {
        return findItem(root, QString::fromLatin1(name))
            ->property("background")
            .value<QQuickItem*>();
    };
    QCOMPARE(colorOf(chipBody("selectedChip")), scheme.primaryContainer);
    QCOMPARE(chipBody("plainChip")->property("radius").toDouble(), 8.0);
    QCOMPARE(chipBody("plainChip")
                 ->property("border")
                 .value<QObject*>()
                 ->property("color")
                 .value<QColor>(),
             theme.border);
    QCOMPARE(findItem(root, QStringLiteral("plainChip"))->height(), 48.0);

    // Segments: 48 high, the chosen one marked.
    QQuickItem* segments = findItem(root, QStringLiteral("sampleSegments"));
    QCOMPARE(segments->height(), 48.0);
    QVERIFY(findItem(segments, QStringLiteral("segment1"))->property("checked").toBool());
    QVERIFY(!findItem(segments, QStringLiteral("segment0"))->property("checked").toBool());

    // Tabs: the selected label in primary, the others in the on-surface variant.
    QCOMPARE(colorOf(findItem(findItem(root, "firstTab"), QStringLiteral("tabLabel"))),
             scheme.primary);
    QCOMPARE(colorOf(findItem(findItem(root, "secondTab"), QStringLiteral("tabLabel"))),
             scheme.onSurfaceVariant);

    // Progress: 40 % filled in primary, the runner of the indeterminate one shown instead.
    QQuickItem* determinate = findItem(root, QStringLiteral("determinateProgress"));
    QQuickItem* fill = findItem(determinate, QStringLiteral("progressFill"));
    QCOMPARE(colorOf(fill), scheme.primary);
    // Allows less than one point of rounding. A bar 300 wide should be filled to 120, and passes
    // with a fill between 119 and 121.
    QVERIFY(qAbs(fill->width() - 0.4 * determinate->width()) < 1.0);
    QVERIFY(findItem(findItem(root, "indeterminateProgress"), QStringLiteral("progressRunner"))
                ->isVisible());

    // The divider: 1 point in the border colour, 24 of space.
    QQuickItem* divider = findItem(root, QStringLiteral("sampleDivider"));
    QCOMPARE(divider->height(), 24.0);
    QCOMPARE(colorOf(findItem(divider, QStringLiteral("dividerLine"))), theme.border);

    // Text fields: the error text under the field in the error colour, the label floating.
    QQuickItem* errorField = findItem(root, QStringLiteral("errorField"));
    QQuickItem* errorText = findItem(errorField, QStringLiteral("fieldError"));
    QVERIFY(errorText->isVisible());
    QCOMPARE(colorOf(errorText), scheme.error);
    QVERIFY(!findItem(errorField, QStringLiteral("fieldHelper"))->isVisible());
    QVERIFY(errorField->property("floating").toBool());
    QVERIFY(findItem(findItem(root, "emptyField"), QStringLiteral("fieldHelper"))->isVisible());

    // The navigation bar: 76 high, the selected destination on its indicator.
    QQuickItem* bar = findItem(root, QStringLiteral("sampleBar"));
    QCOMPARE(bar->height(), 76.0);
    QCOMPARE(colorOf(findItem(findItem(bar, "barItem2"), QStringLiteral("barIndicator"))),
             scheme.primaryContainer);

    // Arrows point along the reading direction.
    QList<QQuickItem*> icons;
    // A std::function, because the lambda calls itself by name, which a plain auto lambda can't do
    // while it is being defined.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->objectName() == QLatin1String("kelvoIcon"))
            icons << item;
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(root);
    bool sawBack = false;
    for (QQuickItem* icon : icons)
        if (icon->property("name").toString() == QLatin1String("back")) {
            sawBack = true;
            // An arrow is flipped when it is both directional and mirrored. The comparison works
            // both ways: in Arabic both must hold, and in English at least one must not.
            QCOMPARE(icon->property("mirrored").toBool() && icon->property("directional").toBool(),
                     arabic);
        }
    // Without this, a page that had lost its back arrow would pass, since the loop would have
    // compared nothing.
    QVERIFY(sawBack);

    // The tool tip waits 450 ms on the kit's clock.
    QQuickItem* menuButton = findItem(root, QStringLiteral("menuButton"));
    // A tool tip is a popup and not an item, so it is looked up among the button's QObject
    // children and not with findItem().
    auto* tip = menuButton->findChild<QObject*>(QStringLiteral("sampleToolTip"));
    QVERIFY(tip);
    view_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    // The Tab reason matters: a control sets visualFocus when focus comes from the keyboard, not
    // from a click. The clock must not move before that, or the time would be spent before the
    // button has its focus.
    menuButton->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(menuButton->property("visualFocus").toBool());
    // Both sides of the limit: at 449 ms the tip is still hidden, and the one further millisecond
    // makes 450 and shows it. A delay of 440 would fail the first check, one of 460 the second.
    clock_.advance(449);
    QVERIFY(!tip->property("visible").toBool());
    clock_.advance(1);
    QTRY_VERIFY(tip->property("visible").toBool());

    // The menu open over the page for the picture.
    bool opened = false;
    // The menu can turn up as an item in the scene or as a popup object, so the line after this
    // accepts either.
    QMetaObject::invokeMethod(root, "openMenu", Q_RETURN_ARG(bool, opened));
    QTRY_VERIFY(findItem(view_->contentItem(), QStringLiteral("sampleMenu")) ||
                view_->contentItem()->findChild<QObject*>(QStringLiteral("sampleMenu")));
    // Real time and not the fake clock: the open menu needs some frames to be laid out before its
    // edges are measured and the picture is taken.
    QTest::qWait(100);
    // Starts from the content item and not from root, because an open popup sits in the window's
    // overlay, beside the page and not inside it.
    QVERIFY(missingIcons(view_->contentItem()).isEmpty());

    // The menu hangs from the button's leading edge, so in right to left it grows leftwards.
    auto* menu = root->findChild<QObject*>(QStringLiteral("sampleMenu"));
    QVERIFY(menu);
    auto* card = menu->property("background").value<QQuickItem*>();
    QVERIFY(card);
    // Both rectangles are brought into scene coordinates, since the card and the button have
    // different parents. The edges are compared after rounding, and the card's top may overlap the
    // button's bottom by one point.
    const QRectF cardRect = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    const QRectF buttonRect =
        menuButton->mapRectToScene(QRectF(0, 0, menuButton->width(), menuButton->height()));
    if (arabic)
        QCOMPARE(qRound(cardRect.right()), qRound(buttonRect.right()));
    else
        QCOMPARE(qRound(cardRect.left()), qRound(buttonRect.left()));
    QVERIFY(cardRect.top() >= buttonRect.bottom() - 1);

    const QImage image = view_->grabWindow();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(screensDir() + QLatin1Char('/') + shot));
}

void TestKitGallery::noMissingIconsInEitherGallery_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("arabic");
    for (const char* page : {"KitGallery", "KitControls"})
        for (bool arabic : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(page, arabic ? "ar" : "en")))
                << QString::fromLatin1(page) << arabic;
}

void TestKitGallery::noMissingIconsInEitherGallery() {
    QFETCH(QString, page);
    QFETCH(bool, arabic);
    QQuickItem* root =
        loadPage(page.toLatin1().constData(), arabic, false, false, QSize(1280, 1460));
    QVERIFY(root);
    // Shows that the walk really reached the page's icons before the empty list of missing ones is
    // taken as a success.
    QVERIFY(countIcons(root) > 5);
    // Covers what lies under the page's root. The icons of an open menu are covered in
    // controlsInEveryThemeAndLanguage(), where the walk starts from the content item.
    const QStringList missing = missingIcons(root);
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(u',')));
}

// Checks each name twice: that the file it maps to exists, and that an SvgIcon given the name
// finds it. The unknown name at the end proves that missing() can also answer true, without which
// the loop would prove little.
void TestKitGallery::everyKitIconHasItsFile() {
    for (const QString& name : SvgIcon::names()) {
        const QString file = SvgIcon::fileFor(name);
        QVERIFY2(QFile::exists(file), qPrintable(name));
        SvgIcon icon;
        icon.setName(name);
        QVERIFY2(!icon.missing(), qPrintable(name));
    }
    SvgIcon unknown;
    unknown.setName(QStringLiteral("nothing-like-this"));
    QVERIFY(unknown.missing());
    // The licence of the icons travels with them.
    QVERIFY(QFile::exists(QStringLiteral(":/assets/icons/LICENSE")));
}

void TestKitGallery::pageBodyRefreshGesture() {
    QQuickItem* root = loadPage("KitControls", false, false, false, QSize(1280, 900));
    QVERIFY(root);
    QQuickItem* page = findItem(root, QStringLiteral("refreshablePage"));
    QVERIFY(page);
    // The middle of the page, 30 down from its top edge, in window coordinates. Every pull starts
    // here.
    const QPoint start = page->mapToScene(QPointF(page->width() / 2, 30)).toPoint();
    // A finger's pull: shorter than the distance asks for nothing, longer asks once.
    static QPointingDevice* finger = QTest::createTouchDevice();
    // Sends one whole gesture. Each touch sequence is a temporary that delivers its event when it
    // is destroyed at the end of the statement, so press, moves and release reach the window one
    // after the other.
    auto pull = [&](int distance) {
        QTest::touchEvent(view_.get(), finger).press(0, start, view_.get());
        // Steps of 8 with 10 ms between them look like a finger that drags, where a single jump
        // might not be taken for a drag. A pull of 40 makes five moves; a pull of 260 makes 32, up
        // to 256, and is released at 260.
        for (int y = 8; y <= distance; y += 8) {
            QTest::qWait(10);
            QTest::touchEvent(view_.get(), finger).move(0, start + QPoint(0, y), view_.get());
        }
        QTest::touchEvent(view_.get(), finger).release(0, start + QPoint(0, distance), view_.get());
        // Lets the page settle back before the next pull. It also gives an unwanted refresh time
        // to arrive, because the check for 0 after the short pull is made once and not polled.
        QTest::qWait(400);
    };
    pull(40);
    QCOMPARE(root->property("refreshes").toInt(), 0);
    pull(260);
    QTRY_COMPARE(root->property("refreshes").toInt(), 1);
}

void TestKitGallery::listRowBreakpoint_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("inlineAction");
    QTest::addColumn<bool>("statusInline");
    QTest::addColumn<bool>("actionInline");
    // The three rows pin the rule down: 560 still counts as wide, and one point less moves both
    // the status and the action under the text. With inlineAction set, the action stays on the
    // line at 559 while the status still moves.
    QTest::newRow("exactly the breakpoint is wide") << 560 << false << true << true;
    QTest::newRow("narrower") << 559 << false << false << false;
    QTest::newRow("narrower with an inline action") << 559 << true << false << true;
}

void TestKitGallery::listRowBreakpoint() {
    QFETCH(int, width);
    QFETCH(bool, inlineAction);
    QFETCH(bool, statusInline);
    QFETCH(bool, actionInline);
    QQuickItem* row =
        make(QByteArray("import QtQuick\nimport Kelvo.Kit\nListRow { title: \"Row\"; width: ") +
             QByteArray::number(width) + "; inlineAction: " + (inlineAction ? "true" : "false") +
             "\n status: Component { StatusPill { label: \"On\" } }"
             "\n action: Component { KelvoButton { text: \"Go\" } } }");
    QVERIFY(row);
    // All four named places must exist in every case, since the item found is used directly.
    // Visibility tells which of them is in use, and the checks below ask for exactly one of each
    // pair.
    auto loaded = [&](const char* name) {
        return findItem(row, QString::fromLatin1(name))->isVisible();
    };
    // A debugging aid, off unless the environment variable is set. It narrows the row to 400 and
    // widens it again, then prints where the parts ended up. The width is back at the tested value
    // before the checks run.
    if (qEnvironmentVariableIsSet("KELVO_DEBUG_ROWS")) {
        row->setWidth(400);
        QTest::qWait(50);
        row->setWidth(width);
        QTest::qWait(50);
        for (const char* n : {"listRowTitle", "listRowStatusInline", "listRowActionInline"}) {
            auto* i = findItem(row, QString::fromLatin1(n));
            qDebug() << n << i->mapToScene(QPointF()) << i->size() << i->isVisible();
        }
    }
    QCOMPARE(loaded("listRowStatusInline"), statusInline);
    QCOMPARE(loaded("listRowStatusUnder"), !statusInline);
    QCOMPARE(loaded("listRowActionInline"), actionInline);
    QCOMPARE(loaded("listRowActionUnder"), !actionInline);
}

void TestKitGallery::listRowNarrowedKeepsItsStatus_data() {
    QTest::addColumn<QByteArray>("action");
    // An empty text adds nothing to the QML, so this row has a status but no action. The other one
    // is narrowed with its action staying on the line, so that the status moves alone.
    QTest::newRow("no action") << QByteArray();
    QTest::newRow("an action kept on the line")
        << QByteArray("inlineAction: true; action: Component { KelvoButton { text: \"Go\" } }");
}

void TestKitGallery::listRowNarrowedKeepsItsStatus() {
    QFETCH(QByteArray, action);
    // Made wide, then narrowed (as a row whose card gets its width later): the status moves
    // under the text and shows there.
    QQuickItem* row = make(
        "import QtQuick\nimport Kelvo.Kit\nListRow { title: \"Row\"; width: 700\n"
        " status: Component { StatusPill { label: \"On\" } }\n " +
        action + " }");
    QVERIFY(row);
    QVERIFY(findItem(row, QStringLiteral("listRowStatusInline"))->isVisible());
    // Unlike listRowBreakpoint(), where the row is created at its final width, this crosses the
    // breakpoint on a living row. The checks need no polling, because property bindings are
    // evaluated again within setWidth().
    row->setWidth(400);
    QVERIFY(row->property("narrow").toBool());
    QVERIFY(findItem(row, QStringLiteral("listRowUnder"))->isVisible());
    QVERIFY(findItem(row, QStringLiteral("listRowStatusUnder"))->isVisible());
    QVERIFY(!findItem(row, QStringLiteral("listRowStatusInline"))->isVisible());
    // The row must also grow: if its implicit height did not exceed the height of the moved
    // status, the status would be marked visible but have no room under the title.
    QVERIFY(row->implicitHeight() > findItem(row, QStringLiteral("listRowStatusUnder"))->height());
}

// Each limit is tested at its exact value and one point below. At 680 the action is beside the
// title and at 679 it is not; at 500 the title is large and at 499 it is not. One heading is
// narrowed step by step, so the test also covers changes after creation.
void TestKitGallery::pageHeadingBreakpoints() {
    QQuickItem* heading =
        make("import QtQuick\nimport Kelvo.Kit\nPageHeading { title: \"T\"; width: 680 }");
    QVERIFY(heading);
    QVERIFY(heading->property("actionBeside").toBool());
    heading->setWidth(679);
    QVERIFY(!heading->property("actionBeside").toBool());
    heading->setWidth(500);
    QVERIFY(heading->property("largeTitle").toBool());
    heading->setWidth(499);
    QVERIFY(!heading->property("largeTitle").toBool());
}

void TestKitGallery::rowGroupDividers() {
    QQuickItem* group = make(
        "import QtQuick\nimport Kelvo.Kit\nColumn { width: 400\n"
        " RowGroup { objectName: \"one\"; ListRow { title: \"A\" } }\n"
        " RowGroup { objectName: \"three\"; ListRow { title: \"A\" } ListRow { title: \"B\" } "
        "ListRow { title: \"C\" } }\n"
        " RowGroup { objectName: \"none\" } }");
    QVERIFY(group);
    // Counts the dividers that show, not those that exist, so a group may keep a hidden divider
    // for a row. Dividers stand between rows: three rows show two, while a single row or an empty
    // group shows none.
    auto visibleDividers = [&](const char* name) {
        int n = 0;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
            if (i->objectName() == QLatin1String("rowDivider") && i->isVisible())
                ++n;
            for (QQuickItem* c : i->childItems())
                walk(c);
        };
        walk(findItem(group, QString::fromLatin1(name)));
        return n;
    };
    QCOMPARE(visibleDividers("one"), 0);
    QCOMPARE(visibleDividers("three"), 2);
    QCOMPARE(visibleDividers("none"), 0);
    QVERIFY(findItem(group, QStringLiteral("none"))->height() > 0);  // an empty card
}

// An empty name has no first letter to show, so the avatar falls back to a question mark and is
// not left blank.
void TestKitGallery::avatarOfAnEmptyName() {
    QQuickItem* avatar = make("import QtQuick\nimport Kelvo.Kit\nAvatar { name: \"\" }");
    QVERIFY(avatar);
    QCOMPARE(findItem(avatar, QStringLiteral("avatarInitial"))->property("text").toString(),
             QStringLiteral("?"));
}

void TestKitGallery::confirmActionAnswers_data() {
    QTest::addColumn<QString>("press");  // the item pressed, or "outside"
    QTest::addColumn<bool>("answer");
    QTest::newRow("confirm") << "confirmAccept" << true;
    QTest::newRow("cancel") << "confirmCancel" << false;
    QTest::newRow("tap outside") << "outside" << false;
}

void TestKitGallery::confirmActionAnswers() {
    // Either the object name of the button to press or the word "outside", which is not looked up
    // as an item but turned into a point near the window's corner.
    QFETCH(QString, press);
    QFETCH(bool, answer);
    QQuickItem* probe = make(
        "import QtQuick\nimport Kelvo.Kit\nItem { id: probe; width: 900; height: 700\n"
        " property var answer: undefined; property int answers: 0\n"
        " function ask() { Kit.confirmAction(probe, \"Delete this device?\", \"Delete\", "
        "\"Delete\", true,"
        " function (ok) { probe.answer = ok; probe.answers++ }) } }");
    QVERIFY(probe);
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    QMetaObject::invokeMethod(probe, "ask");
    QQuickItem* accept = nullptr;
    // The dialog is searched for from the content item, because it opens in the window's overlay
    // and not inside the probe.
    QTRY_VERIFY((accept = findItem(view_->contentItem(), QStringLiteral("confirmAccept"))) &&
                accept->isVisible());
    // Until it is laid out the button has no size, and the centre computed for the click could
    // miss it.
    QTRY_VERIFY(accept->width() > 0);
    // The cancel button has the keyboard focus.
    QTRY_VERIFY(findItem(view_->contentItem(), QStringLiteral("confirmCancel"))->hasActiveFocus());
    const QPoint at = press == QLatin1String("outside")
                          ? QPoint(4, 4)
                          : centreOf(findItem(view_->contentItem(), press));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, at);
    // The count has to be waited for before the answer is read. The answer starts as undefined,
    // which toBool() also turns into false, so without the count a dialog that never answered
    // would pass as cancelled.
    QTRY_COMPARE(probe->property("answers").toInt(), 1);
    QCOMPARE(probe->property("answer").toBool(), answer);
}

// Only the probe's LayoutMirroring is switched on; the application's direction stays left to
// right. The dialog must take its language and its direction from the item it was asked for.
void TestKitGallery::confirmDialogInArabic() {
    QQuickItem* probe = make(
        "import QtQuick\nimport Kelvo.Kit\nItem { id: probe; width: 900; height: 700\n"
        " LayoutMirroring.enabled: true\n"
        " function ask() { Kit.confirmAction(probe, \"\u0647\u0644 \u062a\u0631\u064a\u062f "
        "\u062d\u0630\u0641 "
        "\u0647\u0630\u0627 \u0627\u0644\u062c\u0647\u0627\u0632\u061f\", \"\u062d\u0630\u0641\", "
        "\"\u062d\u0630\u0641 \u0627\u0644\u062c\u0647\u0627\u0632\", true, function (ok) {}) } }");
    QVERIFY(probe);
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    QMetaObject::invokeMethod(probe, "ask");
    QQuickItem* cancel = nullptr;
    QTRY_VERIFY((cancel = findItem(view_->contentItem(), QStringLiteral("confirmCancel"))) &&
                cancel->width() > 0);
    QQuickItem* accept = findItem(view_->contentItem(), QStringLiteral("confirmAccept"));
    // The call passes a question, a title and a confirm label but no text for cancelling, so this
    // word comes from the kit's own Arabic texts.
    QCOMPARE(cancel->property("text").toString(), QStringLiteral("إلغاء"));
    // Mirrored: the confirm button stands at the end, which is the left.
    QTRY_VERIFY(accept->mapToScene(QPointF()).x() < cancel->mapToScene(QPointF()).x());
    const QImage image = view_->grabWindow();
    QVERIFY(image.save(screensDir() + QStringLiteral("/kit-confirm-ar.png")));
}

void TestKitGallery::noticesNeedAScaffold() {
    QQuickItem* probe = make(
        "import QtQuick\nimport Kelvo.Kit\nItem { width: 600; height: 400\n"
        " property bool bare: false\n"
        " PageScaffold { anchors.fill: parent; Item { objectName: \"inside\" } }\n"
        " Item { objectName: \"outside\" } }");
    QVERIFY(probe);
    QQmlComponent kitCall(view_->engine());
    bool shownOutside = true, shownInside = false;
    QVariant result;
    QMetaObject::invokeMethod(probe, [&]() {});
    // Calls the kit from QML as a view would, through a small object created in the same engine.
    // The item travels as a QVariant because an untyped QML function takes and returns var values.
    // A call that fails leaves the result empty, which reads as false, so the true result for
    // "inside" also proves that the call itself works.
    auto callShow = [&](const char* where) {
        QQmlComponent c(view_->engine());
        c.setData(
            "import QtQuick\nimport Kelvo.Kit\nQtObject { function show(i) { return "
            "Kit.showNotice(i, \"Export saved.\") } }",
            QUrl(QStringLiteral("qrc:/call.qml")));
        std::unique_ptr<QObject> caller(c.create());
        QVariant r;
        QMetaObject::invokeMethod(
            caller.get(), "show", Q_RETURN_ARG(QVariant, r),
            Q_ARG(QVariant, QVariant::fromValue(findItem(probe, QString::fromLatin1(where)))));
        return r.toBool();
    };
    // Asked first for the item without a scaffold around it, so that the notice seen further down
    // can only come from the second call.
    shownOutside = callShow("outside");
    shownInside = callShow("inside");
    QVERIFY(!shownOutside);
    QVERIFY(shownInside);
    QQuickItem* notice = findItem(probe, QStringLiteral("kelvoNotice"));
    QVERIFY(notice->isVisible());
    // The notice is timed by the kit's clock, so after an advance of 4000 ms it must be gone at
    // once, with no real waiting.
    clock_.advance(4000);
    QVERIFY(!notice->isVisible());
}

void TestKitGallery::exportFromAViewShowsItsNotice() {
    QQuickItem* scaffold = make(
        "import QtQuick\nimport Kelvo.Kit\nPageScaffold { width: 600; height: 400\n"
        " Item { objectName: \"exportButton\" } }");
    QVERIFY(scaffold);
    // The last value selects Arabic, which is why the notice is expected in Arabic although the
    // view itself is not mirrored.
    Workspace workspace(
        Workspace::Dependencies{&clock_, nullptr, std::make_shared<MemoryPreferences>(), true});
    SavingSaver saver;
    // The task is kept in a variable while it is polled, so that its state can be asked for. The
    // workspace and the saver are locals and have to outlive it.
    auto task = exportText(findItem(scaffold, QStringLiteral("exportButton")), workspace, saver,
                           QStringLiteral("notes.txt"), QStringLiteral("ملاحظة"));
    QTRY_VERIFY(task.isReady());
    // An Arabic text makes this a check of the encoding too: the saver has to receive UTF-8.
    QCOMPARE(saver.bytes, QStringLiteral("ملاحظة").toUtf8());
    QCOMPARE(scaffold->property("notices").value<QObject*>()->property("text").toString(),
             QStringLiteral("حُفظ الملف المُصدَّر."));
    QVERIFY(findItem(scaffold, QStringLiteral("kelvoNotice"))->isVisible());
    // The view is closed by hand because cleanup() runs after this function has returned. By then
    // the workspace and the saver are destroyed, and the view would have outlived them.
    view_.reset();
}

void TestKitGallery::exportThroughTheSaveDialog_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<int>("choice");  // 0 a writable place, 1 a folder that is not there, 2 cancel
    QTest::addColumn<QString>("notice");
    // An empty notice in the table means that none may appear. A cancelled dialog is not an error,
    // so it must neither report success nor failure.
    QTest::newRow("saved") << false << 0 << "Export saved.";
    QTest::newRow("saved, Arabic") << true << 0 << QStringLiteral("حُفظ الملف المُصدَّر.");
    QTest::newRow("failed") << false << 1
                            << "The file could not be saved. Choose another place, or check that "
                               "there is enough free space.";
    QTest::newRow("failed, Arabic")
        << true << 1
        << QStringLiteral("تعذّر حفظ الملف. اختر مكانًا آخر، أو تأكّد من وجود مساحة فارغة كافية.");
    QTest::newRow("cancelled") << false << 2 << QString();
}

void TestKitGallery::exportThroughTheSaveDialog() {
    QFETCH(bool, arabic);
    QFETCH(int, choice);
    QFETCH(QString, notice);
    QQuickItem* scaffold = make(
        "import QtQuick\nimport Kelvo.Kit\nPageScaffold { width: 600; height: 400\n"
        " Item { objectName: \"exportButton\" } }");
    QVERIFY(scaffold);
    Workspace workspace(
        Workspace::Dependencies{&clock_, nullptr, std::make_shared<MemoryPreferences>(), arabic});
    QTemporaryDir dir;
    // For choice 1 the folders in the path are not created, so opening the file for writing fails
    // without touching any permissions. The temporary directory removes whatever was written when
    // it goes out of scope.
    const QString path =
        choice == 1 ? dir.filePath("missing/folder/audit.csv") : dir.filePath("audit.csv");
    // Filled in by the chooser below. It shows both that the dialog was asked and that it was
    // offered the file name given to the export.
    QString suggested;
    // The save dialog's answer: the path the person chose, or none.
    kit::setSaveFileChooser([&](QString name) -> QCoro::Task<std::optional<QString>> {
        suggested = name;
        if (choice == 2)
            co_return std::nullopt;
        co_return path;
    });
    KitRules rules;
    // The views' way in: the kit's export with the system's saver.
    QVERIFY(QMetaObject::invokeMethod(
        &rules, "exportText", Q_ARG(QQuickItem*, findItem(scaffold, "exportButton")),
        Q_ARG(kelvo::app::Workspace*, &workspace), Q_ARG(QString, "audit.csv"),
        Q_ARG(QString, QStringLiteral("a,b\nسارة,1\n"))));
    QTRY_COMPARE(suggested, QStringLiteral("audit.csv"));
    QObject* notices = scaffold->property("notices").value<QObject*>();
    // There is no event to wait for when nothing should happen, so some real time passes and then
    // the notice must still be hidden.
    if (notice.isEmpty()) {
        QTest::qWait(50);
        QVERIFY(!findItem(scaffold, QStringLiteral("kelvoNotice"))->isVisible());
    } else {
        QTRY_COMPARE(notices->property("text").toString(), notice);
    }
    QFile file(path);
    // A failed or cancelled export must leave no file behind, not even an empty one.
    QCOMPARE(file.exists(), choice == 0);
    if (choice == 0) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is opened without the Text flag, so line ends are compared as they were
        // written: the bytes must be the UTF-8 text with plain newlines.
        QCOMPARE(file.readAll(), QStringLiteral("a,b\nسارة,1\n").toUtf8());
    }
    // The chooser refers to locals of this function, so it must not stay installed after they are
    // gone. The view is then closed while the workspace still exists.
    kit::setSaveFileChooser({});
    view_.reset();
}

void TestKitGallery::copyableTextMenu_data() {
    QTest::addColumn<bool>("code");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("copyLabel");
    QTest::newRow("a name") << false << false << "Copy";
    QTest::newRow("a name, Arabic") << false << true << QStringLiteral("نسخ");
    QTest::newRow("a code") << true << false << "Copy code";
    QTest::newRow("a code, Arabic") << true << true << QStringLiteral("نسخ الرمز");
}

// The label in the menu depends on two things at once: the code flag selects the wording and
// mirroring selects the language. The language comes from LayoutMirroring on the parent, which the
// text inherits.
void TestKitGallery::copyableTextMenu() {
    QFETCH(bool, code);
    QFETCH(bool, arabic);
    QFETCH(QString, copyLabel);
    QQuickItem* probe =
        make(QByteArray("import QtQuick\nimport Kelvo.Kit\nItem { anchors.fill: parent\n"
                        " LayoutMirroring.enabled: ") +
             (arabic ? "true" : "false") +
             "; LayoutMirroring.childrenInherit: true\n"
             " CopyableText { objectName: \"copyable\"; width: 300; text: \"Sara Haddad\"; code: " +
             (code ? "true" : "false") + " } }");
    QVERIFY(probe);
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    QQuickItem* text = findItem(probe, QStringLiteral("copyable"));
    QVERIFY(text);
    // A right click opens the menu, and its entries are then searched for from the content item
    // because they are in the overlay.
    QTest::mouseClick(view_.get(), Qt::RightButton, {}, centreOf(text));
    QQuickItem* copy = nullptr;
    QTRY_VERIFY((copy = findItem(view_->contentItem(), QStringLiteral("copyableCopy"))));
    QCOMPARE(copy->property("text").toString(), copyLabel);
    QVERIFY(!copy->isEnabled());  // nothing selected yet
    QQuickItem* all = findItem(view_->contentItem(), QStringLiteral("copyableSelectAll"));
    QCOMPARE(all->property("text").toString(), l10nFor(arabic).selectAll());
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(all));
    // Selecting all takes the whole name and nothing around it. The comparison would show stray
    // characters, such as direction marks, if they had become part of what a person copies.
    QTRY_COMPARE(text->property("selectedText").toString(), QStringLiteral("Sara Haddad"));
}

namespace {
// The focus ring of a kit button, under its background.
QQuickItem* focusRingOf(QQuickItem* button) {
    // The ring has no object name to search for. It is recognised as the first child of the
    // background that has a "shown" property; isValid() asks whether the property exists, so a
    // ring that is currently hidden is found as well. A null button or one without a background
    // gives null.
    auto* background = button ? button->property("background").value<QQuickItem*>() : nullptr;
    if (!background)
        return nullptr;
    for (QQuickItem* child : background->childItems())
        if (child->property("shown").isValid())
            return child;
    return nullptr;
}
}  // namespace

void TestKitGallery::focusedButtonShowsItsRing_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("ring");
    // The reason is stored as a plain int for the table's column and turned back into a
    // Qt::FocusReason when the focus is given.
    QTest::newRow("a card's default button") << int(Qt::OtherFocusReason) << true;
    QTest::newRow("Tab") << int(Qt::TabFocusReason) << true;
    QTest::newRow("a click") << int(Qt::MouseFocusReason) << false;
}

// A button that a card focuses when it comes up answers the activation key, so it shows the
// ring as a tabbed one does; a clicked one does not.
void TestKitGallery::focusedButtonShowsItsRing() {
    QFETCH(int, reason);
    QFETCH(bool, ring);
    QQuickItem* root = make(R"qml(import QtQuick
import Kelvo.Kit
Row {
    KelvoButton { objectName: "first"; kind: KelvoButton.Kind.Outlined; text: "Decline (60)" }
    KelvoButton { objectName: "second"; text: "Allow" }
})qml");
    QVERIFY(root);
    // An item gets active focus only in an active window, so without this the wait for
    // hasActiveFocus() would time out.
    view_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    QQuickItem* first = findItem(root, QStringLiteral("first"));
    QQuickItem* second = findItem(root, QStringLiteral("second"));
    QVERIFY(focusRingOf(first) && focusRingOf(second));
    // Hidden before any focus is given, so a ring seen afterwards is known to come from the focus
    // and not to be there all the time.
    QVERIFY(!focusRingOf(first)->isVisible());
    first->forceActiveFocus(Qt::FocusReason(reason));
    QTRY_VERIFY(first->hasActiveFocus());
    QCOMPARE(focusRingOf(first)->isVisible(), ring);
    QVERIFY(!focusRingOf(second)->isVisible());
    // A click moves the focus and the ring goes with it, without showing on the clicked one.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(second));
    QTRY_VERIFY(second->hasActiveFocus());
    QVERIFY(!focusRingOf(first)->isVisible());
    QVERIFY(!focusRingOf(second)->isVisible());
}

void TestKitGallery::copyButtonInAView() {
    // Replaces the clipboard with a writer that reports success, so the result doesn't depend on
    // the clipboard of the machine that runs the test. cleanup() takes it out again.
    CopyButtonState::setClipboardWriter([](const QString&) { return true; });
    QQuickItem* button = make(
        "import QtQuick\nimport Kelvo.Kit\nCopyButton { label: \"Copy code\"; copyText: \"123\" }");
    QVERIFY(button);
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(button));
    QTRY_COMPARE(button->property("text").toString(), QStringLiteral("Copied"));
    // The button goes back to its own label on the kit's clock, so the check follows directly
    // after the advance.
    clock_.advance(3000);
    QCOMPARE(button->property("text").toString(), QStringLiteral("Copy code"));
}

void TestKitGallery::toolPanelLayout() {
    // The window starts at 600 by 479, where the panel takes up the whole screen. The alias hands
    // the panel out as a property, because a popup is not among the probe's visual children.
    QQuickItem* probe = make(
        "import QtQuick\nimport Kelvo.Kit\nItem { anchors.fill: parent\n"
        " property alias panel: panel\n"
        " ToolPanel { id: panel; title: \"Settings\" } }",
        QSize(600, 479));
    QVERIFY(probe);
    auto* panel = probe->property("panel").value<QObject*>();
    QVERIFY(panel);
    QTRY_VERIFY(panel->property("fillsScreen").toBool());
    QMetaObject::invokeMethod(panel, "open");
    QTRY_VERIFY(panel->property("opened").toBool());
    QCOMPARE(panel->property("width").toDouble(), 600.0);
    auto* footer = panel->property("footer").value<QQuickItem*>();
    // The panel is given a title and no actions. The footer item exists even so, but must not
    // show.
    QVERIFY(footer && !footer->isVisible());
    // The panel stays open while the window grows, so this tests a change of layout on an open
    // panel: from filling the 600 points to a width of 680 inside 900.
    view_->resize(900, 700);
    QTRY_VERIFY(!panel->property("fillsScreen").toBool());
    QTRY_COMPARE(panel->property("width").toDouble(), 680.0);
    QTest::mouseClick(view_.get(), Qt::LeftButton, {},
                      centreOf(findItem(view_->contentItem(), QStringLiteral("toolPanelClose"))));
    QTRY_VERIFY(!panel->property("opened").toBool());
}

void TestKitGallery::fieldLabelRaisedOverTextFilledBeforeItShows_data() {
    QTest::addColumn<bool>("shownAtStart");
    QTest::addColumn<bool>("textAtStart");
    QTest::addColumn<bool>("asHint");
    // The rows differ in when the text arrives compared with when the field shows, since the label
    // has to be placed correctly whichever comes first. A hint must raise the label just as typed
    // text does.
    QTest::newRow("shown with its text") << true << true << false;
    QTest::newRow("hidden with its text, shown later") << false << true << false;
    QTest::newRow("text filled in while hidden") << false << false << false;
    // The join form's name: the account's name shown as the hint of the empty field.
    QTest::newRow("a name as the hint") << true << true << true;
    QTest::newRow("a name as the hint, shown later") << false << true << true;
}

void TestKitGallery::fieldLabelRaisedOverTextFilledBeforeItShows() {
    QFETCH(bool, shownAtStart);
    QFETCH(bool, textAtStart);
    QFETCH(bool, asHint);
    const QByteArray shown = shownAtStart ? "true" : "false";
    // Either a real text or a placeholder. It goes into the QML when textAtStart is set, so asHint
    // has an effect only in rows that set both.
    const QByteArray filled = asHint ? "field.placeholderText: \"Demo\"" : "text: \"Demo\"";
    QQuickItem* probe = make(
        "import QtQuick\nimport Kelvo.Kit\nItem { anchors.fill: parent\n"
        " property alias field: field\n"
        " LabeledTextField { id: field; width: 320; label: \"Your name\"; "
        "visible: " +
        shown + (textAtStart ? "; " + filled : QByteArray()) + " } }");
    QVERIFY(probe);
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    auto* field = probe->property("field").value<QQuickItem*>();
    QVERIFY(field);
    // Set from outside after creation, while the field is still hidden, as when a form is filled
    // in before it is opened.
    if (!textAtStart)
        field->setProperty("text", QStringLiteral("Demo"));
    if (!shownAtStart) {
        // A few frames go by before it shows.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        field->setVisible(true);
    }
    QQuickItem* label = findItem(field, QStringLiteral("fieldLabel"));
    QVERIFY(label);
    // The label's position is relative to its parent, the input, so y = 0 is the input's top edge.
    // A raised label has its centre on that edge: one 16 high sits at y = -8 and ends at 8, which
    // must not be below the top padding where the text begins.
    QQuickItem* input = label->parentItem();
    QVERIFY(input);
    // Raised onto the field's top edge, clear of the text under it.
    QTRY_VERIFY2(label->y() + label->height() <= input->property("topPadding").toDouble() &&
                     std::abs(label->y() + label->height() / 2) < 0.5,
                 qPrintable(QStringLiteral("the label at %1, %2 high, over a field %3 high")
                                .arg(label->y())
                                .arg(label->height())
                                .arg(input->height())));
    QVERIFY(field->property("floating").toBool());
}

// Provides main(), creates the application object and runs the slots. The class is defined in a
// .cpp file, so the code that moc generates for it has to be included here, after the class.
QTEST_MAIN(TestKitGallery)
#include "tst_kit_gallery.moc"
