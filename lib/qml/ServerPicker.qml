import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The server picker: a drop-down whose entries show the location and, below it, the address and the
// "1 GBPS " badge. Every choice in the open list is reported, the selected entry's included.
ComboBox {
    id: picker

    // [{location, address}] in list order; selectedIndex is -1 while nothing is chosen.
    property var entries: []
    property int selectedIndex: -1
    property color accent: "#5CD8D2"
    property color grey: "#6E6E73"
    signal chosen(int index)

    readonly property bool hasValue: selectedIndex >= 0 && selectedIndex < entries.length

    model: entries
    currentIndex: selectedIndex
    // A new model moves the control's own index; the state's selection stays what is shown.
    onCountChanged: currentIndex = Qt.binding(() => picker.selectedIndex)
    focusPolicy: Qt.StrongFocus
    leftPadding: 0
    Accessible.name: hasValue ? entries[selectedIndex].location + ", " + entries[selectedIndex].address
                              : "Выберите сервер"

    // The activation comes for each choice; the index binding is put back so the state stays the source.
    onActivated: index => {
        picker.currentIndex = Qt.binding(() => picker.selectedIndex)
        picker.chosen(index)
    }

    component EntryLines: ColumnLayout {
        property string location
        property string address
        spacing: 2
        Label {
            text: parent.location
            color: "black"
            font.pixelSize: 16
            font.bold: true
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 0
            Label {
                text: parent.parent.address + "   "
                color: picker.grey
                font.pixelSize: 14
            }
            Label {
                text: "1 GBPS "
                color: picker.grey
                font.pixelSize: 14
                leftPadding: 4
                background: Rectangle {
                    color: Qt.rgba(0.62, 0.62, 0.62, 0.2)
                    radius: 4
                }
            }
        }
    }

    contentItem: Item {
        implicitHeight: 48
        EntryLines {
            objectName: "serverPickerValue"
            visible: picker.hasValue
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            location: picker.hasValue ? picker.entries[picker.selectedIndex].location : ""
            address: picker.hasValue ? picker.entries[picker.selectedIndex].address : ""
        }
        Rectangle {
            objectName: "serverPickerHint"
            visible: !picker.hasValue
            anchors.fill: parent
            anchors.margins: 4
            radius: 8
            color: Qt.rgba(0.36, 0.85, 0.82, 0.12)
            Label {
                anchors.centerIn: parent
                text: "Выберите сервер"
                color: picker.accent
                font.pixelSize: 16
            }
        }
    }

    delegate: ItemDelegate {
        id: entry
        required property var modelData
        required property int index
        objectName: "serverEntry" + index
        width: picker.popup.width
        highlighted: picker.highlightedIndex === index
        Accessible.name: modelData.location + ", " + modelData.address
        contentItem: EntryLines {
            location: entry.modelData.location
            address: entry.modelData.address
        }
    }

    popup.width: Math.max(picker.width, 260)
    // A plain white sheet: the same with every scene graph backend.
    popup.background: Rectangle {
        color: "white"
        radius: 4
        border.color: "#DDDDDD"
    }
}
