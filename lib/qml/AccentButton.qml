import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button filled in the accent colour with a white label, written as given (not upper-cased).
Button {
    Material.background: "#5CD8D2"
    Material.foreground: "white"
    font.capitalization: Font.MixedCase
    font.pixelSize: 14
}
