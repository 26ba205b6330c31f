# The connection page: its state (C++) and its screen (QML).
list(APPEND APP_SOURCES
  vpn_page.h vpn_page.cpp
  connection/connection_controller.h connection/connection_controller.cpp
  connection/connection_failure.h
  connection/connection_health.h connection/connection_health.cpp
  connection/connection_plan.h
  connection/core_operations.h
  connection/key_verdict.h connection/key_verdict.cpp
  help/run_detached.h
  server_latency.h server_latency.cpp
)
list(APPEND APP_QML_FILES
  qml/VPNApp.qml
  qml/ServerPicker.qml
  qml/StatusBlock.qml
)
