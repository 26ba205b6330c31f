import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// The main view: the tab pages stay alive in the stack; the bottom bar picks the visible one.
FocusScope {
    id: tabbed
    objectName: "tabbedView"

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
                focus: tabbed.selectedIndex === 0
            }
            AboutPage {
                objectName: "aboutPage"
                focus: tabbed.selectedIndex === 1
            }
            SettingsPage {
                objectName: "settingsPage"
                focus: tabbed.selectedIndex === 2
            }
        }

        BottomBar {
            Layout.fillWidth: true
            Layout.preferredHeight: Adaptive.adaptiveHeight(tabbed.Window.height, 60)
            selectedIndex: tabbed.selectedIndex
            onItemTapped: index => tabbed.tabSelected(index)
        }
    }
}
