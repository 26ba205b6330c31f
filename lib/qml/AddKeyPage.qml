import QtQuick
import QtQuick.Controls

// Add-key page placeholder.
Page {
    // Emitted once the page has left the navigation stack, however it closed.
    signal closed()
    StackView.onRemoved: closed()
}
