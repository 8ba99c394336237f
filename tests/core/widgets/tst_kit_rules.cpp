/*
 * Checks the small rules behind the widgets: breakpoints, text direction, initials, the copy
 * button, notices, QR images and text export. Nothing here waits on real time: `init()` puts a
 * fake clock behind the kit, and the timed tests step it by hand to the last millisecond before a
 * change and then over it. The outside world is replaced in the same way, with a clipboard writer
 * the test installs and a save dialog that stays open until the test settles its promise.
 * `cleanup()` undoes the clock and the writer, so each test starts from the real defaults plus a
 * fake clock.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>
#include <cmath>

#include <qcoro/qcorotask.h>

#include "app/core/widgets/copy_button_state.h"
#include "app/core/widgets/kit_rules.h"
#include "app/core/widgets/notice_host.h"
#include "app/core/widgets/support_qr_code.h"
#include "app/core/widgets/text_export.h"
#include "qr_decode.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/future.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// A save dialog the test answers.
class ScriptedSaver final : public LocalFileSaver {
public:
    QByteArray bytes;
    QString suggestedName;
    int calls = 0;
    // Empty until `saveLocalFile()` has run, so a test must start the export before it resolves or
    // rejects this.
    std::optional<Promise<Outcome>> pending;

    // Records its arguments before it suspends, so a test can check them while the dialog is still
    // "open". The coroutine then waits until the test settles `pending`.
    QCoro::Task<Outcome> saveLocalFile(QByteArray b, QString name) override {
        ++calls;
        bytes = b;
        suggestedName = name;
        pending.emplace();
        // The future is held in the coroutine's own frame, because another call would replace the
        // promise in `pending`.
        auto future = pending->future();
        co_return co_await future;
    }
};

}  // namespace

// Qt Test runs the private slots as tests and pairs them by name: `x_data()` supplies the rows
// that `x()` fetches, so renaming one without the other breaks the pair.
class TestKitRules : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void breakpoints_data();
    void breakpoints();
    void typedTextDirection_data();
    void typedTextDirection();
    void avatarInitials_data();
    void avatarInitials();
    void copyButtonShowsTheOutcomeForThreeSeconds();
    void copyButtonRestartsOnASecondPress();
    void copyButtonReportsAFailedWrite();
    void copyButtonRemovedBeforeTheReset();
    void copyButtonWritesTheSystemClipboard();
    void noticesDismissThemselves();
    void qrCodeDecodesBackToItsText_data();
    void qrCodeDecodesBackToItsText();
    void qrCodeIsLevelLOnAWhitePlate_data();
    void qrCodeIsLevelLOnAWhitePlate();
    void exportOutcomes_data();
    void exportOutcomes();
    void exportAfterTheViewLeft();

private:
    // One clock serves all the tests and is not rewound between them, so tests advance it by
    // relative steps. The `pendingTimers()` checks also count on earlier tests leaving no timer
    // behind.
    FakeClock clock_;
};

void TestKitRules::init() {
    kit::setClock(&clock_);
}

// Runs after a failed test too. Some writers capture a test's locals by reference, so one left
// installed would point at a dead stack frame, and the system clipboard test would not reach the
// real clipboard.
void TestKitRules::cleanup() {
    kit::setClock(nullptr);
    CopyButtonState::setClipboardWriter({});
}

void TestKitRules::breakpoints_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<bool>("compact");
    QTest::addColumn<bool>("fills");
    QTest::newRow("600 wide is not compact") << 600.0 << 800.0 << false << false;
    // 599.9 guards against rounding: taken as 600 it would no longer be compact. Being compact is
    // enough to fill the screen, even at a height of 800.
    QTest::newRow("599.9 wide is compact") << 599.9 << 800.0 << true << true;
    // Height alone can also decide: a width of 600 is not compact, yet a height below 480 fills
    // the screen.
    QTest::newRow("600 x 479 fills the screen") << 600.0 << 479.0 << false << true;
    QTest::newRow("600 x 480 does not") << 600.0 << 480.0 << false << false;
    QTest::newRow("large") << 1280.0 << 800.0 << false << false;
}

void TestKitRules::breakpoints() {
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(bool, compact);
    QFETCH(bool, fills);
    QCOMPARE(kit::isCompact(width), compact);
    QCOMPARE(kit::fillsScreen(width, height), fills);
}

void TestKitRules::typedTextDirection_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("English") << "Sara Ahmed" << false;
    QTest::newRow("Arabic") << QStringLiteral("سارة أحمد") << true;
    // The share of right-to-left words must exceed 40 %: 2 of 5 is exactly 40 % and stays
    // left-to-right.
    QTest::newRow("two of five words, exactly 40 %")
        << QStringLiteral("one two three سارة أحمد") << false;
    QTest::newRow("one of two words, 50 %") << QStringLiteral("Sara أحمد") << true;
    // With the numbers left out, 1 of 1 words is Arabic. Counting them would give 1 of 3, about 33
    // %, and flip the answer.
    QTest::newRow("numbers do not count") << QStringLiteral("42 17 سارة") << true;
    // The leading digit must not drop the whole word: it counts as Arabic, giving 1 of 2. Without
    // it only "Bob" would remain.
    QTest::newRow("word starting with a digit, then Arabic") << QStringLiteral("3سارة Bob") << true;
    QTest::newRow("no strong letters") << "123 456 !?" << false;
    QTest::newRow("empty") << "" << false;
    // Split at the tab and the newline this is 2 of 3 words, about 67 %. Split at spaces only, it
    // would be a single word starting with a Latin letter.
    QTest::newRow("tabs and newlines split too") << QStringLiteral("Bob\tسارة\nأحمد") << true;
}

void TestKitRules::typedTextDirection() {
    QFETCH(QString, text);
    QFETCH(bool, rightToLeft);
    QCOMPARE(kit::typedTextIsRightToLeft(text), rightToLeft);
}

void TestKitRules::avatarInitials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initial");
    QTest::newRow("latin") << "sara"
                           << "S";
    QTest::newRow("empty") << ""
                           << "?";
    QTest::newRow("Arabic") << QStringLiteral("سارة") << QStringLiteral("س");
    // The emoji takes two UTF-16 units, so taking the first `QChar` would return half a character.
    QTest::newRow("emoji made of a pair")
        << QStringLiteral("\U0001F600 Sam") << QStringLiteral("\U0001F600");
    // Three emoji joined by U+200D form one visible character of eight UTF-16 units; the initial
    // has to keep them all.
    QTest::newRow("family emoji") << QStringLiteral(
                                         "\U0001F468\u200D\U0001F469\u200D\U0001F467 home")
                                  << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // The accent stays with its letter through upper-casing. The comparison is by code unit, so a
    // precomposed "É" would not match.
    QTest::newRow("letter with combining mark")
        << QStringLiteral("e\u0301mile") << QStringLiteral("E\u0301");
}

void TestKitRules::avatarInitials() {
    QFETCH(QString, name);
    QFETCH(QString, initial);
    QCOMPARE(kit::avatarInitial(name), initial);
}

void TestKitRules::copyButtonShowsTheOutcomeForThreeSeconds() {
    QStringList written;
    CopyButtonState::setClipboardWriter([&](const QString& t) {
        written << t;
        return true;
    });
    CopyButtonState state;
    QSignalSpy changed(&state, &CopyButtonState::resultChanged);
    state.press(QStringLiteral("123 456 789"));
    QCOMPARE(written, QStringList{QStringLiteral("123 456 789")});
    QCOMPARE(state.result(), CopyButtonState::Copied);
    clock_.advance(2999);
    QCOMPARE(state.result(), CopyButtonState::Copied);
    clock_.advance(1);
    QCOMPARE(state.result(), CopyButtonState::None);
    // One change to Copied and one back to None; the clock steps in between must not signal.
    QCOMPARE(changed.count(), 2);
}

// The second press comes at 2000 ms and moves the reset from 3000 to 5000. The check at 4999 would
// find None if the first press's timer were still running.
void TestKitRules::copyButtonRestartsOnASecondPress() {
    CopyButtonState::setClipboardWriter([](const QString&) { return true; });
    CopyButtonState state;
    state.press(QStringLiteral("a"));
    clock_.advance(2000);
    state.press(QStringLiteral("a"));
    clock_.advance(2999);
    QCOMPARE(state.result(), CopyButtonState::Copied);
    clock_.advance(1);
    QCOMPARE(state.result(), CopyButtonState::None);
    QCOMPARE(clock_.pendingTimers(), 0);
}

// A writer that throws and one that returns false must look the same to the user. The wait back to
// None in between proves that the second Failed comes from the second press.
void TestKitRules::copyButtonReportsAFailedWrite() {
    CopyButtonState::setClipboardWriter(
        [](const QString&) -> bool { throw std::runtime_error("no clipboard"); });
    CopyButtonState state;
    state.press(QStringLiteral("a"));
    QCOMPARE(state.result(), CopyButtonState::Failed);
    clock_.advance(3000);
    QCOMPARE(state.result(), CopyButtonState::None);
    CopyButtonState::setClipboardWriter([](const QString&) { return false; });
    state.press(QStringLiteral("a"));
    QCOMPARE(state.result(), CopyButtonState::Failed);
}

void TestKitRules::copyButtonRemovedBeforeTheReset() {
    CopyButtonState::setClipboardWriter([](const QString&) { return true; });
    auto state = std::make_unique<CopyButtonState>();
    state->press(QStringLiteral("a"));
    QCOMPARE(clock_.pendingTimers(), 1);
    state.reset();
    QCOMPARE(clock_.pendingTimers(), 0);
    clock_.advance(5000);  // nothing fires into the removed button
}

// Installs no writer, so the press goes through the default one to the application's clipboard.
void TestKitRules::copyButtonWritesTheSystemClipboard() {
    CopyButtonState state;
    state.press(QStringLiteral("kelvo-code 123"));
    QCOMPARE(state.result(), CopyButtonState::Copied);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kelvo-code 123"));
}

// The second notice arrives 1 ms before the first would go, and gets a full `kShowMs` of its own.
// If the first one's timer survived, it would hide the second after 1 ms.
void TestKitRules::noticesDismissThemselves() {
    NoticeHost host;
    host.show(QStringLiteral("Export saved."));
    QVERIFY(host.shown());
    clock_.advance(NoticeHost::kShowMs - 1);
    host.show(QStringLiteral("Second"));
    clock_.advance(NoticeHost::kShowMs - 1);
    QVERIFY(host.shown());
    QCOMPARE(host.text(), QStringLiteral("Second"));
    clock_.advance(1);
    QVERIFY(!host.shown());
}

void TestKitRules::qrCodeDecodesBackToItsText_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<int>("size");
    QTest::newRow("support link, 188") << "https://kelvo.example/s/123456789" << 188;
    QTest::newRow("authenticator set-up, 160")
        << "otpauth://totp/Kelvo:sara@example.com?secret=JBFHX9CSUMMI2IFV&issuer=Kelvo" << 160;
    QTest::newRow("short") << "42" << 120;
}

void TestKitRules::qrCodeDecodesBackToItsText() {
    QFETCH(QString, data);
    QFETCH(int, size);
    const QImage image = renderSupportQr(data, size);
    QCOMPARE(image.size(), QSize(size, size));
    // Comparing with a one-item list also demands that exactly one code is found.
    QCOMPARE(decodeQrCodes(image), QStringList{data});
}

void TestKitRules::qrCodeIsLevelLOnAWhitePlate_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("188, the viewer's card") << 188;
    QTest::newRow("120") << 120;
    QTest::newRow("330") << 330;
}

void TestKitRules::qrCodeIsLevelLOnAWhitePlate() {
    QFETCH(int, size);
    // Level L holds 25 bytes in version 2 (25 modules); level M would need version 3.
    const QrMatrix m = encodeQr(QStringLiteral("https://kelvo.example/s/1"));
    QCOMPARE(m.width, 25);
    const QImage image = renderSupportQr(QStringLiteral("https://kelvo.example/s/1"), size);
    // A quiet zone of four modules on every side is white, whatever the plate's size; the
    // top-left finder pattern starts right after it in the dark colour.
    const double module = double(size) / (m.width + 8);
    // One pixel is kept clear of the edge, which can fall inside a pixel. For size 188 a module is
    // 188 / 33 ≈ 5.7 pixels and the zone ends at 22.8, so rows 0 to 21 are checked.
    const int quiet = int(std::floor(4 * module)) - 1;
    for (int i = 0; i < size; ++i)
        for (int band = 0; band <= quiet; ++band) {
            QCOMPARE(image.pixel(i, band), qRgb(255, 255, 255));
            QCOMPARE(image.pixel(i, size - 1 - band), qRgb(255, 255, 255));
            QCOMPARE(image.pixel(band, i), qRgb(255, 255, 255));
            QCOMPARE(image.pixel(size - 1 - band, i), qRgb(255, 255, 255));
        }
    // One pixel past the edge on the other side, still within the finder's outermost module: for
    // 188 this is pixel 24, and that module runs from 22.8 to 28.5.
    const int finder = int(std::ceil(4 * module)) + 1;
    QCOMPARE(image.pixel(finder, finder), qRgb(0x0A, 0x1A, 0x2F));
    QCOMPARE(decodeQrCodes(image), QStringList{QStringLiteral("https://kelvo.example/s/1")});
    // Nothing to encode leaves the white plate alone.
    QVERIFY(encodeQr(QString()).isEmpty());
    const QImage blank = renderSupportQr(QString(), 40);
    QCOMPARE(blank.pixel(20, 20), qRgb(255, 255, 255));
}

void TestKitRules::exportOutcomes_data() {
    QTest::addColumn<int>("outcome");  // 0 saved, 1 cancelled, 2 failed
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("saved") << 0 << false << QStringList{"Export saved."};
    QTest::newRow("saved, Arabic") << 0 << true << QStringList{QStringLiteral("حُفظ الملف المُصدَّر.")};
    // Cancelling is the user's own choice, so no notice at all is expected.
    QTest::newRow("cancelled") << 1 << false << QStringList{};
    QTest::newRow("failed") << 2 << false << QStringList{"Disk full"};
}

void TestKitRules::exportOutcomes() {
    QFETCH(int, outcome);
    QFETCH(bool, arabic);
    QFETCH(QStringList, notices);
    ScriptedSaver saver;
    QObject view;
    QStringList shown;
    // The export runs as far as the open dialog before this call returns, which is why the saver
    // can be checked at once, without turning the event loop.
    auto task = exportText(&view, arabic, saver, QStringLiteral("audit.csv"),
                           QStringLiteral("a,b\nسارة,1\n"), [&](const QString& t) { shown << t; });
    QCOMPARE(saver.calls, 1);
    QCOMPARE(saver.suggestedName, QStringLiteral("audit.csv"));
    QCOMPARE(saver.bytes, QStringLiteral("a,b\nسارة,1\n").toUtf8());
    // The refusal's own text is expected as the notice, unchanged.
    if (outcome == 2)
        saver.pending->reject(std::make_exception_ptr(Refusal(QStringLiteral("Disk full"))));
    else
        saver.pending->resolve(outcome == 0 ? LocalFileSaver::Outcome::Saved
                                            : LocalFileSaver::Outcome::Cancelled);
    // The rest of the export may need the event loop after the promise settles, so this polls
    // instead of checking once.
    QTRY_VERIFY(task.isReady());
    QCOMPARE(shown, notices);
}

void TestKitRules::exportAfterTheViewLeft() {
    ScriptedSaver saver;
    auto view = std::make_unique<QObject>();
    QStringList shown;
    const std::function<void(const QString&)> notify = [&](const QString& t) { shown << t; };
    auto task =
        exportText(view.get(), false, saver, QStringLiteral("empty.txt"), QString(), notify);
    QCOMPARE(saver.bytes, QByteArray());  // an empty text offers an empty file
    // The view has to go while the dialog is still open. The export must then still finish, but
    // without a notice for a view that no longer exists.
    view.reset();
    saver.pending->resolve(LocalFileSaver::Outcome::Saved);
    QTRY_VERIFY(task.isReady());
    QVERIFY(shown.isEmpty());
}

// The clipboard test needs a GUI application object, which the guiless variant of this macro would
// not create.
QTEST_MAIN(TestKitRules)
#include "tst_kit_rules.moc"
