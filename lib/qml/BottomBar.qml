import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts

// White bar with the two tab items spread evenly; the selected one in the accent colour, the other grey.
Rectangle {
    id: bar
    objectName: "bottomBar"

    property color accent: "#5CD8D2"
    property int selectedIndex: 0
    signal itemTapped(int index)

    color: "white"
    Accessible.role: Accessible.PageTabList

    // A thin line keeps the bar apart from a white page.
    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: "#E6E6E6"
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: [
                { icon: "qrc:/assets/icons/lock.svg", label: "VPN", name: "bottomBarVpn" },
                { icon: "qrc:/assets/icons/info.svg", label: "О приложении", name: "bottomBarAbout" }
            ]

            delegate: AbstractButton {
                id: item
                required property var modelData
                required property int index
                readonly property color tint: bar.selectedIndex === index ? bar.accent : "grey"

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
                    color: item.down ? "#F0F0F0" : "white"
                    border.width: item.visualFocus ? 2 : 0
                    border.color: bar.accent
                }

                contentItem: Column {
                    spacing: 2
                    topPadding: Math.max(0, (item.height - height) / 2 - 1)

                    IconImage {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 24
                        height: 24
                        sourceSize: Qt.size(24, 24)
                        source: item.modelData.icon
                        color: item.tint
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: item.text
                        color: item.tint
                        font.pixelSize: 12
                    }
                }

                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: bar.itemTapped(index)
            }
        }
    }
}
