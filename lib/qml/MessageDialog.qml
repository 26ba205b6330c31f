import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// One modal message dialog: title, plain-text message and a row of buttons across the whole width
// (the link button, when there is one, at the left end; "ОК" at the right end, or alone at the left).
Dialog {
    id: dialog
    objectName: "messageDialog"

    property string message
    // Empty when the dialog offers only "ОК".
    property string linkLabel

    modal: true
    // Opened with the keyboard focus on "ОК", so Enter or Space closes it and Tab reaches the rest.
    focus: true
    onOpened: okButton.forceActiveFocus(Qt.TabFocusReason)
    // Closed, the focus goes back where it was (the button that led here), if that is still shown.
    property Item focusBefore
    onAboutToShow: focusBefore = parent ? parent.Window.activeFocusItem : null
    onClosed: {
        if (focusBefore && focusBefore.visible)
            focusBefore.forceActiveFocus(Qt.TabFocusReason)
    }
    closePolicy: Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 64 : 400, 440)
    padding: 24
    topPadding: 16

    background: Rectangle {
        color: Theme.page
        radius: 16
    }

    header: PlainLabel {
        objectName: "messageDialogTitle"
        text: dialog.title
        wrapMode: Text.Wrap
        padding: 24
        bottomPadding: 0
        font.pixelSize: Theme.headingSize
        font.bold: true
        color: Theme.title
        Accessible.role: Accessible.Heading
    }

    contentItem: PlainLabel {
        objectName: "messageDialogMessage"
        text: dialog.message
        wrapMode: Text.Wrap
        font.pixelSize: 15
        color: Theme.body
    }

    footer: Pane {
        padding: 24
        topPadding: 0
        background: null

        RowLayout {
            anchors.fill: parent
            spacing: 8

            AccentButton {
                id: linkButton
                objectName: "messageDialogLinkButton"
                visible: dialog.linkLabel !== ""
                text: dialog.linkLabel
                onClicked: AppServices.dialogs.openLoginPage()
            }
            // Pushes "ОК" to the right end only when a link button stands at the left.
            Item {
                visible: linkButton.visible
                Layout.fillWidth: true
            }
            AccentButton {
                id: okButton
                objectName: "messageDialogOkButton"
                text: qsTr("ОК", "closes the message")
                onClicked: dialog.close()
            }
            Item {
                visible: !linkButton.visible
                Layout.fillWidth: true
            }
        }
    }
}
