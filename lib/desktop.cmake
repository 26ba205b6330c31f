# Life on the desktop: settings file, remembered server, tray icon, close to tray, start at login and
# notifications. The platform's backends sit side by side; this picks them.
list(APPEND APP_SOURCES
  help/read_bounded_file.h help/read_bounded_file.cpp
  desktop/app_settings.h desktop/app_settings.cpp
  desktop/server_memory.h desktop/server_memory.cpp
  desktop/tray_controller.h desktop/tray_controller.cpp
  desktop/tray_host.h
  desktop/notifier.h
  desktop/autostart.h desktop/autostart.cpp
  desktop/desktop_integration.h desktop/desktop_integration.cpp
  desktop/options_state.h desktop/options_state.cpp
  desktop/routing_options.h desktop/routing_options.cpp
)
if(APPLE)
  list(APPEND APP_SOURCES
    desktop/macos/tray_host_macos.cpp
    desktop/macos/tray_message_notifier.cpp
    desktop/macos/autostart_launch_agent.cpp)
else()
  # The tray host watcher and the notifications speak D-Bus on the session bus.
  find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
  list(APPEND APP_SOURCES
    desktop/linux/tray_host_linux.cpp
    desktop/linux/freedesktop_notifier.cpp
    desktop/linux/autostart_xdg.cpp)
  cmake_language(DEFER CALL target_link_libraries App PRIVATE Qt6::DBus)
endif()
list(APPEND APP_QML_FILES qml/TrayIcon.qml qml/OptionSwitch.qml qml/SettingsPage.qml qml/RoutingSection.qml)
list(APPEND APP_QML_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/desktop)
# The three tray icons, embedded with the other assets (see shell.cmake).
list(APPEND KORVEL_ASSET_FILES tray/off.svg tray/connecting.svg tray/connected.svg tray/blocked.svg)
