// Build-time tool: draws an SVG picture at a given width (its height follows the picture's aspect
// ratio) into the raw form PrerenderedPictures hands to Qt Quick, so showing it decodes nothing:
// "KRVP", the width and the height as 32-bit little-endian numbers, then the rows of premultiplied
// ARGB32 pixels as this machine keeps them in memory (the client is built where it runs).
// Usage: korvel_prerender_picture SVG OUTPUT WIDTH
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvel_prerender_picture SVG OUTPUT WIDTH\n");
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    bool numeric = false;
    const int width = QByteArray(argv[3]).toInt(&numeric);
    QSvgRenderer renderer(source);
    if (!numeric || width <= 0 || !renderer.isValid() || renderer.defaultSize().isEmpty()) {
        std::fprintf(stderr, "korvel_prerender_picture: cannot draw %s at width %s\n", argv[1], argv[3]);
        return 1;
    }
    // As Qt Quick asks Qt's SVG image reader for a picture of a given width: the height scaled in
    // whole pixels, the drawing on transparent.
    const QSize natural = renderer.defaultSize();
    const QSize drawn(width, qMax(1, natural.height() * width / natural.width()));
    QImage image(drawn, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        renderer.render(&painter, QRectF(QPointF(0, 0), drawn));
    }

    QByteArray bytes("KRVP");
    quint32 header[2] = {qToLittleEndian(quint32(image.width())), qToLittleEndian(quint32(image.height()))};
    bytes.append(reinterpret_cast<const char *>(header), sizeof header);
    for (int row = 0; row < image.height(); ++row)
        bytes.append(reinterpret_cast<const char *>(image.constScanLine(row)), image.width() * 4);

    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "korvel_prerender_picture: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
