import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// Root screen: the splash phase, then the welcome screen or the tabbed view. The state object decides
// which.
Rectangle {
    id: root
    objectName: "mainScreen"

    // The navigation stack the add-key page is pushed onto; the connection page pushes onto it too.
    property StackView navigator
    // The splash phase: Main draws the splash above this screen meanwhile.
    readonly property bool showsSplash: screenState.view === MainScreenState.Splash

    color: Theme.page

    MainScreenState {
        id: screenState
        objectName: "mainScreenState"
        services: AppServices
    }

    function openAddKeyPage() {
        // By name: the page's type is loaded only when it is first opened.
        const page = root.navigator.push(Qt.resolvedUrl("AddKeyPage.qml"));
        if (page)
            page.closed.connect(screenState.addKeyPageClosed);
    }

    // The screen shown takes the keyboard focus, so Enter or Space on it starts at once. A dialog
    // still open over it (the add-key page's) keeps the focus until it closes: it is a popup.
    Loader {
        anchors.fill: parent
        active: screenState.view === MainScreenState.Welcome
        focus: active
        // A Loader hands the focus on only to an item that asks for it.
        sourceComponent: WelcomeView {
            focus: true
            onHaveKeyPressed: root.openAddKeyPage()
            onNoKeyPressed: screenState.openNoKeyLink()
        }
    }

    // Made the first time the tabbed view shows (so the pages see the files written before) and kept.
    Loader {
        anchors.fill: parent
        active: screenState.tabsCreated
        visible: screenState.view === MainScreenState.Tabbed
        focus: visible
        sourceComponent: TabbedView {
            focus: true
            navigator: root.navigator
            selectedIndex: screenState.selectedIndex
            onTabSelected: index => screenState.selectTab(index)
        }
    }
}
