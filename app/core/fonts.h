#pragma once

#include <QString>

namespace kelvo::app {

// The family name the interface's text styles ask for.
inline constexpr const char* kInterfaceFontFamily = "PlexArabic";

// Registers the font's licence (read when licences are first collected) and loads the bundled
// IBM Plex Sans Arabic faces under the family "PlexArabic". Safe to call more than once.
void registerInterfaceFont();

}  // namespace kelvo::app
