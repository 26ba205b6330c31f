import QtQuick
import Korvel

// A text as a screen reader reads it: named by exactly what it shows, whenever the bridge starts.
// Plain text only, so text that came from the service shows literally and loads nothing. A Text,
// not a Label: a Label puts back its own role when the bridge starts, over a heading's role.
Text {
    textFormat: Text.PlainText
    color: Theme.title
    font.pixelSize: Theme.bodySize
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
