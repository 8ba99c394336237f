#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <memory>

#include "app/core/l10n/app_localizations.h"

namespace kelvo::app {

// The catalogue of the interface language: Arabic when the flag is set, else English. The two
// catalogues are created on first use, each once, and the same object is returned every time.
const AppLocalizations& l10nFor(bool arabic);

// A new catalogue for the locale's language ("ar" or "en"); throws std::invalid_argument naming
// the locale for any other language.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale);

// Whether the interface has a catalogue for the locale's language (any country).
bool isSupportedLocale(const QLocale& locale);

// QML's way to the catalogues: `L10n.of(arabic).cancel`.
class L10n : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit L10n(QObject* parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE kelvo::app::AppLocalizations* of(bool arabic) const;
};

}  // namespace kelvo::app
