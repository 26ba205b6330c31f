// Build-time tool: scales the application logo to the sizes of the hicolor icon theme.
// Usage: korvel_icon_sizes SOURCE OUTPUT_ROOT NAME SIZE...  -> OUTPUT_ROOT/<S>x<S>/apps/NAME.png
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTextStream>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QTextStream err(stderr);
    if (argc < 5) {
        err << "usage: korvel_icon_sizes SOURCE OUTPUT_ROOT NAME SIZE...\n";
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString outputRoot = QString::fromLocal8Bit(argv[2]);
    const QString name = QString::fromLocal8Bit(argv[3]);

    const QImage image(source);
    if (image.isNull()) {
        err << "cannot read " << source << '\n';
        return 1;
    }

    for (int i = 4; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size <= 0) {
            err << "not a size: " << argv[i] << '\n';
            return 2;
        }
        // Theme icons are square: other artwork is centred on a transparent square.
        QImage icon(size, size, QImage::Format_ARGB32);
        icon.fill(Qt::transparent);
        const QImage scaled = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&icon);
        painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
        painter.end();

        const QString dir = u"%1/%2x%2/apps"_s.arg(outputRoot).arg(size);
        const QString target = QDir(dir).filePath(name + u".png"_s);
        if (!QDir().mkpath(dir) || !icon.save(target, "PNG")) {
            err << "cannot write " << target << '\n';
            return 1;
        }
    }
    return 0;
}
