# Root screen, about page and shared assets.
list(APPEND APP_QML_FILES
  qml/MainScreen.qml
)
