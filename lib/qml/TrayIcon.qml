import QtQuick
import Qt.labs.platform
import Korvel

// The tray icon and its menu. What they show and do is decided in TrayController.
SystemTrayIcon {
    id: trayIcon

    required property TrayController controller

    visible: true
    icon.source: controller.iconSource
    tooltip: controller.toolTip
    onActivated: (reason) => {
        if (reason === SystemTrayIcon.Trigger)
            trayIcon.controller.iconClicked()
    }

    // Where the platform's notification is the tray icon's own message.
    Component.onCompleted: trayIcon.controller.trayMessage.connect((title, body) => trayIcon.showMessage(title, body))

    menu: Menu {
        onAboutToShow: trayIcon.controller.recheckInstalled()
        MenuItem {
            text: qsTr("Открыть KORVEL VPN")
            onTriggered: trayIcon.controller.openWindow()
        }
        MenuItem {
            text: trayIcon.controller.toggleText
            enabled: trayIcon.controller.toggleEnabled
            onTriggered: trayIcon.controller.toggle()
        }
        // While the kill switch holds outside traffic: switching off lifts the block.
        MenuItem {
            text: qsTr("Откл", "switches the tunnel off")
            visible: trayIcon.controller.liftOffered
            onTriggered: trayIcon.controller.liftBlock()
        }
        MenuSeparator {}
        // A checkable item flips its own mark on a click: the controller decides, the mark follows it.
        MenuItem {
            text: qsTr("Запускать при входе в систему")
            checkable: true
            checked: trayIcon.controller.launchAtLogin
            onTriggered: {
                trayIcon.controller.setLaunchAtLogin(checked)
                checked = Qt.binding(() => trayIcon.controller.launchAtLogin)
            }
        }
        MenuItem {
            text: qsTr("Подключаться при запуске")
            checkable: true
            checked: trayIcon.controller.connectAtStart
            onTriggered: {
                trayIcon.controller.setConnectAtStart(checked)
                checked = Qt.binding(() => trayIcon.controller.connectAtStart)
            }
        }
        MenuItem {
            text: qsTr("Сворачивать в трей при закрытии окна")
            checkable: true
            checked: trayIcon.controller.closeToTray
            onTriggered: {
                trayIcon.controller.setCloseToTray(checked)
                checked = Qt.binding(() => trayIcon.controller.closeToTray)
            }
        }
        // Absent where the platform has no whole-system mode (macOS).
        MenuItem {
            text: qsTr("Весь трафик через VPN")
            visible: trayIcon.controller.wholeSystemAvailable
            checkable: true
            checked: trayIcon.controller.wholeSystem
            onTriggered: {
                trayIcon.controller.setWholeSystem(checked)
                checked = Qt.binding(() => trayIcon.controller.wholeSystem)
            }
        }
        MenuItem {
            text: qsTr("Блокировать интернет без VPN")
            visible: trayIcon.controller.wholeSystemAvailable
            enabled: trayIcon.controller.killSwitchEnabled
            checkable: true
            checked: trayIcon.controller.killSwitch
            onTriggered: {
                trayIcon.controller.setKillSwitch(checked)
                checked = Qt.binding(() => trayIcon.controller.killSwitch)
            }
        }
        MenuSeparator {}
        MenuItem {
            text: qsTr("Выход", "quits the client")
            onTriggered: trayIcon.controller.quit()
        }
    }
}
