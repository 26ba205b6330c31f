import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel

// An icon (or one-character) action of an app bar; its accessible name says what it does.
ToolButton {
    id: action

    // What a screen reader says for the action.
    property string actionName

    anchors.verticalCenter: parent.verticalCenter
    focusPolicy: Qt.StrongFocus
    Material.foreground: Theme.accentText
    icon.color: Theme.accentText
    Accessible.role: Accessible.Button
    Accessible.name: actionName
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    FocusFrame {
        owner: action
        radius: width / 2
        border.color: Theme.accentText
    }
}
