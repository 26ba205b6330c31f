import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvel

// "О приложении": the service's name, support contacts, account link, description and the site's
// privacy and terms pages. Every button opens its link without waiting.
Page {
    id: page

    readonly property color accent: "#5CD8D2"
    readonly property real viewWidth: Window.width
    readonly property real viewHeight: Window.height

    background: Rectangle { color: "white" }

    header: ToolBar {
        objectName: "aboutAppBar"
        implicitHeight: 56
        background: Rectangle { color: page.accent }
        Label {
            anchors.centerIn: parent
            text: "Об KORVEL VPN"
            color: "white"
            font.pixelSize: 20
            font.weight: Font.Medium
            Accessible.role: Accessible.Heading
        }
    }

    component LinkButton: AbstractButton {
        id: button
        required property var link
        objectName: "aboutLink_" + link.name
        text: link.label
        Layout.fillWidth: true
        Layout.topMargin: Adaptive.adaptiveHeight(page.viewHeight, 5)
        Layout.bottomMargin: Adaptive.adaptiveHeight(page.viewHeight, 5)
        padding: 12
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Link
        Accessible.name: text

        background: Rectangle {
            radius: 8
            color: button.down ? Qt.darker(page.accent, 1.15) : page.accent
            border.width: button.visualFocus ? 2 : 0
            border.color: Qt.darker(page.accent, 1.6)
        }
        contentItem: RowLayout {
            spacing: Adaptive.adaptiveWidth(page.viewWidth, 10)
            Image {
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                sourceSize: Qt.size(24, 24)
                source: button.link.icon
            }
            Text {
                Layout.fillWidth: true
                text: button.text
                color: "white"
                font.pixelSize: 16
                elide: Text.ElideRight
            }
        }
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: AppServices.launchURL(link.target)
    }

    Flickable {
        id: flick
        objectName: "aboutScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: flick.width - 32
            spacing: 0

            Text {
                objectName: "aboutTitle"
                text: "Korvel VPN"
                color: page.accent
                font.pixelSize: 24
                font.bold: true
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 20) }
            Repeater {
                model: AboutLinks.contactLinks
                delegate: LinkButton { required property var modelData; link: modelData }
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 20) }
            Text {
                objectName: "aboutDescription"
                Layout.fillWidth: true
                text: "Korvel WPN работает на основе V2Ray, протоколом vless. Это программа с открытым исходным кодом, использующая протокол Shadowsocks."
                color: page.accent
                font.pixelSize: 14
                wrapMode: Text.WordWrap
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 20) }
            Repeater {
                model: AboutLinks.documentLinks
                delegate: LinkButton { required property var modelData; link: modelData }
            }
        }
    }
}
