#pragma once

#include <QString>

// Names shared by App and the host's plug-ins. Both sides speak only through these channels.
namespace korvel::channels {

using namespace Qt::StringLiterals;

// Application lifecycle: string messages such as "AppLifecycleState.detached", sent by the engine.
inline const QString lifecycle = u"korvel/lifecycle"_s;

// Orderly exit: the engine sends an empty message before the process ends; App replies (empty) once
// its work is finished (tunnel down, system proxy off). No handler means App has nothing to finish.
inline const QString shutdown = u"korvel/shutdown"_s;

// Standard directories: "getApplicationDocumentsDirectory", "getApplicationSupportDirectory" -> path or null.
inline const QString standardDirectories = u"korvel/standard_directories"_s;

// Link opener: "canLaunch" {url} -> bool, "launch" {url} -> bool.
inline const QString linkOpener = u"korvel/link_opener"_s;

// Window management: "ensureInitialized", "waitUntilReadyToShow", "setSize" {width, height, animate},
// "setResizable" {value}, "setMaximizable" {value}, "focus", "setIcon" {path}.
inline const QString windowManager = u"korvel/window_manager"_s;

// Network connectivity: "check" -> "wifi" | "ethernet" | "mobile" | "other" | "none" | "unknown".
inline const QString connectivity = u"korvel/connectivity"_s;

// Screen information: "getScreens" -> list of {name, width, height, devicePixelRatio}.
inline const QString screenInfo = u"korvel/screen_info"_s;

// Tunnel control: "getXRayPath" -> folder holding the "xray" executable, or null.
inline const QString zeltrun = u"zeltrun"_s;

} // namespace korvel::channels
