import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvel

// Root screen: the splash, then the welcome screen or the tabbed view. The state object decides which.
Rectangle {
    id: root
    objectName: "mainScreen"

    // The navigation stack the add-key page is pushed onto; the connection page pushes onto it too.
    property StackView navigator
    readonly property color accent: "#5CD8D2"

    color: "white"

    MainScreenState {
        id: screenState
        objectName: "mainScreenState"
        services: AppServices
    }

    Component {
        id: addKeyPage
        AddKeyPage {}
    }

    function openAddKeyPage() {
        const page = root.navigator.push(addKeyPage);
        if (page)
            page.closed.connect(screenState.addKeyPageClosed);
    }

    // The splash goes away for good once loading ends, taking its animation with it.
    Loader {
        anchors.fill: parent
        active: screenState.view === MainScreenState.Splash
        sourceComponent: SplashView {}
    }

    Loader {
        anchors.fill: parent
        active: screenState.view === MainScreenState.Welcome
        sourceComponent: WelcomeView {
            accent: root.accent
            onHaveKeyPressed: root.openAddKeyPage()
            onNoKeyPressed: screenState.openNoKeyLink()
        }
    }

    // Made the first time the tabbed view shows (so the pages see the files written before) and kept.
    Loader {
        anchors.fill: parent
        active: screenState.tabsCreated
        visible: screenState.view === MainScreenState.Tabbed
        sourceComponent: TabbedView {
            accent: root.accent
            navigator: root.navigator
            selectedIndex: screenState.selectedIndex
            onTabSelected: index => screenState.selectTab(index)
        }
    }
}
