import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The status block: subscription end date, status line and the round on/off button.
ColumnLayout {
    id: block

    property real gap: 20
    property string endDateText
    property string statusText
    property bool isConnected: false
    property color accent: "#5CD8D2"
    property color grey: "#6E6E73"
    property color red: "#F44336"
    signal toggled()

    spacing: 0

    Label {
        objectName: "endDateText"
        Layout.alignment: Qt.AlignHCenter
        horizontalAlignment: Text.AlignHCenter
        text: block.endDateText
        font.pixelSize: 16
        color: block.isConnected ? block.accent : block.grey
    }

    Item { Layout.preferredHeight: block.gap }

    Label {
        objectName: "statusText"
        Layout.alignment: Qt.AlignHCenter
        text: block.statusText
        font.pixelSize: 16
        font.bold: true
        color: block.isConnected ? block.accent : block.red
        Accessible.role: Accessible.StaticText
        Accessible.name: block.statusText
    }

    Item { Layout.preferredHeight: block.gap }

    // activeDeactivateVpnButton: a filled circle with an inner margin of 60 around its label.
    RoundButton {
        id: toggle
        objectName: "vpnToggleButton"
        Layout.alignment: Qt.AlignHCenter
        // A circle: the larger of the two padded sides in both directions.
        Layout.preferredWidth: Math.max(implicitContentWidth, implicitContentHeight) + 2 * padding
        Layout.preferredHeight: Layout.preferredWidth
        padding: 60
        text: block.isConnected ? "Откл" : "Вкл"
        font.pixelSize: 16
        font.bold: true
        font.capitalization: Font.MixedCase
        focusPolicy: Qt.StrongFocus
        Accessible.name: text
        onClicked: block.toggled()

        contentItem: Text {
            text: toggle.text
            font: toggle.font
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        // Drawn flat, so it looks the same with every scene graph backend.
        background: Rectangle {
            radius: width / 2
            color: block.isConnected ? block.accent : block.red
            border.width: toggle.visualFocus ? 3 : 0
            border.color: Qt.darker(color, 1.4)
            opacity: toggle.down ? 0.85 : 1
        }
    }

    Item { Layout.preferredHeight: block.gap }
}
