import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvel

// "Мимо VPN": what goes past the tunnel. The preset is an option like the others; the own list's
// field, entries and direction are RoutingOptions' state, laid out here.
ColumnLayout {
    id: section

    required property OptionItem preset
    required property RoutingOptions routing

    // A refusal appeared under the field: the page scrolls it into view.
    signal messageShown(Item message)

    spacing: 8

    PlainLabel {
        objectName: "routingHeading"
        Layout.fillWidth: true
        text: qsTr("Мимо VPN")
        font.bold: true
        Accessible.role: Accessible.Heading
    }

    OptionSwitch {
        Layout.fillWidth: true
        option: section.preset
    }

    PlainLabel {
        objectName: "routingOwnHeading"
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: qsTr("Мои сайты и адреса")
        Accessible.role: Accessible.Heading
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        TextField {
            id: entryField
            objectName: "routingEntryField"
            Layout.fillWidth: true
            enabled: section.routing.usable
            placeholderText: qsTr("Сайт, адрес или диапазон: госуслуги.рф, 192.0.2.0/24")
            font.pixelSize: Theme.bodySize
            Accessible.role: Accessible.EditableText
            Accessible.name: placeholderText
            Accessible.description: section.routing.entryError
            onTextEdited: section.routing.clearEntryError()
            onAccepted: addButton.clicked()
        }

        Button {
            id: addButton
            objectName: "routingAddButton"
            enabled: section.routing.usable
            text: qsTr("Добавить")
            font.pixelSize: Theme.bodySize
            font.capitalization: Font.MixedCase
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: text
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: {
                if (section.routing.add(entryField.text))
                    entryField.clear()
            }

            FocusFrame {
                owner: addButton
            }
        }
    }

    PlainLabel {
        id: entryError
        objectName: "routingEntryError"
        visible: text.length > 0
        Layout.fillWidth: true
        text: section.routing.entryError
        color: Theme.error
        font.pixelSize: Theme.smallSize
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.AlertMessage
        // Once the layout has placed it.
        onTextChanged: if (text.length > 0) Qt.callLater(() => section.messageShown(entryError))
    }

    Repeater {
        model: section.routing.entries
        delegate: RowLayout {
            id: entryRow
            required property string modelData
            required property int index
            Layout.fillWidth: true
            spacing: 8

            PlainLabel {
                objectName: "routingEntry_" + entryRow.index
                Layout.fillWidth: true
                text: entryRow.modelData
                elide: Text.ElideMiddle
            }

            Button {
                id: removeButton
                objectName: "routingRemove_" + entryRow.index
                flat: true
                text: qsTr("Убрать")
                font.pixelSize: Theme.smallSize
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Убрать %1").arg(entryRow.modelData)
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: section.routing.remove(entryRow.index)

                FocusFrame {
                    owner: removeButton
                }
            }
        }
    }

    PlainLabel {
        objectName: "routingCount"
        Layout.fillWidth: true
        text: section.routing.countText
        color: Theme.grey
        font.pixelSize: Theme.smallSize
    }

    ButtonGroup { id: direction }

    Repeater {
        // The two directions, the default first.
        model: [
            { key: "allButListed", onlyListed: false, name: qsTr("Через VPN всё, кроме списка") },
            { key: "onlyListed", onlyListed: true, name: qsTr("Через VPN только список") }
        ]
        delegate: RadioButton {
            id: choice
            required property var modelData
            objectName: "routing_" + modelData.key
            Layout.fillWidth: true
            leftPadding: 0
            ButtonGroup.group: direction
            enabled: section.routing.usable
            text: modelData.name
            checked: section.routing.onlyListed === modelData.onlyListed
            focusPolicy: Qt.StrongFocus
            font.pixelSize: Theme.bodySize
            Accessible.role: Accessible.RadioButton
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: checked
            Keys.onReturnPressed: { toggle(); toggled() }
            Keys.onEnterPressed: { toggle(); toggled() }
            onToggled: {
                section.routing.setOnlyListed(modelData.onlyListed)
                checked = Qt.binding(() => section.routing.onlyListed === modelData.onlyListed)
            }

            FocusFrame {
                owner: choice
            }
        }
    }

    PlainLabel {
        objectName: "routingNote"
        Layout.fillWidth: true
        text: qsTr("Изменения действуют сразу: включённый VPN переподключится с новыми правилами.")
        color: Theme.grey
        font.pixelSize: Theme.smallSize
        wrapMode: Text.WordWrap
    }
}
