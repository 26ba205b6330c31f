import QtQuick
import QtQuick.Controls

// Root screen placeholder: replaced by the splash, welcome screen and tabbed view.
Item {
    property StackView navigator
}
