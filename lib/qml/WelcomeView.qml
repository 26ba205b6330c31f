import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// The welcome screen: the logo, "У МЕНЯ ЕСТЬ КЛЮЧ" (opens the add-key page) and "У МЕНЯ НЕТ КЛЮЧА"
// (opens the web site).
FocusScope {
    id: welcome
    objectName: "welcomeView"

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
            // The packaged vector logo, drawn at build time at 400 px (its widest): nothing to decode.
            source: "image://korvel/logo"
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
            text: qsTr("У МЕНЯ ЕСТЬ КЛЮЧ")
            focus: true
            focusPolicy: Qt.StrongFocus
            font.pixelSize: Theme.bodySize
            font.bold: true
            Accessible.role: Accessible.Button
            Accessible.name: text
            contentItem: Text {
                text: haveKey.text
                textFormat: Text.PlainText
                font: haveKey.font
                color: Theme.accentText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 12
                color: haveKey.down ? Theme.accentPressed : Theme.accent
                FocusFrame {
                    owner: haveKey
                    radius: 14
                }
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
            text: qsTr("У МЕНЯ НЕТ КЛЮЧА")
            focusPolicy: Qt.StrongFocus
            font.pixelSize: Theme.bodySize
            Accessible.role: Accessible.Button
            Accessible.name: text
            contentItem: Text {
                text: noKey.text
                textFormat: Text.PlainText
                font: noKey.font
                color: Theme.accent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            FocusFrame {
                owner: noKey
            }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: welcome.noKeyPressed()
        }
    }
}
