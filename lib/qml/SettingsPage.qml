import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvel

// "Настройки": the options of the tray menu, reachable on every desktop. They are the same settings
// the tray shows; a change here shows there at once and the other way round.
Page {
    id: page
    title: qsTr("Настройки")
    Accessible.name: title

    readonly property real viewHeight: Window.height

    OptionsState {
        id: optionsState
        objectName: "optionsState"
        services: AppServices
    }

    background: Rectangle { color: Theme.page }

    header: AppBar {
        objectName: "settingsAppBar"
        title: page.title
    }

    FocusReveal {
        id: reveal
        flickable: flick
    }

    Flickable {
        id: flick
        objectName: "settingsScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * Theme.pageMargin
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Theme.pageMargin
            y: Theme.pageMargin
            width: flick.width - 2 * Theme.pageMargin
            spacing: Adaptive.adaptiveHeight(page.viewHeight, 20)

            Repeater {
                model: optionsState.options
                delegate: OptionSwitch {
                    required property OptionItem modelData
                    Layout.fillWidth: true
                    option: modelData
                }
            }

            PlainLabel {
                objectName: "settingsError"
                visible: text.length > 0
                Layout.fillWidth: true
                text: optionsState.errorText
                color: Theme.error
                font.pixelSize: Theme.smallSize
                wrapMode: Text.WordWrap
            }

            RoutingSection {
                Layout.fillWidth: true
                Layout.topMargin: Adaptive.adaptiveHeight(page.viewHeight, 12)
                preset: optionsState.russianSites
                routing: optionsState.routing
                onMessageShown: (message) => reveal.reveal(message)
            }
        }
    }
}
