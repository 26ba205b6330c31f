# Linux: the system proxy goes through the desktop settings (GSettings in-process, KDE's tools); the host finds its libraries in ../Frameworks.
set(KORVEL_PLATFORM linux)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../Frameworks")
