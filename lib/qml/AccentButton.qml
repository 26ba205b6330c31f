import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel

// A button filled in the accent colour with a white label, written as given (not upper-cased).
// Drawn without layer effects, so it looks the same with every scene graph backend.
Button {
    id: control

    topInset: 0
    bottomInset: 0
    leftPadding: 24
    rightPadding: 24
    topPadding: 0
    bottomPadding: 0
    focusPolicy: Qt.StrongFocus
    font.capitalization: Font.MixedCase
    font.pixelSize: Theme.smallSize
    font.weight: Font.Medium
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: Theme.accentText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: height / 2
        color: control.down ? Theme.accentPressed : Theme.accent

        FocusFrame {
            owner: control
            radius: height / 2
        }
    }
}
