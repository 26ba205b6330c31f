import QtQuick

// Placeholder: shows the message dialogs that pages ask for.
Item {
}
