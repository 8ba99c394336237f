// The choosers' question as values: what the dialog is given, what each way of closing it
// answers, and that the answer never arrives inside the click that gave it.
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "app/session_screen/option_picker.h"
#include "tests/support/await.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::waitUntilReady;

namespace {

// Runs the typed chooser and keeps its answer where the test can read it.
struct Asked {
    std::optional<std::optional<double>> answer;
};

QCoro::Task<> awaitAnswer(QCoro::Task<std::optional<double>> question, std::shared_ptr<Asked> out) {
    out->answer = co_await std::move(question);
}

// The texts are made outside the coroutines: GCC 12 cannot keep their temporaries across
// co_await.
void askZoom(OptionPicker& picker, std::shared_ptr<Asked> out, double current) {
    std::vector<std::pair<double, QString>> options{{1.0, QStringLiteral("Fit to window")},
                                                    {1.5, QStringLiteral("150%")},
                                                    {2.0, QStringLiteral("200%")},
                                                    {3.0, QStringLiteral("300%")}};
    std::map<double, QString> hints{{1.0, QStringLiteral("The whole screen")}};
    awaitAnswer(pickOption<double>(picker, QStringLiteral("Zoom"), std::move(options), current,
                                   std::move(hints)),
                std::move(out));
}

bool settled(const std::shared_ptr<Asked>& a, int timeoutMs = 2000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!a->answer && !deadline.hasExpired())
        kelvo::test::waitForEvents(20);
    return a->answer.has_value();
}

}  // namespace

class TestOptionPicker : public QObject {
    Q_OBJECT
private slots:
    void optionsCarryLabelsHintsAndTheCurrentMark_data();
    void optionsCarryLabelsHintsAndTheCurrentMark();
    void answers_data();
    void answers();
    void anAnswerNeverArrivesInsideTheClick();
    void aNewQuestionAnswersTheOpenOneWithNone();
    void aPickerGoingAnswersNone();
};

void TestOptionPicker::optionsCarryLabelsHintsAndTheCurrentMark_data() {
    QTest::addColumn<double>("current");
    QTest::addColumn<int>("marked");
    QTest::newRow("fitted") << 1.0 << 0;
    QTest::newRow("150 %") << 1.5 << 1;
    // A pinch zoom that is none of the options marks none.
    QTest::newRow("pinched to 2.4") << 2.4 << -1;
}

void TestOptionPicker::optionsCarryLabelsHintsAndTheCurrentMark() {
    QFETCH(double, current);
    QFETCH(int, marked);
    OptionPicker picker;
    auto asked = std::make_shared<Asked>();
    askZoom(picker, asked, current);
    QVERIFY(picker.open());
    QCOMPARE(picker.title(), QString("Zoom"));
    const QVariantList options = picker.options();
    QCOMPARE(options.size(), 4);
    QCOMPARE(options[1].toMap().value("label").toString(), QString("150%"));
    QCOMPARE(options[0].toMap().value("hint").toString(), QString("The whole screen"));
    QCOMPARE(options[2].toMap().value("hint").toString(), QString());
    for (int i = 0; i < options.size(); ++i)
        QCOMPARE(options[i].toMap().value("current").toBool(), i == marked);
    picker.dismiss();
    QVERIFY(settled(asked));
}

void TestOptionPicker::answers_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("dismiss");
    QTest::addColumn<std::optional<double>>("expected");
    QTest::newRow("first") << 0 << false << std::optional<double>(1.0);
    QTest::newRow("last") << 3 << false << std::optional<double>(3.0);
    QTest::newRow("dismissed") << -1 << true << std::optional<double>();
}

void TestOptionPicker::answers() {
    QFETCH(int, index);
    QFETCH(bool, dismiss);
    QFETCH(std::optional<double>, expected);
    OptionPicker picker;
    QSignalSpy changed(&picker, &OptionPicker::changed);
    auto asked = std::make_shared<Asked>();
    askZoom(picker, asked, 1.0);
    // An index outside the list is no answer: the question stays open.
    picker.choose(7);
    picker.choose(-1);
    QVERIFY(picker.open());
    if (dismiss)
        picker.dismiss();
    else
        picker.choose(index);
    QVERIFY(!picker.open());
    QVERIFY(picker.options().isEmpty());
    QVERIFY(changed.count() >= 2);
    QVERIFY(settled(asked));
    QCOMPARE(*asked->answer, expected);
    // A late second answer changes nothing.
    picker.choose(1);
    QCOMPARE(*asked->answer, expected);
}

void TestOptionPicker::anAnswerNeverArrivesInsideTheClick() {
    OptionPicker picker;
    auto asked = std::make_shared<Asked>();
    askZoom(picker, asked, 1.0);
    picker.choose(2);
    // The waiter may open the next dialog or remove the screen: it runs after the handler.
    QVERIFY(!asked->answer);
    QVERIFY(settled(asked));
    QCOMPARE(*asked->answer, std::optional<double>(2.0));
}

void TestOptionPicker::aNewQuestionAnswersTheOpenOneWithNone() {
    OptionPicker picker;
    auto first = std::make_shared<Asked>(), second = std::make_shared<Asked>();
    askZoom(picker, first, 1.0);
    askZoom(picker, second, 2.0);
    QVERIFY(picker.open());
    QVERIFY(settled(first));
    QCOMPARE(*first->answer, std::optional<double>());
    picker.choose(1);
    QVERIFY(settled(second));
    QCOMPARE(*second->answer, std::optional<double>(1.5));
}

void TestOptionPicker::aPickerGoingAnswersNone() {
    auto picker = std::make_unique<OptionPicker>();
    auto asked = std::make_shared<Asked>();
    askZoom(*picker, asked, 1.0);
    picker.reset();
    QVERIFY(settled(asked));
    QCOMPARE(*asked->answer, std::optional<double>());
}

QTEST_GUILESS_MAIN(TestOptionPicker)
#include "tst_option_picker.moc"
