pragma Singleton
import QtQuick

// The colours and sizes every screen shares. The accent colour marks app bars, the switched-on
// state, the selected tab and the filled buttons. Every value is a constant: the splash reads this
// before the first frame, and a call to Qt's helpers (Qt.darker, Qt.rgba) would make QML's whole
// Qt namespace object first (about a quarter of a millisecond).
QtObject {
    readonly property color accent: "#5CD8D2"
    // The accent 15 % darker (Qt.darker(accent, 1.15)).
    readonly property color accentPressed: "#50BCB7"
    // The frame around the control that has the keyboard focus.
    readonly property color focusFrame: "#1F6F6B"
    // Qt.rgba(0.36, 0.85, 0.82, 0.12): a light tint of the accent (#AARRGGBB).
    readonly property color accentTint: "#1F5CD9D1"
    readonly property color accentText: "white"
    readonly property color page: "white"
    // The switched-off state: the end date in grey, the status and the round button in red.
    readonly property color grey: "#6E6E73"
    readonly property color red: "#F44336"
    readonly property color error: "#D32F2F"
    readonly property color idleTab: "#808080"
    readonly property color divider: "#E6E6E6"
    readonly property color pressed: "#F0F0F0"
    readonly property color sheetBorder: "#DDDDDD"
    readonly property color fieldBorder: "#8A8A8A"
    readonly property color title: "#1F1F1F"
    readonly property color body: "#3A3A3A"
    // Qt.rgba(0.62, 0.62, 0.62, 0.2).
    readonly property color badge: "#339E9E9E"

    readonly property int appBarHeight: 56
    readonly property int appBarTitleSize: 20
    readonly property int headingSize: 20
    readonly property int bodySize: 16
    readonly property int smallSize: 14
    readonly property int captionSize: 12
    readonly property int pageMargin: 16
    readonly property int radius: 8
    readonly property int smallRadius: 4
    readonly property int focusFrameWidth: 2
    readonly property int iconSize: 24
}
