import QtQuick
import QtQuick.Controls

// Connection page placeholder (tab "VPN").
Item {
    // The navigation stack the page pushes the add-key page onto.
    property StackView navigator
}
