/*
 * Makes the bundled font faces available under the family name that the text styles request, and
 * adds the font and icon licences to the registry.
 */
#include "app/core/fonts.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>

#include "toolkit/license_registry.h"

namespace kelvo::app {

void registerInterfaceFont() {
    static bool done = false;
    // The flag is set before any work, so a later call adds no second licence entry.
    if (done) return;
    done = true;
    LicenseRegistry::instance().add(QStringLiteral("IBM Plex Sans Arabic"), []() {
        QFile f(QStringLiteral(":/assets/fonts/OFL.txt"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    });
    // The icons drawn by the kit come from Material Symbols (Apache-2.0).
    LicenseRegistry::instance().add(QStringLiteral("Material Symbols"), []() {
        QFile f(QStringLiteral(":/assets/icons/LICENSE"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    });
    QString family;
    for (const char* face : {"Regular", "Medium", "SemiBold", "Bold"}) {
        const int id = QFontDatabase::addApplicationFont(
            QStringLiteral(":/assets/fonts/IBMPlexSansArabic-%1.woff").arg(QLatin1String(face)));
        // A face that fails to load has a negative id. The first usable one names the family.
        if (id >= 0 && family.isEmpty()) family = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    // Maps the requested name to the family name found in the files.
    if (!family.isEmpty()) QFont::insertSubstitution(QLatin1String(kInterfaceFontFamily), family);
}

}  // namespace kelvo::app
