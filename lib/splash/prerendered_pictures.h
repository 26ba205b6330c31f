#pragma once

#include <QQuickImageProvider>

namespace korvel {

// Pictures drawn at build time (korvel_prerender_picture) and shipped as raw pixels, for the
// first frame: showing one decodes nothing and loads none of Qt's image format plug-ins. Qt Quick
// asks for them as "image://korvel/<name>"; the picture comes at the size it was drawn at, whatever
// size is requested, so an Image scales it as it would a picture file.
class PrerenderedPictures : public QQuickImageProvider
{
public:
    static constexpr const char *providerId = "korvel";

    PrerenderedPictures();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The picture stored as :/prerendered/<name>.argb; a null image when there is none or it is damaged.
    static QImage picture(const QString &name);
};

} // namespace korvel
