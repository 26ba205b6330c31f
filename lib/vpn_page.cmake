# The connection page: its state (C++) and its screen (QML).
list(APPEND APP_SOURCES
  vpn_page.h vpn_page.cpp
  server_latency.h server_latency.cpp
)
list(APPEND APP_QML_FILES
  qml/VPNApp.qml
  qml/ServerPicker.qml
  qml/StatusBlock.qml
)
