import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// The add-key page: scan a QR code or type the access key, then have the service accept it.
Page {
    id: page
    title: "KORVEL WPN"
    Accessible.name: title
    objectName: "addKeyPage"

    // Emitted once the page has left the navigation stack, however it closed.
    signal closed()
    StackView.onRemoved: {
        page.isClosed = true
        keyState.pageClosed()
        closed()
    }

    // Once closed the page scans no more and releases the camera for good.
    property bool isClosed: false

    readonly property real viewHeight: Window.height
    readonly property bool cameraShown: scannerLoader.item !== null && scannerLoader.item.cameraAvailable

    // Back arrow, "Назад" and an accepted key: leave the stack; nothing still running is shown here.
    function closePage() {
        page.isClosed = true
        keyState.pageClosed()
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
    }

    AddKeyPageState {
        id: keyState
        objectName: "addKeyPageState"
        services: AppServices
        onCloseRequested: page.closePage()
        onFocusRequested: {
            if (!keyField.activeFocus)
                keyField.forceActiveFocus()
        }
    }

    background: Rectangle { color: Theme.page }

    header: AppBar {
        title: page.title

        AppBarAction {
            objectName: "addKeyBackArrow"
            anchors.left: parent.left
            anchors.leftMargin: 4
            icon.source: "add_key/arrow_back.svg"
            actionName: qsTr("Назад")
            onClicked: page.closePage()
        }
    }

    Flickable {
        id: scroll
        objectName: "addKeyScroll"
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
            width: scroll.width - 2 * Theme.pageMargin
            spacing: 0

            // The live camera picture; without a camera the area says so, at its full height, so the
            // user knows to type or paste the key instead.
            Rectangle {
                id: scannerArea
                objectName: "scannerArea"
                Layout.fillWidth: true
                Layout.preferredHeight: 350
                color: page.cameraShown ? "transparent" : Theme.accentTint
                radius: Theme.radius
                Accessible.role: Accessible.Graphic
                Accessible.name: page.cameraShown ? qsTr("Сканер QR-кода") : noCamera.text
                Accessible.description: page.cameraShown ? "" : noCameraHint.text

                // Loaded by name, not as a type of this file: the camera stack loads only when shown.
                Loader {
                    id: scannerLoader
                    objectName: "scannerLoader"
                    anchors.fill: parent
                    active: !page.isClosed
                    source: "ScannerArea.qml"
                    onLoaded: item.resultDelivered.connect(keyState.onScanResult)
                }
                ColumnLayout {
                    objectName: "noCameraNotice"
                    visible: !page.cameraShown
                    anchors.centerIn: parent
                    width: parent.width - 2 * Theme.pageMargin
                    spacing: 8
                    // The area itself reads these lines to a screen reader.
                    Accessible.ignored: true
                    PlainLabel {
                        id: noCamera
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: qsTr("Камера не найдена")
                        font.pixelSize: Theme.bodySize
                        font.bold: true
                        color: Theme.grey
                        Accessible.ignored: true
                    }
                    PlainLabel {
                        id: noCameraHint
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: qsTr("Введите ключ или вставьте его в поле ниже")
                        font.pixelSize: Theme.smallSize
                        color: Theme.grey
                        Accessible.ignored: true
                    }
                }
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 25) }

            PlainLabel {
                objectName: "addKeyHeading"
                Layout.fillWidth: true
                text: qsTr("Добавление ключа доступа")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Theme.headingSize
                font.bold: true
                Accessible.role: Accessible.Heading
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 16) }

            PlainLabel {
                objectName: "addKeyInstruction"
                Layout.fillWidth: true
                text: qsTr("Чтобы добавить сервер Korvel WPN, отсканируйте QR код или вставьте ключ доступа в это поле:")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodySize
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 25) }

            // No submit action of its own: Enter does not submit.
            TextField {
                id: keyField
                objectName: "keyField"
                Layout.fillWidth: true
                implicitHeight: 56
                text: keyState.keyText
                onTextEdited: keyState.keyText = text
                placeholderText: qsTr("Номер подписки")
                font.pixelSize: Theme.bodySize
                leftPadding: 48
                rightPadding: 12
                topPadding: 0
                bottomPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                echoMode: TextInput.Normal
                Accessible.role: Accessible.EditableText
                Accessible.name: placeholderText
                Accessible.description: keyState.errorText

                background: Rectangle {
                    radius: Theme.smallRadius
                    color: "transparent"
                    border.width: keyField.activeFocus ? Theme.focusFrameWidth : 1
                    border.color: keyState.errorText !== "" ? Theme.error
                                                            : keyField.activeFocus ? Theme.focusFrame : Theme.fieldBorder
                }
                Image {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: Theme.iconSize
                    height: Theme.iconSize
                    sourceSize: Qt.size(Theme.iconSize, Theme.iconSize)
                    source: "add_key/key.svg"
                    Accessible.ignored: true
                }
            }
            PlainLabel {
                objectName: "keyErrorLine"
                Layout.fillWidth: true
                Layout.topMargin: 4
                leftPadding: 12
                text: keyState.errorText
                color: Theme.error
                font.pixelSize: Theme.captionSize
                // Read out as it appears: the AT-SPI bridge reports the line's showing, and screen
                // readers speak a notification that shows (a plain text only when reached). It shows
                // once its name is set, so the name read at that moment is the error's.
                Accessible.role: Accessible.Notification
                visible: Accessible.name !== ""
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 16) }

            RowLayout {
                Layout.fillWidth: true
                AccentButton {
                    objectName: "addKeyBackButton"
                    text: qsTr("Назад")
                    onClicked: page.closePage()
                }
                Item { Layout.fillWidth: true }
                AccentButton {
                    objectName: "addKeyContinueButton"
                    text: qsTr("Продолжить")
                    onClicked: keyState.validateAndSubmit(keyField.text)
                }
            }
        }
    }

    FocusReveal {
        flickable: scroll
    }
}
