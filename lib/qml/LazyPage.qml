import QtQuick

// A tab page made the first time its tab is shown and kept from then on: a client that stays on
// another tab holds none of its objects. The page asks for the focus (focus: true) to get it
// through this loader, as through any.
Loader {
    // Whether the page's tab is the one shown.
    property bool shown: false

    active: false
    focus: shown
    onShownChanged: if (shown) active = true
    Component.onCompleted: if (shown) active = true
}
