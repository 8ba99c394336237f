#pragma once

#include <QtQml/qqmlextensionplugin.h>

// Pulls App's static QML modules into the executable that hosts the engine. Use once, at file
// scope, in the host's main source.
#define KELVO_IMPORT_APP_QML()            \
    Q_IMPORT_QML_PLUGIN(Kelvo_AppPlugin)  \
    Q_IMPORT_QML_PLUGIN(Kelvo_CorePlugin) \
    Q_IMPORT_QML_PLUGIN(Kelvo_KitPlugin)  \
    Q_IMPORT_QML_PLUGIN(Kelvo_ShellPlugin) \
    Q_IMPORT_QML_PLUGIN(Kelvo_SessionPlugin) \
    Q_IMPORT_QML_PLUGIN(Kelvo_SessionScreenPlugin) \
    Q_IMPORT_QML_PLUGIN(Kelvo_HostPlugin) \
    Q_IMPORT_QML_PLUGIN(Kelvo_AccountPlugin) \
    Q_IMPORT_QML_PLUGIN(Kelvo_NetworkPlugin)
