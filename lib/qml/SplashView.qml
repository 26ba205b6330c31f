import QtQuick
import Korvel

// The splash: the looping animation (400 px wide) above the logo (200 px wide), both unscaled, on
// the page's white. It is the client's first frame, so it needs nothing of Quick Controls.
Rectangle {
    id: splash
    objectName: "splashView"

    color: Theme.page

    Column {
        anchors.centerIn: parent
        spacing: 0

        Item {
            width: 1
            height: Adaptive.adaptiveHeight(splash.Window.height, 10)
        }

        // The animation, 400 px wide with its own aspect ratio. It loads behind the first frame;
        // meanwhile its place is kept at the packaged animation's 4:3, so the logo stays put.
        // Decoration only: the logo below names the client.
        Loader {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 400
            height: item && item.implicitWidth > 0 ? width * item.implicitHeight / item.implicitWidth : width * 3 / 4
            asynchronous: true
            source: "SplashAnimation.qml"
        }

        Image {
            objectName: "splashLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200
            height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            // The packaged vector logo, drawn at build time at the width shown (times the screen's
            // density): nothing to decode, nothing to scale.
            source: "image://korvel/logo"
            sourceSize.width: width
            fillMode: Image.PreserveAspectFit
            smooth: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "KORVEL VPN"
        }
    }
}
