import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// The status block: subscription end date, status line and the round on/off button.
ColumnLayout {
    id: block

    property real gap: 20
    property string endDateText
    property string statusText
    // The server "Самый быстрый сервер" picked, while it is in use.
    property string serverInUseText
    property bool isConnected: false
    // Which mode is on ("Режим: …"); empty while none is.
    property string modeText
    // The rules of "Мимо VPN" in use ("Российские сайты — напрямую"); empty while none is.
    property string routingText
    // The kill switch holds outside traffic ("Интернет заблокирован: …"); empty while it does not.
    property string blockedText
    // Why the system asks for the administrator's password, while it is about to; empty otherwise.
    property string consentText
    signal toggled()
    // "Откл" beside the blocked line: lifts the block.
    signal liftBlock()

    spacing: 0

    PlainLabel {
        objectName: "endDateText"
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.leftMargin: Theme.pageMargin
        Layout.rightMargin: Theme.pageMargin
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        text: block.endDateText
        font.pixelSize: Theme.bodySize
        color: block.isConnected ? Theme.accent : Theme.grey
    }

    Item { Layout.preferredHeight: block.gap }

    PlainLabel {
        objectName: "statusText"
        Layout.alignment: Qt.AlignHCenter
        text: block.statusText
        font.pixelSize: Theme.bodySize
        font.bold: true
        color: block.isConnected ? Theme.accent : Theme.red
    }

    PlainLabel {
        objectName: "modeText"
        visible: block.modeText.length > 0
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 4
        text: block.modeText
        font.pixelSize: Theme.bodySize
        color: Theme.accent
    }

    PlainLabel {
        objectName: "routingText"
        visible: block.routingText.length > 0
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.leftMargin: Theme.pageMargin
        Layout.rightMargin: Theme.pageMargin
        Layout.topMargin: 4
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: block.routingText
        font.pixelSize: Theme.smallSize
        color: Theme.accent
    }

    PlainLabel {
        objectName: "blockedText"
        visible: block.blockedText.length > 0
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.leftMargin: Theme.pageMargin
        Layout.rightMargin: Theme.pageMargin
        Layout.topMargin: 4
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: block.blockedText
        font.pixelSize: Theme.bodySize
        color: Theme.red
    }

    PlainLabel {
        objectName: "consentText"
        visible: block.consentText.length > 0
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.leftMargin: Theme.pageMargin
        Layout.rightMargin: Theme.pageMargin
        Layout.topMargin: 4
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: block.consentText
        font.pixelSize: Theme.bodySize
        color: Theme.grey
    }

    Button {
        id: lift
        objectName: "liftBlockButton"
        // Beside the round "Вкл" only: a round button reading "Откл" lifts the block itself.
        visible: block.blockedText.length > 0 && !block.isConnected
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 4
        flat: true
        text: qsTr("Откл", "switches the tunnel off")
        font.pixelSize: Theme.bodySize
        font.capitalization: Font.MixedCase
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.description: block.blockedText
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: block.liftBlock()
    }

    PlainLabel {
        objectName: "serverInUseText"
        visible: text.length > 0
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 4
        text: block.serverInUseText
        font.pixelSize: Theme.smallSize
        color: Theme.grey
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
        text: block.isConnected ? qsTr("Откл", "switches the tunnel off") : qsTr("Вкл", "switches the tunnel on")
        font.pixelSize: Theme.bodySize
        font.bold: true
        font.capitalization: Font.MixedCase
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: block.toggled()

        contentItem: Text {
            text: toggle.text
            textFormat: Text.PlainText
            font: toggle.font
            color: Theme.accentText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        // Drawn flat, so it looks the same with every scene graph backend.
        background: Rectangle {
            radius: width / 2
            color: block.isConnected ? Theme.accent : Theme.red
            opacity: toggle.down ? 0.85 : 1
            FocusFrame {
                owner: toggle
                spacing: 4
                radius: width / 2
            }
        }
    }

    Item { Layout.preferredHeight: block.gap }
}
