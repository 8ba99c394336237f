/*
 * Checks how the app side of the native bridge turns host answers into values, defaults or
 * exceptions. A MessengerLink joins two ends: ScriptedHostChannel plays the host on one and
 * records the calls it gets, while NativeHost is bound to the other through static calls, so init
 * and cleanup bind and unbind it around every test. A test typically scripts an answer, runs the
 * coroutine with runTask, then compares the result and often the recorded method and arguments.
 * The save tests script no host answer and write real files in a temporary folder, with a chooser
 * or a queued path in place of the dialog.
 */
#include <QTemporaryDir>
#include <QtTest>
#include <limits>

#include "app/core/native/host_secure_vault.h"
#include "app/core/native/native_helpers.h"
#include "app/core/native/native_host.h"
#include "tests/core/native/run_task.h"
#include "tests/support/scripted_host_channel.h"
#include "toolkit/errors.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// Lets the kind travel in a QTest data column, which stores its cells by metatype.
Q_DECLARE_METATYPE(ScriptedHostChannel::Answer::Kind)

namespace {

using Kind = ScriptedHostChannel::Answer::Kind;

// Scripts one answer for a method. The value counts for Kind::Value alone; an error has the same
// code and message for every method, which is why the tables expect "error:SOME_ERROR:It failed"
// whatever the call.
void script(ScriptedHostChannel& host, const QString& method, Kind kind, const QVariant& value) {
    switch (kind) {
        case Kind::Value:
            host.answerValue(method, value);
            break;
        case Kind::Error:
            host.answerError(method, "SOME_ERROR", "It failed", QVariantMap{{"status", 3}});
            break;
        case Kind::NotImplemented:
            host.answerNotImplemented(method);
            break;
    }
}

// "value:<text>" for a value, "error:<code>" for a platform error, "missing" for a missing method.
QString describe(std::function<QString()> run) {
    // Other exceptions pass through, so a timeout from runTask fails the test instead of turning
    // into a text that could be compared.
    try {
        return "value:" + run();
    } catch (const PlatformError& e) {
        // The message is appended only when there is one, so an exact match with "error:CODE" also
        // proves that the message was empty.
        return "error:" + e.code() + (e.message().isEmpty() ? "" : ":" + e.message());
    } catch (const MissingPluginException&) {
        return "missing";
    }
}

QString showBool(const bool& b) {
    return b ? "true" : "false";
}
QString showText(const std::optional<QString>& t) {
    return t ? *t : "none";
}

}  // namespace

class TestNativeHost : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void constants();
    void failureMapping_data();
    void failureMapping();
    void argumentsSent();
    void foregroundTargetReading_data();
    void foregroundTargetReading();
    void unboundCallsMeetAMissingMethod();
    void ownTextsFollowTheLanguage();
    void secureVault();
    void fullscreenAndHostName();
    void saveLocalFile_data();
    void saveLocalFile();
    void queuedSavePathAnswersOnce();

private:
    // Declared before host_, so it is destroyed after it: the host channel is built on this link's
    // native end.
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<ScriptedHostChannel> host_;
};

// QtTest runs this before every test function and every data row, so scripted answers and recorded
// calls never carry over from one row to the next.
void TestNativeHost::init() {
    link_ = std::make_unique<MessengerLink>();
    host_ = std::make_unique<ScriptedHostChannel>(link_->nativeEnd());
    NativeHost::bind(link_->appEnd());
}

// Undoes init in reverse. The binding goes first, so NativeHost is not left with a messenger whose
// link has been destroyed.
void TestNativeHost::cleanup() {
    NativeHost::bind(nullptr);
    host_.reset();
    link_.reset();
}

// These are direct returns rather than tasks, so no host answer is scripted for them.
void TestNativeHost::constants() {
    QCOMPARE(NativeHost::platform(), QString("linux"));
    QCOMPARE(NativeHost::panicHotkey(), QString("Ctrl+Alt+Shift+X"));
    QVERIFY(NativeHost::desktop() && NativeHost::canControl() && NativeHost::canTypeText());
    QVERIFY(NativeHost::switchableDisplays() && NativeHost::agentWindowBindable() &&
            NativeHost::canShareThisDevice());
}

// The "call" column does two jobs: it picks the lambda to run in failureMapping and names the
// channel method that is scripted and must be called. The expected text is in the form that
// describe produces.
void TestNativeHost::failureMapping_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QString>("expect");
    const QVariant none;
    // An empty answer counts as success, just like true. An explicit false is the one value here
    // that becomes an error, CONTROL_DISABLED.
    QTest::newRow("input posted") << "input" << Kind::Value << none << "value:";
    QTest::newRow("input true") << "input" << Kind::Value << QVariant(true) << "value:";
    QTest::newRow("input false") << "input" << Kind::Value << QVariant(false)
                                 << "error:CONTROL_DISABLED";
    QTest::newRow("input error") << "input" << Kind::Error << none << "error:SOME_ERROR:It failed";
    QTest::newRow("input missing") << "input" << Kind::NotImplemented << none << "missing";
    QTest::newRow("authorize error")
        << "authorize" << Kind::Error << none << "error:SOME_ERROR:It failed";
    QTest::newRow("releaseInput missing")
        << "releaseInput" << Kind::NotImplemented << none << "missing";
    // Unlike releaseInput above, release finishes normally both on a platform error and on a
    // missing method.
    QTest::newRow("release error ignored") << "release" << Kind::Error << none << "value:";
    QTest::newRow("release missing ignored")
        << "release" << Kind::NotImplemented << none << "value:";
    QTest::newRow("selectDisplay true")
        << "selectDisplay" << Kind::Value << QVariant(true) << "value:true";
    // No value reads as false, but a value of the wrong type is not converted: the text "yes"
    // below gives INVALID_ANSWER rather than true.
    QTest::newRow("selectDisplay none") << "selectDisplay" << Kind::Value << none << "value:false";
    QTest::newRow("selectDisplay text")
        << "selectDisplay" << Kind::Value << QVariant("yes") << "error:INVALID_ANSWER";
    QTest::newRow("selectDisplay missing")
        << "selectDisplay" << Kind::NotImplemented << none << "missing";
    // The identity is opaque text and must come back unchanged, punctuation included.
    QTest::newRow("displayIdentity")
        << "displayIdentity" << Kind::Value << QVariant("U:(0.0, 0.0, 1.0, 1.0)")
        << "value:U:(0.0, 0.0, 1.0, 1.0)";
    QTest::newRow("displayIdentity none")
        << "displayIdentity" << Kind::Value << none << "value:none";
    QTest::newRow("displayIdentity error")
        << "displayIdentity" << Kind::Error << none << "error:SOME_ERROR:It failed";
    QTest::newRow("primaryDisplay")
        << "primaryDisplay" << Kind::Value << QVariant("69733382") << "value:69733382";
    // A missing method means "no primary display known", while a platform error still reaches the
    // caller.
    QTest::newRow("primaryDisplay missing")
        << "primaryDisplay" << Kind::NotImplemented << none << "value:none";
    QTest::newRow("primaryDisplay error")
        << "primaryDisplay" << Kind::Error << none << "error:SOME_ERROR:It failed";
    // A number is refused instead of being turned into the text "5".
    QTest::newRow("primaryDisplay number")
        << "primaryDisplay" << Kind::Value << QVariant(qint64(5)) << "error:INVALID_ANSWER";
    QTest::newRow("lockScreen true")
        << "lockScreen" << Kind::Value << QVariant(true) << "value:true";
    QTest::newRow("lockScreen none") << "lockScreen" << Kind::Value << none << "value:false";
    // Missing method and platform error both read as "not locked". An answer of the wrong type, as
    // in the map row, still raises INVALID_ANSWER.
    QTest::newRow("lockScreen missing")
        << "lockScreen" << Kind::NotImplemented << none << "value:false";
    QTest::newRow("lockScreen error") << "lockScreen" << Kind::Error << none << "value:false";
    QTest::newRow("lockScreen map")
        << "lockScreen" << Kind::Value << QVariant(QVariantMap{}) << "error:INVALID_ANSWER";
    // The expected text lists the keys alphabetically, not in the order written here, because a
    // QVariantMap iterates in key order.
    QTest::newRow("permissions") << "permissions" << Kind::Value
                                 << QVariant(QVariantMap{
                                        {"input", true}, {"screen", true}, {"reason", "r"}})
                                 << "value:input=true,reason=r,screen=true";
    QTest::newRow("permissions none") << "permissions" << Kind::Value << none << "value:";
    // With no such method on the host, the app side makes up the map itself: both flags false and
    // a reason in its own words. An empty answer, in the row above, gives an empty map without
    // those defaults.
    QTest::newRow("permissions missing")
        << "permissions" << Kind::NotImplemented << none
        << "value:input=false,reason=Native input is not available in this build.,screen=false";
    QTest::newRow("permissions error")
        << "permissions" << Kind::Error << none << "error:SOME_ERROR:It failed";
    QTest::newRow("permissions list")
        << "permissions" << Kind::Value << QVariant(QVariantList{}) << "error:INVALID_ANSWER";
}

// Runs one row of the table: script the host, make the call, compare the described result, then
// check what reached the host.
void TestNativeHost::failureMapping() {
    QFETCH(QString, call);
    QFETCH(Kind, kind);
    QFETCH(QVariant, answer);
    QFETCH(QString, expect);
    script(*host_, call, kind, answer);
    // Keyed by channel method, not by C++ name: "selectDisplay" is reached through
    // configureCapture and "releaseInput" through releasePressed. Calls without a result return an
    // empty string, so their success is described as "value:".
    const QHash<QString, std::function<QString()>> calls{
        {"input",
         [] {
             runTask(NativeHost::input({{"action", "key"}}));
             return QString();
         }},
        {"authorize",
         [] {
             runTask(NativeHost::authorize(true));
             return QString();
         }},
        {"releaseInput",
         [] {
             runTask(NativeHost::releasePressed());
             return QString();
         }},
        {"release",
         [] {
             runTask(NativeHost::release());
             return QString();
         }},
        {"selectDisplay", [] { return showBool(runTask(NativeHost::configureCapture("1"))); }},
        {"displayIdentity", [] { return showText(runTask(NativeHost::displayIdentity("1"))); }},
        {"primaryDisplay", [] { return showText(runTask(NativeHost::primaryDisplay())); }},
        {"lockScreen", [] { return showBool(runTask(NativeHost::lockScreen())); }},
        {"permissions",
         [] {
             // Flattens the map to "key=value" pairs. Booleans are recognised by their type, so a
             // flag that came back as some other type is printed through toString instead.
             const QVariantMap m = runTask(NativeHost::permissions());
             QStringList parts;
             for (auto it = m.cbegin(); it != m.cend(); ++it)
                 parts << it.key() + "=" +
                              (it.value().typeId() == QMetaType::Bool
                                   ? (it.value().toBool() ? "true" : "false")
                                   : it.value().toString());
             return parts.join(',');
         }},
    };
    // Catches a misspelt row. Without it, value() would return an empty std::function, and calling
    // that throws std::bad_function_call.
    QVERIFY(calls.contains(call));
    const QString got = describe(calls.value(call));
    // INVALID_ANSWER is matched by its start because its message may vary:
    // "error:INVALID_ANSWER:some text" passes. The other results must match in full.
    if (expect == "error:CONTROL_DISABLED")
        QCOMPARE(got, expect);  // and no message of its own
    else if (expect == "error:INVALID_ANSWER")
        QVERIFY2(got.startsWith(expect), qPrintable(got));
    else
        QCOMPARE(got, expect);
    // One call and no more, so a retry or an extra query would fail here, even where the failure
    // itself is swallowed.
    QCOMPARE(host_->calls().size(), 1);
    QCOMPARE(host_->calls()[0].method, call);
}

// Makes nine calls in a fixed order and then reads the recorded arguments by position, so a call
// added or moved here shifts the indexes below.
void TestNativeHost::argumentsSent() {
    host_->answerValue("input");
    host_->answerValue("authorize");
    host_->answerValue("selectDisplay", false);
    host_->answerValue("primaryDisplay", "1");
    host_->answerValue("release");
    host_->answerValue("releaseInput");
    host_->answerValue("lockScreen", true);
    host_->answerValue("foregroundTarget", QVariantMap{});
    host_->answerValue("permissions", QVariantMap{});
    // The event must arrive whole: the comparison covers every key, "tag" included, so dropping a
    // key or changing a value on the way fails the test.
    const QVariantMap event{
        {"action", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "move"}, {"tag", 3}};
    runTask(NativeHost::input(event));
    runTask(NativeHost::authorize(false));
    QVERIFY(!runTask(NativeHost::configureCapture(std::nullopt)));
    runTask(NativeHost::primaryDisplay());
    runTask(NativeHost::release());
    runTask(NativeHost::releasePressed());
    runTask(NativeHost::lockScreen());
    runTask(NativeHost::foregroundTarget());
    runTask(NativeHost::permissions());
    const auto& c = host_->calls();
    QCOMPARE(c.size(), 9);
    QCOMPARE(c[0].arguments.toMap(), event);
    QCOMPARE(c[1].arguments.toMap(), (QVariantMap{{"enabled", false}}));
    // No source: the key is sent with no value.
    QVERIFY(c[2].arguments.toMap().contains("sourceId"));
    // value() also returns an invalid QVariant for an absent key, so the contains check before it
    // is what proves that the key was sent.
    QVERIFY(!c[2].arguments.toMap().value("sourceId").isValid());
    QCOMPARE(c[3].arguments.typeId(), QMetaType::QVariantMap);  // an empty map, never nothing
    QVERIFY(c[3].arguments.toMap().isEmpty());
    // Calls 4 to 8 are release, releaseInput, lockScreen, foregroundTarget and permissions. They
    // send no arguments at all, unlike primaryDisplay with its empty map.
    for (int i = 4; i < 9; ++i)
        QVERIFY2(!c[i].arguments.isValid(), qPrintable(c[i].method));
}

// Covers how a loose host answer becomes a ForegroundTarget. A missing field falls back to "on the
// approved display" and window id 0.
void TestNativeHost::foregroundTargetReading_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("on");
    QTest::addColumn<qint64>("windowId");
    QTest::newRow("host answer") << Kind::Value
                                 << QVariant(QVariantMap{{"onApprovedDisplay", false},
                                                         {"windowId", qint64(0)}})
                                 << false << qint64(0);
    // An answer that is not a map is not refused here; it reads like a map with neither field.
    QTest::newRow("a boolean") << Kind::Value << QVariant(false) << true << qint64(0);
    // A fractional id loses its fraction and is not rounded: 7.9 becomes 7, not 8.
    QTest::newRow("fractional id")
        << Kind::Value << QVariant(QVariantMap{{"windowId", 7.9}}) << true << qint64(7);
    // This id needs more than 32 bits, so reading it through an int would lose it.
    QTest::newRow("large id") << Kind::Value << QVariant(QVariantMap{{"windowId", qint64(1) << 60}})
                              << true << (qint64(1) << 60);
    // A flag that is present but null reads as true, the same as an absent one.
    QTest::newRow("null flag") << Kind::Value
                               << QVariant(QVariantMap{{"onApprovedDisplay", QVariant()}}) << true
                               << qint64(0);
    QTest::newRow("missing method") << Kind::NotImplemented << QVariant() << true << qint64(0);
    // The two failures differ: a host without the method yields true, while one that has it and
    // fails yields false.
    QTest::newRow("platform error") << Kind::Error << QVariant() << false << qint64(0);
}

void TestNativeHost::foregroundTargetReading() {
    QFETCH(Kind, kind);
    QFETCH(QVariant, answer);
    QFETCH(bool, on);
    QFETCH(qint64, windowId);
    script(*host_, "foregroundTarget", kind, answer);
    QCOMPARE(runTask(NativeHost::foregroundTarget()), (ForegroundTarget{on, windowId}));
    // A window id of another kind is a wrong answer.
    QVERIFY_THROWS_EXCEPTION(PlatformError,
                             NativeHost::readForegroundTarget(QVariantMap{{"windowId", "7"}}));
}

// Without a messenger the calls behave as if the host lacked the method: those with a fallback for
// that case return it, and authorize, which has none, throws.
void TestNativeHost::unboundCallsMeetAMissingMethod() {
    NativeHost::bind(nullptr);
    QVERIFY(!runTask(NativeHost::lockScreen()));
    QCOMPARE(runTask(NativeHost::foregroundTarget()), (ForegroundTarget{true, 0}));
    QVERIFY_THROWS_EXCEPTION(MissingPluginException, runTask(NativeHost::authorize(true)));
    // The scripted host is still alive on its end of the link, so its empty list shows that the
    // calls never got there.
    QVERIFY(host_->calls().isEmpty());
}

void TestNativeHost::secureVault() {
    HostSecureVault vault(link_->appEnd());
    // The text holds a letter outside ASCII, so a lossy conversion on the way would show in the
    // comparison.
    host_->answerValue("vault.read", "token-é");
    QCOMPARE(runTask(vault.read("kelvo.token.x")), std::optional<QString>("token-é"));
    // An empty answer means that nothing is stored under the key: the result is nullopt, not an
    // empty string and not an error.
    host_->answerValue("vault.read");
    QCOMPARE(runTask(vault.read("kelvo.token.x")), std::optional<QString>());
    host_->answerError("vault.read", "VAULT_ERROR", "Keychain is unavailable");
    try {
        // Caught by hand rather than with the throw macro, because the code and the message must
        // both come through from the host.
        runTask(vault.read("k"));
        QFAIL("expected VAULT_ERROR");
    } catch (const PlatformError& e) {
        QCOMPARE(e.code(), QString("VAULT_ERROR"));
        QCOMPARE(e.message(), QString("Keychain is unavailable"));
    }
    // A stored value that is not text is refused, not converted to "3".
    host_->answerValue("vault.read", qint64(3));
    QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(vault.read("k")));

    host_->answerValue("vault.write");
    host_->answerValue("vault.delete");
    runTask(vault.write("k", "v"));
    runTask(vault.remove("k"));
    const auto& c = host_->calls();
    // The reads above are in the same list, so the write and the delete are counted from its end.
    QCOMPARE(c[c.size() - 2].method, QString("vault.write"));
    QCOMPARE(c[c.size() - 2].arguments.toMap(), (QVariantMap{{"key", "k"}, {"value", "v"}}));
    QCOMPARE(c.last().method, QString("vault.delete"));
    QCOMPARE(c.last().arguments.toMap(), (QVariantMap{{"key", "k"}}));

    // A value the host does not take arrives as the missing method it answers.
    host_->answerNotImplemented("vault.write");
    // The refusal comes from the scripted answer, not from the length, so what is checked is that
    // the vault lets it through to the caller.
    QVERIFY_THROWS_EXCEPTION(MissingPluginException, runTask(vault.write("k", QString(1025, 'v'))));
    // The vault without an explicit messenger talks on NativeHost's.
    HostSecureVault bound;
    host_->answerValue("vault.read", "x");
    QCOMPARE(runTask(bound.read("k")), std::optional<QString>("x"));
}

// setAppFullscreen takes no messenger, yet its call arrives at the host that init bound through
// NativeHost.
void TestNativeHost::fullscreenAndHostName() {
    host_->answerValue("fullscreen");
    runTask(setAppFullscreen(true));
    QCOMPARE(host_->calls().last().arguments.toMap(), (QVariantMap{{"enabled", true}}));
    host_->answerError("fullscreen", "SOME_ERROR");
    // The failure is passed on rather than swallowed as in release.
    QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(setAppFullscreen(false)));
    const auto name = localHostName();
    // The name depends on the machine that runs the test, so it is only required to exist and not
    // be empty.
    QVERIFY(name.has_value());
    QVERIFY(!name->isEmpty());
}

// The host gives the same "not implemented" both times, so the difference between the two reasons
// can come only from the language setting.
void TestNativeHost::ownTextsFollowTheLanguage() {
    host_->answerNotImplemented("permissions");
    NativeHost::setArabic(true);
    const QVariantMap arabic = runTask(NativeHost::permissions());
    // Set back before the first comparison. A failed QCOMPARE returns at once and would otherwise
    // leave Arabic on for later tests, such as the permissions row that expects the English
    // reason.
    NativeHost::setArabic(false);
    const QVariantMap english = runTask(NativeHost::permissions());
    QCOMPARE(arabic.value("reason").toString(),
             QStringLiteral("التحكم بالإدخال غير متاح في هذا الإصدار."));
    QCOMPARE(english.value("reason").toString(), QString::fromLatin1(kNoNativeInputReason));
    QCOMPARE(arabic.value("input"), QVariant(false));
}

void TestNativeHost::saveLocalFile_data() {
    QTest::addColumn<bool>("choose");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("existing");
    QTest::newRow("cancelled") << false << QByteArray("data") << false;
    // The explicit length of 9 keeps the zero byte and the four letters after it; built from the
    // plain literal, the array would stop after "data".
    QTest::newRow("written") << true << QByteArray("data\0more", 9) << false;
    QTest::newRow("empty file") << true << QByteArray() << false;
    // The old content is 24 bytes and the new one 3, so a write that did not truncate the file
    // would leave a tail behind.
    QTest::newRow("replaces") << true << QByteArray("new") << true;
}

void TestNativeHost::saveLocalFile() {
    QFETCH(bool, choose);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, existing);
    QTemporaryDir dir;
    const QString path = dir.filePath("report.txt");
    if (existing) {
        // Lives in this inner block so that it is flushed and closed before the save opens the
        // same path.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("an older and longer file");
    }
    QString suggested;
    // Stands in for the file dialog: it notes the suggested name and either cancels with nullopt
    // or returns the path. What it captures by reference are locals that are still there while
    // runTask waits.
    SaveFileChooser chooser = [&](QString name) -> QCoro::Task<std::optional<QString>> {
        suggested = name;
        if (!choose)
            co_return std::nullopt;
        co_return path;
    };
    // The app:: prefix is needed: inside this class the plain name finds the test slot, which
    // hides the function under test.
    const bool saved = runTask(app::saveLocalFile("report.txt", bytes, chooser));
    QCOMPARE(saved, choose);
    QCOMPARE(suggested, QString("report.txt"));
    QFile f(path);
    if (!choose) {
        // A cancelled save returns false and must leave the disk as it was, so no empty report.txt
        // may appear.
        QCOMPARE(f.exists(), existing);
        return;
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), bytes);
    // A file that cannot be written is a failure, not a cancel.
    SaveFileChooser nowhere = [&](QString) -> QCoro::Task<std::optional<QString>> {
        // The folder is never created, so the file cannot be opened for writing. The result must
        // be a Refusal, since false already means that the user cancelled.
        co_return dir.filePath("no-such-folder/report.txt");
    };
    QVERIFY_THROWS_EXCEPTION(Refusal, runTask(app::saveLocalFile("report.txt", bytes, nowhere)));
}

// The test control's "savePath": the next save without a chooser of its own writes there without
// a dialog, and only that one (a second queued path replaces the first, it does not stack).
void TestNativeHost::queuedSavePathAnswersOnce() {
    QTemporaryDir dir;
    const QString first = dir.filePath("first.json"), second = dir.filePath("second.json");
    app::answerNextSaveDialog(first);
    app::answerNextSaveDialog(second);
    // Passes no chooser, so the queued path is used. Only second.json may appear, which the next
    // check confirms.
    QVERIFY(runTask(app::saveLocalFile("kelvo-connection.json", QByteArray("{}"))));
    QVERIFY(!QFile::exists(first));
    QFile f(second);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("{}"));
    // The queue is spent: a chooser of the caller's own is asked again, the queue not consulted.
    app::answerNextSaveDialog(first);
    bool asked = false;
    SaveFileChooser chooser = [&](QString) -> QCoro::Task<std::optional<QString>> {
        asked = true;
        co_return std::nullopt;
    };
    // False, because this chooser cancels. The queued path must not rescue the save.
    QVERIFY(!runTask(app::saveLocalFile("x.txt", QByteArray("x"), chooser)));
    QVERIFY(asked);
    // The path queued before that save is still waiting, and chooseSavePath now returns it without
    // opening a dialog.
    const std::optional<QString> chosen = runTask(app::chooseSavePath("x.txt"));
    QCOMPARE(chosen, std::optional<QString>(first));
}

QTEST_MAIN(TestNativeHost)
#include "tst_native_host.moc"
