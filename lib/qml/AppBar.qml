import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel

// The app bar of a page: the title centred in white on the accent colour; actions go inside it.
ToolBar {
    id: bar

    property string title

    implicitHeight: Theme.appBarHeight
    Material.foreground: Theme.accentText
    background: Rectangle { color: Theme.accent }

    PlainLabel {
        anchors.centerIn: parent
        text: bar.title
        color: Theme.accentText
        font.pixelSize: Theme.appBarTitleSize
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
    }
}
