import QtQuick

// A tab page made the first time its tab is shown and kept from then on: a client that stays on
// another tab holds none of its objects, and its type is loaded by name only then.
Loader {
    // Whether the page's tab is the one shown.
    property bool shown: false
    // The page's file, beside this one, and the object name it is found by.
    property string page
    property string pageName

    focus: shown
    onShownChanged: if (shown) open()
    Component.onCompleted: if (shown) open()
    // A loader hands the focus on only to an item that asks for it.
    onLoaded: {
        item.objectName = pageName
        item.focus = true
    }

    function open() {
        if (!source.toString())
            source = page
    }
}
