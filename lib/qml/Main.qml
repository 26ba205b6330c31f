import QtQuick
import Korvel

// MyApp. Its first frame is the splash, drawn with Qt Quick alone; the themed interface (Quick
// Controls with the Material style, the root screen, the dialogs) loads behind it and takes over
// when the root screen's splash phase ends. The interface loads once the start-up steps before any
// page are done (AppServices.startupFinished); the splash shows from the first frame.
Item {
    id: app

    anchors.fill: parent

    Loader {
        id: shell
        objectName: "appShellLoader"
        anchors.fill: parent
        asynchronous: true
        active: AppServices.startupFinished
        // A Loader is a focus scope: the keyboard reaches the interface only through it.
        focus: true
        source: "AppShell.qml"
    }

    // Goes for good once the splash phase is over, taking its animation with it.
    Loader {
        anchors.fill: parent
        active: shell.status !== Loader.Ready || shell.item.showsSplash
        sourceComponent: SplashView {}
    }
}
