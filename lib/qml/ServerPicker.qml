import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Korvel

// The server picker: a drop-down whose entries show the location with the server's latency at its
// right and, below it, the address and the "1 GBPS " badge; the first entry is "Самый быстрый сервер".
// Every choice in the open list is reported, the selected entry's included; the closed picker changes
// nothing (arrows, wheel and typed letters do not pick a server).
ComboBox {
    id: picker

    // [{location, address, fastest}] in list order; selectedIndex is -1 while nothing is chosen.
    property var entries: []
    property int selectedIndex: -1
    // "url_address" -> "NN мс" / "нет ответа".
    property var figures: ({})
    signal chosen(int index)

    readonly property bool hasValue: selectedIndex >= 0 && selectedIndex < entries.length

    function figureOf(entry) {
        return entry.fastest ? "" : (picker.figures[entry.address] || "")
    }
    // What a screen reader says for an entry: the same lines the entry shows.
    function entryName(entry) {
        if (entry.fastest)
            return entry.location
        const figure = picker.figureOf(entry)
        return entry.location + ", " + entry.address + ", 1 GBPS" + (figure.length > 0 ? ", " + figure : "")
    }

    model: entries
    currentIndex: selectedIndex
    // A new model moves the control's own index; the state's selection stays what is shown.
    onCountChanged: currentIndex = Qt.binding(() => picker.selectedIndex)
    focusPolicy: Qt.StrongFocus
    wheelEnabled: false
    leftPadding: 0
    Accessible.role: Accessible.ComboBox
    Accessible.name: hasValue ? entryName(entries[selectedIndex]) : qsTr("Выберите сервер")

    // The activation comes for each choice; the index binding is put back so the state stays the source.
    onActivated: index => {
        picker.currentIndex = Qt.binding(() => picker.selectedIndex)
        picker.chosen(index)
    }

    // Closed, the picker only opens (Space, Enter) or lets the focus move on; the open list takes
    // arrows and Enter as usual. The release of the Enter that opened the list must not choose in it.
    property bool openedWithEnter: false
    Keys.onPressed: event => {
        if (picker.popup.visible)
            return
        switch (event.key) {
        case Qt.Key_Return:
        case Qt.Key_Enter:
            picker.openedWithEnter = true
            picker.popup.open()
            event.accepted = true
            break
        case Qt.Key_Space:
        case Qt.Key_Tab:
        case Qt.Key_Backtab:
        case Qt.Key_Escape:
            break
        default:
            event.accepted = true
        }
    }
    Keys.onReleased: event => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && picker.openedWithEnter) {
            picker.openedWithEnter = false
            event.accepted = true
        }
    }

    component EntryLines: ColumnLayout {
        id: lines
        property string location
        property string address
        property string figure
        property bool fastest: false
        spacing: 2
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            PlainLabel {
                text: lines.location
                color: "black"
                font.pixelSize: Theme.bodySize
                font.bold: true
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            PlainLabel {
                objectName: "latencyFigure"
                visible: text.length > 0
                text: lines.figure
                color: Theme.grey
                font.pixelSize: Theme.smallSize
            }
        }
        RowLayout {
            visible: !lines.fastest
            spacing: 0
            PlainLabel {
                text: lines.address + "   "
                color: Theme.grey
                font.pixelSize: Theme.smallSize
            }
            PlainLabel {
                text: "1 GBPS "
                color: Theme.grey
                font.pixelSize: Theme.smallSize
                leftPadding: 4
                // The badge's light background, drawn behind its text.
                Rectangle {
                    anchors.fill: parent
                    z: -1
                    color: Theme.badge
                    radius: Theme.smallRadius
                }
            }
        }
    }

    // A very long location or address stays inside the picker.
    contentItem: Item {
        implicitHeight: 48
        clip: true
        EntryLines {
            objectName: "serverPickerValue"
            visible: picker.hasValue
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            location: picker.hasValue ? picker.entries[picker.selectedIndex].location : ""
            address: picker.hasValue ? picker.entries[picker.selectedIndex].address : ""
            fastest: picker.hasValue && picker.entries[picker.selectedIndex].fastest
            figure: picker.hasValue ? picker.figureOf(picker.entries[picker.selectedIndex]) : ""
        }
        Rectangle {
            objectName: "serverPickerHint"
            visible: !picker.hasValue
            anchors.fill: parent
            anchors.margins: 4
            radius: Theme.radius
            color: Theme.accentTint
            PlainLabel {
                anchors.centerIn: parent
                text: qsTr("Выберите сервер")
                color: Theme.accent
                font.pixelSize: Theme.bodySize
            }
        }
    }

    FocusFrame {
        owner: picker
    }

    delegate: ItemDelegate {
        id: entry
        required property var modelData
        required property int index
        // The servers keep their own numbers; "Самый быстрый сервер" is named apart.
        objectName: modelData.fastest ? "fastestServerEntry" : "serverEntry" + (index - 1)
        width: picker.popup.width
        highlighted: picker.highlightedIndex === index
        Accessible.role: Accessible.ListItem
        Accessible.name: picker.entryName(modelData)
        contentItem: EntryLines {
            location: entry.modelData.location
            address: entry.modelData.address
            fastest: entry.modelData.fastest
            figure: picker.figureOf(entry.modelData)
        }
    }

    // The open list is the popup's own item, read as a dialog: it carries the list's name.
    Binding {
        target: picker.popup.contentItem ? picker.popup.contentItem.parent : null
        property: "Accessible.name"
        value: qsTr("Список серверов")
    }

    popup.width: Math.max(picker.width, 300)
    signal popupOpened()
    Connections {
        target: picker.popup
        function onOpened() { picker.popupOpened() }
    }
    // Material's sheet without its elevation shadow: the shadow is drawn from an off-screen copy of
    // the picker with 100 px all round (about 1 MB held for as long as the page lives). An outline
    // takes the shadow's place, so the picker still reads as a control on the white page.
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: picker.Material.buttonHeight
        radius: 2
        color: picker.Material.dialogColor
        border.width: 1
        border.color: Theme.fieldBorder

        Ripple {
            width: parent.width
            height: parent.height
            clipRadius: 2
            pressed: picker.pressed
            anchor: picker
            active: enabled && (picker.pressed || picker.visualFocus || picker.hovered)
            color: picker.Material.rippleColor
        }
    }
    // A plain white sheet: the same with every scene graph backend.
    popup.background: Rectangle {
        color: Theme.page
        radius: Theme.smallRadius
        border.color: Theme.sheetBorder
    }
}
