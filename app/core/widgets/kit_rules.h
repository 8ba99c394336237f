#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQuickItem>
#include <QString>

#include "app/core/l10n/app_localizations.h"
#include "app/core/state/workspace.h"

namespace kelvo {
class Clock;
}

namespace kelvo::app {

namespace kit {

// Layout tests of the view kit, in logical pixels.
inline constexpr double kCompactBelowWidth = 600;
inline constexpr double kFillsScreenBelowHeight = 480;
bool isCompact(double windowWidth);
bool fillsScreen(double windowWidth, double windowHeight);

// Direction of people's own text (names, notes): right to left when more than 40 % of the words
// with a strongly directional letter start, in that sense, right to left.
bool typedTextIsRightToLeft(const QString& text);

// The first user-perceived character of a name, upper-cased ("?" for an empty name), so an emoji
// or a letter with its combining marks stays whole.
QString avatarInitial(const QString& name);

// The clock the kit's timers run on (the copy button's reset, notices); tests put a FakeClock.
Clock& clock();
void setClock(Clock* clock);  // null: the system clock

}  // namespace kit

// The kit's rules for QML: `Kit.isCompact(width)` and so on.
class KitRules : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(KitRules)
    QML_SINGLETON

    // The application's direction, which pop-ups follow (they stand outside the views'
    // mirroring).
    Q_PROPERTY(bool applicationRightToLeft READ applicationRightToLeft NOTIFY directionChanged)

public:
    explicit KitRules(QObject* parent = nullptr);
    bool applicationRightToLeft() const;
    Q_INVOKABLE bool isCompact(double windowWidth) const { return kit::isCompact(windowWidth); }
    Q_INVOKABLE bool fillsScreen(double windowWidth, double windowHeight) const {
        return kit::fillsScreen(windowWidth, windowHeight);
    }
    Q_INVOKABLE bool typedTextIsRightToLeft(const QString& text) const {
        return kit::typedTextIsRightToLeft(text);
    }
    Q_INVOKABLE QString avatarInitial(const QString& name) const {
        return kit::avatarInitial(name);
    }
    Q_INVOKABLE QString formatCode(const QString& code) const;
    Q_INVOKABLE kelvo::app::AppLocalizations* l10n(bool arabic) const;
    // Offers the text as a file through the system's save dialog and shows the outcome in the
    // notice of the page scaffold above `view`, in the workspace's language.
    Q_INVOKABLE void exportText(QQuickItem* view, kelvo::app::Workspace* workspace,
                                const QString& suggestedName, const QString& text) const;

signals:
    void directionChanged();
};

}  // namespace kelvo::app
