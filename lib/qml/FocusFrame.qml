import QtQuick
import Korvel

// Drawn around a control while it has the keyboard focus (not after a click), so a keyboard user
// always sees where the focus is.
Rectangle {
    // The control whose keyboard focus is shown; the frame fills its parent.
    required property Item owner
    property real spacing: 2

    anchors.fill: parent
    anchors.margins: -spacing
    radius: Theme.radius
    color: "transparent"
    border.width: Theme.focusFrameWidth
    border.color: Theme.focusFrame
    visible: owner.visualFocus === true
}
