# macOS: the system proxy goes through networksetup; App and the engine live in the bundle's Contents/Frameworks.
set(KORVEL_PLATFORM macos)
set(CMAKE_OSX_DEPLOYMENT_TARGET "10.14" CACHE STRING "Minimum macOS version")
set(CMAKE_INSTALL_RPATH "@executable_path/../Frameworks")
