import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel

// The connection page (tab "VPN"): logo, server picker, subscription end date, status line and the
// round on/off button. All decisions live in VPNAppState; this file only lays them out.
Page {
    id: page
    title: "KORVEL VPN"
    Accessible.name: title
    objectName: "vpnApp"

    // The navigation stack the add-key page is pushed onto.
    property StackView navigator

    readonly property real viewHeight: Window.height > 0 ? Window.height : 610

    function scaled(value) {
        return Adaptive.adaptiveHeight(page.viewHeight, value)
    }

    VPNAppState {
        id: vpnState
        objectName: "vpnState"
        services: AppServices
    }
    Component.onCompleted: vpnState.initState()
    Component.onDestruction: vpnState.dispose()

    function openAddKeyPage() {
        if (!page.navigator)
            return
        // By name: the page's type is loaded only when it is first opened.
        const pushed = page.navigator.push(Qt.resolvedUrl("AddKeyPage.qml"))
        if (pushed)
            pushed.closed.connect(vpnState.addKeyPageClosed)
    }

    background: Rectangle { color: Theme.page }

    header: AppBar {
        objectName: "vpnAppBar"
        title: page.title
        // A bar is a focus scope of its own: it passes the page's focus on to its action.
        focus: true

        AppBarAction {
            objectName: "addKeyAction"
            anchors.right: parent.right
            // The page's first control: where the keyboard starts.
            focus: true
            text: "+"
            actionName: qsTr("Добавить ключ")
            font.pixelSize: 30
            onClicked: page.openAddKeyPage()
        }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            Image {
                objectName: "vpnLogo"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: page.scaled(100)
                Layout.preferredWidth: implicitHeight > 0 ? page.scaled(100) * implicitWidth / implicitHeight : page.scaled(100)
                source: "qrc:/assets/app_logo/logo_korvel_vpn_solo.png"
                // Decoded at the size it is shown at on this screen, not at the asset's resolution
                // (kept decoded, twice over with a software scene graph, while the page lives).
                sourceSize.height: Math.ceil(page.scaled(100) * Screen.devicePixelRatio)
                fillMode: Image.PreserveAspectFit
                smooth: true
                Accessible.role: Accessible.Graphic
                Accessible.name: "KORVEL VPN"
            }

            Item { Layout.preferredHeight: page.scaled(20) }

            ServerPicker {
                id: picker
                objectName: "serverPicker"
                visible: vpnState.hasServers
                Layout.alignment: Qt.AlignHCenter
                // As wide as its open list: the chosen server's name and figure, and "Самый быстрый
                // сервер", are shown whole.
                Layout.preferredWidth: 320
                Layout.preferredHeight: page.scaled(80)
                entries: vpnState.pickerEntries
                selectedIndex: vpnState.pickerIndex
                figures: vpnState.latency.figures
                onChosen: index => vpnState.choosePickerEntry(index)
                onPopupOpened: vpnState.pickerOpened()
            }

            Item { Layout.preferredHeight: page.scaled(20) }

            StatusBlock {
                objectName: "statusBlock"
                visible: vpnState.statusBlockVisible
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                gap: page.scaled(20)
                endDateText: vpnState.endDateText
                statusText: vpnState.statusLabel
                serverInUseText: vpnState.serverInUseText
                isConnected: vpnState.isConnected
                modeText: vpnState.modeText
                routingText: vpnState.routingText
                blockedText: vpnState.blockedText
                consentText: vpnState.consentText
                onToggled: vpnState.toggleVPN()
                onLiftBlock: vpnState.liftBlock()
            }
        }
    }

    FocusReveal {
        flickable: scroll
    }
}
