import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvel

// One option: a switch named by the option, its one-line explanation (or why it does not apply)
// under it. The switch shows the setting; a flip asks for the change and the setting decides.
ColumnLayout {
    id: row

    required property OptionItem option

    spacing: 0

    Switch {
        id: control
        objectName: "option_" + row.option.key
        Layout.fillWidth: true
        leftPadding: 0
        text: row.option.name
        checked: row.option.checked
        enabled: row.option.available
        focusPolicy: Qt.StrongFocus
        font.pixelSize: Theme.bodySize
        Accessible.role: Accessible.CheckBox
        Accessible.name: text
        Accessible.description: explanation.text
        Accessible.checkable: true
        Accessible.checked: checked
        Keys.onReturnPressed: { toggle(); toggled() }
        Keys.onEnterPressed: { toggle(); toggled() }
        onToggled: {
            row.option.request(checked)
            checked = Qt.binding(() => row.option.checked)
        }

        FocusFrame {
            owner: control
        }

        // Material draws the knob through its shadow's shader effect, which the software scene graph
        // (X without OpenGL, as over VNC) leaves out, and the knob with it: there it goes without.
        Binding {
            target: control.indicator ? control.indicator.handle : null
            property: "layer.enabled"
            value: false
            when: control.GraphicsInfo.api === GraphicsInfo.Software
        }
    }

    PlainLabel {
        id: explanation
        objectName: "optionExplanation_" + row.option.key
        Layout.fillWidth: true
        Layout.leftMargin: control.indicator ? control.indicator.width + control.spacing : 0
        text: row.option.explanation
        color: Theme.grey
        font.pixelSize: Theme.smallSize
        // A reason or a warning cut short cannot be read: a long one takes a second line.
        wrapMode: Text.WordWrap
        // Read with the switch, as its description.
        Accessible.ignored: true
    }
}
