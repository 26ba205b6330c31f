# Message dialogs and the add-key page.
list(APPEND APP_QML_FILES
  qml/DialogHost.qml
)
list(APPEND APP_QML_FILES
  qml/AddKeyPage.qml
)
