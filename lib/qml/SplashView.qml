import QtQuick
import Qt.labs.lottieqt
import Korvel

// The splash: the looping animation (400 px wide) above the logo (200 px wide), both unscaled.
Item {
    id: splash
    objectName: "splashView"

    Column {
        anchors.centerIn: parent
        spacing: 0

        Item {
            width: 1
            height: Adaptive.adaptiveHeight(splash.Window.height, 10)
        }

        // The animation draws at its own size; the item keeps the same 400 px width and aspect ratio.
        // Decoration only: the logo below names the client.
        LottieAnimation {
            id: animation
            objectName: "splashAnimation"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 400
            height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            source: "qrc:/assets/korvel_travel_logo.json"
            loops: LottieAnimation.Infinite
            autoPlay: true
            Accessible.ignored: true
        }

        Image {
            objectName: "splashLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200
            height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            source: "qrc:/assets/svg/logo_korvel_vpn_green.svg"
            sourceSize.width: 400
            fillMode: Image.PreserveAspectFit
            smooth: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "KORVEL VPN"
        }
    }
}
