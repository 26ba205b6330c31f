#include "prerendered_pictures.h"

#include <QDir>
#include <QResource>
#include <QtEndian>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

constexpr qsizetype kHeaderSize = 12; // "KRVP", width, height

} // namespace

PrerenderedPictures::PrerenderedPictures()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage PrerenderedPictures::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QImage image = picture(id, std::max(requestedSize.width(), 0));
    if (size)
        *size = image.size();
    return image;
}

QImage PrerenderedPictures::picture(const QString &name, int forWidth)
{
    const bool plainName = !name.isEmpty()
        && std::all_of(name.cbegin(), name.cend(), [](QChar c) { return (c >= u'a' && c <= u'z') || c == u'_'; });
    if (!plainName)
        return {};
    // The widths drawn, from the file names.
    const QString prefix = name + u'_';
    std::vector<int> widths;
    for (const QString &file : QDir(u":/prerendered"_s).entryList({prefix + u"*.argb"_s}, QDir::Files)) {
        bool numeric = false;
        const int drawn = QStringView(file).sliced(prefix.size()).chopped(5).toInt(&numeric);
        if (numeric && drawn > 0)
            widths.push_back(drawn);
    }
    if (widths.empty())
        return {};
    std::sort(widths.begin(), widths.end());
    const auto fitting = std::lower_bound(widths.cbegin(), widths.cend(), forWidth);
    const int chosen = forWidth > 0 && fitting != widths.cend() ? *fitting : widths.back();
    const QResource resource(u":/prerendered/"_s + prefix + QString::number(chosen) + u".argb"_s);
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
