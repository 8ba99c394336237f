/*
 * Holds the layout and text decisions the views share, as plain functions in kit and as a thin
 * object that forwards to the application's own functions. The width test feeds the full-screen
 * test, and the direction of typed text is a vote over its words. The clock is process-wide state
 * that the kit's timers read at each start, so a replacement has to be set before the wait it
 * should drive.
 */
#include "app/core/widgets/kit_rules.h"

#include <QGuiApplication>
#include <QStringList>
#include <QTextBoundaryFinder>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/labels.h"
#include "app/core/widgets/text_export.h"
#include "toolkit/clock.h"

namespace kelvo::app {
namespace kit {
namespace {

// Not owned: a clock set here must outlive its use, and null means the system clock.
Clock* gClock = nullptr;

enum class Strong { None, LeftToRight, RightToLeft };

// The direction of the first letter with a strong direction.
Strong firstStrong(QStringView word) {
    for (qsizetype i = 0; i < word.size(); ++i) {
        char32_t code = word[i].unicode();
        // Letters outside the basic plane come as two units; they are joined first, since half a
        // pair has no direction of its own.
        if (QChar::isHighSurrogate(code) && i + 1 < word.size() && word[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(word[i], word[i + 1]);
            ++i;
        }
        switch (QChar::direction(code)) {
            case QChar::DirL:
                return Strong::LeftToRight;
            case QChar::DirR:
            case QChar::DirAL:
                return Strong::RightToLeft;
            // Digits, punctuation and other characters without a strong direction are passed over,
            // so "(123)" ends as None.
            default:
                break;
        }
    }
    return Strong::None;
}

}  // namespace

bool isCompact(double windowWidth) {
    return windowWidth < kCompactBelowWidth;
}

bool fillsScreen(double windowWidth, double windowHeight) {
    return isCompact(windowWidth) || windowHeight < kFillsScreenBelowHeight;
}

bool typedTextIsRightToLeft(const QString& text) {
    int strongWords = 0;
    int rightToLeft = 0;
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (start < n) {
        while (start < n && text[start].isSpace())
            ++start;
        qsizetype end = start;
        while (end < n && !text[end].isSpace())
            ++end;
        if (end == start)
            break;
        const Strong s = firstStrong(QStringView(text).mid(start, end - start));
        start = end;
        // Words without a strong letter do not vote, so numbers cannot tip the result.
        if (s == Strong::None)
            continue;
        ++strongWords;
        if (s == Strong::RightToLeft)
            ++rightToLeft;
    }
    // More than 40 %, in integers: rtl / strong > 2 / 5.
    return strongWords > 0 && rightToLeft * 5 > strongWords * 2;
}

QString avatarInitial(const QString& name) {
    if (name.isEmpty())
        return QStringLiteral("?");
    // Cuts at a grapheme boundary, so a letter with its combining accent or a surrogate pair stays
    // whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    return name.left(end > 0 ? end : name.size()).toUpper();
}

Clock& clock() {
    return gClock ? *gClock : Clock::system();
}
void setClock(Clock* clock) {
    gClock = clock;
}

}  // namespace kit

KitRules::KitRules(QObject* parent) : QObject(parent) {
    // Without a GUI application there is nothing to connect to, and the object still constructs.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(qGuiApp, &QGuiApplication::layoutDirectionChanged, this,
                &KitRules::directionChanged);
}

bool KitRules::applicationRightToLeft() const {
    return QGuiApplication::layoutDirection() == Qt::RightToLeft;
}

QString KitRules::formatCode(const QString& code) const {
    return app::formatCode(code);
}

AppLocalizations* KitRules::l10n(bool arabic) const {
    return const_cast<AppLocalizations*>(&l10nFor(arabic));
}

void KitRules::exportText(QQuickItem* view, Workspace* workspace, const QString& suggestedName,
                          const QString& text) const {
    if (!view || !workspace)
        return;
    // Runs to its end by itself; it checks that the view is still there before it shows anything.
    app::exportText(view, *workspace, kit::fileSaver(), suggestedName, text);
}

}  // namespace kelvo::app
