import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel

// Shows every message dialog a page asks for: one modal dialog per request in the window's overlay,
// above whatever screen is current, stacked in the order asked and destroyed once closed.
Item {
    id: host
    objectName: "dialogHost"

    readonly property Item overlay: Overlay.overlay

    // Loaded with the first dialog asked for: a run that shows none never loads its type.
    property Component dialogComponent: null

    Connections {
        target: AppServices.dialogs
        function onDialogRequested(title, message, linkLabel) {
            // Owned by the host, so a dialog still open when the interface goes is destroyed with it;
            // shown over the whole window through the overlay.
            if (!host.dialogComponent)
                host.dialogComponent = Qt.createComponent("MessageDialog.qml")
            const dialog = host.dialogComponent.createObject(host, { parent: host.overlay, title: title,
                                                               message: message, linkLabel: linkLabel })
            dialog.closed.connect(dialog.destroy)
            dialog.open()
        }
    }
}
