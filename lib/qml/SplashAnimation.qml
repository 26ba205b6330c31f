import QtQuick
import Qt.labs.lottieqt

// The splash's looping animation at its own size. SplashView loads it by name behind the first
// frame, so Qt Lottie is not needed to draw that frame.
LottieAnimation {
    objectName: "splashAnimation"
    source: "qrc:/assets/korvel_travel_logo.json"
    loops: LottieAnimation.Infinite
    autoPlay: true
    Accessible.ignored: true
}
