# The connection page.
list(APPEND APP_QML_FILES
  qml/VPNApp.qml
)
