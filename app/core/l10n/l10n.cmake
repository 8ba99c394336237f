# The catalogue AppLocalizations is generated from app_localizations.catalog, which holds every
# entry in English and Arabic side by side. The generator fails (and with it the build) when an
# entry lacks a language, so a missing text cannot reach a screen.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KELVO_L10N_OUT ${CMAKE_BINARY_DIR}/generated/app/core/l10n)
set(KELVO_L10N_CATALOG ${CMAKE_CURRENT_SOURCE_DIR}/l10n/app_localizations.catalog)
set(KELVO_L10N_GENERATOR ${CMAKE_CURRENT_SOURCE_DIR}/l10n/gen_app_localizations.py)
set(KELVO_L10N_SOURCES ${KELVO_L10N_OUT}/app_localizations.h ${KELVO_L10N_OUT}/app_localizations.cpp)
add_custom_command(
  OUTPUT ${KELVO_L10N_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVO_L10N_OUT}
  COMMAND Python3::Interpreter ${KELVO_L10N_GENERATOR} ${KELVO_L10N_CATALOG} ${KELVO_L10N_SOURCES}
  DEPENDS ${KELVO_L10N_CATALOG} ${KELVO_L10N_GENERATOR}
  COMMENT "Generating the interface catalogue"
  VERBATIM)
