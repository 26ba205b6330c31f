import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvel

// The main view: both tab pages stay alive in the stack; the bottom bar picks the visible one.
Item {
    id: tabbed
    objectName: "tabbedView"

    property color accent: "#5CD8D2"
    property StackView navigator
    property int selectedIndex: 0
    signal tabSelected(int index)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StackLayout {
            objectName: "tabStack"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabbed.selectedIndex

            VPNApp {
                objectName: "vpnPage"
                navigator: tabbed.navigator
            }
            AboutPage {
                objectName: "aboutPage"
            }
        }

        BottomBar {
            Layout.fillWidth: true
            Layout.preferredHeight: Adaptive.adaptiveHeight(tabbed.Window.height, 60)
            accent: tabbed.accent
            selectedIndex: tabbed.selectedIndex
            onItemTapped: index => tabbed.tabSelected(index)
        }
    }
}
