#pragma once

#include "qr/barcode_decoder.h"

#include <QCameraDevice>
#include <QList>
#include <QMediaCaptureSession>
#include <QObject>
#include <QPointer>
#include <QVideoSink>

#include <memory>

class QCamera;

namespace korvel {

// The add-key page's live scanner. Owns the camera (back camera, else the first; medium resolution)
// and its capture session, shows the picture in the sink QML binds to (VideoOutput.videoSink) and
// feeds the frames to a BarcodeDecoder. Without a camera it says so and does nothing. The camera is
// released while the application is inactive and for good when the scanner is destroyed.
// Registered in QML by the App module (plain QObject here).
class QrScanner : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(bool cameraAvailable READ cameraAvailable NOTIFY cameraAvailableChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
public:
    // Uses the system's cameras.
    explicit QrScanner(QObject *parent = nullptr);
    // Chooses among the given cameras; an empty list means no camera (tests).
    explicit QrScanner(const QList<QCameraDevice> &cameras, BarcodeDecoder::Clock clock = {},
                       QObject *parent = nullptr);
    ~QrScanner() override;

    // The back camera if there is one, else the first; null device for an empty list.
    [[nodiscard]] static QCameraDevice pickCamera(const QList<QCameraDevice> &cameras);

    [[nodiscard]] QVideoSink *videoSink() const { return m_externalSink; }
    void setVideoSink(QVideoSink *sink);
    [[nodiscard]] bool cameraAvailable() const { return m_cameraAvailable; }
    // True while the camera runs.
    [[nodiscard]] bool isActive() const { return m_active; }
    [[nodiscard]] BarcodeDecoder *decoder() const { return m_decoder.get(); }

signals:
    // A decoded text, at most once per second.
    void resultDelivered(const QString &text);
    void videoSinkChanged();
    void cameraAvailableChanged();
    void activeChanged();

private:
    void attachSink(QVideoSink *sink);
    void onApplicationStateChanged(Qt::ApplicationState state);
    void startCamera();
    void stopCamera();
    void setActive(bool active);
    void markUnavailable();

    std::unique_ptr<BarcodeDecoder> m_decoder;
    QMediaCaptureSession m_session;
    std::unique_ptr<QCamera> m_camera;
    QVideoSink m_ownSink;                 // frames still flow when QML binds no sink
    QPointer<QVideoSink> m_externalSink;
    QMetaObject::Connection m_frameConnection;
    bool m_cameraAvailable = false;
    bool m_active = false;
};

} // namespace korvel
