import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel

// MyApp's themed interface: the navigation stack with the root screen at the bottom and the message
// dialogs above it. Main loads it behind the splash's first frame.
// The keyboard reaches the screen shown through each focus scope on the way: Main's Loader, this
// shell and the navigation stack each hand it on.
FocusScope {
    id: shell

    focus: true

    // Whether the root screen is still in its splash phase (the splash itself is drawn by Main).
    readonly property bool showsSplash: rootScreen.showsSplash

    Material.theme: Material.Light
    Material.primary: Material.Teal
    Material.accent: Material.Teal

    StackView {
        id: navigation
        objectName: "navigation"
        anchors.fill: parent
        focus: true
        initialItem: MainScreen {
            id: rootScreen
            navigator: navigation
        }
    }

    // Shows every message dialog a page asks for, above whatever screen is current.
    DialogHost {
        anchors.fill: parent
    }
}
