import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvel

// The welcome screen: the logo, "У МЕНЯ ЕСТЬ КЛЮЧ" (opens the add-key page) and "У МЕНЯ НЕТ КЛЮЧА"
// (opens the web site).
Item {
    id: welcome
    objectName: "welcomeView"

    property color accent: "#5CD8D2"
    signal haveKeyPressed()
    signal noKeyPressed()

    readonly property real viewWidth: Window.width
    readonly property real viewHeight: Window.height

    ColumnLayout {
        anchors.centerIn: parent
        spacing: Adaptive.adaptiveHeight(welcome.viewHeight, 20)

        Image {
            objectName: "welcomeLogo"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Adaptive.adaptiveWidth(welcome.viewWidth, 200)
            Layout.preferredHeight: implicitWidth > 0 ? Layout.preferredWidth * implicitHeight / implicitWidth : 0
            Layout.bottomMargin: Adaptive.adaptiveHeight(welcome.viewHeight, 30)
            source: "qrc:/assets/svg/logo_korvel_vpn_green.svg"
            sourceSize.width: 400
            fillMode: Image.PreserveAspectFit
            Accessible.role: Accessible.Graphic
            Accessible.name: "KORVEL VPN"
        }

        Button {
            id: haveKey
            objectName: "welcomeHaveKeyButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Adaptive.adaptiveWidth(welcome.viewWidth, 300)
            Layout.preferredHeight: Adaptive.adaptiveHeight(welcome.viewHeight, 70)
            text: "У МЕНЯ ЕСТЬ КЛЮЧ"
            focus: true
            font.pixelSize: 16
            font.bold: true
            contentItem: Text {
                text: haveKey.text
                font: haveKey.font
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 12
                color: haveKey.down ? Qt.darker(welcome.accent, 1.15) : welcome.accent
                border.width: haveKey.visualFocus ? 2 : 0
                border.color: Qt.darker(welcome.accent, 1.6)
            }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: welcome.haveKeyPressed()
        }

        Button {
            id: noKey
            objectName: "welcomeNoKeyButton"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: "У МЕНЯ НЕТ КЛЮЧА"
            font.pixelSize: 16
            contentItem: Text {
                text: noKey.text
                font: noKey.font
                color: welcome.accent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: welcome.noKeyPressed()
        }
    }
}
