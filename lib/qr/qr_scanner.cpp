#include "qr/qr_scanner.h"

#include <QCamera>
#include <QCameraFormat>
#include <QGuiApplication>
#include <QMediaDevices>

#include <cstdlib>

namespace korvel {

namespace {

// "Medium" resolution: the format closest to 640 × 480, enough for codes held near the camera.
QCameraFormat mediumFormat(const QCameraDevice &device)
{
    constexpr qint64 target = 640 * 480;
    QCameraFormat best;
    qint64 bestDistance = -1;
    for (const QCameraFormat &format : device.videoFormats()) {
        const qint64 area = qint64(format.resolution().width()) * format.resolution().height();
        const qint64 distance = std::llabs(area - target);
        if (bestDistance < 0 || distance < bestDistance) {
            best = format;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

QrScanner::QrScanner(QObject *parent)
    : QrScanner(QMediaDevices::videoInputs(), {}, parent)
{
}

QrScanner::QrScanner(const QList<QCameraDevice> &cameras, BarcodeDecoder::Clock clock, QObject *parent)
    : QObject(parent)
    , m_decoder(std::make_unique<BarcodeDecoder>(std::move(clock)))
{
    connect(m_decoder.get(), &BarcodeDecoder::resultDelivered, this, &QrScanner::resultDelivered);
    m_session.setVideoSink(&m_ownSink);
    attachSink(&m_ownSink);

    const QCameraDevice device = pickCamera(cameras);
    if (device.isNull())
        return;
    m_camera = std::make_unique<QCamera>(device);
    const QCameraFormat format = mediumFormat(device);
    if (!format.isNull())
        m_camera->setCameraFormat(format);
    connect(m_camera.get(), &QCamera::errorOccurred, this, [this](QCamera::Error error) {
        if (error != QCamera::NoError)
            markUnavailable();
    });
    connect(m_camera.get(), &QCamera::activeChanged, this, &QrScanner::setActive);
    m_session.setCamera(m_camera.get());
    m_cameraAvailable = true;

    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &QrScanner::onApplicationStateChanged);
        if (QGuiApplication::applicationState() != Qt::ApplicationActive)
            return;
    }
    startCamera();
}

QrScanner::~QrScanner()
{
    // Release the camera for good before the session and the decoder go.
    disconnect(m_frameConnection);
    if (m_camera) {
        m_camera->disconnect(this);
        m_camera->stop();
        m_session.setCamera(nullptr);
        m_camera.reset();
    }
}

QCameraDevice QrScanner::pickCamera(const QList<QCameraDevice> &cameras)
{
    for (const QCameraDevice &camera : cameras) {
        if (camera.position() == QCameraDevice::BackFace)
            return camera;
    }
    return cameras.isEmpty() ? QCameraDevice() : cameras.first();
}

void QrScanner::setVideoSink(QVideoSink *sink)
{
    if (sink == m_externalSink)
        return;
    if (m_externalSink)
        disconnect(m_externalSink, &QObject::destroyed, this, nullptr);
    m_externalSink = sink;
    if (sink) {
        // QML may drop its VideoOutput first: fall back to the own sink then.
        connect(sink, &QObject::destroyed, this, [this] {
            m_externalSink = nullptr;
            m_session.setVideoSink(&m_ownSink);
            attachSink(&m_ownSink);
            emit videoSinkChanged();
        });
    }
    QVideoSink *used = sink ? sink : &m_ownSink;
    m_session.setVideoSink(used);
    attachSink(used);
    emit videoSinkChanged();
}

void QrScanner::attachSink(QVideoSink *sink)
{
    disconnect(m_frameConnection);
    m_frameConnection = connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        // Skipped when a frame is still being decoded.
        if (frame.isValid())
            m_decoder->submitFrame(frame);
    });
}

void QrScanner::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive)
        startCamera();
    else
        stopCamera();
}

void QrScanner::startCamera()
{
    if (m_camera && m_cameraAvailable)
        m_camera->start();
}

void QrScanner::stopCamera()
{
    if (m_camera)
        m_camera->stop();
}

void QrScanner::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
}

void QrScanner::markUnavailable()
{
    stopCamera();
    setActive(false);
    if (m_cameraAvailable) {
        m_cameraAvailable = false;
        emit cameraAvailableChanged();
    }
}

} // namespace korvel
