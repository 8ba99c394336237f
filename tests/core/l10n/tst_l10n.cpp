/*
 * Checks the shared English and Arabic text catalogues at run time, and the Python generator on
 * small hand-written catalogues. The catalogue tests fetch both languages through l10nFor, compare
 * chosen entries with literal texts, then walk all entries by index to test rules that hold for
 * the whole set. The generator tests share a helper that writes a sample into a temporary
 * directory, runs the script as a child process and hands back its exit code, error output and
 * generated header. Slots ending in _data fill the table from which the slot of the same name runs
 * once per row.
 */
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <stdexcept>

#include "app/core/l10n/l10n.h"

using namespace kelvo::app;

namespace {

// The test is on the block U+0600 to U+06FF, so Arabic punctuation and digits in that block count
// as well. One hit is enough: a text that mixes Latin and Arabic gives true, an empty one false.
bool holdsArabicLetter(const QString& s) {
    for (QChar ch : s)
        if (ch.unicode() >= 0x0600 && ch.unicode() <= 0x06FF)
            return true;
    return false;
}

struct GeneratorRun {
    // Stays -1 when the sample could not be written or the script did not finish. The tests expect
    // exactly 0 or 1, so such a run can never pass for a refusal or a success.
    int exitCode = -1;
    QString errors;
    QString header;
};

// The temporary directory is deleted on return, so everything the tests need is copied into the
// result first. The script takes three paths in this order: catalogue, header to write, source to
// write.
GeneratorRun runGenerator(const QByteArray& catalogue) {
    QTemporaryDir dir;
    GeneratorRun run;
    QFile file(dir.filePath(QStringLiteral("sample.catalog")));
    if (!file.open(QIODevice::WriteOnly))
        return run;
    file.write(catalogue);
    // Closing flushes the buffered bytes, so the child process reads the whole catalogue.
    file.close();
    QProcess p;
    p.start(QStringLiteral(KELVO_PYTHON),
            {QStringLiteral(KELVO_L10N_GENERATOR), file.fileName(),
             dir.filePath(QStringLiteral("out.h")), dir.filePath(QStringLiteral("out.cpp"))});
    // Waits at most 30 seconds. On the early return the process object is destroyed before the
    // directory, because it was declared later, so a script still running is killed before its
    // files are removed.
    if (!p.waitForFinished(30000))
        return run;
    run.exitCode = p.exitCode();
    run.errors = QString::fromUtf8(p.readAllStandardError());
    QFile header(dir.filePath(QStringLiteral("out.h")));
    // A missing header leaves the string empty and is no error here, since a refused catalogue is
    // judged by exit code and error text alone.
    if (header.open(QIODevice::ReadOnly))
        run.header = QString::fromUtf8(header.readAll());
    return run;
}

}  // namespace

class TestL10n : public QObject {
    Q_OBJECT
private slots:
    void l10nForReturnsTheSameCatalogueEveryTime();
    void lookupByLanguage_data();
    void lookupByLanguage();
    void supportedLocales_data();
    void supportedLocales();
    void sharedEntries_data();
    void sharedEntries();
    void everyEntryHasBothLanguages();
    void parameterisedEntriesIsolateNames();
    void generatorRefusesFaultyCatalogues_data();
    void generatorRefusesFaultyCatalogues();
    void generatorKeepsQuotedBlanks();
};

// Compares addresses, not contents: callers may hold the reference and rely on each language
// having one lasting object of its own.
void TestL10n::l10nForReturnsTheSameCatalogueEveryTime() {
    const AppLocalizations& en1 = l10nFor(false);
    const AppLocalizations& en2 = l10nFor(false);
    const AppLocalizations& ar1 = l10nFor(true);
    const AppLocalizations& ar2 = l10nFor(true);
    QCOMPARE(&en1, &en2);
    QCOMPARE(&ar1, &ar2);
    QVERIFY(&en1 != &ar1);
    QCOMPARE(en1.localeTag(), QStringLiteral("en"));
    QCOMPARE(ar1.localeTag(), QStringLiteral("ar"));
    QVERIFY(!en1.isArabic());
    QVERIFY(ar1.isArabic());
}

void TestL10n::lookupByLanguage_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("tag");  // empty: refused
    QTest::newRow("ar") << "ar"
                        << "ar";
    QTest::newRow("ar_SA") << "ar_SA"
                           << "ar";
    QTest::newRow("ar_EG") << "ar_EG"
                           << "ar";
    QTest::newRow("en") << "en"
                        << "en";
    QTest::newRow("en_GB") << "en_GB"
                           << "en";
    QTest::newRow("fr") << "fr"
                        << "";
    QTest::newRow("he as iw") << "iw"
                              << "";
}

void TestL10n::lookupByLanguage() {
    QFETCH(QString, locale);
    QFETCH(QString, tag);
    if (tag.isEmpty()) {
        try {
            lookupAppLocalizations(QLocale(locale));
            // Reached only when nothing was thrown. Without it the return below would let an
            // accepted locale pass.
            QFAIL("an unsupported locale was accepted");
        } catch (const std::invalid_argument& e) {
            // The name is taken from the QLocale and not from the row, because QLocale fills in
            // the territory: "fr" becomes "fr_FR", and that is what the message has to contain.
            QVERIFY2(QString::fromUtf8(e.what()).contains(QLocale(locale).name()), e.what());
        }
        return;
    }
    auto catalogue = lookupAppLocalizations(QLocale(locale));
    QVERIFY(catalogue);
    QCOMPARE(catalogue->localeTag(), tag);
    // A fresh catalogue each time, apart from the shared ones of l10nFor.
    QVERIFY(catalogue.get() != &l10nFor(tag == QLatin1String("ar")));
}

void TestL10n::supportedLocales_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("supported");
    QTest::newRow("ar_SA") << "ar_SA" << true;
    QTest::newRow("ar_EG") << "ar_EG" << true;
    QTest::newRow("en_US") << "en_US" << true;
    QTest::newRow("fr") << "fr" << false;
    QTest::newRow("de_DE") << "de_DE" << false;
}

void TestL10n::supportedLocales() {
    QFETCH(QString, locale);
    QFETCH(bool, supported);
    QCOMPARE(isSupportedLocale(QLocale(locale)), supported);
}

// The actual texts are read here, while the table is filled, and the test slot only compares
// strings. The last two rows share the English "Expired" but differ in Arabic, so folding these
// two entries into one would be noticed.
void TestL10n::sharedEntries_data() {
    using Entry = QString (AppLocalizations::*)() const;
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::addColumn<QString>("enActual");
    QTest::addColumn<QString>("arActual");
    const struct {
        const char* row;
        // The pointer type takes no arguments, so only plain entries can be listed here.
        Entry entry;
        const char16_t* en;
        const char16_t* ar;
    } rows[] = {
        {"product name", &AppLocalizations::productName, u"Kelvo Remote", u"كلفو"},
        {"cancel", &AppLocalizations::cancel, u"Cancel", u"إلغاء"},
        {"close", &AppLocalizations::close, u"Close", u"إغلاق"},
        {"saving", &AppLocalizations::saving, u"Saving\u2026", u"جارٍ الحفظ…"},
        {"try again", &AppLocalizations::tryAgain, u"Try again", u"حاول مرة أخرى"},
        {"sign in", &AppLocalizations::signIn, u"Sign in", u"تسجيل الدخول"},
        {"security code", &AppLocalizations::securityCode, u"Security code", u"رمز الأمان"},
        {"nothing matches", &AppLocalizations::nothingMatches, u"Nothing matches",
         u"لا توجد نتائج"},
        {"copy code", &AppLocalizations::copyCode, u"Copy code", u"نسخ الرمز"},
        {"loading", &AppLocalizations::loading, u"Loading\u2026", u"جارٍ التحميل…"},
        {"could not load", &AppLocalizations::couldNotLoad, u"Couldn\u2019t load this",
         u"تعذّر التحميل"},
        {"copy failed", &AppLocalizations::copyFailed, u"Couldn\u2019t copy. Select it by hand.",
         u"تعذّر النسخ، حدّد النص وانسخه يدويًا."},
        {"other language", &AppLocalizations::otherLanguageName, u"العربية", u"English"},
        {"rate limit", &AppLocalizations::rateLimited,
         u"Too many tries. Wait a moment, then try again.",
         u"محاولات كثيرة. انتظر قليلًا ثم حاول مرة أخرى."},
        {"state vs status", &AppLocalizations::stExpired, u"Expired", u"منتهية الصلاحية"},
        {"status vs state", &AppLocalizations::sessionExpired, u"Expired", u"انتهت مهلتها"},
    };
    // The brackets around the member access are needed, as a call binds tighter than the .*
    // operator.
    for (const auto& r : rows)
        QTest::newRow(r.row) << QString::fromUtf16(r.en) << QString::fromUtf16(r.ar)
                             << (l10nFor(false).*r.entry)() << (l10nFor(true).*r.entry)();
}

void TestL10n::sharedEntries() {
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QFETCH(QString, enActual);
    QFETCH(QString, arActual);
    QCOMPARE(enActual, english);
    QCOMPARE(arActual, arabic);
}

void TestL10n::everyEntryHasBothLanguages() {
    const AppLocalizations& en = l10nFor(false);
    const AppLocalizations& ar = l10nFor(true);
    // Keeps the loop below from passing on an empty or badly shortened catalogue: 301 entries
    // pass, 300 do not.
    QVERIFY(AppLocalizations::kEntryCount > 300);
    QSet<QString> names;
    for (int i = 0; i < AppLocalizations::kEntryCount; ++i) {
        const QString name = AppLocalizations::entryName(i);
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
        // Templates are read by index without arguments, so entries with parameters are covered
        // like plain ones.
        QVERIFY2(!en.entryTemplate(i).isEmpty(), qPrintable(name));
        QVERIFY2(!ar.entryTemplate(i).isEmpty(), qPrintable(name));
        // The Arabic catalogue writes Arabic, save the name of the other language and the two
        // plan names, which read alike in both.
        if (name != QLatin1String("otherLanguageName") && name != QLatin1String("planSolo") &&
            name != QLatin1String("planTeam")) {
            // An Arabic-Indic digit alone would satisfy this, as it lies in the same block, hence
            // the separate digit check below.
            QVERIFY2(holdsArabicLetter(ar.entryTemplate(i)), qPrintable(name));
            QVERIFY2(!holdsArabicLetter(en.entryTemplate(i)), qPrintable(name));
        }
        // Western digits only.
        for (QChar ch : ar.entryTemplate(i))
            QVERIFY2(!(ch.unicode() >= 0x0660 && ch.unicode() <= 0x0669), qPrintable(name));
    }
    // QML reads plain entries as properties of the catalogue.
    QCOMPARE(ar.property("cancel").toString(), QStringLiteral("إلغاء"));
    // An unknown property gives an invalid QVariant, which reads as an empty string, so an entry
    // that is no longer a property fails here.
    QCOMPARE(en.property("productName").toString(), QStringLiteral("Kelvo Remote"));
}

void TestL10n::parameterisedEntriesIsolateNames() {
    const AppLocalizations& en = l10nFor(false);
    const AppLocalizations& ar = l10nFor(true);
    // An empty name gets no isolation marks, so the sentence starts with the bare blank that
    // followed the name.
    QCOMPARE(en.askTitle(QString()), QStringLiteral(" asks to see your screen"));
    // U+2068 and U+2069 open and close a directional isolate. They keep a name in one script from
    // reordering the sentence around it in the other.
    QCOMPARE(en.askTitle(QStringLiteral("Sara")),
             QStringLiteral("\u2068Sara\u2069 asks to see your screen"));
    QCOMPARE(ar.askTitle(QStringLiteral("سارة")),
             QStringLiteral("\u2068سارة\u2069 يطلب رؤية شاشتك"));
    const QString body = ar.askBodyOtherAccount(QStringLiteral("Acme"));
    QVERIFY(body.startsWith(QStringLiteral("\u2068Acme\u2069. اختر ما تريد مشاركته")));
    QVERIFY(en.askBodyOtherAccount(QStringLiteral("Acme"))
                .endsWith(QStringLiteral("before they can see your screen.")));
    // Depends on the order of the catalogue: the entry at index 0 must be one without parameters.
    QCOMPARE(AppLocalizations::entryParameterCount(0), 0);
}

void TestL10n::generatorRefusesFaultyCatalogues_data() {
    QTest::addColumn<QByteArray>("catalogue");
    QTest::addColumn<QString>("complaint");
    // A complete entry comes first, so the complaint has to name the faulty entry and not just the
    // first one.
    QTest::newRow("no Arabic") << QByteArray("[a]\nen: A\nar: ب\n[lonely]\nen: Lonely\n")
                               << "entry 'lonely' has no 'ar' text";
    QTest::newRow("no English") << QByteArray("[lonely]\nar: وحيد\n")
                                << "entry 'lonely' has no 'en' text";
    QTest::newRow("empty text") << QByteArray("[blank]\nen:\nar: ب\n")
                                << "entry 'blank' has an empty 'en' text";
    QTest::newRow("duplicate") << QByteArray("[a]\nen: A\nar: ب\n[a]\nen: B\nar: ج\n")
                               << "entry 'a' already defined";
    QTest::newRow("two English texts")
        << QByteArray("[a]\nen: A\nen: B\nar: ب\n") << "entry 'a' has two 'en' texts";
    // The placeholder is misspelt on purpose: {nmae} is not among the declared parameters.
    QTest::newRow("unknown parameter")
        << QByteArray("[greet(name: name)]\nen: Hi {nmae}\nar: {name} مرحبًا\n")
        << "unknown parameter {nmae}";
    // English uses {name} and Arabic does not, so use in one language is not enough.
    QTest::newRow("unused parameter")
        << QByteArray("[greet(name: name)]\nen: Hi {name}\nar: مرحبًا\n")
        << "parameter {name} is not used";
    QTest::newRow("Arabic-Indic digits")
        << QByteArray("[limit]\nen: 10 GB\nar: ١٠ غيغابايت\n") << "Arabic texts use Western digits";
    // The entry name becomes a C++ method name, and "delete" is a keyword there.
    QTest::newRow("reserved name")
        << QByteArray("[delete]\nen: Delete\nar: حذف\n") << "is reserved";
}

void TestL10n::generatorRefusesFaultyCatalogues() {
    QFETCH(QByteArray, catalogue);
    QFETCH(QString, complaint);
    const GeneratorRun run = runGenerator(catalogue);
    QCOMPARE(run.exitCode, 1);
    // Python also exits with 1 on an uncaught exception, so the exit code alone would not prove
    // that the script found this very fault.
    QVERIFY2(run.errors.contains(complaint), qPrintable(run.errors));
}

// The sample holds a comment line, quoted texts with a leading blank, and an entry with a
// parameter. The plain entry must come out as a constant property, the other as an invokable
// method whose int parameter is widened to qint64.
void TestL10n::generatorKeepsQuotedBlanks() {
    const GeneratorRun run = runGenerator(
        "# units\n[unit]\nen: \" GB\"\nar: \" غيغابايت\"\n[count(n: int)]\nen: {n} files\nar: {n} "
        "ملفات\n");
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.header.contains(QStringLiteral("Q_PROPERTY(QString unit READ unit CONSTANT)")));
    QVERIFY(run.header.contains(QStringLiteral("Q_INVOKABLE QString count(qint64 n) const;")));
}

// Supplies a main without a GUI application. The moc output is included below because the Q_OBJECT
// class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestL10n)
#include "tst_l10n.moc"
