import QtQuick
import QtQuick.Controls
import Korvel

// A text as a screen reader reads it: named by exactly what it shows, whenever the bridge starts.
// Plain text only, so text that came from the service shows literally and loads nothing.
Label {
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
