#include "prerendered_pictures.h"

#include <QResource>
#include <QtEndian>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

constexpr qsizetype kHeaderSize = 12; // "KRVP", width, height

} // namespace

PrerenderedPictures::PrerenderedPictures()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage PrerenderedPictures::requestImage(const QString &id, QSize *size, const QSize &)
{
    QImage image = picture(id);
    if (size)
        *size = image.size();
    return image;
}

QImage PrerenderedPictures::picture(const QString &name)
{
    const bool plainName = !name.isEmpty()
        && std::all_of(name.cbegin(), name.cend(), [](QChar c) { return (c >= u'a' && c <= u'z') || c == u'_'; });
    if (!plainName)
        return {};
    const QResource resource(u":/prerendered/"_s + name + u".argb"_s);
    if (!resource.isValid())
        return {};
    // Stored uncompressed: the pixels are used where the library keeps them, without a copy.
    const bool inPlace = resource.compressionAlgorithm() == QResource::NoCompression;
    const QByteArray bytes = inPlace ? QByteArray::fromRawData(reinterpret_cast<const char *>(resource.data()),
                                                               resource.size())
                                     : resource.uncompressedData();
    if (bytes.size() < kHeaderSize || !bytes.startsWith("KRVP"))
        return {};
    const quint32 width = qFromLittleEndian<quint32>(bytes.constData() + 4);
    const quint32 height = qFromLittleEndian<quint32>(bytes.constData() + 8);
    if (width == 0 || height == 0 || width > 4096 || height > 4096
        || bytes.size() != kHeaderSize + qsizetype(width) * height * 4)
        return {};
    const QImage pixels(reinterpret_cast<const uchar *>(bytes.constData() + kHeaderSize), int(width), int(height),
                        int(width) * 4, QImage::Format_ARGB32_Premultiplied);
    return inPlace ? pixels : pixels.copy();
}

} // namespace korvel
