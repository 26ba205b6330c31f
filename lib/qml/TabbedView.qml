import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// The main view: the tab pages stay alive in the stack once made; the bottom bar picks the visible
// one. The connection page is made with the view; the others when their tab is first chosen.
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
            LazyPage {
                shown: tabbed.selectedIndex === 1
                pageName: "aboutPage"
                page: "AboutPage.qml"
            }
            LazyPage {
                shown: tabbed.selectedIndex === 2
                pageName: "settingsPage"
                page: "SettingsPage.qml"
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
