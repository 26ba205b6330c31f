import QtQuick
import QtMultimedia
import Korvel.Scanner

// The add-key page's scanner area: the live camera picture and the scanner that reads it. The page
// loads this file by name the first time it shows the area, so Qt Multimedia and the decoder are
// loaded only then.
Item {
    id: area

    // A decoded text, at most once per second.
    signal resultDelivered(string text)
    // Whether a camera picture is shown.
    readonly property bool cameraAvailable: scanner.cameraAvailable

    VideoOutput {
        id: video
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
        Accessible.ignored: true
    }
    QrScanner {
        id: scanner
        objectName: "qrScanner"
        videoSink: video.videoSink
        onResultDelivered: text => area.resultDelivered(text)
    }
}
