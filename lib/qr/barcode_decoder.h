#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVideoFrame>

#include <functional>
#include <optional>

namespace korvel {

// Lets a decoded result through at most once per interval; the first one at once.
class ScanThrottle
{
public:
    static constexpr qint64 intervalMs = 1000;

    // True when a result decoded at nowMs may be delivered; records it as the last delivery.
    bool offer(qint64 nowMs);

private:
    std::optional<qint64> m_lastDelivered;
};

// Decodes camera frames one at a time on a worker thread; frames offered while one is being
// decoded are skipped. Results pass the throttle before they are delivered. Lives on the UI thread.
class BarcodeDecoder : public QObject
{
    Q_OBJECT
public:
    // Monotonic milliseconds; injectable so tests control the throttle.
    using Clock = std::function<qint64()>;

    explicit BarcodeDecoder(Clock clock = {}, QObject *parent = nullptr);
    // Waits for the frame in work (a single decode) so the worker never outlives the decoder.
    ~BarcodeDecoder() override;

    // False when the frame was skipped because another one is being decoded.
    bool submitImage(const QImage &image);
    bool submitFrame(const QVideoFrame &frame);
    [[nodiscard]] bool isBusy() const { return m_busy; }

    // Synchronous decode: QR Code, Aztec, Data Matrix, PDF417, Code 39, Code 93, Code 128, EAN-8,
    // EAN-13; when several are found the earliest in that order wins. No inverted attempt.
    [[nodiscard]] static std::optional<QString> decode(const QImage &image);

signals:
    // A decoded text that passed the throttle.
    void resultDelivered(const QString &text);
    // After every decoded or failed frame; lets tests step through frames.
    void frameProcessed(bool decoded, bool delivered);

private:
    bool start(std::function<QImage()> toImage);
    void finish(const std::optional<QString> &text);

    Clock m_clock;
    ScanThrottle m_throttle;
    QThreadPool m_pool;
    bool m_busy = false;
};

} // namespace korvel
