// What a scan hands to the add-key page: arbitrary pictures through the barcode decoder, and any
// decoded text through the key trimming and the key's encoding as one URL path segment.
#include "qr/barcode_decoder.h"
#include "services/serverce.h"
#include "work_with_info_file.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>

namespace {

// The key is sent as one path segment: only unreserved characters and %XX escapes may remain.
void checkKeyPath(const QString &scanned)
{
    const QString key = korvel::trimWhiteSpace(scanned);
    if (key.isEmpty())
        return;
    const QByteArray segment = korvel::encodeKeySegment(key);
    for (qsizetype i = 0; i < segment.size(); ++i) {
        const char c = segment.at(i);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~';
        if (c == '%') {
            if (i + 2 >= segment.size() || !std::isxdigit(uchar(segment.at(i + 1)))
                || !std::isxdigit(uchar(segment.at(i + 2))))
                std::abort();
            i += 2;
        } else if (!unreserved) {
            std::abort();
        }
    }
    if (segment == "." || segment == "..")
        std::abort();
}

// A small grey picture of the input's bytes, so the decoder meets arbitrary pixel patterns.
QImage rawImage(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return {};
    const int width = 1 + data[0] % 128;
    const int height = std::min<int>(128, int((size - 1) / std::size_t(width)));
    if (height <= 0)
        return {};
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        std::copy_n(data + 1 + std::size_t(y) * std::size_t(width), width, image.scanLine(y));
    return image;
}

// A camera frame is bounded; pictures that declare a huge size only cost time here.
QImage encodedImage(const std::uint8_t *data, std::size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize declared = reader.size();
    if (!declared.isValid() || qint64(declared.width()) * declared.height() > 512 * 512)
        return {};
    return reader.read();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0] % 3;
    ++data;
    --size;
    QImage image;
    switch (mode) {
    case 0: // the text a scanner delivered
        checkKeyPath(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
        return 0;
    case 1: image = rawImage(data, size); break;
    default: // an encoded picture (PNG, BMP, PPM, ...) read by Qt's own readers
        image = encodedImage(data, size);
        break;
    }
    if (image.isNull())
        return 0;
    if (const auto text = korvel::BarcodeDecoder::decode(image))
        checkKeyPath(*text);
    return 0;
}
