import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// "О приложении": the service's name, support contacts, account link, description and the site's
// privacy and terms pages. Every button opens its link without waiting.
Page {
    id: page
    title: qsTr("Об KORVEL VPN")
    Accessible.name: title

    readonly property real viewWidth: Window.width
    readonly property real viewHeight: Window.height

    background: Rectangle { color: Theme.page }

    header: AppBar {
        objectName: "aboutAppBar"
        title: page.title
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
        Accessible.role: Accessible.Button
        Accessible.name: text

        background: Rectangle {
            radius: Theme.radius
            color: button.down ? Theme.accentPressed : Theme.accent
            FocusFrame {
                owner: button
            }
        }
        contentItem: RowLayout {
            spacing: Adaptive.adaptiveWidth(page.viewWidth, 10)
            Image {
                Layout.preferredWidth: Theme.iconSize
                Layout.preferredHeight: Theme.iconSize
                sourceSize: Qt.size(Theme.iconSize, Theme.iconSize)
                source: button.link.icon
                Accessible.ignored: true
            }
            Text {
                Layout.fillWidth: true
                text: button.text
                textFormat: Text.PlainText
                color: Theme.accentText
                font.pixelSize: Theme.bodySize
                elide: Text.ElideRight
            }
        }
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: AppServices.launchURL(link.target)
    }

    FocusReveal {
        flickable: flick
    }

    Flickable {
        id: flick
        objectName: "aboutScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * Theme.pageMargin
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Theme.pageMargin
            y: Theme.pageMargin
            width: flick.width - 2 * Theme.pageMargin
            spacing: 0

            PlainLabel {
                objectName: "aboutTitle"
                text: "Korvel VPN"
                color: Theme.accent
                font.pixelSize: 24
                font.bold: true
                Accessible.role: Accessible.Heading
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 20) }
            Repeater {
                model: AboutLinks.contactLinks
                delegate: LinkButton { required property var modelData; link: modelData }
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 20) }
            PlainLabel {
                objectName: "aboutDescription"
                Layout.fillWidth: true
                text: qsTr("Korvel WPN работает на основе V2Ray, протоколом vless. Это программа с открытым исходным кодом, использующая протокол Shadowsocks.")
                color: Theme.accent
                font.pixelSize: Theme.smallSize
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
