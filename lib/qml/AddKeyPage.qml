import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtMultimedia
import Korvel

// The add-key page: scan a QR code or type the access key, then have the service accept it.
Page {
    id: page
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

    readonly property color accent: "#5CD8D2"
    readonly property real viewHeight: Window.height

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

    background: Rectangle { color: "white" }

    header: ToolBar {
        Material.foreground: "white"
        height: 56
        background: Rectangle { color: page.accent }

        ToolButton {
            objectName: "addKeyBackArrow"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            icon.source: "add_key/arrow_back.svg"
            icon.color: "white"
            onClicked: page.closePage()
        }
        Label {
            anchors.centerIn: parent
            text: "KORVEL WPN"
            color: "white"
            font.pixelSize: 20
            font.weight: Font.Medium
        }
    }

    Flickable {
        id: scroll
        objectName: "addKeyScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: scroll.width - 32
            spacing: 0

            // The live camera picture; stays empty at its full height without a camera.
            Item {
                id: scannerArea
                objectName: "scannerArea"
                Layout.fillWidth: true
                Layout.preferredHeight: 350

                VideoOutput {
                    id: video
                    anchors.fill: parent
                    fillMode: VideoOutput.PreserveAspectCrop
                }
                Loader {
                    objectName: "scannerLoader"
                    active: !page.isClosed
                    sourceComponent: QrScanner {
                        objectName: "qrScanner"
                        videoSink: video.videoSink
                        onResultDelivered: text => keyState.onScanResult(text)
                    }
                }
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 25) }

            Label {
                objectName: "addKeyHeading"
                Layout.fillWidth: true
                text: "Добавление ключа доступа"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 20
                font.bold: true
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 16) }

            Label {
                objectName: "addKeyInstruction"
                Layout.fillWidth: true
                text: "Чтобы добавить сервер Korvel WPN, отсканируйте QR код или вставьте ключ доступа в это поле:"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 16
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
                placeholderText: "Номер подписки"
                font.pixelSize: 16
                leftPadding: 48
                rightPadding: 12
                topPadding: 0
                bottomPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                echoMode: TextInput.Normal

                background: Rectangle {
                    radius: 4
                    color: "transparent"
                    border.width: keyField.activeFocus ? 2 : 1
                    border.color: keyState.errorText !== "" ? "#d32f2f"
                                                            : keyField.activeFocus ? page.accent : "#8a8a8a"
                }
                Image {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24
                    height: 24
                    sourceSize: Qt.size(24, 24)
                    source: "add_key/key.svg"
                }
            }
            Label {
                objectName: "keyErrorLine"
                Layout.fillWidth: true
                Layout.topMargin: 4
                leftPadding: 12
                visible: keyState.errorText !== ""
                text: keyState.errorText
                color: "#d32f2f"
                font.pixelSize: 12
            }
            Item { Layout.preferredHeight: Adaptive.adaptiveHeight(page.viewHeight, 16) }

            RowLayout {
                Layout.fillWidth: true
                AccentButton {
                    objectName: "addKeyBackButton"
                    text: "Назад"
                    onClicked: page.closePage()
                }
                Item { Layout.fillWidth: true }
                AccentButton {
                    objectName: "addKeyContinueButton"
                    text: "Продолжить"
                    onClicked: keyState.validateAndSubmit(keyField.text)
                }
            }
        }
    }
}
