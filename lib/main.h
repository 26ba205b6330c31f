#pragma once

#include "platform/window_manager.h"

#include "korvel/engine/AppEntry.h"

#include <QCoroTask>
#include <QString>

namespace korvel {

// Asks for the window settings one after another, each once the previous has finished; a failed
// request ends the sequence with its error.
QCoro::Task<> applyWindowSettings(const WindowManager &windowManager, QString iconPath);

// Where the packaged assets lie beside the running executable (the icon is handed over as a full path).
QString packagedAssetPath(const QString &assetPath);

} // namespace korvel

// The library's entry point, run by the engine once the host has registered its plug-ins.
extern "C" Q_DECL_EXPORT int korvel_app_main(korvel::engine::AppContext *context);
