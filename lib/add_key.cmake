# Message dialogs and the add-key page.
list(APPEND APP_SOURCES
  add_vless_link.h add_vless_link.cpp
)
list(APPEND APP_QML_FILES
  qml/DialogHost.qml
  qml/MessageDialog.qml
  qml/AccentButton.qml
  qml/AddKeyPage.qml
  qml/ScannerArea.qml
)
list(APPEND APP_RESOURCES
  qml/add_key/arrow_back.svg
  qml/add_key/key.svg
)
