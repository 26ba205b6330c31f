import QtQuick
import QtQuick.Controls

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
    font.capitalization: Font.MixedCase
    font.pixelSize: 14
    font.weight: Font.Medium

    contentItem: Text {
        text: control.text
        font: control.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: height / 2
        color: control.down ? Qt.darker("#5CD8D2", 1.15) : "#5CD8D2"
    }
}
