#include "qr/barcode_decoder.h"

#include <ZXing/ReadBarcode.h>

#include <QElapsedTimer>

#include <array>
#include <exception>
#include <memory>

namespace korvel {

namespace {

constexpr std::array formatOrder{
    ZXing::BarcodeFormat::QRCode, ZXing::BarcodeFormat::Aztec,   ZXing::BarcodeFormat::DataMatrix,
    ZXing::BarcodeFormat::PDF417, ZXing::BarcodeFormat::Code39,  ZXing::BarcodeFormat::Code93,
    ZXing::BarcodeFormat::Code128, ZXing::BarcodeFormat::EAN8,   ZXing::BarcodeFormat::EAN13,
};

int rank(ZXing::BarcodeFormat format)
{
    for (std::size_t i = 0; i < formatOrder.size(); ++i) {
        if (formatOrder[i] == format)
            return int(i);
    }
    return int(formatOrder.size());
}

} // namespace

bool ScanThrottle::offer(qint64 nowMs)
{
    if (m_lastDelivered && nowMs - *m_lastDelivered < intervalMs)
        return false;
    m_lastDelivered = nowMs;
    return true;
}

BarcodeDecoder::BarcodeDecoder(Clock clock, QObject *parent)
    : QObject(parent)
    , m_clock(std::move(clock))
{
    if (!m_clock) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        m_clock = [timer] { return timer->elapsed(); };
    }
    m_pool.setMaxThreadCount(1);
}

BarcodeDecoder::~BarcodeDecoder()
{
    m_pool.waitForDone();
}

bool BarcodeDecoder::submitImage(const QImage &image)
{
    return start([image] { return image; });
}

bool BarcodeDecoder::submitFrame(const QVideoFrame &frame)
{
    // Converted on the worker: mapping and converting a camera frame is part of the heavy work.
    return start([frame] { return frame.toImage(); });
}

bool BarcodeDecoder::start(std::function<QImage()> toImage)
{
    if (m_busy)
        return false;
    m_busy = true;
    m_pool.start([this, toImage = std::move(toImage)] {
        const std::optional<QString> text = decode(toImage());
        QMetaObject::invokeMethod(this, [this, text] { finish(text); }, Qt::QueuedConnection);
    });
    return true;
}

void BarcodeDecoder::finish(const std::optional<QString> &text)
{
    m_busy = false;
    const bool delivered = text && m_throttle.offer(m_clock());
    if (delivered)
        emit resultDelivered(*text);
    emit frameProcessed(text.has_value(), delivered);
}

std::optional<QString> BarcodeDecoder::decode(const QImage &image)
{
    if (image.isNull())
        return std::nullopt;
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    ZXing::BarcodeFormats formats;
    for (ZXing::BarcodeFormat format : formatOrder)
        formats |= format;
    ZXing::DecodeHints hints;
    hints.setFormats(formats);

    // One pass over all formats; the order above decides between several finds. ZXing's detectors
    // can throw on crafted pictures (Aztec: std::out_of_range); on the worker thread that would end
    // the client, so a throwing frame is a frame without a code.
    ZXing::Results results;
    try {
        results = ZXing::ReadBarcodes(view, hints);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    const ZXing::Result *best = nullptr;
    for (const ZXing::Result &result : results) {
        if (result.isValid() && (!best || rank(result.format()) < rank(best->format())))
            best = &result;
    }
    if (!best)
        return std::nullopt;
    return QString::fromStdString(best->text());
}

} // namespace korvel
