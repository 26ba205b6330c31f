import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import Korvel

// White bar with the tab items spread evenly; the selected one in the accent colour, the other grey.
Rectangle {
    id: bar
    objectName: "bottomBar"

    property int selectedIndex: 0
    signal itemTapped(int index)

    color: Theme.page
    Accessible.role: Accessible.PageTabList

    // A thin line keeps the bar apart from a white page.
    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: Theme.divider
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: [
                { icon: "qrc:/assets/icons/lock.svg", label: "VPN", name: "bottomBarVpn" },
                { icon: "qrc:/assets/icons/info.svg", label: qsTr("О приложении", "tab of the about page"), name: "bottomBarAbout" },
                { icon: "qrc:/assets/icons/settings.svg", label: qsTr("Настройки", "tab of the options page"), name: "bottomBarSettings" }
            ]

            // A tab button: its role stays "page tab" whenever the accessibility bridge starts.
            delegate: TabButton {
                id: item
                required property var modelData
                required property int index
                readonly property color tint: bar.selectedIndex === index ? Theme.accent : Theme.idleTab

                objectName: modelData.name
                Layout.fillWidth: true
                Layout.fillHeight: true
                focusPolicy: Qt.StrongFocus
                text: modelData.label
                checkable: false
                checked: bar.selectedIndex === index
                Accessible.role: Accessible.PageTab
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: checked

                background: Rectangle {
                    color: item.down ? Theme.pressed : Theme.page
                    border.width: item.visualFocus ? Theme.focusFrameWidth : 0
                    border.color: Theme.focusFrame
                }

                // The bar is only as high as the icon and its label: no padding around them.
                padding: 0
                contentItem: Column {
                    spacing: 0
                    topPadding: Math.max(0, (height - tabIcon.height - tabLabel.height) / 2)

                    IconImage {
                        id: tabIcon
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Theme.iconSize
                        height: Theme.iconSize
                        sourceSize: Qt.size(Theme.iconSize, Theme.iconSize)
                        source: item.modelData.icon
                        color: item.tint
                    }
                    Text {
                        id: tabLabel
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: item.text
                        textFormat: Text.PlainText
                        color: item.tint
                        font.pixelSize: Theme.captionSize
                    }
                }

                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: bar.itemTapped(index)
            }
        }
    }
}
