import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel

// MyApp: the application's theme and its navigation stack, with the root screen at the bottom.
Item {
    id: app

    anchors.fill: parent
    Material.theme: Material.Light
    Material.primary: Material.Teal
    Material.accent: Material.Teal

    StackView {
        id: navigation
        objectName: "navigation"
        anchors.fill: parent
        initialItem: MainScreen {
            navigator: navigation
        }
    }

    // Shows every message dialog a page asks for, above whatever screen is current.
    DialogHost {
        anchors.fill: parent
    }
}
