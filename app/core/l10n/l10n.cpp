/*
 * Chooses and builds the interface's text catalogues. l10nFor and the QML entry point share two
 * long-lived objects, while lookupAppLocalizations builds a fresh one that its caller owns.
 */
#include "app/core/l10n/l10n.h"

#include <QQmlEngine>
#include <stdexcept>

namespace kelvo::app {
namespace {

// Shared for the whole run; QML must never take ownership of them.
const AppLocalizations& shared(std::unique_ptr<AppLocalizations> made) {
    // Released and never deleted, so references handed out stay valid until the process ends.
    auto* catalogue = made.release();
    QQmlEngine::setObjectOwnership(catalogue, QQmlEngine::CppOwnership);
    return *catalogue;
}

}  // namespace

const AppLocalizations& l10nFor(bool arabic) {
    if (arabic) {
        // A function-local static: only the first Arabic call builds this catalogue, and English
        // stays unbuilt until needed.
        static const AppLocalizations& arabicCatalogue =
            shared(lookupAppLocalizations(QLocale(QLocale::Arabic)));
        return arabicCatalogue;
    }
    static const AppLocalizations& englishCatalogue =
        shared(lookupAppLocalizations(QLocale(QLocale::English)));
    return englishCatalogue;
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale) {
    switch (locale.language()) {
        case QLocale::Arabic:
            return std::make_unique<AppLocalizationsAr>();
        case QLocale::English:
            return std::make_unique<AppLocalizationsEn>();
        default:
            // isSupportedLocale accepts the same two languages, so checking it first avoids this
            // exception.
            throw std::invalid_argument(
                QStringLiteral(
                    "Unsupported locale \"%1\": the interface has Arabic and English only.")
                    .arg(locale.name())
                    .toStdString());
    }
}

bool isSupportedLocale(const QLocale& locale) {
    return locale.language() == QLocale::Arabic || locale.language() == QLocale::English;
}

AppLocalizations* L10n::of(bool arabic) const {
    // QML needs a non-const pointer, and the object was not created const.
    return const_cast<AppLocalizations*>(&l10nFor(arabic));
}

}  // namespace kelvo::app
